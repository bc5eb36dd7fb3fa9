// The measuring code on hand-made canvases whose answers are known: the
// physics test trusts these measurements, so they are checked here first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <string>

#include "sky_measure.h"
#include "sky_model.h"
#include "sky_registration.h"
#include "sky_truth.h"
#include "test_support.h"

namespace {

constexpr std::int32_t CanvasSide = 96;

// A canvas of CanvasSide x CanvasSide seen by lights of the given shifts,
// with no glow, no defect and no dead column unless a case adds them.
void MakeTruth(const std::vector<std::pair<float, float>>& shifts, std::int32_t darks, SkyTruth* truth) {
  *truth = SkyTruth();
  truth->gain = 1;
  truth->readNoise = 2;
  truth->darkCurrent = 2;
  truth->lightDarkScale = 1;
  truth->sky[0] = truth->sky[1] = truth->sky[2] = 20;
  truth->glowRadius = 20;
  truth->glowX = truth->glowY = CanvasSide / 2.0;
  truth->nominalPsfSigma = 1.25;
  truth->deadColumn = -1;
  truth->refuseLevel = 40;
  truth->veryHotLevel = 100;
  for (const auto& shift : shifts) {
    SkyFrame frame;
    frame.dx = shift.first;
    frame.dy = shift.second;
    frame.psfSigma = 1.25;
    truth->lights.push_back(frame);
  }
  truth->darks.resize(static_cast<std::size_t>(darks));
  truth->frameWidth = CanvasSide;
  truth->frameHeight = CanvasSide;
  ComputeSampleCanvas(truth->lights, truth->darks, CanvasSide, CanvasSide, &truth->canvasWidth, &truth->canvasHeight,
                      &truth->minShiftX, &truth->minShiftY);
}

void FillCanvas(const SkyTruth& truth, float level, SkyImage* image) {
  MakeSkyImage(truth.canvasWidth, truth.canvasHeight, image);
  for (float& sample : image->samples) sample = level;
}

void AddNoise(double sigma, std::uint64_t seed, SkyImage* image) {
  RandomStream stream;
  SeedRandomStream(seed, 0, &stream);
  for (float& sample : image->samples) sample += static_cast<float>(sigma * NextNormal(&stream));
}

double PixelShare(double centre, double sigma, std::int32_t pixel) {
  double scale = 1.0 / (sigma * std::sqrt(2.0));
  return 0.5 * (std::erf((pixel + 0.5 - centre) * scale) - std::erf((pixel - 0.5 - centre) * scale));
}

void AddGaussianStar(double x, double y, double flux, double sigma, SkyImage* image) {
  for (std::int32_t i = 0; i < image->width; ++i) {
    for (std::int32_t j = 0; j < image->height; ++j) {
      double value = flux * PixelShare(x, sigma, i) * PixelShare(y, sigma, j);
      for (int p = 0; p < SkyPlanes; ++p) image->samples[SkyIndex(*image, p, i, j)] += static_cast<float>(value);
    }
  }
}

NoisePrediction PredictionFor(const SkyTruth& truth) {
  std::vector<std::uint8_t> usable;
  MarkBackgroundCells(truth, &usable);
  NoisePrediction prediction;
  PredictBackgroundNoise(truth, usable, &prediction);
  return prediction;
}

TEST(MeasureStars, CentroidFindsAStarAtItsSubPixelPosition) {
  const std::pair<double, double> positions[] = {{40.3, 51.7}, {47.5, 47.5}, {55.9, 38.05}};
  for (const auto& position : positions) {
    SCOPED_TRACE(std::to_string(position.first) + ", " + std::to_string(position.second));
    SkyTruth truth;
    MakeTruth({{0.0f, 0.0f}}, 1, &truth);
    SkyStar star;
    star.x = position.first;
    star.y = position.second;
    star.peak = 100;
    truth.stars.push_back(star);
    SkyImage stack;
    FillCanvas(truth, 20, &stack);
    AddGaussianStar(star.x, star.y, 1000, 1.3, &stack);
    std::vector<StarCentroid> centroids;
    MeasureBrightStars(stack, truth, PredictionFor(truth), 1, &centroids);
    ASSERT_EQ(centroids.size(), 1u);
    EXPECT_LT(centroids[0].error, 0.005);
  }
}

TEST(MeasureStars, AStarOneRowOffItsTruthIsFoundThere) {
  SkyTruth truth;
  MakeTruth({{0.0f, 0.0f}}, 1, &truth);
  SkyStar star;
  star.x = 48.2;
  star.y = 47.6;
  star.peak = 100;
  truth.stars.push_back(star);
  SkyImage stack;
  FillCanvas(truth, 20, &stack);
  AddGaussianStar(star.x, star.y + 1.0, 1000, 1.3, &stack);
  std::vector<StarCentroid> centroids;
  MeasureBrightStars(stack, truth, PredictionFor(truth), 1, &centroids);
  ASSERT_EQ(centroids.size(), 1u);
  EXPECT_NEAR(centroids[0].error, 1.0, 0.01);
}

TEST(MeasureNoise, RobustSigmaOfGaussianNoiseUnderAGlow) {
  SkyTruth truth;
  MakeTruth({{0.0f, 0.0f}}, 1, &truth);
  truth.glowAmplitude[0] = truth.glowAmplitude[1] = truth.glowAmplitude[2] = 60;
  SkyImage image;
  FillCanvas(truth, 20, &image);
  for (int p = 0; p < SkyPlanes; ++p) {
    for (std::int32_t x = 0; x < image.width; ++x) {
      for (std::int32_t y = 0; y < image.height; ++y)
        image.samples[SkyIndex(image, p, x, y)] += static_cast<float>(GlowAt(truth, p, x, y));
    }
  }
  AddNoise(2.5, 3, &image);
  std::vector<std::uint8_t> usable;
  MarkBackgroundCells(truth, &usable);
  double sigma[SkyPlanes];
  ASSERT_TRUE(MeasureBackgroundNoise(image, truth, usable, sigma));
  // About 8 000 cells per plane: the robust sigma is good to 1.3 %, and 5 %
  // is four times that. Without the glow taken off it would be far wider.
  for (int p = 0; p < SkyPlanes; ++p) EXPECT_NEAR(sigma[p], 2.5, 0.125);
}

struct SharingCase {
  const char* name;
  std::vector<std::pair<float, float>> shifts;
  std::int32_t darks;
  double factorWithoutDarkNoise;
};

// With only the lights' noise the sharing factor is sqrt(mean over lights of
// ((1-fx)^2 + fx^2)((1-fy)^2 + fy^2)).
TEST(PredictNoise, SharingFactorFollowsTheFractions) {
  const SharingCase cases[] = {
      {"whole shifts", {{0, 0}, {1, 2}, {-3, 1}, {2, -2}}, 0, 1.0},
      {"halves in x", {{0.5f, 0}, {1.5f, 2}, {-2.5f, 1}, {2.5f, -2}}, 0, std::sqrt(0.5)},
      {"halves in both", {{0.5f, 0.5f}, {1.5f, 2.5f}}, 0, 0.5},
      {"a quarter and none", {{0.25f, 0}, {0, 0}}, 0, std::sqrt((0.625 + 1.0) / 2)},
  };
  for (const SharingCase& sharing : cases) {
    SCOPED_TRACE(sharing.name);
    SkyTruth truth;
    MakeTruth(sharing.shifts, sharing.darks, &truth);
    std::vector<std::uint8_t> usable;
    MarkBackgroundCells(truth, &usable);
    NoisePrediction prediction;
    PredictBackgroundNoise(truth, usable, &prediction);
    EXPECT_EQ(prediction.masterDarkVariance, 0.0);
    for (int p = 0; p < SkyPlanes; ++p) EXPECT_NEAR(prediction.sharingFactor[p], sharing.factorWithoutDarkNoise, 1e-6);
  }
}

// Lights at one whole shift all subtract the same master-dark pixel: its
// noise does not average down.
TEST(PredictNoise, MasterDarkNoiseIsSharedByLightsAtTheSameWholeShift) {
  SkyTruth same;
  MakeTruth({{0, 0}, {0, 0}, {0, 0}, {0, 0}}, 2, &same);
  SkyTruth spread;
  MakeTruth({{0, 0}, {3, 0}, {0, 3}, {-3, -3}}, 2, &spread);
  std::vector<std::uint8_t> usable;
  NoisePrediction prediction;
  MarkBackgroundCells(same, &usable);
  PredictBackgroundNoise(same, usable, &prediction);
  double light = prediction.lightVariance[0];
  double dark = prediction.masterDarkVariance;
  EXPECT_NEAR(dark, (4.0 + 2.0 + 1.0 / 12) / 2, 1e-12);
  EXPECT_NEAR(prediction.stackSigma[0], std::sqrt(light / 4 + dark), 1e-9);
  MarkBackgroundCells(spread, &usable);
  PredictBackgroundNoise(spread, usable, &prediction);
  EXPECT_NEAR(prediction.stackSigma[0], std::sqrt((light + dark) / 4), 1e-9);
}

TEST(MeasureDefects, RefusedCellsFollowTheTruncatedLevel) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float level;
    bool refused;
  } cases[] = {{39.99f, false}, {40.0f, true}, {-0.5f, false}, {nan, true}, {1e30f, true}, {-1e30f, false}};
  for (const auto& level : cases) {
    SCOPED_TRACE(level.level);
    SkyImage mask;
    MakeSkyImage(2, 1, &mask);
    mask.samples[SkyIndex(mask, 1, 1, 0)] = level.level;
    EXPECT_EQ(CountRefusedCells(mask, 40), level.refused ? 1 : 0);
  }
}

