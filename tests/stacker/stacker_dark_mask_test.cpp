// The master dark and its defect mask, seen through "mask.ima": means over all
// darks, the 7 x 3 blocks around very hot pixels clipped to the canvas, the
// marker and the floor.
#include "stacker_runs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using DarkMaskTest = StackerFolderTest;

// Lower bound that the expected masks give every cell of a very hot block, in all three planes; a
// larger mean keeps its own value.
constexpr float Marker = 32756.0f;
// Lower bound of the means outside the blocks. NaN ends up here too, because it fails every
// comparison.
constexpr float Floor = -32756.0f;

// A marked rectangle in canvas columns and rows, with both ends included.
struct Block {
  std::int32_t firstX, lastX, firstY, lastY;
};

bool InAnyBlock(const std::vector<Block>& blocks, std::int32_t x, std::int32_t y) {
  for (const Block& b : blocks) {
    if (x >= b.firstX && x <= b.lastX && y >= b.firstY && y <= b.lastY) return true;
  }
  return false;
}

// The expected mask is built independently from hand-written rectangles. Cells outside them must
// stay at 1.5, which also shows that a marked cell does not start a block of its own: 32756 is far
// above 200, so retesting marked cells would spread the marks over the whole canvas.
TEST_F(DarkMaskTest, VeryHotPixelsAtEdgesAndCornersMarkClippedBlocks) {
  // A 12 x 6 dark of level 1.5, very hot (300, third plane only) at the four corners and at (6, 2).
  ImaPixels dark = UniformImage(12, 6, 1.5f);
  // The heat is in plane 2 alone, yet the mask is expected to be marked in all planes. The five
  // pixels themselves end as Marker, since their 300 is below it.
  for (auto [x, y] : {std::pair{0, 0}, {11, 5}, {11, 0}, {0, 5}, {6, 2}}) ImaSample(&dark, 2, x, y) = 300.0f;
  WriteImage("dark.ima", dark);
  WriteImage("light.ima", MakeImaPixels(1, 1));
  ExpectCompletedRun(Stack({"light.ima", "", "dark.ima", ""}, "50", "200", true));
  // The blocks, clipped by hand: 3 columns either side, 1 row either side.
  const std::vector<Block> blocks = {{0, 3, 0, 1}, {8, 11, 4, 5}, {8, 11, 0, 1}, {0, 3, 4, 5}, {3, 9, 1, 3}};
  ImaPixels expected = MakeImaPixels(12, 6);
  for (int p = 0; p < 3; ++p) {
    for (std::int32_t x = 0; x < 12; ++x) {
      for (std::int32_t y = 0; y < 6; ++y) ImaSample(&expected, p, x, y) = InAnyBlock(blocks, x, y) ? Marker : 1.5f;
    }
  }
  ExpectSameImage(expected, ReadImaFile("mask.ima"), "mask");
}

struct LevelCase {
  const char* what;
  float level;  // plane 1 of the dark's pixel (4, 1); everything else is 0
  // Passed as argument text, so that limits such as 99999999999 go through the program's own
  // parsing and saturation.
  const char* veryHotLevel;
  bool veryHot;
  float maskAtPixel;  // plane 1 of the mask at (4, 1)
};

