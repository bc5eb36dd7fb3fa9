// The built lumalign end to end, on nights that skygen writes and on lists
// and frames the tests write: the report, the shift list read back by
// lumsum, the kept-frames list, and every refusal's message and exit status
// with no file of the folder created or changed.
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

const std::string UsageText =
    "\nlumalign [ListeImage.txt] [ListeDark.txt] [ValeurSeuil] [ValeurVeryHotPixel] [OffSetImage.txt]\n"
    "\n ou \n\n"
    "lumalign [ListeImage.txt] [ListeDark.txt] [ValeurSeuil] [ValeurVeryHotPixel] [OffSetImage.txt] "
    "[ListeRetenue.txt]\n"
    "\n Format d'image: BMP, IMA ou FITS \n\n";

// A small night of four lights (the third, with --blank, shows no source) and two darks.
struct NightTest : ::testing::Test {
  std::string folder;
  void SetUp() override {
    folder = MakeTempDir();
    RunResult made = RunProgram(SKYGEN_PATH,
                                {"--out", folder, "--width", "320", "--height", "240", "--lights", "4", "--darks",
                                 "2", "--blank", "2"},
                                folder);
    ASSERT_EQ(made.exitStatus, 0) << made.output << made.errors;
  }
  void TearDown() override { RemoveTree(folder); }
  std::string PathOf(const std::string& name) const { return folder + "/" + name; }
  RunResult Lumalign(const std::vector<std::string>& arguments) const {
    return RunProgram(LUMALIGN_PATH, arguments, folder);
  }
};

std::vector<std::pair<double, double>> ShiftPairs(const std::string& text) {
  std::vector<std::pair<double, double>> pairs;
  std::istringstream in(text);
  double dx = 0;
  double dy = 0;
  while (in >> dx >> dy) pairs.emplace_back(dx, dy);
  return pairs;
}

// Without a list of kept frames, the frame that cannot be registered ends the
// run; with one, it is left out and the others are registered.
TEST_F(NightTest, TheFrameWithoutStarsEndsTheRunWithoutAKeptList) {
  WriteFileText(PathOf("shifts.txt"), "old\n");
  const std::vector<std::string> before = ListFolder(folder);
  const RunResult run = Lumalign({"ListeImage.txt", "ListeDark.txt", "40", "100", "shifts.txt"});
  EXPECT_EQ(run.exitStatus, 255);
  EXPECT_EQ(run.errors, "");
  const std::vector<std::string> lines = Lines(run.output);
  ASSERT_EQ(lines.size(), 3u) << run.output;
  EXPECT_EQ(lines[2], "light_002.ima : impossible à recaler, moins de 3 étoiles trouvées");
  EXPECT_EQ(FileText(PathOf("shifts.txt")), "old\n");
  EXPECT_EQ(ListFolder(folder), before);
}

TEST_F(NightTest, AKeptListLeavesTheFrameOutAndLumsumStacksTheOthers) {
  const RunResult run = Lumalign({"ListeImage.txt", "ListeDark.txt", "40", "100", "shifts.txt", "kept.txt"});
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_EQ(run.errors, "");
  const std::vector<std::string> lines = Lines(run.output);
  ASSERT_EQ(lines.size(), 5u) << run.output;
  EXPECT_EQ(lines[0].rfind("light_000.ima : ", 0), 0u);
  EXPECT_NE(lines[0].find(" étoiles, référence, dx 0.0000 dy 0.0000, FWHM "), std::string::npos);
  EXPECT_EQ(lines[2].rfind("light_002.ima : écartée, moins de 3 étoiles trouvées (", 0), 0u) << lines[2];
  EXPECT_NE(lines[3].find(" appariées, dx "), std::string::npos);
  EXPECT_EQ(lines[4], "Images recalées : 3 sur 4");
  EXPECT_EQ(FileText(PathOf("kept.txt")), "light_000.ima\nlight_001.bmp\nlight_003.bmp\n");

  // The generator's list holds the true shifts of all four frames.
  const auto truth = ShiftPairs(FileText(PathOf("OffSetImage.txt")));
  const auto measured = ShiftPairs(FileText(PathOf("shifts.txt")));
  ASSERT_EQ(truth.size(), 4u);
  ASSERT_EQ(measured.size(), 3u);
  EXPECT_EQ(measured[0], std::make_pair(0.0, 0.0));
  const std::size_t keptFrames[] = {0, 1, 3};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_NEAR(measured[k].first, truth[keptFrames[k]].first, 0.1) << k;
    EXPECT_NEAR(measured[k].second, truth[keptFrames[k]].second, 0.1) << k;
  }

  const RunResult stacked = RunProgram(
      LUMSUM_PATH, {"kept.txt", "shifts.txt", "ListeDark.txt", "OffSetDark.txt", "40", "100", "stack.ima"}, folder);
  EXPECT_EQ(stacked.exitStatus, 1);
  EXPECT_EQ(stacked.output, "");
  EXPECT_TRUE(FileExists(PathOf("stack.ima")));
}

// The shifts are written with enough digits to read back as the floats measured.
TEST_F(NightTest, ShiftsAreWrittenWithNineSignificantDigits) {
  const RunResult run = Lumalign({"ListeImage.txt", "ListeDark.txt", "40", "100", "shifts.txt", "kept.txt"});
  ASSERT_EQ(run.exitStatus, 0);
  std::istringstream in(FileText(PathOf("shifts.txt")));
  std::string dx;
  std::string dy;
  in >> dx >> dy >> dx >> dy;
  const float value = std::strtof(dx.c_str(), nullptr);
  char again[32];
  std::snprintf(again, sizeof again, "%.9g", static_cast<double>(value));
  EXPECT_EQ(dx, again);
  EXPECT_GT(dx.size(), 6u);
}