TEST(MeasureDefects, ASurvivingHotPixelStandsOutAndACleanStackDoesNot) {
  SkyTruth truth;
  MakeTruth({{0, 0}, {2.5f, -1.5f}, {-3.25f, 2}, {1, 3.75f}}, 4, &truth);
  SkyDefect defect;
  defect.x = 40;
  defect.y = 50;
  defect.kind = DefectVeryHot;
  truth.defects.push_back(defect);
  std::vector<std::uint8_t> usable;
  MarkBackgroundCells(truth, &usable);
  NoisePrediction prediction;
  PredictBackgroundNoise(truth, usable, &prediction);
  SkyImage stack;
  FillCanvas(truth, 20, &stack);
  AddNoise(prediction.stackSigma[0], 8, &stack);
  SkyImage weights;
  FillCanvas(truth, 4, &weights);
  DefectResidue clean;
  MeasureDefectResidue(stack, weights, truth, prediction, &clean);
  EXPECT_EQ(clean.checkedCells, 21 + 4 * 4);
  EXPECT_LT(clean.worstExcess, 5.0);

  // The second light's sample of the defect, left in: it lands at the
  // unshifted position moved by the whole shift (2, -2).
  std::int32_t x = defect.x - truth.minShiftX + 2;
  std::int32_t y = defect.y - truth.minShiftY - 2;
  stack.samples[SkyIndex(stack, 2, x, y)] += static_cast<float>(8 * prediction.stackSigma[2]);
  DefectResidue left;
  MeasureDefectResidue(stack, weights, truth, prediction, &left);
  EXPECT_GT(left.worstExcess, 5.0);
  EXPECT_EQ(left.worstX, x);
  EXPECT_EQ(left.worstY, y);
}