// The comparison is strict and must round neither side. Cutting 200.5 to an integer would give 200
// and miss it; turning 2147483647 into a float would give 2^31, and the mean 2^31 would no longer
// be above it.
TEST_F(DarkMaskTest, VeryHotTestComparesTheMeanAsARealNumber) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const LevelCase cases[] = {
      {"exactly the level is not very hot", 200.0f, "200", false, 200.0f},
      {"half above is", 200.5f, "200", true, Marker},
      {"a mean above the marker replaces it", 40000.0f, "200", true, 40000.0f},
      {"a mean below the floor is raised to it", -50000.0f, "200", false, Floor},
      {"NaN is never very hot and never above the floor", nan, "200", false, Floor},
      {"infinity is very hot and stays", inf, "200", true, inf},
      {"minus infinity is raised to the floor", -inf, "200", false, Floor},
      {"2^31 - 128 is below the largest threshold", 2147483520.0f, "2147483647", false, 2147483520.0f},
      {"2^31 is above it, with no conversion to an integer", 2147483648.0f, "2147483647", true, 2147483648.0f},
      {"3e9 is above the saturated threshold", 3e9f, "99999999999", true, 3e9f},
      {"a threshold of -1 makes the zeros around very hot", -1.0f, "-1", true, Marker},
  };
  WriteImage("light.ima", MakeImaPixels(1, 1));
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A block around (4, 1) covers columns 1 to 7 and all three rows, so columns 0 and 8 stay free
    // to show where it ends.
    ImaPixels dark = MakeImaPixels(9, 3);
    ImaSample(&dark, 1, 4, 1) = c.level;
    WriteImage("dark.ima", dark);
    ExpectCompletedRun(Stack({"light.ima", "", "dark.ima", ""}, "50", c.veryHotLevel, true));
    const ImaPixels mask = ReadImaFile("mask.ima");
    ASSERT_EQ(mask.width, 9);
    ASSERT_EQ(mask.height, 3);
    ImaPixels expected = MakeImaPixels(9, 3);
    // With a level of -1 the zeros are above the threshold and the pixel at -1 is not; it is
    // marked through its neighbours' blocks.
    const bool everything = std::string(c.veryHotLevel) == "-1";
    for (int p = 0; p < 3; ++p) {
      for (std::int32_t x = 0; x < 9; ++x) {
        for (std::int32_t y = 0; y < 3; ++y) {
          const bool marked = everything || (c.veryHot && x >= 1 && x <= 7);
          ImaSample(&expected, p, x, y) = marked ? Marker : 0.0f;
        }
      }
    }
    // Set after the fill, because this one sample may differ from its block: 40000 stays above
    // Marker here while planes 0 and 2 of the same pixel hold Marker.
    ImaSample(&expected, 1, 4, 1) = c.maskAtPixel;
    ExpectSameImage(expected, mask, "mask");
  }
}

