// The rejection's estimators over one pixel's sorted values. They run once per
// canvas pixel and plane: no allocation, sums over a run in double as
// deviations from its median (values near 65535 with spreads of a few units),
// and only the four operations and square roots in the per-pixel code, so that
// every machine keeps the same values.
#include "rejection_estimators.h"

#include "robust_statistics.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace {

constexpr std::int32_t NeverJudged = std::numeric_limits<std::int32_t>::max();
// A median and a spread with n - 1 divisor that means something.
constexpr std::int32_t FewestForSpread = 3;

// The residuals of a normal sample's sorted values about their line over the
// ranks: the line of the normal quantile z over its probability u has the
// slope 12 E[z u] = 6 / sqrt(pi), and the mean absolute residual about it is
// 0.14493 sigma (numerically; 0.203, 0.183, 0.164, 0.147 for 10, 20, 40, 200
// values, where the end values' noise adds to the curve's). The mean absolute
// residual over that estimates the values' own sigma, so that a kappa means
// about what it means for the other methods (a little more at small counts, on
// the side of keeping). The residuals' standard deviation would do the same on
// clean samples, but it lets a far outlier's own residual swell it so much that
// nothing is refused below about 200 values.
constexpr double LinearFitSpreadScale = 6.8997;  // 1 / 0.14493

// The largest table the ESD test keeps: 16 Mi values.
constexpr std::int64_t EsdTableMostBytes = std::int64_t{64} << 20;

std::int32_t Count(KeptRange run) { return run.end - run.first; }

float MedianOfRun(const float* sorted, KeptRange run) {
  return MedianOfSorted(sorted + run.first, static_cast<std::size_t>(Count(run)));
}

Deviations DeviationsAbout(const float* sorted, KeptRange run, double centre) {
  Deviations sums;
  for (std::int32_t k = run.first; k < run.end; ++k) AddDeviation(sorted[k] - centre, &sums);
  return sums;
}

double StandardDeviationAbout(const float* sorted, KeptRange run, double centre) {
  return std::sqrt(VarianceOf(DeviationsAbout(sorted, run, centre)));
}

// Values below low refused from the low end, above high from the high end; at
// least one value stays (every caller's bounds hold the run's median, so this
// only matters for meaningless settings). True when a value was refused.
bool RefuseOutside(const float* sorted, double low, double high, KeptRange* run) {
  const KeptRange before = *run;
  while (Count(*run) > 1 && sorted[run->first] < low) ++run->first;
  while (Count(*run) > 1 && sorted[run->end - 1] > high) --run->end;
  return run->first != before.first || run->end != before.end;
}

// The winsorized spread of the run about its median, from the sums of its
// values' deviations from it. The clamped values differ from the values only
// in the two tails beyond the clamp, which lie at the run's ends and on either
// side of the median: each step corrects the run's sums for those alone.
double WinsorizedSpread(const float* sorted, KeptRange run, double median, const Deviations& values) {
  double spread = std::sqrt(VarianceOf(values));
  for (std::int32_t step = 0; step < MostRounds && spread > 0.0; ++step) {
    const double low = median - WinsorizedClamp * spread;
    const double high = median + WinsorizedClamp * spread;
    Deviations clamped = values;
    for (std::int32_t k = run.first; sorted[k] < low; ++k) {
      RemoveDeviation(sorted[k] - median, &clamped);
      AddDeviation(low - median, &clamped);
    }
    for (std::int32_t k = run.end - 1; sorted[k] > high; --k) {
      RemoveDeviation(sorted[k] - median, &clamped);
      AddDeviation(high - median, &clamped);
    }
    const double next = WinsorizedConsistency * std::sqrt(VarianceOf(clamped));
    const bool settled = std::fabs(next - spread) < WinsorizedSettled * spread;
    spread = next;
    if (settled) break;
  }
  return spread;
}

// The least-squares line through the run's (rank, value) pairs, as deviations
// from the run's median at the run's middle rank.
struct RankLine {
  double median = 0.0;
  double middleRank = 0.0;
  double atMiddle = 0.0;
  double slope = 0.0;
};

RankLine FitRankLine(const float* sorted, KeptRange run) {
  RankLine line;
  line.median = MedianOfRun(sorted, run);
  line.middleRank = 0.5 * (static_cast<double>(run.first) + static_cast<double>(run.end - 1));
  double sum = 0.0;
  double products = 0.0;
  for (std::int32_t k = run.first; k < run.end; ++k) {
    const double deviation = sorted[k] - line.median;
    sum += deviation;
    products += (k - line.middleRank) * deviation;
  }
  // The sum of the squared ranks about the middle one: n (n^2 - 1) / 12.
  const double n = Count(run);
  const double rankSquares = n * (n * n - 1.0) / 12.0;
  line.atMiddle = sum / n;
  line.slope = products / rankSquares;
  return line;
}