// A sky of 20, 24 and 30 ADU with a little noise, on the canvas of three lights.
void MakeFlatSky(SkyTruth* truth, SkyImage* sky) {
  MakeTruth({{0, 0}, {2.5f, -1.5f}, {-3.25f, 2}}, 2, truth);
  for (std::size_t k = 0; k < truth->lights.size(); ++k) truth->lights[k].name = "light_" + std::to_string(k);
  const float levels[SkyPlanes] = {20, 24, 30};
  MakeSkyImage(truth->canvasWidth, truth->canvasHeight, sky);
  for (int p = 0; p < SkyPlanes; ++p) {
    for (std::int32_t x = 0; x < sky->width; ++x) {
      for (std::int32_t y = 0; y < sky->height; ++y) sky->samples[SkyIndex(*sky, p, x, y)] = levels[p];
    }
  }
  AddNoise(0.2, 4, sky);
}

TEST(MeasureFlatness, AFlatSkyIsFlatToItsNoiseAndAVignettedOneIsNot) {
  SkyTruth truth;
  SkyImage sky;
  MakeFlatSky(&truth, &sky);
  CanvasArea area;
  ASSERT_TRUE(CommonLightArea(truth, &area));
  // Whole shifts from -4 to 2 in x and from -2 to 2 in y, on frames of 96.
  EXPECT_EQ(area.x0, 2 - (-4) + 1);
  EXPECT_EQ(area.x1, -4 - (-4) + 95);
  EXPECT_EQ(area.y0, 2 - (-2) + 1);
  EXPECT_EQ(area.y1, -2 - (-2) + 95);
  FlatnessFigures flat;
  ASSERT_TRUE(MeasureFlatness(sky, truth, &flat));
  EXPECT_EQ(flat.blocks, 9);
  for (int p = 0; p < SkyPlanes; ++p) {
    EXPECT_LT(flat.blockDeviation[p], 0.3) << p;
    EXPECT_LT(std::abs(flat.columnDeviation[p]), 1.0) << p;
  }
  EXPECT_NEAR(flat.skyLevel[0] / flat.skyLevel[1], 20.0 / 24, 0.002);
  EXPECT_NEAR(flat.skyLevel[2] / flat.skyLevel[1], 30.0 / 24, 0.002);

  // A vignetting that loses 35 percent at the corners.
  double cx = 0.5 * (sky.width - 1);
  double cy = 0.5 * (sky.height - 1);
  for (int p = 0; p < SkyPlanes; ++p) {
    for (std::int32_t x = 0; x < sky.width; ++x) {
      for (std::int32_t y = 0; y < sky.height; ++y) {
        double r2 = ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (cx * cx + cy * cy);
        sky.samples[SkyIndex(sky, p, x, y)] *= static_cast<float>(1 - 0.35 * r2);
      }
    }
  }
  FlatnessFigures vignetted;
  ASSERT_TRUE(MeasureFlatness(sky, truth, &vignetted));
  // The corner blocks' middles lose about 10 percent, the edge blocks' about 5.
  for (int p = 0; p < SkyPlanes; ++p) EXPECT_GT(vignetted.blockDeviation[p], 5.0) << p;
}

