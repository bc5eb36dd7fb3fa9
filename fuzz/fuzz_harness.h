// What every fuzz target shares: a fatal report ends the current input instead
// of the process, each process works in its own temporary folder, the tools'
// standard output is captured so that every ended run can be checked for
// exactly one documented message, and file handles are counted so that a
// leaked handle is a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Thrown by this build's EndFatalRun; caught by RunGuarded.
struct FatalRunEnded {};

// Creates the private folder and the capture file, and detaches standard input. Adds an artifact prefix pointing at the starting folder when the
// command line has none, so that crash inputs are not written into the
// private folder. Call from LLVMFuzzerInitialize (or once before replaying).
void InitializeFuzzHarness(int* argc, char*** argv);

// The private folder of this process (absolute, no trailing slash), and a
// path in it.
const std::string& FuzzFolder();
std::string FuzzPath(const char* name);

void WriteWholeFile(const std::string& path, const std::uint8_t* data, std::size_t size);
void RemoveIfPresent(const std::string& path);

// The outcome of one guarded run.
struct GuardedRun {
  bool endedFatally = false;
  std::string output;  // everything written to standard output during the run
};

// Runs body(context); a fatal report ends it with endedFatally set. Handles
// left open by a fatal end are closed (the real process would have exited);
// a handle left open by a run that returned normally aborts: it is a leak.
void RunGuarded(void (*body)(void*), void* context, GuardedRun* run);

// Aborts (a finding) with the reason on standard error.
[[noreturn]] void FuzzFinding(const char* reason, const std::string& detail);

// True when text is exactly one of the image library's fatal messages or one
// of extraFormats, once, with any name (without a line end) in place of "%s".
bool IsOneFatalMessage(const std::string& text, const std::vector<const char*>& extraFormats = {});

// The same, and the message is exactly format with name in place of "%s".
bool IsMessageFor(const std::string& text, const char* format, const std::string& name);

// Reads a little-endian value from data at offset, 0 where the data ends.
std::uint32_t TakeU32(const std::uint8_t* data, std::size_t size, std::size_t offset);
