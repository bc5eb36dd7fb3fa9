#include "night.h"

int main(int argumentCount, char** arguments) { return RunNight(argumentCount, arguments); }
