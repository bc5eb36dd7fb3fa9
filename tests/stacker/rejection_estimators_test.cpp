// The rejection's estimators on one pixel's sorted values: small samples
// whose kept runs follow from the definitions by hand, the generalized ESD
// test's published example and its critical values against closed forms of
// the t distribution, and the share of values each method refuses from clean
// normal samples, where kappa 3 must mean about the same in every method.
#include "rejection_estimators.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

const double Pi = 3.14159265358979323846;

EstimatorSettings Settings(RejectionMethod method, float kappa = 3.0f) {
  EstimatorSettings settings;
  settings.method = method;
  settings.kappaLow = kappa;
  settings.kappaHigh = kappa;
  return settings;
}

const EsdTable& TableFor(float outlierFraction) {
  static EsdTable tables[2];
  static bool built[2] = {false, false};
  const int which = outlierFraction == 0.3f ? 0 : 1;
  if (!built[which]) {
    EXPECT_TRUE(BuildEsdTable(1000, outlierFraction, 0.05f, &tables[which]));
    built[which] = true;
  }
  return tables[which];
}

EstimatorSettings EsdSettings(float outlierFraction = 0.3f) {
  EstimatorSettings settings = Settings(RejectionMethod::Esd);
  settings.esd = &TableFor(outlierFraction);
  return settings;
}

EstimatorSettings PercentileSettings(float low, float high) {
  EstimatorSettings settings = Settings(RejectionMethod::Percentile);
  settings.percentileLow = low;
  settings.percentileHigh = high;
  return settings;
}

EstimatorSettings MinMaxSettings(std::int32_t extremes) {
  EstimatorSettings settings = Settings(RejectionMethod::MinMax);
  settings.extremes = extremes;
  return settings;
}

KeptRange Kept(const EstimatorSettings& settings, std::vector<float> values) {
  std::sort(values.begin(), values.end());
  return KeptValues(settings, values.data(), static_cast<std::int32_t>(values.size()));
}

// 36 values from 97 to 103, each five or six times (standard deviation 2).
std::vector<float> Steps(std::vector<float> more = {}) {
  for (int k = 0; k < 36; ++k) more.push_back(static_cast<float>(97 + k % 7));
  return more;
}

// count values 100, 101, ... on a line, and what is added to them.
std::vector<float> Ramp(int count, std::vector<float> more = {}) {
  for (int k = 0; k < count; ++k) more.push_back(static_cast<float>(100 + k));
  return more;
}

std::vector<float> Repeated(float value, int count, std::vector<float> more = {}) {
  more.insert(more.end(), static_cast<std::size_t>(count), value);
  return more;
}

struct EstimatorCase {
  std::string what;
  EstimatorSettings settings;
  std::vector<float> values;
  KeptRange expected;
};

