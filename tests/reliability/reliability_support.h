// Helpers of the reliability tests: the built tools, folder snapshots to prove
// that nothing was created, changed or deleted, and runs under resource limits.
#pragma once

#include "test_support.h"

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

// Absolute paths of the tools under test (set by the build).
std::string StackerPath();
std::string ConverterPath();
std::string AlignerPath();
std::string FitsifyPath();
std::string NightPath();
// Copies of the stacker and the aligner built without sanitizers (they
// cannot start under a small address-space limit).
std::string PlainStackerPath();
std::string PlainAlignerPath();
bool ToolsAreSanitized();
// The status with which a sanitizer's report ends a sanitized tool (0 when not sanitized).
int SanitizerExitCode();

// Every file (its bytes; beyond 64 MiB its length and modification time;
// for a FIFO or a socket only its kind) and folder under root, by relative path.
using FolderSnapshot = std::map<std::string, std::string>;
FolderSnapshot SnapshotFolder(const std::string& root);
// Empty when equal; otherwise one line per path created, deleted or changed.
std::string SnapshotDifference(const FolderSnapshot& before, const FolderSnapshot& after);

// Sanitized tools abort on any single allocation beyond 64 MiB instead of
// attempting it, so that a run which should stop before allocating proves it.
// Restores the previous setting when the scope variable is destroyed.
struct LargeAllocationsForbidden {
  std::string previous;
  bool hadPrevious = false;
};
void ForbidLargeAllocations(LargeAllocationsForbidden* saved);
void AllowLargeAllocations(const LargeAllocationsForbidden& saved);

// Runs program through /bin/sh with shellPrelude (ulimit, trap) run first.
RunResult RunAfterShellPrelude(const std::string& shellPrelude, const std::string& program,
                               const std::vector<std::string>& args, const std::string& folder,
                               const std::string& standardInput = "");

// Starts program in folder with no input and its output discarded; returns its pid.
pid_t StartInBackground(const std::string& program, const std::vector<std::string>& args,
                        const std::string& folder);

// A whole file read in large blocks (the shared helper reads byte by byte,
// which takes seconds for the largest outputs under the sanitizers).
Bytes ReadLargeFile(const std::string& path);

// Installed memory in bytes, as the tools read it.
long long MachineMemoryBytes();
