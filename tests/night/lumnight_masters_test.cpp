// The masters lumnight keeps in its result folder (noir-maitre.fits,
// flat-maitre.fits, bias-maitre.fits) given back through --master-dark,
// --master-flat and --master-bias, to lumnight, lumsum and lumalign: the same
// calibration, hence the same stack byte for byte, on colour and raw Bayer
// nights; and the masters that cannot serve refused with the one message.
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A FITS float cube as the tools write it: the header's blocks, then three
// planes (red first) of rows from the bottom, big-endian floats.
struct FitsCube {
  std::size_t dataOffset = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

std::int32_t CardNumber(const Bytes& bytes, std::size_t card) {
  const std::string value(bytes.begin() + static_cast<std::ptrdiff_t>(card + 10),
                          bytes.begin() + static_cast<std::ptrdiff_t>(card + 30));
  return std::stoi(value);
}

FitsCube ReadCube(const Bytes& bytes) {
  FitsCube cube;
  for (std::size_t card = 0; card + 80 <= bytes.size(); card += 80) {
    const std::string keyword(bytes.begin() + static_cast<std::ptrdiff_t>(card),
                              bytes.begin() + static_cast<std::ptrdiff_t>(card + 8));
    if (keyword == "NAXIS1  ") cube.width = CardNumber(bytes, card);
    if (keyword == "NAXIS2  ") cube.height = CardNumber(bytes, card);
    if (keyword == "END     ") {
      cube.dataOffset = (card / 2880 + 1) * 2880;
      break;
    }
  }
  return cube;
}

// Where sample (plane, x, y), y from the top, lies in the file.
std::size_t SampleOffset(const FitsCube& cube, int plane, std::int32_t x, std::int32_t y) {
  const std::size_t stored = static_cast<std::size_t>(2 - plane);
  return cube.dataOffset +
         4 * ((stored * cube.height + static_cast<std::size_t>(cube.height - 1 - y)) * cube.width + x);
}

float SampleAt(const Bytes& bytes, std::size_t offset) {
  const std::uint32_t bits = (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
                             (std::uint32_t{bytes[offset + 2]} << 8) | std::uint32_t{bytes[offset + 3]};
  float value = 0.0f;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

void StoreSample(Bytes* bytes, std::size_t offset, float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  for (int k = 0; k < 4; ++k) (*bytes)[offset + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(bits >> (24 - 8 * k));
}

// A FITS file's DATE card, the moment it was written, blanked, so that two runs' files compare.
// A FITS file's cards but DATE (the time of writing) and HISTORY (which says
// how the masters came, from frames or from files), then its data.
std::string WithoutDate(const std::string& path) {
  const std::string bytes = FileText(path);
  std::string kept;
  std::size_t card = 0;
  for (; card + 80 <= bytes.size(); card += 80) {
    if (bytes.compare(card, 10, "DATE    = ") == 0 || bytes.compare(card, 8, "HISTORY ") == 0) continue;
    kept += bytes.substr(card, 80);
    if (bytes.compare(card, 8, "END     ") == 0) break;
  }
  const std::size_t data = (card / 2880 + 1) * 2880;
  return data < bytes.size() ? kept + bytes.substr(data) : kept;
}

struct NightMasters : ::testing::Test {
  std::string root;
  std::string night;
  void SetUp() override {
    root = MakeTempDir();
    night = root + "/nuit";
    fs::create_directories(night);
  }
  void TearDown() override { RemoveTree(root); }

  void Generate(const std::vector<std::string>& recipe) {
    fs::remove_all(night);
    fs::remove_all(root + "/gen");
    fs::create_directories(night);
    const RunResult made = GenerateNight(SKYGEN_PATH, root, recipe, night);
    ASSERT_EQ(made.exitStatus, 0) << made.output << made.errors;
  }
  RunResult Lumnight(const std::vector<std::string>& arguments) const {
    return RunProgram(LUMNIGHT_PATH, arguments, root);
  }
  RunResult Lumsum(const std::vector<std::string>& arguments) const {
    return RunProgram(LUMSUM_PATH, arguments, night);
  }
  std::string Result(const std::string& leaf) const { return night + "/resultat/" + leaf; }
};

// The night's thresholds, from its first line.
void ReadThresholds(const std::string& output, int* threshold, int* veryHot) {
  const std::string first = Lines(output)[0];
  ASSERT_EQ(std::sscanf(first.substr(first.find("ValeurSeuil")).c_str(), "ValeurSeuil %d, ValeurVeryHotPixel %d",
                        threshold, veryHot),
            2)
      << first;
}

// The masters a night's rapport.json names, as Python's json module reads
// them: "master_dark master_flat master_bias", None for one not given.
std::string ReportedMasters(const std::string& report) {
  const std::string check =
      "import json, sys\n"
      "report = json.load(open(sys.argv[1], encoding='utf-8'))\n"
      "print(report['master_dark'], report['master_flat'], report['master_bias'])\n";
  const RunResult read = RunProgram("/usr/bin/python3", {"-c", check, report}, ".");
  return read.exitStatus == 0 ? read.output : read.errors;
}

std::vector<std::string> Joined(std::vector<std::string> first, const std::vector<std::string>& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

// Each night stacked from its frames, then again from the masters its first
// run kept: lumnight's stack and lumsum's stack, masters and weights (-d)
// are the same bytes. The master dark is the darks' mean before any
// threshold: the generator's hot pixels keep their levels, no defect marker
// is in it.
TEST_F(NightMasters, AStackFromTheKeptMastersIsTheStackFromTheFrames) {
  struct Case {
    const char* what;
    std::vector<std::string> recipe;
    std::vector<std::string> nightOptions;
    std::vector<std::string> masters;  // the result folder's masters, by their options
    std::vector<std::string> frameOptions;  // lumsum's lists of the frames the masters replace
    bool mosaic;  // a raw Bayer night
  };
  const Case cases[] = {
      {"colour FITS with flats and flat darks",
       {"--lights", "6", "--darks", "3", "--flats", "3", "--flat-darks", "2", "--vignetting", "0.3", "--format",
        "fits", "--seed", "7"},
       {},
       {"--master-dark", "noir-maitre.fits", "--master-flat", "flat-maitre.fits"},
       {"--flats", "resultat/ListeFlat.txt", "--flat-darks", "resultat/ListeDarkFlat.txt"},
       false},
      {"raw Bayer with flats and a dark scaled from bias frames",
       {"--lights", "6", "--darks", "3", "--flats", "3", "--bias", "3", "--dark-exposure", "2", "--format",
        "bayer-gbrg", "--seed", "8"},
       {"--dark-scale", "auto"},
       {"--master-dark", "noir-maitre.fits", "--master-flat", "flat-maitre.fits", "--master-bias",
        "bias-maitre.fits"},
       {"--flats", "resultat/ListeFlat.txt", "--flat-darks", "resultat/ListeDarkFlat.txt", "--bias",
        "resultat/ListeBias.txt"},
       true},
      {"8-bit BMP darks alone",
       {"--lights", "5", "--darks", "4", "--format", "bmp", "--seed", "9"},
       {},
       {"--master-dark", "noir-maitre.fits"},
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Generate(Joined({"--width", "200", "--height", "150"}, c.recipe));
    const RunResult built = Lumnight(Joined(c.nightOptions, {"nuit"}));
    ASSERT_EQ(built.exitStatus, 0) << built.output << built.errors;
    int threshold = 0;
    int veryHot = 0;
    ReadThresholds(built.output, &threshold, &veryHot);
    std::string kept;
    std::vector<std::string> givenMasters;  // the options with the masters' names from the working folder
    for (std::size_t k = 0; k + 1 < c.masters.size(); k += 2) {
      kept += " " + c.masters[k + 1];
      EXPECT_TRUE(FileExists(Result(c.masters[k + 1]))) << c.masters[k + 1];
      givenMasters.push_back(c.masters[k]);
      givenMasters.push_back("nuit/resultat/" + c.masters[k + 1]);
    }
    const std::string summary = Lines(built.output).back();
    EXPECT_TRUE(EndsWith(summary, "rapport.json" + kept)) << summary;

    const Bytes dark = ReadFileBytes(Result("noir-maitre.fits"));
    const FitsCube cube = ReadCube(dark);
    ASSERT_EQ(cube.width, 200);
    ASSERT_EQ(cube.height, 150);
    ASSERT_EQ(dark.size(), cube.dataOffset + ((12u * 200 * 150 + 2879) / 2880) * 2880);
    float highest = 0.0f;
    int markers = 0;
    // The planes that hold a level at each place of the 2 x 2 cell: one on a mosaic, three otherwise.
    int planesHeld[2][2][3] = {};
    for (int p = 0; p < 3; ++p) {
      for (std::int32_t y = 0; y < cube.height; ++y) {
        for (std::int32_t x = 0; x < cube.width; ++x) {
          const float level = SampleAt(dark, SampleOffset(cube, p, x, y));
          highest = std::max(highest, level);
          if (level == 32756.0f) ++markers;
          if (level != 0.0f) planesHeld[y & 1][x & 1][p] = 1;
        }
      }
    }
    int photositePlane[2][2] = {};
    for (int k = 0; k < 4; ++k) {
      const int* held = planesHeld[k / 2][k % 2];
      EXPECT_EQ(held[0] + held[1] + held[2], c.mosaic ? 1 : 3) << "a mosaic's photosite holds its own colour alone";
      photositePlane[k / 2][k % 2] = held[1] != 0 ? 1 : held[2] != 0 ? 2 : 0;
    }
    EXPECT_GT(highest, static_cast<float>(threshold));
    EXPECT_EQ(markers, 0);

    // lumnight again, from the masters, into another folder.
    const RunResult again = Lumnight(Joined(Joined(c.nightOptions, givenMasters), {"--out", "encore", "nuit"}));
    ASSERT_EQ(again.exitStatus, 0) << again.output << again.errors;
    EXPECT_TRUE(Contains(again.errors, "--master-dark nuit/resultat/noir-maitre.fits : les images de darks/ ne sont "
                                       "pas lues (" +
                                           std::string(c.recipe[3]) + "), le maître les remplace"))
        << again.errors;
    // The reports name the masters the night was calibrated with, by the
    // absolute names the run read them by; the first run's name none.
    const std::string taken = fs::canonical(night).string() + "/resultat/";
    const std::map<std::string, std::string> kinds = {
        {"--master-dark", "noir maître "}, {"--master-flat", "flat maître "}, {"--master-bias", "offset maître "}};
    std::map<std::string, std::string> reported = {
        {"--master-dark", "None"}, {"--master-flat", "None"}, {"--master-bias", "None"}};
    std::string mastersLine = "Maîtres fournis : ";
    for (std::size_t k = 0; k + 1 < c.masters.size(); k += 2) {
      mastersLine += (k == 0 ? "" : ", ") + kinds.at(c.masters[k]) + taken + c.masters[k + 1];
      reported[c.masters[k]] = taken + c.masters[k + 1];
    }
    ASSERT_GE(Lines(again.output).size(), 2u);
    EXPECT_EQ(Lines(again.output)[1], mastersLine);
    EXPECT_FALSE(Contains(built.output, "Maîtres fournis")) << built.output;
    EXPECT_EQ(FileText(root + "/encore/rapport.txt"), again.output);
    EXPECT_EQ(StrictJsonFault(root + "/encore/rapport.json"), "");
    EXPECT_EQ(ReportedMasters(root + "/encore/rapport.json"),
              reported["--master-dark"] + " " + reported["--master-flat"] + " " + reported["--master-bias"] + "\n");
    EXPECT_EQ(ReportedMasters(Result("rapport.json")), "None None None\n");
    EXPECT_TRUE(ReadFileBytes(root + "/encore/stack.ima") == ReadFileBytes(Result("stack.ima")));
    EXPECT_TRUE(ReadFileBytes(root + "/encore/stack.tif") == ReadFileBytes(Result("stack.tif")));
    EXPECT_TRUE(WithoutDate(root + "/encore/stack.fits") == WithoutDate(Result("stack.fits")));
    EXPECT_EQ(FileText(root + "/encore/ListeDark.txt"), "");
    for (const char* leaf : {"noir-maitre.fits", "flat-maitre.fits", "bias-maitre.fits", "ListeFlat.txt"}) {
      EXPECT_FALSE(FileExists(root + "/encore/" + leaf)) << leaf;
    }

    // lumsum on the result folder's lists, from the frames then from the masters.
    std::string darkShifts;
    for (std::size_t k = 0; k < Lines(FileText(Result("ListeDark.txt"))).size(); ++k) darkShifts += "0 0\n";
    WriteFileText(night + "/OffSetDark.txt", darkShifts);
    WriteFileText(night + "/vide.txt", "");
    const std::vector<std::string> scale =
        c.nightOptions.empty() ? std::vector<std::string>{} : std::vector<std::string>{"--dark-scale", "auto"};
    const std::vector<std::string> thresholds = {std::to_string(threshold), std::to_string(veryHot), "-d", "pile.ima"};
    const RunResult fromFrames =
        Lumsum(Joined(Joined(Joined(c.frameOptions, scale), {"resultat/ListeRetenue.txt", "resultat/OffSetImage.txt",
                                                             "resultat/ListeDark.txt", "OffSetDark.txt"}),
                      thresholds));
    ASSERT_EQ(fromFrames.exitStatus, 1) << fromFrames.output << fromFrames.errors;
    std::map<std::string, Bytes> written;
    for (const char* leaf : {"pile.ima", "mask.ima", "flat.ima", "nbmoy.ima"}) {
      if (FileExists(night + "/" + leaf)) written[leaf] = ReadFileBytes(night + "/" + leaf);
      fs::remove(night + "/" + leaf);
    }
    EXPECT_EQ(written.count("flat.ima"), c.frameOptions.empty() ? 0u : 1u);
    std::vector<std::string> masters;
    for (std::size_t k = 0; k + 1 < c.masters.size(); k += 2) {
      masters.push_back(c.masters[k]);
      masters.push_back("resultat/" + c.masters[k + 1]);
    }
    const RunResult fromMasters = Lumsum(Joined(
        Joined(Joined(masters, scale), {"resultat/ListeRetenue.txt", "resultat/OffSetImage.txt", "vide.txt", "vide.txt"}),
        thresholds));
    ASSERT_EQ(fromMasters.exitStatus, 1) << fromMasters.output << fromMasters.errors;
    for (const auto& [leaf, bytes] : written) EXPECT_TRUE(ReadFileBytes(night + "/" + leaf) == bytes) << leaf;

    // A master's dark list that names frames is not read: a note says so, the stack is the same.
    const RunResult bothGiven = Lumsum(Joined(
        Joined(Joined(masters, scale),
               {"resultat/ListeRetenue.txt", "resultat/OffSetImage.txt", "resultat/ListeDark.txt", "OffSetDark.txt"}),
        thresholds));
    ASSERT_EQ(bothGiven.exitStatus, 1) << bothGiven.output << bothGiven.errors;
    EXPECT_TRUE(Contains(bothGiven.errors, "--master-dark resultat/noir-maitre.fits : les images de "
                                           "resultat/ListeDark.txt ne sont pas lues (" +
                                               std::string(c.recipe[3]) + "), le maître les remplace\n"))
        << bothGiven.errors;
    EXPECT_TRUE(ReadFileBytes(night + "/pile.ima") == written["pile.ima"]);

    // lumalign's shifts from the masters are those from the frames.
    const std::vector<std::string> aligned = {std::to_string(threshold), std::to_string(veryHot), "decalages.txt",
                                              "retenues.txt"};
    const RunResult alignedFrames = RunProgram(
        LUMALIGN_PATH,
        Joined(Joined(Joined(c.frameOptions, scale), {"resultat/ListeImage.txt", "resultat/ListeDark.txt"}), aligned),
        night);
    ASSERT_EQ(alignedFrames.exitStatus, 0) << alignedFrames.output << alignedFrames.errors;
    const std::string shifts = FileText(night + "/decalages.txt") + FileText(night + "/retenues.txt");
    const RunResult alignedMasters = RunProgram(
        LUMALIGN_PATH, Joined(Joined(Joined(masters, scale), {"resultat/ListeImage.txt", "vide.txt"}), aligned), night);
    ASSERT_EQ(alignedMasters.exitStatus, 0) << alignedMasters.output << alignedMasters.errors;
    EXPECT_EQ(FileText(night + "/decalages.txt") + FileText(night + "/retenues.txt"), shifts);

    if (!c.mosaic) continue;
    // A master from elsewhere that holds numbers in a photosite's other
    // colours: on a mosaic only each photosite's own colour is read.
    Bytes filled = dark;
    for (int p = 0; p < 3; ++p) {
      for (std::int32_t y = 0; y < cube.height; ++y) {
        for (std::int32_t x = 0; x < cube.width; ++x) {
          if (p != photositePlane[y & 1][x & 1]) StoreSample(&filled, SampleOffset(cube, p, x, y), 5000.0f);
        }
      }
    }
    WriteFileBytes(night + "/rempli.fits", filled);
    std::vector<std::string> filledMasters = masters;
    filledMasters[1] = "rempli.fits";
    const RunResult fromFilled = Lumsum(Joined(
        Joined(Joined(filledMasters, scale), {"resultat/ListeRetenue.txt", "resultat/OffSetImage.txt", "vide.txt", "vide.txt"}),
        thresholds));
    ASSERT_EQ(fromFilled.exitStatus, 1) << fromFilled.output << fromFilled.errors;
    EXPECT_TRUE(ReadFileBytes(night + "/pile.ima") == written["pile.ima"]);
  }
}

// A master of another size than the lights, a file that is no image, a
// missing one: each option's master is refused with the one message naming
// it, before anything is written; a master bias without a dark scale is a
// refused command line.
TEST_F(NightMasters, MastersThatCannotServeAreRefusedWithOneMessage) {
  Generate({"--width", "160", "--height", "120", "--lights", "3", "--darks", "2", "--bias", "2", "--format", "ima"});
  WriteFileBytes(night + "/petit.ima", EncodeIma(MakeImaPixels(80, 60)));
  WriteFileText(night + "/texte.fits", "ceci n'est pas une image\n");
  WriteFileText(night + "/vide.txt", "");
  WriteFileText(night + "/images.txt", "lights/light_000.ima\nlights/light_001.ima\n");
  WriteFileText(night + "/decalages.txt", "0 0\n0 0\n");
  struct Case {
    const char* file;
    std::string message;
  };
  const Case cases[] = {
      {"petit.ima", " n'a pas la taille des images : 80 × 60 pixels, les images 160 × 120\n"},
      {"texte.fits", " n'est pas un fichier BMP ou IMA\n"},
      {"absent.fits", ""},
  };
  for (const char* option : {"--master-dark", "--master-flat", "--master-bias"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(option) + " " + c.file);
      const std::string inNight = std::string("nuit/") + c.file;
      const std::string message = c.message.empty() ? "Fichier introuvable : " + inNight + "\n" : inNight + c.message;
      const bool bias = std::strcmp(option, "--master-bias") == 0;
      const std::vector<std::string> scale =
          bias ? std::vector<std::string>{"--dark-scale", "1"} : std::vector<std::string>{};
      const RunResult stacked = Lumnight(Joined({option, inNight}, Joined(scale, {"nuit"})));
      EXPECT_EQ(stacked.exitStatus, 2);
      EXPECT_EQ(stacked.output, message);
      EXPECT_FALSE(fs::exists(Result("stack.ima")));
      const std::string given = c.file;
      const RunResult summed = Lumsum(Joined({option, given}, Joined(scale, {"images.txt", "decalages.txt", "vide.txt",
                                                                        "vide.txt", "20", "60", "pile.ima"})));
      EXPECT_EQ(summed.exitStatus, 255);
      const std::string expected =
          c.message.empty() ? "Fichier introuvable : " + given + "\n" : given + c.message;
      EXPECT_EQ(summed.output, expected);
      EXPECT_FALSE(FileExists(night + "/pile.ima"));
    }
  }
  const RunResult refused = Lumnight({"--master-bias", "nuit/petit.ima", "nuit"});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.errors, "lumnight : --master-bias demande --dark-scale : sans elle, le noir maître contient déjà "
                          "l'offset\n");
  const RunResult summed = Lumsum({"--master-bias", "petit.ima", "images.txt", "decalages.txt", "vide.txt",
                                   "vide.txt", "20", "60", "pile.ima"});
  EXPECT_EQ(summed.exitStatus, 1);
  EXPECT_TRUE(Contains(summed.errors, "lumsum : --master-bias demande --dark-scale")) << summed.errors;
}

}  // namespace
