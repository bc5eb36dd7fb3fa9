// Camera raw files read through LibRaw, on DNG frames that skygen writes with
// the photosites of its raw Bayer FITS frames of the same seed: a raw frame
// must arrive exactly as its FITS twin does, mosaic, filter and demosaiced
// rows alike, with the raw file's levels and capture; hostile files end with
// their message; the tools stack a DNG night as its FITS twin.
#include "raw_decodes.h"
#include "raw_format.h"
#include "stored_image.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct RawFiles : ::testing::Test {
  std::string root;
  void SetUp() override { root = MakeTempDir(); }
  void TearDown() override { RemoveTree(root); }

  // A night of skygen's in root/folder, small and quick.
  std::string Generate(const std::string& folder, const std::vector<std::string>& recipe) {
    std::vector<std::string> arguments = {"--out",  root + "/" + folder, "--width", "40", "--height", "30",
                                          "--seed", "7",                 "--hot",   "5"};
    arguments.insert(arguments.end(), recipe.begin(), recipe.end());
    const RunResult made = RunProgram(SKYGEN_PATH, arguments, root);
    EXPECT_EQ(made.exitStatus, 0) << made.output << made.errors;
    return root + "/" + folder;
  }
};

// Every sample of a frame's rows as ReadStoredRows gives them.
std::vector<float> AllRows(const StoredImage& image) {
  const StoredLayout& layout = image.layout;
  std::vector<float> rows(static_cast<std::size_t>(layout.rowBytes / 4 * layout.height));
  std::vector<std::uint8_t> scratch(static_cast<std::size_t>(StoredRowsScratchBytes(image, layout.height)));
  EXPECT_TRUE(ReadStoredRows(image, 0, layout.height, reinterpret_cast<std::uint8_t*>(rows.data()), scratch.data()));
  return rows;
}

struct Opened {
  StoredImage image;
  Failure failure;
};

template <typename Open>
Opened OpenWith(const Open& open, const std::string& name) {
  Opened opened;
  opened.failure = open(name.c_str(), &opened.image);
  return opened;
}

const char* const Patterns[] = {"rggb", "bggr", "grbg", "gbrg"};

// Each pattern: the DNG's mosaic and demosaiced rows are its FITS twin's,
// bit for bit, under the same filter; the DNG's white level is the clipping
// level, its tags the capture.
TEST_F(RawFiles, EveryPatternArrivesAsItsFitsTwin) {
  for (const char* pattern : Patterns) {
    SCOPED_TRACE(pattern);
    const std::string fits = Generate(std::string("fits-") + pattern, {"--format", std::string("bayer-") + pattern,
                                                                       "--lights", "1", "--darks", "0"});
    const std::string dng = Generate(std::string("dng-") + pattern, {"--format", std::string("dng-") + pattern,
                                                                     "--lights", "1", "--darks", "0"});
    for (auto open : {OpenStoredMosaic, OpenStoredImage}) {
      Opened raw = OpenWith(open, dng + "/light_000.dng");
      Opened twin = OpenWith(open, fits + "/light_000.fits");
      ASSERT_FALSE(Failed(raw.failure)) << FailureMessageFormat(raw.failure.error);
      ASSERT_FALSE(Failed(twin.failure));
      EXPECT_EQ(raw.image.layout.width, 40);
      EXPECT_EQ(raw.image.layout.height, 30);
      EXPECT_TRUE(SameFilter(raw.image.layout.filter, twin.image.layout.filter));
      EXPECT_EQ(raw.image.layout.filter.mosaic, open == OpenStoredMosaic);
      EXPECT_EQ(AllRows(raw.image), AllRows(twin.image));
      EXPECT_EQ(raw.image.layout.clippedLevel, 65535.0f);
      const CaptureInfo& capture = raw.image.capture;
      EXPECT_DOUBLE_EQ(capture.exposureSeconds, 60);
      EXPECT_DOUBLE_EQ(capture.iso, 800);
      EXPECT_EQ(capture.instrument, "skygen sample camera");
      EXPECT_EQ(capture.dateObs, "2027-01-04T21:00:00");
      EXPECT_DOUBLE_EQ(capture.offset, 0);
      EXPECT_FALSE(Known(capture.sensorCelsius));
      CloseStoredImage(&raw.image);
      CloseStoredImage(&twin.image);
    }
  }
}

