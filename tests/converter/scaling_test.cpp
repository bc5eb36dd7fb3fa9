// The mapping from floats to bytes, checked through the written BMP. The
// expected bytes were worked out by hand or with a separate model of the
// mapping (double-precision ramp, rounding to float, then truncation).
#include "octify_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr float Inf = std::numeric_limits<float>::infinity();
const float NaN = std::nanf("");

struct MappingCase {
  const char* title;
  const char* answers;
  std::vector<float> samples;
  std::vector<std::uint8_t> bytes;  // one for each sample
};

// An N x 1 image in which plane p holds at column x the sample (x + p) mod N, so
// that every plane sees every sample at a different place.
PlaneSamples Rotated(const std::vector<float>& samples, int plane) {
  PlaneSamples rotated;
  for (std::size_t x = 0; x < samples.size(); ++x) rotated.push_back(samples[(x + plane) % samples.size()]);
  return rotated;
}

PlaneBytes RotatedBytes(const std::vector<std::uint8_t>& bytes, int plane) {
  PlaneBytes rotated;
  for (std::size_t x = 0; x < bytes.size(); ++x) rotated.push_back(bytes[(x + plane) % bytes.size()]);
  return rotated;
}

void ExpectMapping(const MappingCase& c) {
  SCOPED_TRACE(c.title);
  ASSERT_EQ(c.samples.size(), c.bytes.size());
  const std::int32_t width = static_cast<std::int32_t>(c.samples.size());
  ScratchFolder folder;
  WriteFileBytes(folder / "in.ima", EncodeIma(ImageOfPlanes(width, 1, Rotated(c.samples, 0), Rotated(c.samples, 1),
                                                            Rotated(c.samples, 2))));

  const RunResult run = RunOctify(folder.path, {"in.ima", "out.bmp"}, c.answers);

  EXPECT_EQ(run.exitStatus, CompletedStatus) << run.output;
  EXPECT_TRUE(run.output.ends_with(std::string(FirstPrompt) + SecondPrompt + "\n")) << run.output;
  ASSERT_TRUE(FileExists(folder / "out.bmp"));
  ExpectSameFile(ReadFileBytes(folder / "out.bmp"),
                 BmpOfPlanes(width, 1, RotatedBytes(c.bytes, 0), RotatedBytes(c.bytes, 1), RotatedBytes(c.bytes, 2)));
}

TEST(OctifyScaling, RampRisesFromTheTypedMinimumOverTheSpan) {
  const MappingCase cases[] = {
      {"ends, middle and beyond", "10 20\n",
       {10, 20, 15, 9, 21, 10.02f, 19.98f},
       {0, 255, 128, 0, 255, 1, 254}},
      {"halves round upwards", "0 510\n",
       {0, 1, 2, 3, 255, 509, 510},
       {0, 1, 1, 2, 128, 255, 255}},
      {"negative answers", "-100 -50\n",
       {-100, -75, -50, -120, 0},
       {0, 128, 255, 0, 255}},
      {"typed maximum below the minimum: no inversion", "20 10\n",
       {10, 15, 19.9f, 20, 25, 30, 35},
       {0, 0, 0, 0, 128, 255, 255}},
      {"equal answers make a threshold", "5 5\n",
       {-1e9f, 4, 5, 5.000000476837158f, 5.000001907348633f, 6},
       {0, 0, 0, 122, 255, 255}},
      {"equal answers at zero", "0 0\n",
       {-1e-7f, 0, 1e-7f, 1e-6f, 2e-6f},
       {0, 0, 26, 255, 255}},
      {"answers closer than the smallest span", "1 1.0000001\n",
       {0.99999994f, 1, 1.00000011920928955f, 1.00000023841857910f, 1.0000010728836060f},
       {0, 0, 30, 61, 255}},
      {"a range beyond the float range halves", "-1e38 1e38\n",
       {0, 1e38f, -1e38f, 5e37f},
       {128, 255, 0, 191}},
  };
  for (const MappingCase& c : cases) ExpectMapping(c);
}

// Cases where a ramp computed in float, a double result truncated without
// first being rounded to float, or a span kept in double gives another byte.
TEST(OctifyScaling, ComputesInDoubleRoundsToFloatThenTruncates) {
  const MappingCase cases[] = {
      {"double ramp, not float", "10 20\n", {13.509803771972656f}, {90}},
      {"double ramp, not float, negative range", "-100 -50\n",
       {-60.882354736328125f, -58.72549057006836f},
       {199, 211}},
      {"rounded to float before truncation", "0 1\n", {0.954901933670044f, 0.5f, 0.998f}, {244, 128, 254}},
      {"span rounded to float", "0.001 7.7\n",
       {0.001f, 7.413174152374268f, 3.8505f, 7.7f},
       {0, 245, 128, 255}},
  };
  for (const MappingCase& c : cases) ExpectMapping(c);
}

