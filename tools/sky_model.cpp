/*
 * Builds a synthetic night of astronomical exposures from a seed and a set of options, and writes
 * it as frame files, name and shift lists and a truth file. DesignSampleNight draws all the facts
 * of the night into a SkyTruth; MakeSensorMaps derives the per-pixel dark current and optical
 * response from it; RenderFrame turns both into digitised samples, which WriteSampleNight encodes
 * and stores from several workers. After the design the truth is only read, so the workers share
 * it without a lock. Random numbers come from streams keyed by the seed and a stream number, so
 * the order of draws within a stream is part of the result: one extra draw changes everything
 * drawn after it.
 */
#include "sky_model.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <numbers>

#include "sky_files.h"
#include "threads.h"

namespace {

// The sensor, in ADU of an 8-bit converter: the levels keep the brightest
// stars and the very hot pixels of the lights below 255, so nothing clips.
constexpr double SensorGain = 1.0;
// Four read-noise sigmas (8 / 2) above zero, so that the clamp at 0 in Digitise hardly ever cuts
// the noise of a dark pixel.
constexpr double SensorBias = 8.0;
constexpr double SensorReadNoise = 2.0;
constexpr double SensorDarkCurrent = 2.0;
// Relative to SensorDarkCurrent: 0.3 of 2 ADU makes the ordinary pixels' dark current scatter by
// 0.6 ADU.
constexpr double SensorDarkSpread = 0.3;
// The sensor runs warmer during the lights than during the darks, so a hot
// pixel is never subtracted away completely: it has to be refused.
constexpr double SensorLightDarkScale = 1.1;
constexpr double SensorAdcMax = 255.0;

// Planes 0, 1, 2 are blue, green, red: an orange town sky and a red nebula.
constexpr double SkyLevel[SkyPlanes] = {30.0, 36.0, 44.0};
constexpr double GlowLevel[SkyPlanes] = {5.0, 3.0, 12.0};
constexpr double BlueStar[SkyPlanes] = {1.0, 0.85, 0.65};
constexpr double RedStar[SkyPlanes] = {0.45, 0.75, 1.0};

constexpr double NominalPsfSigma = 1.25;
constexpr double SharpestPsfSigma = 1.15;
constexpr double SoftestPsfSigma = 1.40;
constexpr double BrightestPeak = 110.0;
// Used when the options leave the star count open: a canvas of 700 by 500 pixels gets 500 stars.
constexpr double PixelsPerStar = 700.0;

// Both thresholds are levels of a dark frame with the bias included; DefectLevelRange builds its
// three classes around them.
constexpr std::int32_t RefuseLevel = 40;
constexpr std::int32_t VeryHotLevel = 100;

// Stream numbers must differ from one another, since two parts with the same number would draw the
// same sequence. A part with a stream of its own can be switched on or changed without moving
// anything else in the night.
constexpr std::uint64_t DesignStream = 1;
constexpr std::uint64_t DarkMapStream = 2;
constexpr std::uint64_t GalaxyStream = 3;
constexpr std::uint64_t SaturatedStream = 4;
constexpr std::uint64_t ForeignStream = 5;
constexpr std::uint64_t DustStream = 6;
constexpr std::uint64_t TrailStream = 7;
constexpr std::uint64_t CosmicStream = 8;
constexpr std::uint64_t OccluderStream = 9;
constexpr std::uint64_t CrossingStream = 10;
constexpr std::uint64_t CloudStream = 11;
constexpr std::uint64_t BlurredStream = 12;
constexpr std::uint64_t TrailingStream = 13;

// Galaxies: a disc of 2.5 to 6 pixels along its major axis and a compact
// bulge; central level 8 to 60 ADU in the brightest plane. Saturated stars
// peak at 300 to 1500 ADU, well beyond the converter's limit.
constexpr double SmallestDisc = 2.5;
constexpr double LargestDisc = 6.0;
constexpr double SmallestBulge = 0.8;
constexpr double LargestBulge = 1.6;
constexpr double FaintestGalaxy = 8.0;
constexpr double BrightestGalaxy = 60.0;
constexpr double FaintestSaturated = 300.0;
constexpr double BrightestSaturated = 1500.0;
// The variance of a uniform distribution one pixel wide, which AddEllipticalGaussian adds to stand
// for the pixel's area.
constexpr double QuantumVariance = 1.0 / 12.0;
// The upper 32 bits tell the kind of frame and the lower 32 hold its index, so no two frames share
// a stream and none meets the small design stream numbers above.
constexpr std::uint64_t LightStreams = 1ULL << 32;
constexpr std::uint64_t DarkStreams = 2ULL << 32;
constexpr std::uint64_t FlatStreams = 3ULL << 32;
constexpr std::uint64_t FlatDarkStreams = 4ULL << 32;
constexpr std::uint64_t BiasStreams = 5ULL << 32;

// Flats: uniform light of 130 ADU at tint 1 in a tenth of the lights'
// exposure, so that with bias, dark current and the hottest pixels they
// stay near the middle of the 8-bit range.
constexpr double FlatLevel = 130.0;
// The hottest defect shows 145 ADU in a dark, 137 without the bias. A tenth of that is 13.7, so in
// a flat of tint 1 it averages about 130 + 8 + 13.7 = 152 ADU.
constexpr double FlatExposure = 0.1;
// A dust donut's ring: a Gaussian section of sigma 1.2 pixels (2.8 wide at half depth).
constexpr double DustWidth = 1.2;
// Satellite trails: 3 pixels wide at half maximum, 110 to 140 ADU at the middle.
constexpr double TrailWidth = 3.0;
constexpr double FaintestTrail = 110.0;
constexpr double BrightestTrail = 140.0;
// Cosmic-ray hits: 1 to 3 pixels of 80 to 180 ADU, over at most 5 lights.
constexpr double FaintestCosmic = 80.0;
constexpr double BrightestCosmic = 180.0;
constexpr std::int32_t CosmicLights = 5;
// A twin-trailed light's two trails lie 6 and 11 pixels from the crossing
// point, on either side of it for the two lights: about the point, but
// never on it with the four crossing lights.
constexpr double TwinTrailNearer = 6.0;
// Added to the nearer distance: 6 + 5 gives the farther trail's 11 pixels.
constexpr double TwinTrailSpacing = 5.0;

// Every worker holds a whole frame of float samples and its encoded bytes, so this also bounds the
// memory in use.
constexpr std::int32_t MostThreads = 8;

// The output step of the SplitMix64 generator. Each shift-and-xor and each multiplication by an
// odd constant can be undone, so different inputs always give different outputs.
std::uint64_t MixBits(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Takes exactly one draw whatever the range, even an empty one, so changing low or high leaves the
// rest of the stream in place.
double UniformBetween(RandomStream* stream, double low, double high) {
  return low + (high - low) * NextUniform(stream);
}

enum class FrameEncoding { Bmp, Ima, FitsCube, FitsMosaic, DngMosaic };

// A format that matches no known name or prefix gives a mixed night: even indices become ima files
// and odd ones bmp files. The index matters only in that case.
FrameEncoding EncodingOf(const std::string& format, std::int32_t index) {
  if (format == "bmp") return FrameEncoding::Bmp;
  if (format == "ima") return FrameEncoding::Ima;
  if (format == "fits") return FrameEncoding::FitsCube;
  if (format.rfind("bayer-", 0) == 0) return FrameEncoding::FitsMosaic;
  if (format.rfind("dng-", 0) == 0) return FrameEncoding::DngMosaic;
  return index % 2 == 1 ? FrameEncoding::Bmp : FrameEncoding::Ima;
}

// The index has at least three digits, as in "dark_007.bmp". All frames of a night go into one
// folder, so stem and index together must be unique; the ending comes from EncodingOf, as does the
// encoding in EncodeFrame, so the two agree.
std::string FrameName(const char* stem, const std::string& format, std::int32_t index) {
  FrameEncoding encoding = EncodingOf(format, index);
  const char* ending = encoding == FrameEncoding::Bmp         ? "bmp"
                       : encoding == FrameEncoding::Ima       ? "ima"
                       : encoding == FrameEncoding::DngMosaic ? "dng"
                                                              : "fits";
  char name[64];
  std::snprintf(name, sizeof name, "%s_%03d.%s", stem, index, ending);
  return name;
}

// Only the name is set; shift, seeing and kind keep the defaults of SkyFrame, and no random number
// is drawn.
void NameFrames(const char* stem, const std::string& format, std::int32_t count, std::vector<SkyFrame>* frames) {
  for (std::int32_t k = 0; k < count; ++k) {
    SkyFrame frame;
    frame.name = FrameName(stem, format, k);
    frames->push_back(frame);
  }
}

// A registration tool's shift: a thousandth of a pixel is as fine as it gets.
float DrawShift(RandomStream* stream, double range) {
  double value = UniformBetween(stream, -range, range);
  // Rounds 1.23456 to 1.235. ShiftList prints three decimals, so the list states the very shift
  // the frame was rendered with.
  return static_cast<float>(std::round(value * 1000.0) / 1000.0);
}

// A seeing range draws each light's seeing from the same random number as
// the default range, so that everything else in the night stays the same.
void DesignFrames(const SkyOptions& options, RandomStream* stream, SkyTruth* truth) {
  // The seeing options are full widths at half maximum, while the rendering wants sigmas, hence
  // the division. A softest seeing of zero or less selects the built-in range.
  bool ranged = options.softestSeeing > 0;
  double sharpest = ranged ? options.sharpestSeeing / FwhmPerSigma : SharpestPsfSigma;
  double softest = ranged ? options.softestSeeing / FwhmPerSigma : SoftestPsfSigma;
  for (std::int32_t k = 0; k < options.lights; ++k) {
    SkyFrame frame;
    frame.name = FrameName("light", options.format, k);
    // The first light is the registration reference: its shift is zero.
    if (k > 0) {
      // The draws go dx, dy, then seeing, and the first light takes only the last. The defects,
      // glow and stars follow on the same stream, so another number of lights moves them too.
      frame.dx = DrawShift(stream, options.shiftRange);
      frame.dy = DrawShift(stream, options.shiftRange);
    }
    frame.psfSigma = UniformBetween(stream, sharpest, softest);
    truth->lights.push_back(frame);
  }
  NameFrames("dark", options.format, options.darks, &truth->darks);
  NameFrames("flat", options.format, options.flats, &truth->flats);
  NameFrames("darkflat", options.format, options.flatDarks, &truth->flatDarks);
  NameFrames("bias", options.format, options.biasFrames, &truth->biasFrames);
}

// Each class keeps a margin of 12 to 20 ADU from the thresholds, over four
// times the noise of a master dark from six darks, so the stacker sorts every
// defect into the class it was made in.
void DefectLevelRange(int kind, double* low, double* high) {
  // With thresholds of 40 and 100 the ranges are 120 to 145 for very hot, 52 to 80 for hot and 20
  // to 28 ADU for warm pixels, all with the bias included.
  if (kind == DefectVeryHot) {
    *low = VeryHotLevel + 20;
    *high = VeryHotLevel + 45;
  } else if (kind == DefectHot) {
    *low = RefuseLevel + 12;
    *high = VeryHotLevel - 20;
  } else {
    *low = 20;
    *high = RefuseLevel - 12;
  }
}

// Two defects are too close only if they are within 16 pixels along both axes: 20 columns apart on
// the same row is allowed. Near the dead column, four columns on either side are barred over the
// full height.
bool DefectPositionIsFree(const SkyTruth& truth, std::int32_t x, std::int32_t y) {
  if (truth.deadColumn >= 0 && std::abs(x - truth.deadColumn) <= 4) return false;
  for (const SkyDefect& other : truth.defects) {
    if (std::abs(other.x - x) < 16 && std::abs(other.y - y) < 16) return false;
  }
  return true;
}

// Tries up to 200 positions and keeps the last one if none was free, so a small or crowded frame
// still gets the requested number of defects, though perhaps closer together. Frames of 16 pixels
// or less on a side do without the border margin.
void PlaceDefect(RandomStream* stream, int kind, SkyTruth* truth) {
  std::int32_t margin = truth->frameWidth > 16 && truth->frameHeight > 16 ? 4 : 0;
  SkyDefect defect;
  defect.kind = kind;
  for (int attempt = 0; attempt < 200; ++attempt) {
    // NextUniform stays below 1, so with a width of 100 and a margin of 4 the column runs from 4
    // to 95 and never leaves the frame.
    defect.x = margin + static_cast<std::int32_t>(NextUniform(stream) * (truth->frameWidth - 2 * margin));
    defect.y = margin + static_cast<std::int32_t>(NextUniform(stream) * (truth->frameHeight - 2 * margin));
    if (DefectPositionIsFree(*truth, defect.x, defect.y)) break;
  }
  double low = 0;
  double high = 0;
  DefectLevelRange(kind, &low, &high);
  // ExposeSensor adds the bias to every pixel itself, so it is taken off here: a defect meant to
  // show 60 ADU in a dark stores 52.
  defect.darkCurrent = UniformBetween(stream, low, high) - SensorBias;
  truth->defects.push_back(defect);
}

void DesignDefects(const SkyOptions& options, RandomStream* stream, SkyTruth* truth) {
  // At a width of 100 this is column 62. Without a dead column the value is -1, which no pixel's x
  // can equal.
  truth->deadColumn = options.width >= 8 ? static_cast<std::int32_t>(0.62 * options.width) : -1;
  // Of 20 defects, 20 / 4 = 5 are very hot, 20 * 35 / 100 = 7 are hot and the other 8 are warm. A
  // single defect is very hot, since the first class gets at least one and the minimum then leaves
  // nothing for the second.
  std::int32_t veryHot = options.hot > 0 ? std::max(1, options.hot / 4) : 0;
  std::int32_t hot = std::min(options.hot - veryHot, options.hot * 35 / 100);
  for (std::int32_t k = 0; k < options.hot; ++k) {
    PlaceDefect(stream, k < veryHot ? DefectVeryHot : (k < veryHot + hot ? DefectHot : DefectWarm), truth);
  }
}

// Stars stay clear of every cell a defect can reach on the canvas (its
// unshifted position and its trail through the shifts, with the star's own
// reach), so that a surviving defect cannot hide behind a star.
bool StarPositionIsClear(const SkyTruth& truth, double shiftRange, double x, double y) {
  for (const SkyDefect& defect : truth.defects) {
    // A defect stays on its sensor pixel while the field shifts, so on the canvas it wanders by up
    // to shiftRange around this unshifted place. Subtracting the smallest shift moves sensor
    // coordinates to the canvas origin.
    double cx = defect.x - truth.minShiftX;
    double cy = defect.y - truth.minShiftY;
    if (std::abs(x - cx) <= shiftRange + 11 && std::abs(y - cy) <= shiftRange + 9) return false;
  }
  return true;
}

// Positions reach 3 pixels past the canvas, so some sources are cut by the edge. After 20 refused
// tries the last position stands: the number of sources is kept, the distance from defects is not
// guaranteed. Each try takes two draws, so the defects influence all that follows on the stream.
void PlaceSource(const SkyOptions& options, const SkyTruth& truth, RandomStream* stream, double* x, double* y) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    *x = UniformBetween(stream, -3.0, truth.canvasWidth + 3.0);
    *y = UniformBetween(stream, -3.0, truth.canvasHeight + 3.0);
    if (StarPositionIsClear(truth, options.shiftRange, *x, *y)) break;
  }
}