// A night without rotation registered with --rotation: every angle is
// written as 0, within the measure's noise, so that lumsum --rotation takes
// the unturned path and stacks the same bits as from the list of pairs.
TEST_F(NightTest, UnturnedLightsGetAngleZeroAndStackAsThePairs) {
  const RunResult turned =
      Lumalign({"--rotation", "ListeImage.txt", "ListeDark.txt", "40", "100", "rot.txt", "kept_rot.txt"});
  ASSERT_EQ(turned.exitStatus, 0) << turned.output;
  const RunResult pairs = Lumalign({"ListeImage.txt", "ListeDark.txt", "40", "100", "pairs.txt", "kept.txt"});
  ASSERT_EQ(pairs.exitStatus, 0) << pairs.output;
  ASSERT_EQ(FileText(PathOf("kept_rot.txt")), FileText(PathOf("kept.txt")));
  const std::vector<std::string> triples = Lines(FileText(PathOf("rot.txt")));
  const std::vector<std::string> doubles = Lines(FileText(PathOf("pairs.txt")));
  ASSERT_EQ(triples.size(), 3u);
  ASSERT_EQ(doubles.size(), 3u);
  for (std::size_t k = 0; k < triples.size(); ++k) EXPECT_EQ(triples[k], doubles[k] + " 0") << k;

  const RunResult fromTriples = RunProgram(
      LUMSUM_PATH, {"--rotation", "kept.txt", "rot.txt", "ListeDark.txt", "OffSetDark.txt", "40", "100", "t.ima"},
      folder);
  const RunResult fromPairs = RunProgram(
      LUMSUM_PATH, {"kept.txt", "pairs.txt", "ListeDark.txt", "OffSetDark.txt", "40", "100", "p.ima"}, folder);
  EXPECT_EQ(fromTriples.exitStatus, 1) << fromTriples.errors;
  EXPECT_EQ(fromPairs.exitStatus, 1) << fromPairs.errors;
  EXPECT_EQ(fromTriples.errors, fromPairs.errors);
  EXPECT_TRUE(ReadFileBytes(PathOf("t.ima")) == ReadFileBytes(PathOf("p.ima")));
}

TEST_F(NightTest, TheReferenceWithoutStarsEndsTheRunEvenWithAKeptList) {
  WriteFileText(PathOf("lights.txt"), "light_002.ima light_000.ima\n");
  const std::vector<std::string> before = ListFolder(folder);
  const RunResult run = Lumalign({"lights.txt", "ListeDark.txt", "40", "100", "shifts.txt", "kept.txt"});
  EXPECT_EQ(run.exitStatus, 255);
  EXPECT_EQ(run.output, "light_002.ima : image de référence inutilisable, moins de 3 étoiles trouvées\n");
  EXPECT_EQ(ListFolder(folder), before);
}

// A master dark at or above ValeurSeuil everywhere leaves no pixel to find a star on: said so, not "too few stars".
TEST_F(NightTest, AThresholdRefusingEveryPixelIsToldAsSuch) {
  ImaPixels bright = MakeImaPixels(320, 240);
  for (float& sample : bright.samples) sample = 50.0f;
  WriteFileBytes(PathOf("bright_dark.ima"), EncodeIma(bright));
  WriteFileText(PathOf("bright_darks.txt"), "bright_dark.ima\n");
  const std::vector<std::string> before = ListFolder(folder);
  for (const char* kept : {"", "kept.txt"}) {
    std::vector<std::string> arguments = {"ListeImage.txt", "bright_darks.txt", "40", "100", "shifts.txt"};
    if (*kept != '\0') arguments.push_back(kept);
    const RunResult run = Lumalign(arguments);
    EXPECT_EQ(run.exitStatus, 255);
    EXPECT_EQ(run.output,
              "light_000.ima : image de référence inutilisable, ValeurSeuil refuse tous les pixels (le noir maître, "
              "tronqué, l'atteint partout), aucune étoile ne peut être vue\n");
    EXPECT_EQ(ListFolder(folder), before);
  }
  // One pixel let in: the reference has too few stars, as before.
  ImaSample(&bright, 0, 5, 5) = ImaSample(&bright, 1, 5, 5) = ImaSample(&bright, 2, 5, 5) = 0.0f;
  WriteFileBytes(PathOf("bright_dark.ima"), EncodeIma(bright));
  EXPECT_EQ(Lumalign({"ListeImage.txt", "bright_darks.txt", "40", "100", "shifts.txt"}).output,
            "light_000.ima : image de référence inutilisable, moins de 3 étoiles trouvées\n");
}

TEST_F(NightTest, AnEmptyDarkListMeansNoSubtraction) {
  WriteFileText(PathOf("nodarks.txt"), "");
  WriteFileText(PathOf("lights.txt"), "light_000.ima light_001.bmp\n");
  const RunResult run = Lumalign({"lights.txt", "nodarks.txt", "40", "100", "shifts.txt"});
  ASSERT_EQ(run.exitStatus, 0) << run.output;
  const auto truth = ShiftPairs(FileText(PathOf("OffSetImage.txt")));
  const auto measured = ShiftPairs(FileText(PathOf("shifts.txt")));
  ASSERT_EQ(measured.size(), 2u);
  EXPECT_NEAR(measured[1].first, truth[1].first, 0.1);
  EXPECT_NEAR(measured[1].second, truth[1].second, 0.1);
}