TEST(OctifyScaling, NaNSamplesBecomeZeroAndInfinitiesClamp) {
  const MappingCase cases[] = {
      {"answers 0 and 255", "0 255\n",
       {NaN, -NaN, Inf, -Inf, 1e30f, -1e30f, 3.4e38f, 254.6f, 254.4f, -0.4f, -0.6f, 0.5f, 0.49f},
       {0, 0, 255, 0, 255, 0, 255, 255, 254, 0, 0, 1, 0}},
      {"NaN as the first sample", "0 1\n", {NaN, 0.5f, 1}, {0, 128, 255}},
  };
  for (const MappingCase& c : cases) ExpectMapping(c);
}

// "nan" and "inf" are numbers to the reading of an answer. A NaN answer makes
// every byte 0; an infinite answer, or a distance too large for a float, makes
// the span infinite, so every finite sample lands at the bottom of the ramp.
TEST(OctifyScaling, NonFiniteAnswersGiveZeroEverywhere) {
  const std::vector<float> samples = {0, 100, 255, -1e30f, 1e30f, Inf, -Inf, NaN};
  const std::vector<std::uint8_t> zeros(samples.size(), 0);
  const MappingCase cases[] = {
      {"NaN minimum", "nan 255\n", samples, zeros},
      {"NaN maximum", "0 nan\n", samples, zeros},
      {"infinite maximum", "0 inf\n", samples, zeros},
      {"infinite minimum", "-inf 0\n", samples, zeros},
      {"both infinite", "-inf inf\n", samples, zeros},
      {"distance beyond the float range", "-3e38 3e38\n", samples, zeros},
  };
  for (const MappingCase& c : cases) ExpectMapping(c);
}

TEST(OctifyScaling, WholeValuesWithAnswersZeroAndTwoFiftyFiveGiveTheSameBytes) {
  const std::int32_t width = 16;
  const std::int32_t height = 16;
  PlaneSamples planes[3];
  PlaneBytes bytes[3];
  for (int value = 0; value < 256; ++value) {
    const int byPlane[3] = {value, 255 - value, (value * 7 + 3) % 256};
    for (int p = 0; p < 3; ++p) {
      planes[p].push_back(static_cast<float>(byPlane[p]));
      bytes[p].push_back(static_cast<std::uint8_t>(byPlane[p]));
    }
  }
  ScratchFolder folder;
  WriteFileBytes(folder / "in.ima", EncodeIma(ImageOfPlanes(width, height, planes[0], planes[1], planes[2])));

  const RunResult run = RunOctify(folder.path, {"in.ima", "out.bmp"}, "0 255\n");

  EXPECT_EQ(run.output, CompletedDialogue("Image: Valeur min= 0.000000, Valeur max= 255.000000\n"));
  EXPECT_EQ(run.exitStatus, CompletedStatus);
  ExpectSameFile(ReadFileBytes(folder / "out.bmp"), BmpOfPlanes(width, height, bytes[0], bytes[1], bytes[2]));
}

// Every sample distinct, so that a swapped axis, a wrong row order, a missed
// row padding or a plane mix-up shows in the bytes.
TEST(OctifyScaling, EveryPixelKeepsItsPlaceAndPlaneForEveryRowPadding) {
  struct Size {
    std::int32_t width;
    std::int32_t height;
  };
  const Size sizes[] = {{1, 1}, {2, 3}, {3, 2}, {4, 2}, {5, 3}, {7, 4}, {301, 203}};
  for (const Size& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
    PlaneSamples planes[3];
    PlaneBytes bytes[3];
    for (std::int32_t y = 0; y < size.height; ++y) {
      for (std::int32_t x = 0; x < size.width; ++x) {
        for (int p = 0; p < 3; ++p) {
          const int value = (x * 7 + y * 31 + p * 85) % 256;
          planes[p].push_back(static_cast<float>(value));
          bytes[p].push_back(static_cast<std::uint8_t>(value));
        }
      }
    }
    ScratchFolder folder;
    WriteFileBytes(folder / "in.ima",
                   EncodeIma(ImageOfPlanes(size.width, size.height, planes[0], planes[1], planes[2])));

    const RunResult run = RunOctify(folder.path, {"in.ima", "out.bmp"}, "0 255\n");

    EXPECT_EQ(run.exitStatus, CompletedStatus);
    ExpectSameFile(ReadFileBytes(folder / "out.bmp"),
                   BmpOfPlanes(size.width, size.height, bytes[0], bytes[1], bytes[2]));
  }
}

}  // namespace
