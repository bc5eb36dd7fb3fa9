// The stack: dark subtraction at each pixel's unshifted position, refusal by
// the dark level, bilinear shares, and the weighted mean, checked bit for bit
// against expectations worked out from the weights.
#include "stacker_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace {

using StackingTest = StackerFolderTest;

// The dark mask on a canvas when no pixel is very hot and no level is below the
// floor: each dark's levels at its placement, 0 where no dark lies.
ImaPixels MaskOfOneDark(const ImaPixels& dark, std::int32_t width, std::int32_t height, std::int32_t column,
                        std::int32_t row) {
  // The dark must fit on the canvas at (column, row), since nothing is clipped here. Cells it does
  // not reach keep the 0 of the new image.
  ImaPixels mask = MakeImaPixels(width, height);
  for (int p = 0; p < 3; ++p) {
    for (std::int32_t x = 0; x < dark.width; ++x) {
      for (std::int32_t y = 0; y < dark.height; ++y) ImaSample(&mask, p, column + x, row + y) = SampleAt(dark, p, x, y);
    }
  }
  return mask;
}

// Copies by flat index, which relies on both image types storing their samples in the same order.
// Byte values convert to float exactly.
ImaPixels AsFloats(const BmpPixels& bmp) {
  ImaPixels image = MakeImaPixels(bmp.width, bmp.height);
  for (std::size_t i = 0; i < bmp.samples.size(); ++i) image.samples[i] = bmp.samples[i];
  return image;
}

// Checks one small stack twice, against GatherStack and against cells worked out by hand, so that
// a mistake shared by the tool and the model would still show. The levels are integers and the
// shares are eighths, so the hand sums are exact in float and can be compared with EXPECT_EQ.
TEST_F(StackingTest, TwoLightsAtZeroAndHalfMinusOneAndAQuarter) {
  // Two 5 x 4 BMP lights and one dark: the canvas is 5 x 6 with minShiftY -2.
  BmpPixels first = MakeBmpPixels(5, 4);
  BmpPixels second = MakeBmpPixels(5, 4);
  BmpPixels dark = MakeBmpPixels(5, 4);
  for (int p = 0; p < 3; ++p) {
    for (std::int32_t x = 0; x < 5; ++x) {
      for (std::int32_t y = 0; y < 4; ++y) {
        // The largest values are 49, 154 and 12, so nothing wraps in a byte, and no dark level
        // comes near the threshold 50 or the very hot level 200. The plane term makes swapped
        // planes visible.
        BmpSample(&first, p, x, y) = static_cast<std::uint8_t>(20 + 3 * x + 5 * y + p);
        BmpSample(&second, p, x, y) = static_cast<std::uint8_t>(100 + 7 * x + 2 * y + 10 * p);
        BmpSample(&dark, p, x, y) = static_cast<std::uint8_t>(x + 2 * y + p);
      }
    }
  }
  WriteImage("first.bmp", first);
  WriteImage("second.bmp", second);
  WriteImage("dark.bmp", dark);
  ExpectCompletedRun(Stack({"first.bmp\nsecond.bmp\n", "0 0\n0.5 -1.25\n", "dark.bmp\n", "0 0\n"}, "50", "200", true));

  // The dark and the first light at rows 2 to 5; the second light at rows 0 to 3,
  // with fractions 0.5 and 0.75: shares 0.125, 0.125, 0.375 and 0.375.
  const ImaPixels mask = MaskOfOneDark(AsFloats(dark), 5, 6, 0, 2);
  ExpectSameImage(mask, ReadImaFile("mask.ima"), "mask");
  const LightWeights secondWeights = WeightsOfShift(0.5f, -1.25f);
  EXPECT_EQ(secondWeights.w00, 0.125f);
  EXPECT_EQ(secondWeights.w10, 0.125f);
  EXPECT_EQ(secondWeights.w01, 0.375f);
  EXPECT_EQ(secondWeights.w11, 0.375f);
  ImaPixels expectedStack;
  ImaPixels expectedWeights;
  // The lights stand in list order, and the minimum shifts 0 and -2 and the threshold 50 are those
  // of the run above.
  GatherStack({{AsFloats(first), WeightsOfShift(0.0f, 0.0f)}, {AsFloats(second), secondWeights}}, mask, 0, -2, 50,
              &expectedStack, &expectedWeights);
  const ImaPixels stack = ReadImaFile("stack.ima");
  const ImaPixels weights = ReadImaFile("nbmoy.ima");
  ExpectSameImage(expectedStack, stack, "stack");
  ExpectSameImage(expectedWeights, weights, "weights");

  // A few cells by hand. (0, 0): only the second light's pixel (0, 0), with 0.125.
  EXPECT_EQ(SampleAt(weights, 0, 0, 0), 0.125f);
  // In plane 2 the light holds 120 and the dark 2. Dividing by the weight brings back the whole
  // 118 although only an eighth of it arrived.
  EXPECT_EQ(SampleAt(stack, 2, 0, 0), 120.0f - 2.0f);
  // (1, 3): the first light's pixel (1, 1) whole, and four shares of the second.
  EXPECT_EQ(SampleAt(weights, 1, 1, 3), 2.0f);
  const float firstShare = (20 + 3 + 5 + 1) - (1 + 2 + 1);
  // The sources are pixels (0, 2), (0, 3), (1, 2) and (1, 3), worth 109, 109, 115 and 115 after
  // the dark. Their shares add up to 112, and with 25 from the first light the mean is 137 / 2 =
  // 68.5.
  const float secondShares = 0.375f * ((100 + 2 * 2 + 10) - (2 * 2 + 1)) + 0.125f * ((100 + 2 * 3 + 10) - (2 * 3 + 1)) +
                             0.375f * ((100 + 7 + 2 * 2 + 10) - (1 + 2 * 2 + 1)) +
                             0.125f * ((100 + 7 + 2 * 3 + 10) - (1 + 2 * 3 + 1));
  EXPECT_EQ(SampleAt(stack, 1, 1, 3), (firstShare + secondShares) / 2.0f);
  // The last row: the first light alone, whole.
  EXPECT_EQ(SampleAt(weights, 0, 4, 5), 1.0f);
  // The second light's lowest shares end at row 4, so they do not reach this row. The value is 47
  // - 10 = 37.
  EXPECT_EQ(SampleAt(stack, 0, 4, 5), (20 + 12 + 15) - (4 + 6));
  // The three planes of the weights are identical.
  for (std::int32_t x = 0; x < 5; ++x) {
    for (std::int32_t y = 0; y < 6; ++y) {
      EXPECT_EQ(SampleAt(weights, 1, x, y), SampleAt(weights, 0, x, y));
      EXPECT_EQ(SampleAt(weights, 2, x, y), SampleAt(weights, 0, x, y));
    }
  }
}

