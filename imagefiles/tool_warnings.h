// Warnings: a run that completes but met a rule that probably gives another
// picture than the one wanted says so on standard error, one line each,
// beginning "attention : ", after what it printed on standard output.
#pragma once

#include <string>
#include <vector>

// Flushes standard output, then prints "attention : TEXT" and a line end on standard error.
void PrintWarning(const std::string& text);
void PrintWarnings(const std::vector<std::string>& texts);

// What a run chose or measured that its user should know: each text and a
// line end on standard error, after standard output is flushed.
void PrintNotes(const std::vector<std::string>& texts);

// The warning for an output name that does not end in one of endings
// (compared without case), "" otherwise. A name without any ending (no dot
// in its last component) is warned of only when warnWithoutEnding is set.
std::string OtherEndingWarning(const char* name, const char* toolName, const char* formatWritten,
                               const std::vector<const char*>& endings, bool warnWithoutEnding);

// A float as the warnings show a typed or computed value: "%g".
std::string ShownValue(double value);
