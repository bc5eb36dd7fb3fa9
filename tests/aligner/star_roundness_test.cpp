// A star's roundness, measured as registration measures its stars, on
// windows rendered here: elliptical Gaussians of known axes, at any angle
// and off the window's centre, the roundness their axes' ratio.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "star_detection.h"

namespace {

constexpr double Background = 100;

struct Shape {
  double major = 0;  // sigma along the major axis, pixels
  double ratio = 1;  // minor over major
  double angle = 0;  // of the major axis, radians
  double x = 0;      // centre, from the window's centre pixel
  double y = 0;
};

// The window's samples: the Gaussian's value at each pixel's centre over the background, with normal noise of
// the given deviation.
std::vector<float> Window(const Shape& shape, double flux, double noise, std::uint64_t seed) {
  const double minor = shape.major * shape.ratio;
  const double c = std::cos(shape.angle);
  const double s = std::sin(shape.angle);
  const double xx = shape.major * shape.major * c * c + minor * minor * s * s;
  const double yy = shape.major * shape.major * s * s + minor * minor * c * c;
  const double xy = (shape.major * shape.major - minor * minor) * c * s;
  const double determinant = xx * yy - xy * xy;
  std::mt19937_64 random(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<float> values;
  for (std::int32_t j = -StarWindowRadius; j <= StarWindowRadius; ++j) {
    for (std::int32_t i = -StarWindowRadius; i <= StarWindowRadius; ++i) {
      const double u = i - shape.x;
      const double v = j - shape.y;
      const double q = (yy * u * u - 2 * xy * u * v + xx * v * v) / determinant;
      const double signal = flux * std::exp(-0.5 * q) / (2 * M_PI * std::sqrt(determinant));
      values.push_back(static_cast<float>(Background + signal + noise * normal(random)));
    }
  }
  return values;
}

bool Measure(const std::vector<float>& values, Star* star) {
  const std::vector<std::uint8_t> marks(values.size(), 0);
  Star expected;
  expected.x = 20;
  expected.y = 30;
  expected.sigma = 1.3;
  return MeasureStarInWindow(values.data(), marks.data(), expected, star);
}

// The median over windows of one shape, the major axis turned by 0.3 rad
// more in each; NaN when fewer than 30 of 41 stars are measured.
double MedianRoundness(double ratio, double flux, double noise) {
  std::vector<double> roundness;
  for (std::uint64_t seed = 1; seed <= 41; ++seed) {
    Star star;
    const Shape shape{1.4, ratio, 0.3 * static_cast<double>(seed), 0.1, -0.2};
    if (Measure(Window(shape, flux, noise, seed), &star)) roundness.push_back(star.roundness);
  }
  if (roundness.size() < 30) return NAN;
  std::nth_element(roundness.begin(), roundness.begin() + roundness.size() / 2, roundness.end());
  return roundness[roundness.size() / 2];
}

// A round star without noise, of any width and off the window's centre.
TEST(StarRoundness, IsOneForARoundStar) {
  const Shape shapes[] = {{1.0, 1, 0, 0, 0}, {1.2, 1, 0, 0.3, -0.4}, {1.6, 1, 0, -0.45, 0.2}, {2.2, 1, 0, 0.1, 0.1}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(testing::Message() << "sigma " << shape.major << " at " << shape.x << ", " << shape.y);
    Star star;
    ASSERT_TRUE(Measure(Window(shape, 20000, 0, 1), &star));
    EXPECT_NEAR(star.roundness, 1.0, 1e-3);
    EXPECT_NEAR(star.sigma, shape.major, 1e-3);
  }
}

// Elongated stars give their axes' ratio at every angle (their median over
// many windows, each with its own noise). The fit, circular, leaves out an
// elongated star too bright for its residuals, so each shape is taken at a
// flux that the fit keeps. Noise only stretches a star's moments: a faint
// round star reads less round.
TEST(StarRoundness, IsTheAxesRatioOfAnElongatedStar) {
  const struct {
    double ratio;
    double flux;
    double expected;
    double within;
  } cases[] = {
      {1.0, 20000, 0.998, 0.003}, {1.0, 5000, 0.99, 0.005}, {1.0, 500, 0.90, 0.02}, {0.9, 5000, 0.90, 0.005},
      {0.8, 2000, 0.80, 0.01},    {0.7, 1000, 0.70, 0.01},  {0.6, 500, 0.60, 0.015}, {0.5, 500, 0.51, 0.015},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "ratio " << c.ratio << " flux " << c.flux);
    EXPECT_NEAR(MedianRoundness(c.ratio, c.flux, 4), c.expected, c.within);
  }
}

}  // namespace
