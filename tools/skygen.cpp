// skygen: writes a sample night for the stacker into a folder: light and
// dark frames, the four lists, and truth.txt with what the frames show.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tool_messages.h"
#include "sky_model.h"

namespace {

const char* const UsageText =
    "usage: skygen --out DIR [--width 640] [--height 480] [--lights 24] [--darks 8]\n"
    "              [--shift-range 6] [--hot 40] [--stars N] [--format mixed|bmp|ima] [--seed 1]\n"
    "              [--faintest 2] [--galaxies 0] [--saturated 0]\n"
    "              [--blank K] [--foreign K] [--rotated K [--rotation 0.5]]\n";
const char* const MessageBadOption = "skygen: unknown option %s\n";
const char* const MessageBadValue = "skygen: invalid value for %s\n";
const char* const MessageMissingOut = "skygen: %s is required\n";
const char* const MessageTooLarge = "skygen: frames too large: %s\n";

constexpr std::int64_t LargestSide = 100000;
constexpr std::int64_t LargestFramePixels = 200000000;
constexpr std::int64_t MostFrames = 100000;
constexpr std::int64_t MostStars = 10000000;
constexpr double LargestShiftRange = 10000;
constexpr double BrightestFaintest = 1000;
constexpr double LargestRotation = 180;

[[noreturn]] void RejectOption(const char* format, const char* name) {
  std::fputs(UsageText, stdout);
  EndWithMessage(format, name);
}

void ParseWhole(const char* option, const char* text, std::int64_t low, std::int64_t high, std::int32_t* value) {
  errno = 0;
  char* end = nullptr;
  long long parsed = std::strtoll(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || parsed < low || parsed > high) {
    RejectOption(MessageBadValue, option);
  }
  *value = static_cast<std::int32_t>(parsed);
}

void ParseSeed(const char* option, const char* text, std::uint64_t* value) {
  errno = 0;
  char* end = nullptr;
  unsigned long long parsed = std::strtoull(text, &end, 10);
  if (*text < '0' || *text > '9' || *end != '\0' || errno != 0) RejectOption(MessageBadValue, option);
  *value = parsed;
}

void ParseRange(const char* option, const char* text, double* value) {
  errno = 0;
  char* end = nullptr;
  double parsed = std::strtod(text, &end);
  if (*text == '\0' || *end != '\0' || errno != 0 || !(parsed >= 0 && parsed <= LargestShiftRange)) {
    RejectOption(MessageBadValue, option);
  }
  *value = parsed;
}

void ParseReal(const char* option, const char* text, double low, double high, double* value) {
  errno = 0;
  char* end = nullptr;
  double parsed = std::strtod(text, &end);
  if (*text == '\0' || *end != '\0' || errno != 0 || !(parsed >= low && parsed <= high)) {
    RejectOption(MessageBadValue, option);
  }
  *value = parsed;
}

void ParseFormat(const char* option, const char* text, std::string* value) {
  std::string format = text;
  if (format != "mixed" && format != "bmp" && format != "ima") RejectOption(MessageBadValue, option);
  *value = format;
}

void ParseOption(const char* option, const char* text, SkyOptions* options) {
  std::string name = option;
  if (name == "--out") {
    if (*text == '\0') RejectOption(MessageBadValue, option);
    options->outDir = text;
  } else if (name == "--width") {
    ParseWhole(option, text, 1, LargestSide, &options->width);
  } else if (name == "--height") {
    ParseWhole(option, text, 1, LargestSide, &options->height);
  } else if (name == "--lights") {
    ParseWhole(option, text, 0, MostFrames, &options->lights);
  } else if (name == "--darks") {
    ParseWhole(option, text, 0, MostFrames, &options->darks);
  } else if (name == "--shift-range") {
    ParseRange(option, text, &options->shiftRange);
  } else if (name == "--hot") {
    ParseWhole(option, text, 0, MostFrames, &options->hot);
  } else if (name == "--stars") {
    ParseWhole(option, text, 0, MostStars, &options->stars);
  } else if (name == "--faintest") {
    ParseReal(option, text, 0.01, BrightestFaintest, &options->faintestPeak);
  } else if (name == "--galaxies") {
    ParseWhole(option, text, 0, MostStars, &options->galaxies);
  } else if (name == "--saturated") {
    ParseWhole(option, text, 0, MostStars, &options->saturated);
  } else if (name == "--blank") {
    ParseWhole(option, text, 0, MostFrames - 1, &options->blankLight);
  } else if (name == "--foreign") {
    ParseWhole(option, text, 0, MostFrames - 1, &options->foreignLight);
  } else if (name == "--rotated") {
    ParseWhole(option, text, 0, MostFrames - 1, &options->rotatedLight);
  } else if (name == "--rotation") {
    ParseReal(option, text, -LargestRotation, LargestRotation, &options->rotation);
  } else if (name == "--format") {
    ParseFormat(option, text, &options->format);
  } else if (name == "--seed") {
    ParseSeed(option, text, &options->seed);
  } else {
    RejectOption(MessageBadOption, option);
  }
}

void ParseCommandLine(int argc, char** argv, SkyOptions* options) {
  for (int k = 1; k < argc; k += 2) {
    if (std::strcmp(argv[k], "--help") == 0) {
      std::fputs(UsageText, stdout);
      std::exit(0);
    }
    if (k + 1 >= argc) RejectOption(MessageBadValue, argv[k]);
    ParseOption(argv[k], argv[k + 1], options);
  }
  if (options->outDir.empty()) RejectOption(MessageMissingOut, "--out");
  if (static_cast<std::int64_t>(options->width) * options->height > LargestFramePixels) {
    RejectOption(MessageTooLarge, "--width x --height");
  }
}

}  // namespace

int main(int argc, char** argv) {
  InstallOutOfMemoryExit();
  SkyOptions options;
  ParseCommandLine(argc, argv, &options);
  SkyTruth truth;
  DesignSampleNight(options, &truth);
  std::string failedFile;
  if (!WriteSampleNight(options, truth, &failedFile)) EndWithFailure(FileError::CannotWrite, failedFile.c_str());
  std::printf("skygen: %d lights and %d darks of %d x %d (%s) in %s; canvas %d x %d\n", options.lights, options.darks,
              options.width, options.height, options.format.c_str(), options.outDir.c_str(), truth.canvasWidth,
              truth.canvasHeight);
  return 0;
}
