// octify: converts an IMA float image into a 24-bit BMP file for viewing,
// with the range the user types in answer to the report of the image's range.
#include "converter_arguments.h"

int main(int argumentCount, char** arguments) { return RunConverter(argumentCount, arguments); }
