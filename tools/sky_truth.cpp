/*
 * Saves and loads the description of a generated sample night as text, one keyed line per item,
 * and evaluates its model. ReadSkyTruth checks the header, splits each line into words for
 * ParseTruthLine, and accepts the result only if TruthIsConsistent finds the values in bounds and
 * the stored canvas equal to the one the shifts give. The public functions after it give glow, sky
 * level, sensor response, transmission, trail distance and canvas position from the same SkyTruth.
 * A key added to WriteSkyTruth needs a branch in ParseTruthLine, since an unknown key fails the
 * whole read.
 */
#include "sky_truth.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// The reader wants both words of the first line to match exactly, so raising the version makes it
// refuse files written before.
const char* const TruthMagic = "skygen-truth";
const int TruthVersion = 1;
// These limits keep the canvas arithmetic inside 32 bits: the widest canvas is 1000000 + 100000 +
// 1000000 = 2100000 pixels.
constexpr std::int32_t LargestSide = 100000;
constexpr float LargestShift = 1e6f;
constexpr double LargestCoordinate = 1e7;
// The points of a trailed star's image lie at most this far apart, well under the sharpest seeing's sigma.
constexpr double TrailingPointSpacing = 0.25;

// Rounds toward minus infinity, where a plain cast would round toward zero: -0.3 becomes -1, so
// the canvas still covers the part of the frame left of 0. The shift must fit 32 bits, which
// FramesAreBounded ensures for a truth read from a file.
void FloorShift(float shift, std::int32_t* whole) {
  *whole = static_cast<std::int32_t>(std::floor(static_cast<double>(shift)));
}

// Only widens the range it is given, so calls can be chained over several lists, and an empty list
// changes nothing.
void WidenRange(const std::vector<SkyFrame>& frames, std::int32_t* lowX, std::int32_t* highX, std::int32_t* lowY,
                std::int32_t* highY) {
  for (const SkyFrame& frame : frames) {
    std::int32_t wholeX = 0;
    std::int32_t wholeY = 0;
    FloorShift(frame.dx, &wholeX);
    FloorShift(frame.dy, &wholeY);
    if (wholeX < *lowX) *lowX = wholeX;
    if (wholeX > *highX) *highX = wholeX;
    if (wholeY < *lowY) *lowY = wholeY;
    if (wholeY > *highY) *highY = wholeY;
  }
}

void WriteFrames(std::FILE* file, const char* key, const std::vector<SkyFrame>& frames) {
  for (const SkyFrame& frame : frames) {
    // Nine significant digits bring a float back exactly and seventeen a double. Fewer could move
    // a shift across a whole number, and the canvas check on reading would then fail.
    std::fprintf(file, "%s %s %.9g %.9g %.17g\n", key, frame.name.c_str(), static_cast<double>(frame.dx),
                 static_cast<double>(frame.dy), frame.psfSigma);
  }
}

// Lines only a night made with the calibration options holds.
void WriteCalibration(std::FILE* file, const SkyTruth& truth) {
  // An item left out here keeps, on reading, the value that a fresh SkyTruth holds.
  if (truth.darkExposure != 1) std::fprintf(file, "dark_exposure %.17g\n", truth.darkExposure);
  if (truth.vignetting > 0) {
    std::fprintf(file, "vignetting %.17g %.17g %.17g %.17g\n", truth.vignetting, truth.opticalCentreX,
                 truth.opticalCentreY, truth.vignettingRadius);
  }
  for (const SkyDust& dust : truth.dust) {
    std::fprintf(file, "dust %.17g %.17g %.17g %.17g %.17g\n", dust.x, dust.y, dust.radius, dust.depth, dust.width);
  }
  // The lamp's level, exposure and tint share one line, written as soon as either flats or flat
  // darks exist.
  if (!truth.flats.empty() || !truth.flatDarks.empty()) {
    std::fprintf(file, "flat_light %.17g %.17g %.17g %.17g %.17g\n", truth.flatLevel, truth.flatExposure,
                 truth.flatTint[0], truth.flatTint[1], truth.flatTint[2]);
  }
  WriteFrames(file, "flat", truth.flats);
  WriteFrames(file, "flat_dark", truth.flatDarks);
  WriteFrames(file, "bias_frame", truth.biasFrames);
}

