// What every fuzz target shares: each process works in its own temporary
// folder, a run's standard output is captured so that it can be checked
// against the documented texts, and file handles are counted so that a handle
// left open by a run is a finding.
#pragma once

#include "file_errors.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Creates the private folder and the capture file, and detaches standard
// input. Adds an artifact prefix pointing at the starting folder when the
// command line has none, so that crash inputs are not written into the
// private folder. Call from LLVMFuzzerInitialize (or once before replaying).
void InitializeFuzzHarness(int* argc, char*** argv);

// The private folder of this process (absolute, no trailing slash), and a
// path in it.
const std::string& FuzzFolder();
std::string FuzzPath(const char* name);

void WriteWholeFile(const std::string& path, const std::uint8_t* data, std::size_t size);
// Empty when the file cannot be read.
std::vector<std::uint8_t> FileContents(const std::string& path);
void RemoveIfPresent(const std::string& path);

// From Begin to End standard output is captured and the open handles are
// noted: End returns what was printed, and a handle opened in between and
// still open is a finding. Runs do not nest.
void BeginWatchedRun();
std::string EndWatchedRun();

template <typename Call>
std::string RunWatched(const Call& call) {
  BeginWatchedRun();
  call();
  return EndWatchedRun();
}

// Aborts (a finding) with the reason on standard error.
[[noreturn]] void FuzzFinding(const char* reason, const std::string& detail);

// The message of a failure, for name, from the library's one table of messages.
std::string MessageFor(FileError error, const std::string& name, const std::string& otherName = "");
// True when text is exactly one message of that table, with any name
// (without a line end) in place of "%s".
bool IsOneFailureMessage(const std::string& text);

// A writer's temporary file ("NAME.ecriture.…") left in the private folder is a finding.
void CheckNoTemporaryFile();

// The input cut at each line "@@" into count parts: missing parts are
// empty, and the last keeps any further line "@@".
std::vector<std::string> SplitInputParts(const std::uint8_t* data, std::size_t size, std::size_t count);

// The runs of characters other than blanks, tabs and line ends.
std::vector<std::string> Words(const std::string& text);

// Reads a little-endian value from data at offset, 0 where the data ends.
std::uint32_t TakeU32(const std::uint8_t* data, std::size_t size, std::size_t offset);
