// The converter's range and mapping in-process: the ranges of rows scanned in
// parts and merged, against one plain scan in column order;
// the widest plane; a row's bytes against its samples' bytes; the check of
// the command line.
#include "converter_arguments.h"
#include "scale_to_bytes.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// Ranges are compared by their bits because == takes 0 and -0 as equal and a NaN as different from
// itself.
std::uint32_t BitsOf(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// One scan of plane p, column after column (x, then y), strict comparisons
// from the first sample.
PlaneRange ColumnOrderScan(const FloatImage& image, int p) {
  PlaneRange range;
  if (image.width <= 0 || image.height <= 0) return range;
  // Starting from the first sample lets a NaN there stay: every later comparison with it is false,
  // so both ends remain NaN.
  range.minimum = range.maximum = PixelAt(image, 0, 0)[p];
  // The order of the loops matters only for equal values of different bits: the strict comparisons
  // keep whichever zero is met first.
  for (std::int32_t x = 0; x < image.width; ++x) {
    for (std::int32_t y = 0; y < image.height; ++y) {
      const float value = PixelAt(image, x, y)[p];
      if (value < range.minimum) range.minimum = value;
      if (value > range.maximum) range.maximum = value;
    }
  }
  return range;
}

// Few distinct values, so that ties, zeros of both signs and NaNs are common.
float DrawSample(std::uint64_t* state) {
  *state = *state * 6364136223846793005ULL + 1442695040888963407ULL;
  const float values[] = {0.0f, -0.0f, 1.0f, -1.0f, 2.5f, -7.0f, 1e30f, -1e30f, std::nanf("")};
  // The low bits of such a generator repeat after short cycles, so the pick comes from higher
  // ones. Picks 0 to 8 take the special values, about one sample in seven.
  const std::uint64_t pick = (*state >> 33) % 64;
  if (pick < 9) return values[pick];
  // Picks 9 to 63 give -13.5 to 13.5 in steps of a half. The cast to a signed type comes before
  // the subtraction, which would otherwise wrap for picks below 36.
  return static_cast<float>(static_cast<std::int64_t>(pick) - 36) * 0.5f;
}

// The rows split into partCount consecutive parts, each scanned from its first
// row down, the parts given to the merge in turn.
void ScanInParts(const FloatImage& image, std::int32_t partCount, PlaneRange ranges[PlaneCount]) {
  // Part k owns the PlaneCount entries from k * PlaneCount on, one for each plane; the merge
  // receives them in this layout.
  std::vector<PlaneScan> parts(static_cast<std::size_t>(partCount) * PlaneCount);
  for (std::int32_t part = 0; part < partCount; ++part) {
    PlaneScan* scans = &parts[static_cast<std::size_t>(part) * PlaneCount];
    // Each part starts from the top left pixel of the image, not from its own first row, just as
    // the single scan does.
    StartPlaneScans(PixelAt(image, 0, 0), scans);
    // The end of one part is the start of the next, so no row is missed or scanned twice: 7 rows
    // in 3 parts split at 0, 2, 4 and 7. The product is taken in 64 bits so that it cannot
    // overflow.
    const std::int32_t first = static_cast<std::int32_t>(static_cast<std::int64_t>(image.height) * part / partCount);
    const std::int32_t end =
        static_cast<std::int32_t>(static_cast<std::int64_t>(image.height) * (part + 1) / partCount);
    // The row number goes along because the samples of a row do not tell where they stand in
    // column order.
    for (std::int32_t y = first; y < end; ++y) ScanImageRow(PixelAt(image, 0, y), image.width, y, scans);
  }
  MergePlaneScans(parts.data(), partCount, ranges);
}

struct RangeCase {
  const char* title;
  std::int32_t width;
  std::int32_t height;
  std::uint64_t seed;
};

TEST(ConverterRanges, AreThoseOfOneScanInColumnOrderHoweverTheRowsAreSplit) {
  const RangeCase cases[] = {
      {"one pixel", 1, 1, 1},   {"one row", 9, 1, 2},           {"one column", 1, 9, 3},
      {"small", 5, 7, 4},       {"wide and tall", 301, 203, 5}, {"three columns", 3, 20001, 7},
      {"three rows", 20001, 3, 8},
  };
  for (const RangeCase& c : cases) {
    for (int variant = 0; variant < 3; ++variant) {
      SCOPED_TRACE(std::string(c.title) + " variant " + std::to_string(variant));
      FloatImage image;
      ASSERT_TRUE(AllocateImage(c.width, c.height, &image));
      // Seven times the seed leaves room for the three variants, so no two cases share a starting
      // state.
      std::uint64_t state = c.seed * 7 + static_cast<std::uint64_t>(variant);
      const std::size_t count = static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height) * PlaneCount;
      for (std::size_t n = 0; n < count; ++n) image.samples[n] = DrawSample(&state);
      // Variant 1: a NaN first sample in plane 0. Variant 2: no NaN at all, and
      // zeros of both signs placed so that row order and column order meet
      // different ones first.
      if (variant == 1) image.samples[0] = std::nanf("");
      // In the 5 x 7 image, plane 0 has -0 at the end of the top row and +0 at the start of the
      // bottom row. Row order meets -0 first, column order +0, so a scan that ignored columns
      // would report the wrong zero. Plane 1 has the signs exchanged, so preferring one sign does
      // not pass either.
      if (variant == 2) {
        for (std::size_t n = 0; n < count; ++n) image.samples[n] = 2.0f;
        for (int p = 0; p < PlaneCount; ++p) {
          // The first zero in row order is at the end of the top row, the
          // first in column order at the start of the bottom row.
          PixelAt(&image, c.width - 1, 0)[p] = p == 1 ? 0.0f : -0.0f;
          // In the one-pixel image both writes hit the same sample and this one stands.
          PixelAt(&image, 0, c.height - 1)[p] = p == 1 ? -0.0f : 0.0f;
        }
      }
      PlaneRange expected[PlaneCount];
      for (int p = 0; p < PlaneCount; ++p) expected[p] = ColumnOrderScan(image, p);
      for (std::int32_t partCount : {1, 2, 3, 7}) {
        // With no more parts than rows, each part gets at least one row.
        if (partCount > c.height) continue;
        SCOPED_TRACE(std::to_string(partCount) + " parts");
        PlaneRange ranges[PlaneCount];
        ScanInParts(image, partCount, ranges);
        for (int p = 0; p < PlaneCount; ++p) {
          // A NaN passes too, provided it is the bit pattern of the first sample carried through
          // unchanged.
          EXPECT_EQ(BitsOf(ranges[p].minimum), BitsOf(expected[p].minimum))
              << "plane " << p << ": " << ranges[p].minimum << " instead of " << expected[p].minimum;
          EXPECT_EQ(BitsOf(ranges[p].maximum), BitsOf(expected[p].maximum))
              << "plane " << p << ": " << ranges[p].maximum << " instead of " << expected[p].maximum;
        }
      }
    }
  }
}

