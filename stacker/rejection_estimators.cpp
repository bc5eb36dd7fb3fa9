// TEMPORARY stand-in until the estimators land.
#include "rejection_estimators.h"
#include "robust_statistics.h"
#include <cmath>
std::int32_t FewestValuesJudged(const EstimatorSettings& s) {
  if (s.method == RejectionMethod::None) return INT32_MAX;
  if (s.method == RejectionMethod::MinMax) return 2 * s.extremes + 1;
  return 3;
}
KeptRange SigmaClipped(const float* x, std::int32_t n, float kl, float kh) {
  KeptRange r{0, n};
  for (int round = 0; round < 10 && r.end - r.first >= 3; ++round) {
    const std::int32_t k = r.end - r.first;
    const double m = MedianOfSorted(x + r.first, static_cast<std::size_t>(k));
    double s1 = 0, s2 = 0;
    for (std::int32_t i = r.first; i < r.end; ++i) { s1 += x[i] - m; s2 += (x[i] - m) * (x[i] - m); }
    const double var = (s2 - s1 * s1 / k) / (k - 1);
    const double s = std::sqrt(std::max(var, 0.0));
    KeptRange next = r;
    while (next.first < next.end && x[next.first] < m - kl * s) ++next.first;
    while (next.end > next.first && x[next.end - 1] > m + kh * s) --next.end;
    if (next.first == r.first && next.end == r.end) break;
    r = next;
  }
  return r;
}
KeptRange MinMaxClipped(std::int32_t n, std::int32_t e) { return n > 2 * e ? KeptRange{e, n - e} : KeptRange{0, n}; }
KeptRange KeptValues(const EstimatorSettings& s, const float* x, std::int32_t n) {
  if (n < FewestValuesJudged(s)) return KeptRange{0, n};
  switch (s.method) {
    case RejectionMethod::MinMax: return MinMaxClipped(n, s.extremes);
    case RejectionMethod::None: return KeptRange{0, n};
    default: return SigmaClipped(x, n, s.kappaLow, s.kappaHigh);
  }
}
bool BuildEsdTable(std::int32_t, float, float, EsdTable*) { return true; }
