#include "dark_scale.h"

#include "image_lists.h"
#include "pixel_arithmetic.h"
#include "robust_statistics.h"
#include "stored_image.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// A photosite counts when the darks' excess stands out of its neighbours' by
// more than this many times its own noise: that noise then biases K by less
// than 1 / 100 of itself.
constexpr double StandingOut = 10.0;
// A dark or light level this close to where the camera clips may hold clipped
// samples, whose excess is too small: such a photosite measures nothing.
constexpr double ClippingMargin = 0.8;
// The lights K is measured on, from the first: the few hot photosites of one
// frame leave K a shot noise of about 0.01, sixteen frames a quarter of it.
constexpr std::int32_t MeasuringLights = 16;
// One photosite in SpreadSampling is enough for the darks' spread.
constexpr std::int64_t SpreadSampling = 7;
// A photosite whose light departs from the first fit by more than this many
// times the residuals' robust spread holds something else as well (a star's
// edge, a cosmic ray): it is left out of the second fit.
constexpr double ResidualCut = 3.0;

// What the masters hold at the sensor's pixels: the darks' excess over the bias.
struct DarkExcess {
  const FloatImage* darkSums = nullptr;
  std::int64_t darkCount = 0;
  const FloatImage* biasMeans = nullptr;
  std::int32_t column = 0;  // the sensor's first canvas cell
  std::int32_t row = 0;
  std::int32_t width = 0;   // the sensor's size
  std::int32_t height = 0;
  // Photosites of one colour lie step columns and rows apart: 1, or 2 on a
  // raw mosaic, whose photosites hold a sample of their own colour alone.
  std::int32_t step = 1;
  ColourFilter filter;
};

// Whether plane p of sensor pixel (x, y) holds a sample.
bool HoldsSample(const DarkExcess& dark, std::int32_t x, std::int32_t y, int p) {
  return !dark.filter.mosaic || FilterPlane(dark.filter, x, y) == p;
}

double DarkLevelAt(const DarkExcess& dark, std::int32_t x, std::int32_t y, int p) {
  return DarkMean(PixelAt(dark.darkSums, dark.column + x, dark.row + y)[p], dark.darkCount);
}

double BiasAt(const DarkExcess& dark, std::int32_t x, std::int32_t y, int p) {
  return PixelAt(dark.biasMeans, dark.column + x, dark.row + y)[p];
}

// The mean of the two middle values of eight (the median and the value just
// below it), not the median alone: an even count's median is the upper middle
// value, which stands above the neighbours' level by a share of their noise,
// so that the darks' and the lights' contrasts come out too small each by its
// own noise's share. On generated nights whose darks have twice the lights'
// exposure (truth 0.55), the upper middle value chose K about 0.009 too small,
// the lower one 0.009 too large, their mean within 0.0064. The values are
// reordered.
double MiddleOfEight(double* values) {
  const double upper = MedianOf(values, 8);
  return 0.5 * (*std::max_element(values, values + 4) + upper);
}

// What sensor pixel (x, y) holds above the middle of the eight of its colour
// around it, in plane p, so that the sky, the glow and smooth gradients drop
// out: of levelAt(x, y) less the bias.
template <typename LevelAt>
double ContrastAt(const DarkExcess& dark, std::int32_t x, std::int32_t y, int p, const LevelAt& levelAt) {
  double around[8];
  int n = 0;
  for (std::int32_t dy = -1; dy <= 1; ++dy) {
    for (std::int32_t dx = -1; dx <= 1; ++dx) {
      if (dx == 0 && dy == 0) continue;
      const std::int32_t i = x + dx * dark.step;
      const std::int32_t j = y + dy * dark.step;
      around[n++] = levelAt(i, j) - BiasAt(dark, i, j, p);
    }
  }
  return levelAt(x, y) - BiasAt(dark, x, y, p) - MiddleOfEight(around);
}

double ExcessContrastAt(const DarkExcess& dark, std::int32_t x, std::int32_t y, int p) {
  return ContrastAt(dark, x, y, p, [&](std::int32_t i, std::int32_t j) { return DarkLevelAt(dark, i, j, p); });
}

// A photosite where the darks' excess stands out, and what the lights showed there.
struct StandingPhotosite {
  std::int32_t x = 0;
  std::int32_t y = 0;
  int plane = 0;
  double excess = 0.0;  // the darks' contrast
};

struct Measure {
  double excess = 0.0;
  double light = 0.0;
};

// The photosites away from the sensor's border whose darks' contrast stands
// out of its own robust noise, and is clear of the clipping.
std::vector<StandingPhotosite> StandingPhotosites(const DarkExcess& dark, double unclipped) {
  std::vector<double> contrasts;
  std::int64_t visited = 0;
  const std::int32_t step = dark.step;
  for (std::int32_t y = step; y + step < dark.height; ++y) {
    for (std::int32_t x = step; x + step < dark.width; ++x) {
      for (int p = 0; p < PlaneCount; ++p) {
        if (!HoldsSample(dark, x, y, p)) continue;
        if (visited++ % SpreadSampling == 0) contrasts.push_back(ExcessContrastAt(dark, x, y, p));
      }
    }
  }
  // A floor under the spread, for darks without noise (generated, or one frame
  // copied); a sensor too small to sample has no standing photosite either.
  const double spread = contrasts.empty() ? 0.0 : MadSigmaAbout(contrasts.data(), contrasts.size(), 0.0);
  const double least = std::max(spread, 1e-3) * StandingOut;
  std::vector<StandingPhotosite> standing;
  for (std::int32_t y = step; y + step < dark.height; ++y) {
    for (std::int32_t x = step; x + step < dark.width; ++x) {
      for (int p = 0; p < PlaneCount; ++p) {
        if (!HoldsSample(dark, x, y, p)) continue;
        const double excess = ExcessContrastAt(dark, x, y, p);
        if (std::fabs(excess) > least && DarkLevelAt(dark, x, y, p) < unclipped) standing.push_back({x, y, p, excess});
      }
    }
  }
  return standing;
}

