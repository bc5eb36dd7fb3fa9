/*
 * Gives the stacking tests a folder to run the tool in, checks on how a run ended, and a second
 * computation of the expected result. A test writes images and lists through the fixture, runs the
 * tool with Stack, and decodes what it wrote with ReadImaFile. GatherStack computes the expected
 * image from lights placed by WeightsOfShift and a dark mask, and ExpectSameImage compares the
 * two. All of these index samples by plane, then column, then row: (p * width + x) * height + y.
 */
#include "stacker_runs.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// The extern declaration in the header gives this constant external linkage; without it a
// namespace-scope const would be private to this file.
const std::string UsageText =
    "\nlumsum [ListeImage.txt] [OffSetImage.txt] [ListeDark.txt] [OffSetDark.txt] [ValeurSeuil] "
    "[ValeurVeryHotPixel] [ImageFinal.ima]\n"
    "\n ou \n\n"
    "lumsum [ListeImage.txt] [OffSetImage.txt] [ListeDark.txt] [OffSetDark.txt] [ValeurSeuil] "
    "[ValeurVeryHotPixel] -d [ImageFinal.ima]\n"
    "\n Format d'image: BMP ou IMA \n\n";

void StackerFolderTest::SetUp() { folder = MakeTempDir(); }

void StackerFolderTest::TearDown() { RemoveTree(folder); }

std::string StackerFolderTest::PathOf(const std::string& name) const { return folder + "/" + name; }

void StackerFolderTest::WriteText(const std::string& name, const std::string& text) const {
  WriteFileText(PathOf(name), text);
}

void StackerFolderTest::WriteImage(const std::string& name, const ImaPixels& image) const {
  WriteFileBytes(PathOf(name), EncodeIma(image));
}

void StackerFolderTest::WriteImage(const std::string& name, const BmpPixels& image) const {
  WriteFileBytes(PathOf(name), EncodeBmp(image));
}

Bytes StackerFolderTest::FileBytes(const std::string& name) const { return ReadFileBytes(PathOf(name)); }

ImaPixels StackerFolderTest::ReadImaFile(const std::string& name) const { return DecodeIma(FileBytes(name)); }

RunResult StackerFolderTest::Lumsum(const std::vector<std::string>& arguments) const {
  return RunProgram(LUMSUM_PATH, arguments, folder);
}

RunResult StackerFolderTest::Stack(const NightLists& lists, const std::string& threshold,
                                   const std::string& veryHotLevel, bool diagnostics) const {
  WriteText("ListeImage.txt", lists.lights);
  WriteText("OffSetImage.txt", lists.lightShifts);
  WriteText("ListeDark.txt", lists.darks);
  WriteText("OffSetDark.txt", lists.darkShifts);
  std::vector<std::string> arguments = {"ListeImage.txt", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt",
                                        threshold, veryHotLevel};
  // The switch goes just before the output name, as in the second usage form. Tests that read
  // mask.ima or nbmoy.ima ask for it.
  if (diagnostics) arguments.push_back("-d");
  arguments.push_back("stack.ima");
  return Lumsum(arguments);
}

void ExpectCompletedRun(const RunResult& run) {
  EXPECT_EQ(run.termSignal, 0);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.output, "");
  EXPECT_TRUE(OnlyWarnings(run.errors)) << run.errors;
}

void ExpectCompletedRun(const RunResult& run, const std::string& warnings) {
  EXPECT_EQ(run.termSignal, 0);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.errors, warnings);
}

void ExpectFatalRun(const RunResult& run, const std::string& message) {
  EXPECT_EQ(run.termSignal, 0);
  EXPECT_EQ(run.exitStatus, 255);
  EXPECT_EQ(run.output, message);
  EXPECT_EQ(run.errors, ErrorsAfterMessage(message));
}

ImaPixels DecodeIma(const Bytes& bytes) {
  ImaPixels image;
  // The size test comes first so that the three letters and both sizes can be read without running
  // past the end.
  if (bytes.size() < 11 || bytes[0] != 'I' || bytes[1] != 'M' || bytes[2] != 'A') {
    ADD_FAILURE() << "not an IMA file of at least 11 bytes";
    return image;
  }
  image = MakeImaPixels(I32At(bytes, 3), I32At(bytes, 7));
  // Three letters and two 4-byte sizes make 11 bytes, and each pixel takes three 4-byte floats. A
  // 5 x 6 image is therefore 11 + 12 * 30 = 371 bytes.
  const std::size_t expectedBytes =
      11 + 12 * static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
  EXPECT_EQ(bytes.size(), expectedBytes);
  if (bytes.size() != expectedBytes) return image;
  std::size_t offset = 11;
  // The file holds the bottom row first, each row from left to right with the three planes of a
  // pixel side by side, so the walk differs from the order in memory.
  for (std::int32_t y = image.height - 1; y >= 0; --y) {
    for (std::int32_t x = 0; x < image.width; ++x) {
      for (int p = 0; p < 3; ++p) {
        ImaSample(&image, p, x, y) = F32At(bytes, offset);
        offset += 4;
      }
    }
  }
  return image;
}

static bool SameSample(float expected, float actual) {
  if (std::isnan(expected)) return std::isnan(actual);
  // Comparing bits rather than values makes 0.0 and -0.0 differ, which == would not.
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::memcpy(&a, &expected, 4);
  std::memcpy(&b, &actual, 4);
  return a == b;
}

