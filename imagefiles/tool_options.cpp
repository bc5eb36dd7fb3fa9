#include "tool_options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static bool BeginsAsOption(const char* word) { return std::strncmp(word, "--", 2) == 0; }

static bool KnownOption(const std::vector<std::string>& optionNames, const char* word) {
  return std::find(optionNames.begin(), optionNames.end(), word) != optionNames.end();
}

std::string SplitOptions(int argumentCount, const char* const* arguments, const std::vector<std::string>& optionNames,
                         SplitCommandLine* split, const std::vector<std::string>& switchNames,
                         OptionPlace optionPlace) {
  split->options.clear();
  split->positional.assign(arguments, arguments + std::min(argumentCount, 1));
  bool ended = false;
  for (int word = 1; word < argumentCount; ++word) {
    const bool afterArguments = split->positional.size() > 1;
    const bool option = !ended && BeginsAsOption(arguments[word]) &&
                        (!afterArguments || optionPlace == OptionPlace::Anywhere);
    if (!option) {
      if (!ended && afterArguments &&
          (KnownOption(optionNames, arguments[word]) || KnownOption(switchNames, arguments[word]))) {
        return std::string("l'option ") + arguments[word] + " doit précéder les arguments";
      }
      split->positional.push_back(arguments[word]);
    } else if (std::strcmp(arguments[word], "--") == 0) {
      ended = true;
    } else if (KnownOption(switchNames, arguments[word])) {
      split->options.push_back(GivenOption{std::string_view(arguments[word]), nullptr});
    } else if (!KnownOption(optionNames, arguments[word])) {
      return std::string("option inconnue : ") + arguments[word];
    } else if (word + 1 >= argumentCount) {
      return std::string("l'option ") + arguments[word] + " attend une valeur";
    } else {
      split->options.push_back(GivenOption{std::string_view(arguments[word]), arguments[word + 1]});
      ++word;
    }
  }
  return "";
}

void PrintOptionProblem(const char* toolName, const std::string& problem) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s : %s\n", toolName, problem.c_str());
}

bool ParseOptionNumber(const char* text, double low, double high, double* value) {
  if (*text == '\0' || std::strchr(" \t\n\v\f\r", *text) != nullptr) return false;
  errno = 0;
  char* end = nullptr;
  const double parsed = std::strtod(text, &end);
  if (*end != '\0' || errno != 0 || !std::isfinite(parsed) || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}
