// The tools on FITS frames, end to end: every form astropy writes (integers
// of 8, 16 and 32 bits with BZERO and BSCALE, floats of 32 and 64 bits,
// cubes and mono planes, both row orders, BLANK, Bayer patterns) stacks and
// converts to the same bytes as the same samples given as IMA, fitsify's
// cubes read back in astropy with the very floats and pass fitsverify, and
// every refusal has its message, its exit status and touches no file.
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// std::system gives 0 only when the shell ran and python left with 0, so a missing interpreter and
// a failed import of either module both count as absent. Tests that rely on the scripts skip on
// false instead of failing.
bool PythonHasAstropy() {
  return std::system("/usr/bin/python3 -c 'import astropy.io.fits, numpy' >/dev/null 2>&1") == 0;
}

// Each test gets its own empty folder, and the programs run with it as their working directory.
// File names are therefore passed bare, which is why the expected messages begin with plain names
// such as "bad.fits".
struct FitsRunsTest : ::testing::Test {
  std::string folder;
  void SetUp() override { folder = MakeTempDir(); }
  void TearDown() override { RemoveTree(folder); }

  // The frames astropy wrote, by name without ".fits", each with NAME.ima beside it.
  std::vector<std::string> MakeFrames() {
    // The script runs inside the folder, so "." is where its frames land. Call this before a test
    // writes any .fits of its own, since the listing below picks up every such name.
    const RunResult made = RunProgram("/usr/bin/python3", {FITS_SCRIPTS_DIR "/make_fits_frames.py", "."}, folder);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // method returns one. Callers check the list themselves before looping.
    EXPECT_EQ(made.exitStatus, 0) << made.output << made.errors;
    std::vector<std::string> names;
    for (const std::string& name : ListFolder(folder)) {
      // The size test keeps the unsigned subtraction from wrapping and drops a file called just
      // ".fits". For "a.fits", size 6, the five characters from position 1 match and "a" is kept.
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".fits") == 0) names.push_back(name.substr(0, name.size() - 5));
    }
    return names;
  }

  // lumsum with the frame twice as a light (the second half a pixel aside)
  // and once as a dark; the stack's bytes.
  Bytes Stack(const std::string& frame, const std::string& output) {
    // The four lists are rewritten by each call under the same names, so a stack depends only on
    // the frame given last. There is one shift line for each listed image: two for the lights, one
    // for the dark.
    WriteFileText(folder + "/lights.txt", frame + "\n" + frame + "\n");
    WriteFileText(folder + "/shifts.txt", "0 0\n0.5 -0.25\n");
    WriteFileText(folder + "/darks.txt", frame + "\n");
    WriteFileText(folder + "/dshifts.txt", "0 0\n");
    const RunResult run = RunProgram(LUMSUM_PATH, {"lights.txt", "shifts.txt", "darks.txt", "dshifts.txt", "30000",
                                                   "2000000000", output}, folder);
    // Here 1 is the status of a finished stack, unlike fitsify, which ends with 0. Output names
    // are reused from frame to frame, so this check also helps tell a fresh result from a file
    // left by an earlier frame.
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.output, "");
    return ReadFileBytes(folder + "/" + output);
  }

  // Both sides of a comparison get the same "0 255" text, so a difference in the result can only
  // come from the input file.
  RunResult Convert(const std::string& input, const std::string& output) {
    return RunProgram(OCTIFY_PATH, {input, output}, folder, "0 255\n");
  }
};

TEST_F(FitsRunsTest, EveryFormStacksAndConvertsAsItsImaEquivalent) {
  if (!PythonHasAstropy()) GTEST_SKIP() << "/usr/bin/python3 has no astropy and numpy";
  const std::vector<std::string> frames = MakeFrames();
  // Without a minimum, a script that wrote few frames or none would let the loop below pass while
  // comparing next to nothing.
  ASSERT_GE(frames.size(), 20u);
  for (const std::string& frame : frames) {
    SCOPED_TRACE(frame);
    // The compiler may run the two stacks in either order, but one ends before the other starts,
    // so sharing the list files does no harm. The output names differ all the same.
    EXPECT_EQ(Stack(frame + ".fits", "from_fits.ima"), Stack(frame + ".ima", "from_ima.ima"));
    const RunResult fromFits = Convert(frame + ".fits", "from_fits.bmp");
    const RunResult fromIma = Convert(frame + ".ima", "from_ima.bmp");
    EXPECT_EQ(fromFits.exitStatus, 1);
    EXPECT_EQ(fromFits.output, fromIma.output);
    EXPECT_EQ(ReadFileBytes(folder + "/from_fits.bmp"), ReadFileBytes(folder + "/from_ima.bmp"));
  }
}