void WriteOutliers(std::FILE* file, const SkyTruth& truth) {
  // Each line below names its light in the second word, and OutliersAreBounded looks that name up
  // once the whole file is read. The order of these lines against the light lines is therefore
  // free.
  if (truth.skyRamp != 0) std::fprintf(file, "sky_ramp %.17g\n", truth.skyRamp);
  for (const SkyTrail& trail : truth.trails) {
    std::fprintf(file, "trail %s %.17g %.17g %.17g %.17g %.17g %.17g\n", trail.light.c_str(), trail.x0, trail.y0,
                 trail.x1, trail.y1, trail.width, trail.level);
  }
  for (const SkyCosmic& cosmic : truth.cosmics) {
    std::fprintf(file, "cosmic %s %d %d %d %d %.17g\n", cosmic.light.c_str(), cosmic.x, cosmic.y, cosmic.length,
                 cosmic.upright ? 1 : 0, cosmic.level);
  }
  for (const SkyOccluder& occluder : truth.occluders) {
    std::fprintf(file, "occluder %s %d %d %.17g\n", occluder.light.c_str(), occluder.x0, occluder.x1,
                 occluder.transmission);
  }
  for (const SkyCloud& cloud : truth.clouds) {
    std::fprintf(file, "cloud %s %.17g\n", cloud.light.c_str(), cloud.transparency);
  }
  for (const SkyTrailing& trailing : truth.trailings) {
    std::fprintf(file, "trailing %s %.17g %.17g\n", trailing.light.c_str(), trailing.length, trailing.angle);
  }
}

// Accepts a word only if the whole of it is a finite number. The end pointer refuses trailing
// characters as in "1.5x", errno refuses overflow, and isfinite refuses the "inf" and "nan" that
// strtod reads. The target may be changed even when the result is false.
bool ParseDouble(const std::string& text, double* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  *value = std::strtod(text.c_str(), &end);
  return errno == 0 && *end == '\0' && std::isfinite(*value);
}

// Reads straight to float, so that the nine digits written give back the same float without a
// second rounding through double. A value such as 1e39, too large for a float, is refused through
// errno.
bool ParseFloat(const std::string& text, float* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  *value = std::strtof(text.c_str(), &end);
  return errno == 0 && *end == '\0' && std::isfinite(*value);
}

// Both limits are inclusive, and the target is left alone on failure.
bool ParseInt(const std::string& text, std::int64_t low, std::int64_t high, std::int64_t* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

// strtoull would take "-1" and wrap it to the largest value, so the first character has to be a
// digit. This also shuts out a leading plus sign.
bool ParseUnsigned64(const std::string& text, std::uint64_t* value) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *value = parsed;
  return true;
}

bool ParseInt32(const std::string& text, std::int32_t* value) {
  std::int64_t parsed = 0;
  if (!ParseInt(text, INT32_MIN, INT32_MAX, &parsed)) return false;
  *value = static_cast<std::int32_t>(parsed);
  return true;
}

// The word count must match exactly, so a line with a missing or a surplus value fails instead of
// being read in part. On failure some of the values may already be set.
bool ParseDoubles(const std::vector<std::string>& words, std::size_t first, std::size_t count, double* values) {
  if (words.size() != first + count) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (!ParseDouble(words[first + i], &values[i])) return false;
  }
  return true;
}

// Reads "KEY NAME DX DY SIGMA". The kind and rotation are not on this line: they keep their
// defaults until an "odd" line sets them.
bool ParseFrame(const std::vector<std::string>& words, SkyFrame* frame) {
  if (words.size() != 5) return false;
  frame->name = words[1];
  return ParseFloat(words[2], &frame->dx) && ParseFloat(words[3], &frame->dy) &&
         ParseDouble(words[4], &frame->psfSigma);
}

bool ParseStar(const std::vector<std::string>& words, SkyStar* star) {
  // The layout is x, y, three fluxes, peak. The fixed indices here and in the galaxy, glow and
  // flat_light lines hold for three planes; another SkyPlanes needs them changed together with the
  // writer.
  double values[6];
  if (!ParseDoubles(words, 1, 6, values)) return false;
  star->x = values[0];
  star->y = values[1];
  for (int p = 0; p < SkyPlanes; ++p) star->flux[p] = values[2 + p];
  star->peak = values[5];
  return true;
}

bool ParseGalaxy(const std::vector<std::string>& words, SkyGalaxy* galaxy) {
  double values[12];
  if (!ParseDoubles(words, 1, 12, values)) return false;
  galaxy->x = values[0];
  galaxy->y = values[1];
  for (int p = 0; p < SkyPlanes; ++p) galaxy->flux[p] = values[2 + p];
  galaxy->bulgeShare = values[5];
  galaxy->bulgeSigma = values[6];
  galaxy->bulgeRatio = values[7];
  galaxy->bulgeAngle = values[8];
  galaxy->discSigma = values[9];
  galaxy->discRatio = values[10];
  galaxy->discAngle = values[11];
  // Sigmas and axis ratios must be above zero, while the bulge's share may be anything from 0, all
  // disc, to 1, all bulge.
  return galaxy->bulgeSigma > 0 && galaxy->discSigma > 0 && galaxy->bulgeRatio > 0 && galaxy->discRatio > 0 &&
         galaxy->bulgeShare >= 0 && galaxy->bulgeShare <= 1;
}

