// A sample night for the stacker: a star field with an extended glow, seen
// through a sensor with bias, dark current, read and shot noise, hot pixels
// and a dead column; light frames at known sub-pixel shifts and dark frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sky_truth.h"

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
  std::string format = "mixed";
  std::uint64_t seed = 1;
};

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

// Dark current of every sensor pixel in the darks, ADU, row after row.
void MakeDarkCurrentMap(const SkyTruth& truth, std::vector<float>* darkCurrent);

// One frame as the camera records it: whole ADU from 0 to the converter's
// limit, sample (p, x, y) at index (p * height + y) * width + x.
void RenderLightFrame(const SkyTruth& truth, const std::vector<float>& darkCurrent, std::int32_t index,
                      std::vector<float>* samples);
void RenderDarkFrame(const SkyTruth& truth, const std::vector<float>& darkCurrent, std::int32_t index,
                     std::vector<float>* samples);

// Writes every frame, the four lists and "truth.txt" into the output folder.
// On failure names the file that could not be written.
bool WriteSampleNight(const SkyOptions& options, const SkyTruth& truth, std::string* failedFile);