TEST_F(FitsRunsTest, FitsifyWritesCubesThatAstropyAndFitsverifyAccept) {
  if (!PythonHasAstropy()) GTEST_SKIP() << "/usr/bin/python3 has no astropy and numpy";
  if (access("/usr/bin/fitsverify", X_OK) != 0) GTEST_SKIP() << "/usr/bin/fitsverify is missing";
  const std::vector<std::string> frames = MakeFrames();
  ASSERT_FALSE(frames.empty());
  for (const std::string& frame : frames) {
    SCOPED_TRACE(frame);
    // The input is the .ima, not astropy's own file. The ".out.fits" ending leaves NAME.fits
    // intact, and the new files are not taken for frames because the names were collected
    // beforehand.
    const RunResult run = RunProgram(FITSIFY_PATH, {frame + ".ima", frame + ".out.fits"}, folder);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.output, "");
    const RunResult checked = RunProgram(
        "/usr/bin/python3", {FITS_SCRIPTS_DIR "/check_fits_output.py", frame + ".out.fits", frame + ".ima"}, folder);
    EXPECT_EQ(checked.exitStatus, 0) << checked.output << checked.errors;
    // Read back by the tools themselves, the cube gives the same stack.
    EXPECT_EQ(Stack(frame + ".out.fits", "back.ima"), Stack(frame + ".ima", "from_ima.ima"));
  }
}

// A header of 80-character cards, padded with blanks to a 2880-byte block.
Bytes FitsHeader(const std::vector<std::string>& cards) {
  std::string text;
  // A card may hold at most 80 characters, or the unsigned subtraction wraps and the string
  // constructor throws. A card from Card has 30 characters and gets 50 blanks. END is not added
  // here, so that a case can leave it out.
  for (const std::string& card : cards) text += card + std::string(80 - card.size(), ' ');
  // Six cards make 480 characters, so 2400 blanks follow. The cases here have at most seven cards
  // and stay within one block.
  text += std::string(2880 - text.size() % 2880, ' ');
  return Bytes(text.begin(), text.end());
}

// The value is right-aligned to end in column 30, the fixed format of FITS: "T" gets 19 blanks
// before it. The key may have at most 8 characters and the value at most 20.
std::string Card(const std::string& key, const std::string& value) {
  return key + std::string(8 - key.size(), ' ') + "= " + std::string(20 - value.size(), ' ') + value;
}

// The data is zeros and is not padded to a full block, so the file ends exactly where the case
// says, which the truncation case needs.
Bytes WithData(Bytes header, std::size_t dataBytes) {
  header.resize(header.size() + dataBytes, 0);
  return header;
}