void ExpectSameImage(const ImaPixels& expected, const ImaPixels& actual, const std::string& what) {
  // A size mismatch leaves this function before any sample is indexed, but the calling test goes
  // on.
  ASSERT_EQ(expected.width, actual.width) << what;
  ASSERT_EQ(expected.height, actual.height) << what;
  int reported = 0;
  for (int p = 0; p < 3; ++p) {
    for (std::int32_t x = 0; x < expected.width; ++x) {
      for (std::int32_t y = 0; y < expected.height; ++y) {
        const float e = expected.samples[(static_cast<std::size_t>(p) * expected.width + x) * expected.height + y];
        const float a = actual.samples[(static_cast<std::size_t>(p) * actual.width + x) * actual.height + y];
        // The counter moves only on a mismatch, so at most ten are printed per image; the first
        // one already fails the test.
        if (!SameSample(e, a) && reported++ < 10) {
          ADD_FAILURE() << what << ": plane " << p << " at (" << x << ", " << y << ") expected "
                        << testing::PrintToString(e) << " got " << testing::PrintToString(a);
        }
      }
    }
  }
}

ImaPixels UniformImage(std::int32_t width, std::int32_t height, float value) {
  ImaPixels image = MakeImaPixels(width, height);
  std::fill(image.samples.begin(), image.samples.end(), value);
  return image;
}

float SampleAt(const ImaPixels& image, int plane, std::int32_t x, std::int32_t y) {
  return image.samples.at((static_cast<std::size_t>(plane) * static_cast<std::size_t>(image.width) +
                           static_cast<std::size_t>(x)) *
                              static_cast<std::size_t>(image.height) +
                          static_cast<std::size_t>(y));
}

// Floor, not truncation, keeps both fractions non-negative: a dy of -1.25 gives wholeY -2 and
// fraction 0.75.
LightWeights WeightsOfShift(float dx, float dy) {
  LightWeights weights;
  const double wholeX = std::floor(static_cast<double>(dx));
  const double wholeY = std::floor(static_cast<double>(dy));
  weights.wholeX = static_cast<std::int32_t>(wholeX);
  weights.wholeY = static_cast<std::int32_t>(wholeY);
  // The fraction is taken in double and rounded once to float. A dx of -1e-9 gives wholeX -1 and a
  // fraction that rounds to 1.0f, so cx becomes 0.
  const float fx = static_cast<float>(static_cast<double>(dx) - wholeX);
  const float fy = static_cast<float>(static_cast<double>(dy) - wholeY);
  const float cx = 1.0f - fx;
  const float cy = 1.0f - fy;
  weights.w00 = cx * cy;
  weights.w10 = fx * cy;
  weights.w01 = cx * fy;
  weights.w11 = fx * fy;
  return weights;
}

// One refused plane refuses the pixel in all three. Truncation is toward zero, so 49.9 passes a
// threshold of 50 and -1.5 fails one of -1. NaN is refused.
static bool Accepted(const ImaPixels& darkMask, std::int32_t x, std::int32_t y, std::int32_t threshold) {
  for (int p = 0; p < 3; ++p) {
    const float level = darkMask.samples[(static_cast<std::size_t>(p) * darkMask.width + x) * darkMask.height + y];
    if (std::isnan(level) || !(std::trunc(static_cast<double>(level)) < threshold)) return false;
  }
  return true;
}

// Needs minimum shifts of at most 0 and a mask wide and tall enough for each light at its
// unshifted place, because the mask is read without a bounds check. Float sums depend on order, so
// lights and sources must be visited as listed.
void GatherStack(const std::vector<PlacedLight>& lights, const ImaPixels& darkMask, std::int32_t minShiftX,
                 std::int32_t minShiftY, std::int32_t threshold, ImaPixels* stack, ImaPixels* weights) {
  const std::int32_t width = darkMask.width;
  const std::int32_t height = darkMask.height;
  *stack = MakeImaPixels(width, height);
  *weights = MakeImaPixels(width, height);
  for (std::int32_t cellX = 0; cellX < width; ++cellX) {
    for (std::int32_t cellY = 0; cellY < height; ++cellY) {
      for (int p = 0; p < 3; ++p) {
        float sum = 0.0f;
        float weightSum = 0.0f;
        for (const PlacedLight& light : lights) {
          const LightWeights& w = light.weights;
          // Image pixel (i, j) sits on canvas (i + wholeX - minShiftX, j + wholeY - minShiftY).
          const struct {
            std::int32_t dx, dy;
            float weight;
          } sources[4] = {{-1, -1, w.w11}, {-1, 0, w.w10}, {0, -1, w.w01}, {0, 0, w.w00}};
          for (const auto& source : sources) {
            const std::int32_t i = cellX + source.dx - (w.wholeX - minShiftX);
            const std::int32_t j = cellY + source.dy - (w.wholeY - minShiftY);
            if (i < 0 || j < 0 || i >= light.pixels.width || j >= light.pixels.height) continue;
            // The mask is looked up where the pixel would lie with no shift, so a light's own
            // shift plays no part here.
            const std::int32_t darkX = i - minShiftX;
            const std::int32_t darkY = j - minShiftY;
            if (!Accepted(darkMask, darkX, darkY, threshold)) continue;
            const float level =
                darkMask.samples[(static_cast<std::size_t>(p) * width + darkX) * height + darkY];
            const float value =
                light.pixels.samples[(static_cast<std::size_t>(p) * light.pixels.width + i) * light.pixels.height +
                                     j] -
                level;
            // A share of weight 0 is still added: it changes no weight, but an infinite value
            // times 0 turns the sum into NaN.
            weightSum += source.weight;
            sum += value * source.weight;
          }
        }
        ImaSample(weights, p, cellX, cellY) = weightSum;
        // With no weight there is nothing to divide by, and the sum is kept as it is: 0 when no
        // share arrived, or NaN from an infinite sample of weight 0.
        ImaSample(stack, p, cellX, cellY) = weightSum > 0.0f ? sum / weightSum : sum;
      }
    }
  }
}
