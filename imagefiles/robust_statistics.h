// The one median and the one spread about it that every step uses: the
// masters, the frames' backgrounds, the rejection's estimators, the
// registration, the stretch and the warnings.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

// The median absolute deviation of a normal distribution, in standard deviations.
constexpr double MadToSigma = 1.4826;

// The median of count values is the value of rank count / 2 (from 0) in
// ascending order: for an even count, the upper of the two middle values.
// No value has no median: NaN. The values hold no NaN (ranks would have no
// meaning); they are reordered.
template <typename T>
T MedianOf(T* values, std::size_t count) {
  if (count == 0) return std::numeric_limits<T>::quiet_NaN();
  T* middle = values + count / 2;
  std::nth_element(values, middle, values + count);
  return *middle;
}

// The same median of values already in ascending order.
template <typename T>
T MedianOfSorted(const T* sorted, std::size_t count) {
  if (count == 0) return std::numeric_limits<T>::quiet_NaN();
  return sorted[count / 2];
}

// The spread of values about centre as a normal standard deviation: MadToSigma
// times the median of their absolute deviations from it (NaN for no value),
// in double whatever the values' type, so that float samples' spread is not
// rounded to float. The values are replaced by those deviations.
template <typename T>
double MadSigmaAbout(T* values, std::size_t count, T centre) {
  for (std::size_t k = 0; k < count; ++k) values[k] = std::fabs(values[k] - centre);
  return MadToSigma * static_cast<double>(MedianOf(values, count));
}