TEST(ConverterRanges, WidestPlaneKeepsTheLowerOfEqualWidths) {
  const float NaN = std::nanf("");
  const float Inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* title;
    PlaneRange ranges[PlaneCount];
    int widest;
  };
  // A later plane wins only by being strictly wider. Widths of 1, 10 and 10 give plane 1, and two
  // infinite widths tie in the same way. Comparisons with a NaN width are false, so such a plane
  // neither replaces an earlier one nor, when it is plane 0, gives way to a later one.
  const Case cases[] = {
      {"all equal", {{1, 2}, {1, 2}, {1, 2}}, 0},
      {"planes 1 and 2 tied", {{0, 1}, {-5, 5}, {100, 110}}, 1},
      {"plane 2", {{0, 1}, {0, 1}, {-1, 1}}, 2},
      {"NaN widths never win", {{0, 1}, {NaN, NaN}, {0, NaN}}, 0},
      {"a NaN first plane keeps its place", {{NaN, NaN}, {0, 10}, {0, 20}}, 0},
      {"an infinite width", {{0, 1}, {0, Inf}, {-Inf, Inf}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(WidestPlane(c.ranges), c.widest);
  }
}

TEST(ConverterMapping, ARowIsTheBytesOfItsSamplesInOrder) {
  const float NaN = std::nanf("");
  const float Inf = std::numeric_limits<float>::infinity();
  const std::vector<float> samples = {10, 20, 15, 9, 21, 10.02f, 19.98f, NaN, Inf, -Inf, 12, 18};
  // The second number is the span, not the maximum: the ramp ends at 10 + 10 = 20.
  const TypedRange typed{10.0f, 10.0f};
  // The three extra bytes hold a marker that shows whether ScaleRow writes beyond its row.
  std::vector<std::uint8_t> bytes(samples.size() + 3, 0xCC);
  // The width is given in pixels of three samples each: 12 samples make 4.
  ScaleRow(samples.data(), static_cast<std::int32_t>(samples.size() / 3), typed, bytes.data());
  // 12 is a fifth of the way up, 0.2 * 255 = 51. 10.02 gives about 0.51, which rounds to 1, and
  // 19.98 about 254.49, which rounds to 254. Samples outside 10 to 20 stop at 0 or 255.
  const std::uint8_t expected[] = {0, 255, 128, 0, 255, 1, 254, 0, 255, 0, 51, 204};
  for (std::size_t n = 0; n < samples.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(bytes[n], expected[n]);
    // Row and single sample must agree, so a change to one of the two has to be made in the other
    // as well.
    EXPECT_EQ(bytes[n], ScaleSample(samples[n], typed.minimum, typed.span));
  }
  for (std::size_t n = samples.size(); n < bytes.size(); ++n) EXPECT_EQ(bytes[n], 0xCC) << "written past the row";
}

TEST(ConverterMapping, NaNAnywhereGivesZero) {
  const float NaN = std::nanf("");
  EXPECT_EQ(ScaleSample(NaN, 0, 255), 0);
  EXPECT_EQ(ScaleSample(100, NaN, 255), 0);
  EXPECT_EQ(ScaleSample(100, 0, NaN), 0);
  // An infinite span is no NaN but ends the same way: 100 divided by infinity is 0, the bottom of
  // the ramp. The two lines below show that infinite samples are clamped to the ends.
  EXPECT_EQ(ScaleSample(100, 0, std::numeric_limits<float>::infinity()), 0);
  EXPECT_EQ(ScaleSample(-std::numeric_limits<float>::infinity(), 0, 255), 0);
  EXPECT_EQ(ScaleSample(std::numeric_limits<float>::infinity(), 0, 255), 255);
}

TEST(ConverterArguments, OnlyTwoArgumentsWithAReadableInputAreAccepted) {
  const std::string folder = MakeTempDir();
  const std::string input = folder + "/in.ima";
  // Three letters are no complete image, yet the file has to be accepted: the check asks for a
  // readable input, not a valid one.
  WriteFileText(input, "IMA");
  const std::string missing = folder + "/missing.ima";
  struct Case {
    const char* title;
    std::vector<std::string> args;
    bool accepted;
  };
  // The program name counts as an argument here, so the accepted rows have three entries. The
  // second row names a folder that was not created, which must not matter at this stage.
  const Case cases[] = {
      {"input and output", {"octify", input, folder + "/out.bmp"}, true},
      {"output not looked at", {"octify", input, folder + "/no/such/folder.bmp"}, true},
      {"no argument", {"octify"}, false},
      {"input only", {"octify", input}, false},
      {"three arguments", {"octify", input, "out.bmp", "extra"}, false},
      {"missing input", {"octify", missing, "out.bmp"}, false},
      {"empty input name", {"octify", "", "out.bmp"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    std::vector<const char*> argv;
    for (const std::string& a : c.args) argv.push_back(a.c_str());
    // Laid out like the argv of main, with a closing null that the count passed below leaves out.
    argv.push_back(nullptr);
    ::testing::internal::CaptureStdout();
    const bool accepted = CheckConverterArguments(static_cast<int>(c.args.size()), argv.data());
    // Text still waiting in the stdio buffer has to be pushed out before the capture is read.
    std::fflush(stdout);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(accepted, c.accepted);
    // A refusal must print the usage text and nothing else, and acceptance must print nothing.
    EXPECT_EQ(printed, c.accepted ? "" : ConverterUsage);
  }
  // The cases share this folder, so it is removed after the last one; the checks in the loop are
  // not fatal, so a failed one does not skip this.
  RemoveTree(folder);
}

}  // namespace
