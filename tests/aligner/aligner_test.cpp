// Registration as lumalign runs it, on small fields rendered here: Gaussian
// stars integrated over the pixels, elliptical galaxies, shot noise, hot
// pixels and clipping, each frame a known translation (or not) of the
// reference. Every frame is written to a file and its stars are found by
// FindLightStars, on 1, 2, 3 and 8 threads, which must give the same stars
// and shifts bit for bit; MatchTranslation registers them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fits_format.h"
#include "light_stars.h"
#include "registration_driver.h"
#include "star_matching.h"
#include "test_support.h"

namespace {

constexpr std::int32_t Width = 320;
constexpr std::int32_t Height = 240;
constexpr double Sky = 100;  // per plane
constexpr double Seeing = 1.3;
constexpr float NoClipping = INFINITY;
constexpr std::int32_t ThreadCounts[] = {1, 2, 3, 8};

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
  std::int32_t height = Height;
  double scale = 1;  // of the field about the frame centre
  bool noise = true;  // shot and read noise, and whole ADU; without it the exact signal
};

std::vector<Source> RandomStars(std::int32_t count, double faintest, double brightest, std::uint64_t seed,
                                std::int32_t height = Height) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Source> stars;
  for (std::int32_t k = 0; k < count; ++k) {
    Source star;
    star.x = unit(random) * (Width - 1);
    star.y = unit(random) * (height - 1);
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
  const std::int32_t height = static_cast<std::int32_t>(signal->size() / Width);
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
      if (i < 0 || j < 0 || i >= Width || j >= height) continue;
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
  std::vector<double> signal(static_cast<std::size_t>(Width) * recipe.height, Sky);
  double angle = recipe.rotationDegrees * M_PI / 180;
  double cx = 0.5 * (Width - 1);
  double cy = 0.5 * (recipe.height - 1);
  for (const Source& source : sources) {
    double x = cx + recipe.scale * (std::cos(angle) * (source.x - cx) - std::sin(angle) * (source.y - cy)) - recipe.dx;
    double y = cy + recipe.scale * (std::sin(angle) * (source.x - cx) + std::cos(angle) * (source.y - cy)) - recipe.dy;
    AddSource(source, x, y, &signal);
  }
  std::mt19937_64 random(recipe.noiseSeed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<float> samples(signal.size() * 3);
  for (std::size_t pixel = 0; pixel < signal.size(); ++pixel) {
    for (std::size_t p = 0; p < 3; ++p) {
      const double value = signal[pixel] + std::sqrt(signal[pixel] + 4) * normal(random);
      const float sample = recipe.noise ? static_cast<float>(std::round(value)) : static_cast<float>(signal[pixel]);
      samples[pixel * 3 + p] = std::min(sample, recipe.clipLevel);
    }
  }
  for (auto [x, y] : recipe.hotPixels) {
    for (std::size_t p = 0; p < 3; ++p) samples[(static_cast<std::size_t>(y) * Width + x) * 3 + p] += 600;
  }
  return samples;
}

// The frames' files: 32-bit FITS floats, which nothing clips, or the 8-bit
// BMP of a camera that clips at 255. Each test writes into a folder of its own.
enum class FrameFile { FitsFloats, Bmp };

class FrameFiles : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = MakeTempDir(); }
  void TearDown() override { RemoveTree(folder_); }

  // samples: Width x height pixels, 3 floats each, rows from the top.
  std::string Write(const std::vector<float>& samples, FrameFile kind = FrameFile::FitsFloats) {
    const std::int32_t height = static_cast<std::int32_t>(samples.size() / (3 * Width));
    const std::string path = folder_ + "/frame" + std::to_string(written_++) + (kind == FrameFile::Bmp ? ".bmp" : ".fits");
    WriteFileBytes(path, kind == FrameFile::Bmp ? BmpBytes(samples, height) : FitsBytes(samples, height));
    return path;
  }

 private:
  static Bytes FitsBytes(const std::vector<float>& samples, std::int32_t height) {
    Bytes bytes = FitsFloatCubeHeader(Width, height, "aligner_tests", "2026-01-01T00:00:00");
    std::vector<std::uint8_t> row(static_cast<std::size_t>(Width) * 4);
    for (int k = 0; k < 3; ++k) {
      for (std::int32_t y = height - 1; y >= 0; --y) {
        EncodeFitsPlaneRow(samples.data() + static_cast<std::size_t>(y) * Width * 3, Width, 2 - k, row.data());
        bytes.insert(bytes.end(), row.begin(), row.end());
      }
    }
    bytes.resize(bytes.size() + static_cast<std::size_t>(FitsDataPaddingBytes(std::int64_t{12} * Width * height)), 0);
    return bytes;
  }

  static Bytes BmpBytes(const std::vector<float>& samples, std::int32_t height) {
    BmpPixels pixels = MakeBmpPixels(Width, height);
    for (std::int32_t y = 0; y < height; ++y) {
      for (std::int32_t x = 0; x < Width; ++x) {
        for (int p = 0; p < 3; ++p) {
          const float value = samples[(static_cast<std::size_t>(y) * Width + x) * 3 + p];
          EXPECT_TRUE(value >= 0 && value <= 255 && value == std::round(value)) << value;
          BmpSample(&pixels, p, x, y) = static_cast<std::uint8_t>(value);
        }
      }
    }
    return EncodeBmp(pixels);
  }

  std::string folder_;
  int written_ = 0;
};