TEST(MeasureFlatness, ADarkColumnShowsWhereItIsAndAStarsBlockIsLeftOut) {
  SkyTruth truth;
  SkyImage sky;
  MakeFlatSky(&truth, &sky);
  for (int p = 0; p < SkyPlanes; ++p) {
    for (std::int32_t y = 0; y < sky.height; ++y) sky.samples[SkyIndex(sky, p, 50, y)] *= 0.92f;
  }
  SkyStar star;
  star.x = 20;
  star.y = 20;
  star.peak = 50;
  for (int p = 0; p < SkyPlanes; ++p) star.flux[p] = 50 * 2 * 3.14159265 * 1.25 * 1.25;
  truth.stars.push_back(star);
  AddGaussianStar(star.x, star.y, star.flux[0], 1.25, &sky);
  FlatnessFigures figures;
  ASSERT_TRUE(MeasureFlatness(sky, truth, &figures));
  EXPECT_EQ(figures.blocks, 8);
  for (int p = 0; p < SkyPlanes; ++p) {
    EXPECT_NEAR(figures.columnDeviation[p], -8.0, 0.5) << p;
    EXPECT_EQ(figures.worstColumn[p], 50) << p;
    EXPECT_LT(figures.blockDeviation[p], 0.5) << p;
  }
}

TEST(MeasureOutliers, WhatAStackKeepsOfATrailAndAHitInUnitsOfTheCleanNoise) {
  SkyTruth truth;
  SkyImage clean;
  MakeFlatSky(&truth, &clean);
  SkyTrail trail;
  trail.light = "light_1";
  trail.x0 = 0;
  trail.y0 = 10;
  trail.x1 = 90;
  trail.y1 = 80;
  trail.width = 3;
  trail.level = 120;
  truth.trails.push_back(trail);
  SkyCosmic hit;
  hit.light = "light_2";
  hit.x = 60;
  hit.y = 20;
  hit.length = 2;
  hit.level = 150;
  truth.cosmics.push_back(hit);
  std::vector<std::uint8_t> cells;
  MarkOutlierCells(truth, &cells);
  // The hit's two pixels of the third light (shift -3.25, 2 on a canvas from
  // -4, -2) land at canvas x 60.75 and 61.75, y 24: cells 60 to 62, 24 and 25.
  double cx = 0;
  double cy = 0;
  SensorToCanvas(truth, truth.lights[2], 60, 20, &cx, &cy);
  EXPECT_DOUBLE_EQ(cx, 60.75);
  EXPECT_DOUBLE_EQ(cy, 24);
  for (std::int32_t x = 60; x <= 62; ++x) {
    for (std::int32_t y = 24; y <= 25; ++y) EXPECT_EQ(cells[static_cast<std::size_t>(x) * truth.canvasHeight + y], 1);
  }
  EXPECT_EQ(cells[static_cast<std::size_t>(64) * truth.canvasHeight + 24], 0);

  OutlierFigures same;
  ASSERT_TRUE(MeasureOutliers(clean, clean, truth, &same));
  EXPECT_GT(same.cells, 7 * 90);
  EXPECT_EQ(same.largestDeviation, 0);
  EXPECT_NEAR(same.cleanNoise[1], 0.2, 0.02);

  SkyImage stack = clean;
  for (int p = 0; p < SkyPlanes; ++p) stack.samples[SkyIndex(stack, p, 61, 24)] += 4.0f;
  OutlierFigures kept;
  ASSERT_TRUE(MeasureOutliers(stack, clean, truth, &kept));
  double largest = 0;
  double sum = 0;
  for (int p = 0; p < SkyPlanes; ++p) {
    largest = std::max(largest, 4.0 / kept.cleanNoise[p]);
    sum += 4.0 / kept.cleanNoise[p];
  }
  EXPECT_NEAR(kept.largestDeviation, largest, 1e-3);
  EXPECT_NEAR(kept.meanDeviation, sum / (3.0 * kept.cells), 1e-6);
  EXPECT_NEAR(kept.noiseRatio[1], 1.0, 1e-9);
}

// A star of the given peak (at the nominal seeing, every plane alike) drawn
// on the image and listed in the truth.
void AddTruthStar(double x, double y, double peak, SkyTruth* truth, SkyImage* image) {
  SkyStar star;
  star.x = x;
  star.y = y;
  star.peak = peak;
  double flux = peak * 2.0 * M_PI * truth->nominalPsfSigma * truth->nominalPsfSigma;
  for (int p = 0; p < SkyPlanes; ++p) star.flux[p] = flux;
  truth->stars.push_back(star);
  AddGaussianStar(x, y, flux, truth->nominalPsfSigma, image);
}

// Cells marked by the truth's outliers, every plane raised by offset.
void RaiseMarkedCells(const SkyTruth& truth, const std::vector<std::uint8_t>& cells, float offset, SkyImage* image) {
  for (std::int32_t x = 0; x < truth.canvasWidth; ++x) {
    for (std::int32_t y = 0; y < truth.canvasHeight; ++y) {
      if (cells[static_cast<std::size_t>(x) * truth.canvasHeight + y] == 0) continue;
      for (int p = 0; p < SkyPlanes; ++p) image->samples[SkyIndex(*image, p, x, y)] += offset;
    }
  }
}

// An obstacle at 10 % before light 1's sensor columns 0 to end - 1.
void OccludeLight1(std::int32_t end, SkyTruth* truth) {
  SkyOccluder occluder;
  occluder.light = "light_1";
  occluder.x0 = 0;
  occluder.x1 = end;
  occluder.transmission = 0.1;
  truth->occluders.push_back(occluder);
}

