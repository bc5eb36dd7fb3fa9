// skygen, run as built: what it writes, that a seed fixes every byte, that
// the BMP and IMA variants of a night hold the same samples, and how it
// refuses a bad command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "image.h"
#include "sky_files.h"
#include "stored_image.h"
#include "sky_truth.h"
#include "test_support.h"

namespace {

// Options shared by most tests that need no special scene, held as name and value in turn with the
// seed last: one test joins them two by two, another replaces only the last word. The width is odd
// on purpose, since 3 x 37 = 111 bytes forces a padding byte into the BMP rows. No format is
// named, so the default mixture of IMA and BMP is what gets written.
const std::vector<std::string> SmallNight = {"--width", "37", "--height",      "23", "--lights", "4", "--darks", "3",
                                             "--hot",   "4",  "--shift-range", "3",  "--seed",   "5"};

// Each test gets a temporary folder of its own, made before the body and removed after it. The
// removal in TearDown also happens when an ASSERT has ended the body early, so a failed test
// leaves no nights behind for the next one.
class SkygenRun : public ::testing::Test {
 protected:
  void SetUp() override { folder = MakeTempDir(); }
  void TearDown() override { RemoveTree(folder); }

  // The output folder goes first and the test's options after it. The exit status is handed back
  // unchecked, because some tests expect a refusal; a test that goes on to read files has to
  // assert a status of 0 first, or it would report missing files instead of the real cause.
  RunResult Generate(const std::string& out, std::vector<std::string> options) {
    std::vector<std::string> args = {"--out", out};
    args.insert(args.end(), options.begin(), options.end());
    return RunProgram(SKYGEN_PATH, args, folder);
  }

  std::string folder;
};

// Splits on the line feed alone, so a carriage return would stay in the text and fail the exact
// comparisons made by the callers. Text after the last line feed is reported as a failure and left
// out of the result: "a\nb" gives one line, "a", and a failed check. An empty file gives an empty
// list.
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
  // BMP rows are padded to a multiple of 4 bytes, and 3 x width + width % 4 is such a multiple, as
  // it equals 4 x width less the part of the width that 4 divides. For a width of 37 it is 111 + 1
  // = 112.
  std::size_t stride = 3 * static_cast<std::size_t>(width) + static_cast<std::size_t>(width % 4);
  for (std::int32_t y = 0; y < height; ++y) {
    // Samples start after 54 bytes of headers, and the bottom row is stored first, so the row
    // counted from the top has to be mirrored. With 23 rows of 112 bytes, y = 0 is found at 54 +
    // 112 x 22 = 2518 and y = 22 at 54.
    std::size_t row = 54 + stride * static_cast<std::size_t>(height - 1 - y);
    for (std::int32_t x = 0; x < width; ++x) {
      for (int p = 0; p < 3; ++p) {
        // Planes follow the byte order of the file, which for a BMP is blue, green, red. Plane 0
        // is therefore blue, the same order the mosaic test uses when it turns a colour letter
        // into a plane.
        image->samples[SkyIndex(*image, p, x, y)] =
            bytes[row + 3 * static_cast<std::size_t>(x) + static_cast<std::size_t>(p)];
      }
    }
  }
}

// Picks the decoder by the first byte, so tests can read a mixed night without looking at file
// extensions. The minimum of 11 bytes is the length of an IMA header, 3 letters and two 4-byte
// sizes. A failed ASSERT here returns from this helper only; the calling test carries on with the
// image as it then stands.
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
  // The whole listing is compared, so an extra file fails as surely as a missing one. The names
  // must come sorted, capitals before small letters. In a mixed night the even frames are IMA and
  // the odd ones BMP, counted separately for lights and darks.
  EXPECT_EQ(ListFolder(night),
            (std::vector<std::string>{"ListeDark.txt", "ListeImage.txt", "OffSetDark.txt", "OffSetImage.txt",
                                      "dark_000.ima", "dark_001.bmp", "dark_002.ima", "light_000.ima", "light_001.bmp",
                                      "light_002.ima", "light_003.bmp", "truth.txt"}));
  EXPECT_EQ(Lines(night + "/ListeImage.txt"),
            (std::vector<std::string>{"light_000.ima", "light_001.bmp", "light_002.ima", "light_003.bmp"}));
  EXPECT_EQ(Lines(night + "/ListeDark.txt"),
            (std::vector<std::string>{"dark_000.ima", "dark_001.bmp", "dark_002.ima"}));
  // Darks are not registered, yet their list still holds one line per frame: three darks, three
  // zero shifts.
  EXPECT_EQ(Lines(night + "/OffSetDark.txt"), (std::vector<std::string>(3, "0.000 0.000")));

  SkyTruth truth;
  ASSERT_TRUE(ReadSkyTruth(night + "/truth.txt", &truth));
  std::vector<std::string> shifts = Lines(night + "/OffSetImage.txt");
  ASSERT_EQ(shifts.size(), 4u);
  ASSERT_EQ(truth.lights.size(), 4u);
  EXPECT_EQ(shifts[0], "0.000 0.000");  // the registration reference
  for (std::size_t k = 0; k < shifts.size(); ++k) {
    char* end = nullptr;
    // The second conversion starts where the first one stopped and skips the space between them.
    // What is left must be the end of the string, so a third number or stray text on the line is
    // caught.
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
  // The canvas is worked out again from the shifts read back from the truth, with the 37 x 23
  // frame of SmallNight, and has to agree with the figures the program wrote. Changing the size in
  // SmallNight means changing it here too.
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
  // One light and one dark of each format are enough, as the first byte then selects which header
  // is checked. For IMA, 3 planes of 4-byte samples make 12 bytes a pixel: 11 + 12 x 37 x 23 =
  // 10223 bytes. For BMP it is 54 + 112 x 23 = 2630 bytes.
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
      // These fields have to agree with each other: the size of the whole file, the start of the
      // samples (14 + 40 = 54), the size of the second header, the dimensions, the bits per pixel
      // and no compression. The height is positive, which is what makes the rows run from the
      // bottom up.
      EXPECT_EQ(U32At(bytes, 2), bytes.size());
      EXPECT_EQ(U32At(bytes, 10), 54u);
      EXPECT_EQ(U32At(bytes, 14), 40u);
      EXPECT_EQ(I32At(bytes, 18), 37);
      EXPECT_EQ(I32At(bytes, 22), 23);
      EXPECT_EQ(bytes[28], 24);
      EXPECT_EQ(U32At(bytes, 30), 0u);
      // Bytes 0 to 110 of a row are samples and byte 111 is the only padding. It has to be a fixed
      // zero, because other tests compare and hash whole files and a leftover value would make
      // them differ from run to run.
      for (std::int32_t y = 0; y < 23; ++y) EXPECT_EQ(bytes[54 + 112 * static_cast<std::size_t>(y) + 111], 0);
    }
    SkyImage image;
    ReadFrame(night + "/" + name, &image);
    // An IMA sample could hold a fraction or a value above 255, but a BMP could not, so both
    // formats are held to whole numbers from 0 to 255. ASSERT stops at the first bad sample
    // instead of printing thousands of failures.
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
  // Works only while the seed's value is the last word of SmallNight; an option added after it
  // would be changed instead.
  otherSeed.back() = "6";
  ASSERT_EQ(Generate(folder + "/other", otherSeed).exitStatus, 0);
  std::vector<std::string> names = ListFolder(folder + "/first");
  // The two listings are compared first, because the loop below walks the names of one folder only
  // and would not notice an extra file in the other.
  ASSERT_EQ(names, ListFolder(folder + "/again"));
  for (const std::string& name : names) {
    EXPECT_EQ(ReadFileBytes(folder + "/first/" + name), ReadFileBytes(folder + "/again/" + name)) << name;
  }
  // Only frames are expected to differ. The lists of file names and the zero shifts of the darks
  // do not depend on the seed, so asking every file to change would fail.
  for (const char* name : {"light_001.bmp", "dark_002.ima"}) {
    EXPECT_NE(ReadFileBytes(folder + "/first/" + name), ReadFileBytes(folder + "/other/" + name)) << name;
  }
}

