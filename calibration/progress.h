// One self-updating line on standard error while the passes run ("noirs 3/8
// name", then "images 12/24 name"), shown only when standard error is a
// terminal, so that scripts and pipes see exactly what they saw without it.
#pragma once

#include <cstdint>

// Turns the line on when standard error is a terminal; the totals are the list lengths.
void StartProgressLine(std::int64_t darkTotal, std::int64_t lightTotal);

// index counts from 1. Nothing is shown unless StartProgressLine turned the line on.
void ShowDarkProgress(std::int64_t index, const char* name);
void ShowLightProgress(std::int64_t index, const char* name);

// Blanks the line and returns to its start, so that later messages begin on a clean line.
void ClearProgressLine();
