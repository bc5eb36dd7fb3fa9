// The rejection's decision at one canvas pixel and plane. The frames that
// reach the pixel each give one value there (their bilinear shares over their
// weights, normalised); in ascending order, those values go to the method's
// estimator, which returns the range of them that is kept. Every method
// refuses values from the ends of that order only, so a kept set is always
// a run [first, end) of the sorted values, and a value is kept exactly when it
// lies between the run's first and last values.
#pragma once

#include <cstdint>
#include <vector>

enum class RejectionMethod { None, Sigma, Winsorized, LinearFit, Percentile, Esd, MinMax };

// The run of sorted values kept: [first, end).
struct KeptRange {
  std::int32_t first = 0;
  std::int32_t end = 0;
};

// The generalized extreme Studentized deviate test's critical values,
// computed once for a run: for every count n of values from 1 to mostValues,
// the most outliers it may find, floor(outlierFraction x n), and the critical
// value lambda_i of each step i of the test.
struct EsdTable {
  std::int32_t mostValues = 0;
  float outlierFraction = 0.3f;
  float significance = 0.05f;
  std::vector<float> critical;  // row n (from 1) holds lambda_1 .. lambda_r(n); see EsdCritical
};

// What a run's method is told: the two kappas of the clipping methods, the
// two fractions of percentile clipping, the extremes of minmax and the ESD table.
struct EstimatorSettings {
  RejectionMethod method = RejectionMethod::None;
  float kappaLow = 3.0f;
  float kappaHigh = 3.0f;
  float percentileLow = 0.2f;
  float percentileHigh = 0.2f;
  std::int32_t extremes = 1;
  const EsdTable* esd = nullptr;
};

// Below this many values at a pixel, a method keeps them all (the mean there).
std::int32_t FewestValuesJudged(const EstimatorSettings& settings);

// The kept run of count sorted, finite values (count >= 0) for the method;
// every value kept below FewestValuesJudged and for None.
KeptRange KeptValues(const EstimatorSettings& settings, const float* sorted, std::int32_t count);

// Each method's estimator (count at least FewestValuesJudged for it).
// Sigma: kappa-sigma clipping about the median, iterated until nothing changes (at most 10 rounds).
KeptRange SigmaClipped(const float* sorted, std::int32_t count, float kappaLow, float kappaHigh);
// Winsorized sigma clipping: the spread re-estimated on values clamped at
// the median +- 1.5 sigma (times 1.134) until it settles, then kappa-sigma
// clipping about the median with it; iterated until nothing changes.
KeptRange WinsorizedClipped(const float* sorted, std::int32_t count, float kappaLow, float kappaHigh);
// Linear-fit clipping: a straight line fitted to the sorted values against
// their ranks, the end values farther from it than kappa times the mean
// absolute deviation refused, iterated.
KeptRange LinearFitClipped(const float* sorted, std::int32_t count, float kappaLow, float kappaHigh);
// Percentile clipping: values below median x (1 - low) or above median x (1 + high) refused, one pass.
KeptRange PercentileClipped(const float* sorted, std::int32_t count, float low, float high);
// The generalized ESD test with the run's table.
KeptRange EsdClipped(const float* sorted, std::int32_t count, const EsdTable& table);
// The extremes lowest and extremes highest values refused.
KeptRange MinMaxClipped(std::int32_t count, std::int32_t extremes);

// The table for counts of values up to mostValues; false when it cannot be
// held (mostValues beyond what 64-bit sizes allow).
bool BuildEsdTable(std::int32_t mostValues, float outlierFraction, float significance, EsdTable* table);
// lambda_i for n values (1 <= i <= floor(outlierFraction x n)).
float EsdCritical(const EsdTable& table, std::int32_t n, std::int32_t i);
