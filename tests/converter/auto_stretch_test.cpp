// octify's levels left to themselves: the backgrounds and the suggested black
// and white it prints beside its range, and --auto's picture, on a sky of
// known levels and noise with a few stars: the sky lands a quarter of the way
// up, what is below black is black, the brightest star is white.
#include "octify_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

constexpr std::int32_t Side = 40;

// Each plane's sky takes the values sky - 2, sky - 1, sky + 1 and sky + 2 in
// turn: median sky + 1 (the upper middle of an even count), deviations from
// it 3, 2, 0 and 1, whose median is 2; two stars, the brighter one of 400.
ImaPixels SkyWithStars() {
  const float skies[3] = {20.0f, 30.0f, 40.0f};
  const float offsets[4] = {-2.0f, -1.0f, 1.0f, 2.0f};
  PlaneSamples planes[3];
  for (int p = 0; p < 3; ++p) {
    for (std::int32_t k = 0; k < Side * Side; ++k) planes[p].push_back(skies[p] + offsets[k % 4]);
    planes[p][5 * Side + 7] = 400.0f;
    planes[p][30 * Side + 22] = 150.0f;
  }
  return ImageOfPlanes(Side, Side, planes[0], planes[1], planes[2]);
}

std::uint8_t BmpSampleAt(const Bytes& bmp, int plane, std::int32_t x, std::int32_t y) {
  const std::size_t rowBytes = (3 * Side + 3) / 4 * 4;
  return bmp[54 + static_cast<std::size_t>(Side - 1 - y) * rowBytes + 3 * static_cast<std::size_t>(x) + plane];
}

TEST(OctifyLevels, TheBackgroundsAndSuggestedLevelsStandBesideTheRange) {
  ScratchFolder folder;
  WriteFileBytes(folder / "in.ima", EncodeIma(SkyWithStars()));
  const RunResult run = RunOctify(folder.path, {"in.ima", "out.bmp"}, "0 255\n");
  EXPECT_EQ(run.exitStatus, CompletedStatus);
  // Black 2.8 robust deviations (1.4826 x 2 each) below the bluest sky's median of 21.
  EXPECT_EQ(run.errors, "fond (médiane des plans) : 41 31 21 ; noir suggéré 12.6974, blanc suggéré 400\n");
}

TEST(OctifyLevels, AutoStretchesWithoutTheDialogue) {
  ScratchFolder folder;
  WriteFileBytes(folder / "in.ima", EncodeIma(SkyWithStars()));
  const RunResult run = RunOctify(folder.path, {"--auto", "in.ima", "out.bmp"});
  EXPECT_EQ(run.exitStatus, CompletedStatus);
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(run.output.rfind("Image: Valeur min= 18.000000, Valeur max= 400.000000\nÉtirement automatique : noir ", 0),
            0u)
      << run.output;
  const Bytes bmp = ReadFileBytes(folder / "out.bmp");
  ASSERT_EQ(bmp.size(), 54u + 40u * 120u);
  for (int p = 0; p < 3; ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(BmpSampleAt(bmp, p, 7, 5), 255) << "the brightest star is white";
    // Pixel (2, 0) holds sky + 1, the median: a quarter of the way up.
    EXPECT_NEAR(BmpSampleAt(bmp, p, 2, 0), 0.25 * 255, 1.0);
    EXPECT_LT(BmpSampleAt(bmp, p, 0, 0), BmpSampleAt(bmp, p, 1, 0)) << "the sky's noise stays visible";
    EXPECT_GT(BmpSampleAt(bmp, p, 22, 30), BmpSampleAt(bmp, p, 3, 0));
  }
  // The dialogue's command line is unchanged: "--auto" with one file is a refused command line.
  const RunResult refused = RunOctify(folder.path, {"--auto", "in.ima"});
  EXPECT_EQ(refused.output, UsageText);
  EXPECT_EQ(refused.exitStatus, CompletedStatus);
}

// A broken image holding an infinite sample: white is still the brightest
// number, so --auto's picture is the same sky, the infinite pixel black.
TEST(OctifyLevels, AnInfiniteSampleLeavesWhiteAtTheBrightestNumber) {
  ScratchFolder folder;
  ImaPixels image = SkyWithStars();
  for (int p = 0; p < 3; ++p) ImaSample(&image, p, 9, 12) = INFINITY;
  WriteFileBytes(folder / "in.ima", EncodeIma(image));
  const RunResult asked = RunOctify(folder.path, {"in.ima", "out.bmp"}, "0 255\n");
  EXPECT_EQ(asked.exitStatus, CompletedStatus);
  EXPECT_EQ(asked.errors, "fond (médiane des plans) : 41 31 21 ; noir suggéré 12.6974, blanc suggéré 400\n");
  const RunResult run = RunOctify(folder.path, {"--auto", "in.ima", "out.bmp"});
  EXPECT_EQ(run.exitStatus, CompletedStatus);
  const Bytes bmp = ReadFileBytes(folder / "out.bmp");
  ASSERT_EQ(bmp.size(), 54u + 40u * 120u);
  for (int p = 0; p < 3; ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(BmpSampleAt(bmp, p, 7, 5), 255);
    EXPECT_NEAR(BmpSampleAt(bmp, p, 2, 0), 0.25 * 255, 1.0);
    EXPECT_EQ(BmpSampleAt(bmp, p, 9, 12), 0);
  }
}

}  // namespace
