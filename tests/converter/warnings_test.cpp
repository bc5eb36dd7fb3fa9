// octify's warnings and its help: each case's answers or output name give
// their lines on standard error, while the dialogue, the exit status and the
// BMP's bytes are those of the same answers without a warning.
#include "octify_run.h"

#include <gtest/gtest.h>

namespace {

// A 2 x 1 image whose range is 1 to 2 in plane 0 (the widest, with plane 2 tied).
ImaPixels SmallImage() { return ImageOfPlanes(2, 1, {1, 2}, {3, 4}, {5, 6}); }
// The maximum is 2 although planes 1 and 2 go up to 6. The range warnings below quote these two
// numbers, so answers of 10 and 20 are judged against 2.
const char* SmallImageReport = "Image: Valeur min= 1.000000, Valeur max= 2.000000\n";

// One run of octify on the small image: what it is given, and what must come out of it.
struct AnswerCase {
  const char* title;
  // Typed on standard input, the value for black first and the one for white second.
  std::string answers;
  std::string output;
  // The whole text expected on standard error once the suggested levels are taken out; empty when
  // the case must give no warning.
  std::string warnings;
  // Samples are scaled from black to white onto 0 to 255, rounded and clamped. With -5 and 300,
  // sample 2 gives (2 + 5) x 255 / 305 = 5.85, stored as 6; with 255 and 0, every sample here
  // becomes 0.
  Bytes bmp;
};

TEST(OctifyWarnings, AnswersAndNamesThatSeldomMeanWhatTheyGiveAreWarnedOf) {
  // Texts are compared whole, so their order counts: "20 10" earns two warnings, the inversion
  // first and the range second.
  const AnswerCase cases[] = {
      {"answers over the range", "0 255\n", "out.bmp", "", BmpOfPlanes(2, 1, {1, 2}, {3, 4}, {5, 6})},
      {"black above white", "255 0\n", "out.bmp",
       "attention : la valeur du noir (255) est au-dessus de celle du blanc (0) : l'image n'est pas inversée, ce qui "
       "est sous 255 devient noir ; répondez d'abord la valeur du noir, puis celle du blanc\n",
       BmpOfPlanes(2, 1, {0, 0}, {0, 0}, {0, 0})},
      {"both below the minimum", "-100 -50\n", "out.bmp",
       "attention : les deux valeurs (-100 et -50) sont sous le minimum de l'image (1.000000) : l'image sera d'une "
       "seule couleur, blanche\n",
       BmpOfPlanes(2, 1, {255, 255}, {255, 255}, {255, 255})},
      {"both above the maximum", "10 20\n", "out.bmp",
       "attention : les deux valeurs (10 et 20) sont au-dessus du maximum de l'image (2.000000) : l'image sera "
       "d'une seule couleur, noire\n",
       BmpOfPlanes(2, 1, {0, 0}, {0, 0}, {0, 0})},
      {"inverted and above", "20 10\n", "out.bmp",
       "attention : la valeur du noir (20) est au-dessus de celle du blanc (10) : l'image n'est pas inversée, ce qui "
       "est sous 20 devient noir ; répondez d'abord la valeur du noir, puis celle du blanc\n"
       "attention : les deux valeurs (20 et 10) sont au-dessus du maximum de l'image (2.000000) : l'image sera "
       "d'une seule couleur, noire\n",
       BmpOfPlanes(2, 1, {0, 0}, {0, 0}, {0, 0})},
      {"one answer on each side", "-5 300\n", "out.bmp", "", BmpOfPlanes(2, 1, {5, 6}, {7, 8}, {8, 9})},
      {"an output named for PNG", "0 255\n", "out.png",
       "attention : out.png : octify écrit un fichier BMP, mais le nom ne finit pas par .bmp\n",
       BmpOfPlanes(2, 1, {1, 2}, {3, 4}, {5, 6})},
      {"an output in capitals, no ending", "0 255\n", "OUT.BMP", "", BmpOfPlanes(2, 1, {1, 2}, {3, 4}, {5, 6})},
      {"an output without ending", "0 255\n", "picture", "", BmpOfPlanes(2, 1, {1, 2}, {3, 4}, {5, 6})},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.title);
    // Declared inside the loop so that a case does not share its output file with the one before.
    ScratchFolder folder;
    WriteFileBytes(folder / "in.ima", EncodeIma(SmallImage()));
    const RunResult run = RunOctify(folder.path, {"in.ima", c.output}, c.answers);
    EXPECT_EQ(run.output, CompletedDialogue(SmallImageReport));
    EXPECT_EQ(run.exitStatus, CompletedStatus);
    EXPECT_EQ(WithoutSuggestedLevels(run.errors), c.warnings);
    // Read back under the name exactly as given: out.png must hold BMP bytes, and "picture" gains
    // no ending.
    ExpectSameFile(ReadFileBytes(folder / c.output), c.bmp);
  }
}

TEST(OctifyWarnings, ARefusedAnswerPrintsNoWarning) {
  ScratchFolder folder;
  WriteFileBytes(folder / "in.ima", EncodeIma(SmallImage()));
  // The first answer is a number and the second is not. The name out.png would earn a warning in a
  // completed run, so the empty text below shows that warnings wait until both answers are
  // accepted.
  const RunResult run = RunOctify(folder.path, {"in.ima", "out.png"}, "255 x\n");
  EXPECT_EQ(run.exitStatus, FatalStatus);
  EXPECT_EQ(WithoutSuggestedLevels(run.errors), "");
  EXPECT_FALSE(FileExists(folder / "out.png"));
}

TEST(OctifyHelp, HelpAndVersionAloneAnswerWithStatusZero) {
  ScratchFolder folder;
  for (const char* help : {"--help", "-h"}) {
    SCOPED_TRACE(help);
    const RunResult run = RunOctify(folder.path, {help});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.errors, "");
    // A search with rfind limited to position 0 matches only at the start, so the usage line must
    // open the help.
    EXPECT_EQ(run.output.rfind("octify image_Entree.ima bmp_sortie.bmp\n", 0), 0u);
    for (const char* part : {"image_Entree.ima    ", "bmp_sortie.bmp      ", "printf '%s\\n' '-50 4000'",
                             "man octify (docs/octify.1"}) {
      EXPECT_NE(run.output.find(part), std::string::npos) << part;
    }
  }
  const RunResult version = RunOctify(folder.path, {"--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.output, "octify 1.0\n");
  // Help is given only when the option stands alone; with a second argument the run prints the
  // usage text instead.
  const RunResult other = RunOctify(folder.path, {"--help", "out.bmp"});
  EXPECT_EQ(other.exitStatus, CompletedStatus);
  EXPECT_EQ(other.output, UsageText);
}

}  // namespace