// An option of one value also as one word "--name=value": the same night, byte for byte.
TEST_F(SkygenRun, NameEqualsValueGivesTheSameNight) {
  ASSERT_EQ(Generate(folder + "/spaced", SmallNight).exitStatus, 0);
  std::vector<std::string> joined = {"--out=" + folder + "/joined"};
  // Steps through name and value together: "--width" and "37" become "--width=37". The output
  // folder is joined in the same way above, which is why this test calls RunProgram itself and not
  // Generate, which passes "--out" as a separate word.
  for (std::size_t k = 0; k + 1 < SmallNight.size(); k += 2) joined.push_back(SmallNight[k] + "=" + SmallNight[k + 1]);
  const RunResult run = RunProgram(SKYGEN_PATH, joined, folder);
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  const std::vector<std::string> names = ListFolder(folder + "/spaced");
  ASSERT_EQ(names, ListFolder(folder + "/joined"));
  for (const std::string& name : names) {
    EXPECT_EQ(ReadFileBytes(folder + "/spaced/" + name), ReadFileBytes(folder + "/joined/" + name)) << name;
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
    // Exact equality of floats is sound here, as both files hold whole numbers from 0 to 255. It
    // also checks that the choice of format takes no draw from the random streams, since one extra
    // draw would alter the noise that follows.
    EXPECT_EQ(bmp.samples, ima.samples);
  }
  // The image lists cannot be compared like this, since they name files with different extensions.
  // The shifts carry no names, so they must be the same bytes.
  EXPECT_EQ(ReadFileBytes(folder + "/bmp/OffSetImage.txt"), ReadFileBytes(folder + "/ima/OffSetImage.txt"));
}

// FNV-1a over every file of a folder, in name order: name, a zero byte, contents.
std::uint64_t FolderHash(const std::string& folder) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // The exclusive or comes before the multiplication, which is the order that makes this FNV-1a.
  // The product wraps at 64 bits, as unsigned arithmetic defines. The result depends on the order
  // of the bytes, and so on ListFolder giving the names in a stable order.
  auto add = [&hash](std::uint8_t byte) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  };
  for (const std::string& name : ListFolder(folder)) {
    for (char c : name) add(static_cast<std::uint8_t>(c));
    // Without a separator a file "ab" holding "c" would feed the same bytes as a file "a" holding
    // "bc". A file name cannot contain a zero byte, so the end of the name is unambiguous.
    add(0);
    for (std::uint8_t byte : ReadFileBytes(folder + "/" + name)) add(byte);
  }
  return hash;
}

// The hashes of nights written before the calibration and outlier options
// existed: without them, or with them at their defaults, every byte stays.
TEST_F(SkygenRun, NightsWithoutTheNewOptionsKeepEveryByte) {
  std::vector<std::string> odd = SmallNight;
  odd.insert(odd.end(), {"--format", "bmp", "--galaxies", "2", "--saturated", "1", "--rotated", "1", "--foreign", "2",
                         "--blank", "3"});
  std::vector<std::string> atDefaults = SmallNight;
  // Each option is given the value it has when absent. The expected hash is the same as for the
  // plain night, so naming an option at its default may add neither a draw, nor a file, nor a line
  // in the truth file.
  atDefaults.insert(atDefaults.end(), {"--vignetting", "0", "--dust", "5", "0", "--flat-tint", "1", "1", "1",
                                       "--flats", "0", "--flat-darks", "0", "--bias", "0", "--dark-exposure", "1",
                                       "--cosmics", "0", "--sky-ramp", "0", "--occluder", "0", "0.1", "0.2",
                                       "--clouds", "0", "0.5", "0.8", "--blurred", "0", "3", "--trailing", "0",
                                       "2"});
  // The hashes cover the lists and truth.txt as well as the frames, so even a change in how a
  // number is printed shows up here. The name of the night's own folder is not hashed, which lets
  // "plain" and "at-defaults" share a value.
  const struct {
    const char* name;
    std::vector<std::string> options;
    std::uint64_t hash;
  } nights[] = {
      {"plain", SmallNight, 0x35e243f6b9f47d5fULL},
      {"odd", odd, 0x5a2bf6513434130ULL},
      {"at-defaults", atDefaults, 0x35e243f6b9f47d5fULL},
  };
  for (const auto& night : nights) {
    SCOPED_TRACE(night.name);
    std::string out = folder + "/" + night.name;
    ASSERT_EQ(Generate(out, night.options).exitStatus, 0);
    EXPECT_EQ(FolderHash(out), night.hash);
  }
}

// Mean over the frames of a list, per sample.
void MeanFrame(const std::string& night, const std::vector<std::string>& names, SkyImage* mean) {
  for (std::size_t k = 0; k < names.size(); ++k) {
    SkyImage frame;
    ReadFrame(night + "/" + names[k], &frame);
    // The first frame gives the mean its size, and this may happen only once, before anything is
    // added, or the sums so far would be lost. All frames of the list must have the same size. An
    // empty list leaves the mean as it was passed in.
    if (k == 0) MakeSkyImage(frame.width, frame.height, mean);
    for (std::size_t i = 0; i < frame.samples.size(); ++i) mean->samples[i] += frame.samples[i] / names.size();
  }
}

struct Region {
  std::int32_t x0, y0, x1, y1;  // inclusive
};

// Both ends of the region count, hence the + 1: {0, 0, 7, 7} covers 8 x 8 = 64 pixels. Writing it
// as 1.0 also moves the product into floating point.
double RegionMean(const SkyImage& image, int plane, const Region& region) {
  double sum = 0;
  for (std::int32_t x = region.x0; x <= region.x1; ++x) {
    for (std::int32_t y = region.y0; y <= region.y1; ++y) sum += SkySample(image, plane, x, y);
  }
  return sum / ((region.x1 - region.x0 + 1.0) * (region.y1 - region.y0 + 1.0));
}

// The same average as RegionMean, taken over the response the truth describes. Vignetting varies
// inside a region, so the expected value has to be averaged over the very pixels that were
// measured, not read at the middle.
double RegionResponse(const SkyTruth& truth, const Region& region) {
  double sum = 0;
  for (std::int32_t x = region.x0; x <= region.x1; ++x) {
    for (std::int32_t y = region.y0; y <= region.y1; ++y) sum += SensorResponseAt(truth, x, y);
  }
  return sum / ((region.x1 - region.x0 + 1.0) * (region.y1 - region.y0 + 1.0));
}