// A deterministic spread of values: every float sum here rounds.
float Scrambled(std::uint32_t* state, float low, float high) {
  *state = *state * 1664525u + 1013904223u;
  return low + (high - low) * static_cast<float>(*state >> 8) / 16777216.0f;
}

// The seed is a copy, so the same arguments give the same image each time. Values are drawn in
// storage order, so changing that order would change the pictures.
ImaPixels ScrambledImage(std::int32_t width, std::int32_t height, std::uint32_t seed, float low, float high) {
  ImaPixels image = MakeImaPixels(width, height);
  for (float& sample : image.samples) sample = Scrambled(&seed, low, high);
  return image;
}

// Compares whole stacks with GatherStack on values whose float sums round, so adding the lights or
// the shares in another order can change the bits and fail the test. The images stay the same for
// all cases; only the shifts change.
TEST_F(StackingTest, SumsFollowTheLightOrderAndTheWalkOrderBitForBit) {
  struct {
    const char* what;
    float shifts[3][2];
  } cases[] = {
      {"fractional shifts", {{0.3f, -0.7f}, {1.1f, 2.45f}, {-0.05f, 0.6f}}},
      {"whole shifts: a plain mean", {{0.0f, 0.0f}, {1.0f, -1.0f}, {-2.0f, 0.0f}}},
      {"a shift a hair below a whole number", {{-1e-9f, 0.0f}, {0.0f, 2.0f - 1e-7f}, {0.25f, 0.75f}}},
  };
  const ImaPixels dark = ScrambledImage(6, 5, 7, 0.0f, 60.0f);  // some levels reach the threshold 50
  WriteImage("dark.ima", dark);
  std::vector<ImaPixels> lights;
  for (std::uint32_t k = 0; k < 3; ++k) {
    lights.push_back(ScrambledImage(6, 5, 100 + k, -20.0f, 300.0f));
    WriteImage("light" + std::to_string(k) + ".ima", lights.back());
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string shiftText;
    // The limits start at 0 because the dark lies at shift 0 and must be on the canvas too. In the
    // first case the whole shifts are (0, -1), (1, 2) and (-1, 0), so the limits become -1 to 1
    // across and -1 to 2 down.
    std::int32_t minX = 0, minY = 0, maxX = 0, maxY = 0;
    std::vector<PlacedLight> placed;
    for (int k = 0; k < 3; ++k) {
      char line[64];
      // Nine significant digits are enough to recover any float exactly, so the text loses nothing
      // of the shift used for the expected weights.
      std::snprintf(line, sizeof line, "%.9g %.9g\n", c.shifts[k][0], c.shifts[k][1]);
      shiftText += line;
      placed.push_back({lights[k], WeightsOfShift(c.shifts[k][0], c.shifts[k][1])});
      minX = std::min(minX, placed.back().weights.wholeX);
      minY = std::min(minY, placed.back().weights.wholeY);
      maxX = std::max(maxX, placed.back().weights.wholeX);
      maxY = std::max(maxY, placed.back().weights.wholeY);
    }
    ExpectCompletedRun(
        Stack({"light0.ima light1.ima light2.ima", shiftText, "dark.ima", "0 0"}, "50", "99999", true));
    // The canvas spans the lowest to the highest whole shift plus one frame. For the first case
    // that is 1 + 6 + 1 = 8 columns and 2 + 5 + 1 = 8 rows, with the dark at (1, 1).
    const ImaPixels mask = MaskOfOneDark(dark, maxX + 6 - minX, maxY + 5 - minY, -minX, -minY);
    ExpectSameImage(mask, ReadImaFile("mask.ima"), "mask");
    ImaPixels expectedStack;
    ImaPixels expectedWeights;
    GatherStack(placed, mask, minX, minY, 50, &expectedStack, &expectedWeights);
    ExpectSameImage(expectedStack, ReadImaFile("stack.ima"), "stack");
    ExpectSameImage(expectedWeights, ReadImaFile("nbmoy.ima"), "weights");
  }
}