// A colour between the blue and the red star's, and its brightest plane's share.
void DrawColour(RandomStream* stream, double lowestRedness, double colour[SkyPlanes], double* brightest) {
  // At redness 0.5 the colour is 0.725, 0.8, 0.825 in blue, green and red, and brightest is 0.825.
  // Dividing by brightest later puts a source's stated level in its strongest plane.
  double redness = UniformBetween(stream, lowestRedness, 1.0);
  *brightest = 0;
  for (int p = 0; p < SkyPlanes; ++p) {
    colour[p] = BlueStar[p] + redness * (RedStar[p] - BlueStar[p]);
    *brightest = std::max(*brightest, colour[p]);
  }
}

void SetStarFlux(double peak, const double colour[SkyPlanes], double brightest, SkyStar* star) {
  star->peak = peak;
  for (int p = 0; p < SkyPlanes; ++p) {
    // A Gaussian's volume is its peak times 2 pi sigma squared: a peak of 100 at sigma 1.25 holds
    // about 982 ADU in the brightest plane. The flux is what AddStar spreads, so it stays the same
    // in every light while the peak follows the seeing.
    star->flux[p] = peak * colour[p] / brightest * 2.0 * std::numbers::pi * NominalPsfSigma * NominalPsfSigma;
  }
}

void DrawStars(const SkyOptions& options, std::int64_t count, RandomStream* stream, SkyTruth* truth,
               std::vector<SkyStar>* stars) {
  for (std::int64_t k = 0; k < count; ++k) {
    SkyStar star;
    PlaceSource(options, *truth, stream, &star.x, &star.y);
    double u = NextUniform(stream);
    double colour[SkyPlanes];
    double brightest = 0;
    DrawColour(stream, 0.0, colour, &brightest);
    // Squaring u favours faint stars. With a faintest peak of 10, the middle draw u = 0.5 gives 10
    // * 11^0.25, about 18, so half the stars lie between 10 and 18 and the rest stretch up to 110.
    SetStarFlux(options.faintestPeak * std::pow(BrightestPeak / options.faintestPeak, u * u), colour, brightest,
                &star);
    stars->push_back(star);
  }
}

std::int64_t StarCount(const SkyOptions& options, const SkyTruth& truth) {
  double area = static_cast<double>(truth.canvasWidth) * truth.canvasHeight;
  // A count of zero is honoured and gives a night without ordinary stars; only a negative one asks
  // for the density, which yields at least one star on even the smallest canvas.
  return options.stars >= 0 ? options.stars : std::max<std::int64_t>(1, std::llround(area / PixelsPerStar));
}

// These join the ordinary stars in truth->stars and are rendered by the same path; only Digitise
// cuts them off. Their own stream leaves the ordinary stars untouched. The foreign field gets none
// of them.
void DesignSaturatedStars(const SkyOptions& options, SkyTruth* truth) {
  RandomStream stream;
  SeedRandomStream(options.seed, SaturatedStream, &stream);
  for (std::int32_t k = 0; k < options.saturated; ++k) {
    SkyStar star;
    PlaceSource(options, *truth, &stream, &star.x, &star.y);
    double colour[SkyPlanes];
    double brightest = 0;
    DrawColour(&stream, 0.0, colour, &brightest);
    SetStarFlux(UniformBetween(&stream, FaintestSaturated, BrightestSaturated), colour, brightest, &star);
    truth->stars.push_back(star);
  }
}

void DesignGalaxies(const SkyOptions& options, SkyTruth* truth) {
  RandomStream stream;
  SeedRandomStream(options.seed, GalaxyStream, &stream);
  for (std::int32_t k = 0; k < options.galaxies; ++k) {
    SkyGalaxy galaxy;
    PlaceSource(options, *truth, &stream, &galaxy.x, &galaxy.y);
    galaxy.discSigma = UniformBetween(&stream, SmallestDisc, LargestDisc);
    galaxy.discRatio = UniformBetween(&stream, 0.3, 0.8);
    galaxy.discAngle = UniformBetween(&stream, 0.0, std::numbers::pi);
    galaxy.bulgeSigma = UniformBetween(&stream, SmallestBulge, LargestBulge);
    galaxy.bulgeRatio = UniformBetween(&stream, 0.6, 1.0);
    // The bulge is turned by at most 0.6 radians against its disc, so the two parts have related
    // but not equal axes.
    galaxy.bulgeAngle = galaxy.discAngle + UniformBetween(&stream, -0.6, 0.6);
    galaxy.bulgeShare = UniformBetween(&stream, 0.2, 0.5);
    // Even steps of the draw multiply the level by equal factors: the middle draw gives the square
    // root of 8 * 60, about 22 ADU.
    double level = FaintestGalaxy * std::pow(BrightestGalaxy / FaintestGalaxy, NextUniform(&stream));
    double colour[SkyPlanes];
    double brightest = 0;
    DrawColour(&stream, 0.3, colour, &brightest);
    // The volume of an elliptical Gaussian of height 1. The level is therefore the central height
    // the disc would have if it held all the flux, before the seeing spreads it; the bulge's share
    // makes the real centre steeper.
    double area = 2.0 * std::numbers::pi * galaxy.discSigma * galaxy.discSigma * galaxy.discRatio;
    for (int p = 0; p < SkyPlanes; ++p) galaxy.flux[p] = level * colour[p] / brightest * area;
    truth->galaxies.push_back(galaxy);
  }
}

// Draws a second star field by the same rules and of the same count as the first, on its own
// stream. AddSources shows it in place of the real field in the one light marked as foreign. An
// index outside the lights, such as -1, means no such light.
void DesignForeignField(const SkyOptions& options, SkyTruth* truth) {
  if (options.foreignLight < 0 || options.foreignLight >= options.lights) return;
  RandomStream stream;
  SeedRandomStream(options.seed, ForeignStream, &stream);
  std::vector<SkyStar> stars;
  DrawStars(options, StarCount(options, *truth), &stream, truth, &stars);
  truth->foreignStars = stars;
}