double ResidualAt(const float* sorted, const RankLine& line, std::int32_t rank) {
  return (sorted[rank] - line.median) - (line.atMiddle + line.slope * (rank - line.middleRank));
}

// The residuals' mean absolute value.
double MeanAbsoluteResidual(const float* sorted, KeptRange run, const RankLine& line) {
  double sum = 0.0;
  for (std::int32_t k = run.first; k < run.end; ++k) sum += std::fabs(ResidualAt(sorted, line, k));
  return sum / Count(run);
}

// The most outliers the ESD test looks for among n values: floor(fraction x n),
// and never more than leave two values (the t quantile's degrees of freedom).
std::int32_t EsdMostOutliers(float outlierFraction, std::int32_t n) {
  const double most = std::floor(static_cast<double>(outlierFraction) * n);
  if (!(most >= 1.0) || n < FewestForSpread) return 0;
  return most < n - 2 ? static_cast<std::int32_t>(most) : n - 2;
}

std::int32_t EsdFewestJudged(float outlierFraction) {
  if (!(outlierFraction > 0.0f)) return NeverJudged;
  // floor(fraction x n) reaches 1 about n = 1 / fraction; the product's
  // rounding may put the first such n one off either way.
  const double guess = std::ceil(1.0 / outlierFraction);
  std::int32_t n = guess < FewestForSpread ? FewestForSpread
                   : guess >= NeverJudged  ? NeverJudged
                                           : static_cast<std::int32_t>(guess);
  while (n > FewestForSpread && EsdMostOutliers(outlierFraction, n - 1) >= 1) --n;
  while (n < NeverJudged && EsdMostOutliers(outlierFraction, n) < 1) ++n;
  return n;
}

// The Student t distribution, for the ESD table only.

double LogBeta(double a, double b) { return std::lgamma(a) + std::lgamma(b) - std::lgamma(a + b); }

// The continued fraction of I_x(a, b) (x^a y^b / (a B(a, b)) over it), by the
// modified Lentz method: 1 + d1 / (1 + d2 / (1 + ...)) with
// d(2m) = m (b - m) x / ((a + 2m - 1)(a + 2m)) and
// d(2m+1) = -(a + m)(a + b + m) x / ((a + 2m)(a + 2m + 1)).
// It converges quickly for x below (a + 1) / (a + b + 2).
double BetaContinuedFraction(double x, double a, double b) {
  constexpr double tiny = 1e-300;
  constexpr double precision = 1e-15;
  double value = 1.0;
  double c = 1.0;
  double d = 0.0;
  for (int term = 1; term <= 100000; ++term) {
    const int m = term / 2;
    const double numerator = term % 2 == 0 ? m * (b - m) * x / ((a + 2 * m - 1) * (a + 2 * m))
                                           : -(a + m) * (a + b + m) * x / ((a + 2 * m) * (a + 2 * m + 1));
    d = 1.0 + numerator * d;
    if (std::fabs(d) < tiny) d = tiny;
    c = 1.0 + numerator / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1.0 / d;
    const double change = c * d;
    value *= change;
    if (std::fabs(change - 1.0) < precision) break;
  }
  return value;
}

// The regularized incomplete beta function I_x(a, b), given x and y = 1 - x
// each to full precision, on the side of I_x(a, b) = 1 - I_y(b, a) where its
// continued fraction converges.
double RegularizedIncompleteBeta(double x, double y, double a, double b) {
  if (x <= 0.0) return 0.0;
  if (y <= 0.0) return 1.0;
  const bool direct = x < (a + 1.0) / (a + b + 2.0);
  const double logX = x < 0.5 ? std::log(x) : std::log1p(-y);
  const double logY = y < 0.5 ? std::log(y) : std::log1p(-x);
  const double front = std::exp(a * logX + b * logY - LogBeta(a, b));
  if (direct) return front / (a * BetaContinuedFraction(x, a, b));
  return 1.0 - front / (b * BetaContinuedFraction(y, b, a));
}

// P(T > t) for t >= 0 and nu degrees of freedom: I_x(nu / 2, 1 / 2) / 2 with x = nu / (nu + t^2).
double StudentUpperTail(double t, double nu) {
  const double ratio = t * t / nu;
  return 0.5 * RegularizedIncompleteBeta(1.0 / (1.0 + ratio), ratio / (1.0 + ratio), 0.5 * nu, 0.5);
}