// One threshold decision on a single pixel, where the whole outcome is one weight and one value.
struct AcceptanceCase {
  const char* what;
  float darkLevel;       // in every plane of the 1 x 1 dark
  // Both limits are kept as command line text, so that numbers beyond the 32-bit range, such as
  // 4294967296, can be passed.
  const char* threshold;
  const char* veryHotLevel;
  bool accepted;
  float result;          // 1000 minus the mask level when accepted
};

// Each case stacks one light pixel of 1000 over one dark pixel. Its weight is 1 or 0, so the stack
// shows either the plain difference or 0.
TEST_F(StackingTest, DarkLevelTruncatedTowardZeroMustBeBelowTheThreshold) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Rounding down would turn -1.5 into -2 and wrongly pass a threshold of -1; truncation gives -1,
  // which is not below it. The floor in the mask is -32756 and the very hot marker 32756, so an
  // accepted NaN dark yields 33756 and an accepted marker -31756. The expected differences are
  // themselves float subtractions, so they round as a single float subtraction does.
  const AcceptanceCase cases[] = {
      {"49.9 truncates to 49", 49.9f, "50", "99999", true, 1000.0f - 49.9f},
      {"50.0 is refused", 50.0f, "50", "99999", false, 0.0f},
      {"-0.5 truncates to 0", -0.5f, "1", "99999", true, 1000.5f},
      {"-1.5 truncates to -1, not -2", -1.5f, "-1", "99999", false, 0.0f},
      {"-2.5 truncates to -2", -2.5f, "-1", "99999", true, 1002.5f},
      {"2^31 - 128 is below the largest threshold", 2147483520.0f, "2147483647", "2147483647", true,
       1000.0f - 2147483520.0f},
      {"the saturated threshold is the largest", 2147483520.0f, "4294967296", "2147483647", true,
       1000.0f - 2147483520.0f},
      {"2^31 is not below it", 2147483648.0f, "2147483647", "2147483647", false, 0.0f},
      {"3e9 is not", 3e9f, "99999999999", "99999999999", false, 0.0f},
      {"infinity is not", inf, "99999999999", "99999999999", false, 0.0f},
      {"a NaN dark leaves the floor in the mask", nan, "50", "99999", true, 1000.0f + 32756.0f},
      {"so does a level far below it", -1e9f, "-32755", "99999", true, 1000.0f + 32756.0f},
      {"the floor truncates to itself", -1e9f, "-32756", "99999", false, 0.0f},
      {"the marker is refused up to 32756", 250.0f, "32756", "200", false, 0.0f},
      {"and accepted above, and subtracted", 250.0f, "32757", "200", true, 1000.0f - 32756.0f},
      {"a negative threshold refuses a zero level", 0.0f, "-1", "99999", false, 0.0f},
  };
  WriteImage("light.ima", UniformImage(1, 1, 1000.0f));
  for (const AcceptanceCase& c : cases) {
    SCOPED_TRACE(c.what);
    WriteImage("dark.ima", UniformImage(1, 1, c.darkLevel));
    // The shift lists are empty, and the expected 1 x 1 canvas is the one that shifts of 0 0 would
    // give. Each case overwrites dark.ima in the same folder.
    ExpectCompletedRun(Stack({"light.ima", "", "dark.ima", ""}, c.threshold, c.veryHotLevel, true));
    ExpectSameImage(UniformImage(1, 1, c.accepted ? 1.0f : 0.0f), ReadImaFile("nbmoy.ima"), "weights");
    ExpectSameImage(UniformImage(1, 1, c.result), ReadImaFile("stack.ima"), "stack");
  }
}

