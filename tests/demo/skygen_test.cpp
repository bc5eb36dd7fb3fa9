// skygen, run as built: what it writes, that a seed fixes every byte, that
// the BMP and IMA variants of a night hold the same samples, and how it
// refuses a bad command line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "sky_files.h"
#include "sky_truth.h"
#include "test_support.h"

namespace {

const std::vector<std::string> SmallNight = {"--width", "37", "--height",      "23", "--lights", "4", "--darks", "3",
                                             "--hot",   "4",  "--shift-range", "3",  "--seed",   "5"};

class SkygenRun : public ::testing::Test {
 protected:
  void SetUp() override { folder = MakeTempDir(); }
  void TearDown() override { RemoveTree(folder); }

  RunResult Generate(const std::string& out, std::vector<std::string> options) {
    std::vector<std::string> args = {"--out", out};
    args.insert(args.end(), options.begin(), options.end());
    return RunProgram(SKYGEN_PATH, args, folder);
  }

  std::string folder;
};

std::vector<std::string> Lines(const std::string& path) {
  Bytes bytes = ReadFileBytes(path);
  std::vector<std::string> lines;
  std::string line;
  for (std::uint8_t byte : bytes) {
    if (byte == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(static_cast<char>(byte));
    }
  }
  EXPECT_EQ(line, "") << path << " does not end with a line end";
  return lines;
}

// The samples of a plain bottom-up 24-bit BMP as skygen writes it.
void DecodeBmp(const Bytes& bytes, SkyImage* image) {
  std::int32_t width = I32At(bytes, 18);
  std::int32_t height = I32At(bytes, 22);
  MakeSkyImage(width, height, image);
  std::size_t stride = 3 * static_cast<std::size_t>(width) + static_cast<std::size_t>(width % 4);
  for (std::int32_t y = 0; y < height; ++y) {
    std::size_t row = 54 + stride * static_cast<std::size_t>(height - 1 - y);
    for (std::int32_t x = 0; x < width; ++x) {
      for (int p = 0; p < 3; ++p) {
        image->samples[SkyIndex(*image, p, x, y)] =
            bytes[row + 3 * static_cast<std::size_t>(x) + static_cast<std::size_t>(p)];
      }
    }
  }
}

void ReadFrame(const std::string& path, SkyImage* image) {
  Bytes bytes = ReadFileBytes(path);
  ASSERT_GE(bytes.size(), 11u);
  if (bytes[0] == 'B') {
    DecodeBmp(bytes, image);
  } else {
    ASSERT_TRUE(ReadImaFile(path, image));
  }
}

TEST_F(SkygenRun, WritesTheFramesTheFourListsAndTheTruth) {
  std::string night = folder + "/night";
  RunResult run = Generate(night, SmallNight);
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_EQ(ListFolder(night),
            (std::vector<std::string>{"ListeDark.txt", "ListeImage.txt", "OffSetDark.txt", "OffSetImage.txt",
                                      "dark_000.ima", "dark_001.bmp", "dark_002.ima", "light_000.ima", "light_001.bmp",
                                      "light_002.ima", "light_003.bmp", "truth.txt"}));
  EXPECT_EQ(Lines(night + "/ListeImage.txt"),
            (std::vector<std::string>{"light_000.ima", "light_001.bmp", "light_002.ima", "light_003.bmp"}));
  EXPECT_EQ(Lines(night + "/ListeDark.txt"),
            (std::vector<std::string>{"dark_000.ima", "dark_001.bmp", "dark_002.ima"}));
  EXPECT_EQ(Lines(night + "/OffSetDark.txt"), (std::vector<std::string>(3, "0.000 0.000")));

  SkyTruth truth;
  ASSERT_TRUE(ReadSkyTruth(night + "/truth.txt", &truth));
  std::vector<std::string> shifts = Lines(night + "/OffSetImage.txt");
  ASSERT_EQ(shifts.size(), 4u);
  ASSERT_EQ(truth.lights.size(), 4u);
  EXPECT_EQ(shifts[0], "0.000 0.000");  // the registration reference
  for (std::size_t k = 0; k < shifts.size(); ++k) {
    char* end = nullptr;
    float dx = std::strtof(shifts[k].c_str(), &end);
    float dy = std::strtof(end, &end);
    EXPECT_EQ(*end, '\0') << shifts[k];
    // The list holds exactly the shifts the frames were made with.
    EXPECT_EQ(dx, truth.lights[k].dx) << shifts[k];
    EXPECT_EQ(dy, truth.lights[k].dy) << shifts[k];
    EXPECT_LE(std::abs(dx), 3.0f);
    EXPECT_LE(std::abs(dy), 3.0f);
  }
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t minX = 0;
  std::int32_t minY = 0;
  ComputeSampleCanvas(truth.lights, truth.darks, 37, 23, &width, &height, &minX, &minY);
  EXPECT_EQ(truth.canvasWidth, width);
  EXPECT_EQ(truth.canvasHeight, height);
  EXPECT_EQ(truth.minShiftX, minX);
  EXPECT_EQ(truth.minShiftY, minY);
  EXPECT_EQ(truth.defects.size(), 4u);
  EXPECT_FALSE(truth.stars.empty());
}

TEST_F(SkygenRun, FramesHaveExactHeadersAndWholeSamplesInTheConvertersRange) {
  std::string night = folder + "/night";
  ASSERT_EQ(Generate(night, SmallNight).exitStatus, 0);
  for (const char* name : {"light_000.ima", "light_001.bmp", "dark_000.ima", "dark_001.bmp"}) {
    SCOPED_TRACE(name);
    Bytes bytes = ReadFileBytes(night + "/" + name);
    if (bytes[0] == 'I') {
      ASSERT_EQ(bytes.size(), 11u + 12u * 37u * 23u);
      EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 3), "IMA");
      EXPECT_EQ(I32At(bytes, 3), 37);
      EXPECT_EQ(I32At(bytes, 7), 23);
    } else {
      // Rows of 3 x 37 bytes padded to 112.
      ASSERT_EQ(bytes.size(), 54u + 112u * 23u);
      EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 2), "BM");
      EXPECT_EQ(U32At(bytes, 2), bytes.size());
      EXPECT_EQ(U32At(bytes, 10), 54u);
      EXPECT_EQ(U32At(bytes, 14), 40u);
      EXPECT_EQ(I32At(bytes, 18), 37);
      EXPECT_EQ(I32At(bytes, 22), 23);
      EXPECT_EQ(bytes[28], 24);
      EXPECT_EQ(U32At(bytes, 30), 0u);
      for (std::int32_t y = 0; y < 23; ++y) EXPECT_EQ(bytes[54 + 112 * static_cast<std::size_t>(y) + 111], 0);
    }
    SkyImage image;
    ReadFrame(night + "/" + name, &image);
    for (float sample : image.samples) {
      ASSERT_EQ(sample, std::floor(sample));
      ASSERT_GE(sample, 0.0f);
      ASSERT_LE(sample, 255.0f);
    }
  }
}