void MarkOddLights(const SkyOptions& options, SkyTruth* truth) {
  // An index outside the lights is ignored, which is how an option of -1 switches a kind off.
  auto mark = [truth](std::int32_t index, int kind, double rotation) {
    if (index < 0 || index >= static_cast<std::int32_t>(truth->lights.size())) return;
    truth->lights[static_cast<std::size_t>(index)].kind = kind;
    truth->lights[static_cast<std::size_t>(index)].rotation = rotation;
  };
  // With flipFrom 5 and 8 lights, lights 5, 6 and 7 are flipped. A light has one kind only, so the
  // marks below replace this one, and the last mark set on a light wins.
  for (std::int32_t k = std::max(options.flipFrom, 0); options.flipFrom >= 0 && k < options.lights; ++k) {
    mark(k, LightFlipped, 180);
  }
  mark(options.blankLight, LightBlank, 0);
  mark(options.foreignLight, LightForeign, 0);
  mark(options.rotatedLight, LightRotated, options.rotation);
}

void DesignOptics(const SkyOptions& options, SkyTruth* truth) {
  // Pixel centres lie on whole coordinates, so the middle of 100 columns is 49.5.
  double halfWidth = 0.5 * (truth->frameWidth - 1);
  double halfHeight = 0.5 * (truth->frameHeight - 1);
  if (options.vignetting > 0) {
    truth->vignetting = options.vignetting;
    truth->opticalCentreX = halfWidth;
    truth->opticalCentreY = halfHeight;
    // Measured from the centre to the corner pixel's centre. The floor of 0.5 keeps the radius
    // from being zero on a frame of a single pixel.
    truth->vignettingRadius = std::max(0.5, std::hypot(halfWidth, halfHeight));
  }
  if (options.dustDepth > 0) {
    RandomStream stream;
    SeedRandomStream(options.seed, DustStream, &stream);
    // The whole ring on the sensor when it fits, else about the centre.
    double reach = options.dustRadius + 3 * DustWidth;
    SkyDust dust;
    // With 100 columns and a ring radius of 20, reach is 23.6 and the centre strays at most 25.9
    // pixels from 49.5, which keeps the ring inside. On a frame too small the factor drops to zero
    // and the centre stays in the middle, still using its draw.
    dust.x = halfWidth + UniformBetween(&stream, -1, 1) * std::max(0.0, halfWidth - reach);
    dust.y = halfHeight + UniformBetween(&stream, -1, 1) * std::max(0.0, halfHeight - reach);
    dust.radius = options.dustRadius;
    dust.depth = options.dustDepth;
    dust.width = DustWidth;
    truth->dust.push_back(dust);
  }
}

void DesignCalibration(const SkyOptions& options, SkyTruth* truth) {
  truth->darkExposure = options.darkExposure;
  // DesignFrames must have filled the lists by now. Without flats and flat darks the flat fields
  // keep their defaults, while the dark exposure is needed for any night.
  if (truth->flats.empty() && truth->flatDarks.empty()) return;
  truth->flatLevel = FlatLevel;
  truth->flatExposure = FlatExposure;
  for (int p = 0; p < SkyPlanes; ++p) truth->flatTint[p] = options.flatTint[p];
}

// The two points where a line through (x, y) along angle leaves the canvas.
void ClipLineToCanvas(const SkyTruth& truth, double x, double y, double angle, SkyTrail* trail) {
  // Points on the line are (x + t c, y + t s). Each axis allows an interval of t between the
  // canvas borders, and the two intervals' overlap, low to high, is the stretch on the canvas.
  double c = std::cos(angle);
  double s = std::sin(angle);
  double low = -1e300;
  double high = 1e300;
  auto clip = [&low, &high](double start, double step, double lowest, double highest) {
    // A line parallel to this axis's borders never meets them, and dividing by the tiny step would
    // blow up. Sine and cosine cannot both be tiny, so the other axis always sets finite limits.
    if (std::abs(step) < 1e-12) return;
    double a = (lowest - start) / step;
    double b = (highest - start) / step;
    // At angle 0 with x = 50 on 100 columns, a = -50.5 and b = 49.5, which gives ends at -0.5 and
    // 99.5, the outer edges of the border pixels. Minimum and maximum sort the two ends when the
    // step is negative.
    low = std::max(low, std::min(a, b));
    high = std::min(high, std::max(a, b));
  };
  clip(x, c, -0.5, truth.canvasWidth - 0.5);
  clip(y, s, -0.5, truth.canvasHeight - 0.5);
  trail->x0 = x + low * c;
  trail->y0 = y + low * s;
  trail->x1 = x + high * c;
  trail->y1 = y + high * s;
}

// A satellite's trail across the canvas through canvas point (x, y).
void AddTrailThrough(const std::string& light, double x, double y, double angle, double level, SkyTruth* truth) {
  SkyTrail trail;
  trail.light = light;
  trail.width = TrailWidth;
  trail.level = level;
  ClipLineToCanvas(*truth, x, y, angle, &trail);
  truth->trails.push_back(trail);
}

void DesignTrail(const SkyOptions& options, SkyTruth* truth) {
  if (options.trailLight < 0 || options.trailLight >= options.lights) return;
  RandomStream stream;
  SeedRandomStream(options.seed, TrailStream, &stream);
  const SkyFrame& light = truth->lights[static_cast<std::size_t>(options.trailLight)];
  // Through the middle half of the frame, at any angle.
  double x = truth->frameWidth * UniformBetween(&stream, 0.25, 0.75);
  double y = truth->frameHeight * UniformBetween(&stream, 0.25, 0.75);
  double angle = UniformBetween(&stream, 0.0, std::numbers::pi);
  double level = UniformBetween(&stream, FaintestTrail, BrightestTrail);
  // The point is drawn on the sensor and then taken to the canvas, where trails are kept, so the
  // trail is sure to pass through this light's own view. MarkOddLights has already run, so the
  // light's record is final here.
  SensorToCanvas(*truth, light, x, y, &x, &y);
  AddTrailThrough(light.name, x, y, angle, level, truth);
}

// The first count lights of an order drawn at random: a partial shuffle.
std::vector<std::int32_t> DrawLights(RandomStream* stream, std::int32_t lights, std::int32_t count) {
  // Step k swaps a random entry from the not yet fixed part, k to the end, into place k, so the
  // indices returned are distinct. Asking for more lights than there are returns them all; count
  // must not be negative.
  std::vector<std::int32_t> order(static_cast<std::size_t>(lights));
  for (std::int32_t k = 0; k < lights; ++k) order[static_cast<std::size_t>(k)] = k;
  std::size_t drawn = static_cast<std::size_t>(std::min(count, lights));
  for (std::size_t k = 0; k < drawn; ++k) {
    std::size_t pick = k + static_cast<std::size_t>(NextUniform(stream) * static_cast<double>(order.size() - k));
    std::swap(order[k], order[pick]);
  }
  order.resize(drawn);
  return order;
}

// The reference points into truth.lights and lasts only while that list is not resized; the design
// steps that use it add to other lists.
const std::string& LightName(const SkyTruth& truth, std::int32_t index) {
  return truth.lights[static_cast<std::size_t>(index)].name;
}

// Up to four lights' trails meet at one cell: the crossing lights'; the
// twin-trailed lights' pairs run beside the point, parallel, 5 pixels apart.
void DesignCrossingTrails(const SkyOptions& options, SkyTruth* truth) {
  // Both groups need lights of their own, so a night too short for them gets no crossing trails at
  // all rather than a part of them.
  if (!options.crossingTrails || options.lights < CrossedLights + TwinTrailedLights) return;
  RandomStream stream;
  SeedRandomStream(options.seed, CrossingStream, &stream);
  // One draw serves both groups: the first CrossedLights entries cross at the point and the
  // following ones get twin trails, so no light belongs to both.
  std::vector<std::int32_t> lights = DrawLights(&stream, options.lights, CrossedLights + TwinTrailedLights);
  // The directions step by 45 degrees from a random start below 45: a start of 10 gives 10, 55,
  // 100 and 145 degrees, evenly spread over the half turn that covers all line directions.
  double first = UniformBetween(&stream, 0.0, 0.25 * std::numbers::pi);
  for (std::int32_t k = 0; k < CrossedLights; ++k) {
    double level = UniformBetween(&stream, FaintestTrail, BrightestTrail);
    AddTrailThrough(LightName(*truth, lights[static_cast<std::size_t>(k)]), options.crossingX, options.crossingY,
                    first + 0.25 * std::numbers::pi * k, level, truth);
  }
  for (std::int32_t k = 0; k < TwinTrailedLights; ++k) {
    double angle = UniformBetween(&stream, 0.0, std::numbers::pi);
    double side = k == 0 ? 1.0 : -1.0;
    // The vector (-sin, cos) is the trail's normal. At angle 0 and side 1 the two trails pass 6
    // and 11 rows from the point towards larger y; the other light's side of -1 puts its pair
    // across. Each trail of a pair has its own level.
    for (double offset : {TwinTrailNearer, TwinTrailNearer + TwinTrailSpacing}) {
      double level = UniformBetween(&stream, FaintestTrail, BrightestTrail);
      // Across the trail's direction, on this light's side of the point.
      double x = options.crossingX - side * offset * std::sin(angle);
      double y = options.crossingY + side * offset * std::cos(angle);
      AddTrailThrough(LightName(*truth, lights[CrossedLights + static_cast<std::size_t>(k)]), x, y, angle, level,
                      truth);
    }
  }
}

// The drawn lights in list order.
std::vector<std::int32_t> DrawLightsInOrder(RandomStream* stream, std::int32_t lights, std::int32_t count) {
  std::vector<std::int32_t> drawn = DrawLights(stream, lights, count);
  // Callers may draw more numbers per light, and the sorted order hands those out by rising index.
  // It also keeps the entries of the truth in the order of the lights.
  std::sort(drawn.begin(), drawn.end());
  return drawn;
}

// Lights of a worse seeing, drawn on their own stream so that everything
// else in the night stays the same.
void DesignBlurredLights(const SkyOptions& options, SkyTruth* truth) {
  if (options.blurredLights <= 0) return;
  RandomStream stream;
  SeedRandomStream(options.seed, BlurredStream, &stream);
  for (std::int32_t index : DrawLightsInOrder(&stream, options.lights, options.blurredLights)) {
    // Replaces the seeing DesignFrames had drawn; that draw has already been spent, so the other
    // lights and the whole design stream are unaffected.
    truth->lights[static_cast<std::size_t>(index)].psfSigma = options.blurredSeeing / FwhmPerSigma;
  }
}