// The shift list and the kept list remove the named temporary files that a
// run killed between its two renames left of them.
TEST_F(NightTest, BothOutputsRemoveTheTemporariesOfEndedRuns) {
  WriteFileText(PathOf("lights.txt"), "light_000.ima light_001.bmp\n");
  for (const char* name : {"shifts.txt.ecriture.2147483646.0", "kept.txt.ecriture.2147483646.3"}) {
    WriteFileText(PathOf(name), "partial");
  }
  ASSERT_EQ(Lumalign({"lights.txt", "ListeDark.txt", "40", "100", "shifts.txt", "kept.txt"}).exitStatus, 0);
  for (const std::string& name : ListFolder(folder)) EXPECT_EQ(name.find(".ecriture."), std::string::npos) << name;
}

// Lists through pipes (the shell's "<(...)"), which the run reads once and
// keeps, register as the same lists in files; a dark list that is a FIFO
// nobody writes is an empty one, never waited for.
TEST_F(NightTest, PipedListsRegisterAsTheirFilesAndAnUnwrittenFifoIsEmpty) {
  WriteFileText(PathOf("lights.txt"), "light_000.ima light_001.bmp light_003.bmp\n");
  ASSERT_EQ(Lumalign({"lights.txt", "ListeDark.txt", "40", "100", "plain.txt", "kept.txt"}).exitStatus, 0);
  const RunResult piped = RunProgram(
      "/bin/bash",
      {"-c", "exec /usr/bin/timeout 20 \"$0\" <(cat lights.txt) <(cat ListeDark.txt) 40 100 piped.txt pkept.txt",
       LUMALIGN_PATH},
      folder);
  ASSERT_EQ(piped.exitStatus, 0) << piped.output << piped.errors;
  EXPECT_EQ(FileText(PathOf("piped.txt")), FileText(PathOf("plain.txt")));
  EXPECT_EQ(FileText(PathOf("pkept.txt")), FileText(PathOf("kept.txt")));

  WriteFileText(PathOf("nodarks.txt"), "");
  ASSERT_EQ(mkfifo(PathOf("fifo.txt").c_str(), 0600), 0);
  const RunResult empty = Lumalign({"lights.txt", "nodarks.txt", "40", "100", "empty.txt"});
  const RunResult fifo =
      RunProgram("/usr/bin/timeout", {"20", LUMALIGN_PATH, "lights.txt", "fifo.txt", "40", "100", "fifo_shifts.txt"},
                 folder);
  ASSERT_EQ(fifo.exitStatus, 0) << fifo.output << fifo.errors;
  EXPECT_EQ(fifo.output, empty.output);
  EXPECT_EQ(FileText(PathOf("fifo_shifts.txt")), FileText(PathOf("empty.txt")));
}

// The night's IMA frames again as 16-bit FITS cubes of 64 times the values,
// as a 16-bit camera would give them: stars far above 255 are no saturated
// stars there (only 65535 is), so the shifts are those of the IMA frames.
TEST_F(NightTest, SixteenBitFitsFramesRegisterAsTheirImaFrames) {
  if (std::system("/usr/bin/python3 -c 'import astropy.io.fits, numpy' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "/usr/bin/python3 has no astropy and numpy";
  }
  const char* script = R"(
import struct, sys
import numpy as np
from astropy.io import fits
for name in sys.argv[1:]:
    data = open(name, "rb").read()
    if data[:2] == b"BM":
        width, height = struct.unpack_from("<ii", data, 18)
        offset = struct.unpack_from("<I", data, 10)[0]
        stride = 3 * width + width % 4
        rows = np.frombuffer(data, dtype=np.uint8, count=stride * height, offset=offset).reshape(height, stride)
        samples = rows[:, :3 * width].reshape(height, width, 3).astype(np.float64)
    else:
        width, height = struct.unpack_from("<ii", data, 3)
        samples = np.frombuffer(data, dtype="<f4", count=width * height * 3, offset=11).reshape(height, width, 3)
    cube = np.ascontiguousarray(samples[:, :, ::-1].transpose(2, 0, 1) * 64).astype(np.uint16)
    fits.PrimaryHDU(cube).writeto(name[:-4] + ".fits")
)";
  const std::vector<std::string> lights = {"light_000.ima", "light_001.bmp", "light_003.bmp"};
  const std::vector<std::string> darks = {"dark_000.ima", "dark_001.bmp"};
  std::vector<std::string> arguments = {"-c", script};
  std::string lightList;
  std::string darkList;
  std::string fitsLights;
  std::string fitsDarks;
  for (const std::string& name : lights) {
    arguments.push_back(name);
    lightList += name + "\n";
    fitsLights += name.substr(0, name.size() - 4) + ".fits\n";
  }
  for (const std::string& name : darks) {
    arguments.push_back(name);
    darkList += name + "\n";
    fitsDarks += name.substr(0, name.size() - 4) + ".fits\n";
  }
  const RunResult made = RunProgram("/usr/bin/python3", arguments, folder);
  ASSERT_EQ(made.exitStatus, 0) << made.errors;
  WriteFileText(PathOf("lights.txt"), lightList);
  WriteFileText(PathOf("darks.txt"), darkList);
  WriteFileText(PathOf("fits_lights.txt"), fitsLights);
  WriteFileText(PathOf("fits_darks.txt"), fitsDarks);
  ASSERT_EQ(Lumalign({"lights.txt", "darks.txt", "40", "100", "shifts.txt"}).exitStatus, 0);
  const RunResult fits = Lumalign({"fits_lights.txt", "fits_darks.txt", "2560", "6400", "fits_shifts.txt"});
  ASSERT_EQ(fits.exitStatus, 0) << fits.output;
  const auto fromIma = ShiftPairs(FileText(PathOf("shifts.txt")));
  const auto fromFits = ShiftPairs(FileText(PathOf("fits_shifts.txt")));
  ASSERT_EQ(fromFits.size(), 3u);
  ASSERT_EQ(fromIma.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_NEAR(fromFits[k].first, fromIma[k].first, 1e-4) << k;
    EXPECT_NEAR(fromFits[k].second, fromIma[k].second, 1e-4) << k;
  }
}

