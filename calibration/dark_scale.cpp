#include "dark_scale.h"

#include "image_lists.h"
#include "pixel_arithmetic.h"
#include "stored_image.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// A pixel pair counts when the excess changes by more than this many times
// its own noise from one pixel to the next: its noise then biases K by less
// than 1 / 400 of itself.
constexpr double StandingOut = 20.0;
// Robust spread of a difference of two samples from its median absolute value.
constexpr double MadToSigma = 1.4826;

Failure ReadFirstLight(const CalibrationSettings& settings, FloatImage* light, std::string* name) {
  std::FILE* list = nullptr;
  Failure failure = OpenImageList(settings.lightList, &list);
  if (Failed(failure)) return failure;
  const bool listed = ReadNextName(list, name);
  std::fclose(list);
  if (!listed) return Failure{};
  StoredImage image;
  failure = OpenStoredImage(name->c_str(), &image);
  if (Failed(failure)) return failure;
  if (!AllocateImage(image.layout.width, image.layout.height, light)) {
    CloseStoredImage(&image);
    return FailureOf(FileError::OutOfMemory, "");
  }
  const bool read = ReadWholeImage(image, light);
  CloseStoredImage(&image);
  return read ? Failure{} : FailureOf(FileError::Truncated, name->c_str());
}

// Calls take(excessChange, lightChange) for every horizontal pair of the
// light's pixels, plane by plane, whose changes are numbers: the darks'
// excess over the bias, and the light less the bias, at this pixel less at its
// right neighbour.
template <typename Take>
void VisitPairs(const FloatImage& light, const CanvasGeometry& geometry, const FloatImage& darkSums,
                std::int64_t darkCount, const FloatImage& biasMeans, const Take& take) {
  const std::int32_t column = -geometry.minShiftX;
  const std::int32_t row = -geometry.minShiftY;
  for (std::int32_t y = 0; y < light.height; ++y) {
    for (std::int32_t x = 0; x + 1 < light.width; ++x) {
      for (int p = 0; p < PlaneCount; ++p) {
        const double bias0 = PixelAt(&biasMeans, column + x, row + y)[p];
        const double bias1 = PixelAt(&biasMeans, column + x + 1, row + y)[p];
        const double dark0 = DarkMean(PixelAt(&darkSums, column + x, row + y)[p], darkCount);
        const double dark1 = DarkMean(PixelAt(&darkSums, column + x + 1, row + y)[p], darkCount);
        const double excessChange = (dark0 - bias0) - (dark1 - bias1);
        const double lightChange = (PixelAt(&light, x, y)[p] - bias0) - (PixelAt(&light, x + 1, y)[p] - bias1);
        if (std::isfinite(excessChange) && std::isfinite(lightChange)) take(excessChange, lightChange);
      }
    }
  }
}

// One pair in SpreadSampling of every plane is enough for the spread.
constexpr std::int64_t SpreadSampling = 7;

double SpreadOfChanges(const FloatImage& light, const CanvasGeometry& geometry, const FloatImage& darkSums,
                       std::int64_t darkCount, const FloatImage& biasMeans) {
  std::vector<double> sizes;
  std::int64_t visited = 0;
  VisitPairs(light, geometry, darkSums, darkCount, biasMeans, [&](double excessChange, double) {
    if (visited++ % SpreadSampling == 0) sizes.push_back(std::fabs(excessChange));
  });
  if (sizes.empty()) return 0.0;
  const auto middle = sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2);
  std::nth_element(sizes.begin(), middle, sizes.end());
  return MadToSigma * *middle;
}

}  // namespace

Failure ChooseDarkScale(const CalibrationSettings& settings, const CanvasGeometry& geometry,
                        const FloatImage& darkSums, std::int64_t darkCount, const FloatImage& biasMeans,
                        float* scale, bool* measured) {
  *scale = 1.0f;
  *measured = false;
  FloatImage light;
  std::string name;
  const Failure failure = ReadFirstLight(settings, &light, &name);
  if (Failed(failure) || light.width == 0 || darkCount == 0) return failure;
  // A floor under the spread, for darks without noise (generated, or one frame copied).
  const double least = std::max(SpreadOfChanges(light, geometry, darkSums, darkCount, biasMeans), 1e-3) * StandingOut;
  double product = 0.0;
  double square = 0.0;
  VisitPairs(light, geometry, darkSums, darkCount, biasMeans, [&](double excessChange, double lightChange) {
    if (std::fabs(excessChange) <= least) return;
    product += excessChange * lightChange;
    square += excessChange * excessChange;
  });
  if (!(square > 0.0)) return Failure{};
  *scale = static_cast<float>(std::clamp(product / square, 0.0, static_cast<double>(LargestChosenDarkScale)));
  *measured = true;
  return Failure{};
}