TEST_F(SkygenRun, FlatsShowTheVignettingTheDustAndTheTintAndStayInTheBmpRange) {
  std::string night = folder + "/night";
  RunResult run = Generate(night, {"--width", "160", "--height", "120", "--lights", "2", "--darks", "2", "--hot", "8",
                                   "--vignetting", "0.35", "--dust", "14", "0.2", "--flat-tint", "0.8", "1", "0.6",
                                   "--flats", "8", "--flat-darks", "4"});
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_EQ(Lines(night + "/ListeFlat.txt"), (std::vector<std::string>{"flat_000.ima", "flat_001.bmp", "flat_002.ima",
                                                                       "flat_003.bmp", "flat_004.ima", "flat_005.bmp",
                                                                       "flat_006.ima", "flat_007.bmp"}));
  EXPECT_EQ(Lines(night + "/ListeDarkFlat.txt"),
            (std::vector<std::string>{"darkflat_000.ima", "darkflat_001.bmp", "darkflat_002.ima", "darkflat_003.bmp"}));
  // Flats and flat darks were asked for but no bias frames, and a kind that was not requested must
  // leave no list behind.
  EXPECT_FALSE(FileExists(night + "/ListeBias.txt"));
  SkyTruth truth;
  ASSERT_TRUE(ReadSkyTruth(night + "/truth.txt", &truth));
  ASSERT_EQ(truth.flats.size(), 8u);
  ASSERT_EQ(truth.dust.size(), 1u);
  EXPECT_EQ(truth.vignetting, 0.35);
  EXPECT_EQ(truth.flatTint[0], 0.8);
  EXPECT_EQ(truth.flatTint[2], 0.6);

  SkyImage flat;
  SkyImage flatDark;
  MeanFrame(night, Lines(night + "/ListeFlat.txt"), &flat);
  MeanFrame(night, Lines(night + "/ListeDarkFlat.txt"), &flatDark);
  // Checked frame by frame, before trusting the mean: a few samples clipped at 255 would lower an
  // average without being visible in it, and the ratios below would then be wrong by a little.
  for (const std::string& name : Lines(night + "/ListeFlat.txt")) {
    SkyImage one;
    ReadFrame(night + "/" + name, &one);
    EXPECT_LT(*std::max_element(one.samples.begin(), one.samples.end()), 255.0f) << name;
  }
  // The flat darks: bias and a tenth of the lights' dark current.
  const Region centre = {70, 50, 89, 69};
  EXPECT_NEAR(RegionMean(flatDark, 1, centre), truth.bias + truth.flatExposure * truth.darkCurrent, 0.3);
  // From here on the flat holds light only. Bias and dark current are the same at the centre and
  // in the corners, so leaving them in would pull every ratio below towards 1. The frame is
  // changed in place, and the checks that follow depend on it.
  for (std::size_t k = 0; k < flat.samples.size(); ++k) flat.samples[k] -= flatDark.samples[k];
  // The tint, plane by plane, at the centre.
  EXPECT_NEAR(RegionMean(flat, 0, centre) / RegionMean(flat, 1, centre), 0.8, 0.01);
  EXPECT_NEAR(RegionMean(flat, 2, centre) / RegionMean(flat, 1, centre), 0.6, 0.01);
  EXPECT_NEAR(RegionMean(flat, 1, centre), truth.flatLevel * RegionResponse(truth, centre), 1.0);
  // The corners lose the vignetting's fraction; a flat's noise over 8 x 8
  // pixels of 8 flats is about 0.5 ADU.
  const Region corners[] = {{0, 0, 7, 7}, {152, 0, 159, 7}, {0, 112, 7, 119}, {152, 112, 159, 119}};
  for (const Region& corner : corners) {
    double ratio = RegionMean(flat, 1, corner) / RegionMean(flat, 1, centre);
    // Two checks with different purposes. The narrow one compares the frame with the truth's own
    // response; the wide one compares it with the 0.35 from the command line, so that a frame and
    // a truth wrong in the same way would still fail. The second needs more room because an 8 x 8
    // average is not the value at the extreme corner.
    EXPECT_NEAR(ratio, RegionResponse(truth, corner) / RegionResponse(truth, centre), 0.015);
    EXPECT_NEAR(ratio, 1 - 0.35, 0.06);
  }
  // The ring is 20 percent darker than the flat just inside and outside it.
  const SkyDust& dust = truth.dust[0];
  double ring[2] = {0, 0};
  double ringResponse[2] = {0, 0};
  int count[2] = {0, 0};
  for (std::int32_t x = 0; x < 160; ++x) {
    for (std::int32_t y = 0; y < 120; ++y) {
      // Distance from the circle itself, inside or outside alike. For a radius of 14, a pixel 14.3
      // from the centre is 0.3 off and counts as ring; one at 20 is 6 off and counts as
      // surroundings; one at 17 is 3 off and is skipped, as it may lie on the flank of the ring.
      double off = std::abs(std::hypot(x - dust.x, y - dust.y) - dust.radius);
      int where = off < 0.5 ? 0 : (off > 5 && off < 8 ? 1 : -1);
      if (where < 0) continue;
      ring[where] += SkySample(flat, 1, x, y);
      ringResponse[where] += SensorResponseAt(truth, x, y);
      ++count[where];
    }
  }
  // A band one pixel wide around a circle of radius 14 holds about 2 x pi x 14 = 88 pixels. Asking
  // for more than 40 keeps the noise of the mean low and rules out a division by zero if the ring
  // fell largely outside the frame.
  ASSERT_GT(count[0], 40);
  double ratio = ring[0] / count[0] / (ring[1] / count[1]);
  // As in the corners, first against the truth's response, then against 1 - 0.2 = 0.8 from the
  // command line. Ring and surroundings lie close together, so vignetting hardly affects the
  // ratio.
  EXPECT_NEAR(ratio, ringResponse[0] / count[0] / (ringResponse[1] / count[1]), 0.02);
  EXPECT_NEAR(ratio, 0.8, 0.03);
}

TEST_F(SkygenRun, BiasFramesHoldTheBiasAndTheReadNoiseAlone) {
  std::string night = folder + "/night";
  ASSERT_EQ(Generate(night, {"--width", "96", "--height", "64", "--lights", "1", "--darks", "1", "--hot", "12",
                             "--bias", "3", "--format", "ima"})
                .exitStatus,
            0);
  ASSERT_EQ(Lines(night + "/ListeBias.txt"),
            (std::vector<std::string>{"bias_000.ima", "bias_001.ima", "bias_002.ima"}));
  SkyTruth truth;
  ASSERT_TRUE(ReadSkyTruth(night + "/truth.txt", &truth));
  EXPECT_EQ(truth.biasFrames.size(), 3u);
  for (const std::string& name : Lines(night + "/ListeBias.txt")) {
    SCOPED_TRACE(name);
    SkyImage frame;
    ReadFrame(night + "/" + name, &frame);
    double sum = 0;
    double squares = 0;
    for (float sample : frame.samples) {
      sum += sample;
      squares += sample * sample;
    }
    double n = static_cast<double>(frame.samples.size());
    // One frame has 96 x 64 = 6144 samples with a deviation near 2, so its mean is uncertain by
    // about 2 / 78 = 0.026, roughly half the tolerance. Frames are checked singly so that an error
    // in one is not averaged away.
    EXPECT_NEAR(sum / n, truth.bias, 0.05);
    // Read noise and the digitising's twelfth of a step.
    EXPECT_NEAR(std::sqrt(squares / n - (sum / n) * (sum / n)), std::sqrt(4.0 + 1.0 / 12.0), 0.1);
    // The hot pixels gather nothing without an exposure.
    for (const SkyDefect& defect : truth.defects) {
      // The limit of 12 is about six deviations of the bias noise, so chance will hardly reach it,
      // while a hot pixel that had been given an exposure would.
      EXPECT_LT(std::abs(SkySample(frame, 1, defect.x, defect.y) - truth.bias), 12.0);
    }
  }
}

