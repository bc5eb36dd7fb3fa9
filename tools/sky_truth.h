// What the sample generator knows about the night it made: the sensor model,
// each frame's shift, the star field in canvas coordinates and the sensor's
// defects. Written by skygen as a text file; read back by the measuring code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int SkyPlanes = 3;

// A Gaussian's full width at half maximum over its sigma: 2 sqrt(2 ln 2).
constexpr double FwhmPerSigma = 2.3548200450309493;
// A trail is drawn out to this many sigmas of its section.
constexpr double TrailReachSigmas = 5.0;

// Sensor defects, by the dark level they show (bias included).
constexpr int DefectWarm = 0;     // below the refusal level: only subtracted
constexpr int DefectHot = 1;      // at or above the refusal level: refused alone
constexpr int DefectVeryHot = 2;  // above the very-hot level: refused with its 7 x 3 block

// Lights that no registration may give a shift: one showing no source at
// all, one showing another field, one turned about the canvas centre.
constexpr int LightOfTheField = 0;
constexpr int LightBlank = 1;
constexpr int LightForeign = 2;
constexpr int LightRotated = 3;
// After a meridian flip the camera looks at the field upside down: turned by
// 180 degrees about the frame's centre. Its sensor, defects and optics stay.
constexpr int LightFlipped = 4;

struct SkyFrame {
  std::string name;
  float dx = 0;  // the shift exactly as the shift list holds it
  float dy = 0;
  double psfSigma = 0;  // seeing of this frame (Gaussian sigma, pixels)
  int kind = LightOfTheField;
  double rotation = 0;  // degrees, counter-clockwise on the canvas, for LightRotated
};

struct SkyStar {
  double x = 0;  // centre on the canvas, pixel centres at whole numbers
  double y = 0;
  double flux[SkyPlanes] = {0, 0, 0};  // integrated signal per plane, ADU
  double peak = 0;                     // central value of the brightest plane at the nominal seeing
};

// An extended source: two concentric elliptical Gaussians (a bulge and a
// disc, their axes turned apart), point-symmetric about the centre so that
// its centre is the same at any seeing.
struct SkyGalaxy {
  double x = 0;  // centre on the canvas
  double y = 0;
  double flux[SkyPlanes] = {0, 0, 0};
  double bulgeShare = 0;  // of the flux
  double bulgeSigma = 0;  // along the major axis, pixels
  double bulgeRatio = 0;  // minor / major axis
  double bulgeAngle = 0;  // radians, of the major axis from the x axis
  double discSigma = 0;
  double discRatio = 0;
  double discAngle = 0;
};

// A dust donut on the sensor: transmission 1 - depth x exp(-(r - radius)^2 / (2 width^2)),
// r the distance from its centre in sensor pixels.
struct SkyDust {
  double x = 0;
  double y = 0;
  double radius = 0;
  double depth = 0;
  double width = 0;  // Gaussian sigma of the ring's section, pixels
};

// A satellite's straight trail across one light, in canvas coordinates (the
// sky's, as stars are): a Gaussian section of the given full width at half
// maximum and central level, ADU in every plane, before the optics.
struct SkyTrail {
  std::string light;
  double x0 = 0;
  double y0 = 0;
  double x1 = 0;
  double y1 = 0;
  double width = 0;
  double level = 0;
};

// A cosmic-ray hit: pixels (x, y) to (x + length - 1, y) or, upright, to
// (x, y + length - 1) on one light's sensor, each gaining level ADU in every
// plane; the charge is deposited in the sensor, past the optics.
struct SkyCosmic {
  std::string light;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t length = 1;
  bool upright = false;
  double level = 0;
};

// An obstacle fixed to the telescope (a dome's edge) before sensor columns
// x0 to x1 - 1 of one light: the light from the sky passes at transmission.
struct SkyOccluder {
  std::string light;
  std::int32_t x0 = 0;
  std::int32_t x1 = 0;
  double transmission = 1;
};

// A guiding error through one whole light: each star's image runs evenly
// along a segment of length pixels at angle radians from the x axis, its
// middle where the star would be.
struct SkyTrailing {
  std::string light;
  double length = 0;
  double angle = 0;
};

// Thin cloud before one whole light: the light from the sky passes at transparency.
struct SkyCloud {
  std::string light;
  double transparency = 1;
};

struct SkyDefect {
  std::int32_t x = 0;  // sensor column and row
  std::int32_t y = 0;
  double darkCurrent = 0;  // ADU per dark frame, above the bias
  int kind = DefectWarm;
};

struct SkyTruth {
  std::int32_t frameWidth = 0;
  std::int32_t frameHeight = 0;
  std::uint64_t seed = 0;
  std::string format;