// The t value whose upper tail is tail (0 < tail < 1/2): Newton's steps on the
// tail, with the density as its slope, kept inside a bracket that bisection
// narrows whenever a step would leave it.
double StudentUpperQuantile(double tail, double nu) {
  const double logDensityScale = -LogBeta(0.5 * nu, 0.5) - 0.5 * std::log(nu);
  double low = 0.0;
  double high = 1.0;
  while (StudentUpperTail(high, nu) > tail) {
    low = high;
    high *= 2.0;
  }
  double t = 0.5 * (low + high);
  for (int step = 0; step < 400; ++step) {
    const double excess = StudentUpperTail(t, nu) - tail;
    if (excess > 0.0) low = t;
    else high = t;
    const double density = std::exp(logDensityScale - 0.5 * (nu + 1.0) * std::log1p(t * t / nu));
    double next = t + excess / density;
    if (!(next > low && next < high)) next = 0.5 * (low + high);
    const bool settled = std::fabs(next - t) <= 1e-13 * t;
    t = next;
    if (settled || excess == 0.0) break;
  }
  return t;
}

// lambda for the step that leaves m = n - i values:
// m t / sqrt((m - 1 + t^2)(m + 1)), t the quantile of significance / (2 (m + 1))
// in the upper tail with m - 1 degrees of freedom.
double EsdLambda(std::int32_t left, double significance) {
  const double m = left;
  const double t = StudentUpperQuantile(significance / (2.0 * (m + 1.0)), m - 1.0);
  return m * t / std::sqrt((m - 1.0 + t * t) * (m + 1.0));
}

// The kept run widened over the values equal to its end values, which the
// stack keeps with them: the run then holds exactly the values kept.
KeptRange WidenedOverTies(const float* sorted, std::int32_t count, KeptRange run) {
  while (run.first > 0 && sorted[run.first - 1] == sorted[run.first]) --run.first;
  while (run.end < count && sorted[run.end] == sorted[run.end - 1]) ++run.end;
  return run;
}

}  // namespace

std::int32_t FewestValuesJudged(const EstimatorSettings& settings) {
  switch (settings.method) {
    case RejectionMethod::None:
      return NeverJudged;
    case RejectionMethod::Sigma:
    case RejectionMethod::Winsorized:
    case RejectionMethod::LinearFit:
    case RejectionMethod::Percentile:
      return FewestForSpread;
    case RejectionMethod::Esd:
      return settings.esd == nullptr ? NeverJudged : EsdFewestJudged(settings.esd->outlierFraction);
    case RejectionMethod::MinMax: {
      const std::int64_t fewest = 2 * static_cast<std::int64_t>(settings.extremes) + 1;
      return fewest < FewestForSpread ? FewestForSpread : fewest > NeverJudged ? NeverJudged : static_cast<std::int32_t>(fewest);
    }
  }
  return NeverJudged;
}

KeptRange KeptValues(const EstimatorSettings& settings, const float* sorted, std::int32_t count) {
  const KeptRange all{0, count > 0 ? count : 0};
  if (count < FewestValuesJudged(settings)) return all;
  KeptRange run = all;
  switch (settings.method) {
    case RejectionMethod::None:
      return all;
    case RejectionMethod::Sigma:
      run = SigmaClipped(sorted, count, settings.kappaLow, settings.kappaHigh);
      break;
    case RejectionMethod::Winsorized:
      run = WinsorizedClipped(sorted, count, settings.kappaLow, settings.kappaHigh);
      break;
    case RejectionMethod::LinearFit:
      run = LinearFitClipped(sorted, count, settings.kappaLow, settings.kappaHigh);
      break;
    case RejectionMethod::Percentile:
      run = PercentileClipped(sorted, count, settings.percentileLow, settings.percentileHigh);
      break;
    case RejectionMethod::Esd:
      if (settings.esd == nullptr || count > settings.esd->mostValues) return all;
      run = EsdClipped(sorted, count, *settings.esd);
      break;
    case RejectionMethod::MinMax:
      run = MinMaxClipped(count, settings.extremes);
      break;
  }
  return WidenedOverTies(sorted, count, run);
}

namespace {

// Kappa clipping about the median with the spread spreadOf(run, median)
// gives, in rounds until nothing changes.
template <typename SpreadOf>
KeptRange ClippedAboutMedian(const float* sorted, std::int32_t count, float kappaLow, float kappaHigh,
                             const SpreadOf& spreadOf) {
  KeptRange run{0, count};
  for (std::int32_t round = 0; round < MostRounds && Count(run) >= FewestForSpread; ++round) {
    const double median = MedianOfRun(sorted, run);
    const double spread = spreadOf(run, median);
    if (!RefuseOutside(sorted, median - kappaLow * spread, median + kappaHigh * spread, &run)) break;
  }
  return run;
}

}  // namespace