TEST_F(StackingTest, APixelRefusedInOnePlaneIsLeftOutInAllThree) {
  ImaPixels dark = MakeImaPixels(2, 1);
  // Only plane 1 of the right pixel reaches the threshold. Planes 0 and 2 hold 0 there and would
  // pass if each plane were judged alone.
  ImaSample(&dark, 1, 1, 0) = 50.0f;
  WriteImage("dark.ima", dark);
  WriteImage("light.ima", UniformImage(2, 1, 8.0f));
  ExpectCompletedRun(Stack({"light.ima", "", "dark.ima", ""}, "50", "99999", true));
  ImaPixels expectedWeights = UniformImage(2, 1, 1.0f);
  ImaPixels expectedStack = UniformImage(2, 1, 8.0f);
  for (int p = 0; p < 3; ++p) {
    ImaSample(&expectedWeights, p, 1, 0) = 0.0f;
    ImaSample(&expectedStack, p, 1, 0) = 0.0f;
  }
  ExpectSameImage(expectedWeights, ReadImaFile("nbmoy.ima"), "weights");
  ExpectSameImage(expectedStack, ReadImaFile("stack.ima"), "stack");
}

// Separates two readings of the mask that agree when nothing is shifted: by sensor pixel and by
// canvas cell.
TEST_F(StackingTest, DarkLevelIsTakenAtTheSensorPixelNotAtTheCanvasCell) {
  // The dark covers only the top-left of the canvas; each light carries its own
  // dark plus a constant, so every stacked cell is exactly that constant.
  ImaPixels dark = MakeImaPixels(3, 2);
  ImaPixels far = MakeImaPixels(3, 2);
  ImaPixels near = MakeImaPixels(3, 2);
  for (int p = 0; p < 3; ++p) {
    for (std::int32_t x = 0; x < 3; ++x) {
      for (std::int32_t y = 0; y < 2; ++y) {
        // Quarters are exact in float, so adding a constant and subtracting the level again
        // returns precisely that constant.
        const float level = 10.0f * x + y + 1.0f + 0.25f * p;
        ImaSample(&dark, p, x, y) = level;
        ImaSample(&far, p, x, y) = level + 100.0f;
        ImaSample(&near, p, x, y) = level + 200.0f;
      }
    }
  }
  WriteImage("dark.ima", dark);
  WriteImage("far.ima", far);
  WriteImage("near.ima", near);
  // The far light moves by (4, 1), to columns 4 to 6, where the mask is 0. Taking the dark at the
  // canvas cell would leave 101 instead of 100 for its first pixel in plane 0. The two lights do
  // not overlap, so no mean hides such an error.
  ExpectCompletedRun(Stack({"far.ima near.ima", "4 1\n0 0", "dark.ima", "0 0"}, "50", "200", true));
  ExpectSameImage(MaskOfOneDark(dark, 7, 3, 0, 0), ReadImaFile("mask.ima"), "mask");
  ImaPixels expected = MakeImaPixels(7, 3);
  for (int p = 0; p < 3; ++p) {
    for (std::int32_t x = 0; x < 3; ++x) {
      for (std::int32_t y = 0; y < 2; ++y) {
        ImaSample(&expected, p, x, y) = 200.0f;
        ImaSample(&expected, p, x + 4, y + 1) = 100.0f;
      }
    }
  }
  ExpectSameImage(expected, ReadImaFile("stack.ima"), "stack");
}