// The darks' dark current, and so the hot pixels' excess over the bias,
// follows their exposure; the same seed draws the same noise.
TEST_F(SkygenRun, DarkExposureScalesTheDarkCurrentAndTheHotPixels) {
  for (double exposure : {0.5, 1.25}) {
    SCOPED_TRACE(exposure);
    // The exposure becomes part of the folder name so that the two nights do not mix. Both values
    // are exact in binary and in the six decimals of to_string, so the truth can be compared with
    // == further down.
    std::string night = folder + "/night" + std::to_string(exposure);
    ASSERT_EQ(Generate(night, {"--width", "120", "--height", "80", "--lights", "1", "--darks", "6", "--hot", "12",
                               "--format", "ima", "--dark-exposure", std::to_string(exposure)})
                  .exitStatus,
              0);
    SkyTruth truth;
    ASSERT_TRUE(ReadSkyTruth(night + "/truth.txt", &truth));
    EXPECT_EQ(truth.darkExposure, exposure);
    SkyImage dark;
    MeanFrame(night, Lines(night + "/ListeDark.txt"), &dark);
    // Over the ordinary pixels (the dead column gathers nothing), about 9000
    // samples of 6 darks: the mean is good to 0.02 ADU.
    double sum = 0;
    int count = 0;
    for (std::int32_t x = 0; x < 120; ++x) {
      for (std::int32_t y = 0; y < 80; ++y) {
        // The dead column would lower the mean and the hot pixels would raise it. Both are taken
        // from the truth, and a pixel is dropped if it matches either.
        bool ordinary = x != truth.deadColumn;
        for (const SkyDefect& defect : truth.defects) ordinary = ordinary && (defect.x != x || defect.y != y);
        if (!ordinary) continue;
        sum += SkySample(dark, 1, x, y) - truth.bias;
        ++count;
      }
    }
    EXPECT_NEAR(sum / count, exposure * truth.darkCurrent, 0.05);
    for (const SkyDefect& defect : truth.defects) {
      double expected = exposure * defect.darkCurrent;
      // The read noise has a variance of 4 and the gathered dark current one equal to its mean;
      // averaging six darks divides the deviation by the root of 6. An expected excess of 60 gives
      // 8 / 2.45 = 3.27, and so a tolerance of 4 x 3.27 + 0.5, about 13.6.
      double sigma = std::sqrt(4.0 + expected) / std::sqrt(6.0);
      for (int p = 0; p < SkyPlanes; ++p) {
        EXPECT_NEAR(SkySample(dark, p, defect.x, defect.y) - truth.bias, expected, 4 * sigma + 0.5);
      }
    }
  }
}
// Every frame of a raw Bayer night, opened by the library's own reader, is
// a 16-bit mosaic of the given pattern whose photosites hold their colour's
// plane of the same night written as IMA; a cube holds all three planes.
TEST_F(SkygenRun, FitsFramesAreReadAsTheirMosaicOrCubeOfTheImaNightsSamples) {
  std::vector<std::string> small = {"--width", "21", "--height", "14", "--lights", "2", "--darks", "1",
                                    "--hot",   "3",  "--flats",  "1",  "--bias",   "1", "--seed",  "9"};
  std::vector<std::string> asIma = small;
  asIma.insert(asIma.end(), {"--format", "ima"});
  ASSERT_EQ(Generate(folder + "/ima", asIma).exitStatus, 0);
  // The four patterns differ only in which colour falls on which photosite, so a reader or writer
  // that swapped rows or columns would fail at least one of them. The last case has no pattern and
  // stands for the cube of three planes.
  const struct {
    const char* format;
    const char* pattern;  // the colours of the first two samples of the first two stored rows
    FitsBayer bayer;
  } cases[] = {
      {"bayer-rggb", "RGGB", FitsBayer::Rggb}, {"bayer-bggr", "BGGR", FitsBayer::Bggr},
      {"bayer-grbg", "GRBG", FitsBayer::Grbg}, {"bayer-gbrg", "GBRG", FitsBayer::Gbrg},
      {"fits", "", FitsBayer::None},
  };
  for (const auto& night : cases) {
    SCOPED_TRACE(night.format);
    std::vector<std::string> options = small;
    options.insert(options.end(), {"--format", night.format});
    std::string out = folder + "/" + night.format;
    ASSERT_EQ(Generate(out, options).exitStatus, 0);
    for (const char* stem : {"light_000", "light_001", "dark_000", "flat_000", "bias_000"}) {
      SCOPED_TRACE(stem);
      std::string path = out + "/" + stem + ".fits";
      // FITS files are made of blocks of 2880 bytes, so the header and the data must each have
      // been filled up to a whole block.
      EXPECT_EQ(ReadFileBytes(path).size() % 2880, 0u);
      StoredImage stored;
      ASSERT_FALSE(Failed(OpenStoredImage(path.c_str(), &stored)));
      EXPECT_EQ(stored.kind, ImageKind::Fits);
      EXPECT_EQ(stored.fits.bitpix, 16);
      // FITS has only signed 16-bit integers; adding 32768 on reading is the usual way to cover
      // the unsigned range.
      EXPECT_EQ(stored.fits.bzero, 32768.0);
      EXPECT_EQ(stored.fits.planes, night.bayer == FitsBayer::None ? 3 : 1);
      EXPECT_EQ(stored.fits.bayer, night.bayer);
      FloatImage image;
      ASSERT_TRUE(AllocateImage(stored.layout.width, stored.layout.height, &image));
      bool read = ReadWholeImage(stored, &image);
      // Closed before the result of the read is asserted, since a failed ASSERT leaves the test at
      // once and would skip the closing.
      CloseStoredImage(&stored);
      ASSERT_TRUE(read);
      SkyImage ima;
      ReadFrame(folder + "/ima/" + stem + ".ima", &ima);
      ASSERT_EQ(image.width, 21);
      ASSERT_EQ(image.height, 14);
      for (std::int32_t y = 0; y < 14; ++y) {
        // The pattern is defined on rows as stored, while y counts from the top. With an even
        // height of 14 the two differ in parity, so using y directly would pick the wrong pair of
        // colours.
        std::int32_t storedRow = 13 - y;  // rows are stored from the bottom up
        for (std::int32_t x = 0; x < 21; ++x) {
          const float* pixel = PixelAt(image, x, y);
          for (int p = 0; p < SkyPlanes; ++p) {
            bool kept = night.bayer == FitsBayer::None;
            if (!kept) {
              // Two letters per stored row, chosen by the parities of row and column. For RGGB at
              // y = 0, the stored row is 13, which is odd: x = 0 takes letter 2, G, so plane 1 is
              // compared, and x = 1 takes letter 3, B, so plane 0. The other two planes of a
              // photosite are not checked.
              char colour = night.pattern[2 * (storedRow & 1) + (x & 1)];
              kept = p == (colour == 'B' ? 0 : colour == 'G' ? 1 : 2);
            }
            if (kept) {
              ASSERT_EQ(pixel[p], SkySample(ima, p, x, y)) << x << ", " << y << ", plane " << p;
            }
          }
        }
      }
    }
  }
}

// --exposure adds the capture program's cards to every FITS frame, which the
// library reads back (the darks' exposure and temperature their own, the
// frames' starts one after another), and changes no sample: each frame is
// the night without it, its header but for those cards, its data byte for
// byte; an IMA night is the same with or without it.
TEST_F(SkygenRun, ExposureWritesTheCaptureCardsAndChangesNoSample) {
  // The dark exposure of 2 makes the darks twice as long as the lights, so their card can be told
  // from that of the lights.
  const std::vector<std::string> small = {"--width", "21", "--height", "14", "--lights", "2",    "--darks",
                                          "1",       "--hot", "3",      "--bias",  "1",  "--seed", "9",
                                          "--dark-exposure", "2"};
  for (const char* format : {"fits", "bayer-gbrg", "ima"}) {
    SCOPED_TRACE(format);
    std::vector<std::string> plain = small;
    plain.insert(plain.end(), {"--format", format});
    std::vector<std::string> carded = plain;
    carded.insert(carded.end(), {"--exposure", "30", "--dark-celsius", "-4.5"});
    const std::string a = folder + "/plain-" + format;
    const std::string b = folder + "/carded-" + format;
    ASSERT_EQ(Generate(a, plain).exitStatus, 0);
    ASSERT_EQ(Generate(b, carded).exitStatus, 0);
    const std::string ending = std::string(format) == "ima" ? ".ima" : ".fits";
    for (const char* stem : {"light_000", "light_001", "dark_000", "bias_000"}) {
      SCOPED_TRACE(stem);
      const Bytes without = ReadFileBytes(a + "/" + stem + ending);
      const Bytes with = ReadFileBytes(b + "/" + stem + ending);
      // An IMA header has no room for cards, so the two files have to be identical and there is
      // nothing more to read back.
      if (ending == ".ima") {
        EXPECT_TRUE(with == without);
        continue;
      }
      ASSERT_EQ(with.size(), without.size());  // 12 more cards still fit the header's one block
      // Compares everything after the header block. The sizes were asserted equal just before,
      // which matters because std::equal takes its length from the first range alone.
      EXPECT_TRUE(std::equal(with.begin() + 2880, with.end(), without.begin() + 2880));
      const std::string header(with.begin(), with.begin() + 2880);
      const std::string before(without.begin(), without.begin() + 2880);
      // The new cards may only go in where the plain header ends. Everything ahead of its END card
      // must be unchanged and in the same order.
      const std::size_t cards = before.find("END     ");
      EXPECT_EQ(header.substr(0, cards), before.substr(0, cards));
      StoredImage stored;
      ASSERT_FALSE(Failed(OpenStoredImage((b + "/" + stem + ending).c_str(), &stored)));
      // Copied out so that the values can be checked after the file is closed, whichever check
      // fails.
      const CaptureInfo capture = stored.capture;
      CloseStoredImage(&stored);
      const bool dark = std::string(stem) == "dark_000";
      const bool bias = std::string(stem) == "bias_000";
      // Thirty seconds for the lights, 30 x 2 = 60 for the darks and none for the bias frames. The
      // dark temperature applies to the darks alone; lights and bias frames keep -10.
      EXPECT_EQ(capture.exposureSeconds, dark ? 60.0 : bias ? 0.0 : 30.0);
      EXPECT_EQ(capture.sensorCelsius, dark ? -4.5 : -10.0);
      EXPECT_EQ(capture.offset, 8.0);
      EXPECT_EQ(capture.gain, 120.0);
      EXPECT_EQ(capture.xBinning, 1);
      EXPECT_EQ(capture.instrument, "Camera d'essai");
      // Each start is the previous start plus its exposure plus 5 seconds, in the order lights,
      // darks, bias frames: 0, then 30 + 5 = 35, then 70, then 70 + 60 + 5 = 135 seconds, which is
      // 21:02:15.
      EXPECT_EQ(capture.dateObs, std::string(stem) == "light_000"   ? "2027-01-04T21:00:00.000"
                                 : std::string(stem) == "light_001" ? "2027-01-04T21:00:35.000"
                                 : dark                             ? "2027-01-04T21:01:10.000"
                                                                    : "2027-01-04T21:02:15.000");
    }
  }
}