// Indexed by the kind's number in both writer and parser, so the order has to follow the numbering
// of the light kinds.
const char* const LightKindNames[] = {"field", "blank", "foreign", "rotated", "flipped"};

// "odd NAME KIND ROTATION" marks a light named before it.
bool ParseOddLight(const std::vector<std::string>& words, SkyTruth* truth) {
  if (words.size() != 4) return false;
  double rotation = 0;
  if (!ParseDouble(words[3], &rotation)) return false;
  // Only lights already read are searched, so an "odd" line has to come after its "light" line;
  // WriteSkyTruth keeps that order. The kinds start at LightBlank, which means that "field" is
  // refused here, as are unknown names.
  for (SkyFrame& frame : truth->lights) {
    if (frame.name != words[1]) continue;
    for (int kind = LightBlank; kind <= LightFlipped; ++kind) {
      if (words[2] == LightKindNames[kind]) {
        frame.kind = kind;
        frame.rotation = rotation;
        return true;
      }
    }
  }
  return false;
}

bool ParseDefect(const std::vector<std::string>& words, SkyDefect* defect) {
  std::int64_t kind = 0;
  // The kind is stored as a number and must lie from DefectWarm to DefectVeryHot. Whether the
  // position is on the sensor is checked later, when the frame's size is sure to be known.
  if (words.size() != 5 || !ParseInt32(words[1], &defect->x) || !ParseInt32(words[2], &defect->y) ||
      !ParseDouble(words[3], &defect->darkCurrent) || !ParseInt(words[4], DefectWarm, DefectVeryHot, &kind)) {
    return false;
  }
  defect->kind = static_cast<int>(kind);
  return true;
}

bool ParseDust(const std::vector<std::string>& words, SkyDust* dust) {
  double values[5];
  if (!ParseDoubles(words, 1, 5, values)) return false;
  dust->x = values[0];
  dust->y = values[1];
  dust->radius = values[2];
  dust->depth = values[3];
  dust->width = values[4];
  // The width divides in SensorResponseAt and so may not be 0. A radius of 0 is allowed and makes
  // a plain spot instead of a ring.
  return dust->radius >= 0 && dust->depth >= 0 && dust->depth <= 1 && dust->width > 0;
}

bool ParseTrail(const std::vector<std::string>& words, SkyTrail* trail) {
  double values[6];
  if (!ParseDoubles(words, 2, 6, values)) return false;
  trail->light = words[1];
  trail->x0 = values[0];
  trail->y0 = values[1];
  trail->x1 = values[2];
  trail->y1 = values[3];
  trail->width = values[4];
  trail->level = values[5];
  // Equal end points are accepted; DistanceToTrail has its own case for them.
  return trail->width > 0;
}

bool ParseCosmic(const std::vector<std::string>& words, SkyCosmic* cosmic) {
  std::int64_t length = 0;
  std::int64_t upright = 0;
  // A hit is 1 to 3 pixels long, and its direction is written as 0 or 1, the only two values taken
  // back.
  if (words.size() != 7 || !ParseInt32(words[2], &cosmic->x) || !ParseInt32(words[3], &cosmic->y) ||
      !ParseInt(words[4], 1, 3, &length) || !ParseInt(words[5], 0, 1, &upright) ||
      !ParseDouble(words[6], &cosmic->level)) {
    return false;
  }
  cosmic->light = words[1];
  cosmic->length = static_cast<std::int32_t>(length);
  cosmic->upright = upright == 1;
  return true;
}

bool ParseOccluder(const std::vector<std::string>& words, SkyOccluder* occluder) {
  if (words.size() != 5 || !ParseInt32(words[2], &occluder->x0) || !ParseInt32(words[3], &occluder->x1) ||
      !ParseDouble(words[4], &occluder->transmission)) {
    return false;
  }
  occluder->light = words[1];
  // A transmission is a share of light, from 0 for opaque to 1 for no effect. The columns are
  // checked against the frame in OutliersAreBounded.
  return occluder->transmission >= 0 && occluder->transmission <= 1;
}

// Reads through a local because ParseDoubles fills an array; a count of 1 makes it check for
// exactly three words.
bool ParseCloud(const std::vector<std::string>& words, SkyCloud* cloud) {
  double transparency = 0;
  if (!ParseDoubles(words, 2, 1, &transparency)) return false;
  cloud->light = words[1];
  cloud->transparency = transparency;
  return transparency >= 0 && transparency <= 1;
}