// The refused area belongs to the sensor, so it must move over the canvas with each light. The
// first run checks this by refusing the marked pixels, the second by letting them through and
// looking for the subtracted marker.
TEST_F(StackingTest, DefectNeighbourhoodRefusesTheSamePixelsAtEveryShift) {
  ImaPixels dark = MakeImaPixels(9, 3);
  ImaSample(&dark, 0, 4, 1) = 250.0f;  // very hot at 200: columns 1 to 7 of every row marked
  WriteImage("dark.ima", dark);
  WriteImage("light.ima", UniformImage(9, 3, 50.0f));
  ExpectCompletedRun(Stack({"light.ima light.ima", "0 0\n2 0", "dark.ima", "0 0"}, "50", "200", true));
  // Only sensor columns 0 and 8 pass: canvas columns 0 and 8 (first light), 2 and 10 (second).
  ImaPixels expectedStack = MakeImaPixels(11, 3);
  ImaPixels expectedWeights = MakeImaPixels(11, 3);
  for (int p = 0; p < 3; ++p) {
    // One light alone reaches each of these columns. At canvas column 2 the first light offers its
    // marked column 2 and is refused, while the second offers its good column 0.
    for (std::int32_t x : {0, 2, 8, 10}) {
      for (std::int32_t y = 0; y < 3; ++y) {
        ImaSample(&expectedStack, p, x, y) = 50.0f;
        ImaSample(&expectedWeights, p, x, y) = 1.0f;
      }
    }
  }
  ExpectSameImage(expectedStack, ReadImaFile("stack.ima"), "stack");
  ExpectSameImage(expectedWeights, ReadImaFile("nbmoy.ima"), "weights");

  // Above the marker everything is accepted, and the marker subtracted.
  ExpectCompletedRun(Stack({"light.ima light.ima", "0 0\n2 0", "dark.ima", "0 0"}, "40000", "200", true));
  const ImaPixels stack = ReadImaFile("stack.ima");
  EXPECT_EQ(SampleAt(stack, 0, 0, 0), 50.0f);
  EXPECT_EQ(SampleAt(stack, 0, 1, 0), 50.0f - 32756.0f);
  // The first light's marked pixel gives -32706 and the second light's good one 50, so the mean is
  // -16328. The hot level was set in plane 0 only, yet plane 1 is marked as well.
  EXPECT_EQ(SampleAt(stack, 1, 2, 2), (50.0f + (50.0f - 32756.0f)) / 2.0f);
  EXPECT_EQ(SampleAt(stack, 2, 10, 1), 50.0f);
}

// Covers a fraction that is below 1 in double but not in float, where the column named by the
// whole shift gets no weight at all.
TEST_F(StackingTest, FractionThatRoundsToOneGivesItsWholeWeightToTheNextColumn) {
  ImaPixels light = MakeImaPixels(3, 1);
  for (int p = 0; p < 3; ++p) {
    for (std::int32_t x = 0; x < 3; ++x) ImaSample(&light, p, x, 0) = 10.0f * (x + 1) + p;
  }
  WriteImage("light.ima", light);
  // -1e-9 floors to -1 and leaves 1 - 1e-9, which is 1 in float.
  ExpectCompletedRun(Stack({"light.ima", "-1e-9 0", "", ""}, "50", "200", true));
  ImaPixels expectedStack = MakeImaPixels(4, 1);
  ImaPixels expectedWeights = MakeImaPixels(4, 1);
  for (int p = 0; p < 3; ++p) {
    // Light pixel x - 1 lands whole on column x, so column 1 of plane 0 holds 10. Column 0
    // receives only a share of weight 0 and stays 0 in both images. The dark list is empty, so
    // nothing is subtracted.
    for (std::int32_t x = 1; x < 4; ++x) {
      ImaSample(&expectedStack, p, x, 0) = 10.0f * x + p;
      ImaSample(&expectedWeights, p, x, 0) = 1.0f;
    }
  }
  ExpectSameImage(expectedStack, ReadImaFile("stack.ima"), "stack");
  ExpectSameImage(expectedWeights, ReadImaFile("nbmoy.ima"), "weights");
}