// The light the optics let through reaches the lights' sky and stars as it
// reaches the flats; dark current and bias are not light.
TEST_F(SkygenRun, LightsPassThroughTheSameVignettingAndDust) {
  std::vector<std::string> clean = {"--width", "120", "--height", "90", "--lights", "1", "--darks", "1",
                                    "--hot",   "0",   "--format", "ima"};
  std::vector<std::string> seen = clean;
  seen.insert(seen.end(), {"--vignetting", "0.35", "--dust", "10", "0.3"});
  ASSERT_EQ(Generate(folder + "/clean", clean).exitStatus, 0);
  ASSERT_EQ(Generate(folder + "/seen", seen).exitStatus, 0);
  SkyTruth truth;
  ASSERT_TRUE(ReadSkyTruth(folder + "/seen/truth.txt", &truth));
  SkyImage plain;
  SkyImage dimmed;
  ReadFrame(folder + "/clean/light_000.ima", &plain);
  ReadFrame(folder + "/seen/light_000.ima", &dimmed);
  // The part of a light that no optics can dim. It has to be taken off both frames before
  // dividing; otherwise the ratio would come out too close to 1, the more so where the sky is
  // faint.
  double unlit = truth.bias + truth.lightDarkScale * truth.darkCurrent;
  const Region regions[] = {{0, 0, 9, 9}, {110, 80, 119, 89}, {55, 40, 64, 49}};
  for (const Region& region : regions) {
    // Both nights have the same seed and the same field, so stars and sky in the region cancel and
    // the ratio is the response alone. Two opposite corners and the middle are tested.
    double ratio = (RegionMean(dimmed, 1, region) - unlit) / (RegionMean(plain, 1, region) - unlit);
    EXPECT_NEAR(ratio, RegionResponse(truth, region), 0.03) << region.x0 << ", " << region.y0;
  }
  const SkyDust& dust = truth.dust[0];
  // The point of the ring straight to the right of its centre. Near it the circle runs almost
  // vertically, so a strip one pixel wide and three high stays on the ring. So few pixels leave
  // more noise, hence the wider tolerance; the bound of 0.85 makes sure that some dimming was
  // really seen.
  std::int32_t x = static_cast<std::int32_t>(std::lround(dust.x + dust.radius));
  std::int32_t y = static_cast<std::int32_t>(std::lround(dust.y));
  const Region onRing = {x, y - 1, x, y + 1};
  double ratio = (RegionMean(dimmed, 1, onRing) - unlit) / (RegionMean(plain, 1, onRing) - unlit);
  EXPECT_NEAR(ratio, RegionResponse(truth, onRing), 0.05);
  EXPECT_LT(ratio, 0.85);
}

// A hit is a straight run of pixels on the sensor of one light, going along y if upright and along
// x if not. A hit at (10, 5) of length 3 that is not upright covers (10, 5), (11, 5) and (12, 5).
bool OnAHit(const SkyTruth& truth, const std::string& light, std::int32_t x, std::int32_t y) {
  for (const SkyCosmic& hit : truth.cosmics) {
    if (hit.light != light) continue;
    for (std::int32_t k = 0; k < hit.length; ++k) {
      if (x == hit.x + (hit.upright ? 0 : k) && y == hit.y + (hit.upright ? k : 0)) return true;
    }
  }
  return false;
}

// A night with a trail and hits and the same night without them differ in
// those pixels only, so that stacks of the two compare pixel by pixel.
TEST_F(SkygenRun, ATrailAndCosmicHitsChangeTheirOwnPixelsAndNothingElse) {
  std::vector<std::string> clean = {"--width", "64",  "--height", "48", "--lights", "6",      "--darks", "2",
                                    "--hot",   "4",   "--flats",  "1",  "--format", "mixed", "--seed",  "3"};
  std::vector<std::string> struck = clean;
  struck.insert(struck.end(), {"--trail", "2", "--cosmics", "9"});
  ASSERT_EQ(Generate(folder + "/clean", clean).exitStatus, 0);
  ASSERT_EQ(Generate(folder + "/struck", struck).exitStatus, 0);
  SkyTruth truth;
  ASSERT_TRUE(ReadSkyTruth(folder + "/struck/truth.txt", &truth));
  ASSERT_EQ(truth.trails.size(), 1u);
  ASSERT_EQ(truth.cosmics.size(), 9u);
  const SkyTrail& trail = truth.trails[0];
  // The option takes the index of the light, counted from 0. Index 2 is even and so an IMA file in
  // a mixed night.
  EXPECT_EQ(trail.light, "light_002.ima");
  EXPECT_EQ(trail.width, 3.0);
  EXPECT_GE(trail.level, 100.0);
  std::vector<std::string> hitLights;
  for (const SkyCosmic& hit : truth.cosmics) {
    if (std::find(hitLights.begin(), hitLights.end(), hit.light) == hitLights.end()) hitLights.push_back(hit.light);
  }
  // Nine hits are spread over five different lights, so the loop below meets lights with several
  // hits and at least one of the six with none.
  EXPECT_EQ(hitLights.size(), 5u);
  for (const std::string& name : ListFolder(folder + "/clean")) {
    // Lights are compared sample by sample further down, and truth.txt has to differ because it
    // records the trail and the hits. Searching backwards from position 0 is a test of the
    // beginning of the name only.
    if (name.rfind("light_", 0) != 0 && name != "truth.txt") {
      EXPECT_EQ(ReadFileBytes(folder + "/clean/" + name), ReadFileBytes(folder + "/struck/" + name)) << name;
    }
  }
  double sigma = trail.width / FwhmPerSigma;
  for (const SkyFrame& light : truth.lights) {
    SCOPED_TRACE(light.name);
    SkyImage before;
    SkyImage after;
    ReadFrame(folder + "/clean/" + light.name, &before);
    ReadFrame(folder + "/struck/" + light.name, &after);
    double onLine = 0;
    int onLineCount = 0;
    for (std::int32_t x = 0; x < 64; ++x) {
      for (std::int32_t y = 0; y < 48; ++y) {
        double canvasX = 0;
        double canvasY = 0;
        // Trails are described on the common canvas, hits on the sensor. The pixel is therefore
        // moved to the canvas for the distance to the trail, but used as it is for the hits.
        SensorToCanvas(truth, light, x, y, &canvasX, &canvasY);
        // For a light without the trail, a distance larger than any canvas makes all the
        // conditions below treat the pixel as untouched.
        double distance = light.name == trail.light ? DistanceToTrail(trail, canvasX, canvasY) : 1e9;
        bool hit = OnAHit(truth, light.name, x, y);
        double gain = SkySample(after, 1, x, y) - SkySample(before, 1, x, y);
        // The dead column gathers no light, so neither a hit nor the trail can brighten it. It
        // still goes through the equality check below when it lies outside both.
        if (hit && x != truth.deadColumn) {
          EXPECT_GT(gain, 40.0) << x << ", " << y;
        }
        if (distance < 0.5 && !hit && x != truth.deadColumn) {
          onLine += gain;
          ++onLineCount;
        }
        // Beyond the reach of the trail and off the hits, all three planes must be exactly equal.
        // This holds only if trail and hits are drawn without disturbing the noise of the other
        // pixels.
        if (hit || distance <= TrailReachSigmas * sigma) continue;
        for (int p = 0; p < SkyPlanes; ++p) {
          ASSERT_EQ(SkySample(after, p, x, y), SkySample(before, p, x, y)) << x << ", " << y << ", plane " << p;
        }
      }
    }
    if (light.name == trail.light) {
      ASSERT_GT(onLineCount, 40);
      // Pixels up to half a pixel from the line lie slightly below the crest of a trail 3 pixels
      // wide, and noise is added; 0.8 of the level leaves room for both.
      EXPECT_GT(onLine / onLineCount, 0.8 * trail.level);
    }
  }
}

