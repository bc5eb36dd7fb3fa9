/*
 * Ends through std::exit, so static destructors and atexit handlers still run.
 */
#include "fatal.h"

#include <cstdlib>

void EndFatalRun() { std::exit(-1); }