bool ParseFlatLight(const std::vector<std::string>& words, SkyTruth* truth) {
  double values[5];
  if (!ParseDoubles(words, 1, 5, values)) return false;
  truth->flatLevel = values[0];
  truth->flatExposure = values[1];
  for (int p = 0; p < SkyPlanes; ++p) truth->flatTint[p] = values[2 + p];
  return true;
}

bool ParseVignetting(const std::vector<std::string>& words, SkyTruth* truth) {
  double values[4];
  if (!ParseDoubles(words, 1, 4, values)) return false;
  truth->vignetting = values[0];
  truth->opticalCentreX = values[1];
  truth->opticalCentreY = values[2];
  truth->vignettingRadius = values[3];
  // The radius is a divisor in SensorResponseAt, so zero is refused. The strength is the share of
  // light lost at that radius, from 0 to 1.
  return truth->vignetting >= 0 && truth->vignetting <= 1 && truth->vignettingRadius > 0;
}

// Splits at runs of whitespace. A carriage return counts as whitespace too, so line ends of either
// kind read alike, but a name containing a space would fall apart into two words.
std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream stream(line);
  std::string word;
  while (stream >> word) words.push_back(word);
  return words;
}

bool ParseScalar(const std::vector<std::string>& words, double* value) { return ParseDoubles(words, 1, 1, value); }

// Picks the reader by the line's first word, so words must not be empty. A repeated single value
// overwrites the earlier one, while a repeated list item is appended. Checks that need other
// lines, such as positions against the frame's size, wait for TruthIsConsistent.
bool ParseTruthLine(const std::vector<std::string>& words, SkyTruth* truth) {
  const std::string& key = words[0];
  if (key == "frame") {
    return words.size() == 3 && ParseInt32(words[1], &truth->frameWidth) && ParseInt32(words[2], &truth->frameHeight);
  }
  if (key == "seed") return words.size() == 2 && ParseUnsigned64(words[1], &truth->seed);
  if (key == "format") {
    if (words.size() != 2) return false;
    truth->format = words[1];
    return true;
  }
  if (key == "gain") return ParseScalar(words, &truth->gain);
  if (key == "bias") return ParseScalar(words, &truth->bias);
  if (key == "read_noise") return ParseScalar(words, &truth->readNoise);
  if (key == "dark_current") return ParseScalar(words, &truth->darkCurrent);
  if (key == "dark_spread") return ParseScalar(words, &truth->darkSpread);
  if (key == "light_dark_scale") return ParseScalar(words, &truth->lightDarkScale);
  if (key == "adc_max") return ParseScalar(words, &truth->adcMax);
  if (key == "sky") return ParseDoubles(words, 1, SkyPlanes, truth->sky);
  if (key == "glow") {
    double values[6];
    if (!ParseDoubles(words, 1, 6, values)) return false;
    for (int p = 0; p < SkyPlanes; ++p) truth->glowAmplitude[p] = values[p];
    truth->glowX = values[3];
    truth->glowY = values[4];
    truth->glowRadius = values[5];
    return true;
  }
  if (key == "psf_sigma") return ParseScalar(words, &truth->nominalPsfSigma);
  if (key == "dead_column") return words.size() == 2 && ParseInt32(words[1], &truth->deadColumn);
  if (key == "thresholds") {
    return words.size() == 3 && ParseInt32(words[1], &truth->refuseLevel) && ParseInt32(words[2], &truth->veryHotLevel);
  }
  if (key == "canvas") {
    return words.size() == 5 && ParseInt32(words[1], &truth->canvasWidth) &&
           ParseInt32(words[2], &truth->canvasHeight) && ParseInt32(words[3], &truth->minShiftX) &&
           ParseInt32(words[4], &truth->minShiftY);
  }
  // The order of the light lines is kept and carries meaning: the first light is the reference of
  // the registration, and SkyLevelOfLight ramps the sky by position in the list.
  if (key == "light" || key == "dark") {
    SkyFrame frame;
    if (!ParseFrame(words, &frame)) return false;
    (key == "light" ? truth->lights : truth->darks).push_back(frame);
    return true;
  }
  if (key == "star" || key == "foreign_star") {
    SkyStar star;
    if (!ParseStar(words, &star)) return false;
    (key == "star" ? truth->stars : truth->foreignStars).push_back(star);
    return true;
  }
  if (key == "galaxy") {
    SkyGalaxy galaxy;
    if (!ParseGalaxy(words, &galaxy)) return false;
    truth->galaxies.push_back(galaxy);
    return true;
  }
  // These frames share the line layout of lights and darks but go to their own lists, and they
  // have no part in the canvas size.
  if (key == "flat" || key == "flat_dark" || key == "bias_frame") {
    SkyFrame frame;
    if (!ParseFrame(words, &frame)) return false;
    (key == "flat" ? truth->flats : key == "flat_dark" ? truth->flatDarks : truth->biasFrames).push_back(frame);
    return true;
  }
  if (key == "dark_exposure") return ParseScalar(words, &truth->darkExposure) && truth->darkExposure >= 0;
  if (key == "sky_ramp") return ParseScalar(words, &truth->skyRamp);
  if (key == "vignetting") return ParseVignetting(words, truth);
  if (key == "flat_light") return ParseFlatLight(words, truth);
  if (key == "dust") {
    SkyDust dust;
    if (!ParseDust(words, &dust)) return false;
    truth->dust.push_back(dust);
    return true;
  }
  if (key == "trail") {
    SkyTrail trail;
    if (!ParseTrail(words, &trail)) return false;
    truth->trails.push_back(trail);
    return true;
  }
  if (key == "cosmic") {
    SkyCosmic cosmic;
    if (!ParseCosmic(words, &cosmic)) return false;
    truth->cosmics.push_back(cosmic);
    return true;
  }
  if (key == "occluder") {
    SkyOccluder occluder;
    if (!ParseOccluder(words, &occluder)) return false;
    truth->occluders.push_back(occluder);
    return true;
  }
  if (key == "cloud") {
    SkyCloud cloud;
    if (!ParseCloud(words, &cloud)) return false;
    truth->clouds.push_back(cloud);
    return true;
  }
  if (key == "trailing") {
    SkyTrailing trailing;
    if (words.size() != 4 || !ParseDouble(words[2], &trailing.length) || !ParseDouble(words[3], &trailing.angle)) {
      return false;
    }
    trailing.light = words[1];
    // A length of 0 is refused because TrailingPoints would then give a single point and
    // TrailingOffset would divide by count - 1 = 0.
    if (!(trailing.length > 0 && trailing.length <= LongestTrailing)) return false;
    truth->trailings.push_back(trailing);
    return true;
  }
  if (key == "odd") return ParseOddLight(words, truth);
  if (key == "defect") {
    SkyDefect defect;
    if (!ParseDefect(words, &defect)) return false;
    truth->defects.push_back(defect);
    return true;
  }
  return false;
}