// Lights whose guiding trails every star, each along its own direction.
void DesignTrailings(const SkyOptions& options, SkyTruth* truth) {
  if (options.trailedLights <= 0) return;
  RandomStream stream;
  SeedRandomStream(options.seed, TrailingStream, &stream);
  for (std::int32_t index : DrawLightsInOrder(&stream, options.lights, options.trailedLights)) {
    SkyTrailing trailing;
    trailing.light = LightName(*truth, index);
    // All trailed lights share one length from the options; only the direction is drawn for each.
    trailing.length = options.trailingLength;
    trailing.angle = UniformBetween(&stream, 0.0, std::numbers::pi);
    truth->trailings.push_back(trailing);
  }
}

void DesignOccluders(const SkyOptions& options, SkyTruth* truth) {
  if (options.occludedLights <= 0) return;
  RandomStream stream;
  SeedRandomStream(options.seed, OccluderStream, &stream);
  // The sensor columns below the fraction of the width.
  std::int32_t columns = static_cast<std::int32_t>(std::ceil(options.occludedFraction * truth->frameWidth));
  for (std::int32_t index : DrawLightsInOrder(&stream, options.lights, options.occludedLights)) {
    SkyOccluder occluder;
    occluder.light = LightName(*truth, index);
    occluder.x0 = 0;
    // Rounded up, so a fraction of 0.25 on 101 columns covers 26 of them; the minimum holds a
    // fraction above 1 to the frame's width.
    occluder.x1 = std::min(columns, truth->frameWidth);
    occluder.transmission = options.occluderTransmission;
    truth->occluders.push_back(occluder);
  }
}

void DesignClouds(const SkyOptions& options, SkyTruth* truth) {
  if (options.cloudedLights <= 0) return;
  RandomStream stream;
  SeedRandomStream(options.seed, CloudStream, &stream);
  for (std::int32_t index : DrawLightsInOrder(&stream, options.lights, options.cloudedLights)) {
    SkyCloud cloud;
    cloud.light = LightName(*truth, index);
    // The thickest cloud is the low end of the range, as it lets the least light through. Each
    // clouded light gets its own value.
    cloud.transparency = UniformBetween(&stream, options.thickestCloud, options.thinnestCloud);
    truth->clouds.push_back(cloud);
  }
}

// An upright hit occupies one column, a level one the columns hit.x to hit.x + length - 1.
// ExposeSensor drops all signal in the dead column, so a hit there would be listed in the truth
// but not seen. A dead column of -1 lies left of every hit and never matches.
bool CrossesDeadColumn(const SkyTruth& truth, const SkyCosmic& hit) {
  std::int32_t last = hit.x + (hit.upright ? 0 : hit.length - 1);
  return truth.deadColumn >= hit.x && truth.deadColumn <= last;
}

// The hits are dealt in turn to up to five lights drawn at random.
void DesignCosmics(const SkyOptions& options, SkyTruth* truth) {
  if (options.cosmics <= 0 || options.lights <= 0) return;
  RandomStream stream;
  SeedRandomStream(options.seed, CosmicStream, &stream);
  std::vector<std::int32_t> order = DrawLights(&stream, options.lights, CosmicLights);
  std::size_t hitLights = order.size();
  for (std::int32_t k = 0; k < options.cosmics; ++k) {
    SkyCosmic hit;
    // Seven hits over five lights come out as 2, 2, 1, 1, 1. The check on the light count at the
    // top keeps the divisor from being zero.
    hit.light = LightName(*truth, order[static_cast<std::size_t>(k) % hitLights]);
    hit.upright = NextUniform(&stream) < 0.5;
    // The draw gives 1, 2 or 3 pixels, cut down where the frame is shorter than the hit along its
    // direction.
    hit.length = std::min<std::int32_t>(1 + static_cast<std::int32_t>(NextUniform(&stream) * 3),
                                        hit.upright ? truth->frameHeight : truth->frameWidth);
    // Counts the start positions that keep the whole hit on the frame: a level hit of 3 pixels on
    // 100 columns starts at 0 to 97. AddCosmics writes without a bounds check and relies on this.
    std::int32_t spanX = truth->frameWidth - (hit.upright ? 0 : hit.length - 1);
    std::int32_t spanY = truth->frameHeight - (hit.upright ? hit.length - 1 : 0);
    // After 20 tries the last position is kept even if it touches the dead column, so the number
    // of hits is always the one asked for.
    for (int attempt = 0; attempt < 20; ++attempt) {
      hit.x = static_cast<std::int32_t>(NextUniform(&stream) * spanX);
      hit.y = static_cast<std::int32_t>(NextUniform(&stream) * spanY);
      if (!CrossesDeadColumn(*truth, hit)) break;
    }
    hit.level = UniformBetween(&stream, FaintestCosmic, BrightestCosmic);
    truth->cosmics.push_back(hit);
  }
}

void DesignStars(const SkyOptions& options, RandomStream* stream, SkyTruth* truth) {
  DrawStars(options, StarCount(options, *truth), stream, truth, &truth->stars);
}

void DesignGlow(RandomStream* stream, SkyTruth* truth) {
  for (int p = 0; p < SkyPlanes; ++p) truth->glowAmplitude[p] = GlowLevel[p];
  truth->glowX = truth->canvasWidth * UniformBetween(stream, 0.5, 0.65);
  truth->glowY = truth->canvasHeight * UniformBetween(stream, 0.35, 0.5);
  // Serves as the Gaussian's sigma: on a canvas of 400 by 300 it is 66 pixels. The lower limit of
  // 1 keeps AddSkyAndGlow from dividing by a vanishing radius on a tiny canvas.
  truth->glowRadius = std::max(1.0, 0.22 * std::min(truth->canvasWidth, truth->canvasHeight));
}

// Share of a Gaussian of the given centre and sigma that falls on each of
// count pixels from first on: the profile integrated over the pixel.
void PixelShares(double centre, double sigma, std::int32_t first, std::int32_t count, std::vector<double>* shares) {
  shares->resize(static_cast<std::size_t>(count));
  // Each pixel reaches half a unit to either side of its centre. For a star of sigma 1.25 centred
  // on a pixel the middle share is about 0.31 per axis, so that pixel holds about 0.097 of the
  // flux.
  double scale = 1.0 / (sigma * std::sqrt(2.0));
  double lower = std::erf((first - 0.5 - centre) * scale);
  for (std::int32_t k = 0; k < count; ++k) {
    double upper = std::erf((first + k + 0.5 - centre) * scale);
    (*shares)[static_cast<std::size_t>(k)] = 0.5 * (upper - lower);
    // One pixel's upper edge is the next one's lower edge, which saves an evaluation and makes the
    // shares join without gap or overlap.
    lower = upper;
  }
}

// Samples lie plane after plane, each plane row by row, with the column running fastest. The
// factors are widened before multiplying so that large frames cannot overflow 32 bits; all three
// coordinates must be inside the frame.
std::size_t FrameIndex(const SkyTruth& truth, int plane, std::int32_t x, std::int32_t y) {
  return (static_cast<std::size_t>(plane) * static_cast<std::size_t>(truth.frameHeight) + static_cast<std::size_t>(y)) *
             static_cast<std::size_t>(truth.frameWidth) +
         static_cast<std::size_t>(x);
}

// A round Gaussian is the product of a column factor and a row factor, so the exponentials are
// computed once per column and once per row and only multiplied for each pixel.
void AddSkyAndGlow(const SkyTruth& truth, std::int32_t index, double offsetX, double offsetY,
                   std::vector<float>* signal) {
  const bool flipped = truth.lights[static_cast<std::size_t>(index)].kind == LightFlipped;
  std::vector<double> glowX(static_cast<std::size_t>(truth.frameWidth));
  std::vector<double> glowY(static_cast<std::size_t>(truth.frameHeight));
  for (std::int32_t x = 0; x < truth.frameWidth; ++x) {
    // In a flipped light, column 0 of a 100-column frame sees what column 99 would see unflipped.
    // The same mirroring is done for the rows.
    double d = ((flipped ? truth.frameWidth - 1 - x : x) + offsetX - truth.glowX) / truth.glowRadius;
    glowX[static_cast<std::size_t>(x)] = std::exp(-0.5 * d * d);
  }
  for (std::int32_t y = 0; y < truth.frameHeight; ++y) {
    double d = ((flipped ? truth.frameHeight - 1 - y : y) + offsetY - truth.glowY) / truth.glowRadius;
    glowY[static_cast<std::size_t>(y)] = std::exp(-0.5 * d * d);
  }
  for (int p = 0; p < SkyPlanes; ++p) {
    double sky = SkyLevelOfLight(truth, p, static_cast<std::size_t>(index));
    for (std::int32_t y = 0; y < truth.frameHeight; ++y) {
      double row = truth.glowAmplitude[p] * glowY[static_cast<std::size_t>(y)];
      float* out = signal->data() + FrameIndex(truth, p, 0, y);
      for (std::int32_t x = 0; x < truth.frameWidth; ++x) {
        // Assigns instead of adding, so this must be the first contribution to a light: anything
        // put in the samples earlier would be lost.
        out[x] = static_cast<float>(sky + row * glowX[static_cast<std::size_t>(x)]);
      }
    }
  }
}

void AddStar(const SkyTruth& truth, const SkyStar& star, double offsetX, double offsetY, double sigma,
             std::vector<float>* signal) {
  // Canvas coordinates minus the light's offset are sensor coordinates, the reverse of what
  // RenderLight states for its pixels.
  double u = star.x - offsetX;
  double v = star.y - offsetY;
  // Five sigmas hold practically the whole flux: at sigma 1.25 reach is 7 + 1 = 8, a patch of 17
  // by 17 pixels.
  std::int32_t reach = static_cast<std::int32_t>(std::ceil(5.0 * sigma)) + 1;
  double firstX = std::max(0.0, std::floor(u) - reach);
  double lastX = std::min(truth.frameWidth - 1.0, std::floor(u) + reach);
  double firstY = std::max(0.0, std::floor(v) - reach);
  double lastY = std::min(truth.frameHeight - 1.0, std::floor(v) + reach);
  // The patch lies wholly off the frame. The limits are clamped to the frame as doubles first, so
  // the casts below handle only small values in range, wherever the star stands.
  if (firstX > lastX || firstY > lastY) return;
  std::int32_t x0 = static_cast<std::int32_t>(firstX);
  std::int32_t y0 = static_cast<std::int32_t>(firstY);
  std::int32_t columns = static_cast<std::int32_t>(lastX) - x0 + 1;
  std::int32_t rows = static_cast<std::int32_t>(lastY) - y0 + 1;
  std::vector<double> sharesX;
  std::vector<double> sharesY;
  PixelShares(u, sigma, x0, columns, &sharesX);
  PixelShares(v, sigma, y0, rows, &sharesY);
  for (int p = 0; p < SkyPlanes; ++p) {
    for (std::int32_t j = 0; j < rows; ++j) {
      float* out = signal->data() + FrameIndex(truth, p, x0, y0 + j);
      // The star's Gaussian is round, so a pixel's share of the flux is its row share times its
      // column share.
      double row = star.flux[p] * sharesY[static_cast<std::size_t>(j)];
      for (std::int32_t i = 0; i < columns; ++i)
        out[i] += static_cast<float>(row * sharesX[static_cast<std::size_t>(i)]);
    }
  }
}