// Raw Bayer nights, calibrated on their photosites and demosaiced before the
// stars are sought, register every light within a tenth of a pixel or so of
// the shifts the generator gave them.
TEST(BayerNightTest, RawMosaicsRegisterNearTheGeneratorsShifts) {
  for (const std::string format : {"bayer-rggb", "bayer-gbrg"}) {
    SCOPED_TRACE(format);
    const std::string folder = MakeTempDir();
    const RunResult made = RunProgram(SKYGEN_PATH,
                                      {"--out", folder, "--width", "320", "--height", "240", "--lights", "4",
                                       "--darks", "2", "--format", format},
                                      folder);
    ASSERT_EQ(made.exitStatus, 0) << made.output << made.errors;
    const RunResult run =
        RunProgram(LUMALIGN_PATH, {"ListeImage.txt", "ListeDark.txt", "40", "100", "shifts.txt"}, folder);
    EXPECT_EQ(run.exitStatus, 0) << run.output << run.errors;
    EXPECT_NE(run.output.find("Images recalées : 4 sur 4"), std::string::npos) << run.output;
    const auto found = ShiftPairs(FileText(folder + "/shifts.txt"));
    const auto truth = ShiftPairs(FileText(folder + "/OffSetImage.txt"));
    ASSERT_EQ(found.size(), 4u);
    ASSERT_EQ(truth.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_NEAR(found[k].first, truth[k].first, 0.15) << k;
      EXPECT_NEAR(found[k].second, truth[k].second, 0.15) << k;
    }
    RemoveTree(folder);
  }
}

// Demosaicing shares each photosite's noise with its neighbours: a raw frame of
// noise alone, whatever its colour filter, holds no star (the threshold made
// for independent samples found hundreds), and a raw night of each filter
// registers every light.
TEST(BayerNightTest, NoiseAloneHoldsNoStarAndEveryFilterRegisters) {
  for (const std::string format : {"bayer-rggb", "bayer-bggr", "bayer-grbg", "bayer-gbrg"}) {
    SCOPED_TRACE(format);
    const std::string noise = MakeTempDir();
    ASSERT_EQ(RunProgram(SKYGEN_PATH,
                         {"--out", noise, "--width", "320", "--height", "240", "--lights", "2", "--darks", "2",
                          "--stars", "0", "--format", format},
                         noise)
                  .exitStatus,
              0);
    const RunResult blank =
        RunProgram(LUMALIGN_PATH, {"ListeImage.txt", "ListeDark.txt", "40", "100", "shifts.txt"}, noise);
    EXPECT_EQ(blank.output, "light_000.fits : image de référence inutilisable, moins de 3 étoiles trouvées\n");
    EXPECT_EQ(blank.exitStatus, 255);
    RemoveTree(noise);
    const std::string night = MakeTempDir();
    ASSERT_EQ(RunProgram(SKYGEN_PATH, {"--out", night, "--lights", "4", "--darks", "2", "--format", format}, night)
                  .exitStatus,
              0);
    const RunResult run =
        RunProgram(LUMALIGN_PATH, {"ListeImage.txt", "ListeDark.txt", "40", "100", "shifts.txt"}, night);
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_NE(run.output.find("Images recalées : 4 sur 4"), std::string::npos) << run.output;
    RemoveTree(night);
  }
}

TEST_F(NightTest, AnEmptyLightListIsRefusedAndLeavesTheShiftList) {
  WriteFileText(PathOf("none.txt"), " \n");
  WriteFileText(PathOf("shifts.txt"), "old\n");
  const RunResult run = Lumalign({"none.txt", "ListeDark.txt", "40", "100", "shifts.txt"});
  EXPECT_EQ(run.exitStatus, 255);
  EXPECT_EQ(run.output, "none.txt : liste vide\n");
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(FileText(PathOf("shifts.txt")), "old\n");
}

