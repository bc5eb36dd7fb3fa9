#include "tool_warnings.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

void PrintWarning(const std::string& text) {
  std::fflush(stdout);
  const std::string line = "attention : " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void PrintWarnings(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) PrintWarning(text);
}

void PrintNotes(const std::vector<std::string>& texts) {
  std::fflush(stdout);
  for (const std::string& text : texts) std::fprintf(stderr, "%s\n", text.c_str());
}

// "a.ima" ends in ".ima"; a dot that begins the last component (".ima") is no ending.
static bool HasEnding(const char* name) {
  const char* slash = std::strrchr(name, '/');
  const char* last = slash == nullptr ? name : slash + 1;
  const char* dot = std::strrchr(last, '.');
  return dot != nullptr && dot != last;
}

static bool EndsWith(const char* name, const char* ending) {
  const std::size_t nameLength = std::strlen(name);
  const std::size_t endingLength = std::strlen(ending);
  return nameLength > endingLength && strcasecmp(name + nameLength - endingLength, ending) == 0;
}

static std::string EndingsInWords(const std::vector<const char*>& endings) {
  std::string words;
  for (std::size_t i = 0; i < endings.size(); ++i) {
    if (i > 0) words += i + 1 == endings.size() ? " ou " : ", ";
    words += endings[i];
  }
  return words;
}

std::string OtherEndingWarning(const char* name, const char* toolName, const char* formatWritten,
                               const std::vector<const char*>& endings, bool warnWithoutEnding) {
  for (const char* ending : endings) {
    if (EndsWith(name, ending)) return "";
  }
  if (!warnWithoutEnding && !HasEnding(name)) return "";
  return std::string(name) + " : " + toolName + " écrit " + formatWritten + ", mais le nom ne finit pas par " +
         EndingsInWords(endings);
}

std::string ShownValue(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}