// An occluder's columns reach the cells its light's shift takes them to;
// a stack equal to the clean one measures 0 everywhere, and one raised by a
// known offset over the occluded area measures that offset, on the sky too;
// an offset at a star's cells alone leaves the sky figure at 0 and shows in
// the star's flux.
TEST(MeasureOutliers, AnOffsetOverTheOccludedAreaIsMeasuredAsItself) {
  SkyTruth truth;
  SkyImage clean;
  MakeFlatSky(&truth, &clean);
  OccludeLight1(20, &truth);
  AddTruthStar(24.5, 50.6, 60, &truth, &clean);  // its aperture reaches the occluded cells
  AddTruthStar(60.2, 40.4, 60, &truth, &clean);  // far from the occluded columns
  std::vector<std::uint8_t> cells;
  MarkOutlierCells(truth, &cells);
  // Light 1 (shift 2.5, -1.5 on a canvas from -4, -2): sensor columns 0 to 19
  // at canvas x 6.5 to 25.5, rows 0 to 95 at y 0.5 to 95.5.
  auto marked = [&](std::int32_t x, std::int32_t y) { return cells[static_cast<std::size_t>(x) * truth.canvasHeight + y]; };
  EXPECT_EQ(marked(6, 0), 1);
  EXPECT_EQ(marked(26, 96), 1);
  EXPECT_EQ(marked(5, 50), 0);
  EXPECT_EQ(marked(27, 50), 0);
  EXPECT_EQ(marked(16, 97), 0);

  OutlierFigures same;
  ASSERT_TRUE(MeasureOutliers(clean, clean, truth, &same));
  EXPECT_EQ(same.cells, 21 * 97);
  EXPECT_EQ(same.largestDeviation, 0);
  EXPECT_EQ(same.largestSkyDeviation, 0);
  EXPECT_EQ(same.starFlux.stars, 1);
  EXPECT_EQ(same.starFlux.largestError, 0);
  for (int p = 0; p < SkyPlanes; ++p) EXPECT_EQ(same.meanOffset[p], 0) << p;

  SkyImage raised = clean;
  RaiseMarkedCells(truth, cells, 1.5f, &raised);
  OutlierFigures offset;
  ASSERT_TRUE(MeasureOutliers(raised, clean, truth, &offset));
  double smallestNoise = *std::min_element(offset.cleanNoise, offset.cleanNoise + SkyPlanes);
  for (int p = 0; p < SkyPlanes; ++p) EXPECT_NEAR(offset.meanOffset[p], 1.5, 1e-5) << p;
  EXPECT_NEAR(offset.largestDeviation, 1.5 / smallestNoise, 1e-4);
  EXPECT_NEAR(offset.largestSkyDeviation, 1.5 / smallestNoise, 1e-4);
  // Part of the star's aperture raised, and less of its annulus.
  EXPECT_EQ(offset.starFlux.stars, 1);
  EXPECT_GT(offset.starFlux.largestError, 1.0);

  // The star's core alone, 5 % brighter.
  SkyImage brighter = clean;
  SkyImage star;
  MakeSkyImage(truth.canvasWidth, truth.canvasHeight, &star);
  AddGaussianStar(24.5, 50.6, 0.05 * truth.stars[0].flux[0], truth.nominalPsfSigma, &star);
  for (std::size_t k = 0; k < star.samples.size(); ++k) brighter.samples[k] += star.samples[k];
  OutlierFigures core;
  ASSERT_TRUE(MeasureOutliers(brighter, clean, truth, &core));
  EXPECT_GT(core.largestDeviation, 3.0);
  EXPECT_LT(core.largestSkyDeviation, 1e-3);
  EXPECT_EQ(core.starFlux.stars, 1);
  EXPECT_NEAR(core.starFlux.largestError, 5.0, 0.05);
  EXPECT_NEAR(core.starFlux.meanError, 5.0, 0.05);
}

// The canvas columns a dead sensor column 50 reaches (at canvas x 54, 56.5
// and 50.75 in the three lights: columns 54, 56 and 57, 50 and 51), every
// plane lowered by drop: what a plain mean keeps of its empty samples.
void LowerDeadColumn(SkyTruth* truth, float drop, SkyImage* image) {
  truth->deadColumn = 50;
  for (std::int32_t x : {50, 51, 54, 56, 57}) {
    for (std::int32_t y = 0; y < image->height; ++y) {
      for (int p = 0; p < SkyPlanes; ++p) image->samples[SkyIndex(*image, p, x, y)] -= drop;
    }
  }
}