bool FramesAreBounded(const std::vector<SkyFrame>& frames) {
  for (const SkyFrame& frame : frames) {
    // A sigma of 0 passes, but a negative one does not. The shift limits are what make the cast in
    // FloorShift well defined.
    if (std::abs(frame.dx) > LargestShift || std::abs(frame.dy) > LargestShift || !(frame.psfSigma >= 0)) return false;
  }
  return true;
}

bool StarsAreBounded(const SkyTruth& truth) {
  for (const SkyStar& star : truth.stars) {
    if (std::abs(star.x) > LargestCoordinate || std::abs(star.y) > LargestCoordinate) return false;
  }
  for (const SkyGalaxy& galaxy : truth.galaxies) {
    if (std::abs(galaxy.x) > LargestCoordinate || std::abs(galaxy.y) > LargestCoordinate ||
        galaxy.bulgeSigma > LargestCoordinate || galaxy.discSigma > LargestCoordinate) {
      return false;
    }
  }
  return true;
}

// Names are compared exactly, and the search stops at the first match.
bool NamesALight(const SkyTruth& truth, const std::string& name) {
  for (const SkyFrame& frame : truth.lights) {
    if (frame.name == name) return true;
  }
  return false;
}

// Every trail, hit, occluder and cloud belongs to a light; hits and occluded
// columns lie wholly on the sensor and trails near the canvas.
bool OutliersAreBounded(const SkyTruth& truth) {
  for (const SkyTrail& trail : truth.trails) {
    double values[] = {trail.x0, trail.y0, trail.x1, trail.y1, trail.width};
    for (double value : values) {
      if (std::abs(value) > LargestCoordinate) return false;
    }
    if (!NamesALight(truth, trail.light)) return false;
  }
  for (const SkyCosmic& cosmic : truth.cosmics) {
    // A hit runs along x, or along y when upright, from its first pixel. With length 3 at x = 98
    // on a frame 100 wide the last pixel would be 100, so it is refused; at x = 97 it just fits.
    std::int32_t lastX = cosmic.x + (cosmic.upright ? 0 : cosmic.length - 1);
    std::int32_t lastY = cosmic.y + (cosmic.upright ? cosmic.length - 1 : 0);
    if (cosmic.x < 0 || cosmic.y < 0 || lastX >= truth.frameWidth || lastY >= truth.frameHeight ||
        !NamesALight(truth, cosmic.light)) {
      return false;
    }
  }
  for (const SkyOccluder& occluder : truth.occluders) {
    // The columns run from x0 up to but not including x1, as SkyTransmissionAt reads them. So x1
    // may equal the frame's width, and x0 equal to x1 covers nothing.
    if (occluder.x0 < 0 || occluder.x0 > occluder.x1 || occluder.x1 > truth.frameWidth ||
        !NamesALight(truth, occluder.light)) {
      return false;
    }
  }
  for (const SkyCloud& cloud : truth.clouds) {
    if (!NamesALight(truth, cloud.light)) return false;
  }
  for (const SkyTrailing& trailing : truth.trailings) {
    if (!NamesALight(truth, trailing.light)) return false;
  }
  for (const SkyDust& dust : truth.dust) {
    if (std::abs(dust.x) > LargestCoordinate || std::abs(dust.y) > LargestCoordinate ||
        dust.radius > LargestCoordinate || dust.width > LargestCoordinate) {
      return false;
    }
  }
  return true;
}