void AddEllipticalGaussian(double flux, double sigma, double ratio, double angle, double seeing, double u, double v,
                           std::int32_t width, std::int32_t height, int plane, std::vector<float>* signal,
                           std::size_t planeStride) {
  // Covariance of the source convolved with the seeing and the pixel's box.
  double major = sigma * sigma;
  double minor = sigma * ratio * sigma * ratio;
  double c = std::cos(angle);
  double s = std::sin(angle);
  // Convolving Gaussians adds their variances. The pixel's box is approximated by its variance
  // here, so the profile can be evaluated at pixel centres instead of being integrated as in
  // PixelShares.
  double blur = seeing * seeing + QuantumVariance;
  // The ellipse's axes turned by angle. At angle 0 with sigma 4, ratio 0.5 and seeing 1.25, xx is
  // 16 + 1.646 = 17.646, yy is 4 + 1.646 = 5.646 and xy is 0.
  double xx = major * c * c + minor * s * s + blur;
  double yy = major * s * s + minor * c * c + blur;
  double xy = (major - minor) * c * s;
  // The blur adds at least 1/12 to both variances, so the determinant is positive even for a ratio
  // of zero, and the root and the divisions below are defined. The norm makes the profile's volume
  // equal to flux.
  double determinant = xx * yy - xy * xy;
  double norm = flux / (2.0 * std::numbers::pi * std::sqrt(determinant));
  // The larger variance along the two frame axes sets a square box: 17.646 gives 5 * 4.2, rounded
  // up to 22, plus 1. A box beyond the frame ends up with its first index past its last, and the
  // loops do nothing.
  std::int32_t reach = static_cast<std::int32_t>(std::ceil(5.0 * std::sqrt(std::max(xx, yy)))) + 1;
  std::int32_t x0 = std::max(0, static_cast<std::int32_t>(std::floor(u)) - reach);
  std::int32_t x1 = std::min(width - 1, static_cast<std::int32_t>(std::floor(u)) + reach);
  std::int32_t y0 = std::max(0, static_cast<std::int32_t>(std::floor(v)) - reach);
  std::int32_t y1 = std::min(height - 1, static_cast<std::int32_t>(std::floor(v)) + reach);
  for (std::int32_t y = y0; y <= y1; ++y) {
    float* row = signal->data() + planeStride * static_cast<std::size_t>(plane) +
                 static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
    for (std::int32_t x = x0; x <= x1; ++x) {
      double dx = x - u;
      double dy = y - v;
      double q = (yy * dx * dx - 2.0 * xy * dx * dy + xx * dy * dy) / determinant;
      row[x] += static_cast<float>(norm * std::exp(-0.5 * q));
    }
  }
}

void AddGalaxy(const SkyTruth& truth, const SkyGalaxy& galaxy, double offsetX, double offsetY, double seeing,
               std::vector<float>* signal) {
  std::size_t planeStride = static_cast<std::size_t>(truth.frameWidth) * static_cast<std::size_t>(truth.frameHeight);
  for (int p = 0; p < SkyPlanes; ++p) {
    // Bulge and disc divide the plane's flux between them, so their sum is the galaxy's listed
    // flux whatever the share.
    double bulge = galaxy.flux[p] * galaxy.bulgeShare;
    AddEllipticalGaussian(bulge, galaxy.bulgeSigma, galaxy.bulgeRatio, galaxy.bulgeAngle, seeing, galaxy.x - offsetX,
                          galaxy.y - offsetY, truth.frameWidth, truth.frameHeight, p, signal, planeStride);
    AddEllipticalGaussian(galaxy.flux[p] - bulge, galaxy.discSigma, galaxy.discRatio, galaxy.discAngle, seeing,
                          galaxy.x - offsetX, galaxy.y - offsetY, truth.frameWidth, truth.frameHeight, p, signal,
                          planeStride);
  }
}

// Where a canvas position lands when the field turns by the frame's rotation
// about the canvas centre.
void TurnedPosition(const SkyTruth& truth, const SkyFrame& frame, double x, double y, double* turnedX,
                    double* turnedY) {
  // A quarter turn about (50, 50) takes (60, 50) to (50, 40). The inputs are copies, so a caller
  // may pass a source's own fields as the outputs, as AddSources does, without the first result
  // spoiling the second.
  double angle = frame.rotation * std::numbers::pi / 180.0;
  double cx = 0.5 * (truth.canvasWidth - 1);
  double cy = 0.5 * (truth.canvasHeight - 1);
  double c = std::cos(angle);
  double s = std::sin(angle);
  *turnedX = cx + c * (x - cx) + s * (y - cy);
  *turnedY = cy - s * (x - cx) + c * (y - cy);
}

// Where a canvas position must be drawn so that a flipped light shows it
// turned by 180 degrees about the frame's centre: sensor pixel (i, j) sees
// what the same light unflipped sees at (width - 1 - i, height - 1 - j).
void FlippedPosition(const SkyTruth& truth, double offsetX, double offsetY, double x, double y, double* flippedX,
                     double* flippedY) {
  *flippedX = truth.frameWidth - 1 + 2 * offsetX - x;
  *flippedY = truth.frameHeight - 1 + 2 * offsetY - y;
}

// The guiding error through this light, or nullptr.
const SkyTrailing* TrailingOf(const SkyTruth& truth, const SkyFrame& frame) {
  // Lights are matched by file name. DrawLights returns distinct lights, so a designed night has
  // at most one trailing for each.
  for (const SkyTrailing& trailing : truth.trailings) {
    if (trailing.light == frame.name) return &trailing;
  }
  return nullptr;
}

// A star as a trailing draws it: its flux shared evenly among the points of
// the segment; a star without one as itself.
void AddTrailedStar(const SkyTruth& truth, const SkyTrailing* trailing, SkyStar star, double offsetX, double offsetY,
                    double sigma, std::vector<float>* signal) {
  if (trailing == nullptr) {
    AddStar(truth, star, offsetX, offsetY, sigma, signal);
    return;
  }
  const std::int32_t count = TrailingPoints(trailing->length);
  const double x = star.x;
  const double y = star.y;
  // Dividing the flux among the points keeps the star's total the same as in an untrailed light;
  // only its peak falls. The star is this function's own copy.
  for (double& flux : star.flux) flux /= count;
  for (std::int32_t k = 0; k < count; ++k) {
    const double along = TrailingOffset(trailing->length, k, count);
    // Each point is set from the untouched centre, not from the previous point, so offsets do not
    // add up.
    star.x = x + along * std::cos(trailing->angle);
    star.y = y + along * std::sin(trailing->angle);
    AddStar(truth, star, offsetX, offsetY, sigma, signal);
  }
}

void AddSources(const SkyTruth& truth, const SkyFrame& frame, double offsetX, double offsetY,
                std::vector<float>* signal) {
  const SkyTrailing* trailing = TrailingOf(truth, frame);
  // A blank light keeps its sky, glow and any trails or hits; only stars and galaxies are missing.
  if (frame.kind == LightBlank) return;
  const std::vector<SkyStar>& stars = frame.kind == LightForeign ? truth.foreignStars : truth.stars;
  // A copy, because the position is changed for this light alone while other workers read the same
  // truth.
  for (SkyStar star : stars) {
    if (frame.kind == LightRotated) TurnedPosition(truth, frame, star.x, star.y, &star.x, &star.y);
    // AddStar takes the offset off again, so the star ends at width - 1 - (x - offsetX). On 100
    // columns with offset 2, a star at 12 is passed on as 91 and drawn at column 89, the mirror
    // image of column 10.
    if (frame.kind == LightFlipped) FlippedPosition(truth, offsetX, offsetY, star.x, star.y, &star.x, &star.y);
    AddTrailedStar(truth, trailing, star, offsetX, offsetY, frame.psfSigma, signal);
  }
  // The foreign field has stars only, so the night's galaxies must not appear in it.
  if (frame.kind == LightForeign) return;
  for (SkyGalaxy galaxy : truth.galaxies) {
    if (frame.kind == LightRotated) TurnedPosition(truth, frame, galaxy.x, galaxy.y, &galaxy.x, &galaxy.y);
    // Half a turn leaves an ellipse as it was, so moving the centre is enough and the angles stay.
    if (frame.kind == LightFlipped) {
      FlippedPosition(truth, offsetX, offsetY, galaxy.x, galaxy.y, &galaxy.x, &galaxy.y);
    }
    AddGalaxy(truth, galaxy, offsetX, offsetY, frame.psfSigma, signal);
  }
}

// The trails crossing this light, at every sensor pixel's view of the canvas.
void AddTrails(const SkyTruth& truth, const SkyFrame& frame, std::vector<float>* signal) {
  for (const SkyTrail& trail : truth.trails) {
    if (trail.light != frame.name) continue;
    // The listed width is the one at half maximum.
    double sigma = trail.width / FwhmPerSigma;
    for (std::int32_t y = 0; y < truth.frameHeight; ++y) {
      for (std::int32_t x = 0; x < truth.frameWidth; ++x) {
        double canvasX = 0;
        double canvasY = 0;
        // Works from the sensor pixel to the canvas, so SensorToCanvas alone accounts for the
        // light's geometry and the trail itself is never transformed.
        SensorToCanvas(truth, frame, x, y, &canvasX, &canvasY);
        double d = DistanceToTrail(trail, canvasX, canvasY) / sigma;
        if (d > TrailReachSigmas) continue;
        float value = static_cast<float>(trail.level * std::exp(-0.5 * d * d));
        // A trail is white: the same level goes into all three planes, on top of the sky and the
        // stars.
        for (int p = 0; p < SkyPlanes; ++p) (*signal)[FrameIndex(truth, p, x, y)] += value;
      }
    }
  }
}