// A plain mean darkened where the dead column passed against a stack that
// left its samples out: the stars whose aperture or annulus those columns
// reach are not compared, and the others match.
TEST(MeasureStarFluxes, StarsTheDeadColumnReachesAreLeftOut) {
  SkyTruth truth;
  SkyImage rejected;
  MakeFlatSky(&truth, &rejected);
  AddTruthStar(30.3, 40.6, 60, &truth, &rejected);  // 19 columns from the dead column's reach: compared
  AddTruthStar(37.4, 60.2, 60, &truth, &rejected);  // its annulus reaches column 49
  AddTruthStar(61.2, 30.4, 60, &truth, &rejected);  // its aperture reaches column 57
  SkyImage mean = rejected;
  LowerDeadColumn(&truth, 3.0f, &mean);
  StarFluxFigures figures;
  ASSERT_TRUE(MeasureStarFluxes(rejected, mean, truth, nullptr, &figures));
  EXPECT_EQ(figures.stars, 1);
  EXPECT_EQ(figures.largestError, 0);
  // The same stars on a sensor without a dead column are all compared.
  truth.deadColumn = -1;
  ASSERT_TRUE(MeasureStarFluxes(rejected, mean, truth, nullptr, &figures));
  EXPECT_EQ(figures.stars, 3);
  EXPECT_GT(figures.largestError, 1.0);
}

// The covered mean: a stack whose occluded cells are raised by 1.5 and
// those at the edges only some lights cover by 20, against a clean mean
// darkened where the dead column passed; the mean over every artefact cell
// takes them all, the covered mean the occluded area's offset alone, in ADU
// and in units of the clean noise.
TEST(MeasureOutliers, TheCoveredMeanLeavesOutTheEdgesAndTheDeadColumn) {
  SkyTruth truth;
  SkyImage clean;
  MakeFlatSky(&truth, &clean);
  OccludeLight1(60, &truth);
  std::vector<std::uint8_t> cells;
  MarkOutlierCells(truth, &cells);
  SkyImage stack = clean;
  RaiseMarkedCells(truth, cells, 1.5f, &stack);
  CanvasArea common;
  ASSERT_TRUE(CommonLightArea(truth, &common));
  std::vector<std::uint8_t> edges(cells.size(), 0);
  for (std::int32_t x = 0; x < truth.canvasWidth; ++x) {
    for (std::int32_t y = 0; y < truth.canvasHeight; ++y) {
      bool inside = x >= common.x0 && x <= common.x1 && y >= common.y0 && y <= common.y1;
      edges[static_cast<std::size_t>(x) * truth.canvasHeight + y] = inside ? 0 : 1;
    }
  }
  RaiseMarkedCells(truth, edges, 20.0f, &stack);
  SkyImage mean = clean;
  LowerDeadColumn(&truth, 3.0f, &mean);
  OutlierFigures figures;
  ASSERT_TRUE(MeasureOutliers(stack, mean, truth, &figures));
  EXPECT_GT(figures.coveredCells, 0);
  EXPECT_LT(figures.coveredCells, figures.cells);
  for (int p = 0; p < SkyPlanes; ++p) {
    EXPECT_GT(figures.meanOffset[p], 1.7) << p;
    EXPECT_NEAR(figures.coveredOffset[p], 1.5, 1e-5) << p;
    EXPECT_NEAR(figures.coveredOffsetSigma[p], 1.5 / figures.cleanNoise[p], 1e-4) << p;
  }
}

// Over the whole canvas: every star brighter than 20 ADU whose annulus
// every light covers, each star's flux ratio over the annulus's median.
TEST(MeasureStarFluxes, AStackOfStarsOneTenthFainterIsTenPercentOff) {
  SkyTruth truth;
  SkyImage reference;
  MakeFlatSky(&truth, &reference);
  SkyImage stack = reference;
  const struct {
    double x, y, peak;
  } stars[] = {{30, 30, 50}, {60.5, 70.25, 90}, {30, 70, 25}, {70, 30, 12}, {12, 50, 80}};
  for (const auto& star : stars) {
    AddTruthStar(star.x, star.y, star.peak, &truth, &reference);
    SkyTruth scratch = truth;
    AddTruthStar(star.x, star.y, 0.9 * star.peak, &scratch, &stack);
  }
  StarFluxFigures same;
  ASSERT_TRUE(MeasureStarFluxes(reference, reference, truth, nullptr, &same));
  EXPECT_EQ(same.stars, 3);  // the faint star and the one near the edge left out
  EXPECT_EQ(same.largestError, 0);
  StarFluxFigures fainter;
  ASSERT_TRUE(MeasureStarFluxes(stack, reference, truth, nullptr, &fainter));
  EXPECT_EQ(fainter.stars, 3);
  EXPECT_NEAR(fainter.largestError, 10.0, 0.05);
  EXPECT_NEAR(fainter.meanError, 10.0, 0.05);
  EXPECT_NEAR(fainter.meanSignedError, -10.0, 0.05);
  SkyImage small;
  MakeSkyImage(10, 10, &small);
  EXPECT_FALSE(MeasureStarFluxes(small, reference, truth, nullptr, &fainter));
}