// The divisor is the number of list entries, not the number of darks that cover a cell. In the
// first case columns 0 and 1 get 10 / 2, columns 3 and 4 get 20 / 2, and column 2, which no dark
// reaches, gets 0.
TEST_F(DarkMaskTest, MeansDivideByEveryDarkTakenIn) {
  WriteImage("ten.ima", UniformImage(2, 1, 10.0f));
  WriteImage("twenty.ima", UniformImage(2, 1, 20.0f));
  WriteImage("light.ima", MakeImaPixels(1, 1));
  // In the last case the shifts floor to 0 and -1, so the twenty starts at column 0 and the ten at
  // column 1: 20 / 2, 30 / 2, 10 / 2.
  struct {
    const char* what;
    NightLists lists;
    std::vector<float> mask;  // per canvas column, the canvas being one row
  } cases[] = {
      {"a pixel covered by one of two darks", {"light.ima", "", "ten.ima twenty.ima", "0 0\n3 0"},
       {5.0f, 5.0f, 0.0f, 10.0f, 10.0f}},
      {"a dark named twice counts twice", {"light.ima", "", "ten.ima ten.ima twenty.ima", "0 0\n0 0\n1 0"},
       {20.0f / 3.0f, 40.0f / 3.0f, 20.0f / 3.0f}},
      {"darks are placed at the floor of their shifts",
       {"light.ima", "", "ten.ima twenty.ima", "0.9 0.99\n-0.1 0"}, {10.0f, 15.0f, 5.0f}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectCompletedRun(Stack(c.lists, "50", "200", true));
    // The length of the expected row also fixes the canvas width that the run must produce.
    ImaPixels expected = MakeImaPixels(static_cast<std::int32_t>(c.mask.size()), 1);
    for (int p = 0; p < 3; ++p) {
      for (std::size_t x = 0; x < c.mask.size(); ++x) {
        ImaSample(&expected, p, static_cast<std::int32_t>(x), 0) = c.mask[x];
      }
    }
    ExpectSameImage(expected, ReadImaFile("mask.ima"), "mask");
  }
}

// Neighbouring floats near 1e8 are 8 apart, so adding 1 there changes nothing. The same three
// darks must give 0 in one order and 1/3 in the other; sorting them or summing in double would
// break the first expectation.
TEST_F(DarkMaskTest, DarksAreSummedInListOrder) {
  // In float, (1e8 + 1) - 1e8 is 0, while 1e8 - 1e8 + 1 would be 1.
  WriteImage("big.ima", UniformImage(1, 1, 1e8f));
  WriteImage("one.ima", UniformImage(1, 1, 1.0f));
  WriteImage("minus.ima", UniformImage(1, 1, -1e8f));
  WriteImage("light.ima", MakeImaPixels(1, 1));
  ExpectCompletedRun(Stack({"light.ima", "", "big.ima one.ima minus.ima", ""}, "50", "200", true));
  ExpectSameImage(UniformImage(1, 1, 0.0f), ReadImaFile("mask.ima"), "mask");
  ExpectCompletedRun(Stack({"light.ima", "", "big.ima minus.ima one.ima", ""}, "50", "200", true));
  ExpectSameImage(UniformImage(1, 1, 1.0f / 3.0f), ReadImaFile("mask.ima"), "mask");
}

// The light fills columns 3 to 6 and the dark columns 0 and 1, so column 2 is covered by neither
// and is marked through its mean of 0. The second level lies below the 32-bit range and must
// saturate: wrapped to 32 bits it would be 0, and the zeros would not be above it.
TEST_F(DarkMaskTest, NegativeVeryHotLevelMarksTheWholeCanvasIncludingUncoveredCells) {
  WriteImage("light.ima", UniformImage(4, 2, 9.0f));
  WriteImage("dark.ima", UniformImage(2, 2, 3.0f));
  for (const char* level : {"-1", "-4294967296"}) {
    SCOPED_TRACE(level);
    ExpectCompletedRun(Stack({"light.ima", "3 0", "dark.ima", "0 0"}, "50", level, true));
    ExpectSameImage(UniformImage(7, 2, Marker), ReadImaFile("mask.ima"), "mask");
    // Marker is above the threshold of 50, so no light pixel is added anywhere.
    ExpectSameImage(UniformImage(7, 2, 0.0f), ReadImaFile("stack.ima"), "stack");
  }
}

// With no darks the mean is 0 rather than 0 / 0, and the rest of the run goes on as usual. In the
// last case the mask value 32756 is below 40000, so the light is accepted and the mask subtracted:
// 7 - 32756 = -32749, exact in float.
TEST_F(DarkMaskTest, EmptyDarkListGivesMeansOfZero) {
  WriteImage("light.ima", UniformImage(2, 2, 7.0f));
  struct {
    const char* darks;
    const char* threshold;
    const char* veryHotLevel;
    float mask, stack;
  } cases[] = {
      {"", "50", "200", 0.0f, 7.0f},                         // stacked without dark subtraction
      {"\n \n\t", "50", "200", 0.0f, 7.0f},                  // blank lines are no entries
      {"", "50", "-3", Marker, 0.0f},                        // the very hot test still runs on the zeros
      {"", "40000", "-3", Marker, 7.0f - Marker},            // and a high threshold still accepts them
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.threshold) + " " + c.veryHotLevel);
    ExpectCompletedRun(Stack({"light.ima", "", c.darks, "1 1"}, c.threshold, c.veryHotLevel, true));
    ExpectSameImage(UniformImage(3, 3, c.mask), ReadImaFile("mask.ima"), "mask");
    const ImaPixels stack = ReadImaFile("stack.ima");
    EXPECT_EQ(SampleAt(stack, 0, 0, 0), c.stack);
    EXPECT_EQ(SampleAt(stack, 2, 1, 1), c.stack);
    EXPECT_EQ(SampleAt(stack, 1, 2, 2), 0.0f);  // the dark shift (1, 1) widened the canvas; no light there
  }
}

}  // namespace