// What lumsum tells of its lists, lumalign tells too: a list with a
// byte-order mark reads as without it, and the hints after a missing name
// and the warning for darks of another size are lumsum's.
TEST_F(NightTest, ListsGiveLumsumsHintsAndWarnings) {
  WriteFileText(PathOf("bom.txt"), "\xEF\xBB\xBF" "light_000.ima\r\nlight_001.bmp\r\n");
  const RunResult marked = Lumalign({"bom.txt", "ListeDark.txt", "40", "100", "shifts.txt"});
  EXPECT_EQ(marked.exitStatus, 0) << marked.output;
  EXPECT_EQ(marked.errors, "");
  EXPECT_EQ(ShiftPairs(FileText(PathOf("shifts.txt"))).size(), 2u);

  WriteFileBytes(PathOf("wide_dark.ima"), EncodeIma(MakeImaPixels(330, 240)));
  WriteFileText(PathOf("wide_darks.txt"), "wide_dark.ima\n");
  WriteFileText(PathOf("lights.txt"), "light_000.ima light_001.bmp\n");
  const RunResult wide = Lumalign({"lights.txt", "wide_darks.txt", "40", "100", "shifts.txt"});
  EXPECT_EQ(wide.exitStatus, 0) << wide.output;
  EXPECT_EQ(wide.errors,
            "attention : wide_dark.ima mesure 330 × 240 pixels, mais light_000.ima 320 × 240 : des images de tailles "
            "différentes (une image tournée, une autre caméra ?)\n");

  ASSERT_TRUE(std::filesystem::create_directory(PathOf("elsewhere")));
  const RunResult away =
      RunProgram(LUMALIGN_PATH, {"../ListeImage.txt", "../ListeDark.txt", "40", "100", "shifts.txt"}, PathOf("elsewhere"));
  EXPECT_EQ(away.exitStatus, 255);
  EXPECT_EQ(away.output, "Fichier introuvable : light_000.ima\n");
  EXPECT_EQ(away.errors,
            "attention : light_000.ima n'est pas dans le dossier de travail, mais ../light_000.ima existe à côté de la "
            "liste ../ListeImage.txt : les noms d'une liste sont pris depuis le dossier de travail (écrivez "
            "../light_000.ima, ou lancez lumalign depuis ../)\n");
  EXPECT_FALSE(FileExists(PathOf("elsewhere/shifts.txt")));

  std::filesystem::copy_file(PathOf("light_000.ima"), PathOf("light 000.ima"));
  WriteFileText(PathOf("blanks.txt"), "light 000.ima\n");
  const RunResult blanks = Lumalign({"blanks.txt", "ListeDark.txt", "40", "100", "shifts.txt"});
  EXPECT_EQ(blanks.exitStatus, 255);
  EXPECT_EQ(blanks.output, "Fichier introuvable : light\n");
  EXPECT_EQ(blanks.errors,
            "attention : light 000.ima existe, mais la liste blanks.txt se lit mot à mot et le nom s'arrête au "
            "premier blanc (light) : renommez le fichier sans blanc, ou donnez-en un lien sans blanc\n");
}

struct RefusalCase {
  const char* name;
  std::vector<std::string> arguments;
  std::string output;
  int exitStatus;
};

class Refusals : public NightTest, public ::testing::WithParamInterface<RefusalCase> {};