// Whether a light's sensor pixel may differ from the clean twin's.
using MayDiffer = bool (*)(const SkyTruth& truth, const SkyFrame& light, std::int32_t x, std::int32_t y);

// An occluder covers whole columns, so the row is not needed. Outside it the transmission is
// exactly 1, which makes the exact comparison meaningful.
bool Occluded(const SkyTruth& truth, const SkyFrame& light, std::int32_t x, std::int32_t) {
  return SkyTransmissionAt(truth, light, x) != 1.0;
}

// A cloud dims the whole frame, so the answer depends on the light and not on the pixel.
bool Clouded(const SkyTruth& truth, const SkyFrame& light, std::int32_t, std::int32_t) {
  for (const SkyCloud& cloud : truth.clouds) {
    if (cloud.light == light.name) return true;
  }
  return false;
}

// The same limit as in the trail test, but over several trails: it is enough that one trail of
// this light comes near the pixel on the canvas.
bool NearATrail(const SkyTruth& truth, const SkyFrame& light, std::int32_t x, std::int32_t y) {
  double canvasX = 0;
  double canvasY = 0;
  SensorToCanvas(truth, light, x, y, &canvasX, &canvasY);
  for (const SkyTrail& trail : truth.trails) {
    if (trail.light == light.name &&
        DistanceToTrail(trail, canvasX, canvasY) <= TrailReachSigmas * trail.width / FwhmPerSigma) {
      return true;
    }
  }
  return false;
}

// An occluder, clouds and crossing trails, each against the clean twin: the
// files other than the lights are the same bytes, and so is every sample of
// a light the option leaves alone, and every pixel of the lights it reaches
// but where it reaches them; there, the sky's light passes at the truth's
// transmission.
TEST_F(SkygenRun, AnOccluderCloudsAndCrossingTrailsChangeTheirLightsPixelsAndNothingElse) {
  // Eight lights with a flip from index 6, so the last two are turned by half a turn. The
  // conversion between sensor and canvas is thus tested on turned frames as well.
  const std::vector<std::string> clean = {"--width", "64",       "--height", "48", "--lights", "8",
                                          "--darks", "2",        "--hot",    "4",  "--format", "mixed",
                                          "--seed",  "6",        "--flip-from", "6"};
  // The function pointer does two jobs: it tells which pixels may change, and further down it
  // identifies the case when the expectations differ. Two cases must therefore not share one
  // function.
  const struct {
    const char* name;
    std::vector<std::string> options;
    MayDiffer mayDiffer;
  } cases[] = {
      {"occluder", {"--occluder", "3", "0.1", "0.25"}, Occluded},
      {"clouds", {"--clouds", "2", "0.5", "0.6"}, Clouded},
      {"crossing", {"--crossing-trails", "30", "24"}, NearATrail},
  };
  ASSERT_EQ(Generate(folder + "/clean", clean).exitStatus, 0);
  for (const auto& night : cases) {
    SCOPED_TRACE(night.name);
    std::vector<std::string> options = clean;
    options.insert(options.end(), night.options.begin(), night.options.end());
    std::string out = folder + "/" + night.name;
    ASSERT_EQ(Generate(out, options).exitStatus, 0);
    SkyTruth truth;
    ASSERT_TRUE(ReadSkyTruth(out + "/truth.txt", &truth));
    for (const std::string& name : ListFolder(folder + "/clean")) {
      if (name.rfind("light_", 0) != 0 && name != "truth.txt") {
        EXPECT_EQ(ReadFileBytes(folder + "/clean/" + name), ReadFileBytes(out + "/" + name)) << name;
      }
    }
    std::int32_t changedLights = 0;
    for (const SkyFrame& light : truth.lights) {
      SCOPED_TRACE(light.name);
      SkyImage before;
      SkyImage after;
      ReadFrame(folder + "/clean/" + light.name, &before);
      ReadFrame(out + "/" + light.name, &after);
      double beforeSum = 0;
      double afterSum = 0;
      std::int32_t changed = 0;
      for (std::int32_t x = 0; x < 64; ++x) {
        for (std::int32_t y = 0; y < 48; ++y) {
          // Outside the reach of the option all planes must match exactly, and the pixel stays out
          // of the sums. Only pixels the option may touch are measured.
          if (!night.mayDiffer(truth, light, x, y)) {
            for (int p = 0; p < SkyPlanes; ++p) {
              ASSERT_EQ(SkySample(after, p, x, y), SkySample(before, p, x, y)) << x << ", " << y << ", plane " << p;
            }
            continue;
          }
          if (x == truth.deadColumn) continue;
          ++changed;
          // Above the bias and the lights' dark current, the light from the sky.
          double floor = truth.bias + truth.lightDarkScale * truth.darkCurrent;
          beforeSum += SkySample(before, 1, x, y) - floor;
          afterSum += SkySample(after, 1, x, y) - floor;
        }
      }
      // A light the option leaves alone has no sums to divide; its pixels have all been compared
      // already.
      if (changed == 0) continue;
      ++changedLights;
      double transmission = afterSum / beforeSum;
      // Trails add light, so the ratio must rise well above 1. Occluders and clouds take light
      // away, and their ratio must match the truth. Column 0 is a valid place to ask in both
      // cases, because the occluder starts there and a cloud is the same everywhere.
      if (night.mayDiffer == NearATrail) {
        EXPECT_GT(transmission, 1.2);
      } else {
        EXPECT_NEAR(transmission, SkyTransmissionAt(truth, light, 0), 0.03);
      }
    }
    if (night.mayDiffer == Occluded) {
      ASSERT_EQ(truth.occluders.size(), 3u);
      for (const SkyOccluder& occluder : truth.occluders) {
        EXPECT_EQ(occluder.x0, 0);
        // A quarter of the width: 0.25 x 64 = 16 columns.
        EXPECT_EQ(occluder.x1, 16);
        EXPECT_EQ(occluder.transmission, 0.1);
      }
      EXPECT_EQ(changedLights, 3);
    }
    if (night.mayDiffer == Clouded) {
      ASSERT_EQ(truth.clouds.size(), 2u);
      EXPECT_NE(truth.clouds[0].light, truth.clouds[1].light);
      for (const SkyCloud& cloud : truth.clouds) {
        EXPECT_GE(cloud.transparency, 0.5);
        EXPECT_LE(cloud.transparency, 0.6);
      }
      EXPECT_EQ(changedLights, 2);
    }
    if (night.mayDiffer == NearATrail) {
      // Four lights through the point, two with a parallel pair beside it.
      ASSERT_EQ(truth.trails.size(), 8u);
      std::vector<std::string> lights;
      for (std::size_t k = 0; k < truth.trails.size(); ++k) {
        const SkyTrail& trail = truth.trails[k];
        EXPECT_EQ(trail.width, 3.0);
        double distance = DistanceToTrail(trail, 30, 24);
        // The first four trails pass through (30, 24) itself. The next four are two pairs, each
        // with one line at 6 and one at 11 pixels from the point, so the even indices expect 6 and
        // the odd ones 11.
        if (k < 4) {
          EXPECT_NEAR(distance, 0, 1e-9) << k;
        } else {
          EXPECT_NEAR(distance, k % 2 == 0 ? 6.0 : 11.0, 1e-9) << k;
        }
        if (std::find(lights.begin(), lights.end(), trail.light) == lights.end()) lights.push_back(trail.light);
      }
      // Four lights with one trail each and two lights with a pair each: eight trails on six
      // lights.
      EXPECT_EQ(lights.size(), 6u);
      EXPECT_EQ(truth.trails[4].light, truth.trails[5].light);
      EXPECT_EQ(changedLights, 6);
    }
  }
}

