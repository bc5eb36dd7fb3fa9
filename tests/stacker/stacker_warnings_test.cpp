// The warnings: each fault of a table gives its one line on standard error,
// while standard output, the exit status and the stack's bytes are those the
// rules give for that run, with or without the warning.
#include "stacker_runs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using WarningsTest = StackerFolderTest;

// One row of the table: the texts of the four list files, the two levels, the output's name and
// what the run must leave. The levels are strings because they go onto the command line unchanged.
// An empty warnings stands for a run that prints nothing on standard error.
struct WarningCase {
  const char* what;
  NightLists lists;
  std::string threshold;
  std::string veryHotLevel;
  std::string output;
  std::string warnings;  // standard error, whole
  ImaPixels stack;       // what the rules give
};

// Gives each column one value, repeated down the height and in the three planes, so Columns(2, {5,
// 5, 0}) is a 3 x 2 image whose last column is zero. The width is the number of values.
ImaPixels Columns(std::int32_t height, const std::vector<float>& columns) {
  ImaPixels image = MakeImaPixels(static_cast<std::int32_t>(columns.size()), height);
  for (int p = 0; p < 3; ++p) {
    for (std::size_t x = 0; x < columns.size(); ++x) {
      for (std::int32_t y = 0; y < height; ++y) ImaSample(&image, p, static_cast<std::int32_t>(x), y) = columns[x];
    }
  }
  return image;
}

// Ends just before the line number, which a case appends as text. Ignored closes the shared part
// without a line end, because some cases go on with a hint; the case has to supply the final "\n"
// itself.
const std::string Stop = "attention : OffSetImage.txt, ligne ";
const std::string Ignored = " et ignore la suite du fichier";
// A stop before the first pair leaves 0 pairs for the 1 light, so this line follows the stop line
// in the header, byte-order mark and semicolon cases. The decimal comma case goes without it: "0,5
// 0" yields a first value before reading stops.
const std::string OnePairMissing =
    "attention : OffSetImage.txt : 0 paire de décalages pour 1 image dans ListeImage.txt ; les images sans paire "
    "prennent la dernière paire lue (0 0 s'il n'y en a aucune)\n";

