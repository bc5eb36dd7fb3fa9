// Every tool that takes options reads a long option with its value in one
// word, "--name=value", as it reads "--name value": the same outputs byte for
// byte. A switch given a value, and a joined option after the positional
// arguments, are refused with the messages of any other such word.
#include "test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A small skygen night in folder: the lists and frames side by side for
// lumsum and lumalign, and the same frames as a night folder, nuit/.
void MakeSmallNight(const std::string& folder) {
  const RunResult made = RunProgram(SKYGEN_PATH,
                                    {"--out", folder, "--width", "160", "--height", "120", "--lights", "3", "--darks",
                                     "2", "--format", "ima"},
                                    folder);
  // A failed ASSERT returns from this helper only; the calling test goes on with whatever the
  // folder holds.
  ASSERT_EQ(made.exitStatus, 0) << made.output << made.errors;
  // Both folders must exist before the loop, since copy_file does not create missing parents.
  for (const char* sub : {"nuit/lights", "nuit/darks"}) fs::create_directories(folder + "/" + sub);
  // The iterator does not descend into subfolders, so the copies placed under nuit/ are not
  // visited, and nuit itself matches neither prefix.
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string leaf = entry.path().filename().string();
    // rfind with position 0 matches only at the start of the name. The frames are copied, not
    // moved, because the lists beside them still serve lumsum and lumalign.
    if (leaf.rfind("light_", 0) == 0) fs::copy_file(entry.path(), folder + "/nuit/lights/" + leaf);
    if (leaf.rfind("dark_", 0) == 0) fs::copy_file(entry.path(), folder + "/nuit/darks/" + leaf);
  }
}

// Lumsum's positional arguments up to its output file, which each case appends.
const std::vector<std::string> StackerLists = {"ListeImage.txt", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt",
                                               "40", "100"};
const std::vector<std::string> AlignerLists = {"ListeImage.txt", "ListeDark.txt", "40", "100"};

// Takes first by value, so the shared lists above stay unchanged from one case to the next.
std::vector<std::string> Joined(std::vector<std::string> first, const std::vector<std::string>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

// Runs each command twice in the same folder, first with spaced options and then with joined ones,
// and requires the same status, both text streams and output files.
TEST(OptionWords, NameEqualsValueReadsAsNameThenValue) {
  struct Case {
    const char* what;
    const char* program;
    std::vector<std::string> spaced;
    std::vector<std::string> joined;
    std::vector<std::string> outputs;  // written by the run, compared byte for byte
  };
  // The lumnight case puts its options after the folder, a place where lumsum and lumalign refuse
  // them, as the next test shows.
  const Case cases[] = {
      {"lumsum's rejection, kappa and weights", LUMSUM_PATH,
       Joined({"--rejection", "sigma", "--kappa", "2.5", "--weights", "noise"}, Joined(StackerLists, {"pile.ima"})),
       Joined({"--rejection=sigma", "--kappa=2.5", "--weights=noise"}, Joined(StackerLists, {"pile.ima"})),
       {"pile.ima"}},
      {"lumalign's reference", LUMALIGN_PATH,
       Joined({"--reference", "light_001.ima"}, Joined(AlignerLists, {"decalages.txt", "gardees.txt"})),
       Joined({"--reference=light_001.ima"}, Joined(AlignerLists, {"decalages.txt", "gardees.txt"})),
       {"decalages.txt", "gardees.txt"}},
      {"lumnight's weights and result folder, after the folder", LUMNIGHT_PATH,
       {"nuit", "--weights", "none", "--out", "ailleurs"},
       {"nuit", "--weights=none", "--out=ailleurs"},
       {"ailleurs/stack.ima", "ailleurs/OffSetImage.txt"}},
  };
  const std::string folder = MakeTempDir();
  MakeSmallNight(folder);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult spaced = RunProgram(c.program, c.spaced, folder);
    // The tools do not share one success status: lumsum ends a finished stack with 1, the others
    // end with 0. The exact status is compared between the two runs below.
    EXPECT_TRUE(spaced.exitStatus == 0 || spaced.exitStatus == 1) << spaced.output << spaced.errors;
    std::vector<Bytes> written;
    // The first run's files are held in memory because the second run writes to the same names.
    for (const std::string& output : c.outputs) written.push_back(ReadFileBytes(folder + "/" + output));
    // Without this removal, a joined run that wrote nothing would be compared with the spaced
    // run's leftovers and pass.
    for (const std::string& output : c.outputs) fs::remove(folder + "/" + output);
    const RunResult joined = RunProgram(c.program, c.joined, folder);
    EXPECT_EQ(joined.exitStatus, spaced.exitStatus);
    EXPECT_EQ(joined.output, spaced.output);
    EXPECT_EQ(joined.errors, spaced.errors);
    for (std::size_t k = 0; k < c.outputs.size(); ++k) {
      // Two empty results would compare equal, so the first run must have really written
      // something.
      EXPECT_FALSE(written[k].empty()) << c.outputs[k];
      // The comparison sits inside EXPECT_TRUE so that a mismatch reports the file's name instead
      // of dumping both files' bytes.
      EXPECT_TRUE(ReadFileBytes(folder + "/" + c.outputs[k]) == written[k]) << c.outputs[k];
    }
  }
  RemoveTree(folder);
}

