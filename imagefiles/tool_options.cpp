#include "tool_options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static bool BeginsAsOption(const char* word) { return std::strncmp(word, "--", 2) == 0; }

static bool KnownOption(const std::vector<std::string>& optionNames, std::string_view name) {
  return std::find(optionNames.begin(), optionNames.end(), name) != optionNames.end();
}

// A word "--name=value" gives an option and its value in one word: the name
// is what stands before the first "=", the value all after it (perhaps
// empty). Any other word is its own name, without a value.
struct OptionWord {
  std::string_view name;
  const char* attached = nullptr;
};

static OptionWord SplitOptionWord(const char* word) {
  const char* equals = std::strchr(word, '=');
  if (equals == nullptr) return OptionWord{std::string_view(word), nullptr};
  return OptionWord{std::string_view(word, static_cast<std::size_t>(equals - word)), equals + 1};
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
    const OptionWord given = SplitOptionWord(arguments[word]);
    // A switch takes no value: "--rotation=x" is no option of the tool.
    const bool knownSwitch = given.attached == nullptr && KnownOption(switchNames, given.name);
    const bool knownOption = KnownOption(optionNames, given.name);
    if (!option) {
      if (!ended && afterArguments && (knownOption || knownSwitch)) {
        return std::string("l'option ") + arguments[word] + " doit précéder les arguments";
      }
      split->positional.push_back(arguments[word]);
    } else if (std::strcmp(arguments[word], "--") == 0) {
      ended = true;
    } else if (knownSwitch) {
      split->options.push_back(GivenOption{given.name, nullptr});
    } else if (!knownOption) {
      return std::string("option inconnue : ") + arguments[word];
    } else if (given.attached != nullptr) {
      split->options.push_back(GivenOption{given.name, given.attached});
    } else if (word + 1 >= argumentCount) {
      return std::string("l'option ") + arguments[word] + " attend une valeur";
    } else {
      split->options.push_back(GivenOption{given.name, arguments[word + 1]});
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
