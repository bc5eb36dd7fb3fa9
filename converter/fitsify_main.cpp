/*
 * Hands the command line to RunFitsify, whose result becomes the exit status.
 */
#include "fitsify.h"

int main(int argumentCount, char** arguments) { return RunFitsify(argumentCount, arguments); }