  double gain = 0;            // electrons per ADU
  double bias = 0;            // ADU
  double readNoise = 0;       // ADU, standard deviation
  double darkCurrent = 0;     // ADU per dark frame, mean over the normal pixels
  double darkSpread = 0;      // relative pixel-to-pixel spread of the dark current
  double lightDarkScale = 0;  // dark current in the lights relative to the darks
  double adcMax = 0;          // samples are whole ADU clipped to 0 .. adcMax

  double sky[SkyPlanes] = {0, 0, 0};            // uniform sky background, ADU
  double glowAmplitude[SkyPlanes] = {0, 0, 0};  // extended glow, ADU at its centre
  double glowX = 0;                             // glow centre on the canvas
  double glowY = 0;
  double glowRadius = 0;  // Gaussian sigma of the glow, pixels
  double nominalPsfSigma = 0;

  std::int32_t deadColumn = -1;  // sensor column that records no light and no dark current
  std::int32_t refuseLevel = 0;  // the thresholds the sample is designed for
  std::int32_t veryHotLevel = 0;

  std::int32_t canvasWidth = 0;
  std::int32_t canvasHeight = 0;
  std::int32_t minShiftX = 0;
  std::int32_t minShiftY = 0;

  std::vector<SkyFrame> lights;
  std::vector<SkyFrame> darks;
  std::vector<SkyStar> stars;
  std::vector<SkyGalaxy> galaxies;
  std::vector<SkyStar> foreignStars;  // the field the foreign light shows instead
  std::vector<SkyDefect> defects;

  // Calibration frames and optics; a night without them has none of these.
  double darkExposure = 1;  // the darks' exposure over the lights': their dark current is this times the map's
  double vignetting = 0;    // fraction of light lost at the sensor's corners, quadratic in the radius
  double opticalCentreX = 0;  // sensor position of the optical axis
  double opticalCentreY = 0;
  double vignettingRadius = 0;  // distance from the optical centre at which the loss is vignetting
  std::vector<SkyDust> dust;
  double flatLevel = 0;                      // ADU of uniform flat light at tint 1, before the optics
  double flatTint[SkyPlanes] = {1, 1, 1};    // the flat light's colour, planes 0, 1, 2
  double flatExposure = 0;                   // the flats' exposure over the lights'
  std::vector<SkyFrame> flats;
  std::vector<SkyFrame> flatDarks;           // darks at the flats' exposure
  std::vector<SkyFrame> biasFrames;          // bias and read noise alone

  // Outliers and changes through the night.
  double skyRamp = 0;  // the sky rises linearly by this fraction from the first light to the last
  std::vector<SkyTrail> trails;
  std::vector<SkyCosmic> cosmics;
  std::vector<SkyOccluder> occluders;
  std::vector<SkyCloud> clouds;
  std::vector<SkyTrailing> trailings;
};

// A trailing is at most this long, pixels.
constexpr double LongestTrailing = 100;

// The points along a trailing's segment at which a star's image is drawn,
// each with an even share of its flux: enough that the trail reads as a
// continuous one at any seeing the generator draws.
std::int32_t TrailingPoints(double length);
// The offset of point k of count from the segment's middle, along it.
double TrailingOffset(double length, std::int32_t k, std::int32_t count);

// The sky level of plane p in light k, with the night's ramp.
double SkyLevelOfLight(const SkyTruth& truth, int plane, std::size_t light);

// Light transmitted to sensor pixel (x, y) by the optics: vignetting and dust; 1 without them.
double SensorResponseAt(const SkyTruth& truth, double x, double y);

// The share of the light from the sky (sky, glow, sources, trails) that
// reaches sensor column x of a light through its clouds and occluders.
double SkyTransmissionAt(const SkyTruth& truth, const SkyFrame& light, std::int32_t x);

// Distance from canvas position (x, y) to the trail's line.
double DistanceToTrail(const SkyTrail& trail, double x, double y);

// The canvas position that sensor position (x, y) of a light sees.
void SensorToCanvas(const SkyTruth& truth, const SkyFrame& light, double x, double y, double* canvasX,
                    double* canvasY);

// The canvas the stacker builds for these shifts: whole shifts are floors,
// and the range of whole shifts always includes 0.
void ComputeSampleCanvas(const std::vector<SkyFrame>& lights, const std::vector<SkyFrame>& darks,
                         std::int32_t frameWidth, std::int32_t frameHeight, std::int32_t* canvasWidth,
                         std::int32_t* canvasHeight, std::int32_t* minShiftX, std::int32_t* minShiftY);

// Glow of plane p at canvas position (x, y), ADU.
double GlowAt(const SkyTruth& truth, int plane, double x, double y);

bool WriteSkyTruth(const std::string& path, const SkyTruth& truth);
// False when the file is missing or any line does not read as the generator writes it.
bool ReadSkyTruth(const std::string& path, SkyTruth* truth);
