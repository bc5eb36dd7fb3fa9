// The passes' sweeps, run in-process on frames the test writes, against the
// plain walk over every image pixel by pixel that defines the result (a
// scatter: each pixel adds its shares to the cells around it), byte for byte;
// and the same sweeps on one thread and on several, which must agree byte for
// byte, with and without outlier rejection. The nights span several tiles of rows, several segments of columns and
// more frames than one sweep takes, and hold NaNs, infinities and -0.
#include "dark_sweeps.h"
#include "frame_sweeps.h"
#include "image_lists.h"
#include "pixel_arithmetic.h"
#include "placed_frames.h"
#include "rotated_sweeps.h"
#include "band_decisions.h"
#include "band_tiles.h"
#include "band_values.h"
#include "frame_levels.h"
#include "rejection.h"
#include "test_support.h"
#include "threads.h"
#include "workspace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

const float Inf = std::numeric_limits<float>::infinity();

float FloatOfBits(std::uint32_t bits) {
  float value = 0.0f;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

float FrameSample(const ImaPixels& image, int p, std::int32_t x, std::int32_t y) {
  return image.samples[(static_cast<std::size_t>(p) * image.width + x) * image.height + y];
}

std::uint32_t BitsOf(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// ---- A night of frames written to files ----

struct NightFrame {
  bool bmp = false;
  std::string mosaic;  // a raw Bayer frame's filter pattern, written as FITS; empty for the others
  ImaPixels samples;  // the BMP's bytes as floats too
  float dx = 0.0f;
  float dy = 0.0f;
  ImageShift shift;
};

struct Night {
  std::vector<NightFrame> lights;
  std::vector<NightFrame> darks;
  std::vector<float> flatGains;  // per canvas sample, as a flat leaves them; empty without flats
  std::int32_t minShiftX = 0;
  std::int32_t minShiftY = 0;
  std::int32_t canvasWidth = 0;
  std::int32_t canvasHeight = 0;
};

struct NightShape {
  const char* what;
  int lights;
  int darks;
  std::int32_t widest;
  std::int32_t tallest;
  float shiftRange;
  bool specials;  // NaNs (with payloads), infinities, -0 and huge values in the IMA frames
};

float RandomSample(std::mt19937* random, bool specials, float low, float high) {
  std::uniform_real_distribution<float> level(low, high);
  if (specials) {
    const unsigned pick = (*random)() % 64;
    if (pick == 0) return FloatOfBits(0x7FC00000u | ((*random)() & 0x3FFFFFu));
    if (pick == 1) return FloatOfBits(0xFFC00000u | ((*random)() & 0x3FFFFFu));
    if (pick == 2) return (*random)() % 2 ? Inf : -Inf;
    if (pick == 3) return -0.0f;
    if (pick == 4) return (*random)() % 2 ? 3e38f : -3e38f;
  }
  return level(*random);
}

// Whole shifts, fractions that round to 1 in single precision, and plain fractions.
float RandomShift(std::mt19937* random, float range) {
  std::uniform_real_distribution<float> any(-range, range);
  const unsigned pick = (*random)() % 6;
  if (pick == 0) return std::round(any(*random));
  if (pick == 1) return std::round(any(*random)) - 1e-9f;
  return any(*random);
}

// A mosaic is at least 2 x 2 pixels.
NightFrame RandomFrame(std::mt19937* random, const NightShape& shape, bool dark, const std::string& mosaic) {
  NightFrame frame;
  frame.bmp = (*random)() % 2 == 0 && mosaic.empty();
  frame.mosaic = mosaic;
  const std::int32_t least = mosaic.empty() ? 1 : 2;
  const std::int32_t width =
      std::max(least, 1 + static_cast<std::int32_t>((*random)() % static_cast<unsigned>(shape.widest)));
  const std::int32_t height =
      std::max(least, 1 + static_cast<std::int32_t>((*random)() % static_cast<unsigned>(shape.tallest)));
  frame.samples = MakeImaPixels(width, height);
  for (float& sample : frame.samples.samples) {
    sample = frame.bmp ? static_cast<float>((*random)() % 256)
                       : RandomSample(random, shape.specials, dark ? -20.0f : -50.0f, dark ? 140.0f : 400.0f);
  }
  frame.dx = RandomShift(random, shape.shiftRange);
  frame.dy = RandomShift(random, shape.shiftRange);
  DeriveImageShift(frame.dx, frame.dy, &frame.shift);
  return frame;
}

// The canvas spans every whole shift and shift 0, as the geometry step sizes it.
void SizeCanvas(Night* night) {
  std::int32_t maxX = 0, maxY = 0, widest = 0, tallest = 0;
  for (const std::vector<NightFrame>* list : {&night->lights, &night->darks}) {
    for (const NightFrame& frame : *list) {
      night->minShiftX = std::min(night->minShiftX, frame.shift.wholeShiftX);
      night->minShiftY = std::min(night->minShiftY, frame.shift.wholeShiftY);
      maxX = std::max(maxX, frame.shift.wholeShiftX);
      maxY = std::max(maxY, frame.shift.wholeShiftY);
      widest = std::max(widest, frame.samples.width);
      tallest = std::max(tallest, frame.samples.height);
    }
  }
  night->canvasWidth = maxX + widest - night->minShiftX;
  night->canvasHeight = maxY + tallest - night->minShiftY;
}

// With flats, a gain per canvas sample as a master flat gives them: positive
// and finite, mostly near 1, some far from it.
// With a mosaic pattern, every frame is a raw Bayer frame under it.
Night RandomNight(const NightShape& shape, std::uint32_t seed, bool flats = false, const std::string& mosaic = "") {
  std::mt19937 random(seed);
  Night night;
  for (int k = 0; k < shape.lights; ++k) night.lights.push_back(RandomFrame(&random, shape, false, mosaic));
  for (int k = 0; k < shape.darks; ++k) night.darks.push_back(RandomFrame(&random, shape, true, mosaic));
  SizeCanvas(&night);
  if (flats) {
    std::uniform_real_distribution<float> gain(0.6f, 1.7f);
    night.flatGains.resize(static_cast<std::size_t>(night.canvasWidth) * night.canvasHeight * 3);
    for (float& value : night.flatGains) value = random() % 16 == 0 ? 1.0f / (0.2f + gain(random) / 8.0f) : gain(random);
  }
  return night;
}

float FlatGainAt(const Night& night, int p, std::int32_t x, std::int32_t y) {
  if (night.flatGains.empty()) return 1.0f;
  return night.flatGains[(static_cast<std::size_t>(y) * night.canvasWidth + x) * 3 + p];
}

Bytes EncodeFrame(const NightFrame& frame) {
  if (!frame.mosaic.empty()) return EncodeFitsMosaic(frame.samples, frame.mosaic);
  if (!frame.bmp) return EncodeIma(frame.samples);
  BmpPixels bmp = MakeBmpPixels(frame.samples.width, frame.samples.height);
  for (std::size_t i = 0; i < bmp.samples.size(); ++i) {
    bmp.samples[i] = static_cast<std::uint8_t>(frame.samples.samples[i]);
  }
  return EncodeBmp(bmp);
}

// The frames written into folder and opened as a pass opens them.
struct OpenedFrames {
  std::vector<PlacedFrame> frames;
  std::int64_t longestRow = 0;
  ~OpenedFrames() { ClosePlacedFrames(frames.data(), static_cast<std::int32_t>(frames.size())); }
};

void OpenFrames(const std::string& folder, const char* prefix, const std::vector<NightFrame>& list,
                const Night& night, OpenedFrames* opened) {
  opened->frames.resize(list.size());
  for (std::size_t k = 0; k < list.size(); ++k) {
    const std::string name = folder + "/" + prefix + std::to_string(k);
    WriteFileBytes(name, EncodeFrame(list[k]));
    CanvasGeometry geometry;
    geometry.canvasWidth = night.canvasWidth;
    geometry.canvasHeight = night.canvasHeight;
    geometry.minShiftX = night.minShiftX;
    geometry.minShiftY = night.minShiftY;
    ASSERT_FALSE(Failed(OpenPlacedFrame(name.c_str(), geometry, list[k].shift, &opened->frames[k]))) << name;
    opened->longestRow = std::max(opened->longestRow, opened->frames[k].image.layout.rowBytes);
  }
}

// ---- The walk over every image, on canvases held as [plane][x][y] ----

struct PlainCanvas {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<float> samples;
  float& at(int p, std::int32_t x, std::int32_t y) {
    return samples[(static_cast<std::size_t>(p) * width + x) * height + y];
  }
};

PlainCanvas MakePlainCanvas(std::int32_t width, std::int32_t height, float value) {
  PlainCanvas canvas;
  canvas.width = width;
  canvas.height = height;
  canvas.samples.assign(static_cast<std::size_t>(width) * height * 3, value);
  return canvas;
}

// One share or one sample added to a cell. When both are NaN the one kept is
// the share's for the shares to (x + 1, y + 1) and (x, y), the cell's for the
// other two; for the dark sums either would do.
float AddKeeping(float cell, float share, bool shareWins) {
  if (std::isnan(share) && std::isnan(cell)) return shareWins ? share : cell;
  return cell + share;
}

PlainCanvas WalkDarks(const Night& night, std::int32_t veryHotLevel) {
  PlainCanvas sums = MakePlainCanvas(night.canvasWidth, night.canvasHeight, 0.0f);
  for (const NightFrame& dark : night.darks) {
    const std::int32_t column = dark.shift.wholeShiftX - night.minShiftX;
    const std::int32_t row = dark.shift.wholeShiftY - night.minShiftY;
    for (std::int32_t x = 0; x < dark.samples.width; ++x) {
      for (std::int32_t y = 0; y < dark.samples.height; ++y) {
        for (int p = 0; p < 3; ++p) {
          float& cell = sums.at(p, column + x, row + y);
          cell = AddKeeping(cell, FrameSample(dark.samples, p, x, y), false);
        }
      }
    }
  }
  const float count = static_cast<float>(night.darks.size());
  PlainCanvas mask = MakePlainCanvas(night.canvasWidth, night.canvasHeight, MaskFloor);
  for (std::int32_t x = 0; x < sums.width; ++x) {
    for (std::int32_t y = 0; y < sums.height; ++y) {
      bool veryHot = false;
      for (int p = 0; p < 3; ++p) {
        if (!night.darks.empty()) sums.at(p, x, y) = sums.at(p, x, y) / count;
        if (static_cast<double>(sums.at(p, x, y)) > veryHotLevel) veryHot = true;
      }
      if (!veryHot) continue;
      for (std::int32_t kx = std::max(x - 3, 0); kx <= std::min(x + 3, sums.width - 1); ++kx) {
        for (std::int32_t ky = std::max(y - 1, 0); ky <= std::min(y + 1, sums.height - 1); ++ky) {
          for (int p = 0; p < 3; ++p) mask.at(p, kx, ky) = DefectMarker;
        }
      }
    }
  }
  for (std::size_t i = 0; i < mask.samples.size(); ++i) {
    if (sums.samples[i] > mask.samples[i]) mask.samples[i] = sums.samples[i];
  }
  return mask;
}

bool LevelTaken(float level, std::int32_t threshold) {
  return !std::isnan(level) && std::trunc(static_cast<double>(level)) < threshold;
}

void WalkLights(const Night& night, PlainCanvas mask, std::int32_t threshold, PlainCanvas* stack,
                PlainCanvas* weights, bool divided = true) {
  *stack = MakePlainCanvas(night.canvasWidth, night.canvasHeight, 0.0f);
  *weights = MakePlainCanvas(night.canvasWidth, night.canvasHeight, 0.0f);
  const std::int32_t width = night.canvasWidth;
  const std::int32_t height = night.canvasHeight;
  for (const NightFrame& light : night.lights) {
    const ImageShift& shift = light.shift;
    float fx = shift.fractionX, fy = shift.fractionY;
    float cx = 1.0f - fx, cy = 1.0f - fy;
    fx = std::min(fx, 1.0f);
    fy = std::min(fy, 1.0f);
    cx = std::max(cx, 0.0f);
    cy = std::max(cy, 0.0f);
    const float w00 = cx * cy, w10 = fx * cy, w01 = cx * fy, w11 = fx * fy;
    const std::int32_t column = shift.wholeShiftX - night.minShiftX;
    const std::int32_t row = shift.wholeShiftY - night.minShiftY;
    for (std::int32_t x = column; x < column + light.samples.width; ++x) {
      for (std::int32_t y = row; y < row + light.samples.height; ++y) {
        const std::int32_t darkX = x - shift.wholeShiftX;
        const std::int32_t darkY = y - shift.wholeShiftY;
        bool taken = true;
        for (int q = 0; q < 3; ++q) taken = taken && LevelTaken(mask.at(q, darkX, darkY), threshold);
        if (!taken) continue;
        for (int p = 0; p < 3; ++p) {
          float value = FrameSample(light.samples, p, x - column, y - row) - mask.at(p, darkX, darkY);
          if (!night.flatGains.empty()) value = value * FlatGainAt(night, p, darkX, darkY);
          const struct {
            std::int32_t x, y;
            float weight;
            bool shareWins;
          } shares[4] = {{x + 1, y + 1, w11, true}, {x, y + 1, w01, false}, {x + 1, y, w10, false}, {x, y, w00, true}};
          for (const auto& share : shares) {
            if (share.x >= width || share.y >= height) continue;
            weights->at(p, share.x, share.y) += share.weight;
            float& cell = stack->at(p, share.x, share.y);
            cell = AddKeeping(cell, value * share.weight, share.shareWins);
          }
        }
      }
    }
  }
  for (std::size_t i = 0; i < stack->samples.size() && divided; ++i) {
    if (weights->samples[i] > 0.0f) stack->samples[i] = stack->samples[i] / weights->samples[i];
  }
}

// ---- The sweeps ----

struct SweptNight {
  FloatImage mask;  // as the dark pass leaves it
  FloatImage stack;
  WeightPlane weights;
  FloatImage kept;      // with a rejection method: the weight kept, per plane
  FloatImage rejected;  // with a rejection method: the weight left out, per plane
  std::vector<FrameJudgement> judgements;  // with a rejection method: each frame's pixel planes kept and left out
};

// How the lights are stacked when a rejection method is given: as lumsum's
// light pass runs it, in bands of bandRows rows (0: the whole canvas).
struct RejectionRecipe {
  const char* what;
  RejectionMethod method;
  std::int32_t extremes;
  Normalisation normalisation;
  bool noiseWeights;
  std::int32_t bandRows = 0;
  // Every frame open at once, each thread deciding bands of its own (band_tiles.h).
  bool tileBands = false;
};

RejectionSettings SettingsOf(const RejectionRecipe& recipe) {
  RejectionSettings settings;
  settings.method = recipe.method;
  settings.extremes = recipe.extremes;
  settings.normalisationGiven = true;
  settings.normalisation = recipe.normalisation;
  settings.noiseWeights = recipe.noiseWeights;
  return settings;
}

void MeasureLevels(const OpenedFrames& lights, const LightCalibration& calibration, const RejectionRecipe& recipe,
                   SweepScratch* scratch, std::vector<FrameLevels>* levels) {
  std::vector<FrameBackground> backgrounds;
  ASSERT_FALSE(Failed(MeasureFrameBackgrounds(lights.frames.data(), static_cast<std::int32_t>(lights.frames.size()),
                                              calibration, scratch, &backgrounds)));
  LevelsFromBackgrounds(backgrounds, recipe.normalisation, recipe.noiseWeights, levels);
}

void StackRejecting(const OpenedFrames& lights, const LightCalibration& calibration, const RejectionRecipe& recipe,
                    SweepScratch* scratch, SweptNight* swept) {
  const std::int32_t count = static_cast<std::int32_t>(lights.frames.size());
  std::vector<FrameLevels> levels;
  MeasureLevels(lights, calibration, recipe, scratch, &levels);
  if (recipe.method == RejectionMethod::None) {
    ASSERT_FALSE(Failed(AddTurnedLightFrames(lights.frames.data(), count, levels.data(), calibration, scratch,
                                             &swept->stack, &swept->weights)));
    NormaliseStack(swept->weights.samples.get(), 1, scratch, &swept->stack);
    return;
  }
  const std::int32_t width = swept->stack.width;
  const std::int32_t height = swept->stack.height;
  const RejectionSettings settings = SettingsOf(recipe);
  EsdTable esd;
  ASSERT_TRUE(BuildEsdTable(count, settings.esdOutliers, settings.esdSignificance, &esd));
  const EstimatorSettings estimator = EstimatorSettingsOf(settings, recipe.method, &esd);
  const BandPlan plan{recipe.bandRows > 0 ? recipe.bandRows : height, width};
  RejectionCanvases canvases;
  ASSERT_TRUE(AllocateImage(width, height, &canvases.keptWeights));
  ASSERT_TRUE(AllocateImage(width, height, &canvases.rejectedWeights));
  DecisionRoom room;
  AllocateDecisionRoom(count, scratch->threadCount, &room);
  swept->judgements.assign(static_cast<std::size_t>(count), FrameJudgement{});
  if (recipe.tileBands) {
    TileBands tiles;
    ASSERT_TRUE(AllocateTileBands(lights.frames.data(), count, scratch->threadCount, width, &tiles));
    ASSERT_FALSE(Failed(StackTileBands(lights.frames.data(), levels.data(), calibration, estimator, height, &tiles,
                                       &room, &swept->stack, &canvases, &swept->judgements)));
  } else {
    BandValues values;
    ASSERT_TRUE(AllocateBandValues(plan, count, scratch->threadCount, &values));
    for (std::int32_t firstRow = 0; firstRow < height; firstRow += plan.rows) {
      BeginBand(CanvasArea{0, firstRow, width, std::min(firstRow + plan.rows, height)}, &values);
      ASSERT_FALSE(
          Failed(GatherBandValues(lights.frames.data(), count, levels.data(), 0, calibration, scratch, &values)));
      DecideBand(estimator, levels.data(), values, &room, &swept->stack, &canvases, &swept->judgements);
    }
  }
  NormaliseStack(canvases.keptWeights.samples.get(), PlaneCount, scratch, &swept->stack);
  swept->kept = std::move(canvases.keptWeights);
  swept->rejected = std::move(canvases.rejectedWeights);
}

void SweepNight(const std::string& folder, const Night& night, std::int32_t threshold, std::int32_t veryHotLevel,
                std::int32_t threadCount, SweptNight* swept, bool turned = false,
                const RejectionRecipe* rejection = nullptr, bool divided = true) {
  OpenedFrames lights;
  OpenedFrames darks;
  OpenFrames(folder, "light", night.lights, night, &lights);
  OpenFrames(folder, "dark", night.darks, night, &darks);
  const std::int32_t width = night.canvasWidth;
  const std::int32_t height = night.canvasHeight;
  SweepScratch scratch;
  AllocateSweepScratch(threadCount, MostFramesPerSweep, std::max(lights.longestRow, darks.longestRow), height, width,
                       &scratch);
  FloatImage darkLevels;
  ASSERT_TRUE(AllocateImage(width, height, &darkLevels));
  ASSERT_TRUE(AllocateImage(width, height, &swept->stack));
  ASSERT_TRUE(AllocateWeightPlane(width, height, &swept->weights));
  ClearCanvas(&scratch, &darkLevels);
  ClearStack(&scratch, &swept->stack, &swept->weights);
  std::vector<std::uint8_t> flags(static_cast<std::size_t>(width) * height);

  ASSERT_FALSE(Failed(AddDarkFrames(darks.frames.data(), static_cast<std::int32_t>(darks.frames.size()), &scratch,
                                    &darkLevels)));
  FinishDarkMask(static_cast<std::int64_t>(night.darks.size()), veryHotLevel, &scratch, flags.data(), &darkLevels);
  ASSERT_TRUE(AllocateImage(width, height, &swept->mask));
  std::copy(darkLevels.samples.get(), darkLevels.samples.get() + static_cast<std::size_t>(width) * height * 3,
            swept->mask.samples.get());
  SeparateRefusedPixels(threshold, &scratch, &darkLevels, flags.data());
  LightCalibration calibration;
  calibration.darkLevels = &darkLevels;
  calibration.accepted = flags.data();
  FloatImage gains;
  if (!night.flatGains.empty()) {
    ASSERT_TRUE(AllocateImage(width, height, &gains));
    std::copy(night.flatGains.begin(), night.flatGains.end(), gains.samples.get());
    calibration.flatGains = &gains;
  }
  if (rejection != nullptr) {
    StackRejecting(lights, calibration, *rejection, &scratch, swept);
    return;
  }
  const auto add = turned ? AddTurnedLightFrames : AddLightFrames;
  ASSERT_FALSE(Failed(add(lights.frames.data(), static_cast<std::int32_t>(lights.frames.size()), nullptr, calibration,
                          &scratch, &swept->stack, &swept->weights)));
  if (divided) NormaliseStack(swept->weights.samples.get(), 1, &scratch, &swept->stack);
}

float CanvasSample(const FloatImage& image, int p, std::int32_t x, std::int32_t y) {
  return image.samples[PixelIndex(image.width, x, y) * 3 + p];
}

// Bit for bit, NaN payloads included; reports the first few differences.
void ExpectSameBits(PlainCanvas expected, const FloatImage& actual, const char* what) {
  int reported = 0;
  for (int p = 0; p < 3; ++p) {
    for (std::int32_t x = 0; x < expected.width; ++x) {
      for (std::int32_t y = 0; y < expected.height; ++y) {
        const float e = expected.at(p, x, y);
        const float a = CanvasSample(actual, p, x, y);
        if (BitsOf(e) != BitsOf(a) && reported++ < 8) {
          ADD_FAILURE() << what << " plane " << p << " at (" << x << ", " << y << "): expected " << std::hex
                        << BitsOf(e) << " (" << e << "), got " << BitsOf(a) << " (" << a << ")";
        }
      }
    }
  }
}

void ExpectSameWeightBits(PlainCanvas expected, const WeightPlane& actual) {
  int reported = 0;
  for (int p = 0; p < 3; ++p) {
    for (std::int32_t x = 0; x < expected.width; ++x) {
      for (std::int32_t y = 0; y < expected.height; ++y) {
        const float a = actual.samples[PixelIndex(actual.width, x, y)];
        if (BitsOf(expected.at(p, x, y)) != BitsOf(a) && reported++ < 8) {
          ADD_FAILURE() << "weights plane " << p << " at (" << x << ", " << y << "): expected "
                        << expected.at(p, x, y) << ", got " << a;
        }
      }
    }
  }
}

bool SameBytes(const float* a, const float* b, std::size_t count) {
  return std::memcmp(a, b, count * sizeof(float)) == 0;
}

// Wider than one segment of columns, taller than one tile of rows, and more
// frames than one sweep takes in, so that every seam of the sweeps is crossed.
const NightShape Shapes[] = {
    {"small frames, wide shifts", 11, 9, 13, 7, 6.0f, true},
    {"wider than a segment", 10, 3, SweepSegmentColumns + 40, 5, 3.0f, true},
    {"taller than several tiles", 12, 10, 9, 5 * SweepTileRows + 3, 9.0f, false},
    {"one light and no dark", 1, 0, 30, 20, 2.0f, true},
};

struct Thresholds {
  std::int32_t threshold;
  std::int32_t veryHotLevel;
};
const Thresholds Levels[] = {{50, 100}, {100, 130}, {-3, 2147483647}, {2147483647, -5}};

struct SweepTest : ::testing::Test {
  std::string folder;
  void SetUp() override { folder = MakeTempDir(); }
  void TearDown() override { RemoveTree(folder); }
};

TEST_F(SweepTest, SweepsGiveTheBitsOfTheWalkOverEveryImage) {
  std::uint32_t seed = 1;
  for (const NightShape& shape : Shapes) {
    for (const Thresholds& levels : Levels) {
      for (bool flats : {false, true}) {
        SCOPED_TRACE(std::string(shape.what) + ", thresholds " + std::to_string(levels.threshold) + " and " +
                     std::to_string(levels.veryHotLevel) + (flats ? ", with a flat" : ""));
        const Night night = RandomNight(shape, seed++, flats);
        SweptNight swept;
        SweepNight(folder, night, levels.threshold, levels.veryHotLevel, 3, &swept);
        const PlainCanvas mask = WalkDarks(night, levels.veryHotLevel);
        ExpectSameBits(mask, swept.mask, "mask");
        PlainCanvas stack;
        PlainCanvas weights;
        WalkLights(night, mask, levels.threshold, &stack, &weights);
        ExpectSameBits(stack, swept.stack, "stack");
        ExpectSameWeightBits(weights, swept.weights);
      }
    }
  }
}

// Also on raw Bayer frames, which are demosaiced from the rows around each
// row after calibration.
TEST_F(SweepTest, OneThreadAndSeveralGiveTheSameBytes) {
  for (const NightShape& shape : Shapes) {
    for (const auto& [flats, mosaic] : {std::pair<bool, std::string>{false, ""}, {true, ""}, {false, "GBRG"},
                                        {true, "RGGB"}}) {
      SCOPED_TRACE(std::string(shape.what) + (flats ? ", with a flat" : "") +
                   (mosaic.empty() ? "" : ", raw " + mosaic + " mosaics"));
      const Night night = RandomNight(shape, 77, flats, mosaic);
      SweptNight alone;
      SweepNight(folder, night, 60, 120, 1, &alone);
      const std::size_t samples = static_cast<std::size_t>(night.canvasWidth) * night.canvasHeight * 3;
      for (std::int32_t threads : {2, 5, 16}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        SweptNight shared;
        SweepNight(folder, night, 60, 120, threads, &shared);
        EXPECT_TRUE(SameBytes(alone.mask.samples.get(), shared.mask.samples.get(), samples));
        EXPECT_TRUE(SameBytes(alone.stack.samples.get(), shared.stack.samples.get(), samples));
        EXPECT_TRUE(SameBytes(alone.weights.samples.get(), shared.weights.samples.get(), samples / 3));
      }
    }
  }
}

// ---- Turned frames ----

// Angles from a rotation list, in turn: unturned, a meridian flip, field
// rotation, a second night, any angle.
const float TurnAngles[] = {0.0f, 180.0f, 0.7f, -2.0f, 37.5f, -90.0f};

Night TurnedNight(const NightShape& shape, std::uint32_t seed) {
  Night night = RandomNight(shape, seed);
  for (std::size_t k = 0; k < night.lights.size(); ++k) night.lights[k].shift.angle = TurnAngles[k % std::size(TurnAngles)];
  return night;
}

// Every light pixel, in the order of the walk over its image (rows, then
// columns), sent through its turn; its four shares in the table's order. A
// half-turned image is walked as it lies on the canvas, each of its pixels
// at its shift alone.
void WalkTurnedLights(const Night& night, PlainCanvas mask, std::int32_t threshold, PlainCanvas* stack,
                      PlainCanvas* weights, bool divided = true) {
  *stack = MakePlainCanvas(night.canvasWidth, night.canvasHeight, 0.0f);
  *weights = MakePlainCanvas(night.canvasWidth, night.canvasHeight, 0.0f);
  for (const NightFrame& light : night.lights) {
    const ImageShift& shift = light.shift;
    const FrameTurn turn = FrameTurnOf(shift.dx, shift.dy, shift.angle, light.samples.width, light.samples.height);
    const bool halfTurn = shift.angle == 180.0f;
    for (std::int32_t walkedJ = 0; walkedJ < light.samples.height; ++walkedJ) {
      for (std::int32_t walkedI = 0; walkedI < light.samples.width; ++walkedI) {
        const std::int32_t i = halfTurn ? light.samples.width - 1 - walkedI : walkedI;
        const std::int32_t j = halfTurn ? light.samples.height - 1 - walkedJ : walkedJ;
        const std::int32_t darkX = i - night.minShiftX;
        const std::int32_t darkY = j - night.minShiftY;
        bool taken = true;
        for (int q = 0; q < 3; ++q) taken = taken && LevelTaken(mask.at(q, darkX, darkY), threshold);
        if (!taken) continue;
        double x = 0, y = 0;
        if (shift.angle == 0.0f || halfTurn) {
          x = static_cast<double>(shift.dx) + walkedI;
          y = static_cast<double>(shift.dy) + walkedJ;
        } else {
          TurnedPosition(turn, i, j, &x, &y);
        }
        x -= night.minShiftX;
        y -= night.minShiftY;
        BilinearWeights w;
        BilinearWeightsFromFractions(static_cast<float>(x - std::floor(x)), static_cast<float>(y - std::floor(y)), &w);
        const std::int64_t cx = static_cast<std::int64_t>(std::floor(x));
        const std::int64_t cy = static_cast<std::int64_t>(std::floor(y));
        const struct {
          std::int64_t x, y;
          float weight;
        } shares[4] = {{cx + 1, cy + 1, w.w11}, {cx, cy + 1, w.w01}, {cx + 1, cy, w.w10}, {cx, cy, w.w00}};
        for (const auto& share : shares) {
          if (share.x < 0 || share.y < 0 || share.x >= night.canvasWidth || share.y >= night.canvasHeight) continue;
          const std::int32_t sx = static_cast<std::int32_t>(share.x), sy = static_cast<std::int32_t>(share.y);
          for (int p = 0; p < 3; ++p) {
            const float value = FrameSample(light.samples, p, i, j) - mask.at(p, darkX, darkY);
            stack->at(p, sx, sy) = AddKeeping(stack->at(p, sx, sy), value * share.weight, true);
          }
          weights->at(0, sx, sy) += share.weight;
        }
      }
    }
  }
  for (std::int32_t x = 0; x < night.canvasWidth; ++x) {
    for (std::int32_t y = 0; y < night.canvasHeight; ++y) {
      for (int p = 0; p < 3; ++p) {
        weights->at(p, x, y) = weights->at(0, x, y);
        if (divided && weights->at(p, x, y) > 0.0f) stack->at(p, x, y) = stack->at(p, x, y) / weights->at(p, x, y);
      }
    }
  }
}

const RejectionRecipe Rejections[] = {
    {"sigma", RejectionMethod::Sigma, 1, Normalisation::Offset, false},
    {"winsorized, scaled and weighted", RejectionMethod::Winsorized, 1, Normalisation::Scale, true},
    {"linear fit, bands of 3 rows", RejectionMethod::LinearFit, 1, Normalisation::Offset, false, 3},
    {"percentile", RejectionMethod::Percentile, 1, Normalisation::Offset, false},
    {"esd, bands of 1 row", RejectionMethod::Esd, 1, Normalisation::Offset, true, 1},
    {"minmax 2", RejectionMethod::MinMax, 2, Normalisation::Offset, false},
    {"none, weighted", RejectionMethod::None, 1, Normalisation::Scale, true},
};

// Nights for rejection: the lights' samples a level of 100 give or take 8,
// one in 40 of them 150 above it, over darks of 10 give or take 2, the IMA
// lights' NaNs, infinities and huge values kept; frames overlapping enough
// for an estimate at most cells.
const NightShape RejectionShapes[] = {
    {"many small frames", 24, 4, 14, 9, 2.0f, false},
    {"wider than a segment", 12, 3, SweepSegmentColumns + 40, 6, 2.0f, true},
    {"taller than several tiles", 16, 3, 10, 4 * SweepTileRows + 3, 2.0f, false},
    // Rows of a few cells: the bands' blocks of 8 cells run on across rows and across tiles.
    {"a few columns wide", 16, 3, 5, 6 * SweepTileRows + 5, 1.0f, false},
};

Night NightWithOutliers(const NightShape& shape, std::uint32_t seed, const std::string& mosaic = "") {
  Night night = RandomNight(shape, seed, false, mosaic);
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> noise(-8.0f, 8.0f);
  for (NightFrame& frame : night.darks) {
    for (float& sample : frame.samples.samples) sample = std::round(10.0f + noise(random) / 4.0f);
  }
  for (NightFrame& frame : night.lights) {
    for (float& sample : frame.samples.samples) {
      if (!frame.bmp && (!std::isfinite(sample) || std::fabs(sample) > 1e30f || sample == 0.0f)) continue;
      sample = std::round(100.0f + noise(random)) + (random() % 40 == 0 ? 150.0f : 0.0f);
      if (frame.bmp) sample = std::min(sample, 255.0f);  // what a byte holds
    }
  }
  return night;
}

// The estimate's sums, the samples each thread leaves out and the weights of
// those left out are the same bits on every thread count, on nights of
// unturned frames and of frames turned by every kind of angle.
TEST_F(SweepTest, RejectionGivesTheSameBytesOnEveryThreadCount) {
  for (const bool turned : {false, true}) {
    for (const NightShape& shape : RejectionShapes) {
      for (const RejectionRecipe& recipe : Rejections) {
        SCOPED_TRACE(std::string(shape.what) + ", " + recipe.what + (turned ? ", turned" : ""));
        Night night = NightWithOutliers(shape, 91);
        if (turned) {
          for (std::size_t k = 0; k < night.lights.size(); ++k) {
            night.lights[k].shift.angle = TurnAngles[k % std::size(TurnAngles)];
          }
        }
        SweptNight alone;
        SweepNight(folder, night, 60, 120, 1, &alone, turned, &recipe);
        const std::size_t samples = static_cast<std::size_t>(night.canvasWidth) * night.canvasHeight * 3;
        if (recipe.method != RejectionMethod::None) {
          const float* rejected = alone.rejected.samples.get();
          if (recipe.method != RejectionMethod::LinearFit) {
            EXPECT_TRUE(std::any_of(rejected, rejected + samples, [](float w) { return w > 0.0f; }));
          }
          // What was kept and left out is counted.
          std::int64_t kept = 0;
          std::int64_t left = 0;
          for (const FrameJudgement& judgement : alone.judgements) {
            kept += judgement.kept;
            left += judgement.left;
          }
          EXPECT_GT(kept, 0);
          // A line fitted to a few dozen sorted values follows their ends too closely to leave one out.
          if (recipe.method != RejectionMethod::LinearFit) {
            EXPECT_GT(left, 0);
          }
        }
        for (std::int32_t threads : {2, 5, 16}) {
          SCOPED_TRACE(std::to_string(threads) + " threads");
          SweptNight shared;
          SweepNight(folder, night, 60, 120, threads, &shared, turned, &recipe);
          EXPECT_TRUE(SameBytes(alone.stack.samples.get(), shared.stack.samples.get(), samples));
          if (recipe.method != RejectionMethod::None) {
            EXPECT_TRUE(SameBytes(alone.kept.samples.get(), shared.kept.samples.get(), samples));
            EXPECT_TRUE(SameBytes(alone.rejected.samples.get(), shared.rejected.samples.get(), samples));
          } else {
            EXPECT_TRUE(SameBytes(alone.weights.samples.get(), shared.weights.samples.get(), samples / 3));
          }
          for (std::size_t f = 0; f < alone.judgements.size(); ++f) {
            EXPECT_EQ(shared.judgements[f].kept, alone.judgements[f].kept) << f;
            EXPECT_EQ(shared.judgements[f].left, alone.judgements[f].left) << f;
          }
        }
      }
    }
  }
}

// Each light's own shares' sums and weights over the canvas: walked alone,
// pixel by pixel.
void WalkFramesAlone(const Night& night, const PlainCanvas& mask, std::int32_t threshold, bool turned,
                     std::vector<PlainCanvas>* sums, std::vector<PlainCanvas>* weights) {
  sums->resize(night.lights.size());
  weights->resize(night.lights.size());
  for (std::size_t f = 0; f < night.lights.size(); ++f) {
    Night alone = night;
    alone.lights = {night.lights[f]};
    if (turned) {
      WalkTurnedLights(alone, mask, threshold, &(*sums)[f], &(*weights)[f], false);
    } else {
      WalkLights(alone, mask, threshold, &(*sums)[f], &(*weights)[f], false);
    }
  }
}

// The same for raw mosaics, which the walk does not demosaic: each light
// alone through the mean's sweep (bit for bit the walk on colour frames, and
// the one calibration and demosaicing of every pass), its sums undivided.
void SweepFramesAlone(const std::string& folder, const Night& night, std::vector<PlainCanvas>* sums,
                      std::vector<PlainCanvas>* weights) {
  sums->clear();
  weights->clear();
  for (const NightFrame& light : night.lights) {
    Night alone = night;
    alone.lights = {light};
    SweptNight swept;
    SweepNight(folder, alone, 60, 120, 1, &swept, false, nullptr, false);
    PlainCanvas frameSums = MakePlainCanvas(night.canvasWidth, night.canvasHeight, 0.0f);
    PlainCanvas frameWeights = MakePlainCanvas(night.canvasWidth, night.canvasHeight, 0.0f);
    for (std::int32_t x = 0; x < night.canvasWidth; ++x) {
      for (std::int32_t y = 0; y < night.canvasHeight; ++y) {
        for (int p = 0; p < 3; ++p) {
          frameSums.at(p, x, y) = CanvasSample(swept.stack, p, x, y);
          frameWeights.at(p, x, y) = swept.weights.samples[PixelIndex(night.canvasWidth, x, y)];
        }
      }
    }
    sums->push_back(std::move(frameSums));
    weights->push_back(std::move(frameWeights));
  }
}

// The rejecting stack as its rule defines it, pixel by pixel: every frame
// walked alone over the canvas (its shares' sums and weights, as the mean
// adds them), then at every cell and plane the finite values of the frames
// that reach it (sums over weights) in frame order, sorted, judged by the
// method, and the frames whose value lies within the kept run summed in frame
// order, each sum and weight times the frame's weight; the kept sums divided
// by the kept weights.
void WalkRejection(const Night& night, std::vector<PlainCanvas> sums, std::vector<PlainCanvas> weights,
                   const EstimatorSettings& estimator, const std::vector<FrameLevels>& levels, PlainCanvas* stack,
                   PlainCanvas* kept, PlainCanvas* left) {
  *stack = MakePlainCanvas(night.canvasWidth, night.canvasHeight, 0.0f);
  *kept = MakePlainCanvas(night.canvasWidth, night.canvasHeight, 0.0f);
  *left = MakePlainCanvas(night.canvasWidth, night.canvasHeight, 0.0f);
  for (std::int32_t x = 0; x < night.canvasWidth; ++x) {
    for (std::int32_t y = 0; y < night.canvasHeight; ++y) {
      for (int p = 0; p < 3; ++p) {
        std::vector<float> values;
        for (std::size_t f = 0; f < sums.size(); ++f) {
          const float weight = weights[f].at(p, x, y);
          const float value = sums[f].at(p, x, y) / weight;
          if (weight > 0.0f && std::isfinite(value)) values.push_back(value);
        }
        std::sort(values.begin(), values.end());
        const KeptRange range = KeptValues(estimator, values.data(), static_cast<std::int32_t>(values.size()));
        float sum = 0.0f;
        float keptWeight = 0.0f;
        float leftWeight = 0.0f;
        for (std::size_t f = 0; f < sums.size(); ++f) {
          const float weight = weights[f].at(p, x, y);
          if (!(weight > 0.0f)) continue;
          const float value = sums[f].at(p, x, y) / weight;
          const bool inRun = range.end > range.first && value >= values[static_cast<std::size_t>(range.first)] &&
                             value <= values[static_cast<std::size_t>(range.end - 1)];
          if (inRun) {
            sum = sum + levels[f].weight * sums[f].at(p, x, y);
            keptWeight = keptWeight + levels[f].weight * weight;
          } else {
            leftWeight = leftWeight + levels[f].weight * weight;
          }
        }
        stack->at(p, x, y) = keptWeight > 0.0f ? sum / keptWeight : sum;
        kept->at(p, x, y) = keptWeight;
        left->at(p, x, y) = leftWeight;
      }
    }
  }
}

// Every method, on nights of unturned frames, of turned frames and of raw
// mosaics, in bands of the whole canvas and of a few rows: the stack, the
// kept and the left weights bit for bit as the walk gives them (no
// normalisation, which the walk does not know; noise weights from the
// frames' measured backgrounds).
TEST_F(SweepTest, RejectionGivesTheBitsOfTheWalkForEveryMethod) {
  std::uint32_t seed = 300;
  for (const auto& [turned, mosaic] : {std::pair<bool, std::string>{false, ""}, {true, ""}, {false, "GBRG"}}) {
    for (const NightShape& shape : RejectionShapes) {
      Night night = NightWithOutliers(shape, seed++, mosaic);
      for (NightFrame& light : night.lights) {
        for (float& sample : light.samples.samples) {
          if (!std::isfinite(sample)) sample = 100.0f;
        }
      }
      if (turned) {
        // The walk's order within a cell is the translation sweep's only
        // for one share a cell: unturned frames at whole shifts.
        for (std::size_t k = 0; k < night.lights.size(); ++k) {
          NightFrame& light = night.lights[k];
          light.shift.angle = TurnAngles[k % std::size(TurnAngles)];
          if (light.shift.angle != 0.0f && !IsHalfTurn(light.shift.angle)) continue;
          light.dx = std::floor(light.dx);
          light.dy = std::floor(light.dy);
          DeriveImageShift(light.dx, light.dy, &light.shift);
        }
      }
      for (const RejectionRecipe& given : Rejections) {
        // Unturned frames also with every frame open, in each thread's bands of a few columns.
        for (const bool tileBands : {false, true}) {
          if (given.method == RejectionMethod::None || (tileBands && turned)) continue;
          RejectionRecipe recipe = given;
          recipe.normalisation = Normalisation::None;
          recipe.tileBands = tileBands;
          SCOPED_TRACE(std::string(shape.what) + ", " + recipe.what + (turned ? ", turned" : "") +
                       (mosaic.empty() ? "" : ", raw " + mosaic + " mosaics") + (tileBands ? ", tile bands" : ""));
          SweptNight swept;
          SweepNight(folder, night, 60, 120, 3, &swept, turned, &recipe);
          std::vector<FrameLevels> levels(night.lights.size());
          if (recipe.noiseWeights) {
            // The frames' weights as the sweep measured them.
            OpenedFrames lights;
            OpenFrames(folder, "light", night.lights, night, &lights);
            SweepScratch scratch;
            AllocateSweepScratch(1, MostFramesPerSweep, lights.longestRow, night.canvasHeight, night.canvasWidth,
                                 &scratch);
            FloatImage darkLevels;
            ASSERT_TRUE(AllocateImage(night.canvasWidth, night.canvasHeight, &darkLevels));
            std::copy(swept.mask.samples.get(),
                      swept.mask.samples.get() + static_cast<std::size_t>(night.canvasWidth) * night.canvasHeight * 3,
                      darkLevels.samples.get());
            std::vector<std::uint8_t> flags(static_cast<std::size_t>(night.canvasWidth) * night.canvasHeight);
            SeparateRefusedPixels(60, &scratch, &darkLevels, flags.data());
            LightCalibration calibration;
            calibration.darkLevels = &darkLevels;
            calibration.accepted = flags.data();
            MeasureLevels(lights, calibration, recipe, &scratch, &levels);
          }
          const RejectionSettings settings = SettingsOf(recipe);
          EsdTable esd;
          ASSERT_TRUE(BuildEsdTable(static_cast<std::int32_t>(night.lights.size()), settings.esdOutliers,
                                    settings.esdSignificance, &esd));
          PlainCanvas stack;
          PlainCanvas kept;
          PlainCanvas left;
          std::vector<PlainCanvas> sums;
          std::vector<PlainCanvas> weights;
          if (mosaic.empty()) {
            WalkFramesAlone(night, WalkDarks(night, 120), 60, turned, &sums, &weights);
          } else {
            SweepFramesAlone(folder, night, &sums, &weights);
          }
          WalkRejection(night, sums, weights, EstimatorSettingsOf(settings, recipe.method, &esd), levels, &stack, &kept,
                        &left);
          ExpectSameBits(stack, swept.stack, "stack");
          ExpectSameBits(kept, swept.kept, "kept weights");
          ExpectSameBits(left, swept.rejected, "left weights");
        }
      }
    }
  }
}

// Unturned and half-turned frames go through the translation sweeps, whose
// order within a cell differs: the comparison with the walk is on nights of
// turned frames and frames at whole shifts, where a cell gets one share per
// such frame.
TEST_F(SweepTest, TurnedFramesGiveTheBitsOfTheWalkOnEveryThreadCount) {
  std::uint32_t seed = 200;
  for (const NightShape& shape : Shapes) {
    SCOPED_TRACE(shape.what);
    Night night = TurnedNight(shape, seed++);
    for (NightFrame& light : night.lights) {
      if (light.shift.angle != 0.0f && !IsHalfTurn(light.shift.angle)) continue;
      light.dx = std::floor(light.dx);
      light.dy = std::floor(light.dy);
      DeriveImageShift(light.dx, light.dy, &light.shift);
    }
    for (NightFrame& light : night.lights) {
      if (light.shift.angle != 0.0f && !IsHalfTurn(light.shift.angle)) continue;
      for (float& sample : light.samples.samples) {
        if (!std::isfinite(sample)) sample = 1.0f;
      }
    }
    PlainCanvas stack;
    PlainCanvas weights;
    WalkTurnedLights(night, WalkDarks(night, 120), 60, &stack, &weights);
    const std::size_t samples = static_cast<std::size_t>(night.canvasWidth) * night.canvasHeight * 3;
    SweptNight alone;
    SweepNight(folder, night, 60, 120, 1, &alone, true);
    ExpectSameBits(stack, alone.stack, "stack");
    ExpectSameWeightBits(weights, alone.weights);
    for (std::int32_t threads : {2, 5, 16}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      SweptNight shared;
      SweepNight(folder, night, 60, 120, threads, &shared, true);
      EXPECT_TRUE(SameBytes(alone.stack.samples.get(), shared.stack.samples.get(), samples));
      EXPECT_TRUE(SameBytes(alone.weights.samples.get(), shared.weights.samples.get(), samples / 3));
    }
  }
}

// ---- The comparisons the sweeps make on floats ----

// Floats on both sides of a whole number, and the values that have no side.
std::vector<float> FloatsAround(double whole) {
  std::vector<float> values = {std::numeric_limits<float>::quiet_NaN(), Inf, -Inf, 0.0f, -0.0f};
  float up = static_cast<float>(whole);
  float down = up;
  for (int step = 0; step < 40; ++step) {
    values.push_back(up);
    values.push_back(down);
    up = std::nextafter(up, Inf);
    down = std::nextafter(down, -Inf);
  }
  return values;
}

const std::int32_t WholeLevels[] = {-2147483647 - 1, -16777217, -3, -1, 0, 1, 50, 16777217, 2147483520, 2147483647};

TEST(SweepComparisonTest, DarkLevelAcceptedTruncatesTowardZero) {
  for (std::int32_t threshold : WholeLevels) {
    for (double near : {static_cast<double>(threshold), static_cast<double>(threshold) - 1.0, 0.0}) {
      for (float level : FloatsAround(near)) {
        SCOPED_TRACE(testing::Message() << "threshold " << threshold << ", level " << level);
        EXPECT_EQ(DarkLevelAccepted(level, threshold), LevelTaken(level, threshold));
      }
    }
  }
}

TEST(SweepComparisonTest, LowestRefusedLevelSplitsAcceptedFromRefused) {
  for (std::int32_t threshold : WholeLevels) {
    const float lowest = LowestRefusedLevel(threshold);
    for (double near : {static_cast<double>(threshold), static_cast<double>(threshold) - 1.0, 0.0}) {
      for (float level : FloatsAround(near)) {
        SCOPED_TRACE(testing::Message() << "threshold " << threshold << ", level " << level);
        EXPECT_EQ(level < lowest, LevelTaken(level, threshold));
      }
    }
  }
}

TEST(SweepComparisonTest, VeryHotCutoffComparesAsTheRealNumbers) {
  for (std::int32_t level : WholeLevels) {
    const float cutoff = VeryHotCutoff(level);
    for (float mean : FloatsAround(level)) {
      SCOPED_TRACE(testing::Message() << "level " << level << ", mean " << mean);
      EXPECT_EQ(mean > cutoff, MeanIsVeryHot(mean, level));
    }
  }
}

// The memory check counts what the workspace really allocates, for canvases
// of every shape: one row of many columns (where each thread's rows of the
// frames outweigh the canvases), one column, an ordinary frame, and long rows
// over a few tiles; and no more threads hold rows than the canvas has tiles.
TEST(WorkspaceMemory, TheCountIsWhatTheWorkspaceAllocates) {
  struct Shape {
    std::int32_t width;
    std::int32_t height;
    std::int64_t longestStoredRow;
  };
  const std::vector<Shape> shapes = {{50000, 1, 600000}, {1, 5000, 12}, {300, 200, 3600}, {100000, 17, 1200000}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(std::to_string(shape.width) + " x " + std::to_string(shape.height));
    CanvasGeometry geometry;
    geometry.canvasWidth = shape.width;
    geometry.canvasHeight = shape.height;
    geometry.longestStoredRow = shape.longestStoredRow;
    geometry.tallestFrame = shape.height;
    StackerWorkspace workspace;
    ASSERT_FALSE(Failed(AllocateStackerWorkspace(geometry, RejectionSettings{}, &workspace)));
    const std::int64_t pixels = std::int64_t{shape.width} * shape.height;
    const std::int64_t allocated = 29 * pixels +
                                   static_cast<std::int64_t>(workspace.calibration.scratch.rows.size() * sizeof(float)) +
                                   static_cast<std::int64_t>(workspace.calibration.scratch.marks.size()) +
                                   static_cast<std::int64_t>(workspace.calibration.scratch.mosaic.size() * sizeof(float)) +
                                   static_cast<std::int64_t>(workspace.calibration.scratch.mosaicAccepted.size());
    ByteTally counted;
    AddBytes(&counted, pixels, 29);
    CountSweepScratch(SweepThreads(geometry), FramesPerBatch(geometry.longestStoredRow), geometry.longestStoredRow,
                      geometry.tallestFrame, geometry.canvasWidth, 0, &counted);
    EXPECT_EQ(counted.bytes, allocated);
    const std::int64_t tiles = (shape.height + SweepTileRows - 1) / SweepTileRows;
    EXPECT_EQ(workspace.calibration.scratch.threadCount, std::min<std::int64_t>(tiles, ThreadCount()));
  }
}

// The bytes a workspace's sweeps' rows hold.
std::int64_t SweepRoomBytes(const SweepScratch& scratch) {
  return static_cast<std::int64_t>(scratch.rows.size() * sizeof(float) + scratch.marks.size() +
                                   scratch.mosaic.size() * sizeof(float) + scratch.mosaicAccepted.size());
}

// A stack beside masters an earlier pass built on the unshifted sensor (as
// lumnight's stack beside its registration's) holds both workspaces at once:
// the count is what the two really allocate, the earlier masters and their
// sweeps' rows counted once, and the stack's own masters only when the
// earlier ones do not serve its canvas (another sensor).
TEST(WorkspaceMemory, TheCountBesideEarlierMastersIsWhatBothWorkspacesHold) {
  struct Case {
    std::int32_t width;
    std::int32_t height;
    std::int64_t longestStoredRow;
    std::int32_t shiftX;  // of the stack's canvas past the sensor
    std::int32_t shiftY;
    std::int32_t otherSensorWidth;  // 0: the stack's lights on the same sensor
  };
  const std::vector<Case> cases = {{100000, 17, 1200000, 0, 0, 0}, {300, 200, 3600, 0, 0, 0},
                                   {300, 200, 3600, 25, 9, 0},     {3000, 120, 36000, 4, 0, 0},
                                   {300, 200, 3600, 0, 0, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " shifted " + std::to_string(c.shiftX) +
                 ", " + std::to_string(c.shiftY) + (c.otherSensorWidth > 0 ? ", another sensor" : ""));
    CanvasGeometry built;
    built.canvasWidth = c.width;
    built.canvasHeight = c.height;
    built.sensorWidth = c.width;
    built.sensorHeight = c.height;
    built.longestStoredRow = c.longestStoredRow;
    built.tallestFrame = c.height;
    CalibrationWorkspace mastersWorkspace;
    ASSERT_FALSE(Failed(AllocateCalibrationWorkspace(built, &mastersWorkspace)));
    const BuiltMasters masters{built, &mastersWorkspace, LightCalibration{}};
    CanvasGeometry geometry = built;
    if (c.otherSensorWidth > 0) geometry.sensorWidth = geometry.canvasWidth = c.otherSensorWidth;
    geometry.canvasWidth += c.shiftX;
    geometry.canvasHeight += c.shiftY;
    MastersRequest request;
    request.earlier = &masters;
    StackerWorkspace workspace;
    ASSERT_FALSE(Failed(AllocateStackerWorkspaceFor(geometry, RejectionSettings{}, request, &workspace)));
    const std::int64_t builtPixels = std::int64_t{built.canvasWidth} * built.canvasHeight;
    const std::int64_t pixels = std::int64_t{geometry.canvasWidth} * geometry.canvasHeight;
    const std::int64_t ownMasters = workspace.calibration.darkMask.samples != nullptr ? 13 * pixels : 0;
    EXPECT_EQ(ownMasters != 0, c.otherSensorWidth > 0);
    const std::int64_t allocated = 13 * builtPixels + SweepRoomBytes(mastersWorkspace.scratch) + 16 * pixels +
                                   ownMasters + SweepRoomBytes(workspace.calibration.scratch);
    ByteTally counted;
    CountStackPass(geometry, &masters, 0, 0, &counted);
    EXPECT_EQ(counted.bytes, allocated);
  }
}

}  // namespace