// A visible area after masked columns and rows: LibRaw starts it on the
// filter's cell (an odd margin takes one more column or row), and each of
// its photosites keeps its value and its colour: the FITS twin's photosite
// at the same place of the sensor, in the same plane.
TEST_F(RawFiles, ACropAfterOddMarginsKeepsEachPhotositesValueAndColour) {
  const std::string fits = Generate("fits", {"--format", "bayer-grbg", "--lights", "1", "--darks", "0"});
  const Opened twin = OpenWith(OpenStoredMosaic, fits + "/light_000.fits");
  ASSERT_FALSE(Failed(twin.failure));
  const std::vector<float> expected = AllRows(twin.image);
  const std::pair<int, int> margins[] = {{1, 3}, {2, 1}, {3, 2}, {0, 5}, {4, 4}};
  for (const auto& [left, top] : margins) {
    SCOPED_TRACE(std::to_string(left) + " " + std::to_string(top));
    const std::string dng = Generate("dng-" + std::to_string(left) + "-" + std::to_string(top),
                                     {"--format", "dng-grbg", "--lights", "1", "--darks", "0", "--black-level", "9",
                                      "--dng-margins", std::to_string(left), std::to_string(top)});
    Opened raw = OpenWith(OpenStoredMosaic, dng + "/light_000.dng");
    ASSERT_FALSE(Failed(raw.failure)) << FailureMessageFormat(raw.failure.error);
    const std::int32_t shiftX = left % 2;
    const std::int32_t shiftY = top % 2;
    ASSERT_EQ(raw.image.layout.width, 40 - shiftX);
    ASSERT_EQ(raw.image.layout.height, 30 - shiftY);
    ASSERT_TRUE(raw.image.layout.filter.mosaic);
    const std::vector<float> rows = AllRows(raw.image);
    std::int64_t wrong = 0;
    for (std::int32_t y = 0; y < raw.image.layout.height; ++y) {
      for (std::int32_t x = 0; x < raw.image.layout.width; ++x) {
        for (int p = 0; p < 3; ++p) {
          const float got = rows[static_cast<std::size_t>((y * raw.image.layout.width + x) * 3 + p)];
          const float want = expected[static_cast<std::size_t>(((y + shiftY) * 40 + x + shiftX) * 3 + p)];
          if (std::memcmp(&got, &want, sizeof got) != 0) ++wrong;
        }
      }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_DOUBLE_EQ(raw.image.capture.offset, 9);
    CloseStoredImage(&raw.image);
  }
}

// The black level is said, never subtracted; the white level clips the
// photosites and is the frame's clipping level.
TEST_F(RawFiles, TheBlackLevelIsSaidAndTheWhiteLevelClips) {
  const std::string fits = Generate("fits", {"--format", "bayer-rggb", "--lights", "1", "--darks", "0"});
  const std::string dng = Generate("dng", {"--format", "dng", "--lights", "1", "--darks", "0", "--black-level",
                                           "2048", "--white-level", "30"});
  Opened raw = OpenWith(OpenStoredMosaic, dng + "/light_000.dng");
  Opened twin = OpenWith(OpenStoredMosaic, fits + "/light_000.fits");
  ASSERT_FALSE(Failed(raw.failure)) << FailureMessageFormat(raw.failure.error);
  ASSERT_FALSE(Failed(twin.failure));
  EXPECT_DOUBLE_EQ(raw.image.capture.offset, 2048);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 2; ++x) EXPECT_DOUBLE_EQ(raw.image.capture.blackLevels[y][x], 2048);
  }
  EXPECT_EQ(raw.image.layout.clippedLevel, 30.0f);
  const std::vector<float> rows = AllRows(raw.image);
  std::vector<float> clipped = AllRows(twin.image);
  std::int64_t clippedCount = 0;
  for (float& value : clipped) {
    if (value > 30.0f) ++clippedCount;
    value = std::min(value, 30.0f);
  }
  EXPECT_GT(clippedCount, 0);
  EXPECT_EQ(rows, clipped);
  CloseStoredImage(&raw.image);
  CloseStoredImage(&twin.image);
}