TEST_F(FitsRunsTest, EveryRefusalHasItsMessageAndTouchesNoFile) {
  const std::string simple = Card("SIMPLE", "T");
  const std::string end = "END";
  // Each case breaks one thing and keeps the rest plausible, so the message points at that defect.
  // The short one needs 3 x 2 samples of 2 bytes, 12 in all, and has 11. The overflowing one needs
  // 2147483647 x 2147483647 x 3 x 8 bytes, about 1.1e20; wrapped to a signed 64-bit number that is
  // -103079215080, which a plain "larger than the file?" test would let through.
  const struct {
    const char* what;
    Bytes file;
    // The whole standard output, newline included, and the same for all three programs.
    std::string message;
  } cases[] = {
      {"no END", WithData(FitsHeader({simple, Card("BITPIX", "8"), Card("NAXIS", "2"), Card("NAXIS1", "2"),
                                      Card("NAXIS2", "2")}), 4),
       "bad.fits : fichier FITS invalide (pas de carte END)\n"},
      {"BITPIX 64", WithData(FitsHeader({simple, Card("BITPIX", "64"), Card("NAXIS", "2"), Card("NAXIS1", "2"),
                                         Card("NAXIS2", "2"), end}), 32),
       "bad.fits n'est pas un fichier FITS pris en charge (BITPIX autre que 8, 16, 32, -32 ou -64)\n"},
      {"NAXIS 1", WithData(FitsHeader({simple, Card("BITPIX", "8"), Card("NAXIS", "1"), Card("NAXIS1", "4"), end}), 4),
       "bad.fits n'est pas un fichier FITS pris en charge (NAXIS autre que 2 ou 3)\n"},
      {"NAXIS3 2", WithData(FitsHeader({simple, Card("BITPIX", "8"), Card("NAXIS", "3"), Card("NAXIS1", "2"),
                                        Card("NAXIS2", "2"), Card("NAXIS3", "2"), end}), 8),
       "bad.fits n'est pas un fichier FITS pris en charge (NAXIS3 autre que 3)\n"},
      {"no NAXIS2", WithData(FitsHeader({simple, Card("BITPIX", "8"), Card("NAXIS", "2"), Card("NAXIS1", "2"), end}), 4),
       "bad.fits : fichier FITS invalide (carte obligatoire absente)\n"},
      {"NAXIS1 0", WithData(FitsHeader({simple, Card("BITPIX", "8"), Card("NAXIS", "2"), Card("NAXIS1", "0"),
                                        Card("NAXIS2", "2"), end}), 4),
       "bad.fits : fichier FITS invalide (valeur de carte impossible)\n"},
      {"data one byte short", WithData(FitsHeader({simple, Card("BITPIX", "16"), Card("NAXIS", "2"),
                                                   Card("NAXIS1", "3"), Card("NAXIS2", "2"), end}), 11),
       "bad.fits : fichier tronqué ou en-tête invalide\n"},
      {"sizes overflowing 64 bits", WithData(FitsHeader({simple, Card("BITPIX", "-64"), Card("NAXIS", "3"),
                                                         Card("NAXIS1", "2147483647"), Card("NAXIS2", "2147483647"),
                                                         Card("NAXIS3", "3"), end}), 64),
       "bad.fits : fichier tronqué ou en-tête invalide\n"},
  };
  const Bytes oldStack = {'I', 'M', 'A', 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(folder + "/bad.fits", c.file);
    WriteFileBytes(folder + "/old.ima", oldStack);
    // These bytes need not be a real picture: they only have to be found unchanged afterwards.
    WriteFileBytes(folder + "/old.bmp", Bytes{1, 2, 3});
    const std::vector<std::string> before = ListFolder(folder);
    WriteFileText(folder + "/lights.txt", "bad.fits\n");
    // One empty list serves as shifts, darks and dark shifts, so the bad light is the only image
    // named.
    WriteFileText(folder + "/none.txt", "");
    const RunResult stacked =
        RunProgram(LUMSUM_PATH, {"lights.txt", "none.txt", "none.txt", "none.txt", "40", "100", "old.ima"}, folder);
    EXPECT_EQ(stacked.exitStatus, 255);
    EXPECT_EQ(stacked.output, c.message);
    const RunResult converted = Convert("bad.fits", "old.bmp");
    EXPECT_EQ(converted.exitStatus, 255);
    EXPECT_EQ(converted.output, c.message);
    // The output is again old.ima, so the comparison below covers both this run and the stacking
    // run.
    const RunResult fitsified = RunProgram(FITSIFY_PATH, {"bad.fits", "old.ima"}, folder);
    EXPECT_EQ(fitsified.exitStatus, 255);
    EXPECT_EQ(fitsified.output, c.message);
    EXPECT_EQ(ReadFileBytes(folder + "/old.ima"), oldStack);
    // The parentheses are needed: the preprocessor would otherwise split the braces at their
    // commas into extra macro arguments.
    EXPECT_EQ(ReadFileBytes(folder + "/old.bmp"), (Bytes{1, 2, 3}));
  }
}