std::vector<EstimatorCase> HandCases() {
  const EstimatorSettings sigma = Settings(RejectionMethod::Sigma);
  const EstimatorSettings winsorized = Settings(RejectionMethod::Winsorized);
  const EstimatorSettings linearFit = Settings(RejectionMethod::LinearFit);
  return {
      // 1 and six 10s: median 10, deviations -9 and 0, s = sqrt((81 - 81/7) / 6) = 3.402.
      {"sigma: kappa 2 refuses 1 (bound 3.20)", Settings(RejectionMethod::Sigma, 2.0f), Repeated(10, 6, {1}), {1, 7}},
      {"sigma: kappa 2.8 keeps 1 (bound 0.47; with divisor n it would be 1.18)",
       Settings(RejectionMethod::Sigma, 2.8f), Repeated(10, 6, {1}), {0, 7}},
      {"sigma: one value cannot stand 3 of its own spreads out among seven", sigma, Repeated(10, 6, {1}), {0, 7}},
      // Winsorized: each clamp at 1.5 s brings s down by 1.134 x 1.5 / sqrt(7) (0.643): s
      // falls below 0.05 in 10 steps and 1 is refused at kappa 3.
      {"winsorized: the clamped spread refuses 1 among six 10s", winsorized, Repeated(10, 6, {1}), {1, 7}},
      // 0 and 99 x9, 100, 101 x9: median 100 (rank 10 of 20), s = sqrt((10018 - 500) / 19) = 22.38,
      // bounds 32.9 .. 167.1; then the 19 others (s = 1) keep.
      {"sigma: a low outlier among 20", sigma, Repeated(99, 9, Repeated(101, 9, {0, 100})), {1, 20}},
      {"winsorized: a low outlier among 20", winsorized, Repeated(99, 9, Repeated(101, 9, {0, 100})), {1, 20}},
      // The ramp's line is exact once the outlier is refused: every residual 0 then.
      {"linear fit: a low outlier below a ramp", linearFit, Ramp(99, {0}), {1, 100}},
      {"linear fit: a high outlier above a ramp", linearFit, Ramp(99, {1000}), {0, 99}},
      {"linear fit: two outliers at each end of a ramp", linearFit, Ramp(196, {-100, 0, 600, 700}), {2, 198}},
      {"linear fit: equal outliers at both ends of a ramp", linearFit, Ramp(196, {0, 0, 700, 700}), {2, 198}},
      {"linear fit: the ramp alone keeps", linearFit, Ramp(99), {0, 99}},
      // Among 20, the outlier tilts the line so much that the residuals' mean
      // absolute value is about a tenth of its own: 3 x 6.9 of that exceed it.
      {"linear fit: an outlier among 20 stays", linearFit, Ramp(19, {-900}), {0, 20}},
      // Median 100 (rank 3 of 6), bounds 80 .. 120 taken as kept.
      {"percentile: the bounds are kept, beyond refused", PercentileSettings(0.2f, 0.2f),
       {50, 80, 100, 100, 120, 121}, {1, 5}},
      {"percentile: low and high fractions apart", PercentileSettings(0.5f, 0.1f), {50, 80, 100, 100, 110, 111}, {0, 5}},
      // Median -100: the bounds are -100 -+ 20, whatever the sign.
      {"percentile: a negative median", PercentileSettings(0.2f, 0.2f), {-130, -120, -100, -100, -80}, {1, 5}},
      {"minmax: one from each end", MinMaxSettings(1), {1, 2, 3, 4, 5}, {1, 4}},
      {"minmax: two from each end", MinMaxSettings(2), {1, 2, 3, 4, 5}, {2, 3}},
      {"minmax: too few values for two from each end", MinMaxSettings(2), {1, 2, 3, 4}, {0, 4}},
      // Refused extremes equal to kept values are kept with them.
      {"minmax: ties at the ends keep", MinMaxSettings(1), {5, 5, 7, 9, 9}, {0, 5}},
      {"minmax: a tie beyond the extremes", MinMaxSettings(1), {4, 5, 5, 7, 9}, {1, 4}},
      // Two equal outliers at each end: each pair goes together.
      {"sigma: equal outliers at both ends", sigma, Steps({0, 0, 200, 200}), {2, 38}},
      {"esd: equal outliers at both ends", EsdSettings(), Steps({0, 0, 200, 200}), {2, 38}},
      // 0 and 200 first (s = 30.5, bounds 8.5 .. 191.5), then 10 and 190 (s = 21), then the steps keep.
      {"sigma: two outliers at each end", sigma, Steps({0, 10, 190, 200}), {2, 38}},
      {"winsorized: two outliers at each end", winsorized, Steps({0, 10, 190, 200}), {2, 38}},
      {"percentile: two outliers at each end", PercentileSettings(0.2f, 0.2f), Steps({0, 10, 190, 200}), {2, 38}},
      {"esd: two outliers at each end", EsdSettings(), Steps({0, 10, 190, 200}), {2, 38}},
      {"minmax: two outliers at each end", MinMaxSettings(2), Steps({0, 10, 190, 200}), {2, 38}},
      {"sigma: a low outlier among the steps", sigma, Steps({40}), {1, 37}},
      {"esd: a low outlier among the steps", EsdSettings(), Steps({40}), {1, 37}},
      // Below the fewest values judged, outliers stay.
      {"sigma: two values", sigma, {0, 1000}, {0, 2}},
      {"winsorized: two values", winsorized, {0, 1000}, {0, 2}},
      {"linear fit: two values", linearFit, {0, 1000}, {0, 2}},
      {"percentile: two values", PercentileSettings(0.2f, 0.2f), {0, 1000}, {0, 2}},
      {"esd: three values at fraction 0.3 (floor(0.9) = 0)", EsdSettings(), {0, 1000, 1000}, {0, 3}},
      {"minmax: two values", MinMaxSettings(1), {0, 1000}, {0, 2}},
      {"none: everything kept", Settings(RejectionMethod::None), Steps({0, 10, 190, 200}), {0, 40}},
      {"sigma: no value", sigma, {}, {0, 0}},
  };
}