// The rows share one folder: the images are written once, the four lists before each run. A row
// may therefore name whichever of these images it needs, but must not count on what an earlier row
// left in the lists.
TEST_F(WarningsTest, EachFaultGivesItsWarningAndTheBytesTheRulesGive) {
  // A 2 x 2 light of 7 and a dark of 2 stack to 5 wherever the light reaches.
  WriteImage("light.ima", UniformImage(2, 2, 7.0f));
  WriteImage("dark.ima", UniformImage(2, 2, 2.0f));
  // One column wider than the light. The canvas takes the larger width, and the third column,
  // which no light reaches, stays at zero.
  WriteImage("wide_dark.ima", UniformImage(3, 2, 2.0f));
  // Paired with bright_dark.ima this gives 2 - 7 = -5, which the stack must hold as it is, without
  // clipping at zero.
  WriteImage("dim.ima", UniformImage(2, 2, 2.0f));
  WriteImage("bright_dark.ima", UniformImage(2, 2, 7.0f));
  const ImaPixels five = UniformImage(2, 2, 5.0f);
  // Threshold 2 refuses the dark's 2.0, as the truncated level must be below it; very hot level 1
  // refuses the same pixels by the other rule. The extra dark pair "1 0" widens the canvas from 2
  // to 3 columns. After 200 blanks the quoted line is cut at 40 characters: "0 0", 37 blanks, then
  // "...". The literals are split after the byte-order mark because a hex escape takes in the hex
  // digits that follow it, such as the 0 of "0 0" or the "da" of "dark.ima".
  const WarningCase cases[] = {
      {"no fault", {"light.ima", "0 0\n", "dark.ima", "0 0\n"}, "50", "200", "stack.ima", "", five},
      {"no light", {"", "", "dark.ima", "0 0\n"}, "50", "200", "stack.ima",
       "attention : ListeImage.txt ne nomme aucune image : stack.ima est une pile vide (que des zéros)\n",
       UniformImage(2, 2, 0.0f)},
      {"a decimal comma", {"light.ima", "0,5 0\n", "dark.ima", "0 0\n"}, "50", "200", "stack.ima",
       Stop + "1 : la lecture des décalages s'arrête à « ,5 0 » (ligne « 0,5 0 »)" + Ignored +
           " ; une virgule décimale ? Le séparateur décimal est le point\n",
       five},
      {"a header line", {"light.ima", "# dx dy\n0 0\n", "dark.ima", "0 0\n"}, "50", "200", "stack.ima",
       Stop + "1 : la lecture des décalages s'arrête à « # dx dy »" + Ignored + "\n" + OnePairMissing, five},
      {"a byte-order mark", {"light.ima", "\xEF\xBB\xBF" "0 0\r\n", "dark.ima", "0 0\n"}, "50", "200", "stack.ima",
       Stop + "1 : la lecture des décalages s'arrête à la marque d'ordre des octets (BOM) qui ouvre le fichier" +
           Ignored + " ; enregistrez la liste sans BOM\n" + OnePairMissing,
       five},
      {"a byte-order mark opening the image lists, no part of the first name",
       {"\xEF\xBB\xBF" "light.ima\r\n", "0 0\n", "\xEF\xBB\xBF" "dark.ima", "0 0\n"}, "50", "200", "stack.ima", "",
       five},
      {"a semicolon on the second line", {"light.ima", "\n  dx;dy  \n0 0\n", "dark.ima", "0 0\n"}, "50", "200",
       "stack.ima", Stop + "2 : la lecture des décalages s'arrête à « dx;dy »" + Ignored + "\n" + OnePairMissing,
       five},
      {"text after the pairs", {"light.ima", "0 0 fin\n", "dark.ima", "0 0\n"}, "50", "200", "stack.ima",
       Stop + "1 : la lecture des décalages s'arrête à « fin » (ligne « 0 0 fin »)" + Ignored + "\n", five},
      {"text after 200 blanks on its line", {"light.ima", "0 0" + std::string(200, ' ') + "fin  \n", "dark.ima",
       "0 0\n"}, "50", "200", "stack.ima",
       Stop + "1 : la lecture des décalages s'arrête à « f » (ligne « 0 0" + std::string(37, ' ') + "... »)" +
           Ignored + "\n",
       five},
      {"fewer pairs than lights", {"light.ima\nlight.ima\n", "0 0\n", "dark.ima", "0 0\n"}, "50", "200",
       "stack.ima",
       "attention : OffSetImage.txt : 1 paire de décalages pour 2 images dans ListeImage.txt ; les images sans "
       "paire prennent la dernière paire lue (0 0 s'il n'y en a aucune)\n",
       five},
      {"more pairs than darks", {"light.ima", "0 0\n", "dark.ima", "0 0\n1 0\n"}, "50", "200", "stack.ima",
       "attention : OffSetDark.txt : 2 paires de décalages pour 1 image dans ListeDark.txt ; les paires en trop ne "
       "servent à aucune image mais élargissent quand même le canevas\n",
       Columns(2, {5, 5, 0})},
      {"frames of different sizes", {"light.ima", "0 0\n", "wide_dark.ima", "0 0\n"}, "50", "200", "stack.ima",
       "attention : wide_dark.ima mesure 3 × 2 pixels, mais light.ima 2 × 2 : des images de tailles différentes "
       "(une image tournée, une autre caméra ?)\n",
       Columns(2, {5, 5, 0})},
      {"every pixel refused by the threshold", {"light.ima", "0 0\n", "dark.ima", "0 0\n"}, "2", "200", "stack.ima",
       "attention : ValeurSeuil 2 refuse 100 % des pixels des images (niveau médian du noir maître : 2.0) : un "
       "pixel ne sert que là où le noir maître, tronqué, est sous ValeurSeuil\n",
       UniformImage(2, 2, 0.0f)},
      {"the whole dark very hot", {"light.ima", "0 0\n", "dark.ima", "0 0\n"}, "50", "1", "stack.ima",
       "attention : ValeurVeryHotPixel 1 marque 100 % du noir maître comme très chaud avec les blocs de 7 × 3 "
       "pixels autour (niveau médian du noir maître : 2.0) : ces pixels sont refusés dans toutes les images\n",
       UniformImage(2, 2, 0.0f)},
      {"lists swapped", {"dim.ima", "0 0\n", "bright_dark.ima", "0 0\n"}, "50", "200", "stack.ima",
       "attention : le noir maître (ListeDark.txt) est en moyenne plus lumineux que les images (ListeImage.txt) : "
       "les images moins le noir valent -5.0 en moyenne ; les deux listes seraient-elles inversées ?\n",
       UniformImage(2, 2, -5.0f)},
      {"an output named for BMP", {"light.ima", "0 0\n", "dark.ima", "0 0\n"}, "50", "200", "stack.bmp",
       "attention : stack.bmp : lumsum écrit une image IMA, mais le nom ne finit pas par .ima\n", five},
      {"an output named in capitals", {"light.ima", "0 0\n", "dark.ima", "0 0\n"}, "50", "200", "STACK.IMA", "",
       five},
  };
  for (const WarningCase& c : cases) {
    // The rows go through the same assertions, so the trace is what tells which row failed.
    SCOPED_TRACE(c.what);
    WriteText("ListeImage.txt", c.lists.lights);
    WriteText("OffSetImage.txt", c.lists.lightShifts);
    WriteText("ListeDark.txt", c.lists.darks);
    WriteText("OffSetDark.txt", c.lists.darkShifts);
    // Most rows write the same name: without this, a stack left by the previous row could pass the
    // comparison below although this run wrote nothing. Removing a file that isn't there does no
    // harm.
    std::filesystem::remove(PathOf(c.output));
    ExpectCompletedRun(Lumsum({"ListeImage.txt", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt", c.threshold,
                               c.veryHotLevel, c.output}),
                       c.warnings);
    // The file is read as IMA whatever its extension, so the stack.bmp row also shows that the
    // name brings a warning but leaves the format alone.
    ExpectSameImage(c.stack, ReadImaFile(c.output), c.output);
  }
}