bool DefectsAreOnTheSensor(const SkyTruth& truth) {
  for (const SkyDefect& defect : truth.defects) {
    if (defect.x < 0 || defect.y < 0 || defect.x >= truth.frameWidth || defect.y >= truth.frameHeight) return false;
  }
  return true;
}

// Bounds every size, shift and position the measurements index with, and
// requires the canvas the shifts give, so no later step can overflow.
bool TruthIsConsistent(const SkyTruth& truth) {
  // Gain and glow radius must be above zero because they are divided by. For the dead column, -1
  // is allowed besides the sensor's own columns 0 to width - 1.
  if (truth.frameWidth < 1 || truth.frameHeight < 1 || truth.frameWidth > LargestSide ||
      truth.frameHeight > LargestSide || !(truth.gain > 0) || !(truth.glowRadius > 0) || truth.deadColumn < -1 ||
      truth.deadColumn >= truth.frameWidth) {
    return false;
  }
  // These checks have to come before ComputeSampleCanvas, which casts the shifts to 32-bit
  // integers and adds them to the frame's size.
  if (!FramesAreBounded(truth.lights) || !FramesAreBounded(truth.darks) || !StarsAreBounded(truth) ||
      !DefectsAreOnTheSensor(truth) || !OutliersAreBounded(truth)) {
    return false;
  }
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t minX = 0;
  std::int32_t minY = 0;
  ComputeSampleCanvas(truth.lights, truth.darks, truth.frameWidth, truth.frameHeight, &width, &height, &minX, &minY);
  // The stored canvas is redundant, which makes it a check on the whole set: a lost or altered
  // frame line that held an extreme shift shows up here.
  return width == truth.canvasWidth && height == truth.canvasHeight && minX == truth.minShiftX &&
         minY == truth.minShiftY;
}

}  // namespace

void ComputeSampleCanvas(const std::vector<SkyFrame>& lights, const std::vector<SkyFrame>& darks,
                         std::int32_t frameWidth, std::int32_t frameHeight, std::int32_t* canvasWidth,
                         std::int32_t* canvasHeight, std::int32_t* minShiftX, std::int32_t* minShiftY) {
  // Starting from 0 keeps the unshifted frame on the canvas whatever the shifts are. With x shifts
  // of 3.6 and -2.3 and a frame 100 wide, the range is -3 to 3, the canvas 3 + 100 + 3 = 106 wide
  // and the smallest shift -3.
  std::int32_t lowX = 0;
  std::int32_t highX = 0;
  std::int32_t lowY = 0;
  std::int32_t highY = 0;
  WidenRange(lights, &lowX, &highX, &lowY, &highY);
  WidenRange(darks, &lowX, &highX, &lowY, &highY);
  *canvasWidth = highX + frameWidth - lowX;
  *canvasHeight = highY + frameHeight - lowY;
  *minShiftX = lowX;
  *minShiftY = lowY;
}

double GlowAt(const SkyTruth& truth, int plane, double x, double y) {
  double dx = x - truth.glowX;
  double dy = y - truth.glowY;
  // A round Gaussian with the glow radius as its sigma: at one radius from the centre exp(-0.5),
  // about 0.61 of the amplitude, is left.
  double r2 = (dx * dx + dy * dy) / (truth.glowRadius * truth.glowRadius);
  return truth.glowAmplitude[plane] * std::exp(-0.5 * r2);
}