// Blurred lights take the seeing asked for and trailed lights a trailing
// each, drawn on their own streams: every other light, every other frame and
// every other figure of the night stays as it was, and a trailed light keeps
// its stars' light, only spread along the trail.
TEST_F(SkygenRun, BlurredAndTrailedLightsChangeTheirOwnFramesAndNothingElse) {
  const std::vector<std::string> plain = {"--width", "96", "--height", "72", "--lights", "8",
                                          "--darks", "2",  "--hot",    "4",  "--format", "ima", "--seed", "7"};
  std::vector<std::string> odd = plain;
  odd.insert(odd.end(), {"--blurred", "2", "5.5", "--trailing", "3", "6"});
  ASSERT_EQ(Generate(folder + "/plain", plain).exitStatus, 0);
  ASSERT_EQ(Generate(folder + "/odd", odd).exitStatus, 0);
  SkyTruth before;
  SkyTruth after;
  ASSERT_TRUE(ReadSkyTruth(folder + "/plain/truth.txt", &before));
  ASSERT_TRUE(ReadSkyTruth(folder + "/odd/truth.txt", &after));
  ASSERT_EQ(after.trailings.size(), 3u);
  ASSERT_EQ(after.lights.size(), 8u);
  ASSERT_EQ(after.stars.size(), before.stars.size());
  std::int32_t blurred = 0;
  for (std::size_t k = 0; k < after.lights.size(); ++k) {
    const SkyFrame& light = after.lights[k];
    SCOPED_TRACE(light.name);
    EXPECT_EQ(light.dx, before.lights[k].dx);
    EXPECT_EQ(light.dy, before.lights[k].dy);
    // The truth does not name the blurred lights separately, so they are recognised by a star
    // width that differs from that of the plain night. Their number is checked after the loop.
    const bool isBlurred = light.psfSigma != before.lights[k].psfSigma;
    if (isBlurred) {
      EXPECT_NEAR(light.psfSigma * FwhmPerSigma, 5.5, 1e-12);
    }
    blurred += isBlurred ? 1 : 0;
    bool trailed = false;
    for (const SkyTrailing& trailing : after.trailings) {
      if (trailing.light != light.name) continue;
      trailed = true;
      EXPECT_EQ(trailing.length, 6.0);
      EXPECT_GE(trailing.angle, 0.0);
      // A trail has a direction but no sense, so half a turn covers all cases and pi itself would
      // repeat 0.
      EXPECT_LT(trailing.angle, M_PI);
    }
    const Bytes frameBefore = ReadFileBytes(folder + "/plain/" + light.name);
    const Bytes frameAfter = ReadFileBytes(folder + "/odd/" + light.name);
    // Works both ways: a light that was neither blurred nor trailed must be identical to the byte,
    // and one that was must really have changed.
    EXPECT_EQ(frameBefore == frameAfter, !isBlurred && !trailed);
    // A light may be picked for both. Its sum is then not checked, so that the comparison below
    // concerns trailing alone.
    if (!trailed || isBlurred) continue;
    // The same light in all: the sums over the frame differ by the noise alone.
    SkyImage one;
    SkyImage other;
    ReadFrame(folder + "/plain/" + light.name, &one);
    ReadFrame(folder + "/odd/" + light.name, &other);
    double sumBefore = 0;
    double sumAfter = 0;
    for (std::int32_t x = 0; x < 96; ++x) {
      for (std::int32_t y = 0; y < 72; ++y) {
        sumBefore += SkySample(one, 1, x, y);
        sumAfter += SkySample(other, 1, x, y);
      }
    }
    EXPECT_NEAR(sumAfter / sumBefore, 1.0, 2e-3);
  }
  EXPECT_EQ(blurred, 2);
  for (const std::string& name : ListFolder(folder + "/plain")) {
    if (name.rfind("light_", 0) != 0 && name != "truth.txt") {
      EXPECT_EQ(ReadFileBytes(folder + "/plain/" + name), ReadFileBytes(folder + "/odd/" + name)) << name;
    }
  }
}

// A ramp and a seeing range change the sky and the stars' width of every
// light, but the shifts, the field and the sensor stay those of the night
// without them.
TEST_F(SkygenRun, ASkyRampAndASeeingRangeKeepTheNightsDesign) {
  std::vector<std::string> plain = {"--width", "80", "--height", "60", "--lights", "5",
                                    "--darks", "1",  "--hot",    "3",  "--format", "ima"};
  std::vector<std::string> ramped = plain;
  ramped.insert(ramped.end(), {"--sky-ramp", "0.3", "--seeing-range", "2.5", "4"});
  ASSERT_EQ(Generate(folder + "/plain", plain).exitStatus, 0);
  ASSERT_EQ(Generate(folder + "/ramped", ramped).exitStatus, 0);
  SkyTruth before;
  SkyTruth after;
  ASSERT_TRUE(ReadSkyTruth(folder + "/plain/truth.txt", &before));
  ASSERT_TRUE(ReadSkyTruth(folder + "/ramped/truth.txt", &after));
  EXPECT_EQ(after.skyRamp, 0.3);
  ASSERT_EQ(after.lights.size(), 5u);
  ASSERT_EQ(after.stars.size(), before.stars.size());
  // The star positions are compared exactly, since the new options must not shift the draws that
  // place the field.
  for (std::size_t k = 0; k < after.stars.size(); ++k) EXPECT_EQ(after.stars[k].x, before.stars[k].x);
  for (std::size_t k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(after.lights[k].dx, before.lights[k].dx);
    EXPECT_EQ(after.lights[k].dy, before.lights[k].dy);
    double fwhm = after.lights[k].psfSigma * FwhmPerSigma;
    EXPECT_GE(fwhm, 2.5 - 1e-9);
    EXPECT_LE(fwhm, 4.0 + 1e-9);
    // The rise of the sky: a median of the differences, stars and glow aside.
    SkyImage one;
    SkyImage other;
    ReadFrame(folder + "/plain/" + after.lights[k].name, &one);
    ReadFrame(folder + "/ramped/" + after.lights[k].name, &other);
    for (int p = 0; p < SkyPlanes; ++p) {
      std::vector<double> rise;
      for (std::int32_t x = 0; x < 80; ++x) {
        for (std::int32_t y = 0; y < 60; ++y) rise.push_back(SkySample(other, p, x, y) - SkySample(one, p, x, y));
      }
      // The other seeing changes pixels around the stars strongly, in both directions. The median
      // of 4800 differences ignores these few and keeps the rise of the sky; a full sort is not
      // needed to find the middle one.
      std::nth_element(rise.begin(), rise.begin() + rise.size() / 2, rise.end());
      // The ramp grows evenly from nothing at the first light to the full 0.3 at the fifth. For k
      // = 2 and a sky of 40 the rise is 40 x 0.3 x 2 / 4 = 6.
      EXPECT_NEAR(rise[rise.size() / 2], after.sky[p] * 0.3 * static_cast<double>(k) / 4.0, 1.0);
      EXPECT_NEAR(SkyLevelOfLight(after, p, k), after.sky[p] * (1 + 0.3 * static_cast<double>(k) / 4.0), 1e-9);
    }
  }
  EXPECT_EQ(ReadFileBytes(folder + "/plain/dark_000.ima"), ReadFileBytes(folder + "/ramped/dark_000.ima"));
}