// A very hot pixel's 7 x 3 block is refused in every light: when every light
// takes the same shift, no other frame covers it and the stack keeps a hole.
TEST_F(WarningsTest, AnUnditheredNightIsToldOfItsHoles) {
  WriteImage("light.ima", UniformImage(16, 8, 7.0f));
  ImaPixels dark = UniformImage(16, 8, 2.0f);
  // One plane at 500, over the very hot level 200 of the runs below, is enough. A block reaching 3
  // columns and 1 row each way from (3, 1) covers x 0 to 6 and y 0 to 2, so it lies whole inside
  // the frame and counts 7 x 3 = 21 pixels. Closer to the corner it would be cut, and the number
  // in the message would change.
  ImaSample(&dark, 1, 3, 1) = 500.0f;
  WriteImage("dark.ima", dark);
  WriteText("ListeDark.txt", "dark.ima\n");
  WriteText("OffSetDark.txt", "0 0\n");
  // Holds two counts that depend on the set-up: the 3 lights of the rows and the 21 refused pixels
  // of the one hot pixel. Change either and this text has to follow.
  const std::string hole =
      "attention : les 3 images de ListeImage.txt ont toutes le même décalage : 21 pixels refusés restent à zéro "
      "dans la pile (un bloc de 7 × 3 par pixel très chaud) ; décaler le cadrage de quelques pixels entre les poses "
      "(dithering) comble ces trous, comme le fera lumnight, un outil à venir\n";
  // Number and noun come in together because the French noun changes with the count: "0 paire" but
  // "2 paires".
  const auto FewerPairs = [](const std::string& pairs) {
    return "attention : OffSetImage.txt : " + pairs + " de décalages pour 3 images dans ListeImage.txt ; les images "
           "sans paire prennent la dernière paire lue (0 0 s'il n'y en a aucune)\n";
  };
  // In "0.5 0\n0.5\n" the second pair breaks off after x, yet counts as a pair: y keeps the 0 read
  // before, so the three lights still share one shift. The line about pairs precedes the one about
  // holes, hence the order in which the texts are joined.
  const struct {
    const char* lights;
    const char* shifts;
    std::string warnings;
  } cases[] = {
      {"light.ima light.ima light.ima", "1.5 -0.25\n1.5 -0.25\n1.5 -0.25\n", hole},
      {"light.ima light.ima light.ima", "", FewerPairs("0 paire") + hole},  // every light at 0 0
      {"light.ima light.ima light.ima", "0.5 0\n0.5\n", FewerPairs("2 paires") + hole},  // the last values read
      {"light.ima light.ima light.ima", "0 0\n0 0\n0 0\n4 0\n",  // a pair beyond the lights takes no light
       "attention : OffSetImage.txt : 4 paires de décalages pour 3 images dans ListeImage.txt ; les paires en trop "
       "ne servent à aucune image mais élargissent quand même le canevas\n" + hole},
      {"light.ima light.ima light.ima", "0 0\n0 0\n0.5 0\n", ""},  // one fraction differs
      {"light.ima light.ima light.ima", "0 0\n0 0\n1 0\n", ""},    // one whole part differs
      {"light.ima", "0 0\n", ""},                                     // a single light
  };
  // The dark and its lists stay as written above; a row changes just the light lists.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shifts);
    WriteText("ListeImage.txt", c.lights);
    WriteText("OffSetImage.txt", c.shifts);
    const RunResult run =
        Lumsum({"ListeImage.txt", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt", "50", "200", "stack.ima"});
    // Status 1 goes with a completed stack here, while the tests below expect 255 for a missing
    // file and 0 for help and version.
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errors, c.warnings);
  }
}