// One point more than there are gaps, with the gaps rounded up so that none exceeds the spacing. A
// length of 0.6 gives ceil(2.4) + 1 = 4 points, 0.2 apart. A positive length gives two points or
// more.
std::int32_t TrailingPoints(double length) {
  return static_cast<std::int32_t>(std::ceil(length / TrailingPointSpacing)) + 1;
}

// Places point k evenly from -length / 2 to +length / 2, so a trailed star stays centred on its
// own position. For length 1 and 5 points the offsets are -0.5, -0.25, 0, 0.25 and 0.5. count must
// be at least 2.
double TrailingOffset(double length, std::int32_t k, std::int32_t count) {
  return length * (static_cast<double>(k) / static_cast<double>(count - 1) - 0.5);
}

double SkyLevelOfLight(const SkyTruth& truth, int plane, std::size_t light) {
  // With a single light the progress below would be 0 / 0, so the plain sky level is returned.
  if (truth.skyRamp == 0 || truth.lights.size() < 2) return truth.sky[plane];
  // Progress runs from 0 at the first light to 1 at the last. With five lights and a ramp of 0.2,
  // the third is halfway and gets 1.1 times the sky. The reference thus keeps the plain level.
  double progress = static_cast<double>(light) / static_cast<double>(truth.lights.size() - 1);
  return truth.sky[plane] * (1.0 + truth.skyRamp * progress);
}

double SensorResponseAt(const SkyTruth& truth, double x, double y) {
  double response = 1.0;
  if (truth.vignetting > 0) {
    double r = std::hypot(x - truth.opticalCentreX, y - truth.opticalCentreY) / truth.vignettingRadius;
    // The loss grows with the square of the distance from the optical centre: a vignetting of 0.3
    // leaves 0.7 at the full radius and 0.925 at half of it.
    response = 1.0 - truth.vignetting * r * r;
  }
  for (const SkyDust& dust : truth.dust) {
    // The distance is taken from a circle of the given radius, not from the grain's centre, so the
    // shadow is a ring, darkest on that circle. A depth of 0.1 leaves 0.9 there. Overlapping
    // shadows multiply.
    double d = (std::hypot(x - dust.x, y - dust.y) - dust.radius) / dust.width;
    response *= 1.0 - dust.depth * std::exp(-0.5 * d * d);
  }
  return response;
}

// Multiplies all clouds and occluders that name this light, so two of 0.5 on the same column leave
// 0.25, and a light without any gets 1. Occluders cover whole columns, which is why no row is
// needed, and x is a sensor column.
double SkyTransmissionAt(const SkyTruth& truth, const SkyFrame& light, std::int32_t x) {
  double transmission = 1.0;
  for (const SkyCloud& cloud : truth.clouds) {
    if (cloud.light == light.name) transmission *= cloud.transparency;
  }
  for (const SkyOccluder& occluder : truth.occluders) {
    if (occluder.light == light.name && x >= occluder.x0 && x < occluder.x1) transmission *= occluder.transmission;
  }
  return transmission;
}

double DistanceToTrail(const SkyTrail& trail, double x, double y) {
  double dx = trail.x1 - trail.x0;
  double dy = trail.y1 - trail.y0;
  double length = std::hypot(dx, dy);
  // Coinciding ends give no direction, so the trail counts as a point; the division below would
  // otherwise be by zero.
  if (length == 0) return std::hypot(x - trail.x0, y - trail.y0);
  // The cross product over the length is the distance to the endless line through both ends, not
  // to the stretch between them. For a trail from (0, 0) to (10, 0), the point (20, 3) is 3 away
  // although it lies beyond the end.
  return std::abs((x - trail.x0) * dy - (y - trail.y0) * dx) / length;
}

void SensorToCanvas(const SkyTruth& truth, const SkyFrame& light, double x, double y, double* canvasX,
                    double* canvasY) {
  // The half turn about the frame's centre has to come before the shift: on a frame 100 wide,
  // sensor x 10 becomes 89 and only then moves by dx. TruePlacement describes the same light by an
  // angle of 180 and an unchanged shift. The light's rotation value is not used here.
  if (light.kind == LightFlipped) {
    x = truth.frameWidth - 1 - x;
    y = truth.frameHeight - 1 - y;
  }
  *canvasX = x + static_cast<double>(light.dx) - truth.minShiftX;
  *canvasY = y + static_cast<double>(light.dy) - truth.minShiftY;
}

