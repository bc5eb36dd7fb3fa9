// The registration core on small fields rendered here: Gaussian stars
// integrated over the pixels, elliptical galaxies, shot noise, hot pixels
// and clipping, each frame a known translation (or not) of the reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "star_matching.h"

namespace {

constexpr std::int32_t Width = 320;
constexpr std::int32_t Height = 240;
constexpr double Sky = 100;  // per plane
constexpr double Seeing = 1.3;
constexpr float NoClipping = INFINITY;

struct Source {
  double x = 0;  // on the reference frame
  double y = 0;
  double flux = 0;  // per plane
  double sigma = Seeing;
  double ratio = 1;  // minor / major axis; below 1 an elongated galaxy
  double angle = 0;
};

struct FrameRecipe {
  double dx = 0;  // reference position minus this frame's
  double dy = 0;
  double rotationDegrees = 0;  // about the frame centre
  std::uint64_t noiseSeed = 1;
  std::vector<std::pair<std::int32_t, std::int32_t>> hotPixels;
  float clipLevel = NoClipping;
};

std::vector<Source> RandomStars(std::int32_t count, double faintest, double brightest, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Source> stars;
  for (std::int32_t k = 0; k < count; ++k) {
    Source star;
    star.x = unit(random) * (Width - 1);
    star.y = unit(random) * (Height - 1);
    star.flux = faintest * std::pow(brightest / faintest, unit(random));
    stars.push_back(star);
  }
  return stars;
}

double PixelShare(double centre, double sigma, std::int32_t pixel) {
  double scale = 1.0 / (sigma * std::sqrt(2.0));
  return 0.5 * (std::erf((pixel + 0.5 - centre) * scale) - std::erf((pixel - 0.5 - centre) * scale));
}

void AddSource(const Source& source, double x, double y, std::vector<double>* signal) {
  std::int32_t reach = static_cast<std::int32_t>(std::ceil(6 * source.sigma)) + 2;
  double c = std::cos(source.angle);
  double s = std::sin(source.angle);
  double major = source.sigma * source.sigma;
  double minor = major * source.ratio * source.ratio;
  double xx = major * c * c + minor * s * s + 1.0 / 12;
  double yy = major * s * s + minor * c * c + 1.0 / 12;
  double xy = (major - minor) * c * s;
  double determinant = xx * yy - xy * xy;
  for (std::int32_t j = static_cast<std::int32_t>(y) - reach; j <= static_cast<std::int32_t>(y) + reach; ++j) {
    for (std::int32_t i = static_cast<std::int32_t>(x) - reach; i <= static_cast<std::int32_t>(x) + reach; ++i) {
      if (i < 0 || j < 0 || i >= Width || j >= Height) continue;
      double value = 0;
      if (source.ratio == 1) {
        value = source.flux * PixelShare(x, source.sigma, i) * PixelShare(y, source.sigma, j);
      } else {
        double u = i - x;
        double v = j - y;
        double q = (yy * u * u - 2 * xy * u * v + xx * v * v) / determinant;
        value = source.flux * std::exp(-0.5 * q) / (2 * M_PI * std::sqrt(determinant));
      }
      (*signal)[static_cast<std::size_t>(j) * Width + static_cast<std::size_t>(i)] += value;
    }
  }
}

// A dark-subtracted frame: the sky is left in, every plane alike but for its noise.
std::vector<float> RenderFrame(const std::vector<Source>& sources, const FrameRecipe& recipe) {
  std::vector<double> signal(static_cast<std::size_t>(Width) * Height, Sky);
  double angle = recipe.rotationDegrees * M_PI / 180;
  double cx = 0.5 * (Width - 1);
  double cy = 0.5 * (Height - 1);
  for (const Source& source : sources) {
    double x = cx + std::cos(angle) * (source.x - cx) - std::sin(angle) * (source.y - cy) - recipe.dx;
    double y = cy + std::sin(angle) * (source.x - cx) + std::cos(angle) * (source.y - cy) - recipe.dy;
    AddSource(source, x, y, &signal);
  }
  std::mt19937_64 random(recipe.noiseSeed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<float> samples(signal.size() * 3);
  for (std::size_t pixel = 0; pixel < signal.size(); ++pixel) {
    for (std::size_t p = 0; p < 3; ++p) {
      double value = signal[pixel] + std::sqrt(signal[pixel] + 4) * normal(random);
      samples[pixel * 3 + p] = std::min(static_cast<float>(std::round(value)), recipe.clipLevel);
    }
  }
  for (auto [x, y] : recipe.hotPixels) {
    for (std::size_t p = 0; p < 3; ++p) samples[(static_cast<std::size_t>(y) * Width + x) * 3 + p] += 600;
  }
  return samples;
}

StarList Stars(const std::vector<float>& samples, const std::vector<std::uint8_t>* refused = nullptr,
               float saturation = NoClipping, std::int32_t threads = 2) {
  StarList stars;
  EXPECT_FALSE(Failed(FindStars(samples.data(), Width, Height, refused == nullptr ? nullptr : refused->data(),
                                saturation, threads, &stars)));
  return stars;
}

Registration Register(const StarList& reference, const StarList& frame) {
  Registration result;
  EXPECT_FALSE(Failed(MatchTranslation(reference, frame, Width, Height, &result)));
  return result;
}

void ExpectShift(const Registration& result, double dx, double dy, double tolerance) {
  ASSERT_EQ(result.outcome, RegistrationOutcome::Registered) << static_cast<int>(result.outcome);
  EXPECT_NEAR(result.dx, dx, tolerance);
  EXPECT_NEAR(result.dy, dy, tolerance);
  EXPECT_GE(result.matched, 3);
}

struct ShiftCase {
  const char* name;
  double dx;
  double dy;
};

class KnownShift : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(KnownShift, IsRecoveredToAFewHundredthsOfAPixel) {
  std::vector<Source> stars = RandomStars(120, 800, 20000, 11);
  StarList reference = Stars(RenderFrame(stars, FrameRecipe{0, 0, 0, 1, {}, NoClipping}));
  FrameRecipe recipe{GetParam().dx, GetParam().dy, 0, 2, {}, NoClipping};
  Registration result = Register(reference, Stars(RenderFrame(stars, recipe)));
  ExpectShift(result, recipe.dx, recipe.dy, 0.03);
  EXPECT_GT(result.medianFwhm, 2.3548 * 1.2);
  EXPECT_LT(result.medianFwhm, 2.3548 * 1.5);
}

INSTANTIATE_TEST_SUITE_P(Shifts, KnownShift,
                         ::testing::Values(ShiftCase{"SubPixel", 0.37, -0.81}, ShiftCase{"Dither", -5.5, 4.25},
                                           ShiftCase{"QuarterRightUp", Width / 4.0, -Height / 4.0},
                                           ShiftCase{"QuarterLeftDown", -Width / 4.0 + 0.3, Height / 4.0 - 0.2}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FieldCase {
  const char* name;
  std::int32_t stars;
  double faintest;
  double brightest;
  double tolerance;
};

class StarField : public ::testing::TestWithParam<FieldCase> {};

TEST_P(StarField, IsRegistered) {
  const FieldCase& field = GetParam();
  std::vector<Source> stars = RandomStars(field.stars, field.faintest, field.brightest, 21);
  StarList reference = Stars(RenderFrame(stars, FrameRecipe{0, 0, 0, 1, {}, NoClipping}));
  Registration result = Register(reference, Stars(RenderFrame(stars, FrameRecipe{2.61, -3.38, 0, 2, {}, NoClipping})));
  ExpectShift(result, 2.61, -3.38, field.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Fields, StarField,
                         ::testing::Values(FieldCase{"FiveStars", 5, 3000, 10000, 0.05},
                                           FieldCase{"ThreeThousandStars", 3000, 300, 20000, 0.03}),
                         [](const auto& info) { return std::string(info.param.name); });

// Hot pixels sit at the same sensor position in every frame: were they taken
// for stars, they would vote for a shift of 0.
TEST(HotPixels, NeverPullTheShiftTowardZero) {
  std::vector<Source> stars = RandomStars(6, 3000, 10000, 31);
  std::mt19937_64 random(5);
  FrameRecipe recipe{3.3, -2.7, 0, 2, {}, NoClipping};
  for (int k = 0; k < 60; ++k) {
    recipe.hotPixels.emplace_back(static_cast<std::int32_t>(random() % Width), static_cast<std::int32_t>(random() % Height));
  }
  FrameRecipe referenceSpec{0, 0, 0, 1, recipe.hotPixels, NoClipping};
  std::vector<float> referenceFrame = RenderFrame(stars, referenceSpec);
  std::vector<float> frame = RenderFrame(stars, recipe);
  std::vector<std::uint8_t> refused(static_cast<std::size_t>(Width) * Height, 0);
  for (auto [x, y] : recipe.hotPixels) refused[static_cast<std::size_t>(y) * Width + x] = 1;
  ExpectShift(Register(Stars(referenceFrame), Stars(frame)), 3.3, -2.7, 0.05);
  ExpectShift(Register(Stars(referenceFrame, &refused), Stars(frame, &refused)), 3.3, -2.7, 0.05);
}

TEST(RefusedPixels, DropTheStarsWhoseWindowHoldsOne) {
  std::vector<Source> stars = {Source{100.3, 80.6, 20000}, Source{200.7, 150.2, 20000}};
  std::vector<float> frame = RenderFrame(stars, FrameRecipe{});
  std::vector<std::uint8_t> refused(static_cast<std::size_t>(Width) * Height, 0);
  refused[static_cast<std::size_t>(84) * Width + 103] = 1;
  StarList found = Stars(frame, &refused);
  ASSERT_EQ(found.stars.size(), 1u);
  EXPECT_NEAR(found.stars[0].x, 200.7, 0.05);
}

TEST(SaturatedStars, AreLeftOutAndDoNotBiasTheShift) {
  std::vector<Source> stars = RandomStars(60, 300, 1200, 41);
  std::vector<Source> bright = RandomStars(6, 20000, 60000, 42);
  stars.insert(stars.end(), bright.begin(), bright.end());
  float clip = 255;
  StarList reference = Stars(RenderFrame(stars, FrameRecipe{0, 0, 0, 1, {}, clip}), nullptr, clip);
  StarList frame = Stars(RenderFrame(stars, FrameRecipe{-1.45, 0.72, 0, 2, {}, clip}), nullptr, clip);
  for (const Star& star : reference.stars) {
    for (const Source& source : bright) EXPECT_GT(std::hypot(star.x - source.x, star.y - source.y), 6);
  }
  ExpectShift(Register(reference, frame), -1.45, 0.72, 0.03);
}

TEST(Refusals, NoShiftForNoiseAnotherFieldOrATurnedField) {
  std::vector<Source> stars = RandomStars(120, 800, 20000, 51);
  StarList reference = Stars(RenderFrame(stars, FrameRecipe{}));
  EXPECT_NE(Register(reference, Stars(RenderFrame({}, FrameRecipe{0, 0, 0, 3, {}, NoClipping}))).outcome,
            RegistrationOutcome::Registered);
  std::vector<Source> otherField = RandomStars(120, 800, 20000, 52);
  EXPECT_EQ(Register(reference, Stars(RenderFrame(otherField, FrameRecipe{0, 0, 0, 4, {}, NoClipping}))).outcome,
            RegistrationOutcome::NoCommonStars);
  EXPECT_EQ(Register(reference, Stars(RenderFrame(stars, FrameRecipe{1.2, 0.4, 0.5, 5, {}, NoClipping}))).outcome,
            RegistrationOutcome::NotATranslation);
}

TEST(Threads, GiveTheSameStarsAndShiftForAnyCount) {
  std::vector<Source> stars = RandomStars(800, 300, 20000, 61);
  std::vector<float> referenceFrame = RenderFrame(stars, FrameRecipe{});
  std::vector<float> frame = RenderFrame(stars, FrameRecipe{4.4, -1.9, 0, 2, {}, NoClipping});
  StarList referenceOne = Stars(referenceFrame, nullptr, NoClipping, 1);
  StarList frameOne = Stars(frame, nullptr, NoClipping, 1);
  Registration one = Register(referenceOne, frameOne);
  for (std::int32_t threads : {2, 5}) {
    StarList found = Stars(frame, nullptr, NoClipping, threads);
    ASSERT_EQ(found.stars.size(), frameOne.stars.size());
    EXPECT_EQ(std::memcmp(found.stars.data(), frameOne.stars.data(), found.stars.size() * sizeof(Star)), 0);
    Registration result = Register(Stars(referenceFrame, nullptr, NoClipping, threads), found);
    EXPECT_EQ(std::memcmp(&result.dx, &one.dx, sizeof one.dx), 0);
    EXPECT_EQ(std::memcmp(&result.dy, &one.dy, sizeof one.dy), 0);
    EXPECT_EQ(result.matched, one.matched);
  }
}

TEST(Galaxies, AFieldOfFewStarsAndManyGalaxiesIsRegistered) {
  std::vector<Source> sources = RandomStars(4, 3000, 10000, 71);
  std::mt19937_64 random(72);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int k = 0; k < 25; ++k) {
    Source galaxy;
    galaxy.x = unit(random) * (Width - 1);
    galaxy.y = unit(random) * (Height - 1);
    galaxy.flux = 5000 + 20000 * unit(random);
    galaxy.sigma = 2 + 2 * unit(random);
    galaxy.ratio = 0.3 + 0.5 * unit(random);
    galaxy.angle = M_PI * unit(random);
    sources.push_back(galaxy);
  }
  StarList reference = Stars(RenderFrame(sources, FrameRecipe{}));
  ExpectShift(Register(reference, Stars(RenderFrame(sources, FrameRecipe{-3.71, 2.15, 0, 2, {}, NoClipping}))), -3.71,
              2.15, 0.06);
}

}  // namespace