// Positions are sensor pixels and need no offset. DesignCosmics places every hit wholly inside the
// frame, which the unchecked indexing depends on.
void AddCosmics(const SkyTruth& truth, const SkyFrame& frame, std::vector<float>* signal) {
  for (const SkyCosmic& hit : truth.cosmics) {
    if (hit.light != frame.name) continue;
    for (std::int32_t k = 0; k < hit.length; ++k) {
      std::int32_t x = hit.x + (hit.upright ? 0 : k);
      std::int32_t y = hit.y + (hit.upright ? k : 0);
      for (int p = 0; p < SkyPlanes; ++p) (*signal)[FrameIndex(truth, p, x, y)] += static_cast<float>(hit.level);
    }
  }
}

// Clouds and occluders on the light from the sky, column by column.
void ApplySkyTransmission(const SkyTruth& truth, const SkyFrame& frame, std::vector<float>* signal) {
  // The transmission depends only on the column, so it is computed once for each and applied to
  // every row and plane.
  std::vector<float> columns(static_cast<std::size_t>(truth.frameWidth));
  bool passesAll = true;
  for (std::int32_t x = 0; x < truth.frameWidth; ++x) {
    columns[static_cast<std::size_t>(x)] = static_cast<float>(SkyTransmissionAt(truth, frame, x));
    // The exact comparison is enough: any other value means there is something to apply, and
    // skipping columns of exactly 1 changes no sample.
    passesAll = passesAll && columns[static_cast<std::size_t>(x)] == 1.0f;
  }
  if (passesAll) return;
  for (int p = 0; p < SkyPlanes; ++p) {
    for (std::int32_t y = 0; y < truth.frameHeight; ++y) {
      float* row = signal->data() + FrameIndex(truth, p, 0, y);
      for (std::int32_t x = 0; x < truth.frameWidth; ++x) row[x] *= columns[static_cast<std::size_t>(x)];
    }
  }
}

// The optics' vignetting and dust on the light that reaches each sensor pixel.
void ApplyResponse(const std::vector<float>& response, std::vector<float>* signal) {
  // MakeSensorMaps leaves the map empty for optics without vignetting and dust, which counts as a
  // response of 1 everywhere.
  if (response.empty()) return;
  std::size_t pixels = response.size();
  for (int p = 0; p < SkyPlanes; ++p) {
    float* plane = signal->data() + static_cast<std::size_t>(p) * pixels;
    for (std::size_t k = 0; k < pixels; ++k) plane[k] *= response[k];
  }
}

// Rounds halves up and then limits to the converter's range: 12.5 becomes 13, and 300 saturates at
// 255. Results are whole numbers, so the encoders can cast them without loss.
double Digitise(double level) {
  double whole = std::floor(level + 0.5);
  return std::clamp(whole, 0.0, SensorAdcMax);
}

// Adds bias, dark current, shot and read noise to the sky signal and digitises.
void ExposeSensor(const SkyTruth& truth, const std::vector<float>& darkCurrent, double darkScale, RandomStream* stream,
                  std::vector<float>* samples) {
  double readVariance = truth.readNoise * truth.readNoise;
  for (int p = 0; p < SkyPlanes; ++p) {
    for (std::int32_t y = 0; y < truth.frameHeight; ++y) {
      float* row = samples->data() + FrameIndex(truth, p, 0, y);
      // One dark map serves all three planes, so a hot pixel is hot in every colour; only its
      // noise differs between them.
      const float* dark = darkCurrent.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(truth.frameWidth);
      for (std::int32_t x = 0; x < truth.frameWidth; ++x) {
        // The dead column collects neither light nor dark current and shows bias and read noise
        // alone. It still takes its normal draw, so the noise of the other pixels does not depend
        // on where it lies.
        double signal = x == truth.deadColumn ? 0.0 : row[x] + darkScale * dark[x];
        // Shot noise has a variance equal to the signal over the gain and adds to the read
        // variance: a signal of 96 ADU at gain 1 and read noise 2 gives sqrt(4 + 96) = 10. The sum
        // under the root must not be negative.
        double sigma = std::sqrt(readVariance + signal / truth.gain);
        row[x] = static_cast<float>(Digitise(truth.bias + signal + sigma * NextNormal(stream)));
      }
    }
  }
}

void EncodeBmpOrIma(const SkyTruth& truth, const std::vector<float>& samples, bool asBmp, ByteBuffer* bytes) {
  std::int32_t width = truth.frameWidth;
  std::int32_t height = truth.frameHeight;
  // One byte for each plane in a BMP, one four-byte float for each in an IMA file.
  std::size_t pixelBytes = asBmp ? 3 : 12;
  std::size_t rowBytes =
      pixelBytes * static_cast<std::size_t>(width) + (asBmp ? static_cast<std::size_t>(BmpRowPadding(width)) : 0);
  bytes->reserve(54 + rowBytes * static_cast<std::size_t>(height));
  if (asBmp) {
    AppendBmpHeader(bytes, width, height);
  } else {
    AppendImaHeader(bytes, width, height);
  }
  // Rows go out from the last to the first, as BMP stores the bottom row first; row 0 of the
  // samples is therefore the top of the picture.
  for (std::int32_t y = height - 1; y >= 0; --y) {
    for (std::int32_t x = 0; x < width; ++x) {
      // The planes are already blue, green, red, which is the byte order of a BMP pixel.
      for (int p = 0; p < SkyPlanes; ++p) {
        float value = samples[FrameIndex(truth, p, x, y)];
        if (asBmp) {
          bytes->push_back(static_cast<std::uint8_t>(value));
        } else {
          AppendLittleEndianFloat(bytes, value);
        }
      }
    }
    // BMP rows are filled up to a multiple of four bytes; without this every following row would
    // be displaced.
    if (asBmp) bytes->insert(bytes->end(), static_cast<std::size_t>(BmpRowPadding(width)), 0);
  }
}

// The stored planes red, green, blue, each from the bottom row up.
void EncodeFitsCube(const SkyTruth& truth, const std::vector<float>& samples, const FitsCards& cards,
                    ByteBuffer* bytes) {
  AppendFitsHeader(bytes, truth.frameWidth, truth.frameHeight, SkyPlanes, "", cards);
  for (int stored = 0; stored < SkyPlanes; ++stored) {
    for (std::int32_t y = truth.frameHeight - 1; y >= 0; --y) {
      for (std::int32_t x = 0; x < truth.frameWidth; ++x) {
        // Counts the planes backwards, turning blue, green, red in memory into red, green, blue in
        // the file.
        AppendFitsSample(bytes, samples[FrameIndex(truth, SkyPlanes - 1 - stored, x, y)]);
      }
    }
  }
  // FITS data must fill whole blocks, so the tail is padded once all samples are out.
  AppendFitsPadding(bytes);
}

// One plane, each photosite keeping the plane of its filter's colour.
void EncodeFitsMosaic(const SkyTruth& truth, const std::vector<float>& samples, const FitsCards& cards,
                      ByteBuffer* bytes) {
  const std::string pattern = MosaicPatternOf(truth.format);
  AppendFitsHeader(bytes, truth.frameWidth, truth.frameHeight, 1, pattern, cards);
  for (std::int32_t y = truth.frameHeight - 1; y >= 0; --y) {
    // The filter pattern is counted in file rows, and the file starts at the bottom, so row height
    // - 1 of the samples is pattern row 0.
    std::int32_t stored = truth.frameHeight - 1 - y;
    for (std::int32_t x = 0; x < truth.frameWidth; ++x) {
      AppendFitsSample(bytes, samples[FrameIndex(truth, MosaicPlane(pattern, x, stored), x, y)]);
    }
  }
  AppendFitsPadding(bytes);
}

// A camera's exposures: the lights' of a minute, the others' as the night's
// ratios say; the bias frames' the shortest shutter time.
constexpr double DngLightSeconds = 60;
constexpr double DngBiasSeconds = 1.0 / 4000;
// The night begins at 2027-01-04 21:00:00 UTC; each light starts a second
// after the one before it ended.
constexpr std::int64_t DngNightStart = 1799096400;

// Ratios are relative to a light: a flat or flat dark at 0.1 lasts 6 seconds.
double DngExposureSeconds(const SkyTruth& truth, FrameRole role) {
  switch (role) {
    case FrameRole::Light:
      break;
    case FrameRole::Dark:
      return DngLightSeconds * truth.darkExposure;
    case FrameRole::Flat:
    case FrameRole::FlatDark:
      return DngLightSeconds * truth.flatExposure;
    case FrameRole::Bias:
      return DngBiasSeconds;
  }
  return DngLightSeconds;
}

std::string DngDate(std::int64_t secondsSinceEpoch) {
  const std::time_t seconds = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm parts{};
  // The reentrant form writes into a local structure; frames are encoded on several threads, which
  // could overwrite each other's result in gmtime's shared one.
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &parts);
  return text;
}

// The photosites of the FITS mosaic of the same pattern, from the top row
// down, within the options' margins (masked photosites at the black level)
// and clipped at the white level.
void EncodeDngMosaic(const SkyOptions& options, const SkyTruth& truth, const std::vector<float>& samples,
                     FrameRole role, std::int32_t index, ByteBuffer* bytes) {
  const std::string pattern = MosaicPatternOf(truth.format);
  DngFrame frame;
  frame.width = truth.frameWidth;
  frame.height = truth.frameHeight;
  frame.marginLeft = options.dngMarginLeft;
  frame.marginTop = options.dngMarginTop;
  for (std::int32_t r = 0; r < 2; ++r) {
    for (std::int32_t c = 0; c < 2; ++c) {
      // The samples number blue 0, green 1 and red 2, whereas the DNG filter codes run red 0,
      // green 1, blue 2, hence the subtraction. The pattern counts rows from the bottom, so with
      // 100 rows the top row takes pattern row 99. This keeps the colours equal to those of the
      // FITS mosaic.
      frame.cfa[r][c] = static_cast<std::uint8_t>(2 - MosaicPlane(pattern, c, truth.frameHeight - 1 - r));
    }
  }
  frame.blackLevel = static_cast<std::uint32_t>(options.dngBlackLevel);
  frame.whiteLevel = static_cast<std::uint32_t>(options.dngWhiteLevel);
  frame.exposureSeconds = DngExposureSeconds(truth, role);
  // Light 1 starts 61 seconds into the night and light 2 after 122; calibration frames all carry
  // the night's start.
  const double start = role == FrameRole::Light ? index * (DngLightSeconds + 1) : 0;
  frame.dateTimeOriginal = DngDate(DngNightStart + static_cast<std::int64_t>(start));
  AppendDngHeader(bytes, frame);
  const std::uint16_t black = static_cast<std::uint16_t>(options.dngBlackLevel);
  const std::uint16_t white = static_cast<std::uint16_t>(options.dngWhiteLevel);
  // The masked rows at the top span the left margin as well as the picture, so each is as long as
  // the rows that follow.
  for (std::int32_t k = 0; k < options.dngMarginTop * (truth.frameWidth + options.dngMarginLeft); ++k) {
    AppendDngPhotosite(bytes, black);
  }
  for (std::int32_t y = 0; y < truth.frameHeight; ++y) {
    for (std::int32_t k = 0; k < options.dngMarginLeft; ++k) AppendDngPhotosite(bytes, black);
    const std::int32_t stored = truth.frameHeight - 1 - y;
    for (std::int32_t x = 0; x < truth.frameWidth; ++x) {
      // Truncated to a whole value as the FITS sample is.
      const float value = samples[FrameIndex(truth, MosaicPlane(pattern, x, stored), x, y)];
      AppendDngPhotosite(bytes, std::min(white, static_cast<std::uint16_t>(static_cast<std::int32_t>(value))));
    }
  }
}

