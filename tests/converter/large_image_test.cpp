// Images large enough that the reading, the range, the mapping and the writing
// are shared among several threads and done in bands: the BMP must hold every
// pixel at its place, and the reported range must be the one a single scan of
// the planes, column after column from the first sample, finds.
#include "octify_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

const float NaN = std::nanf("");

struct LargeCase {
  const char* title;
  std::int32_t width;
  std::int32_t height;
  bool nanFirstSample;  // plane 0 starts with NaN, so the whole report is NaN
  const char* reportLine;
};

// Whole values, so that with the answers 0 and 255 each sample is its own byte:
// plane 0 holds 1..255, plane 1 0..254 after a NaN first sample, plane 2 0..200.
float Sample(int plane, std::int32_t x, std::int32_t y) {
  const std::int64_t mix = static_cast<std::int64_t>(x) * 7 + static_cast<std::int64_t>(y) * 13 + plane * 5;
  if (plane == 0) return static_cast<float>(1 + mix % 255);
  if (plane == 1) return static_cast<float>(mix % 255);
  return static_cast<float>(mix % 201);
}

std::uint8_t ByteOf(float sample) { return std::isnan(sample) ? 0 : static_cast<std::uint8_t>(sample); }

TEST(OctifyLargeImage, EveryPixelLandsInPlaceAndTheRangeIsThatOfOneScan) {
  const LargeCase cases[] = {
      // Zeros of both signs in plane 0: the one met first in column order is reported.
      {"wide and tall, padded rows", 1001, 1037, false, "Image: Valeur min= -0.000000, Valeur max= 255.000000\n"},
      {"NaN first sample", 1001, 1037, true, "Image: Valeur min= nan, Valeur max= nan\n"},
      {"three columns", 3, 200003, false, "Image: Valeur min= -0.000000, Valeur max= 255.000000\n"},
      {"three rows", 200003, 3, false, "Image: Valeur min= -0.000000, Valeur max= 255.000000\n"},
  };
  for (const LargeCase& c : cases) {
    SCOPED_TRACE(c.title);
    const std::size_t count = static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height);
    PlaneSamples planes[3];
    for (PlaneSamples& plane : planes) plane.resize(count);
    for (int p = 0; p < 3; ++p) {
      for (std::int32_t y = 0; y < c.height; ++y) {
        for (std::int32_t x = 0; x < c.width; ++x) {
          planes[p][static_cast<std::size_t>(y) * c.width + x] = Sample(p, x, y);
        }
      }
    }
    planes[1][0] = NaN;
    if (c.nanFirstSample) planes[0][0] = NaN;
    // -0 two thirds of the way through the column-ordered scan, +0 in the last column.
    const std::int32_t zeroX = c.width == 3 ? 2 : c.width * 2 / 3;
    const std::int32_t zeroY = c.height == 3 ? 1 : c.height * 2 / 3;
    planes[0][static_cast<std::size_t>(zeroY) * c.width + zeroX] = -0.0f;
    planes[0][static_cast<std::size_t>(c.height - 1) * c.width + (c.width - 1)] = 0.0f;
    PlaneBytes bytes[3];
    for (int p = 0; p < 3; ++p) {
      for (float sample : planes[p]) bytes[p].push_back(ByteOf(sample));
    }
    ScratchFolder folder;
    WriteFileBytes(folder / "in.ima", EncodeIma(ImageOfPlanes(c.width, c.height, planes[0], planes[1], planes[2])));

    const RunResult run = RunOctify(folder.path, {"in.ima", "out.bmp"}, "0 255\n");

    EXPECT_EQ(run.exitStatus, CompletedStatus) << run.output;
    EXPECT_EQ(run.output, CompletedDialogue(c.reportLine));
    ASSERT_TRUE(FileExists(folder / "out.bmp"));
    ExpectSameFile(ReadFileBytes(folder / "out.bmp"), BmpOfPlanes(c.width, c.height, bytes[0], bytes[1], bytes[2]));
  }
}

}  // namespace
