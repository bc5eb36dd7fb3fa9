// Death-test helpers: a fatal report prints its message on standard output and
// ends with exit status -1. The child sends standard output to standard error,
// where the death test looks, and the pattern matches the message exactly.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

inline std::string Message(const char* format, const std::string& name) {
  std::vector<char> text(std::string(format).size() + name.size() + 1);
  std::snprintf(text.data(), text.size(), format, name.c_str());
  return std::string(text.data());
}

inline std::string ExactPattern(const std::string& message) {
  std::string pattern = "^";
  for (char c : message) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
    pattern += c;
  }
  return pattern + "$";
}

#define EXPECT_FATAL(statement, message)                         \
  EXPECT_EXIT(                                                   \
      {                                                          \
        dup2(2, 1);                                              \
        statement;                                               \
      },                                                         \
      ::testing::ExitedWithCode(255), ExactPattern(message))
