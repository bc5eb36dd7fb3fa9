/*
 * Rewrites one status line in place on standard error. StartProgressLine must come first: it
 * decides whether anything is shown and stores the total that ShowLightProgress prints. Each
 * update begins with a carriage return and covers what the previous one left, using the remembered
 * length, and ClearProgressLine blanks the line by the same length.
 */
#include "progress.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

// Kept within the 80 columns of the narrowest usual terminal: a wrapped line
// could not be rewritten in place with a carriage return.
constexpr std::size_t ProgressLineLimit = 79;

static bool progressLineOn = false;
static std::int64_t lightImageTotal = 0;
// Bytes in the line now on screen; 0 means there is nothing to blank.
static std::size_t shownLength = 0;

void StartProgressLine(std::int64_t lightTotal) {
  progressLineOn = isatty(2) == 1;
  lightImageTotal = lightTotal;
  shownLength = 0;
}

static bool IsUtf8Continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The end of the name when it does not fit, control bytes shown as '?'.
static std::string NameForDisplay(const char* name, std::size_t room) {
  std::size_t length = std::strlen(name);
  std::size_t first = 0;
  std::string shown;
  if (length > room) {
    const std::size_t marker = 3;
    // With room for 10 bytes and a name of 20, the marker takes 3 and the last 7 bytes are kept,
    // from index 13. With room for 3 or fewer only the marker remains. The loop below then moves
    // past the rest of a UTF-8 character cut in two.
    first = length - (room > marker ? room - marker : 0);
    while (first < length && IsUtf8Continuation(static_cast<unsigned char>(name[first]))) ++first;
    shown = "...";
  }
  for (std::size_t i = first; i < length; ++i) {
    const unsigned char byte = static_cast<unsigned char>(name[i]);
    shown.push_back(byte < 0x20 || byte == 0x7F ? '?' : static_cast<char>(byte));
  }
  return shown;
}

void ShowFrameProgress(const char* label, std::int64_t index, std::int64_t total, const char* name) {
  if (!progressLineOn) return;
  std::string line = std::string(label) + " " + std::to_string(index) + "/" + std::to_string(total) + " ";
  line += NameForDisplay(name, line.size() < ProgressLineLimit ? ProgressLineLimit - line.size() : 0);
  std::string output = "\r" + line;
  // Spaces cover the tail of a longer previous line, which the carriage return alone would leave
  // visible.
  if (shownLength > line.size()) output.append(shownLength - line.size(), ' ');
  std::fwrite(output.data(), 1, output.size(), stderr);
  std::fflush(stderr);
  shownLength = line.size();
}

void ShowLightProgress(std::int64_t index, const char* name) {
  ShowFrameProgress("images", index, lightImageTotal, name);
}

void ClearProgressLine() {
  if (!progressLineOn || shownLength == 0) return;
  std::string output = "\r";
  output.append(shownLength, ' ');
  output += '\r';
  std::fwrite(output.data(), 1, output.size(), stderr);
  std::fflush(stderr);
  shownLength = 0;
}