void EncodeFrame(const SkyOptions& options, const SkyTruth& truth, const std::vector<float>& samples, FrameRole role,
                 std::int32_t index, const FitsCards& cards, ByteBuffer* bytes) {
  // Clearing keeps the capacity, so a worker's buffer is reused from frame to frame. Only the two
  // FITS encodings write the cards.
  bytes->clear();
  FrameEncoding encoding = EncodingOf(truth.format, index);
  if (encoding == FrameEncoding::DngMosaic) {
    EncodeDngMosaic(options, truth, samples, role, index, bytes);
  } else if (encoding == FrameEncoding::FitsCube) {
    EncodeFitsCube(truth, samples, cards, bytes);
  } else if (encoding == FrameEncoding::FitsMosaic) {
    EncodeFitsMosaic(truth, samples, cards, bytes);
  } else {
    EncodeBmpOrIma(truth, samples, encoding == FrameEncoding::Bmp, bytes);
  }
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  return (std::filesystem::path(folder) / name).string();
}

// FITS strings stand in single quotes, with a quote inside doubled and at least 8 characters
// between them: L is padded with seven blanks, and the apostrophe in "Camera d'essai" is written
// twice.
std::string QuotedCard(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + (text.size() < 8 ? std::string(8 - text.size(), ' ') : std::string()) + "'";
}

// Right-justified in 20 columns, the place a FITS card's fixed-format number takes.
std::string RealCard(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%20.3f", value);
  return text;
}

// When the night's capture began, and the pause between two frames.
constexpr std::int64_t CaptureStart = 1799096400;  // 2027-01-04T21:00:00 UTC
constexpr double CapturePause = 5.0;

// "YYYY-MM-DDThh:mm:ss.sss", seconds after CaptureStart.
std::string CaptureDate(double seconds) {
  const double whole = std::floor(seconds);
  const std::time_t time = static_cast<std::time_t>(CaptureStart + static_cast<std::int64_t>(whole));
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[48];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char milliseconds[16];
  // A fraction such as 0.9996 would round to 1000 milliseconds and print four digits, so it is
  // held at 999.
  std::snprintf(milliseconds, sizeof milliseconds, ".%03d",
                std::min(999, static_cast<int>(std::lround((seconds - whole) * 1000.0))));
  return std::string(text) + milliseconds;
}

// The cards a capture program writes of a frame: its exposure and start,
// the sensor's temperature, gain, binning and offset (the bias level), the
// names of the filter, target, camera and telescope. The lights come first
// through the night, then the darks, flats, flat darks and bias frames.
FitsCards CaptureCards(const SkyOptions& options, const SkyTruth& truth, FrameRole role, std::int32_t index) {
  // Without an exposure time the frames carry no capture cards at all.
  if (options.exposureSeconds <= 0) return {};
  double exposure = options.exposureSeconds;
  double celsius = CaptureCelsius;
  double start = 0;
  // Every frame is followed by the pause: ten lights of 60 seconds end at 650, and the first dark
  // starts there.
  const double lightsEnd = static_cast<double>(truth.lights.size()) * (options.exposureSeconds + CapturePause);
  if (role == FrameRole::Light) {
    start = index * (exposure + CapturePause);
  } else if (role == FrameRole::Dark) {
    exposure *= truth.darkExposure;
    celsius = options.darkCelsius;
    start = lightsEnd + index * (exposure + CapturePause);
  } else {
    exposure = role == FrameRole::Bias ? 0.0 : exposure * truth.flatExposure;
    const double darkSeconds = options.exposureSeconds * truth.darkExposure;
    const double darksEnd = lightsEnd + static_cast<double>(truth.darks.size()) * (darkSeconds + CapturePause);
    start = darksEnd + index * (exposure + CapturePause);
  }
  // The set temperature is the same for all frames, while the measured one differs for the darks.
  // Values are already formatted as card text here, quoted for strings and in 20 columns for
  // numbers.
  return {{"EXPTIME", RealCard(exposure)},
          {"DATE-OBS", QuotedCard(CaptureDate(start))},
          {"CCD-TEMP", RealCard(celsius)},
          {"SET-TEMP", RealCard(CaptureCelsius)},
          {"GAIN", RealCard(120)},
          {"XBINNING", "                   1"},
          {"YBINNING", "                   1"},
          {"OFFSET", RealCard(truth.bias)},
          {"FILTER", QuotedCard("L")},
          {"OBJECT", QuotedCard("M 42")},
          {"INSTRUME", QuotedCard("Camera d'essai")},
          {"TELESCOP", QuotedCard("Lunette 80/480")}};
}

// Shared by all workers. The three pointers are borrowed and must outlive the run; they lead to
// data nobody changes. The failed file is the only part written, always under failureLock.
struct FrameJobs {
  const SkyOptions* options = nullptr;
  const SkyTruth* truth = nullptr;
  const SensorMaps* maps = nullptr;
  std::mutex failureLock;
  std::string failedFile;
};

const std::vector<SkyFrame>& FramesOf(const SkyTruth& truth, FrameRole role) {
  switch (role) {
    case FrameRole::Light:
      return truth.lights;
    case FrameRole::Dark:
      return truth.darks;
    case FrameRole::Flat:
      return truth.flats;
    case FrameRole::FlatDark:
      return truth.flatDarks;
    case FrameRole::Bias:
      break;
  }
  // Reached by the bias role through its break, so every path returns a list.
  return truth.biasFrames;
}

// This order defines the job numbers. FrameCount and RenderAndWriteFrame both go through it, so a
// role added here is counted and rendered alike.
constexpr FrameRole FrameRoles[] = {FrameRole::Light, FrameRole::Dark, FrameRole::Flat, FrameRole::FlatDark,
                                    FrameRole::Bias};

std::int32_t FrameCount(const SkyTruth& truth) {
  std::size_t count = 0;
  for (FrameRole role : FrameRoles) count += FramesOf(truth, role).size();
  return static_cast<std::int32_t>(count);
}

// Frame job: the lights first, then the darks, flats, flat darks and bias
// frames; each worker renders into buffers of its own.
void RenderAndWriteFrame(FrameJobs* jobs, std::int32_t job, std::vector<float>* samples, ByteBuffer* bytes) {
  const SkyTruth& truth = *jobs->truth;
  FrameRole role = FrameRole::Light;
  std::int32_t index = job;
  // Takes off each kind's count until the number falls inside a kind: with 10 lights and 6 darks,
  // job 12 becomes dark 2. The job must be below FrameCount, or the index would run past the last
  // list.
  for (FrameRole candidate : FrameRoles) {
    role = candidate;
    std::int32_t count = static_cast<std::int32_t>(FramesOf(truth, role).size());
    if (index < count) break;
    index -= count;
  }
  const SkyFrame& frame = FramesOf(truth, role)[static_cast<std::size_t>(index)];
  RenderFrame(truth, *jobs->maps, role, index, samples);
  EncodeFrame(*jobs->options, truth, *samples, role, index, CaptureCards(*jobs->options, truth, role, index), bytes);
  std::string path = JoinPath(jobs->options->outDir, frame.name);
  if (!WriteWholeFile(path, *bytes)) {
    std::lock_guard<std::mutex> hold(jobs->failureLock);
    // Keeps the first failure reported. The other workers go on with their frames;
    // WriteSampleNight looks at the name once all are done.
    if (jobs->failedFile.empty()) jobs->failedFile = path;
  }
}

bool WriteText(const std::string& path, const std::string& text) {
  return WriteWholeFile(path, ByteBuffer(text.begin(), text.end()));
}

std::string NameList(const std::vector<SkyFrame>& frames) {
  std::string text;
  for (const SkyFrame& frame : frames) text += frame.name + "\n";
  return text;
}

std::string ShiftList(const std::vector<SkyFrame>& frames) {
  std::string text;
  char line[96];
  for (const SkyFrame& frame : frames) {
    // Line k belongs to line k of the name list, as both walk the same frames in the same order.
    std::snprintf(line, sizeof line, "%.3f %.3f\n", static_cast<double>(frame.dx), static_cast<double>(frame.dy));
    text += line;
  }
  return text;
}

// The four lists of every night, and one list for each kind of calibration
// frame the night has.
bool WriteLists(const SkyOptions& options, const SkyTruth& truth, std::string* failedFile) {
  std::vector<std::pair<std::string, std::string>> lists = {{"ListeImage.txt", NameList(truth.lights)},
                                                            {"OffSetImage.txt", ShiftList(truth.lights)},
                                                            {"ListeDark.txt", NameList(truth.darks)},
                                                            {"OffSetDark.txt", ShiftList(truth.darks)}};
  if (!truth.flats.empty()) lists.push_back({"ListeFlat.txt", NameList(truth.flats)});
  if (!truth.flatDarks.empty()) lists.push_back({"ListeDarkFlat.txt", NameList(truth.flatDarks)});
  if (!truth.biasFrames.empty()) lists.push_back({"ListeBias.txt", NameList(truth.biasFrames)});
  for (const auto& list : lists) {
    std::string path = JoinPath(options.outDir, list.first);
    if (!WriteText(path, list.second)) {
      *failedFile = path;
      // Stops at the first list that cannot be written; lists written before it stay in the
      // folder.
      return false;
    }
  }
  return true;
}

}  // namespace

// The stream number is mixed before it meets the seed, and the result is mixed again, so
// neighbouring seeds or numbers start far apart. For one seed, different numbers always give
// different states. Any spare normal from earlier use is dropped, so a seeded stream is fully
// determined by the pair.
void SeedRandomStream(std::uint64_t seed, std::uint64_t streamId, RandomStream* stream) {
  stream->state = MixBits(seed ^ MixBits(streamId + 0x9E3779B97F4A7C15ULL));
  stream->hasSpare = false;
  stream->spare = 0;
}

