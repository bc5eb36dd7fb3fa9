// skygen: writes a sample night for the stacker into a folder: light and
// dark frames (and, when asked, flats, flat darks and bias frames), their
// lists, and truth.txt with what the frames show.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tool_messages.h"
#include "sky_model.h"

namespace {

// Turns a command line into one set of options, designs a night from them and writes it to a
// folder. The words are taken from left to right: an option of several values is handled first,
// and the remaining names fall through to the options of one value. The number parsers check the
// range and store straight into the options, and a bad value ends the program there, so the code
// after parsing has no error to pass back. Rules that tie two options together are tested once the
// words are used up, because options may come in any order. The design must fill the truth before
// the writer reads it.
const char* const UsageText =
    "usage: skygen --out DIR [--width 640] [--height 480] [--lights 24] [--darks 8]\n"
    "              [--shift-range 6] [--hot 40] [--stars N] [--format mixed|bmp|ima] [--seed 1]\n"
    "              [--faintest 2] [--galaxies 0] [--saturated 0]\n"
    "              [--blank K] [--foreign K] [--rotated K [--rotation 0.5]]\n"
    "              [--format fits|bayer-rggb|bayer-bggr|bayer-grbg|bayer-gbrg]\n"
    "              [--format dng|dng-rggb|dng-bggr|dng-grbg|dng-gbrg [--black-level 0] [--white-level 65535]\n"
    "               [--dng-margins LEFT TOP]]\n"
    "              [--vignetting F] [--dust R D] [--flat-tint B G R] [--flats N] [--flat-darks N]\n"
    "              [--bias N] [--dark-exposure 1] [--exposure S [--dark-celsius -10]]\n"
    "              [--trail K] [--cosmics N] [--sky-ramp F] [--seeing-range A B] [--flip-from K]\n"
    "              [--occluder N T F] [--crossing-trails X Y] [--clouds N A B]\n"
    "              [--blurred N F] [--trailing N L]\n";
const char* const MessageBadOption = "skygen: unknown option %s\n";
const char* const MessageBadValue = "skygen: invalid value for %s\n";
const char* const MessageMissingOut = "skygen: %s is required\n";
const char* const MessageTooLarge = "skygen: frames too large: %s\n";

constexpr std::int64_t LargestSide = 100000;
constexpr std::int64_t LargestFramePixels = 200000000;
// Also bounds the number of hot pixels and, less one, the options that name a light by its index
// from 0.
constexpr std::int64_t MostFrames = 100000;
constexpr std::int64_t MostStars = 10000000;
constexpr double LargestShiftRange = 10000;
constexpr double BrightestFaintest = 1000;
constexpr double LargestRotation = 180;
constexpr double LargestDustRadius = 100000;
constexpr double LargestDarkExposure = 1000;
constexpr double LargestSkyRamp = 10;
constexpr double LargestExposure = 100000;  // seconds
constexpr double LargestCelsius = 100;
constexpr double SharpestSeeing = 0.5;  // FWHM, pixels
constexpr double SoftestSeeing = 100;

// A plain "dng" is missing here on purpose: ParseFormat turns it into "dng-rggb" before it looks
// through this list.
const char* const Formats[] = {"mixed",      "bmp",      "ima",      "fits",     "bayer-rggb", "bayer-bggr",
                               "bayer-grbg", "bayer-gbrg", "dng-rggb", "dng-bggr", "dng-grbg",   "dng-gbrg"};

// The format must hold exactly one %s, which takes the name. Because this never returns, the
// parsers carry on after a call as if the value had passed, with no else branch.
[[noreturn]] void RejectOption(const char* format, const char* name) {
  std::fputs(UsageText, stdout);
  EndWithMessage(format, name);
}

// Takes decimal text only, bounds included. The limits must themselves fit 32 bits, because the
// cast at the end relies on the range test alone.
void ParseWhole(const char* option, const char* text, std::int64_t low, std::int64_t high, std::int32_t* value) {
  errno = 0;
  char* end = nullptr;
  long long parsed = std::strtoll(text, &end, 10);
  // Empty text needs its own test: strtoll then leaves end at the start, where the terminator
  // stands, and the result would pass as 0. Text such as "12x" fails because end stops at the x,
  // and a number too long for 64 bits fails through errno.
  if (*text == '\0' || *end != '\0' || errno != 0 || parsed < low || parsed > high) {
    RejectOption(MessageBadValue, option);
  }
  *value = static_cast<std::int32_t>(parsed);
}

void ParseSeed(const char* option, const char* text, std::uint64_t* value) {
  errno = 0;
  char* end = nullptr;
  unsigned long long parsed = std::strtoull(text, &end, 10);
  // strtoull accepts a minus sign and wraps, so "-1" would become 18446744073709551615. Requiring
  // a digit first refuses that, along with leading blanks and empty text.
  if (*text < '0' || *text > '9' || *end != '\0' || errno != 0) RejectOption(MessageBadValue, option);
  *value = parsed;
}

void ParseRange(const char* option, const char* text, double* value) {
  errno = 0;
  char* end = nullptr;
  double parsed = std::strtod(text, &end);
  // The range is tested as a negated "inside", because strtod also reads "nan": with NaN both
  // comparisons are false, so the negation refuses it, where a test for "outside" would let it in.
  if (*text == '\0' || *end != '\0' || errno != 0 || !(parsed >= 0 && parsed <= LargestShiftRange)) {
    RejectOption(MessageBadValue, option);
  }
  *value = parsed;
}

// Reads a real number within low and high, both allowed. Callers can pass an option parsed just
// before as the low bound, which is how pairs are kept in order.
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
  // A plain DNG night holds the photosites of the plain raw Bayer FITS one.
  if (std::strcmp(text, "dng") == 0) text = "dng-rggb";
  // Stores the name from the list, so the options hold the full form: "dng" on the command line is
  // kept, and later printed, as "dng-rggb".
  for (const char* format : Formats) {
    if (std::strcmp(text, format) == 0) {
      *value = format;
      return;
    }
  }
  RejectOption(MessageBadValue, option);
}