TEST(EstimatorCases, KeptRunsFollowTheDefinitions) {
  for (const EstimatorCase& sample : HandCases()) {
    const KeptRange kept = Kept(sample.settings, sample.values);
    EXPECT_EQ(kept.first, sample.expected.first) << sample.what;
    EXPECT_EQ(kept.end, sample.expected.end) << sample.what;
  }
}

TEST(EstimatorCases, AllValuesEqualKeepEveryOne) {
  const std::vector<float> equal(12, 1234.5f);
  for (const EstimatorSettings& settings :
       {Settings(RejectionMethod::Sigma), Settings(RejectionMethod::Winsorized), Settings(RejectionMethod::LinearFit),
        PercentileSettings(0.0f, 0.0f), EsdSettings(), MinMaxSettings(3)}) {
    const KeptRange kept = KeptValues(settings, equal.data(), 12);
    EXPECT_EQ(kept.first, 0) << static_cast<int>(settings.method);
    EXPECT_EQ(kept.end, 12) << static_cast<int>(settings.method);
  }
}

TEST(EstimatorCases, FewestValuesJudgedPerMethod) {
  const std::int32_t never = std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ(FewestValuesJudged(Settings(RejectionMethod::None)), never);
  EXPECT_EQ(FewestValuesJudged(Settings(RejectionMethod::Sigma)), 3);
  EXPECT_EQ(FewestValuesJudged(Settings(RejectionMethod::Winsorized)), 3);
  EXPECT_EQ(FewestValuesJudged(Settings(RejectionMethod::LinearFit)), 3);
  EXPECT_EQ(FewestValuesJudged(PercentileSettings(0.2f, 0.2f)), 3);
  EXPECT_EQ(FewestValuesJudged(MinMaxSettings(0)), 3);
  EXPECT_EQ(FewestValuesJudged(MinMaxSettings(1)), 3);
  EXPECT_EQ(FewestValuesJudged(MinMaxSettings(4)), 9);
  EXPECT_EQ(FewestValuesJudged(MinMaxSettings(never)), never);
  EXPECT_EQ(FewestValuesJudged(Settings(RejectionMethod::Esd)), never);  // no table
  // The fewest n with floor(fraction x n) >= 1, and 3 at least; 0.1f and 0.2f
  // lie just above a tenth and a fifth, so that 10 and 5 values reach 1.
  const struct {
    float fraction;
    std::int32_t fewest;
  } esd[] = {{0.3f, 4}, {0.5f, 3}, {0.9f, 3}, {0.2f, 5}, {0.1f, 10}, {0.15f, 7}, {0.001f, 1000}};
  for (const auto& row : esd) {
    EsdTable table;
    ASSERT_TRUE(BuildEsdTable(3, row.fraction, 0.05f, &table));
    EstimatorSettings settings = Settings(RejectionMethod::Esd);
    settings.esd = &table;
    EXPECT_EQ(FewestValuesJudged(settings), row.fewest) << row.fraction;
  }
}

// Rosner's 54 values, as in the generalized ESD test's worked example of the
// NIST/SEMATECH e-Handbook of Statistical Methods, with its R_i and lambda_i
// for up to 10 outliers at 5 %: R_3 = 3.179 > 3.143 is the last exceeding its
// critical value, so the three highest are the outliers.
const float RosnerValues[] = {
    -0.25f, 0.68f, 0.94f, 1.15f, 1.20f, 1.26f, 1.26f, 1.34f, 1.38f, 1.43f, 1.49f, 1.49f, 1.55f, 1.56f,
    1.58f,  1.65f, 1.69f, 1.70f, 1.76f, 1.77f, 1.81f, 1.91f, 1.94f, 1.96f, 1.99f, 2.06f, 2.09f, 2.10f,
    2.14f,  2.15f, 2.23f, 2.24f, 2.26f, 2.35f, 2.37f, 2.40f, 2.47f, 2.54f, 2.62f, 2.64f, 2.90f, 2.92f,
    2.92f,  2.93f, 3.21f, 3.26f, 3.30f, 3.59f, 3.68f, 4.30f, 4.64f, 5.34f, 5.42f, 6.01f};
const double RosnerCritical[] = {3.158, 3.151, 3.143, 3.136, 3.128, 3.120, 3.111, 3.103, 3.094, 3.085};