// The canvas grows with whole shifts only, so a half pixel shift leaves it at 2 x 2 and the shares
// past its right and bottom edges are lost. Dividing by the weight that did arrive keeps the edge
// cells at full brightness.
TEST_F(StackingTest, SharesBeyondTheCanvasAreDroppedAndOneSmallShareIsAWholeValue) {
  ImaPixels light = MakeImaPixels(2, 2);
  const float values[2][2] = {{4.0f, 12.0f}, {8.0f, 16.0f}};  // [x][y]
  for (int p = 0; p < 3; ++p) {
    for (std::int32_t x = 0; x < 2; ++x) {
      for (std::int32_t y = 0; y < 2; ++y) ImaSample(&light, p, x, y) = values[x][y] * (p + 1);
    }
  }
  WriteImage("light.ima", light);
  ExpectCompletedRun(Stack({"light.ima", "0.5 0.5", "", ""}, "50", "200", true));
  // Four shares of 0.25; the 2 x 2 canvas keeps those that land on it.
  const float weight[2][2] = {{0.25f, 0.5f}, {0.5f, 1.0f}};
  // Cell (0, 0) gets only a quarter of 4 and still reads 4. Cell (0, 1) averages 4 and 12 to 8,
  // cell (1, 0) averages 4 and 8 to 6, and cell (1, 1) averages all four values to 10.
  const float mean[2][2] = {{4.0f, 8.0f}, {6.0f, 10.0f}};
  ImaPixels expectedStack = MakeImaPixels(2, 2);
  ImaPixels expectedWeights = MakeImaPixels(2, 2);
  for (int p = 0; p < 3; ++p) {
    for (std::int32_t x = 0; x < 2; ++x) {
      for (std::int32_t y = 0; y < 2; ++y) {
        ImaSample(&expectedStack, p, x, y) = mean[x][y] * (p + 1);
        ImaSample(&expectedWeights, p, x, y) = weight[x][y];
      }
    }
  }
  ExpectSameImage(expectedStack, ReadImaFile("stack.ima"), "stack");
  ExpectSameImage(expectedWeights, ReadImaFile("nbmoy.ima"), "weights");
}

// Skipping shares of weight 0 would look like a harmless shortcut, but it would change the result
// next to an infinite sample. This test pins the behaviour down.
TEST_F(StackingTest, SharesOfWeightZeroAreAddedSoAnInfiniteSampleSpreadsNaN) {
  ImaPixels light = UniformImage(2, 2, 1.0f);
  ImaSample(&light, 0, 0, 0) = std::numeric_limits<float>::infinity();
  WriteImage("light.ima", light);
  ExpectCompletedRun(Stack({"light.ima", "0 0", "", ""}, "50", "200", true));
  const ImaPixels stack = ReadImaFile("stack.ima");
  EXPECT_EQ(SampleAt(stack, 0, 0, 0), std::numeric_limits<float>::infinity());
  // infinity x 0 is NaN, added to the three neighbours that had weight 0.
  EXPECT_TRUE(std::isnan(SampleAt(stack, 0, 1, 0)));
  EXPECT_TRUE(std::isnan(SampleAt(stack, 0, 0, 1)));
  EXPECT_TRUE(std::isnan(SampleAt(stack, 0, 1, 1)));
  // The infinite sample is in plane 0 only, so the other planes keep their values. The weights
  // stay 1 everywhere because the extra shares add 0.
  EXPECT_EQ(SampleAt(stack, 1, 1, 1), 1.0f);
  ExpectSameImage(UniformImage(2, 2, 1.0f), ReadImaFile("nbmoy.ima"), "weights");
}

// Repeated names are not merged: (3 + 3 + 6) / 3 = 4 with weight 3, whereas merging them would
// give 4.5 with weight 2.
TEST_F(StackingTest, LightNamedTwiceIsStackedTwice) {
  WriteImage("light.ima", UniformImage(2, 2, 3.0f));
  WriteImage("other.ima", UniformImage(2, 2, 6.0f));
  ExpectCompletedRun(Stack({"light.ima light.ima other.ima", "", "", ""}, "50", "200", true));
  ExpectSameImage(UniformImage(2, 2, 3.0f), ReadImaFile("nbmoy.ima"), "weights");
  ExpectSameImage(UniformImage(2, 2, 4.0f), ReadImaFile("stack.ima"), "stack");
}

