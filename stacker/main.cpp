/*
 * Hands the command line to RunStacker, whose result becomes the exit status.
 */
#include "stacker.h"

int main(int argumentCount, char** arguments) { return RunStacker(argumentCount, arguments); }