// The SplitMix64 generator: the state is a counter with an odd step, so it passes through all 2^64
// values before repeating, and MixBits scatters it.
std::uint64_t NextRandomBits(RandomStream* stream) {
  stream->state += 0x9E3779B97F4A7C15ULL;
  return MixBits(stream->state);
}

// Scales the top 53 bits, all that a double holds, into the range from 0 up to but not including
// 1. The index computations rely on 1 never occurring.
double NextUniform(RandomStream* stream) { return static_cast<double>(NextRandomBits(stream) >> 11) * 0x1.0p-53; }

double NextNormal(RandomStream* stream) {
  // The Box-Muller transform yields two normals from two uniforms; the second is kept and handed
  // out by the next call without a draw.
  if (stream->hasSpare) {
    stream->hasSpare = false;
    return stream->spare;
  }
  // One minus the uniform lies above 0 and up to 1, which keeps the logarithm finite. The radius
  // takes the first draw and the angle the second; swapping them would change every frame's noise.
  double radius = std::sqrt(-2.0 * std::log(1.0 - NextUniform(stream)));
  double angle = 2.0 * std::numbers::pi * NextUniform(stream);
  stream->spare = radius * std::sin(angle);
  stream->hasSpare = true;
  return radius * std::cos(angle);
}

// The steps depend on each other: the canvas follows from the frames' shifts, sources need the
// canvas and the defects to keep clear of, and trails need the marked lights. Frames, defects,
// glow and ordinary stars share one stream in that order; the later random steps seed their own.
void DesignSampleNight(const SkyOptions& options, SkyTruth* truth) {
  *truth = SkyTruth();
  truth->frameWidth = options.width;
  truth->frameHeight = options.height;
  truth->seed = options.seed;
  truth->format = options.format;
  truth->gain = SensorGain;
  truth->bias = SensorBias;
  truth->readNoise = SensorReadNoise;
  truth->darkCurrent = SensorDarkCurrent;
  truth->darkSpread = SensorDarkSpread;
  truth->lightDarkScale = SensorLightDarkScale;
  truth->adcMax = SensorAdcMax;
  for (int p = 0; p < SkyPlanes; ++p) truth->sky[p] = SkyLevel[p];
  truth->nominalPsfSigma = NominalPsfSigma;
  truth->refuseLevel = RefuseLevel;
  truth->veryHotLevel = VeryHotLevel;

  RandomStream stream;
  SeedRandomStream(options.seed, DesignStream, &stream);
  DesignFrames(options, &stream, truth);
  ComputeSampleCanvas(truth->lights, truth->darks, truth->frameWidth, truth->frameHeight, &truth->canvasWidth,
                      &truth->canvasHeight, &truth->minShiftX, &truth->minShiftY);
  DesignDefects(options, &stream, truth);
  DesignGlow(&stream, truth);
  DesignStars(options, &stream, truth);
  DesignGalaxies(options, truth);
  DesignSaturatedStars(options, truth);
  DesignForeignField(options, truth);
  MarkOddLights(options, truth);
  DesignOptics(options, truth);
  DesignCalibration(options, truth);
  DesignTrail(options, truth);
  DesignCosmics(options, truth);
  DesignCrossingTrails(options, truth);
  DesignOccluders(options, truth);
  DesignClouds(options, truth);
  DesignBlurredLights(options, truth);
  DesignTrailings(options, truth);
  truth->skyRamp = options.skyRamp;
}

void MakeSensorMaps(const SkyTruth& truth, SensorMaps* maps) {
  RandomStream stream;
  SeedRandomStream(truth.seed, DarkMapStream, &stream);
  std::size_t width = static_cast<std::size_t>(truth.frameWidth);
  std::vector<float>* darkCurrent = &maps->darkCurrent;
  darkCurrent->resize(width * static_cast<std::size_t>(truth.frameHeight));
  for (float& level : *darkCurrent) {
    // A normal draw of -4 would give 1 - 1.2, below zero; the floor stops a pixel from having
    // negative dark current, which would also spoil the shot noise.
    level = static_cast<float>(truth.darkCurrent * std::max(0.0, 1.0 + truth.darkSpread * NextNormal(&stream)));
  }
  // A defect replaces its pixel's ordinary dark current instead of adding to it, so its level in a
  // dark is the one its class was drawn for.
  for (const SkyDefect& defect : truth.defects) {
    (*darkCurrent)[static_cast<std::size_t>(defect.y) * width + static_cast<std::size_t>(defect.x)] =
        static_cast<float>(defect.darkCurrent);
  }
  maps->response.clear();
  // Clean optics leave the map empty, which ApplyResponse takes as nothing to do. It has been
  // cleared first, so reused maps carry nothing over.
  if (truth.vignetting == 0 && truth.dust.empty()) return;
  maps->response.resize(darkCurrent->size());
  for (std::int32_t y = 0; y < truth.frameHeight; ++y) {
    for (std::int32_t x = 0; x < truth.frameWidth; ++x) {
      maps->response[static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)] =
          static_cast<float>(SensorResponseAt(truth, x, y));
    }
  }
}

namespace {

void RenderLight(const SkyTruth& truth, const SensorMaps& maps, std::int32_t index, std::vector<float>* samples) {
  const SkyFrame& frame = truth.lights[static_cast<std::size_t>(index)];
  // Sensor pixel (i, j) of this frame sees canvas position (i + offsetX, j + offsetY).
  double offsetX = static_cast<double>(frame.dx) - truth.minShiftX;
  double offsetY = static_cast<double>(frame.dy) - truth.minShiftY;
  // The order follows the light's path: sky, sources and trails first, then the clouds and
  // occluders that dim them all, then the optics. Cosmic-ray hits come after both because they
  // strike the sensor itself, and the noise comes last because it depends on the total signal.
  AddSkyAndGlow(truth, index, offsetX, offsetY, samples);
  AddSources(truth, frame, offsetX, offsetY, samples);
  AddTrails(truth, frame, samples);
  ApplySkyTransmission(truth, frame, samples);
  ApplyResponse(maps.response, samples);
  AddCosmics(truth, frame, samples);
  RandomStream stream;
  // Seeding by frame index makes the noise independent of which worker renders the light and in
  // what order.
  SeedRandomStream(truth.seed, LightStreams + static_cast<std::uint64_t>(index), &stream);
  ExposeSensor(truth, maps.darkCurrent, truth.lightDarkScale, &stream, samples);
}

// Uniform light of the flats' tint through the optics.
void AddFlatLight(const SkyTruth& truth, const std::vector<float>& response, std::vector<float>* samples) {
  std::size_t pixels = static_cast<std::size_t>(truth.frameWidth) * static_cast<std::size_t>(truth.frameHeight);
  for (int p = 0; p < SkyPlanes; ++p) {
    float level = static_cast<float>(truth.flatLevel * truth.flatTint[p]);
    // Fills one plane with its constant level, replacing what was there; the samples must already
    // have room for all three planes.
    std::fill(samples->begin() + static_cast<std::ptrdiff_t>(p * pixels),
              samples->begin() + static_cast<std::ptrdiff_t>((p + 1) * pixels), level);
  }
  ApplyResponse(response, samples);
}

}  // namespace

void RenderFrame(const SkyTruth& truth, const SensorMaps& maps, FrameRole role, std::int32_t index,
                 std::vector<float>* samples) {
  // Sizes and zeroes the worker's reused buffer, so nothing of the previous frame remains; dark
  // and bias frames go to the sensor step with this empty signal.
  samples->assign(3 * static_cast<std::size_t>(truth.frameWidth) * static_cast<std::size_t>(truth.frameHeight), 0.0f);
  if (role == FrameRole::Light) {
    RenderLight(truth, maps, index, samples);
    return;
  }
  // Each kind of frame has its own random streams, so adding one kind
  // changes no other frame.
  std::uint64_t streams = DarkStreams;
  double darkScale = truth.darkExposure;
  if (role == FrameRole::Flat || role == FrameRole::FlatDark) {
    streams = role == FrameRole::Flat ? FlatStreams : FlatDarkStreams;
    // Flats and flat darks get the same dark current, so subtracting one from the other leaves, on
    // average, the flat's light alone.
    darkScale = truth.flatExposure;
  } else if (role == FrameRole::Bias) {
    streams = BiasStreams;
    // A bias frame has no exposure, so it holds only the bias and the read noise.
    darkScale = 0;
  }
  if (role == FrameRole::Flat) AddFlatLight(truth, maps.response, samples);
  RandomStream stream;
  SeedRandomStream(truth.seed, streams + static_cast<std::uint64_t>(index), &stream);
  ExposeSensor(truth, maps.darkCurrent, darkScale, &stream, samples);
}

bool WriteSampleNight(const SkyOptions& options, const SkyTruth& truth, std::string* failedFile) {
  std::error_code error;
  // This form reports through the error code instead of throwing, and the code is not read: a
  // folder that could not be made shows up as a file that cannot be written.
  std::filesystem::create_directories(options.outDir, error);
  SensorMaps maps;
  MakeSensorMaps(truth, &maps);

  FrameJobs jobs;
  jobs.options = &options;
  jobs.truth = &truth;
  jobs.maps = &maps;
  const std::int32_t frames = FrameCount(truth);
  const std::int32_t threads = std::min(ThreadCount(), MostThreads);
  // One set of buffers for each worker, indexed by the worker's number, so rendering needs no lock
  // and memory is reused across frames.
  std::vector<std::vector<float>> samples(static_cast<std::size_t>(threads));
  std::vector<ByteBuffer> bytes(static_cast<std::size_t>(threads));
  ForEachPart(frames, threads, [&](std::int32_t worker, std::int64_t job) {
    RenderAndWriteFrame(&jobs, static_cast<std::int32_t>(job), &samples[static_cast<std::size_t>(worker)],
                        &bytes[static_cast<std::size_t>(worker)]);
  });
  // Read without the lock, which relies on every job having ended when ForEachPart returns; the
  // jobs also hold references to these local variables.
  if (!jobs.failedFile.empty()) {
    *failedFile = jobs.failedFile;
    return false;
  }
  if (!WriteLists(options, truth, failedFile)) return false;
  // Written last, only after all frames and lists have been stored.
  std::string truthPath = JoinPath(options.outDir, "truth.txt");
  if (!WriteSkyTruth(truthPath, truth)) {
    *failedFile = truthPath;
    return false;
  }
  return true;
}
