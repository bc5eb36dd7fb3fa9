// What the lists showed, as both tools tell it: one line each for
// PrintWarning, without its "attention : ".
#pragma once

#include "calibration.h"

#include <string>

// A listed name not found from the working folder: where it is (beside its
// list), or the file its whole line names (a name with blanks); "" when
// neither. toolName is the tool the hint tells to run elsewhere.
std::string MissingNameWarning(const ListFindings& findings, const char* toolName);

// After a failure's message: MissingNameWarning on standard error when the
// failure is that name's NotFound and there is something to tell.
void PrintMissingNameWarning(const Failure& failure, const ListFindings& findings, const char* toolName);

// Images of different sizes among the lights and darks; "" when all match.
std::string OtherSizeWarning(const ListFindings& findings);
