// The one median (the value of rank n / 2, NaN for no value) and the one
// spread about it, on a table of small samples, in floats and in doubles.
#include "robust_statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

struct MedianCase {
  const char* name;
  std::vector<double> values;
  double median;  // NaN for none
};

const MedianCase MedianCases[] = {
    {"odd", {7, 3, 9, 1, 5}, 5},
    {"even: the upper middle value", {4, 1, 3, 2}, 3},
    {"even, far apart", {10, -10}, 10},
    {"one value", {2.5}, 2.5},
    {"none", {}, NAN},
    {"ties across the middle", {2, 1, 2, 3, 2, 2}, 2},
    {"even, a tie below the upper middle", {1, 1, 2, 2}, 2},
    {"negative values", {-3, -1, -4, -2}, -2},
    {"infinities at the ends", {INFINITY, 0.5, -INFINITY}, 0.5},
};

template <typename T>
void ExpectMedians() {
  for (const MedianCase& c : MedianCases) {
    SCOPED_TRACE(c.name);
    std::vector<T> values(c.values.begin(), c.values.end());
    std::vector<T> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const T median = MedianOf(values.data(), values.size());
    const T ofSorted = MedianOfSorted(sorted.data(), sorted.size());
    if (std::isnan(c.median)) {
      EXPECT_TRUE(std::isnan(median));
      EXPECT_TRUE(std::isnan(ofSorted));
      continue;
    }
    EXPECT_EQ(median, static_cast<T>(c.median));
    EXPECT_EQ(ofSorted, static_cast<T>(c.median));
    // Reordered, not changed.
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, sorted);
  }
}

TEST(RobustStatistics, TheMedianIsTheValueOfRankHalfTheCount) {
  ExpectMedians<double>();
  ExpectMedians<float>();
}

TEST(RobustStatistics, TheMedianLeavesTheValuesOrderedAboutIt) {
  std::vector<int> values = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  const int median = MedianOf(values.data(), values.size());
  EXPECT_EQ(median, 5);
  EXPECT_EQ(values[5], 5);
  for (std::size_t k = 0; k < 5; ++k) EXPECT_LE(values[k], median) << k;
  for (std::size_t k = 6; k < values.size(); ++k) EXPECT_GE(values[k], median) << k;
}

// The textbook sample 1, 1, 2, 2, 4, 6, 9: median 2, absolute deviations
// 1, 1, 0, 0, 2, 4, 7, whose median is 1.
TEST(RobustStatistics, TheSpreadIsMadToSigmaTimesTheMedianAbsoluteDeviation) {
  std::vector<double> values = {1, 2, 9, 4, 1, 6, 2};
  const double median = MedianOf(values.data(), values.size());
  ASSERT_EQ(median, 2.0);
  EXPECT_EQ(MadSigmaAbout(values.data(), values.size(), median), MadToSigma);
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<double>{0, 0, 1, 1, 2, 4, 7})) << "the values become their deviations";

  // About another centre, an even count: deviations 1, 2, 3, 4 about 0, median 3.
  std::vector<double> shifted = {-1, 2, -3, 4};
  EXPECT_EQ(MadSigmaAbout(shifted.data(), shifted.size(), 0.0), MadToSigma * 3.0);

  std::vector<double> none;
  EXPECT_TRUE(std::isnan(MadSigmaAbout(none.data(), none.size(), 0.0)));
}

// Float samples' spread is worked out in double, as the levels built on it
// are: 1.4826 x 2 rounded to float would move a stretch's black level.
TEST(RobustStatistics, FloatSamplesSpreadIsNotRoundedToFloat) {
  std::vector<float> values = {10.0f, 7.0f, 13.0f, 8.0f, 12.0f};  // median 10, deviations 0, 2, 2, 3, 3
  const float median = MedianOf(values.data(), values.size());
  ASSERT_EQ(median, 10.0f);
  const double sigma = MadSigmaAbout(values.data(), values.size(), median);
  EXPECT_EQ(sigma, MadToSigma * 2.0);
  EXPECT_NE(sigma, static_cast<double>(static_cast<float>(MadToSigma) * 2.0f));
}

}  // namespace
