// A sample night for the stacker: a star field with an extended glow, seen
// through a sensor with bias, dark current, read and shot noise, hot pixels
// and a dead column; light frames at known sub-pixel shifts and dark frames.
// On request: vignetting and dust on the sensor, flats, flat darks and bias
// frames, darks of another exposure, a satellite trail, cosmic-ray hits, a
// rising sky, a range of seeing, a meridian flip, an obstacle before part of
// some lights, crossing trails and thin cloud.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sky_truth.h"

// The sensor's temperature a FITS frame's CCD-TEMP and SET-TEMP state.
constexpr double CaptureCelsius = -10.0;

struct SkyOptions {
  std::string outDir;
  std::int32_t width = 640;
  std::int32_t height = 480;
  std::int32_t lights = 24;
  std::int32_t darks = 8;
  double shiftRange = 6;
  std::int32_t hot = 40;
  std::int32_t stars = -1;  // -1: one star per 700 pixels of canvas
  double faintestPeak = 2.0;      // ADU, the faintest star's central value in its brightest plane
  std::int32_t galaxies = 0;      // extended sources
  std::int32_t saturated = 0;     // stars clipped at the converter's limit
  std::int32_t blankLight = -1;   // index of a light showing no source, or -1
  std::int32_t foreignLight = -1; // index of a light showing another field, or -1
  std::int32_t rotatedLight = -1; // index of a light turned about the canvas centre, or -1
  double rotation = 0.5;          // degrees, for the turned light
  std::string format = "mixed";   // mixed, bmp, ima, fits, bayer-rggb, -bggr, -grbg, -gbrg, or dng-rggb, ...
  std::uint64_t seed = 1;

  // Optics and calibration frames: none unless asked for.
  double vignetting = 0;           // fraction of light lost at the sensor's corners
  double dustRadius = 0;           // a dust donut's radius, pixels
  double dustDepth = 0;            // its depth, a fraction of the light; 0: no dust
  double flatTint[SkyPlanes] = {1, 1, 1};  // the flat light's colour, planes 0, 1, 2 (blue, green, red)
  std::int32_t flats = 0;
  std::int32_t flatDarks = 0;
  std::int32_t biasFrames = 0;
  double darkExposure = 1;         // the darks' exposure over the lights'
  // What a capture program writes into every FITS frame: nothing unless the
  // lights' exposure is given; the darks' sensor temperature, the lights'
  // unless given.
  double exposureSeconds = 0;
  double darkCelsius = CaptureCelsius;

  // Outliers and changes through the night: none unless asked for.
  std::int32_t trailLight = -1;    // index of a light crossed by a satellite, or -1
  std::int32_t cosmics = 0;        // cosmic-ray hits over the lights
  double skyRamp = 0;              // the sky's rise from the first light to the last, a fraction
  double sharpestSeeing = 0;       // FWHM range of the lights' seeing, pixels; 0: the default range
  double softestSeeing = 0;
  std::int32_t flipFrom = -1;      // lights from this index on are turned by 180 degrees, or -1
  std::int32_t occludedLights = 0; // lights seen past an obstacle fixed to the telescope
  double occluderTransmission = 0; // the light it lets through
  double occludedFraction = 0;     // the share of the sensor's columns it stands before, from the left
  bool crossingTrails = false;     // trails of six lights about one canvas point
  double crossingX = 0;
  double crossingY = 0;
  std::int32_t cloudedLights = 0;  // lights seen through thin cloud
  double thickestCloud = 0;        // the range of the clouds' transparency
  double thinnestCloud = 0;
  std::int32_t blurredLights = 0;  // lights of a worse seeing than the others'
  double blurredSeeing = 0;        // their seeing's FWHM, pixels
  std::int32_t trailedLights = 0;  // lights whose stars the guiding trails
  double trailingLength = 0;       // the trail's length, pixels

  // A DNG night's camera: its black level (a tag only: the photosites are
  // the FITS mosaic's), the white level its photosites are clipped at, and
  // the masked columns and rows before the visible area.
  std::int32_t dngBlackLevel = 0;
  std::int32_t dngWhiteLevel = 65535;
  std::int32_t dngMarginLeft = 0;
  std::int32_t dngMarginTop = 0;
};

// Crossing trails: four lights with one trail each through the canvas point,
// 45 degrees apart, and two lights with two parallel trails each.
constexpr std::int32_t CrossedLights = 4;
constexpr std::int32_t TwinTrailedLights = 2;

// Small, fast and reproducible: splitmix64 with a Box-Muller normal.
struct RandomStream {
  std::uint64_t state = 0;
  bool hasSpare = false;
  double spare = 0;
};

void SeedRandomStream(std::uint64_t seed, std::uint64_t streamId, RandomStream* stream);
std::uint64_t NextRandomBits(RandomStream* stream);
double NextUniform(RandomStream* stream);  // in [0, 1)
double NextNormal(RandomStream* stream);

// Everything about the night but the noise: shifts, seeing, stars, defects, glow.
void DesignSampleNight(const SkyOptions& options, SkyTruth* truth);

// What every frame shares, row after row: the dark current of every sensor
// pixel in a dark of the lights' exposure, ADU, and the light the optics let
// through to it (empty without vignetting or dust).
struct SensorMaps {
  std::vector<float> darkCurrent;
  std::vector<float> response;
};

void MakeSensorMaps(const SkyTruth& truth, SensorMaps* maps);

// The kinds of frame, in the order their jobs are numbered.
enum class FrameRole { Light, Dark, Flat, FlatDark, Bias };

// One frame as the camera records it: whole ADU from 0 to the converter's
// limit, sample (p, x, y) at index (p * height + y) * width + x.
void RenderFrame(const SkyTruth& truth, const SensorMaps& maps, FrameRole role, std::int32_t index,
                 std::vector<float>* samples);

// Writes every frame, the four lists and "truth.txt" into the output folder.
// On failure names the file that could not be written.
bool WriteSampleNight(const SkyOptions& options, const SkyTruth& truth, std::string* failedFile);