// Options that take more than one value, and how many.
int ValueCount(const std::string& name) {
  // These counts must agree with what ParseValues reads. ParseCommandLine checks only that this
  // many words remain, and ParseValues then reads text[0], text[1] and so on without a check of
  // its own.
  if (name == "--dust" || name == "--seeing-range" || name == "--crossing-trails" || name == "--blurred" ||
      name == "--trailing" || name == "--dng-margins") {
    return 2;
  }
  if (name == "--flat-tint" || name == "--occluder" || name == "--clouds") return 3;
  // Unknown names count as one value too. When a word follows them they reach the end of
  // ParseOption, which refuses them as unknown.
  return 1;
}

// Options of several values; text holds them, one after another.
bool ParseValues(const char* option, char** text, SkyOptions* options) {
  // Returns false, with nothing stored, when the name is not one of these, so that ParseOption can
  // try the options of one value.
  std::string name = option;
  if (name == "--dust") {
    ParseReal(option, text[0], 0, LargestDustRadius, &options->dustRadius);
    ParseReal(option, text[1], 0, 1, &options->dustDepth);
  } else if (name == "--flat-tint") {
    for (int p = 0; p < SkyPlanes; ++p) ParseReal(option, text[p], 0.01, 1, &options->flatTint[p]);
  } else if (name == "--seeing-range") {
    ParseReal(option, text[0], SharpestSeeing, SoftestSeeing, &options->sharpestSeeing);
    // The value just stored is the lower bound here, so the two lines must stay in this order: "2
    // 3" and "2 2" pass, "3 2" is refused.
    ParseReal(option, text[1], options->sharpestSeeing, SoftestSeeing, &options->softestSeeing);
  } else if (name == "--occluder") {
    ParseWhole(option, text[0], 0, MostFrames, &options->occludedLights);
    ParseReal(option, text[1], 0, 1, &options->occluderTransmission);
    ParseReal(option, text[2], 0, 1, &options->occludedFraction);
  } else if (name == "--crossing-trails") {
    // A flag of its own is needed because 0 0 is a valid crossing point and cannot stand for "not
    // asked for".
    options->crossingTrails = true;
    ParseReal(option, text[0], 0, LargestSide, &options->crossingX);
    ParseReal(option, text[1], 0, LargestSide, &options->crossingY);
  } else if (name == "--blurred") {
    ParseWhole(option, text[0], 0, MostFrames, &options->blurredLights);
    ParseReal(option, text[1], SharpestSeeing, SoftestSeeing, &options->blurredSeeing);
  } else if (name == "--trailing") {
    ParseWhole(option, text[0], 0, MostFrames, &options->trailedLights);
    ParseReal(option, text[1], 0.01, LongestTrailing, &options->trailingLength);
  } else if (name == "--dng-margins") {
    ParseWhole(option, text[0], 0, LargestSide, &options->dngMarginLeft);
    ParseWhole(option, text[1], 0, LargestSide, &options->dngMarginTop);
  } else if (name == "--clouds") {
    ParseWhole(option, text[0], 0, MostFrames, &options->cloudedLights);
    ParseReal(option, text[1], 0, 1, &options->thickestCloud);
    // Both are transparencies, so the thickest cloud is the smaller number: "3 0.4 0.8" passes and
    // "3 0.8 0.4" is refused.
    ParseReal(option, text[2], options->thickestCloud, 1, &options->thinnestCloud);
  } else {
    return false;
  }
  return true;
}