TEST_F(FitsRunsTest, FitsifyCommandLineAndFailuresFollowTheConverter) {
  const RunResult none = RunProgram(FITSIFY_PATH, {}, folder);
  EXPECT_EQ(none.exitStatus, 1);
  EXPECT_EQ(none.output, "fitsify [image_Entree.ima] [sortie.fits]\n\n");
  // An input that does not exist gets the usage line and 1, as with no arguments, whereas a file
  // that exists but is cut short gets its own message and 255.
  const RunResult missing = RunProgram(FITSIFY_PATH, {"absent.ima", "out.fits"}, folder);
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.output, "fitsify [image_Entree.ima] [sortie.fits]\n\n");
  // After the letters come two sizes of 2 as little-endian 32-bit numbers, then a single byte, far
  // too few for the samples.
  WriteFileBytes(folder + "/short.ima", Bytes{'I', 'M', 'A', 2, 0, 0, 0, 2, 0, 0, 0, 0});
  const RunResult cut = RunProgram(FITSIFY_PATH, {"short.ima", "out.fits"}, folder);
  EXPECT_EQ(cut.exitStatus, 255);
  EXPECT_EQ(cut.output, "short.ima : fichier tronqué ou en-tête invalide\n");
  WriteFileBytes(folder + "/one.ima", Bytes{'I', 'M', 'A', 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // The input is valid here, so the failure can only come from the output, whose folder does not
  // exist.
  const RunResult nowhere = RunProgram(FITSIFY_PATH, {"one.ima", "missing/out.fits"}, folder);
  EXPECT_EQ(nowhere.exitStatus, 255);
  EXPECT_EQ(nowhere.output, "Impossible d'écrire missing/out.fits\n");
  // This has to stay ahead of the successful conversion at the end of the test, which creates
  // out.fits.
  EXPECT_FALSE(FileExists(folder + "/out.fits"));

  const RunResult help = RunProgram(FITSIFY_PATH, {"--help"}, folder);
  EXPECT_EQ(help.exitStatus, 0);
  // rfind with position 0 can match only at the start, so this is a "starts with" test that leaves
  // the rest of the help text free.
  EXPECT_EQ(help.output.rfind("fitsify image_Entree.ima sortie.fits\n", 0), 0u);
  EXPECT_NE(help.output.find("man fitsify"), std::string::npos);
  EXPECT_EQ(RunProgram(FITSIFY_PATH, {"-h"}, folder).output, help.output);
  const RunResult version = RunProgram(FITSIFY_PATH, {"--version"}, folder);
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.output, "fitsify 1.0\n");

  // An output named for another format is written all the same, with a word on standard error.
  const RunResult named = RunProgram(FITSIFY_PATH, {"one.ima", "out.bmp"}, folder);
  EXPECT_EQ(named.exitStatus, 0);
  EXPECT_EQ(named.output, "");
  EXPECT_EQ(named.errors, "attention : out.bmp : fitsify écrit un fichier FITS, mais le nom ne finit pas par .fits, .fit ou .fts\n");
  // 5760 is two blocks of 2880 bytes: one for the header, one for the few sample bytes padded out
  // to a full block.
  EXPECT_EQ(ReadFileBytes(folder + "/out.bmp").size(), 5760u);
  // The ending is compared without regard to case, so ".FITS" brings no warning.
  EXPECT_EQ(RunProgram(FITSIFY_PATH, {"one.ima", "out.FITS"}, folder).errors, "");
  // A completed conversion ends with 0, so that a "&&" chain goes on after it.
  const RunResult completed = RunProgram(FITSIFY_PATH, {"one.ima", "out.fits"}, folder);
  EXPECT_EQ(completed.exitStatus, 0);
  EXPECT_EQ(completed.output, "");
  EXPECT_EQ(completed.errors, "");
  EXPECT_EQ(ReadFileBytes(folder + "/out.fits").size(), 5760u);
}

}  // namespace
