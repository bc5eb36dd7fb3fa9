#include "aligner.h"

int main(int argumentCount, char** arguments) { return RunAligner(argumentCount, arguments); }