// An existing file at the path is emptied at once, so a failed write leaves it incomplete. The
// lines come in a fixed order, of which the reader needs two things: the header first, and each
// light before its "odd" line.
bool WriteSkyTruth(const std::string& path, const SkyTruth& truth) {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  std::fprintf(file, "%s %d\n", TruthMagic, TruthVersion);
  std::fprintf(file, "frame %d %d\n", truth.frameWidth, truth.frameHeight);
  std::fprintf(file, "seed %llu\n", static_cast<unsigned long long>(truth.seed));
  std::fprintf(file, "format %s\n", truth.format.c_str());
  std::fprintf(file, "gain %.17g\nbias %.17g\nread_noise %.17g\n", truth.gain, truth.bias, truth.readNoise);
  std::fprintf(file, "dark_current %.17g\ndark_spread %.17g\n", truth.darkCurrent, truth.darkSpread);
  std::fprintf(file, "light_dark_scale %.17g\nadc_max %.17g\n", truth.lightDarkScale, truth.adcMax);
  std::fprintf(file, "sky %.17g %.17g %.17g\n", truth.sky[0], truth.sky[1], truth.sky[2]);
  std::fprintf(file, "glow %.17g %.17g %.17g %.17g %.17g %.17g\n", truth.glowAmplitude[0], truth.glowAmplitude[1],
               truth.glowAmplitude[2], truth.glowX, truth.glowY, truth.glowRadius);
  std::fprintf(file, "psf_sigma %.17g\n", truth.nominalPsfSigma);
  std::fprintf(file, "dead_column %d\n", truth.deadColumn);
  std::fprintf(file, "thresholds %d %d\n", truth.refuseLevel, truth.veryHotLevel);
  std::fprintf(file, "canvas %d %d %d %d\n", truth.canvasWidth, truth.canvasHeight, truth.minShiftX, truth.minShiftY);
  WriteFrames(file, "light", truth.lights);
  WriteFrames(file, "dark", truth.darks);
  for (const SkyStar& star : truth.stars) {
    std::fprintf(file, "star %.17g %.17g %.17g %.17g %.17g %.17g\n", star.x, star.y, star.flux[0], star.flux[1],
                 star.flux[2], star.peak);
  }
  for (const SkyStar& star : truth.foreignStars) {
    std::fprintf(file, "foreign_star %.17g %.17g %.17g %.17g %.17g %.17g\n", star.x, star.y, star.flux[0], star.flux[1],
                 star.flux[2], star.peak);
  }
  for (const SkyGalaxy& galaxy : truth.galaxies) {
    std::fprintf(file, "galaxy %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g\n", galaxy.x,
                 galaxy.y, galaxy.flux[0], galaxy.flux[1], galaxy.flux[2], galaxy.bulgeShare, galaxy.bulgeSigma,
                 galaxy.bulgeRatio, galaxy.bulgeAngle, galaxy.discSigma, galaxy.discRatio, galaxy.discAngle);
  }
  // A light without such a line is read back as an ordinary one, so only the exceptions are
  // written.
  for (const SkyFrame& frame : truth.lights) {
    if (frame.kind != LightOfTheField) {
      std::fprintf(file, "odd %s %s %.17g\n", frame.name.c_str(), LightKindNames[frame.kind], frame.rotation);
    }
  }
  for (const SkyDefect& defect : truth.defects) {
    std::fprintf(file, "defect %d %d %.17g %d\n", defect.x, defect.y, defect.darkCurrent, defect.kind);
  }
  WriteCalibration(file, truth);
  WriteOutliers(file, truth);
  // The error flag remembers a failure of any earlier print, and it has to be read before the
  // stream is closed.
  bool written = std::ferror(file) == 0;
  // Closing writes out what is still buffered and can itself fail, as on a full disk. It stands
  // first in the condition so that the file is closed even after an earlier error.
  return std::fclose(file) == 0 && written;
}

// If the file cannot be opened the target is left as it was. Any later failure leaves it partly
// filled, so its content counts only after a true return.
bool ReadSkyTruth(const std::string& path, SkyTruth* truth) {
  std::ifstream in(path);
  if (!in) return false;
  *truth = SkyTruth();
  std::string line;
  if (!std::getline(in, line)) return false;
  std::vector<std::string> header = SplitWords(line);
  if (header.size() != 2 || header[0] != TruthMagic || header[1] != std::to_string(TruthVersion)) return false;
  while (std::getline(in, line)) {
    std::vector<std::string> words = SplitWords(line);
    // Blank lines are skipped, which also guarantees ParseTruthLine the first word it looks at.
    if (words.empty()) continue;
    if (!ParseTruthLine(words, truth)) return false;
  }
  // Runs only after the last line, because sizes, names and the canvas can be compared only when
  // everything is read. A file cut short between two lines is caught here only if the missing part
  // breaks one of those rules.
  return TruthIsConsistent(*truth);
}
