// lumalign refuses the pixels that lumsum refuses: on a night that skygen
// writes, the built lumsum writes its master dark (mask.ima, -d) with every
// frame at shift 0, and here the calibration steps that lumalign runs build
// the master dark of the same lists. A pixel is used only where the mask's
// level, truncated toward zero, is below ValeurSeuil in all three planes;
// lumalign must refuse (NaN in the dark it subtracts) exactly the others, and
// subtract lumsum's very levels everywhere else.
#include "calibration_workspace.h"
#include "dark_sweeps.h"
#include "light_stars.h"
#include "test_support.h"
#include "threads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

constexpr std::int32_t Width = 320;
constexpr std::int32_t Height = 240;
constexpr int Frames = 3;

struct ThresholdCase {
  const char* name;
  std::int32_t threshold;      // ValeurSeuil
  std::int32_t veryHotLevel;   // ValeurVeryHotPixel
  bool levelsJustBelow;        // some levels lie within 1 below the threshold, where truncating matters
};

// The night: three lights of every kind skygen writes and three darks with hot pixels.
class LumalignRefusals : public ::testing::TestWithParam<ThresholdCase> {
 protected:
  void SetUp() override {
    folder_ = MakeTempDir();
    const RunResult made = RunProgram(SKYGEN_PATH,
                                      {"--out", folder_, "--width", std::to_string(Width), "--height",
                                       std::to_string(Height), "--lights", std::to_string(Frames), "--darks",
                                       std::to_string(Frames), "--hot", "40"},
                                      folder_);
    ASSERT_EQ(made.exitStatus, 0) << made.output << made.errors;
    std::string zeros;
    for (int k = 0; k < Frames; ++k) zeros += "0 0\n";
    WriteFileText(folder_ + "/zeros.txt", zeros);
  }
  void TearDown() override { RemoveTree(folder_); }
  std::string folder_;
};

// The working folder is the night's while the lists' names are opened.
class InFolder {
 public:
  explicit InFolder(const std::string& folder) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~InFolder() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

// Sample p of pixel (x, y), row 0 the top, of an IMA file's bytes.
float ImaLevel(const Bytes& ima, std::int32_t x, std::int32_t y, int p) {
  return F32At(ima, 11 + ((static_cast<std::size_t>(Height - 1 - y) * Width + x) * 3 + p) * 4);
}

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST_P(LumalignRefusals, AreThePixelsLumsumsMaskRefuses) {
  const ThresholdCase& thresholds = GetParam();
  const RunResult stacked =
      RunProgram(LUMSUM_PATH,
                 {"ListeImage.txt", "zeros.txt", "ListeDark.txt", "zeros.txt", std::to_string(thresholds.threshold),
                  std::to_string(thresholds.veryHotLevel), "-d", "stack.ima"},
                 folder_);
  ASSERT_EQ(stacked.exitStatus, 1) << stacked.output << stacked.errors;
  const Bytes mask = ReadFileBytes(folder_ + "/mask.ima");
  ASSERT_EQ(mask.size(), 11u + std::size_t{12} * Width * Height);

  CalibrationSettings settings;
  settings.lightList = "ListeImage.txt";
  settings.darkList = "ListeDark.txt";
  settings.threshold = thresholds.threshold;
  settings.veryHotLevel = thresholds.veryHotLevel;
  CanvasGeometry geometry;
  CalibrationWorkspace workspace;
  {
    InFolder night(folder_);
    ASSERT_FALSE(Failed(ComputeCanvasGeometry(settings, &geometry)));
    ASSERT_FALSE(Failed(AllocateCalibrationWorkspace(geometry, &workspace)));
    ASSERT_FALSE(Failed(BuildMasterCalibration(settings, geometry, &workspace)));
  }
  ASSERT_EQ(geometry.canvasWidth, Width);
  ASSERT_EQ(geometry.canvasHeight, Height);
  const LightCalibration calibration = ReadyForLights(settings, &workspace);

  std::int64_t accepted = 0;
  std::int64_t refusedByLevel = 0;   // refused, no plane marked defective
  std::int64_t refusedAsDefect = 0;  // refused, a plane at DefectMarker
  std::int64_t justBelow = 0;        // accepted, a level within 1 below the threshold
  std::int64_t disagreements = 0;
  for (std::int32_t y = 0; y < Height; ++y) {
    for (std::int32_t x = 0; x < Width; ++x) {
      bool refused = false;
      bool defect = false;
      bool nearThreshold = false;
      for (int p = 0; p < 3; ++p) {
        const double level = ImaLevel(mask, x, y, p);
        refused = refused || std::trunc(level) >= thresholds.threshold;
        defect = defect || level == DefectMarker;
        nearThreshold = nearThreshold || (level < thresholds.threshold && level > thresholds.threshold - 1);
      }
      const std::size_t pixel = static_cast<std::size_t>(y) * Width + x;
      const bool flaggedRefused = workspace.pixelFlags[pixel] == 0;
      const bool subtractsNaN = std::isnan(PixelAt(calibration.darkLevels, x, y)[0]);
      bool sameLevels = true;
      for (int p = 0; p < 3; ++p) {
        const float inProcess = PixelAt(workspace.darkMask, x, y)[p];
        sameLevels = sameLevels && (refused ? std::isnan(inProcess) : SameBits(inProcess, ImaLevel(mask, x, y, p)));
      }
      if (flaggedRefused != refused || subtractsNaN != refused || !sameLevels) {
        if (++disagreements <= 10) {
          ADD_FAILURE() << "pixel (" << x << ", " << y << "): mask refuses " << refused << ", flag refuses "
                        << flaggedRefused << ", dark level " << PixelAt(calibration.darkLevels, x, y)[0];
        }
      }
      accepted += refused ? 0 : 1;
      refusedAsDefect += refused && defect ? 1 : 0;
      refusedByLevel += refused && !defect ? 1 : 0;
      justBelow += !refused && nearThreshold ? 1 : 0;
    }
  }
  EXPECT_EQ(disagreements, 0);
  // The night shows each way of being refused or accepted.
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refusedByLevel, 0);
  EXPECT_GT(refusedAsDefect, 0);
  if (thresholds.levelsJustBelow) {
    EXPECT_GT(justBelow, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Thresholds, LumalignRefusals,
                         ::testing::Values(ThresholdCase{"AmongTheDarkLevels", 12, 100, true},
                                           ThresholdCase{"AtTheHotPixels", 40, 60, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
