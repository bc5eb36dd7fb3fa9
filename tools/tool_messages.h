// How the sample tools end on a fault: one message on standard output, exit status -1.
#pragma once

#include "file_errors.h"

#include <cstdio>
#include <cstdlib>
#include <new>

[[noreturn]] inline void EndWithMessage(const char* format, const char* name) {
  std::printf(format, name);
  std::fflush(stdout);
  std::exit(-1);
}

[[noreturn]] inline void EndWithFailure(FileError error, const char* name) {
  PrintFailure(FailureOf(error, name));
  std::exit(-1);
}

[[noreturn]] inline void EndOutOfMemory() { EndWithFailure(FileError::OutOfMemory, ""); }

// Every failed allocation ends the tool with "Mémoire insuffisante".
inline void InstallOutOfMemoryExit() { std::set_new_handler(EndOutOfMemory); }