TEST_F(SkygenRun, OneSeedFixesEveryByteAndAnotherSeedChangesTheFrames) {
  ASSERT_EQ(Generate(folder + "/first", SmallNight).exitStatus, 0);
  ASSERT_EQ(Generate(folder + "/again", SmallNight).exitStatus, 0);
  std::vector<std::string> otherSeed = SmallNight;
  otherSeed.back() = "6";
  ASSERT_EQ(Generate(folder + "/other", otherSeed).exitStatus, 0);
  std::vector<std::string> names = ListFolder(folder + "/first");
  ASSERT_EQ(names, ListFolder(folder + "/again"));
  for (const std::string& name : names) {
    EXPECT_EQ(ReadFileBytes(folder + "/first/" + name), ReadFileBytes(folder + "/again/" + name)) << name;
  }
  for (const char* name : {"light_001.bmp", "dark_002.ima"}) {
    EXPECT_NE(ReadFileBytes(folder + "/first/" + name), ReadFileBytes(folder + "/other/" + name)) << name;
  }
}

// The benchmark stacks the same night from BMP and from IMA frames.
TEST_F(SkygenRun, BmpAndImaVariantsOfANightHoldTheSameSamples) {
  std::vector<std::string> asBmp = SmallNight;
  asBmp.insert(asBmp.end(), {"--format", "bmp"});
  std::vector<std::string> asIma = SmallNight;
  asIma.insert(asIma.end(), {"--format", "ima"});
  ASSERT_EQ(Generate(folder + "/bmp", asBmp).exitStatus, 0);
  ASSERT_EQ(Generate(folder + "/ima", asIma).exitStatus, 0);
  for (const char* stem : {"light_000", "light_001", "light_002", "light_003", "dark_000", "dark_001", "dark_002"}) {
    SCOPED_TRACE(stem);
    SkyImage bmp;
    SkyImage ima;
    ReadFrame(folder + "/bmp/" + stem + ".bmp", &bmp);
    ReadFrame(folder + "/ima/" + stem + ".ima", &ima);
    EXPECT_EQ(bmp.width, ima.width);
    EXPECT_EQ(bmp.height, ima.height);
    EXPECT_EQ(bmp.samples, ima.samples);
  }
  EXPECT_EQ(ReadFileBytes(folder + "/bmp/OffSetImage.txt"), ReadFileBytes(folder + "/ima/OffSetImage.txt"));
}