// The master dark as lumalign calibrates with it: a level added to the first
// plane at some pixels, the refused ones NaN and not accepted, 0 elsewhere.
struct DarkRecipe {
  std::vector<std::pair<std::int32_t, std::int32_t>> refused;
  std::vector<std::pair<std::int32_t, std::int32_t>> levelled;
  float level = 0;
  std::int32_t height = Height;
};

struct TestDark {
  FloatImage levels;
  std::vector<std::uint8_t> accepted;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

LightCalibration CalibrationOf(const TestDark& dark) {
  LightCalibration calibration;
  calibration.darkLevels = &dark.levels;
  calibration.accepted = dark.accepted.data();
  return calibration;
}

TestDark MakeDark(const DarkRecipe& recipe = DarkRecipe{}) {
  TestDark dark;
  dark.width = Width;
  dark.height = recipe.height;
  EXPECT_TRUE(AllocateImage(Width, recipe.height, &dark.levels));
  std::fill(dark.levels.samples.get(), dark.levels.samples.get() + std::size_t{3} * Width * recipe.height, 0.0f);
  dark.accepted.assign(static_cast<std::size_t>(Width) * recipe.height, 1);
  for (auto [x, y] : recipe.levelled) PixelAt(&dark.levels, x, y)[0] = recipe.level;
  for (auto [x, y] : recipe.refused) {
    std::fill(PixelAt(&dark.levels, x, y), PixelAt(&dark.levels, x, y) + 3, NAN);
    dark.accepted[static_cast<std::size_t>(y) * Width + x] = 0;
  }
  return dark;
}

// What lumalign measures of a reference and a frame on one thread count, with
// one search room for both as its run has.
struct Measured {
  StarList reference;
  StarList frame;
  Registration result;
};

// starsWanted: as FindLightStars takes it, EveryStar for a reference.
StarList LightStars(const std::string& path, const TestDark& dark, std::int32_t starsWanted, LightSearch* search) {
  StoredImage image;
  StarList stars;
  EXPECT_FALSE(Failed(OpenStoredImage(path.c_str(), &image))) << path;
  EXPECT_FALSE(Failed(FindLightStars(image, CalibrationOf(dark), starsWanted, search, &stars))) << path;
  CloseStoredImage(&image);
  return stars;
}

Measured MeasureOnThreads(std::int32_t threads, const std::string& reference, const std::string& frame,
                          const TestDark& dark) {
  LightSearch search;
  EXPECT_FALSE(Failed(AllocateLightSearch(threads, dark.width, dark.height, std::int64_t{12} * Width, &search)));
  Measured measured;
  measured.reference = LightStars(reference, dark, EveryStar, &search);
  if (!frame.empty()) {
    measured.frame = LightStars(frame, dark, StarsWantedPerFrame, &search);
    EXPECT_FALSE(Failed(MatchTranslation(measured.reference, measured.frame, dark.width, dark.height, &measured.result)));
  }
  return measured;
}

void ExpectSameStars(const StarList& found, const StarList& expected, std::int32_t threads) {
  ASSERT_EQ(found.stars.size(), expected.stars.size()) << threads << " threads";
  for (std::size_t k = 0; k < found.stars.size(); ++k) {
    EXPECT_EQ(std::memcmp(&found.stars[k], &expected.stars[k], sizeof(Star)), 0) << threads << " threads, star " << k;
  }
  EXPECT_EQ(std::memcmp(&found.medianFwhm, &expected.medianFwhm, sizeof found.medianFwhm), 0) << threads << " threads";
}

// The reference and the frame measured on every thread count; each count
// must give the stars and the registration of one thread, bit for bit.
Measured Measure(const std::string& reference, const std::string& frame, const TestDark& dark) {
  const Measured one = MeasureOnThreads(ThreadCounts[0], reference, frame, dark);
  for (std::int32_t threads : ThreadCounts) {
    if (threads == ThreadCounts[0]) continue;
    const Measured other = MeasureOnThreads(threads, reference, frame, dark);
    ExpectSameStars(other.reference, one.reference, threads);
    ExpectSameStars(other.frame, one.frame, threads);
    EXPECT_EQ(other.result.outcome, one.result.outcome) << threads << " threads";
    EXPECT_EQ(std::memcmp(&other.result.dx, &one.result.dx, sizeof one.result.dx), 0) << threads << " threads";
    EXPECT_EQ(std::memcmp(&other.result.dy, &one.result.dy, sizeof one.result.dy), 0) << threads << " threads";
    EXPECT_EQ(other.result.matched, one.result.matched) << threads << " threads";
  }
  return one;
}

// The stars of a reference frame alone, the same on every thread count.
StarList ReferenceStars(const std::string& path, const TestDark& dark) { return Measure(path, "", dark).reference; }

Registration Register(const std::string& reference, const std::string& frame, const TestDark& dark) {
  return Measure(reference, frame, dark).result;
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

class KnownShift : public FrameFiles, public ::testing::WithParamInterface<ShiftCase> {};

TEST_P(KnownShift, IsRecoveredToAFewHundredthsOfAPixel) {
  std::vector<Source> stars = RandomStars(120, 800, 20000, 11);
  const std::string reference = Write(RenderFrame(stars, FrameRecipe{0, 0, 0, 1, {}, NoClipping}));
  FrameRecipe recipe{GetParam().dx, GetParam().dy, 0, 2, {}, NoClipping};
  Registration result = Register(reference, Write(RenderFrame(stars, recipe)), MakeDark());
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

class StarField : public FrameFiles, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(StarField, IsRegistered) {
  const FieldCase& field = GetParam();
  std::vector<Source> stars = RandomStars(field.stars, field.faintest, field.brightest, 21);
  const std::string reference = Write(RenderFrame(stars, FrameRecipe{0, 0, 0, 1, {}, NoClipping}));
  const std::string frame = Write(RenderFrame(stars, FrameRecipe{2.61, -3.38, 0, 2, {}, NoClipping}));
  ExpectShift(Register(reference, frame, MakeDark()), 2.61, -3.38, field.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Fields, StarField,
                         ::testing::Values(FieldCase{"FiveStars", 5, 3000, 10000, 0.05},
                                           FieldCase{"ThreeThousandStars", 3000, 300, 20000, 0.03}),
                         [](const auto& info) { return std::string(info.param.name); });

using HotPixels = FrameFiles;
using RefusedPixels = FrameFiles;
using SaturatedStars = FrameFiles;
using Refusals = FrameFiles;
using Threads = FrameFiles;
using Galaxies = FrameFiles;

// Hot pixels sit at the same sensor position in every frame: were they taken
// for stars, they would vote for a shift of 0. They are left in, refused by
// the dark (NaN), or taken off by the dark's level.
TEST_F(HotPixels, NeverPullTheShiftTowardZero) {
  std::vector<Source> stars = RandomStars(6, 3000, 10000, 31);
  std::mt19937_64 random(5);
  FrameRecipe recipe{3.3, -2.7, 0, 2, {}, NoClipping};
  for (int k = 0; k < 60; ++k) {
    recipe.hotPixels.emplace_back(static_cast<std::int32_t>(random() % Width), static_cast<std::int32_t>(random() % Height));
  }
  const std::string reference = Write(RenderFrame(stars, FrameRecipe{0, 0, 0, 1, recipe.hotPixels, NoClipping}));
  const std::string frame = Write(RenderFrame(stars, recipe));
  ExpectShift(Register(reference, frame, MakeDark()), 3.3, -2.7, 0.05);
  ExpectShift(Register(reference, frame, MakeDark(DarkRecipe{recipe.hotPixels, {}, 0})), 3.3, -2.7, 0.05);
  ExpectShift(Register(reference, frame, MakeDark(DarkRecipe{{}, recipe.hotPixels, 3 * 600})), 3.3, -2.7, 0.05);
}

TEST_F(RefusedPixels, DropTheStarsWhoseWindowHoldsOne) {
  std::vector<Source> stars = {Source{100.3, 80.6, 20000}, Source{200.7, 150.2, 20000}};
  const std::string frame = Write(RenderFrame(stars, FrameRecipe{}));
  ASSERT_EQ(ReferenceStars(frame, MakeDark()).stars.size(), 2u);
  StarList found = ReferenceStars(frame, MakeDark(DarkRecipe{{{103, 84}}, {}, 0}));
  ASSERT_EQ(found.stars.size(), 1u);
  EXPECT_NEAR(found.stars[0].x, 200.7, 0.05);
  EXPECT_NEAR(found.stars[0].y, 150.2, 0.05);
}

// 8-bit frames, where 255 may be clipped: the bright stars' cores are.
TEST_F(SaturatedStars, AreLeftOutAndDoNotBiasTheShift) {
  std::vector<Source> stars = RandomStars(60, 300, 1200, 41);
  std::vector<Source> bright = RandomStars(6, 20000, 60000, 42);
  stars.insert(stars.end(), bright.begin(), bright.end());
  float clip = 255;
  const std::string reference = Write(RenderFrame(stars, FrameRecipe{0, 0, 0, 1, {}, clip}), FrameFile::Bmp);
  const std::string frame = Write(RenderFrame(stars, FrameRecipe{-1.45, 0.72, 0, 2, {}, clip}), FrameFile::Bmp);
  const Measured measured = Measure(reference, frame, MakeDark());
  EXPECT_GT(measured.reference.stars.size(), 10u);
  for (const Star& star : measured.reference.stars) {
    for (const Source& source : bright) EXPECT_GT(std::hypot(star.x - source.x, star.y - source.y), 6);
  }
  ExpectShift(measured.result, -1.45, 0.72, 0.03);
}

TEST_F(Refusals, NoShiftForNoiseAnotherFieldOrATurnedField) {
  std::vector<Source> stars = RandomStars(120, 800, 20000, 51);
  const std::string reference = Write(RenderFrame(stars, FrameRecipe{}));
  EXPECT_NE(Register(reference, Write(RenderFrame({}, FrameRecipe{0, 0, 0, 3, {}, NoClipping})), MakeDark()).outcome,
            RegistrationOutcome::Registered);
  std::vector<Source> otherField = RandomStars(120, 800, 20000, 52);
  EXPECT_EQ(Register(reference, Write(RenderFrame(otherField, FrameRecipe{0, 0, 0, 4, {}, NoClipping})), MakeDark())
                .outcome,
            RegistrationOutcome::NoCommonStars);
  EXPECT_EQ(Register(reference, Write(RenderFrame(stars, FrameRecipe{1.2, 0.4, 0.5, 5, {}, NoClipping})), MakeDark())
                .outcome,
            RegistrationOutcome::NotATranslation);
}

// A tall, crowded frame: the reference is searched whole, the frame only
// until enough stars are held, after whole rounds of strips, so that where
// the search stops does not depend on the threads.
TEST_F(Threads, ACrowdedFrameStopsSearchingAtTheSameStripOnEveryCount) {
  constexpr std::int32_t TallHeight = 1280;
  std::vector<Source> stars = RandomStars(6000, 300, 20000, 61, TallHeight);
  FrameRecipe referenceRecipe;
  referenceRecipe.height = TallHeight;
  FrameRecipe recipe{4.4, -1.9, 0, 2, {}, NoClipping, TallHeight};
  const Measured measured = Measure(Write(RenderFrame(stars, referenceRecipe)), Write(RenderFrame(stars, recipe)),
                                    MakeDark(DarkRecipe{{}, {}, 0, TallHeight}));
  EXPECT_GE(measured.frame.stars.size(), static_cast<std::size_t>(StarsWantedPerFrame));
  EXPECT_LT(measured.frame.stars.size(), measured.reference.stars.size());
  ExpectShift(measured.result, 4.4, -1.9, 0.03);
}

// The reference offers about the same number of stars to be measured in
// every frame whatever its height: a short frame's strips each keep more
// than a frame's search does, a tall one's fewer, never past the room's
// MostStarsPerStrip.
TEST_F(FrameFiles, ACrowdedReferenceKeepsMoreStarsAStripWhenItIsShort) {
  for (const std::int32_t height : {Height, 1280}) {
    const std::vector<Source> stars = RandomStars(6 * height, 300, 20000, 62, height);
    FrameRecipe recipe;
    recipe.height = height;
    const StarList reference = ReferenceStars(Write(RenderFrame(stars, recipe)), MakeDark(DarkRecipe{{}, {}, 0, height}));
    const std::size_t strips = static_cast<std::size_t>(StripCountFor(height));
    const std::size_t perStrip = static_cast<std::size_t>(ReferenceStarsPerStrip(height));
    EXPECT_EQ(perStrip, height == Height ? MostStarsPerStrip : 48) << height;
    EXPECT_GT(reference.stars.size(), static_cast<std::size_t>(StarsPerStrip) * strips) << height;
    EXPECT_LE(reference.stars.size(), perStrip * strips) << height;
  }
}

TEST_F(Galaxies, AFieldOfFewStarsAndManyGalaxiesIsRegistered) {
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
  const std::string reference = Write(RenderFrame(sources, FrameRecipe{}));
  const std::string frame = Write(RenderFrame(sources, FrameRecipe{-3.71, 2.15, 0, 2, {}, NoClipping}));
  ExpectShift(Register(reference, frame, MakeDark()), -3.71, 2.15, 0.06);
}

// The shift list's line: an angle that moves no corner of the sensor by
// 0.1 px from none or from a half turn is written 0 or 180, so that lumsum
// stacks such a light unturned or half-turned; any other as measured.
TEST(ShiftLines, AnglesWithinTheirNoiseAreWrittenAsNoTurnOrAHalfTurn) {
  struct Case {
    float angle;
    bool withAngle;
    const char* line;
  };
  // A 320 x 240 sensor: its corners move 0.1 px at about 0.0286 degrees.
  const Case cases[] = {
      {0.0f, true, "1.5 -2.25 0\n"},
      {0.02f, true, "1.5 -2.25 0\n"},
      {-0.02f, true, "1.5 -2.25 0\n"},
      {0.03f, true, "1.5 -2.25 0.0299999993\n"},
      {179.98f, true, "1.5 -2.25 180\n"},
      {-179.98f, true, "1.5 -2.25 180\n"},
      {-90.5f, true, "1.5 -2.25 -90.5\n"},
      {0.03f, false, "1.5 -2.25\n"},
  };
  for (const Case& c : cases) {
    Registration result;
    result.dx = 1.5f;
    result.dy = -2.25f;
    result.angle = c.angle;
    EXPECT_EQ(ShiftLine(result, c.withAngle, 320, 240), c.line) << c.angle;
  }
}

}  // namespace

// Frames turned by any angle: the rotation and the shift at the frame's
// centre, in the shift list's convention (a frame pixel u lies on the
// reference at R(angle) (u - c) + c + (dx, dy)); the recipe turns the
// reference's field by the opposite angle.
struct TurnCase {
  const char* name;
  double degrees;  // the frame's field turned by this, so the measured angle is its opposite
  double dx;
  double dy;
};

class TurnedFrame : public FrameFiles, public ::testing::WithParamInterface<TurnCase> {};

Registration RegisterTurned(const std::string& reference, const std::string& frame) {
  const TestDark dark = MakeDark();
  LightSearch search;
  EXPECT_FALSE(Failed(AllocateLightSearch(2, dark.width, dark.height, std::int64_t{12} * Width, &search)));
  const StarList referenceStars = LightStars(reference, dark, EveryStar, &search);
  const StarList frameStars = LightStars(frame, dark, StarsWantedTurned, &search);
  Registration result;
  EXPECT_FALSE(Failed(MatchRotation(referenceStars, frameStars, dark.width, dark.height, &result)));
  return result;
}

TEST_P(TurnedFrame, GivesItsAngleAndShift) {
  const TurnCase& turn = GetParam();
  std::vector<Source> stars = RandomStars(400, 800, 20000, 71);
  const std::string reference = Write(RenderFrame(stars, FrameRecipe{}));
  FrameRecipe recipe{turn.dx, turn.dy, turn.degrees, 9, {}, NoClipping};
  const Registration result = RegisterTurned(reference, Write(RenderFrame(stars, recipe)));
  ASSERT_EQ(result.outcome, RegistrationOutcome::Registered) << static_cast<int>(result.outcome);
  const double a = -turn.degrees * M_PI / 180;
  // A few thousandths of a degree: 0.01 px at 150 px from the centre.
  EXPECT_NEAR(std::remainder(result.angle + turn.degrees, 360.0), 0.0, 0.004);
  EXPECT_NEAR(result.dx, std::cos(a) * turn.dx - std::sin(a) * turn.dy, 0.03);
  EXPECT_NEAR(result.dy, std::sin(a) * turn.dx + std::cos(a) * turn.dy, 0.03);
  EXPECT_GE(result.matched, 40);
}

INSTANTIATE_TEST_SUITE_P(Angles, TurnedFrame,
                         ::testing::Values(TurnCase{"Unturned", 0, 1.25, -0.5}, TurnCase{"MeridianFlip", 180, 3.3, -2.1},
                                           TurnCase{"FieldRotation", 0.7, -4.6, 2.2},
                                           TurnCase{"SecondNight", -2, Width / 4.0, Height / 4.0},
                                           TurnCase{"FlipAndQuarterShift", 180, -Width / 4.0, Height / 4.0},
                                           TurnCase{"AnyAngle", 63, 10.5, -7.25}),
                         [](const ::testing::TestParamInfo<TurnCase>& info) { return std::string(info.param.name); });

// A frame registered as lumalign registers it: on the brightest stars of the
// strips it searches, then on every star of the reference, each measured in
// a window of its own where that registration puts it in the frame. The
// frame's search stops at StarsWantedPerFrame stars (StarsWantedTurned for
// turned frames); the refined transform
// rests on nearly all the reference's, the same bits on every thread count,
// from a FITS frame of floats and from a BMP frame alike.
struct RefinedCase {
  const char* name;
  TurnCase turn;
  FrameFile kind;
};

class RefinedFrame : public FrameFiles, public ::testing::WithParamInterface<RefinedCase> {};

TEST_P(RefinedFrame, RestsOnEveryStarOfTheReference) {
  const RefinedCase& refined = GetParam();
  const TurnCase& turn = refined.turn;
  const bool rotations = turn.degrees != 0;
  // A frame of twenty strips, whose search stops well before the last;
  // stars that keep a BMP frame's samples below 255.
  constexpr std::int32_t TallHeight = 1280;
  const std::vector<Source> stars = RandomStars(2400, 150, 700, 77, TallHeight);
  FrameRecipe referenceRecipe;
  referenceRecipe.height = TallHeight;
  FrameRecipe recipe{turn.dx, turn.dy, turn.degrees, 5, {}, NoClipping, TallHeight};
  const std::string reference = Write(RenderFrame(stars, referenceRecipe), refined.kind);
  const std::string frame = Write(RenderFrame(stars, recipe), refined.kind);
  const TestDark dark = MakeDark(DarkRecipe{{}, {}, 0, TallHeight});
  const LightCalibration calibration = CalibrationOf(dark);
  Registration first;
  for (const std::int32_t threads : ThreadCounts) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    LightSearch search;
    ASSERT_FALSE(Failed(AllocateLightSearch(threads, dark.width, dark.height, std::int64_t{12} * Width, &search)));
    const StarList referenceStars = LightStars(reference, dark, EveryStar, &search);
    const StarList searched = LightStars(frame, dark, rotations ? StarsWantedTurned : StarsWantedPerFrame, &search);
    ASSERT_GT(referenceStars.stars.size(), 2 * searched.stars.size());
    Registration unrefined;
    ASSERT_FALSE(Failed(rotations ? MatchRotation(referenceStars, searched, Width, TallHeight, &unrefined)
                                  : MatchTranslation(referenceStars, searched, Width, TallHeight, &unrefined)));
    Registration result;
    ASSERT_FALSE(Failed(RegisterLightFrame(frame, calibration, &search, rotations, referenceStars, &result)));
    ASSERT_EQ(result.outcome, RegistrationOutcome::Registered) << static_cast<int>(result.outcome);
    EXPECT_GT(result.matched, 2 * unrefined.matched);
    const double a = -turn.degrees * M_PI / 180;
    EXPECT_NEAR(std::remainder(result.angle + turn.degrees, 360.0), 0.0, 0.004);
    EXPECT_NEAR(result.dx, std::cos(a) * turn.dx - std::sin(a) * turn.dy, 0.02);
    EXPECT_NEAR(result.dy, std::sin(a) * turn.dx + std::cos(a) * turn.dy, 0.02);
    if (threads == ThreadCounts[0]) {
      first = result;
      continue;
    }
    EXPECT_EQ(std::memcmp(&result.dx, &first.dx, sizeof first.dx), 0);
    EXPECT_EQ(std::memcmp(&result.dy, &first.dy, sizeof first.dy), 0);
    EXPECT_EQ(std::memcmp(&result.angle, &first.angle, sizeof first.angle), 0);
    EXPECT_EQ(result.matched, first.matched);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Frames, RefinedFrame,
    ::testing::Values(RefinedCase{"Shifted", TurnCase{"", 0, 3.35, -2.6}, FrameFile::FitsFloats},
                      RefinedCase{"ShiftedBmp", TurnCase{"", 0, -4.8, 1.15}, FrameFile::Bmp},
                      RefinedCase{"MeridianFlip", TurnCase{"", 180, 3.3, -2.1}, FrameFile::FitsFloats},
                      RefinedCase{"FieldRotation", TurnCase{"", 0.7, -4.6, 2.2}, FrameFile::Bmp},
                      RefinedCase{"SecondNight", TurnCase{"", -2, 30.5, -45.25}, FrameFile::FitsFloats}),
    [](const ::testing::TestParamInfo<RefinedCase>& info) { return std::string(info.param.name); });

// Without noise the angle and the shift come out exact but for the fit's
// model (a Gaussian sampled at the pixels' centres against one integrated
// over them), which the turn moves to other pixel phases, a few 1e-7 px and
// degrees: no convention of the centre, the rows or the angle's sign adds an
// error of its own. The noisy nights' angles err only by their stars' noise.
TEST_F(FrameFiles, NoiselessTurnedFramesGiveTheirAngleExactly) {
  const std::vector<Source> stars = RandomStars(150, 2000, 20000, 75);
  FrameRecipe still;
  still.noise = false;
  const std::string reference = Write(RenderFrame(stars, still));
  for (const TurnCase& turn : {TurnCase{"MeridianFlip", 180, 3.3, -2.1}, TurnCase{"FieldRotation", 0.7, -4.6, 2.2},
                               TurnCase{"Backwards", -2, 7.25, 5.5}, TurnCase{"AnyAngle", 63, 10.5, -7.25}}) {
    FrameRecipe recipe{turn.dx, turn.dy, turn.degrees, 1, {}, NoClipping};
    recipe.noise = false;
    const Registration result = RegisterTurned(reference, Write(RenderFrame(stars, recipe)));
    ASSERT_EQ(result.outcome, RegistrationOutcome::Registered) << turn.name;
    const double a = -turn.degrees * M_PI / 180;
    // The float the angle is given in holds 180 degrees to 1.5e-5.
    EXPECT_NEAR(std::remainder(result.angle + turn.degrees, 360.0), 0.0, 2e-5) << turn.name;
    EXPECT_NEAR(result.dx, std::cos(a) * turn.dx - std::sin(a) * turn.dy, 1e-5) << turn.name;
    EXPECT_NEAR(result.dy, std::sin(a) * turn.dx + std::cos(a) * turn.dy, 1e-5) << turn.name;
  }
}

// Six stars are enough, at any angle.
TEST_F(FrameFiles, SixStarsRegisterATurnedFrame) {
  std::vector<Source> stars = RandomStars(6, 5000, 20000, 72);
  const std::string reference = Write(RenderFrame(stars, FrameRecipe{}));
  const Registration result = RegisterTurned(reference, Write(RenderFrame(stars, FrameRecipe{2.5, 1.5, 37, 10, {}, NoClipping})));
  ASSERT_EQ(result.outcome, RegistrationOutcome::Registered) << static_cast<int>(result.outcome);
  EXPECT_NEAR(result.angle, -37, 0.01);
}

// Noise, another field and another scale are never given a transform; the
// scale is named as the reason.
TEST_F(FrameFiles, NoTransformForNoiseAnotherFieldOrAnotherScale) {
  std::vector<Source> stars = RandomStars(150, 800, 20000, 73);
  const std::string reference = Write(RenderFrame(stars, FrameRecipe{}));
  EXPECT_NE(RegisterTurned(reference, Write(RenderFrame({}, FrameRecipe{0, 0, 0, 11, {}, NoClipping}))).outcome,
            RegistrationOutcome::Registered);
  EXPECT_EQ(RegisterTurned(reference, Write(RenderFrame(RandomStars(150, 800, 20000, 74), FrameRecipe{0, 0, 20, 12, {}, NoClipping})))
                .outcome,
            RegistrationOutcome::NoCommonStars);
  for (double scale : {1.01, 0.97}) {
    FrameRecipe recipe{1.5, -2, 30, 13, {}, NoClipping};
    recipe.scale = scale;
    EXPECT_EQ(RegisterTurned(reference, Write(RenderFrame(stars, recipe))).outcome, RegistrationOutcome::OtherScale)
        << scale;
  }
}