// Outside a run, a raw file rewritten in place between two openings (the same
// file, the same length, within the clock's tick) is decoded afresh, never
// read back from the first decoding.
TEST_F(RawFiles, AFileRewrittenBetweenOpeningsIsDecodedAfresh) {
  const std::string first = Generate("first", {"--format", "dng", "--lights", "1", "--darks", "0", "--seed", "3"});
  const std::string second = Generate("second", {"--format", "dng", "--lights", "1", "--darks", "0", "--seed", "4"});
  const std::string name = root + "/frame.dng";
  std::vector<float> rows[2];
  std::vector<float> expected[2];
  fs::file_time_type written;
  for (int k = 0; k < 2; ++k) {
    const std::string source = (k == 0 ? first : second) + "/light_000.dng";
    Opened alone = OpenWith(OpenStoredMosaic, source);
    ASSERT_FALSE(Failed(alone.failure));
    expected[k] = AllRows(alone.image);
    CloseStoredImage(&alone.image);
    WriteFileBytes(name, ReadFileBytes(source));
    // The second writing within the first's tick: the same modification time.
    if (k == 0) written = fs::last_write_time(name);
    fs::last_write_time(name, written);
    Opened opened = OpenWith(OpenStoredMosaic, name);
    ASSERT_FALSE(Failed(opened.failure));
    rows[k] = AllRows(opened.image);
    CloseStoredImage(&opened.image);
  }
  EXPECT_NE(expected[0], expected[1]);
  EXPECT_EQ(rows[0], expected[0]);
  EXPECT_EQ(rows[1], expected[1]);
}

// The first offset of a little-endian TIFF entry of tag, type SHORT or LONG.
std::size_t EntryOffset(const Bytes& bytes, std::uint16_t tag) {
  const std::uint32_t ifd = U32At(bytes, 4);
  const std::uint16_t count = static_cast<std::uint16_t>(bytes[ifd] | bytes[ifd + 1] << 8);
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::size_t entry = ifd + 2 + 12 * k;
    if ((bytes[entry] | bytes[entry + 1] << 8) == tag) return entry;
  }
  ADD_FAILURE() << "no tag " << tag;
  return 0;
}

void SetEntryValue(Bytes* bytes, std::uint16_t tag, std::uint32_t value) {
  const std::size_t entry = EntryOffset(*bytes, tag);
  const bool isShort = ((*bytes)[entry + 2] | (*bytes)[entry + 3] << 8) == 3;
  for (int k = 0; k < (isShort ? 2 : 4); ++k) (*bytes)[entry + 8 + k] = static_cast<std::uint8_t>(value >> (8 * k));
}

struct HostileCase {
  const char* name;
  const char* leaf;
  FileError error;
};