// After the flip, pixel (i, j) of a light sees what the same light unflipped
// sees at (width - 1 - i, height - 1 - j); the sensor's own column does not turn.
TEST_F(SkygenRun, LightsAfterTheFlipShowTheFieldTurnedAboutTheFrameCentre) {
  std::vector<std::string> plain = {"--width", "64",    "--height", "48", "--lights", "3", "--darks",
                                    "1",       "--hot", "0",        "--stars", "40", "--format", "ima"};
  std::vector<std::string> flipped = plain;
  flipped.insert(flipped.end(), {"--flip-from", "1"});
  ASSERT_EQ(Generate(folder + "/plain", plain).exitStatus, 0);
  ASSERT_EQ(Generate(folder + "/flipped", flipped).exitStatus, 0);
  SkyTruth truth;
  ASSERT_TRUE(ReadSkyTruth(folder + "/flipped/truth.txt", &truth));
  EXPECT_EQ(truth.lights[0].kind, LightOfTheField);
  for (std::size_t k = 1; k < 3; ++k) {
    EXPECT_EQ(truth.lights[k].kind, LightFlipped);
    EXPECT_EQ(truth.lights[k].rotation, 180.0);
  }
  // The light before the flip must not change by a single byte, which also shows that the option
  // leaves the earlier draws alone.
  EXPECT_EQ(ReadFileBytes(folder + "/plain/light_000.ima"), ReadFileBytes(folder + "/flipped/light_000.ima"));
  for (const char* name : {"light_001.ima", "light_002.ima"}) {
    SCOPED_TRACE(name);
    SkyImage upright;
    SkyImage turned;
    ReadFrame(folder + "/plain/" + name, &upright);
    ReadFrame(folder + "/flipped/" + name, &turned);
    double largestTurned = 0;
    double largestUnturned = 0;
    for (std::int32_t x = 0; x < 64; ++x) {
      std::int32_t mirrorX = 63 - x;
      // The dead column belongs to the sensor and stays in place when the field turns. Columns are
      // compared in mirrored pairs, so a pair is dropped if either of the two is dead.
      if (x == truth.deadColumn || mirrorX == truth.deadColumn) continue;
      for (std::int32_t y = 0; y < 48; ++y) {
        double sample = SkySample(turned, 1, x, y);
        // Two largest differences are kept: against the upright frame turned by half a turn, which
        // should leave noise only, and against the same frame not turned. The second must be
        // large, or a field without visible stars would pass the first check too.
        largestTurned = std::max(largestTurned, std::abs(sample - SkySample(upright, 1, mirrorX, 47 - y)));
        largestUnturned = std::max(largestUnturned, std::abs(sample - SkySample(upright, 1, x, y)));
      }
    }
    // Two draws of the noise alone (about 9 ADU each), against stars of up to 110 ADU.
    EXPECT_LT(largestTurned, 50.0);
    EXPECT_GT(largestUnturned, 60.0);
  }
}

// Replaces the first line that starts with the key and a space. The line feed ahead of the key
// prevents a match inside another word, but also means that the very first line of the text is
// never found. Both line feeds around the old line are kept, and the new text may contain one
// itself to insert an extra line.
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
  // The untouched file has to be accepted first; otherwise every refusal below could have a cause
  // other than the edit.
  ASSERT_TRUE(ReadSkyTruth(night + "/truth.txt", &truth));
  // Each edit breaks one thing in a night of 37 x 23 pixels with lights 000 to 003. Records that
  // this night does not contain are added behind the format line, which is written again unchanged
  // ahead of them.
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
      {"format", "format mixed\ncosmic light_000.ima 36 0 2 0 100"},       // off the sensor
      {"format", "format mixed\ntrail light_009.ima 0 0 30 20 3 120"},      // no such light
      {"format", "format mixed\ndust 10 10 5 1.5 1.2"},                     // more than all the light
      {"format", "format mixed\nodd light_001.bmp turned 180"},             // no such kind
      {"format", "format mixed\noccluder light_000.ima 0 38 0.1"},          // beyond the sensor
      {"format", "format mixed\noccluder light_000.ima 0 12 1.5"},          // more than all the light
      {"format", "format mixed\ncloud light_009.ima 0.5"},                  // no such light
      {"format", "format mixed\ncloud light_000.ima -0.1"},                 // less than none
      {"format", "format mixed\ntrailing light_009.ima 4 0.5"},            // no such light
      {"format", "format mixed\ntrailing light_000.ima 0 0.5"},            // no length
      {"format", "format mixed\ntrailing light_000.ima 4"},                // no angle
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
  // Besides malformed numbers, several cases are valid alone and wrong together: 3 occluders for 2
  // lights, a range given from high to low, or crossing trails with 5 lights when they need 6. An
  // option short of a value is reported under its own name, as is a joined "--width=" with nothing
  // behind it.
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
      {{"--dust", "12"}, "skygen: invalid value for --dust\n"},
      {{"--dust", "12", "1.5"}, "skygen: invalid value for --dust\n"},
      {{"--flat-tint", "0.8", "1.2", "0.6"}, "skygen: invalid value for --flat-tint\n"},
      {{"--flat-tint", "0.8", "1"}, "skygen: invalid value for --flat-tint\n"},
      {{"--vignetting", "1"}, "skygen: invalid value for --vignetting\n"},
      {{"--dark-exposure", "-1"}, "skygen: invalid value for --dark-exposure\n"},
      {{"--format", "bayer-rgbg"}, "skygen: invalid value for --format\n"},
      {{"--seeing-range", "3", "2"}, "skygen: invalid value for --seeing-range\n"},
      {{"--occluder", "3", "1.5", "0.2"}, "skygen: invalid value for --occluder\n"},
      {{"--occluder", "3", "0.1"}, "skygen: invalid value for --occluder\n"},
      {{"--lights", "2", "--occluder", "3", "0.1", "0.2"}, "skygen: invalid value for --occluder\n"},
      {{"--clouds", "2", "0.8", "0.5"}, "skygen: invalid value for --clouds\n"},
      {{"--lights", "2", "--blurred", "3", "4"}, "skygen: invalid value for --blurred\n"},
      {{"--blurred", "1", "0.2"}, "skygen: invalid value for --blurred\n"},
      {{"--lights", "2", "--trailing", "3", "4"}, "skygen: invalid value for --trailing\n"},
      {{"--trailing", "1", "0"}, "skygen: invalid value for --trailing\n"},
      {{"--trailing", "1", "101"}, "skygen: invalid value for --trailing\n"},
      {{"--lights", "5", "--crossing-trails", "10", "10"}, "skygen: invalid value for --crossing-trails\n"},
      {{"--crossing-trails", "10", "-1"}, "skygen: invalid value for --crossing-trails\n"},
      {{"--width=0"}, "skygen: invalid value for --width\n"},
      {{"--width="}, "skygen: invalid value for --width\n"},
      {{"--colour=red"}, "skygen: unknown option --colour\n"},
      // An option of several values takes them as separate words.
      {{"--dust=12", "0.5"}, "skygen: unknown option --dust=12\n"},
  };
  for (const RejectedCommandLine& rejected : cases) {
    SCOPED_TRACE(rejected.message);
    RunResult run = Generate("night", rejected.options);
    EXPECT_EQ(run.exitStatus, 255);
    // Has to hold before the subtraction below: the sizes are unsigned, so an output shorter than
    // the message would wrap to a huge position.
    ASSERT_GE(run.output.size(), std::string(rejected.message).size());
    // The output must begin with the usage line and end with exactly this message, so nothing may
    // be printed after the reason for the refusal.
    EXPECT_EQ(run.output.substr(0, 14), "usage: skygen ");
    EXPECT_EQ(run.output.substr(run.output.size() - std::string(rejected.message).size()), rejected.message);
    // The whole command line is judged before the output folder is made, so a refused run leaves
    // nothing behind.
    EXPECT_FALSE(FileExists(folder + "/night"));
  }
  // Generate would always supply the output folder, so the program is started directly here.
  RunResult noFolder = RunProgram(SKYGEN_PATH, {"--width", "64"}, folder);
  EXPECT_EQ(noFolder.exitStatus, 255);
  EXPECT_NE(noFolder.output.find("skygen: --out is required\n"), std::string::npos);
}

TEST_F(SkygenRun, AFolderThatCannotBeMadeEndsWithTheLibrarysMessage) {
  // A folder cannot be made beneath a plain file, whatever the rights of the user running the
  // test. Removing permissions would not stop an administrator.
  WriteFileText(folder + "/blocker", "a file, not a folder\n");
  RunResult run = Generate(folder + "/blocker/night", SmallNight);
  EXPECT_EQ(run.exitStatus, 255);
  // Only the beginning is compared, up to the slash after the folder; which file the message names
  // is left open.
  EXPECT_EQ(run.output.rfind("Impossible d'écrire " + folder + "/blocker/night/", 0), 0u) << run.output;
}

}  // namespace