// Checks the whole error line of each refused command. The part specific to the case comes from
// the table, and the rest is taken from the same tool's answer to an unknown option, so the usage
// text is not repeated here.
TEST(OptionWords, RefusedWordsSayWhatIsWrongWithThem) {
  struct Case {
    const char* what;
    const char* tool;
    const char* program;
    std::vector<std::string> arguments;
    std::string problem;  // after "TOOL : "
  };
  // An empty value is still a value: "--no-rotation=" is refused as an unknown option, whereas
  // "--weights=" is recognised and its empty value quoted in the message. The rows with options
  // last concern lumsum and lumalign only.
  const Case cases[] = {
      {"a switch given a value", "lumsum", LUMSUM_PATH, Joined({"--rotation=oui"}, Joined(StackerLists, {"p.ima"})),
       "option inconnue : --rotation=oui"},
      {"a switch given a value", "lumalign", LUMALIGN_PATH,
       Joined({"--rotation=oui"}, Joined(AlignerLists, {"d.txt", "g.txt"})), "option inconnue : --rotation=oui"},
      {"a switch given a value", "lumnight", LUMNIGHT_PATH, {"--no-rotation=oui", "nuit"},
       "option inconnue : --no-rotation=oui"},
      {"a switch given an empty value", "lumnight", LUMNIGHT_PATH, {"nuit", "--no-rotation="},
       "option inconnue : --no-rotation="},
      {"an unknown name", "lumsum", LUMSUM_PATH, Joined({"--poids=none"}, Joined(StackerLists, {"p.ima"})),
       "option inconnue : --poids=none"},
      {"an empty value", "lumsum", LUMSUM_PATH, Joined({"--weights="}, Joined(StackerLists, {"p.ima"})),
       "--weights attend none ou noise, pas «  »"},
      {"a value that cannot be used", "lumnight", LUMNIGHT_PATH, {"--seuil=beaucoup", "nuit"},
       "--seuil attend un nombre entier positif, pas « beaucoup »"},
      {"after the positional arguments", "lumsum", LUMSUM_PATH, Joined(StackerLists, {"p.ima", "--weights=none"}),
       "l'option --weights=none doit précéder les arguments"},
      {"after the positional arguments", "lumalign", LUMALIGN_PATH,
       Joined(AlignerLists, {"d.txt", "g.txt", "--reference=light_001.ima"}),
       "l'option --reference=light_001.ima doit précéder les arguments"},
  };
  const std::string folder = MakeTempDir();
  MakeSmallNight(folder);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + ", " + c.what);
    // The status, standard output and the end of the error line of any
    // refused option of the tool: an unknown one's.
    const RunResult unknown = RunProgram(c.program, {"--inconnue", "nuit"}, folder);
    const std::string unknownLine = std::string(c.tool) + " : option inconnue : --inconnue";
    // This must hold before the substr below, which cuts the known beginning off by length and
    // would throw if the error text were shorter.
    ASSERT_EQ(unknown.errors.rfind(unknownLine, 0), 0u) << unknown.errors;
    const RunResult run = RunProgram(c.program, c.arguments, folder);
    // What follows the unknown option's message must follow this problem too, byte for byte.
    EXPECT_EQ(run.errors, std::string(c.tool) + " : " + c.problem + unknown.errors.substr(unknownLine.size()));
    EXPECT_EQ(run.exitStatus, unknown.exitStatus);
    EXPECT_EQ(run.output, unknown.output);
    // MakeSmallNight creates neither path, so finding one would mean that a refused command had
    // started its work.
    EXPECT_FALSE(FileExists(folder + "/p.ima"));
    EXPECT_FALSE(FileExists(folder + "/nuit/resultat"));
  }
  RemoveTree(folder);
}

}  // namespace