// Levels of 0 and above never truncate below -1, so every pixel is refused. The light has no zero
// samples, so a zero stack can come only from the refusal, and with no weight there must be no
// division.
TEST_F(StackingTest, NegativeThresholdWithNonNegativeDarksGivesZeroEverywhere) {
  WriteImage("light.ima", ScrambledImage(4, 3, 5, 1.0f, 200.0f));
  WriteImage("dark.ima", ScrambledImage(4, 3, 6, 0.0f, 40.0f));
  ExpectCompletedRun(Stack({"light.ima", "0.5 0", "dark.ima", ""}, "-1", "200", true));
  ExpectSameImage(UniformImage(4, 3, 0.0f), ReadImaFile("stack.ima"), "stack");
  ExpectSameImage(UniformImage(4, 3, 0.0f), ReadImaFile("nbmoy.ima"), "weights");
}

// More frames than the tool takes in one sweep, on a canvas wider than it
// handles at once and many rows tall: each cell still receives the darks and
// the lights in list order, the shares in the order of the walk.
TEST_F(StackingTest, ManyFramesOnAWideCanvasKeepTheListOrder) {
  // The eleven whole shifts run from -3 to 3 across and from -2 to 2 down, so the canvas is 1106 x
  // 25 with the darks placed at (3, 2).
  constexpr std::int32_t Width = 1100;
  constexpr std::int32_t Height = 21;
  const float shifts[11][2] = {{0.3f, -0.7f}, {1.1f, 2.45f},  {-0.05f, 0.6f}, {2.0f, 1.0f},
                               {-1.5f, 0.5f}, {0.75f, 0.25f}, {-2.2f, -1.1f}, {3.0f, -2.0f},
                               {-1e-9f, 0.0f}, {0.5f, 1.5f},  {1.25f, -0.3f}};
  std::string lightList, shiftText, darkList;
  std::vector<PlacedLight> placed;
  std::int32_t minX = 0, minY = 0, maxX = 0, maxY = 0;
  for (std::uint32_t k = 0; k < 11; ++k) {
    const std::string name = "light" + std::to_string(k) + ".ima";
    placed.push_back({ScrambledImage(Width, Height, 200 + k, -20.0f, 300.0f), WeightsOfShift(shifts[k][0], shifts[k][1])});
    WriteImage(name, placed.back().pixels);
    lightList += name + "\n";
    char line[64];
    std::snprintf(line, sizeof line, "%.9g %.9g\n", shifts[k][0], shifts[k][1]);
    shiftText += line;
    minX = std::min(minX, placed.back().weights.wholeX);
    minY = std::min(minY, placed.back().weights.wholeY);
    maxX = std::max(maxX, placed.back().weights.wholeX);
    maxY = std::max(maxY, placed.back().weights.wholeY);
  }
  // Nine darks at shift 0, summed in list order, below the very hot level.
  ImaPixels darkSum = MakeImaPixels(Width, Height);
  for (std::uint32_t k = 0; k < 9; ++k) {
    const std::string name = "dark" + std::to_string(k) + ".ima";
    const ImaPixels dark = ScrambledImage(Width, Height, 300 + k, 0.0f, 70.0f);
    WriteImage(name, dark);
    // Dark names are parted by spaces and light names by line ends, so both forms of list are read
    // in this run.
    darkList += name + " ";
    // The levels are added one dark at a time and divided once at the end. Another order, or
    // dividing each dark first, could round differently and break the comparison with mask.ima.
    for (std::size_t i = 0; i < dark.samples.size(); ++i) darkSum.samples[i] += dark.samples[i];
  }
  for (float& sample : darkSum.samples) sample /= 9.0f;

  // The very hot level 99999 is far above any mean of levels up to 70, so the mask holds the plain
  // mean that MaskOfOneDark expects.
  ExpectCompletedRun(Stack({lightList, shiftText, darkList, ""}, "50", "99999", true));
  const ImaPixels mask = MaskOfOneDark(darkSum, maxX + Width - minX, maxY + Height - minY, -minX, -minY);
  ExpectSameImage(mask, ReadImaFile("mask.ima"), "mask");
  ImaPixels expectedStack;
  ImaPixels expectedWeights;
  GatherStack(placed, mask, minX, minY, 50, &expectedStack, &expectedWeights);
  ExpectSameImage(expectedStack, ReadImaFile("stack.ima"), "stack");
  ExpectSameImage(expectedWeights, ReadImaFile("nbmoy.ima"), "weights");
}

}  // namespace
