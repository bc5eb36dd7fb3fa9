/*
 * Prints the one message of a fatal end and flushes it before EndFatalRun, which never returns.
 */
#include "fatal.h"

#include <new>

void ReportFatal(const char* format, const char* name) {
  std::printf(format, name);
  std::fflush(stdout);
  EndFatalRun();
}

void ReportOutOfMemory() {
  std::fputs(MessageOutOfMemory, stdout);
  std::fflush(stdout);
  EndFatalRun();
}

void InstallOutOfMemoryHandler() { std::set_new_handler(ReportOutOfMemory); }
