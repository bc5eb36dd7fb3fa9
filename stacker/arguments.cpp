#include "image_lists.h"
#include "stacker.h"

#include <cstdio>
#include <cstring>

static void PrintUsage() {
  std::fputs(
      "\nlumsum [ListeImage.txt] [OffSetImage.txt] [ListeDark.txt] [OffSetDark.txt] [ValeurSeuil] "
      "[ValeurVeryHotPixel] [ImageFinal.ima]\n",
      stdout);
  std::fputs("\n ou \n\n", stdout);
  std::fputs(
      "lumsum [ListeImage.txt] [OffSetImage.txt] [ListeDark.txt] [OffSetDark.txt] [ValeurSeuil] "
      "[ValeurVeryHotPixel] -d [ImageFinal.ima]\n",
      stdout);
  std::fputs("\n Format d'image: BMP ou IMA \n\n", stdout);
}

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

bool ParseStackerArguments(int argumentCount, const char* const* arguments, StackerArguments* parsed) {
  bool accepted = argumentCount == 8 || argumentCount == 9;
  if (argumentCount == 9 && std::strcmp(arguments[7], "-d") != 0) accepted = false;
  if (!accepted) {
    PrintUsage();
    return false;
  }
  parsed->lightList = arguments[1];
  parsed->lightShifts = arguments[2];
  parsed->darkList = arguments[3];
  parsed->darkShifts = arguments[4];
  parsed->threshold = ThresholdFromArgument(arguments[5]);
  parsed->veryHotLevel = ThresholdFromArgument(arguments[6]);
  parsed->diagnostics = argumentCount == 9;
  parsed->output = arguments[argumentCount - 1];
  if (parsed->threshold == 0 || parsed->veryHotLevel == 0) accepted = false;
  for (int list = 1; list <= 4; ++list) {
    if (!ListOpens(arguments[list])) {
      std::printf("%s: fichier introuvable\n", arguments[list]);
      accepted = false;
    }
  }
  if (!accepted) PrintUsage();
  return accepted;
}