// The refused weight over all the weight, per plane and over the three.
TEST(MeasureRefusedShare, RefusedWeightOverAllTheWeight) {
  SkyImage kept;
  SkyImage rejected;
  MakeSkyImage(8, 6, &kept);
  MakeSkyImage(8, 6, &rejected);
  for (float& weight : kept.samples) weight = 3;
  for (std::int32_t x = 0; x < 8; ++x) {
    for (std::int32_t y = 0; y < 6; ++y) rejected.samples[SkyIndex(rejected, 0, x, y)] = 1;
  }
  kept.samples[SkyIndex(kept, 2, 0, 0)] = std::numeric_limits<float>::quiet_NaN();  // a refused cell
  RefusedShare share;
  ASSERT_TRUE(MeasureRefusedShare(kept, rejected, &share));
  EXPECT_DOUBLE_EQ(share.plane[0], 25.0);
  EXPECT_DOUBLE_EQ(share.plane[1], 0.0);
  EXPECT_DOUBLE_EQ(share.plane[2], 0.0);
  EXPECT_DOUBLE_EQ(share.overall, 100.0 * 48 / (3 * 48 * 3 - 3 + 48));
  SkyImage none;
  MakeSkyImage(8, 6, &none);
  EXPECT_FALSE(MeasureRefusedShare(none, none, &share));
  SkyImage other;
  MakeSkyImage(6, 8, &other);
  EXPECT_FALSE(MeasureRefusedShare(kept, other, &share));
}

// A raw Bayer frame keeps one plane a photosite, so a star's position bound
// rests on that plane's samples alone: a star seen in red only (a quarter of
// the photosites under any pattern) has twice the colour frame's standard
// error, one seen in green only (half of them) about root 2 times, and a star
// of equal planes root 3 times.
TEST(PositionBound, ARawFrameCountsOnlyEachPhotositesOwnPlane) {
  struct PlaneCase {
    double flux[SkyPlanes];
    double ratio;
  };
  const PlaneCase cases[] = {{{0, 0, 2000}, 2.0}, {{0, 2000, 0}, std::sqrt(2.0)}, {{2000, 2000, 2000}, std::sqrt(3.0)}};
  for (const std::string pattern : {"rggb", "bggr", "grbg", "gbrg"}) {
    for (const PlaneCase& c : cases) {
      SCOPED_TRACE(pattern + ", flux " + std::to_string(c.flux[0]) + " " + std::to_string(c.flux[1]) + " " +
                   std::to_string(c.flux[2]));
      SkyTruth truth;
      MakeTruth({{0, 0}}, 0, &truth);
      truth.adcMax = 65535;
      SkyStar star;
      star.x = 47.3;
      star.y = 48.6;
      for (int p = 0; p < SkyPlanes; ++p) star.flux[p] = c.flux[p];
      double colourX = 0, colourY = 0, rawX = 0, rawY = 0;
      ASSERT_TRUE(StarPositionBound(truth, 0, star, &colourX, &colourY));
      truth.format = "bayer-" + pattern;
      ASSERT_TRUE(StarPositionBound(truth, 0, star, &rawX, &rawY));
      EXPECT_NEAR(std::sqrt(rawX / colourX), c.ratio, 0.03 * c.ratio);
      EXPECT_NEAR(std::sqrt(rawY / colourY), c.ratio, 0.03 * c.ratio);
    }
  }
}

// The angle's bound: four like stars at distance r about the frame's centre,
// each position of variance v on either frame, give the angle 2 v / (4 r^2)
// (radians squared), of which the reference's noise gives half; a star at
// the centre adds nothing, and a light sharing no star has no bound.
TEST(AngleBound, FourStarsAboutTheCentreGiveTwoVOverFourRSquared) {
  SkyTruth truth;
  MakeTruth({{0, 0}, {0, 0}}, 0, &truth);
  truth.adcMax = 65535;
  const double centre = 0.5 * (CanvasSide - 1);
  const double r = 20;
  auto starAt = [](double x, double y) {
    SkyStar star;
    star.x = x;
    star.y = y;
    for (double& flux : star.flux) flux = 2000;
    return star;
  };
  truth.stars = {starAt(centre + r, centre), starAt(centre - r, centre), starAt(centre, centre + r),
                 starAt(centre, centre - r)};
  double v = 0, vy = 0;
  ASSERT_TRUE(StarPositionBound(truth, 0, truth.stars[0], &v, &vy));
  const double degrees = 180.0 / M_PI;
  AngleBound bound;
  LightAngleBound(truth, 1, &bound);
  EXPECT_EQ(bound.stars, 4);
  EXPECT_NEAR(bound.variance, 2 * v / (4 * r * r) * degrees * degrees, 1e-9 * bound.variance);
  EXPECT_NEAR(bound.shared, 0.5 * bound.variance, 1e-9 * bound.variance);
  truth.stars.push_back(starAt(centre, centre));
  AngleBound withCentre;
  LightAngleBound(truth, 1, &withCentre);
  EXPECT_EQ(withCentre.stars, 4);
  EXPECT_NEAR(withCentre.variance, bound.variance, 1e-9 * bound.variance);
  truth.stars.clear();
  LightAngleBound(truth, 1, &bound);
  EXPECT_TRUE(std::isinf(bound.variance));
}

