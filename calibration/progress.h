// One self-updating line on standard error while the passes run ("noirs 3/8
// name", "flats 2/10 name", then "images 12/24 name"), shown only when standard error is a
// terminal, so that scripts and pipes see exactly what they saw without it.
#pragma once

#include <cstdint>

// Turns the line on when standard error is a terminal; lightTotal is the light list's length.
void StartProgressLine(std::int64_t lightTotal);

// "LABEL INDEX/TOTAL NAME"; index counts from 1. Nothing is shown unless
// StartProgressLine turned the line on.
void ShowFrameProgress(const char* label, std::int64_t index, std::int64_t total, const char* name);
void ShowLightProgress(std::int64_t index, const char* name);

// Blanks the line and returns to its start, so that later messages begin on a clean line.
void ClearProgressLine();