TEST(EstimatorEsd, RosnersExampleFindsThreeOutliers) {
  EsdTable table;
  // floor(0.2 x 54) = 10 steps, as in the example.
  ASSERT_TRUE(BuildEsdTable(100, 0.2f, 0.05f, &table));
  // The handbook prints its critical values cut to three decimals (3.1588 as 3.158).
  for (int i = 1; i <= 10; ++i) {
    EXPECT_GE(EsdCritical(table, 54, i), RosnerCritical[i - 1] - 1e-9) << i;
    EXPECT_LT(EsdCritical(table, 54, i), RosnerCritical[i - 1] + 0.001) << i;
  }
  EstimatorSettings settings = Settings(RejectionMethod::Esd);
  settings.esd = &table;
  const KeptRange kept = KeptValues(settings, RosnerValues, 54);
  EXPECT_EQ(kept.first, 0);
  EXPECT_EQ(kept.end, 51);
  // The same values negated: the three lowest go.
  std::vector<float> mirrored;
  for (float value : RosnerValues) mirrored.push_back(-value);
  const KeptRange mirroredKept = Kept(settings, mirrored);
  EXPECT_EQ(mirroredKept.first, 3);
  EXPECT_EQ(mirroredKept.end, 54);
}

// lambda for m = n - i values left, from a t quantile tq with m - 1 degrees of freedom.
double Lambda(double m, double tq) { return m * tq / std::sqrt((m - 1.0 + tq * tq) * (m + 1.0)); }

TEST(EstimatorEsd, CriticalValuesMatchTheClosedFormsOfFewDegreesOfFreedom) {
  // One degree of freedom (Cauchy): the upper-tail quantile of q is cot(pi q);
  // two: (1 - 2q) / sqrt(2 q (1 - q)).
  for (float significance : {0.05f, 0.01f, 0.2f}) {
    EsdTable table;
    ASSERT_TRUE(BuildEsdTable(10, 0.5f, significance, &table));
    const double alpha = significance;
    const double q2 = alpha / 6.0;
    const double q3 = alpha / 8.0;
    const double cauchy = 1.0 / std::tan(Pi * q2);
    const double twoDegrees = (1.0 - 2.0 * q3) / std::sqrt(2.0 * q3 * (1.0 - q3));
    EXPECT_NEAR(EsdCritical(table, 3, 1), Lambda(2.0, cauchy), 2e-6) << significance;
    EXPECT_NEAR(EsdCritical(table, 4, 1), Lambda(3.0, twoDegrees), 2e-6) << significance;
    EXPECT_NEAR(EsdCritical(table, 5, 2), Lambda(3.0, twoDegrees), 2e-6) << significance;
  }
}

TEST(EstimatorEsd, CriticalValuesGrowWithTheValuesLeftUpToLargeCounts) {
  // Up to many degrees of freedom the quantiles stay ordered and approach the
  // normal's: lambda grows with the count left and stays below sqrt(2 ln(2 m / alpha)) + 1.
  EsdTable table;
  ASSERT_TRUE(BuildEsdTable(20000, 0.3f, 0.05f, &table));
  for (std::int32_t left = 3; left < 20000; ++left) {
    ASSERT_GT(table.critical[static_cast<std::size_t>(left)], table.critical[static_cast<std::size_t>(left - 1)])
        << left;
  }
  EXPECT_GT(table.critical[19999], 4.4f);  // the normal's two-sided quantile of 0.05 / 20000 is 4.71
  EXPECT_LT(table.critical[19999], 4.8f);
}

TEST(EstimatorEsd, TableSizesAreCheckedBeforeAllocating) {
  EsdTable table;
  EXPECT_FALSE(BuildEsdTable(std::numeric_limits<std::int32_t>::max(), 0.3f, 0.05f, &table));
  EXPECT_FALSE(BuildEsdTable(20 << 20, 0.3f, 0.05f, &table));
  EXPECT_TRUE(table.critical.empty());
  EXPECT_FALSE(BuildEsdTable(-1, 0.3f, 0.05f, &table));
  EXPECT_FALSE(BuildEsdTable(10, 0.0f, 0.05f, &table));
  EXPECT_FALSE(BuildEsdTable(10, 1.0f, 0.05f, &table));
  EXPECT_FALSE(BuildEsdTable(10, std::numeric_limits<float>::quiet_NaN(), 0.05f, &table));
  EXPECT_FALSE(BuildEsdTable(10, 0.3f, 0.0f, &table));
  EXPECT_FALSE(BuildEsdTable(10, 0.3f, 1.0f, &table));
  EXPECT_TRUE(BuildEsdTable(0, 0.3f, 0.05f, &table));
  EXPECT_EQ(table.critical.size(), 1u);
}

