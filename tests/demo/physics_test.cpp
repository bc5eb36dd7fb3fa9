// The stack is right in the sense an astronomer checks: its background noise
// falls as the sensor model predicts, no defect survives, the bright stars
// sit at their true positions, and the canvas is as large as the shifts
// require. Each case makes a small sample night with skygen, stacks it with
// the built lumsum and measures the result against the generator's truth.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "sky_files.h"
#include "sky_measure.h"
#include "sky_truth.h"
#include "test_support.h"

namespace {

struct SampleCase {
  const char* format;
  const char* seed;
};

void PrintTo(const SampleCase& sample, std::ostream* out) { *out << sample.format << " frames, seed " << sample.seed; }

// Two nights, so that no tolerance can lean on one seed's luck.
const SampleCase SampleCases[] = {{"mixed", "11"}, {"ima", "12"}};

constexpr std::size_t BrightStars = 10;
constexpr double StarTolerance = 0.25;
constexpr std::size_t FewestMeasurableStars = 5;

class StackPhysics : public ::testing::TestWithParam<SampleCase> {
 protected:
  void SetUp() override {
    folder = MakeTempDir();
    RunResult generated =
        RunProgram(SKYGEN_PATH,
                   {"--out", folder, "--width", "480", "--height", "360", "--lights", "16", "--darks", "6",
                    "--shift-range", "6", "--hot", "12", "--format", GetParam().format, "--seed", GetParam().seed},
                   folder);
    ASSERT_EQ(generated.exitStatus, 0) << generated.output;
    ASSERT_TRUE(ReadSkyTruth(folder + "/truth.txt", &truth));
    std::string seuil = std::to_string(truth.refuseLevel);
    std::string veryHot = std::to_string(truth.veryHotLevel);
    RunLumsum(
        {"ListeImage.txt", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt", seuil, veryHot, "-d", "stack.ima"});
    // The reference light alone on the same canvas: the shift list's pairs
    // beyond the one image still widen the canvas.
    WriteFileText(folder + "/ListeReference.txt", truth.lights[0].name + "\n");
    RunLumsum(
        {"ListeReference.txt", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt", seuil, veryHot, "reference.ima"});
    ASSERT_TRUE(ReadImaFile(folder + "/stack.ima", &stack));
    ASSERT_TRUE(ReadImaFile(folder + "/reference.ima", &single));
    ASSERT_TRUE(ReadImaFile(folder + "/mask.ima", &mask));
    ASSERT_TRUE(ReadImaFile(folder + "/nbmoy.ima", &weights));
    MarkBackgroundCells(truth, &usable);
    PredictBackgroundNoise(truth, usable, &prediction);
  }

  void TearDown() override { RemoveTree(folder); }

  void RunLumsum(const std::vector<std::string>& args) {
    RunResult run = RunProgram(LUMSUM_PATH, args, folder);
    // A completed run ends with status 1 and prints nothing.
    ASSERT_EQ(run.exitStatus, 1) << run.output;
    ASSERT_EQ(run.output, "");
  }

  std::string folder;
  SkyTruth truth;
  SkyImage stack;
  SkyImage single;
  SkyImage mask;
  SkyImage weights;
  std::vector<std::uint8_t> usable;
  NoisePrediction prediction;
};

// Derivation. A stack cell is the weighted mean of the N lights, each light
// sample spread over four cells with the weights (1-fx)(1-fy), fx(1-fy),
// (1-fx)fy, fx fy, which sum to 1 per light. With sL^2 the variance of one
// light sample and sD^2 that of one master-dark sample (read, dark and sky
// shot noise and 1/12 ADU^2 of digitising, from the truth file), a cell's
// variance is
//   (sL^2 sum_k a(fx_k) a(fy_k) + sD^2 sum_s W_s^2) / N^2,  a(f) = (1-f)^2 + f^2,
// where W_s sums the weights that came from sensor pixel s (every light
// subtracts the same master dark). The single dark-subtracted frame has
// s1^2 = sL^2 + sD^2, so the stack's noise is s1 x k / sqrt(N): the 1/sqrt(N)
// of averaging times the sharing factor k, which the listed fractions fix
// (E[a(f)] = 2/3 for uniform fractions, so k is near 0.67: one cell's noise
// is lower than 1/sqrt(N) alone because neighbouring cells share samples).
// Chance: the robust sigma of n cells has a relative error near 1.17/sqrt(n);
// some 130 000 usable cells, correlated in groups of about four by the
// sharing, give about 0.7 %, 1 % for the ratio of two. The model's own approximations
// (the glow's extra shot noise averaged over the region, digitising taken as
// uniform) stay below 2 %. 20 % is therefore far beyond chance, and it still
// fails a stack that does not share bilinearly (k = 1, +48 %), that does not
// normalise, or that adds the dark's noise per light rather than once.
// Over areas the sharing cancels: the mean of B x B cells sums every light's
// shares but for those at the area's edge, so its variance per axis is
// (B - 1 + a(f)) / B of the unshared one, 0.92 overall for B = 4 and these
// fractions. The noise of 4 x 4 areas, times 4, is therefore single-frame
// noise / sqrt(N) less 8 %; some 6 800 wholly usable areas give it to 2 %
// (ratio of two), so the 20 % of the criterion holds with six times that to
// spare, while a stack that lost or doubled light shares would miss it.
TEST_P(StackPhysics, BackgroundNoiseFallsAsOneOverRootNWithBilinearSharing) {
  double singleSigma[SkyPlanes];
  double stackSigma[SkyPlanes];
  ASSERT_TRUE(MeasureBackgroundNoise(single, truth, usable, singleSigma));
  ASSERT_TRUE(MeasureBackgroundNoise(stack, truth, usable, stackSigma));
  double lights = static_cast<double>(truth.lights.size());
  for (int p = 0; p < SkyPlanes; ++p) {
    SCOPED_TRACE("plane " + std::to_string(p));
    // The single frame itself against the sensor model, by the same 20 %.
    EXPECT_NEAR(singleSigma[p] / prediction.singleSigma[p], 1.0, 0.2);
    double expected = singleSigma[p] * prediction.sharingFactor[p] / std::sqrt(lights);
    EXPECT_NEAR(stackSigma[p] / expected, 1.0, 0.2) << "single " << singleSigma[p] << ", stack " << stackSigma[p]
                                                    << ", sharing factor " << prediction.sharingFactor[p];
  }
  double singleOverAreas[SkyPlanes];
  double stackOverAreas[SkyPlanes];
  ASSERT_TRUE(MeasureBinnedNoise(single, truth, usable, 4, singleOverAreas));
  ASSERT_TRUE(MeasureBinnedNoise(stack, truth, usable, 4, stackOverAreas));
  for (int p = 0; p < SkyPlanes; ++p) {
    EXPECT_NEAR(stackOverAreas[p] / (singleOverAreas[p] / std::sqrt(lights)), 1.0, 0.2) << "over areas, plane " << p;
  }
}

// Derivation. The median of the stack minus the glow over the same cells is
// the background level; dark subtraction leaves the sky and the little dark
// current the warmer lights gathered beyond the darks'. Chance moves the
// median by about 1.25 x 1.2 ADU / sqrt(30 000 independent cells), 0.01 ADU;
// digitising by rounding is unbiased to far better than that at 2 ADU of
// read noise, and the skew of the shot noise, averaged over the lights, moves
// the median from the mean by a few hundredths. 0.5 ADU is well clear of
// those and well inside the bias and dark current (10 ADU) that a stack
// without dark subtraction keeps.
TEST_P(StackPhysics, BackgroundIsTheSkyAloneOnceTheDarkIsSubtracted) {
  double level[SkyPlanes];
  ASSERT_TRUE(MeasureBackgroundLevel(stack, truth, usable, level));
  for (int p = 0; p < SkyPlanes; ++p) {
    EXPECT_NEAR(level[p], ExpectedBackgroundLevel(truth, p), 0.5) << "plane " << p;
  }
}

// Derivation. Every cell a refused defect can reach is looked at: its
// unshifted position (the 7 x 3 block of a very hot pixel, where the master
// dark marks it) and, in every light, the four cells its own sample would be
// spread over. The background there is the glow plus the median of the stack
// minus the glow around that region. A cell's noise is at most the stack's
// predicted noise x N / (weight that reached it): leaving shares out lowers
// the squared weights while the weight in "nbmoy.ima" says how much came.
// Some 1 500 cell-and-plane values are compared; a Gaussian exceeds 5 sigma
// with probability 3e-7 each, so chance gives a false alarm less than once in
// two thousand runs. A very hot pixel that is neither refused nor subtracted
// adds 110 to 150 ADU x its share / weight, above 5 sigma in the lights whose
// share is large, in particular the reference light at its unshifted position.
TEST_P(StackPhysics, NoHotPixelSurvives) {
  std::int32_t veryHot = 0;
  for (const SkyDefect& defect : truth.defects) veryHot += defect.kind == DefectVeryHot ? 1 : 0;
  ASSERT_GT(veryHot, 0);
  // The generator keeps each class at least four master-dark sigmas away
  // from both thresholds, so the mask refuses exactly the modelled cells.
  EXPECT_EQ(CountRefusedCells(mask, truth.refuseLevel), ExpectedRefusedCells(truth));
  // The reference light stacked alone lands unshifted with weight 1, so a
  // refused defect cell receives nothing at all and stays exactly 0.
  EXPECT_EQ(CountRefusedCellsWithSignal(single, truth), 0);
  DefectResidue residue;
  MeasureDefectResidue(stack, weights, truth, prediction, &residue);
  EXPECT_GT(residue.checkedCells, 0);
  EXPECT_LT(residue.worstExcess, 5.0) << "at canvas (" << residue.worstX << ", " << residue.worstY << ")";
}

// Derivation. The intensity-weighted centroid over a disc of radius 5 pixels
// centred on itself, after the local background is taken off. Bilinear
// sharing moves no light on average (each light's shares have their centre at
// the sample's true position), so the error is noise. Along one axis it is
// sqrt(sum over planes of s^2) x sqrt(sum of dx^2 over the disc, about 490) /
// flux, plus the star's own shot noise, sigma_psf^2 / (flux x N); s is the
// lights' noise before the sharing smoothed it (s1 / sqrt(N)), because the
// disc is wide enough to sum the shared noise back. With s from 1.6 to 1.8
// ADU per plane, that is about 0.05 pixel for a star of 1 300 ADU over its three
// planes, a peak near 50 ADU. The brightest stars for which the model gives
// at most 0.05 are checked: 0.25 pixel is five times that, which noise
// exceeds (a radial error beyond 5 sigma) with a probability of 4e-6 per
// star. A fraction applied the wrong way round, a shift with the wrong sign
// or a row out of place moves or smears the stars by far more.
TEST_P(StackPhysics, BrightestStarsSitAtTheirTrueCanvasPositions) {
  std::vector<StarCentroid> centroids;
  MeasureBrightStars(stack, truth, prediction, BrightStars, &centroids);
  std::size_t measured = 0;
  for (const StarCentroid& centroid : centroids) {
    if (centroid.expectedSigma > StarTolerance / 5) continue;
    ++measured;
    EXPECT_LT(centroid.error, StarTolerance) << "star at (" << centroid.trueX << ", " << centroid.trueY
                                             << ") found at (" << centroid.x << ", " << centroid.y << ")";
  }
  EXPECT_GE(measured, FewestMeasurableStars);
}

void WholeShiftRange(const std::string& path, std::int32_t* low, std::int32_t* high, std::int32_t* lowY,
                     std::int32_t* highY) {
  std::FILE* list = std::fopen(path.c_str(), "r");
  ASSERT_NE(list, nullptr) << path;
  float dx = 0;
  float dy = 0;
  while (std::fscanf(list, "%f %f", &dx, &dy) == 2) {
    std::int32_t x = static_cast<std::int32_t>(std::floor(static_cast<double>(dx)));
    std::int32_t y = static_cast<std::int32_t>(std::floor(static_cast<double>(dy)));
    *low = std::min(*low, x);
    *high = std::max(*high, x);
    *lowY = std::min(*lowY, y);
    *highY = std::max(*highY, y);
  }
  std::fclose(list);
}

bool ColumnHasWeight(const SkyImage& weights, std::int32_t x) {
  for (std::int32_t y = 0; y < weights.height; ++y) {
    if (SkySample(weights, 0, x, y) > 0) return true;
  }
  return false;
}

bool RowHasWeight(const SkyImage& weights, std::int32_t y) {
  for (std::int32_t x = 0; x < weights.width; ++x) {
    if (SkySample(weights, 0, x, y) > 0) return true;
  }
  return false;
}

// Worked out here from the two shift lists as written, not from the truth
// file: the extremes of the whole shifts start at 0, the canvas is the frame
// plus their range, and the extreme lights reach its first and last column
// and row, so it is no larger than needed either.
TEST_P(StackPhysics, CanvasMatchesTheShifts) {
  std::int32_t lowX = 0;
  std::int32_t highX = 0;
  std::int32_t lowY = 0;
  std::int32_t highY = 0;
  WholeShiftRange(folder + "/OffSetImage.txt", &lowX, &highX, &lowY, &highY);
  WholeShiftRange(folder + "/OffSetDark.txt", &lowX, &highX, &lowY, &highY);
  std::int32_t width = highX + truth.frameWidth - lowX;
  std::int32_t height = highY + truth.frameHeight - lowY;
  for (const SkyImage* image : {&stack, &single, &mask, &weights}) {
    EXPECT_EQ(image->width, width);
    EXPECT_EQ(image->height, height);
  }
  ASSERT_EQ(weights.width, width);
  ASSERT_EQ(weights.height, height);
  EXPECT_TRUE(ColumnHasWeight(weights, 0));
  EXPECT_TRUE(ColumnHasWeight(weights, width - 1));
  EXPECT_TRUE(RowHasWeight(weights, 0));
  EXPECT_TRUE(RowHasWeight(weights, height - 1));
}

std::string SampleName(const ::testing::TestParamInfo<SampleCase>& info) {
  return std::string(info.param.format) + "_seed" + info.param.seed;
}

INSTANTIATE_TEST_SUITE_P(SampleNights, StackPhysics, ::testing::ValuesIn(SampleCases), SampleName);

// Nights made with skygen's calibration and outlier options, stacked by lumsum
// as they are (it knows no flat and rejects nothing), measured against the truth.
class OpticsAndOutliers : public ::testing::Test {
 protected:
  void SetUp() override { folder = MakeTempDir(); }
  void TearDown() override { RemoveTree(folder); }

  // Makes the night in folder/name and stacks it there into stack.ima.
  void StackNight(const std::string& name, std::vector<std::string> extra, SkyTruth* truth, SkyImage* stack) {
    std::string night = folder + "/" + name;
    std::vector<std::string> args = {"--out",  night, "--width", "240", "--height", "180", "--lights", "8",
                                     "--darks", "4",  "--hot",   "4",   "--stars",  "25",  "--seed",   "21"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult generated = RunProgram(SKYGEN_PATH, args, folder);
    ASSERT_EQ(generated.exitStatus, 0) << generated.output;
    ASSERT_TRUE(ReadSkyTruth(night + "/truth.txt", truth));
    RunResult run = RunProgram(LUMSUM_PATH,
                               {"ListeImage.txt", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt",
                                std::to_string(truth->refuseLevel), std::to_string(truth->veryHotLevel), "stack.ima"},
                               night);
    ASSERT_EQ(run.exitStatus, 1) << run.output;
    ASSERT_TRUE(ReadImaFile(night + "/stack.ima", stack));
  }

  std::string folder;
};

TEST_F(OpticsAndOutliers, AVignettedStackIsFarFromFlatAndTheCleanOneIsFlatWithItsDeadColumn) {
  SkyTruth truth;
  SkyImage clean;
  SkyImage vignetted;
  StackNight("clean", {}, &truth, &clean);
  StackNight("vignetted", {"--vignetting", "0.35", "--dust", "15", "0.2"}, &truth, &vignetted);
  FlatnessFigures flat;
  FlatnessFigures dimmed;
  ASSERT_TRUE(MeasureFlatness(clean, truth, &flat));
  ASSERT_TRUE(MeasureFlatness(vignetted, truth, &dimmed));
  EXPECT_GE(flat.blocks, 20);
  for (int p = 0; p < SkyPlanes; ++p) {
    SCOPED_TRACE(p);
    EXPECT_LT(flat.blockDeviation[p], 2.0);
    EXPECT_GT(dimmed.blockDeviation[p], 10.0);
    EXPECT_NEAR(flat.skyLevel[p] / flat.skyLevel[1], ExpectedBackgroundLevel(truth, p) / ExpectedBackgroundLevel(truth, 1),
                0.01);
    // The dead column, spread by the shifts but never filled.
    EXPECT_LT(flat.columnDeviation[p], -3.0);
  }
}

// lumsum is deterministic and the two nights' lights differ only where the
// trail and the hits fell, so the stacks differ only at the cells the
// truth says they reached, and there by far more than the noise.
TEST_F(OpticsAndOutliers, StacksWithAndWithoutOutliersDifferOnlyWhereTheyFell) {
  SkyTruth truth;
  SkyImage clean;
  SkyImage struck;
  StackNight("clean", {}, &truth, &clean);
  StackNight("struck", {"--trail", "3", "--cosmics", "8"}, &truth, &struck);
  std::vector<std::uint8_t> reached;
  MarkOutlierCells(truth, &reached);
  for (std::int32_t x = 0; x < truth.canvasWidth; ++x) {
    for (std::int32_t y = 0; y < truth.canvasHeight; ++y) {
      if (reached[static_cast<std::size_t>(x) * truth.canvasHeight + y] != 0) continue;
      for (int p = 0; p < SkyPlanes; ++p) {
        ASSERT_EQ(SkySample(struck, p, x, y), SkySample(clean, p, x, y)) << x << ", " << y << ", plane " << p;
      }
    }
  }
  OutlierFigures figures;
  ASSERT_TRUE(MeasureOutliers(struck, clean, truth, &figures));
  // A trail of 110 ADU or more, averaged into 8 lights, against about 1.5 ADU of noise.
  EXPECT_GT(figures.largestDeviation, 5.0);
  EXPECT_GT(figures.meanDeviation, 0.1);
  for (int p = 0; p < SkyPlanes; ++p) EXPECT_NEAR(figures.noiseRatio[p], 1.0, 1e-9);
}

}  // namespace