// Hostile and unusual raw files: each ends with its own message through
// the frames' one opening, never a crash (the sanitizers watch) nor an
// allocation beyond the file's size.
TEST_F(RawFiles, HostileAndUnsupportedRawFilesEndWithTheirMessage) {
  const std::string dng = Generate("dng", {"--format", "dng", "--lights", "1", "--darks", "0"});
  const Bytes good = ReadFileBytes(dng + "/light_000.dng");
  auto make = [&](const char* leaf, const Bytes& bytes) { WriteFileBytes(root + "/" + leaf, bytes); };
  make("empty.CR2", {});
  make("jpeg.CR2", {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0xFF, 0xD9});
  make("header.nef", Bytes(good.begin(), good.begin() + 64));
  make("half.dng", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)));
  Bytes huge = good;
  SetEntryValue(&huge, 256, 60000);
  SetEntryValue(&huge, 257, 60000);
  SetEntryValue(&huge, 50829, 0);  // ActiveArea's first value; the rest as it was
  make("huge.dng", huge);
  Bytes linear = good;
  SetEntryValue(&linear, 262, 34892);  // LinearRaw: one plane, no filter
  make("linear.dng", linear);
  Bytes oneColour = good;
  const std::size_t cfa = EntryOffset(oneColour, 33422);
  for (int k = 0; k < 4; ++k) oneColour[cfa + 8 + k] = 1;  // every photosite green
  make("green.dng", oneColour);
  const HostileCase cases[] = {
      {"zero-length", "empty.CR2", FileError::NotBmpOrIma},
      {"a JPEG named .CR2", "jpeg.CR2", FileError::NotBmpOrIma},
      {"the first bytes of a DNG", "header.nef", FileError::NotBmpOrIma},
      {"half a DNG", "half.dng", FileError::RawUnreadable},
      {"sizes beyond the file", "huge.dng", FileError::NotBmpOrIma},  // LibRaw's own check
      {"a linear DNG", "linear.dng", FileError::RawNotBayer},
      {"a filter of one colour", "green.dng", FileError::RawNotBayer},
  };
  // The fuzz target's way in, from bytes, decodes the good file as the file.
  RawMosaic fromBytes;
  RawMosaic fromFile;
  ASSERT_EQ(DecodeRawBytes(good.data(), static_cast<std::int64_t>(good.size()), &fromBytes), FileError::None);
  ASSERT_EQ(DecodeRawFile((dng + "/light_000.dng").c_str(), static_cast<std::int64_t>(good.size()), &fromFile),
            FileError::None);
  EXPECT_EQ(fromBytes.photosites, fromFile.photosites);
  EXPECT_EQ(fromBytes.photosites.size(), std::size_t{40 * 30});
  for (const HostileCase& test : cases) {
    SCOPED_TRACE(test.name);
    RawMosaic mosaic;
    const Bytes bytes = ReadFileBytes(root + "/" + test.leaf);
    EXPECT_EQ(DecodeRawBytes(bytes.data(), static_cast<std::int64_t>(bytes.size()), &mosaic), test.error);
    const std::string name = root + "/" + test.leaf;
    for (auto open : {OpenStoredImage, OpenStoredMosaic, OpenImaOrFits}) {
      StoredImage image;
      const Failure failure = open(name.c_str(), &image);
      if (open == OpenImaOrFits) {
        // The converters read it as an IMA without its magic: a raw file
        // LibRaw cannot decode keeps that reading's refusal.
        EXPECT_EQ(failure.error, FileError::Truncated);
      } else {
        EXPECT_EQ(failure.error, test.error) << FailureMessageFormat(failure.error);
      }
      EXPECT_EQ(failure.name, name);
      EXPECT_EQ(image.file, -1);
    }
  }
}

// The tools decode a run's raws beside its output and leave nothing there.
bool HoldsDecodings(const std::string& folder) {
  for (const std::string& leaf : ListFolder(folder)) {
    if (leaf.rfind(".bruts.", 0) == 0) return true;
  }
  return false;
}