// Each refusal prints its text, ends with its status and creates or changes no file.
TEST_P(Refusals, PrintTheirTextAndTouchNoFile) {
  WriteFileText(PathOf("lights.txt"), "light_000.ima missing.bmp\n");
  WriteFileText(PathOf("shifts.txt"), "old\n");
  const std::vector<std::string> before = ListFolder(folder);
  const RunResult run = Lumalign(GetParam().arguments);
  EXPECT_EQ(run.output, GetParam().output);
  EXPECT_EQ(run.exitStatus, GetParam().exitStatus);
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(ListFolder(folder), before);
  EXPECT_EQ(FileText(PathOf("shifts.txt")), "old\n");
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, Refusals,
    ::testing::Values(
        RefusalCase{"NoArgument", {}, UsageText, 1},
        RefusalCase{"FourArguments", {"ListeImage.txt", "ListeDark.txt", "40", "100"}, UsageText, 1},
        RefusalCase{"SevenArguments",
                    {"ListeImage.txt", "ListeDark.txt", "40", "100", "shifts.txt", "kept.txt", "more"},
                    UsageText,
                    1},
        RefusalCase{"ZeroThreshold", {"ListeImage.txt", "ListeDark.txt", "0", "100", "shifts.txt"}, UsageText, 1},
        RefusalCase{"TextThreshold", {"ListeImage.txt", "ListeDark.txt", "40", "abc", "shifts.txt"}, UsageText, 1},
        RefusalCase{"MissingLists",
                    {"nolights.txt", "nodarks.txt", "40", "100", "shifts.txt"},
                    "nolights.txt: fichier introuvable\nnodarks.txt: fichier introuvable\n" + UsageText,
                    1},
        RefusalCase{"FolderAsList", {".", "ListeDark.txt", "40", "100", "shifts.txt"},
                    ".: fichier introuvable\n" + UsageText, 1},
        RefusalCase{"MissingFrame",
                    {"lights.txt", "ListeDark.txt", "40", "100", "shifts.txt", "kept.txt"},
                    "Fichier introuvable : missing.bmp\n",
                    255},
        RefusalCase{"MissingFolderForTheOutput",
                    {"ListeImage.txt", "ListeDark.txt", "40", "100", "nofolder/shifts.txt"},
                    "Impossible d'écrire nofolder/shifts.txt\n",
                    255},
        // Outputs that would replace an input or each other, refused before any frame is read.
        RefusalCase{"ShiftListOverTheLightList",
                    {"ListeImage.txt", "ListeDark.txt", "40", "100", "ListeImage.txt"},
                    "Impossible d'écrire ListeImage.txt : même fichier que l'entrée ListeImage.txt\n",
                    255},
        RefusalCase{"KeptListOverTheDarkListSpelledOtherwise",
                    {"ListeImage.txt", "ListeDark.txt", "40", "100", "shifts.txt", "./ListeDark.txt"},
                    "Impossible d'écrire ./ListeDark.txt : même fichier que l'entrée ListeDark.txt\n",
                    255},
        RefusalCase{"ShiftListOverAListedFrame",
                    {"lights.txt", "ListeDark.txt", "40", "100", "light_000.ima", "kept.txt"},
                    "Impossible d'écrire light_000.ima : même fichier que l'entrée light_000.ima\n",
                    255},
        RefusalCase{"BothOutputsOneFile",
                    {"ListeImage.txt", "ListeDark.txt", "40", "100", "shifts.txt", "shifts.txt"},
                    "Impossible d'écrire shifts.txt : même fichier que la sortie shifts.txt\n",
                    255},
        RefusalCase{"BothNewOutputsOneEntry",
                    {"ListeImage.txt", "ListeDark.txt", "40", "100", "new.txt", "./new.txt"},
                    "Impossible d'écrire ./new.txt : même fichier que la sortie new.txt\n",
                    255}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// The shift list and the kept list take their names together: when the kept
// list cannot be written at the end (its 2400 bytes of long names pass a
// file-size limit of 1 or 2 KiB, as the shell counts blocks, that the shift
// list stays below), neither old list is replaced, so
// that lumsum never pairs a new shift list with an old kept list.
TEST_F(NightTest, AKeptListThatFailsLeavesTheOldShiftListToo) {
  std::string longPrefix;
  for (int i = 0; i < 600; ++i) longPrefix += "./";
  WriteFileText(PathOf("long.txt"), longPrefix + "light_000.ima " + longPrefix + "light_001.bmp\n");
  WriteFileText(PathOf("shifts.txt"), "old\n");
  WriteFileText(PathOf("kept.txt"), "old kept\n");
  const std::vector<std::string> before = ListFolder(folder);
  const RunResult run = RunProgram(
      "/bin/sh",
      {"-c", "trap '' XFSZ; ulimit -f 2; exec \"$0\" long.txt ListeDark.txt 40 100 shifts.txt kept.txt", LUMALIGN_PATH},
      folder);
  EXPECT_EQ(run.exitStatus, 255);
  EXPECT_EQ(Lines(run.output).back(), "Impossible d'écrire kept.txt");
  EXPECT_EQ(FileText(PathOf("shifts.txt")), "old\n");
  EXPECT_EQ(FileText(PathOf("kept.txt")), "old kept\n");
  EXPECT_EQ(ListFolder(folder), before);
}

// A frame that is not an image is refused with the library's message, before any star is looked for.
TEST_F(NightTest, AFrameThatIsNotAnImageGetsTheLibrarysMessage) {
  WriteFileText(PathOf("notes.bmp"), "not a picture");
  WriteFileText(PathOf("lights.txt"), "light_000.ima notes.bmp\n");
  const RunResult run = Lumalign({"lights.txt", "ListeDark.txt", "40", "100", "shifts.txt", "kept.txt"});
  EXPECT_EQ(run.exitStatus, 255);
  EXPECT_EQ(run.output, "notes.bmp n'est pas un fichier BMP ou IMA\n");
  EXPECT_EQ(run.errors, "attention : notes.bmp n'est pas non plus une image FITS, que les outils lisent aussi\n");
  EXPECT_FALSE(FileExists(PathOf("shifts.txt")));
  EXPECT_FALSE(FileExists(PathOf("kept.txt")));
}

// Through vignetting optics and a dust ring, with flats: lumalign calibrates
// as lumsum does, and takes and refuses the same options.
TEST(FlatNightTest, TheCalibrationOptionsServeBothTools) {
  const std::string folder = MakeTempDir();
  const RunResult made = RunProgram(SKYGEN_PATH,
                                    {"--out", folder, "--width", "320", "--height", "240", "--lights", "3", "--darks",
                                     "2", "--vignetting", "0.35", "--dust", "30", "0.15", "--flats", "4",
                                     "--flat-darks", "2", "--bias", "3"},
                                    folder);
  ASSERT_EQ(made.exitStatus, 0) << made.output << made.errors;
  const std::vector<std::string> flats = {"--flats", "ListeFlat.txt", "--flat-darks", "ListeDarkFlat.txt"};
  std::vector<std::string> arguments = flats;
  for (const char* word : {"ListeImage.txt", "ListeDark.txt", "40", "100", "shifts.txt", "kept.txt"}) {
    arguments.push_back(word);
  }
  const RunResult run = RunProgram(LUMALIGN_PATH, arguments, folder);
  ASSERT_EQ(run.exitStatus, 0) << run.output << run.errors;
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(Lines(run.output).back(), "Images recalées : 3 sur 3");
  const auto truth = ShiftPairs(FileText(folder + "/OffSetImage.txt"));
  const auto measured = ShiftPairs(FileText(folder + "/shifts.txt"));
  ASSERT_EQ(measured.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_NEAR(measured[k].first, truth[k].first, 0.1) << k;
    EXPECT_NEAR(measured[k].second, truth[k].second, 0.1) << k;
  }
  std::vector<std::string> stack = flats;
  for (const char* word : {"kept.txt", "shifts.txt", "ListeDark.txt", "OffSetDark.txt", "40", "100", "stack.ima"}) {
    stack.push_back(word);
  }
  const RunResult stacked = RunProgram(LUMSUM_PATH, stack, folder);
  EXPECT_EQ(stacked.exitStatus, 1);
  EXPECT_EQ(stacked.output, "");

  const RunResult refused = RunProgram(
      LUMALIGN_PATH, {"--bias", "ListeBias.txt", "ListeImage.txt", "ListeDark.txt", "40", "100", "s.txt"}, folder);
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(refused.output, UsageText);
  EXPECT_EQ(refused.errors,
            "lumalign : --bias demande --dark-scale : sans elle, le noir maître contient déjà l'offset\n");
  EXPECT_FALSE(FileExists(folder + "/s.txt"));
  const RunResult chosen = RunProgram(LUMALIGN_PATH,
                                      {"--bias", "ListeBias.txt", "--dark-scale", "auto", "ListeImage.txt",
                                       "ListeDark.txt", "40", "100", "s.txt"},
                                      folder);
  EXPECT_EQ(chosen.exitStatus, 0) << chosen.output;
  EXPECT_EQ(chosen.errors.rfind("échelle du noir choisie : ", 0), 0u) << chosen.errors;
  RemoveTree(folder);
}

TEST_F(NightTest, HelpAndVersionAnswerAlone) {
  for (const char* option : {"--help", "-h"}) {
    const RunResult run = Lumalign({option});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.output.rfind("lumalign [options] ListeImage.txt ListeDark.txt ValeurSeuil ValeurVeryHotPixel "
                               "OffSetImage.txt\n         [ListeRetenue.txt]\n",
                               0),
              0u);
    for (const char* line : {"man lumalign", "--flats ListeFlat.txt", "--dark-scale K|auto"}) {
      EXPECT_NE(run.output.find(line), std::string::npos) << line;
    }
  }
  const RunResult version = Lumalign({"--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.output.rfind("lumalign ", 0), 0u);
  EXPECT_EQ(Lumalign({"--help", "x"}).output, UsageText);
}

}  // namespace

namespace {

// A night whose second half is flipped at the meridian and one light turned
// by 2 degrees: lumalign --rotation registers every light with its angle,
// lumsum --rotation stacks them, and the list's two forms are told apart.
struct TurnedNightTest : ::testing::Test {
  std::string folder;
  void SetUp() override {
    folder = MakeTempDir();
    RunResult made = RunProgram(SKYGEN_PATH,
                                {"--out", folder, "--width", "320", "--height", "240", "--lights", "6", "--darks",
                                 "2", "--flip-from", "3", "--rotated", "1", "--rotation", "2", "--stars", "150",
                                 "--faintest", "20"},
                                folder);
    ASSERT_EQ(made.exitStatus, 0) << made.output << made.errors;
  }
  void TearDown() override { RemoveTree(folder); }
};

std::vector<std::vector<double>> NumberLines(const std::string& text) {
  std::vector<std::vector<double>> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    lines.emplace_back();
    for (double value = 0; words >> value;) lines.back().push_back(value);
  }
  return lines;
}

// skygen's night of the given options in folder, then lumalign on it writing
// mesure.txt and gardees.txt (skygen's own run when it fails).
RunResult GenerateAndAlign(const std::string& folder, std::vector<std::string> options) {
  options.insert(options.begin(), {"--out", folder});
  const RunResult made = RunProgram(SKYGEN_PATH, options, folder);
  if (made.exitStatus != 0) return made;
  return RunProgram(LUMALIGN_PATH, {"ListeImage.txt", "ListeDark.txt", "40", "100", "mesure.txt", "gardees.txt"},
                    folder);
}

// The shift list a run wrote in folder, of count pairs, each within tolerance
// of the generator's truth for the first count lights.
void ExpectShiftsNearTruth(const std::string& folder, const std::string& list, std::size_t count, double tolerance) {
  const std::vector<std::vector<double>> measured = NumberLines(FileText(folder + "/" + list));
  const std::vector<std::vector<double>> truth = NumberLines(FileText(folder + "/OffSetImage.txt"));
  ASSERT_EQ(measured.size(), count);
  ASSERT_GE(truth.size(), count);
  for (std::size_t k = 0; k < count; ++k) {
    ASSERT_EQ(measured[k].size(), 2u) << k;
    EXPECT_NEAR(measured[k][0], truth[k][0], tolerance) << k;
    EXPECT_NEAR(measured[k][1], truth[k][1], tolerance) << k;
  }
}

// Without --rotation the flipped half of a night is refused, never given a
// shift: the few stars of a flipped frame's middle strips can gather a vote
// by chance (light_006 of this night did, and was stacked at that shift),
// which the reference's stars measured where that shift puts them do not
// confirm. The unturned lights keep their shifts to the generator's.
TEST(FlippedNight, TheFlippedLightsAreRefusedWithoutRotation) {
  const std::string folder = MakeTempDir();
  const RunResult aligned = GenerateAndAlign(folder, {"--width", "320", "--height", "240", "--lights", "12", "--darks",
                                                      "4", "--format", "ima", "--flip-from", "6", "--trail", "3",
                                                      "--seed", "4"});
  ASSERT_EQ(aligned.exitStatus, 0) << aligned.output << aligned.errors;
  EXPECT_NE(aligned.output.find("Images recalées : 6 sur 12"), std::string::npos) << aligned.output;
  EXPECT_NE(aligned.output.find("light_006.ima : écartée, aucune étoile commune avec la référence"), std::string::npos)
      << aligned.output;
  ExpectShiftsNearTruth(folder, "mesure.txt", 6, 0.08);
  RemoveTree(folder);
}

// Frames of long rows and few stars: each reference star's window is read
// by itself, a few pixels of each row (a raw mosaic's with its pixel all
// round, from an even column); the shifts come out as on any night.
TEST(WideFrames, EachStarsWindowReadByItselfGivesTheShifts) {
  for (const char* format : {"ima", "bayer-grbg"}) {
    SCOPED_TRACE(format);
    const std::string folder = MakeTempDir();
    const RunResult aligned = GenerateAndAlign(folder, {"--width", "3008", "--height", "160", "--lights", "4",
                                                        "--darks", "2", "--stars", "24", "--faintest", "60",
                                                        "--format", format, "--seed", "12"});
    ASSERT_EQ(aligned.exitStatus, 0) << aligned.output << aligned.errors;
    EXPECT_NE(aligned.output.find("Images recalées : 4 sur 4"), std::string::npos) << aligned.output;
    // Within a few times the stars' bound (0.019 px, 0.033 px for the mosaic);
    // windows read a pixel off would err by about a pixel.
    ExpectShiftsNearTruth(folder, "mesure.txt", 4, 0.15);
    RemoveTree(folder);
  }
}

TEST_F(TurnedNightTest, EveryLightIsRegisteredWithItsAngleAndStacked) {
  RunResult aligned = RunProgram(LUMALIGN_PATH,
                                 {"--rotation", "ListeImage.txt", "ListeDark.txt", "40", "100", "rot.txt"}, folder);
  ASSERT_EQ(aligned.exitStatus, 0) << aligned.output << aligned.errors;
  EXPECT_NE(aligned.output.find("Images recalées : 6 sur 6"), std::string::npos) << aligned.output;
  const std::vector<std::vector<double>> lines = NumberLines(FileText(folder + "/rot.txt"));
  ASSERT_EQ(lines.size(), 6u);
  const double angles[] = {0, 2, 0, 180, 180, 180};
  for (std::size_t k = 0; k < lines.size(); ++k) {
    ASSERT_EQ(lines[k].size(), 3u) << k;
    EXPECT_NEAR(std::remainder(lines[k][2] - angles[k], 360.0), 0.0, 0.02) << k;
  }
  RunResult stacked = RunProgram(
      LUMSUM_PATH, {"--rotation", "ListeImage.txt", "rot.txt", "ListeDark.txt", "OffSetDark.txt", "40", "100", "s.ima"},
      folder);
  EXPECT_EQ(stacked.exitStatus, 1) << stacked.output << stacked.errors;
  EXPECT_EQ(stacked.output, "");
  EXPECT_EQ(stacked.errors, "");

  // The same list without --rotation: stacked as pairs, with a warning naming the option.
  RunResult pairs = RunProgram(
      LUMSUM_PATH, {"ListeImage.txt", "rot.txt", "ListeDark.txt", "OffSetDark.txt", "40", "100", "p.ima"}, folder);
  EXPECT_EQ(pairs.exitStatus, 1);
  EXPECT_NE(pairs.errors.find("attention : rot.txt : chaque ligne porte trois nombres (dx dy angle ?) ; sans --rotation"),
            std::string::npos)
      << pairs.errors;

  // A list of pairs under --rotation is refused, naming it and the line.
  RunResult refused = RunProgram(LUMSUM_PATH,
                                 {"--rotation", "ListeImage.txt", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt",
                                  "40", "100", "r.ima"},
                                 folder);
  EXPECT_EQ(refused.exitStatus, 255);
  EXPECT_EQ(refused.output,
            "OffSetImage.txt, ligne 1 : deux nombres (dx dy) ; avec --rotation, chaque ligne porte dx dy angle (la liste "
            "qu'écrit lumalign --rotation)\n");
  EXPECT_FALSE(FileExists(folder + "/r.ima"));
}

// --reference names the reference: its line is 0 0 0 at its place in the
// list, the others measured against it.
TEST_F(TurnedNightTest, TheNamedReferenceIsAtZero) {
  RunResult aligned = RunProgram(
      LUMALIGN_PATH,
      {"--rotation", "--reference", "light_004.ima", "ListeImage.txt", "ListeDark.txt", "40", "100", "rot.txt"},
      folder);
  ASSERT_EQ(aligned.exitStatus, 0) << aligned.output << aligned.errors;
  const std::vector<std::vector<double>> lines = NumberLines(FileText(folder + "/rot.txt"));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4], (std::vector<double>{0, 0, 0}));
  EXPECT_NEAR(std::abs(std::remainder(lines[0][2], 360.0)), 180.0, 0.02);
  RunResult missing = RunProgram(
      LUMALIGN_PATH, {"--reference", "nothere.ima", "ListeImage.txt", "ListeDark.txt", "40", "100", "out.txt"}, folder);
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.output, UsageText);
  EXPECT_EQ(missing.errors, "lumalign : --reference nothere.ima : cette image n'est pas dans ListeImage.txt\n");
  EXPECT_FALSE(FileExists(folder + "/out.txt"));
}

}  // namespace