KeptRange SigmaClipped(const float* sorted, std::int32_t count, float kappaLow, float kappaHigh) {
  return ClippedAboutMedian(sorted, count, kappaLow, kappaHigh, [&](KeptRange run, double median) {
    return StandardDeviationAbout(sorted, run, median);
  });
}

KeptRange WinsorizedClipped(const float* sorted, std::int32_t count, float kappaLow, float kappaHigh) {
  return ClippedAboutMedian(sorted, count, kappaLow, kappaHigh, [&](KeptRange run, double median) {
    return WinsorizedSpread(sorted, run, median, DeviationsAbout(sorted, run, median));
  });
}

KeptRange LinearFitClipped(const float* sorted, std::int32_t count, float kappaLow, float kappaHigh) {
  KeptRange run{0, count};
  for (std::int32_t round = 0; round < MostRounds && Count(run) >= FewestForSpread; ++round) {
    const RankLine line = FitRankLine(sorted, run);
    const double spread = LinearFitSpreadScale * MeanAbsoluteResidual(sorted, run, line);
    const KeptRange before = run;
    while (Count(run) > 1 && ResidualAt(sorted, line, run.first) < -kappaLow * spread) ++run.first;
    while (Count(run) > 1 && ResidualAt(sorted, line, run.end - 1) > kappaHigh * spread) --run.end;
    if (run.first == before.first && run.end == before.end) break;
  }
  return run;
}

KeptRange PercentileClipped(const float* sorted, std::int32_t count, float low, float high) {
  KeptRange run{0, count};
  const double median = MedianOfRun(sorted, run);
  RefuseOutside(sorted, median - low * std::fabs(median), median + high * std::fabs(median), &run);
  return run;
}

KeptRange EsdClipped(const float* sorted, std::int32_t count, const EsdTable& table) {
  KeptRange run{0, count};
  KeptRange withoutOutliers = run;
  // The remaining values' sums as deviations from the median of them all;
  // each step takes its removed value out of them.
  const double centre = MedianOfRun(sorted, run);
  Deviations sums = DeviationsAbout(sorted, run, centre);
  const std::int32_t steps = EsdMostOutliers(table.outlierFraction, count);
  for (std::int32_t step = 1; step <= steps; ++step) {
    const double spread = std::sqrt(VarianceOf(sums));
    if (!(spread > 0.0)) break;  // the values left are all equal: no outlier among them
    const double mean = sums.sum / sums.count;
    const double lowDistance = mean - (sorted[run.first] - centre);
    const double highDistance = (sorted[run.end - 1] - centre) - mean;
    // The farthest from the mean is always an end value; on a tie, the high one.
    const bool lowEnd = lowDistance > highDistance;
    const double statistic = (lowEnd ? lowDistance : highDistance) / spread;
    RemoveDeviation((lowEnd ? sorted[run.first++] : sorted[--run.end]) - centre, &sums);
    if (statistic > EsdCritical(table, count, step)) withoutOutliers = run;
  }
  return withoutOutliers;
}

KeptRange MinMaxClipped(std::int32_t count, std::int32_t extremes) {
  if (extremes <= 0 || count <= 2 * static_cast<std::int64_t>(extremes)) return KeptRange{0, count};
  return KeptRange{extremes, count - extremes};
}

bool BuildEsdTable(std::int32_t mostValues, float outlierFraction, float significance, EsdTable* table) {
  if (mostValues < 0 || !(outlierFraction > 0.0f && outlierFraction < 1.0f) ||
      !(significance > 0.0f && significance < 1.0f))
    return false;
  const std::int64_t entries = static_cast<std::int64_t>(mostValues) + 1;
  if (entries * static_cast<std::int64_t>(sizeof(float)) > EsdTableMostBytes) return false;
  table->mostValues = mostValues;
  table->outlierFraction = outlierFraction;
  table->significance = significance;
  table->critical.assign(static_cast<std::size_t>(entries), std::numeric_limits<float>::quiet_NaN());
  // A step leaves at least two values (one degree of freedom).
  for (std::int32_t left = 2; left < mostValues; ++left)
    table->critical[static_cast<std::size_t>(left)] = static_cast<float>(EsdLambda(left, significance));
  return true;
}

float EsdCritical(const EsdTable& table, std::int32_t n, std::int32_t i) {
  return table.critical[static_cast<std::size_t>(n - i)];
}