TEST_F(WarningsTest, ANameFoundBesideItsListIsToldAfterTheMessage) {
  // ASSERT rather than EXPECT: the writes that follow need this folder, so the test stops here if
  // it can't be made.
  ASSERT_TRUE(std::filesystem::create_directory(PathOf("night")));
  WriteImage("night/light.ima", UniformImage(2, 2, 7.0f));
  // The bare name is looked up from the working folder, not from the list's own, so the lookup
  // fails although light.ima lies right beside the list.
  WriteText("night/ListeImage.txt", "light.ima\n");
  WriteText("OffSetImage.txt", "0 0\n");
  WriteText("ListeDark.txt", "");
  WriteText("OffSetDark.txt", "");
  // A previous result under the output's name. The run fails on a missing light, and the byte
  // comparison below checks that it has neither emptied nor replaced this file.
  WriteText("stack.ima", "old stack");
  const RunResult run =
      Lumsum({"night/ListeImage.txt", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt", "50", "200", "stack.ima"});
  EXPECT_EQ(run.exitStatus, 255);
  // The failure message goes to standard output and the advice to standard error, so the two
  // streams are checked apart.
  EXPECT_EQ(run.output, "Fichier introuvable : light.ima\n");
  EXPECT_EQ(run.errors,
            "attention : light.ima n'est pas dans le dossier de travail, mais night/light.ima existe à côté de la "
            "liste night/ListeImage.txt : les noms d'une liste sont pris depuis le dossier de travail (écrivez "
            "night/light.ima, ou lancez lumsum depuis night/)\n");
  EXPECT_EQ(FileBytes("stack.ima"), Bytes({'o', 'l', 'd', ' ', 's', 't', 'a', 'c', 'k'}));
  // Missing from both places: the message alone.
  WriteText("night/ListeImage.txt", "other.ima\n");
  ExpectFatalRun(
      Lumsum({"night/ListeImage.txt", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt", "50", "200", "stack.ima"}),
      "Fichier introuvable : other.ima\n");
}

TEST_F(WarningsTest, ANameWithBlanksIsToldAfterTheMessage) {
  // The lists are read word by word, so this name is looked up as "light", which doesn't exist in
  // the folder.
  WriteImage("light 01.ima", UniformImage(2, 2, 7.0f));
  WriteText("OffSetImage.txt", "0 0\n");
  WriteText("ListeDark.txt", "");
  WriteText("OffSetDark.txt", "");
  // The advice needs the whole line, without its outer blanks and "\r", to name an existing file.
  // In the second row the missing word is other.ima and the good name stands on another line; in
  // the last, "lig" begins "light 01.ima" but is a complete line of its own.
  const struct {
    const char* list;
    const char* missing;
    std::string errors;
  } cases[] = {
      {"  light 01.ima \r\n", "light",
       "attention : light 01.ima existe, mais la liste ListeImage.txt se lit mot à mot et le nom s'arrête au premier "
       "blanc (light) : renommez le fichier sans blanc, ou donnez-en un lien sans blanc\n"},
      {"other.ima\nlight 01.ima\n", "other.ima", ""},  // the line of the missing name names nothing
      {"light 02.ima\n", "light", ""},
      {"lig\nlight 01.ima\n", "lig", ""},  // a word, not the start of a longer one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    WriteText("ListeImage.txt", c.list);
    const RunResult run =
        Lumsum({"ListeImage.txt", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt", "50", "200", "stack.ima"});
    EXPECT_EQ(run.exitStatus, 255);
    EXPECT_EQ(run.output, std::string("Fichier introuvable : ") + c.missing + "\n");
    EXPECT_EQ(run.errors, c.errors);
    // Nothing in this test creates stack.ima, so finding it would mean that a run had started its
    // output before failing on the light.
    EXPECT_FALSE(std::filesystem::exists(PathOf("stack.ima")));
  }
}

TEST_F(WarningsTest, HelpAndVersionAloneAnswerWithStatusZero) {
  for (const char* help : {"--help", "-h"}) {
    SCOPED_TRACE(help);
    const RunResult run = Lumsum({help});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.errors, "");
    // Searching backwards from position 0 can match nowhere but at the start, which makes this a
    // prefix test.
    EXPECT_EQ(run.output.rfind("lumsum [options] ListeImage.txt OffSetImage.txt", 0), 0u);
    // Fragments rather than the full help text, so rewording elsewhere in the help doesn't break
    // the test. The first one does fix the column spacing after ValeurSeuil.
    for (const char* argument : {"ValeurSeuil         niveau du noir à partir duquel un pixel est refusé",
                                 "ValeurVeryHotPixel", "OffSetDark.txt", "-d ", "ImageFinal.ima",
                                 "man lumsum (docs/lumsum.1", "--flats ListeFlat.txt", "--flat-darks",
                                 "--flat-min", "--bias", "--dark-scale K|auto", "--  "}) {
      EXPECT_NE(run.output.find(argument), std::string::npos) << argument;
    }
  }
  const RunResult version = Lumsum({"--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.output, "lumsum 1.0\n");
  EXPECT_EQ(version.errors, "");
  // Anything else is a command line as before: the usage text and status 1,
  // with a line on standard error for a word taken for an unknown option.
  const struct {
    std::vector<std::string> arguments;
    const char* errors;
  } others[] = {
      {{"--help", "x"}, "lumsum : option inconnue : --help\n"},
      {{"--HELP"}, "lumsum : option inconnue : --HELP\n"},
      {{"-help"}, ""},
      {{"--version "}, "lumsum : option inconnue : --version \n"},
  };
  for (const auto& other : others) {
    const RunResult run = Lumsum(other.arguments);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.output, UsageText);
    EXPECT_EQ(run.errors, other.errors);
  }
}

}  // namespace