// lumsum on a DNG night and on its raw Bayer FITS twin: the same bytes, the
// same message and status, with the thresholds, shifts and refused pixels
// the lists and options give; the decoded mosaics gone after each run, a
// failed one included.
TEST_F(RawFiles, LumsumStacksADngNightAsItsFitsTwin) {
  const std::vector<std::string> recipe = {"--lights", "5", "--darks", "3", "--hot", "12", "--cosmics", "6"};
  std::vector<std::string> fitsRecipe = recipe;
  fitsRecipe.insert(fitsRecipe.end(), {"--format", "bayer-bggr"});
  std::vector<std::string> dngRecipe = recipe;
  dngRecipe.insert(dngRecipe.end(), {"--format", "dng-bggr", "--black-level", "0"});
  const std::string fits = Generate("fits", fitsRecipe);
  const std::string dng = Generate("dng", dngRecipe);
  const std::vector<std::vector<std::string>> runs = {
      {"ListeImage.txt", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt", "40", "100", "-d", "stack.ima"},
      {"--rejection", "sigma", "ListeImage.txt", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt", "30", "90",
       "stack.ima"},
  };
  for (const std::vector<std::string>& run : runs) {
    const RunResult fromFits = RunProgram(LUMSUM_PATH, run, fits);
    const RunResult fromDng = RunProgram(LUMSUM_PATH, run, dng);
    EXPECT_EQ(fromFits.exitStatus, 1) << fromFits.output;
    EXPECT_EQ(fromDng.exitStatus, fromFits.exitStatus);
    EXPECT_EQ(fromDng.output, fromFits.output);
    for (const char* output : {"stack.ima", "mask.ima", "nbmoy.ima"}) {
      EXPECT_EQ(FileExists(dng + "/" + output), FileExists(fits + "/" + output)) << output;
      if (FileExists(fits + "/" + output)) {
        EXPECT_TRUE(ReadFileBytes(dng + "/" + output) == ReadFileBytes(fits + "/" + output)) << output;
      }
    }
    EXPECT_FALSE(HoldsDecodings(dng));
  }
  // A killed run's folder (its PID gone) is removed by the next run that decodes there.
  fs::create_directories(dng + "/.bruts.2147483647.0");
  WriteFileBytes(dng + "/.bruts.2147483647.0/0.fits", Bytes(2880, ' '));
  const RunResult after = RunProgram(LUMSUM_PATH, runs[0], dng);
  EXPECT_EQ(after.exitStatus, 1) << after.output;
  EXPECT_FALSE(HoldsDecodings(dng));
  // An output in a missing folder: the same message, which names the output.
  const std::vector<std::string> absent = {"ListeImage.txt", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt",
                                           "40", "100", "absent/stack.ima"};
  const RunResult fitsAbsent = RunProgram(LUMSUM_PATH, absent, fits);
  const RunResult dngAbsent = RunProgram(LUMSUM_PATH, absent, dng);
  EXPECT_EQ(fitsAbsent.output, "Impossible d'écrire absent/stack.ima\n");
  EXPECT_EQ(dngAbsent.output, fitsAbsent.output);
  EXPECT_EQ(dngAbsent.exitStatus, fitsAbsent.exitStatus);
  // A run that fails after its raws were decoded (a light missing) leaves no decoding either.
  WriteFileText(dng + "/broken.txt", "light_000.dng\nlight_001.dng\nmissing.dng\n");
  const RunResult failed =
      RunProgram(LUMSUM_PATH, {"broken.txt", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt", "40", "100",
                               "failed.ima"},
                 dng);
  EXPECT_NE(failed.exitStatus, 1);
  EXPECT_FALSE(HoldsDecodings(dng));
}

// lumalign on a DNG night and on its FITS twin: the same shifts, the same
// report but for the lights' names.
TEST_F(RawFiles, LumalignRegistersADngNightAsItsFitsTwin) {
  std::string outputs[2];
  std::string reports[2];
  const char* const formats[] = {"bayer-gbrg", "dng-gbrg"};
  for (int k = 0; k < 2; ++k) {
    const std::string folder = Generate(formats[k], {"--format", formats[k], "--lights", "4", "--darks", "2",
                                                     "--width", "160", "--height", "120", "--stars", "60"});
    const RunResult run =
        RunProgram(LUMALIGN_PATH, {"ListeImage.txt", "ListeDark.txt", "40", "100", "shifts.txt"}, folder);
    EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
    const Bytes shifts = ReadFileBytes(folder + "/shifts.txt");
    outputs[k] = std::string(shifts.begin(), shifts.end());
    reports[k] = run.output;
    for (const char* ending : {".fits", ".dng"}) {
      for (std::size_t at = reports[k].find(ending); at != std::string::npos; at = reports[k].find(ending)) {
        reports[k].erase(at, std::strlen(ending));
      }
    }
    EXPECT_FALSE(HoldsDecodings(folder));
  }
  EXPECT_FALSE(outputs[0].empty());
  EXPECT_EQ(outputs[1], outputs[0]);
  EXPECT_EQ(reports[1], reports[0]);
}

// The night folder of DNG frames and its FITS twin: lumnight keeps the same
// lights and stacks them to the same picture.
TEST_F(RawFiles, LumnightStacksADngNightAsItsFitsTwin) {
  for (const char* format : {"bayer-rggb", "dng-rggb"}) {
    const std::string folder = root + "/" + format;
    Generate(std::string("gen-") + format, {"--format", format, "--lights", "6", "--darks", "3", "--width", "160",
                                            "--height", "120", "--stars", "60"});
    for (const char* role : {"lights", "darks"}) fs::create_directories(folder + "/" + role);
    for (const auto& entry : fs::directory_iterator(root + "/gen-" + format)) {
      const std::string leaf = entry.path().filename().string();
      if (leaf.rfind("light_", 0) == 0) fs::rename(entry.path(), folder + "/lights/" + leaf);
      if (leaf.rfind("dark_", 0) == 0) fs::rename(entry.path(), folder + "/darks/" + leaf);
    }
    const RunResult night = RunProgram(LUMNIGHT_PATH, {format}, root);
    EXPECT_EQ(night.exitStatus, 0) << night.output << night.errors;
    EXPECT_NE(night.output.find("light_005"), std::string::npos) << night.output;
    EXPECT_FALSE(HoldsDecodings(folder));
  }
  // The lists and the registration lines name each light by its file, the
  // lists by its absolute name, in its night's folder.
  auto withoutEndings = [](const Bytes& bytes) {
    std::string text(bytes.begin(), bytes.end());
    for (const char* ending : {".fits", ".dng", "/bayer-rggb/", "/dng-rggb/"}) {
      for (std::size_t at = text.find(ending); at != std::string::npos; at = text.find(ending)) {
        text.erase(at, std::strlen(ending));
      }
    }
    return text;
  };
  // (stack.fits holds stack.ima's floats under a header dated by its writing.)
  for (const char* leaf : {"stack.ima", "stack.tif", "ListeRetenue.txt"}) {
    const std::string fitsFile = root + "/bayer-rggb/resultat/" + leaf;
    const std::string dngFile = root + "/dng-rggb/resultat/" + leaf;
    ASSERT_TRUE(FileExists(fitsFile)) << leaf;
    EXPECT_TRUE(withoutEndings(ReadFileBytes(fitsFile)) == withoutEndings(ReadFileBytes(dngFile))) << leaf;
  }
}

// A night of raw files with neither darks nor bias frames: the camera's
// black level is the offset taken off the lights, and a note says so; the
// same night whose files state no black level stacks that much higher.
TEST_F(RawFiles, WithoutDarksOrBiasTheBlackLevelIsTakenOff) {
  double medians[2][3] = {};
  const char* const levels[] = {"8", "0"};
  for (int k = 0; k < 2; ++k) {
    const std::string folder = root + "/nuit" + levels[k];
    Generate(std::string("gen") + levels[k], {"--format", "dng-rggb", "--lights", "4", "--darks", "0", "--width",
                                              "160", "--height", "120", "--stars", "60", "--black-level", levels[k]});
    fs::create_directories(folder + "/lights");
    for (const auto& entry : fs::directory_iterator(root + "/gen" + levels[k])) {
      const std::string leaf = entry.path().filename().string();
      if (leaf.rfind("light_", 0) == 0) fs::rename(entry.path(), folder + "/lights/" + leaf);
    }
    const RunResult night = RunProgram(LUMNIGHT_PATH, {"nuit" + std::string(levels[k])}, root);
    ASSERT_EQ(night.exitStatus, 0) << night.output << night.errors;
    EXPECT_EQ(night.errors, k == 0 ? "l'offset que disent les fichiers (PEDESTAL, OFFSET ou le niveau de noir d'un "
                                     "fichier brut) est soustrait : 8 ADU des lights\n"
                                   : "");
    const Bytes report = ReadFileBytes(folder + "/resultat/rapport.json");
    const std::string json(report.begin(), report.end());
    std::size_t at = json.find("\"background\"");
    for (int p = 0; p < 3 && at != std::string::npos; ++p) {
      at = json.find("\"median\": ", at + 1);
      if (at != std::string::npos) medians[k][p] = std::atof(json.c_str() + at + 10);
    }
  }
  for (int p = 0; p < 3; ++p) EXPECT_NEAR(medians[1][p] - medians[0][p], 8.0, 0.3) << p;
}

// fitsify keeps a raw file a mosaic (BAYERPAT, the capture's cards), which
// reads back as the raw file does (its rows from the top: the FITS twin's
// GBRG, named by its rows from the bottom of an even height, is RGGB); octify turns a DNG into the BMP of its
// FITS twin.
TEST_F(RawFiles, TheConvertersReadRawFiles) {
  const std::string fits = Generate("fits", {"--format", "bayer-gbrg", "--lights", "1", "--darks", "0"});
  const std::string dng = Generate("dng", {"--format", "dng-gbrg", "--lights", "1", "--darks", "0"});
  const RunResult converted = RunProgram(FITSIFY_PATH, {"light_000.dng", "mosaic.fits"}, dng);
  EXPECT_EQ(converted.exitStatus, 0) << converted.output;
  const Bytes written = ReadFileBytes(dng + "/mosaic.fits");
  const std::string header(written.begin(), written.begin() + std::min<std::size_t>(written.size(), 2880));
  for (const char* card : {"BAYERPAT= 'RGGB    '", "ROWORDER= 'TOP-DOWN'", "EXPTIME =                   60",
                           "ISOSPEED=                  800", "INSTRUME= 'skygen sample camera'",
                           "DATE-OBS= '2027-01-04T21:00:00'"}) {
    EXPECT_NE(header.find(card), std::string::npos) << card;
  }
  Opened back = OpenWith(OpenStoredMosaic, dng + "/mosaic.fits");
  Opened raw = OpenWith(OpenStoredMosaic, dng + "/light_000.dng");
  ASSERT_FALSE(Failed(back.failure));
  ASSERT_FALSE(Failed(raw.failure));
  EXPECT_TRUE(SameFilter(back.image.layout.filter, raw.image.layout.filter));
  EXPECT_EQ(AllRows(back.image), AllRows(raw.image));
  CloseStoredImage(&back.image);
  CloseStoredImage(&raw.image);
  const RunResult fromFits = RunProgram(OCTIFY_PATH, {"--auto", "light_000.fits", "picture.bmp"}, fits);
  const RunResult fromDng = RunProgram(OCTIFY_PATH, {"--auto", "light_000.dng", "picture.bmp"}, dng);
  EXPECT_EQ(fromFits.exitStatus, 1) << fromFits.output;
  EXPECT_EQ(fromDng.exitStatus, 1) << fromDng.output;
  EXPECT_TRUE(ReadFileBytes(dng + "/picture.bmp") == ReadFileBytes(fits + "/picture.bmp"));
  EXPECT_FALSE(HoldsDecodings(dng));
}

// Decoding a raw holds LibRaw's raw image and the visible area's copy, 2
// bytes a photosite each (4800 bytes for skygen's 40 x 30 DNG): on a
// machine that cannot hold them the tool ends with "Mémoire insuffisante"
// before LibRaw unpacks anything, and on one that can it converts the raw.
TEST_F(RawFiles, ARawWhoseDecodingPassesTheMachinesMemoryIsRefused) {
  const std::string dng = Generate("dng", {"--format", "dng", "--lights", "1", "--darks", "0"});
  const RunResult refused = RunOnPretendedMemory(4096, FITSIFY_PATH, {"light_000.dng", "mosaic.fits"}, dng);
  EXPECT_EQ(refused.output, "Mémoire insuffisante\n");
  EXPECT_EQ(refused.exitStatus, 255);
  EXPECT_EQ(refused.termSignal, 0);
  EXPECT_FALSE(fs::exists(dng + "/mosaic.fits"));
  EXPECT_FALSE(HoldsDecodings(dng));
  const RunResult converted = RunOnPretendedMemory(8192, FITSIFY_PATH, {"light_000.dng", "mosaic.fits"}, dng);
  EXPECT_EQ(converted.exitStatus, 0) << converted.output << converted.errors;
  EXPECT_TRUE(fs::exists(dng + "/mosaic.fits"));
}

}  // namespace