TEST(EstimatorEsd, MoreValuesThanTheTableKeepsThemAll) {
  EsdTable table;
  ASSERT_TRUE(BuildEsdTable(30, 0.3f, 0.05f, &table));
  EstimatorSettings settings = Settings(RejectionMethod::Esd);
  settings.esd = &table;
  const std::vector<float> values = Steps({0});
  const KeptRange kept = KeptValues(settings, values.data(), 37);
  EXPECT_EQ(kept.first, 0);
  EXPECT_EQ(kept.end, 37);
}

// Normal values of the same sequence on every machine: the generator's raw
// 32-bit words, and the Box-Muller transform of each pair (its cosine only).
struct NormalSource {
  std::mt19937 bits;
  explicit NormalSource(unsigned seed) : bits(seed) {}
  double Uniform() { return (static_cast<double>(bits()) + 0.5) / 4294967296.0; }
  double Next() {
    const double radius = std::sqrt(-2.0 * std::log(Uniform()));
    return radius * std::cos(2.0 * Pi * Uniform());
  }
};

std::vector<float> NormalSample(NormalSource* source, int count) {
  std::vector<float> values(static_cast<std::size_t>(count));
  for (float& value : values) value = static_cast<float>(1000.0 + 5.0 * source->Next());
  std::sort(values.begin(), values.end());
  return values;
}

const int CleanCounts[] = {10, 20, 40, 200};

struct JudgedMethod {
  const char* name;
  EstimatorSettings settings;
  double mostRefusedShare[4];  // for each of CleanCounts
};

// The shares measured (200 000 values at each count): sigma 0.005 %, 0.11 %,
// 0.23 %, 0.27 %; winsorized 1.32 %, 0.77 %, 0.48 %, 0.31 %; linear fit none;
// ESD 1.46 %, 0.56 %, 0.17 %, 0.03 %; percentile none. A normal sample's
// largest deviation from its median, over a spread that does not hold it (the
// winsorized clamp), stands out more at small counts, where the median and
// the spread are uncertain (0.27 % beyond 3 sigma for a large sample); a plain
// standard deviation holds the value itself. ESD's share is set by its
// significance: about 5 % of clean samples lose a value or a few.
std::vector<JudgedMethod> ClippingMethods() {
  return {{"sigma", Settings(RejectionMethod::Sigma), {0.001, 0.002, 0.004, 0.004}},
          {"winsorized", Settings(RejectionMethod::Winsorized), {0.016, 0.01, 0.006, 0.004}},
          {"linear fit", Settings(RejectionMethod::LinearFit), {0.001, 0.001, 0.001, 0.001}},
          {"esd", EsdSettings(), {0.018, 0.008, 0.003, 0.001}},
          {"percentile", PercentileSettings(0.2f, 0.2f), {0.0, 0.0, 0.0, 0.0}}};
}

TEST(EstimatorCleanSamples, KappaThreeRefusesFewValues) {
  for (int which = 0; which < 4; ++which) {
    const int count = CleanCounts[which];
    for (const JudgedMethod& method : ClippingMethods()) {
      NormalSource source(static_cast<unsigned>(1234 + count));
      const int samples = 200000 / count;
      std::int64_t refused = 0;
      for (int sample = 0; sample < samples; ++sample) {
        const std::vector<float> values = NormalSample(&source, count);
        const KeptRange kept = KeptValues(method.settings, values.data(), count);
        refused += count - (kept.end - kept.first);
      }
      const double share = static_cast<double>(refused) / (static_cast<double>(samples) * count);
      EXPECT_LE(share, method.mostRefusedShare[which]) << method.name << " at " << count << " values";
    }
  }
}

TEST(EstimatorCleanSamples, AFarOutlierIsRefusedAtEveryCount) {
  // A satellite's value 25 sigma above normal samples is refused by each
  // method (its own weight in the spread is what limits the smallest counts);
  // the linear fit's tilted line only lets it from about 60 values on.
  for (int count : CleanCounts) {
    for (const JudgedMethod& method : ClippingMethods()) {
      if (method.settings.method == RejectionMethod::Percentile) continue;
      if (method.settings.method == RejectionMethod::LinearFit && count < 200) continue;
      NormalSource source(static_cast<unsigned>(99 + count));
      int missed = 0;
      const int samples = 2000;
      for (int sample = 0; sample < samples; ++sample) {
        std::vector<float> values = NormalSample(&source, count - 1);
        values.push_back(1125.0f);
        const KeptRange kept = KeptValues(method.settings, values.data(), count);
        if (kept.end == count) ++missed;
      }
      EXPECT_LE(missed, samples / 100) << method.name << " at " << count << " values";
    }
  }
}

}  // namespace