// Three round stars on a flat sky, with or without a bright peak in a hollow
// of the sky (its disk below the ring it is measured against, as a star in a
// brighter neighbour's halo): such a peak gives a negative moment, no width,
// and leaves the three stars' median as it is.
TEST(MeasureSharpness, APeakInAHollowOfTheSkyGivesNoWidth) {
  const std::string folder = MakeTempDir();
  auto makeStack = [](bool hollow) {
    ImaPixels image = MakeImaPixels(104, 31);
    for (int p = 0; p < 3; ++p) {
      for (std::int32_t y = 0; y < image.height; ++y) {
        for (std::int32_t x = 0; x < image.width; ++x) {
          double value = 100;
          for (std::int32_t cx : {15, 37, 59}) {
            value += 1000 * std::exp(-((x - cx) * (x - cx) + (y - 15) * (y - 15)) / (2 * 1.5 * 1.5));
          }
          const double r = std::hypot(x - 81, y - 15);
          if (hollow && r <= 6) value = r == 0 ? 20000 : 1;
          ImaSample(&image, p, x, y) = static_cast<float>(value);
        }
      }
    }
    return EncodeIma(image);
  };
  WriteFileBytes(folder + "/round.ima", makeStack(false));
  WriteFileBytes(folder + "/hollow.ima", makeStack(true));
  const RunResult round = RunProgram(SKYMEASURE_PATH, {"sharpness", "round.ima"}, folder);
  const RunResult hollow = RunProgram(SKYMEASURE_PATH, {"sharpness", "hollow.ima"}, folder);
  ASSERT_EQ(round.exitStatus, 0) << round.output << round.errors;
  EXPECT_EQ(round.output.rfind("stars 3\nfwhm_median ", 0), 0u) << round.output;
  EXPECT_EQ(hollow.exitStatus, 0) << hollow.errors;
  EXPECT_EQ(hollow.output, round.output);
}

// skymeasure outliers on a generated occluder night: a stack 1 ADU above
// a noisy clean one prints every figure line in its place, and the covered
// mean, 1 ADU, and the same over the clean noise, after the others.
TEST(MeasureOutliers, TheToolPrintsTheCoveredMeanAfterTheOtherFigures) {
  const std::string folder = MakeTempDir();
  const RunResult night = RunProgram(SKYGEN_PATH,
                                     {"--out", folder, "--width", "120", "--height", "90", "--lights", "4", "--darks",
                                      "2", "--seed", "3", "--occluder", "1", "0.1", "0.2"},
                                     folder);
  ASSERT_EQ(night.exitStatus, 0) << night.errors;
  SkyTruth truth;
  ASSERT_TRUE(ReadSkyTruth(folder + "/truth.txt", &truth));
  SkyImage noise;
  FillCanvas(truth, 0.0f, &noise);
  AddNoise(0.5, 11, &noise);
  ImaPixels clean = MakeImaPixels(truth.canvasWidth, truth.canvasHeight);
  ImaPixels stack = clean;
  for (int p = 0; p < SkyPlanes; ++p) {
    for (std::int32_t x = 0; x < truth.canvasWidth; ++x) {
      for (std::int32_t y = 0; y < truth.canvasHeight; ++y) {
        const float value = 30.0f + SkySample(noise, p, x, y) + static_cast<float>(GlowAt(truth, p, x, y));
        ImaSample(&clean, p, x, y) = value;
        ImaSample(&stack, p, x, y) = value + 1.0f;
      }
    }
  }
  WriteFileBytes(folder + "/clean.ima", EncodeIma(clean));
  WriteFileBytes(folder + "/stack.ima", EncodeIma(stack));
  const RunResult run = RunProgram(SKYMEASURE_PATH, {"outliers", folder, "stack.ima", "clean.ima"}, folder);
  ASSERT_EQ(run.exitStatus, 0) << run.output << run.errors;
  std::vector<std::string> names;
  std::map<std::string, std::string> values;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    names.push_back(line.substr(0, line.find(' ')));
    values[names.back()] = line.substr(line.find(' ') + 1);
  }
  const std::vector<std::string> expected = {
      "outlier_cells",   "deviation_max_sigma",   "deviation_mean_sigma",   "clean_noise",
      "noise_ratio",     "deviation_max_sigma_sky", "deviation_mean",       "star_flux_stars",
      "star_flux_max_percent", "star_flux_mean_percent", "deviation_mean_covered", "deviation_mean_covered_sigma"};
  EXPECT_EQ(names, expected) << run.output;
  EXPECT_EQ(values["deviation_mean"], "1.0000 1.0000 1.0000");
  EXPECT_EQ(values["deviation_mean_covered"], "1.0000 1.0000 1.0000");
  std::istringstream noiseWords(values["clean_noise"]);
  std::istringstream sigmaWords(values["deviation_mean_covered_sigma"]);
  for (int p = 0; p < SkyPlanes; ++p) {
    double cleanNoise = 0;
    double sigmas = 0;
    ASSERT_TRUE(noiseWords >> cleanNoise);
    ASSERT_TRUE(sigmaWords >> sigmas);
    EXPECT_NEAR(sigmas, 1.0 / cleanNoise, 2e-3 * sigmas) << p;
  }
}

}  // namespace
