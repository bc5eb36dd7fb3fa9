#include "calibration.h"
#include "image_lists.h"

std::int32_t ThresholdFromArgument(const char* text) {
  const char* next = text;
  while (IsWhiteSpace(static_cast<unsigned char>(*next))) ++next;
  bool negative = false;
  if (*next == '+' || *next == '-') {
    negative = *next == '-';
    ++next;
  }
  const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
  std::int64_t magnitude = 0;
  while (*next >= '0' && *next <= '9') {
    magnitude = magnitude * 10 + (*next - '0');
    if (magnitude > limit) magnitude = limit;
    ++next;
  }
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}