std::string ReplaceLine(const std::string& text, const std::string& key, const std::string& line) {
  std::size_t start = text.find("\n" + key + " ");
  EXPECT_NE(start, std::string::npos) << key;
  std::size_t end = text.find('\n', start + 1);
  return text.substr(0, start + 1) + line + text.substr(end);
}

// The measurements index canvases with what the truth file says, so a file
// that does not hang together is refused as a whole.
TEST_F(SkygenRun, TruthReaderRefusesAFileThatDoesNotHangTogether) {
  std::string night = folder + "/night";
  ASSERT_EQ(Generate(night, SmallNight).exitStatus, 0);
  Bytes bytes = ReadFileBytes(night + "/truth.txt");
  std::string truthText(bytes.begin(), bytes.end());
  SkyTruth truth;
  ASSERT_TRUE(ReadSkyTruth(night + "/truth.txt", &truth));
  const struct {
    const char* key;
    const char* line;
  } edits[] = {
      {"canvas", "canvas 99 99 0 0"},              // not the canvas of the shifts
      {"defect", "defect 37 0 20 0"},              // off the sensor
      {"dead_column", "dead_column 37"},           // off the sensor
      {"light", "light light_000.ima 3e9 0 1.2"},  // a shift beyond any canvas
      {"star", "star 1e300 5 1 1 1 1"},            // far off the canvas
      {"frame", "frame 0 23"},                     // no frame
      {"sky", "sky 30 36"},                        // a plane missing
      {"gain", "gain nan"},                        // not a number
      {"format", "format mixed\ncolour red"},      // an unknown key
  };
  for (const auto& edit : edits) {
    SCOPED_TRACE(edit.line);
    WriteFileText(folder + "/edited.txt", ReplaceLine(truthText, edit.key, edit.line));
    EXPECT_FALSE(ReadSkyTruth(folder + "/edited.txt", &truth));
  }
  EXPECT_FALSE(ReadSkyTruth(folder + "/missing.txt", &truth));
}

struct RejectedCommandLine {
  std::vector<std::string> options;  // after "--out night", except in the first case
  const char* message;
};

TEST_F(SkygenRun, RefusesABadCommandLineAndWritesNothing) {
  const RejectedCommandLine cases[] = {
      {{"--width", "0"}, "skygen: invalid value for --width\n"},
      {{"--height", "12x"}, "skygen: invalid value for --height\n"},
      {{"--lights", "-1"}, "skygen: invalid value for --lights\n"},
      {{"--shift-range", "nan"}, "skygen: invalid value for --shift-range\n"},
      {{"--seed", "-3"}, "skygen: invalid value for --seed\n"},
      {{"--format", "png"}, "skygen: invalid value for --format\n"},
      {{"--width"}, "skygen: invalid value for --width\n"},
      {{"--colour", "red"}, "skygen: unknown option --colour\n"},
      {{"--width", "100000", "--height", "100000"}, "skygen: frames too large: --width x --height\n"},
  };
  for (const RejectedCommandLine& rejected : cases) {
    SCOPED_TRACE(rejected.message);
    RunResult run = Generate("night", rejected.options);
    EXPECT_EQ(run.exitStatus, 255);
    ASSERT_GE(run.output.size(), std::string(rejected.message).size());
    EXPECT_EQ(run.output.substr(0, 14), "usage: skygen ");
    EXPECT_EQ(run.output.substr(run.output.size() - std::string(rejected.message).size()), rejected.message);
    EXPECT_FALSE(FileExists(folder + "/night"));
  }
  RunResult noFolder = RunProgram(SKYGEN_PATH, {"--width", "64"}, folder);
  EXPECT_EQ(noFolder.exitStatus, 255);
  EXPECT_NE(noFolder.output.find("skygen: --out is required\n"), std::string::npos);
}

TEST_F(SkygenRun, AFolderThatCannotBeMadeEndsWithTheLibrarysMessage) {
  WriteFileText(folder + "/blocker", "a file, not a folder\n");
  RunResult run = Generate(folder + "/blocker/night", SmallNight);
  EXPECT_EQ(run.exitStatus, 255);
  EXPECT_EQ(run.output.rfind("Impossible d'écrire " + folder + "/blocker/night/", 0), 0u) << run.output;
}

}  // namespace