// Each standing photosite's measure on one light, where the light is clear of the clipping.
void MeasureOnLight(const DarkExcess& dark, const std::vector<StandingPhotosite>& standing, const FloatImage& light,
                    double unclipped, std::vector<Measure>* measures) {
  for (const StandingPhotosite& site : standing) {
    if (site.x + dark.step >= light.width || site.y + dark.step >= light.height) continue;
    const auto lightAt = [&](std::int32_t i, std::int32_t j) {
      return static_cast<double>(PixelAt(&light, i, j)[site.plane]);
    };
    if (!(lightAt(site.x, site.y) < unclipped)) continue;
    const double contrast = ContrastAt(dark, site.x, site.y, site.plane, lightAt);
    if (std::isfinite(contrast) && std::isfinite(site.excess)) measures->push_back({site.excess, contrast});
  }
}

// Reads light `name` whole into light (allocated at its size).
Failure ReadLight(const std::string& name, FloatImage* light, float* clippedLevel) {
  StoredImage image;
  Failure failure = OpenStoredMosaic(name.c_str(), &image);
  if (Failed(failure)) return failure;
  if (!AllocateImage(image.layout.width, image.layout.height, light)) {
    CloseStoredImage(&image);
    return FailureOf(FileError::OutOfMemory, "");
  }
  *clippedLevel = image.layout.clippedLevel;
  const bool read = ReadWholeImage(image, light);
  CloseStoredImage(&image);
  return read ? Failure{} : FailureOf(FileError::Truncated, name.c_str());
}

// The first lights' names, up to MeasuringLights.
Failure FirstLights(const CalibrationSettings& settings, std::vector<std::string>* names) {
  std::FILE* list = nullptr;
  const Failure failure = OpenImageList(settings.lightList, &list);
  if (Failed(failure)) return failure;
  std::string name;
  while (static_cast<std::int32_t>(names->size()) < MeasuringLights && ReadNextName(list, &name)) {
    names->push_back(name);
  }
  std::fclose(list);
  return Failure{};
}

// Least squares of the light's contrast on the darks' contrast through 0.
double FittedScale(const std::vector<Measure>& measures) {
  double product = 0.0;
  double square = 0.0;
  for (const Measure& measure : measures) {
    product += measure.excess * measure.light;
    square += measure.excess * measure.excess;
  }
  return square > 0.0 ? product / square : std::nan("");
}

double FittedScaleWithoutStrays(std::vector<Measure>* measures) {
  const double first = FittedScale(*measures);
  if (std::isnan(first)) return first;
  std::vector<double> residuals;
  for (const Measure& measure : *measures) residuals.push_back(std::fabs(measure.light - first * measure.excess));
  // The first fit had measures, so there are residuals.
  const double cut = ResidualCut * MadToSigma * MedianOf(residuals.data(), residuals.size());
  std::erase_if(*measures,
                [first, cut](const Measure& measure) { return std::fabs(measure.light - first * measure.excess) > cut; });
  const double second = FittedScale(*measures);
  return second;
}

}  // namespace

Failure ChooseDarkScale(const CalibrationSettings& settings, const CanvasGeometry& geometry,
                        const FloatImage& darkSums, std::int64_t darkCount, const FloatImage& biasMeans,
                        float* scale, bool* measured) {
  *scale = 1.0f;
  *measured = false;
  std::vector<std::string> names;
  Failure failure = FirstLights(settings, &names);
  if (Failed(failure) || names.empty() || darkCount == 0) return failure;
  const DarkExcess dark{&darkSums, darkCount, &biasMeans, -geometry.minShiftX, -geometry.minShiftY,
                        geometry.sensorWidth, geometry.sensorHeight, geometry.filter.mosaic ? 2 : 1,
                        geometry.filter};
  FloatImage light;
  float clippedLevel = 0.0f;
  std::vector<Measure> measures;
  std::vector<StandingPhotosite> standing;
  for (const std::string& name : names) {
    failure = ReadLight(name, &light, &clippedLevel);
    if (Failed(failure)) return failure;
    const double unclipped = ClippingMargin * clippedLevel;
    if (standing.empty() && measures.empty()) standing = StandingPhotosites(dark, unclipped);
    MeasureOnLight(dark, standing, light, unclipped, &measures);
  }
  const double fitted = FittedScaleWithoutStrays(&measures);
  if (std::isnan(fitted)) return Failure{};
  *scale = static_cast<float>(std::clamp(fitted, 0.0, static_cast<double>(LargestChosenDarkScale)));
  *measured = true;
  return Failure{};
}