// Values points either into argv or, for "--name=value", at a single pointer. That is enough,
// because only values[0] is read once ParseValues has declined the name.
void ParseOption(const char* option, char** values, SkyOptions* options) {
  if (ParseValues(option, values, options)) return;
  const char* text = values[0];
  std::string name = option;
  if (name == "--out") {
    // "--out=" arrives here with empty text; refusing it now reports a bad value instead of a
    // missing option.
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
  } else if (name == "--vignetting") {
    ParseReal(option, text, 0, 0.95, &options->vignetting);
  } else if (name == "--flats") {
    ParseWhole(option, text, 0, MostFrames, &options->flats);
  } else if (name == "--flat-darks") {
    ParseWhole(option, text, 0, MostFrames, &options->flatDarks);
  } else if (name == "--bias") {
    ParseWhole(option, text, 0, MostFrames, &options->biasFrames);
  } else if (name == "--dark-exposure") {
    ParseReal(option, text, 0, LargestDarkExposure, &options->darkExposure);
  } else if (name == "--exposure") {
    ParseReal(option, text, 0, LargestExposure, &options->exposureSeconds);
  } else if (name == "--dark-celsius") {
    ParseReal(option, text, -LargestCelsius, LargestCelsius, &options->darkCelsius);
  } else if (name == "--trail") {
    ParseWhole(option, text, 0, MostFrames - 1, &options->trailLight);
  } else if (name == "--cosmics") {
    ParseWhole(option, text, 0, MostStars, &options->cosmics);
  } else if (name == "--sky-ramp") {
    // The lower limit keeps the sky above zero: at -0.9 the last light still has 0.1 of the first
    // one's sky.
    ParseReal(option, text, -0.9, LargestSkyRamp, &options->skyRamp);
  } else if (name == "--black-level") {
    ParseWhole(option, text, 0, 65535, &options->dngBlackLevel);
  } else if (name == "--white-level") {
    ParseWhole(option, text, 1, 65535, &options->dngWhiteLevel);
  } else if (name == "--flip-from") {
    ParseWhole(option, text, 0, MostFrames - 1, &options->flipFrom);
  } else {
    RejectOption(MessageBadOption, option);
  }
}

void ParseCommandLine(int argc, char** argv, SkyOptions* options) {
  // The loop header has no step, because a turn uses up one word for "--name=value" and two to
  // four otherwise. A repeated option overwrites its earlier value.
  for (int k = 1; k < argc;) {
    if (std::strcmp(argv[k], "--help") == 0) {
      std::fputs(UsageText, stdout);
      std::exit(0);
    }
    // "--name=value": an option of one value and its value in one word.
    if (char* equals = std::strchr(argv[k], '='); equals != nullptr) {
      const std::string name(argv[k], equals);
      // One word can carry only one value, so "--dust=40" is refused here, before ParseValues
      // could read a second pointer that does not exist.
      if (ValueCount(name) != 1) RejectOption(MessageBadOption, argv[k]);
      // The split is at the first equals sign, so "--out=a=b" names the folder "a=b". In "--out
      // a=b" the second word is skipped over as a value and is never split.
      char* value = equals + 1;
      ParseOption(name.c_str(), &value, options);
      ++k;
      continue;
    }
    int values = ValueCount(argv[k]);
    // argc - k counts the option itself as well as the words after it, hence the >=. With "--dust
    // 40" at the end it is 2, the option needs 2 values, and the line is refused.
    if (values >= argc - k) RejectOption(MessageBadValue, argv[k]);
    ParseOption(argv[k], argv + k + 1, options);
    k += 1 + values;
  }
  if (options->outDir.empty()) RejectOption(MessageMissingOut, "--out");
  // Options that draw distinct lights need as many.
  if (options->occludedLights > options->lights) RejectOption(MessageBadValue, "--occluder");
  if (options->cloudedLights > options->lights) RejectOption(MessageBadValue, "--clouds");
  if (options->blurredLights > options->lights) RejectOption(MessageBadValue, "--blurred");
  if (options->trailedLights > options->lights) RejectOption(MessageBadValue, "--trailing");
  if (options->crossingTrails && options->lights < CrossedLights + TwinTrailedLights) {
    RejectOption(MessageBadValue, "--crossing-trails");
  }
  // The product is widened first, since two sides of 100000 give 10000000000, beyond 32 bits. A
  // frame of 20000 x 10000 is exactly at the limit and passes.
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
  // The second line appears only when at least one of these kinds was asked for. With each count
  // held to MostFrames, the sum cannot overflow.
  if (options.flats + options.flatDarks + options.biasFrames > 0) {
    std::printf("skygen: %d flats, %d flat darks and %d bias frames\n", options.flats, options.flatDarks,
                options.biasFrames);
  }
  return 0;
}
