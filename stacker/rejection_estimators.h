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

// The most rounds of a clipping method, and of the winsorized spread's steps.
constexpr std::int32_t MostRounds = 10;

// The winsorized spread: values clamped at 1.5 sigma from the median, and the
// clamped values' standard deviation over that of a normal sample clamped at
// 1.5 sigma (about 0.8823), so that it estimates sigma itself.
constexpr double WinsorizedClamp = 1.5;
constexpr double WinsorizedConsistency = 1.134;
constexpr double WinsorizedSettled = 0.0005;

// Sums of deviations from a centre, from which a mean and a variance follow
// without the cancellation of raw sums of values near 65535.
struct Deviations {
  double sum = 0.0;
  double squares = 0.0;
  std::int32_t count = 0;
};

inline void AddDeviation(double deviation, Deviations* sums) {
  sums->sum += deviation;
  sums->squares += deviation * deviation;
  ++sums->count;
}

inline void RemoveDeviation(double deviation, Deviations* sums) {
  sums->sum -= deviation;
  sums->squares -= deviation * deviation;
  --sums->count;
}

// The variance with n - 1 divisor (0 for fewer than two values; never below 0,
// which rounding could give after deviations are removed).
inline double VarianceOf(const Deviations& sums) {
  if (sums.count < 2) return 0.0;
  const double variance = (sums.squares - sums.sum * sums.sum / sums.count) / (sums.count - 1);
  return variance > 0.0 ? variance : 0.0;
}

// The run of sorted values kept: [first, end).
struct KeptRange {
  std::int32_t first = 0;
  std::int32_t end = 0;
};

// The generalized extreme Studentized deviate test's critical values,
// computed once for a run. The critical value of step i among n values,
// lambda_i = (n - i) t / sqrt((n - i - 1 + t^2)(n - i + 1)), t the Student t
// quantile of 1 - significance / (2 (n - i + 1)) with n - i - 1 degrees of
// freedom, depends on n - i alone, the count of values the step leaves: the
// table holds one value per such count, critical[n - i] (from 2 to
// mostValues - 1; 0 and 1 unused), mostValues + 1 floats: 400 kB for 100 000
// lights, at most 64 MiB (16 Mi values). The test looks at up to
// floor(outlierFraction x n) outliers among n values, never leaving fewer than two.
struct EsdTable {
  std::int32_t mostValues = 0;
  float outlierFraction = 0.3f;
  float significance = 0.05f;
  std::vector<float> critical;  // indexed by the count of values a step leaves; see EsdCritical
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

// Below this many values at a pixel, a method keeps them all (the mean there):
// 3 for sigma, winsorized, linear fit (a line through two values leaves no
// residual) and percentile; for ESD the fewest n, at least
// 3, with floor(outlierFraction x n) >= 1; 2 extremes + 1 for minmax, and at
// least 3; None never judges (the largest count).
std::int32_t FewestValuesJudged(const EstimatorSettings& settings);

// The kept run of count sorted, finite values (count >= 0) for the method;
// every value kept below FewestValuesJudged and for None (and for ESD without
// a table, or with more values than its table's). The run is widened over the
// values equal to its end values, which the stack keeps with them, so that it
// holds exactly the values kept; it is never empty for a count above 0.
KeptRange KeptValues(const EstimatorSettings& settings, const float* sorted, std::int32_t count);

// Each method's estimator (count at least FewestValuesJudged for it). Means
// and spreads are summed in double as deviations from the kept run's median;
// a kept run never falls below one value, whatever the settings.

// Sigma: rounds of clipping about the median, at most 10, until a round
// refuses nothing or fewer than 3 values are kept. In a round, m is the kept
// run's median (MedianOfSorted) and s its values' standard deviation (divisor
// n - 1); values below m - kappaLow s are refused from the low end, values
// above m + kappaHigh s from the high end.
KeptRange SigmaClipped(const float* sorted, std::int32_t count, float kappaLow, float kappaHigh);
// Winsorized sigma: rounds as sigma's, with a spread that outliers pull less.
// In a round, m is the kept run's median and s starts as its values' standard
// deviation; then, at most 10 times and until s changes by less than
// 0.0005 s: the values clamped into [m - 1.5 s, m + 1.5 s], s = 1.134 times
// the clamped values' standard deviation (about 1 / 0.8823, the standard
// deviation of a normal sample clamped at 1.5 sigma). Values beyond m - kappaLow s and
// m + kappaHigh s are then refused as sigma's are.
KeptRange WinsorizedClipped(const float* sorted, std::int32_t count, float kappaLow, float kappaHigh);
// Linear fit: the least-squares line value = a + b rank through the kept
// run's (rank, value) pairs, ranks as indices into the sorted values; the
// spread sigma is the residuals' mean absolute value times 6.8997: a large
// normal sample's sorted values lie on an S curve whose mean absolute residual
// about that line is 0.14493 times the values' own standard deviation (0.203,
// 0.183, 0.164, 0.147 at 10, 20, 40, 200 values: there sigma is overestimated
// a little, on the side of keeping), so that a kappa means about what it means
// for the other methods. End values whose residual is below -kappaLow sigma
// are refused from the low end, those above kappaHigh sigma from the high end;
// the line is fitted again to the values kept until nothing changes, at most
// 10 rounds, while 3 values are kept. An outlier tilts the line and swells
// the residuals of every other value with it: at kappa 3, a single outlier,
// however far, is refused from about 60 values on, never at 40 or fewer.
KeptRange LinearFitClipped(const float* sorted, std::int32_t count, float kappaLow, float kappaHigh);
// Percentile: m the median; values below m - low |m| or above m + high |m|
// refused, one pass.
KeptRange PercentileClipped(const float* sorted, std::int32_t count, float low, float high);
// The generalized ESD test (Rosner 1983) with the run's table (count at most
// its mostValues): r = floor(outlierFraction x count) steps, never leaving
// fewer than two values; step i takes the remaining values' mean and standard
// deviation (divisor n - 1), R_i = the largest |value - mean| / deviation,
// always at an end of the remaining run (the high end on a tie), and removes
// that end value. The outliers are the values the first k steps removed, k the
// last step with R_i > lambda_i (none when there is none); the steps stop early
// when the remaining values are all equal.
KeptRange EsdClipped(const float* sorted, std::int32_t count, const EsdTable& table);
// Minmax: [extremes, count - extremes) when count > 2 extremes, otherwise
// everything kept.
KeptRange MinMaxClipped(std::int32_t count, std::int32_t extremes);

// The table for counts of values up to mostValues (its size in EsdTable);
// false, the table untouched, when it would take more than 64 MiB, or for a
// negative mostValues, or an outlier fraction or significance outside (0, 1).
// The t quantiles come from the regularized incomplete beta function by its
// continued fraction, inverted by Newton's steps within a bisected bracket,
// in double; 0.26 s for 100 000 values.
bool BuildEsdTable(std::int32_t mostValues, float outlierFraction, float significance, EsdTable* table);
// lambda_i for n values (1 <= i <= floor(outlierFraction x n), n - i >= 2,
// n <= the table's mostValues).
float EsdCritical(const EsdTable& table, std::int32_t n, std::int32_t i);
