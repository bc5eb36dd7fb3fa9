// The command line: what is rejected (usage text, "fichier introuvable" lines,
// exit status 1, no file written) and what is accepted.
#include "stacker_runs.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

struct CommandLineTest : StackerFolderTest {
  // A night that stacks: one 2 x 2 light and one dark, both at shift (0, 0).
  void WriteSmallNight() const {
    WriteImage("light.ima", UniformImage(2, 2, 7.0f));
    WriteImage("dark.ima", UniformImage(2, 2, 2.0f));
    WriteText("ListeImage.txt", "light.ima\n");
    WriteText("OffSetImage.txt", "0 0\n");
    WriteText("ListeDark.txt", "dark.ima\n");
    WriteText("OffSetDark.txt", "0 0\n");
  }
};

struct RejectedCase {
  const char* what;
  std::vector<std::string> arguments;
  std::string messages;  // printed before the usage text
};

TEST_F(CommandLineTest, RejectedCommandLinesPrintTheUsageAndWriteNothing) {
  const std::string lists[4] = {"ListeImage.txt", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt"};
  const RejectedCase cases[] = {
      {"no argument", {}, ""},
      {"six arguments, files missing", {"a.txt", "b.txt", "c.txt", "d.txt", "50", "200"}, ""},
      {"nine arguments, files missing",
       {"a.txt", "b.txt", "c.txt", "d.txt", "50", "200", "-d", "out.ima", "x"},
       ""},
      {"switch in upper case", {lists[0], lists[1], lists[2], lists[3], "50", "200", "-D", "out.ima"}, ""},
      {"switch with a slash", {lists[0], lists[1], lists[2], lists[3], "50", "200", "/d", "out.ima"}, ""},
      {"switch with a blank", {lists[0], lists[1], lists[2], lists[3], "50", "200", "-d ", "out.ima"}, ""},
      {"eight arguments, files missing, wrong switch",
       {"a.txt", "b.txt", "c.txt", "d.txt", "50", "200", "-x", "out.ima"},
       ""},
      {"threshold zero", {lists[0], lists[1], lists[2], lists[3], "0", "200", "out.ima"}, ""},
      {"threshold letters", {lists[0], lists[1], lists[2], lists[3], "abc", "200", "out.ima"}, ""},
      {"threshold hexadecimal", {lists[0], lists[1], lists[2], lists[3], "0x10", "200", "out.ima"}, ""},
      {"threshold sign without digits", {lists[0], lists[1], lists[2], lists[3], "- 5", "200", "out.ima"}, ""},
      {"very hot level zero", {lists[0], lists[1], lists[2], lists[3], "50", " +0", "out.ima"}, ""},
      {"very hot level empty", {lists[0], lists[1], lists[2], lists[3], "50", "", "-d", "out.ima"}, ""},
      {"lists 2 and 4 missing with threshold zero",
       {lists[0], "missing2.txt", lists[2], "missing4.txt", "0", "200", "out.ima"},
       "missing2.txt: fichier introuvable\nmissing4.txt: fichier introuvable\n"},
      {"all four lists missing, in argument order",
       {"d.txt", "c.txt", "b.txt", "a.txt", "50", "200", "-d", "out.ima"},
       "d.txt: fichier introuvable\nc.txt: fichier introuvable\nb.txt: fichier introuvable\n"
       "a.txt: fichier introuvable\n"},
      {"a list name printed unchanged", {" spaced .txt", lists[1], lists[2], lists[3], "50", "200", "out.ima"},
       " spaced .txt: fichier introuvable\n"},
  };
  WriteSmallNight();
  const std::vector<std::string> before = ListFolder(folder);
  for (const RejectedCase& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult run = Lumsum(c.arguments);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.output, c.messages + UsageText);
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(ListFolder(folder), before);
  }
}

TEST_F(CommandLineTest, ThresholdsAreTheLeadingDecimalNumber) {
  // Each is accepted: the run completes and writes its output.
  const char* accepted[] = {"12abc", "-5", " \t7", "+3", "4294967296", "-99999999999", "2147483648"};
  WriteSmallNight();
  for (const char* threshold : accepted) {
    SCOPED_TRACE(threshold);
    std::remove(PathOf("out.ima").c_str());
    ExpectCompletedRun(Lumsum({"ListeImage.txt", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt", threshold,
                               threshold, "out.ima"}));
    EXPECT_TRUE(FileExists(PathOf("out.ima")));
  }
}

TEST_F(CommandLineTest, CompletedRunWritesOnlyTheOutputWithoutTheSwitch) {
  WriteSmallNight();
  ExpectCompletedRun(
      Lumsum({"ListeImage.txt", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt", "50", "200", "out.ima"}));
  EXPECT_EQ(ListFolder(folder), (std::vector<std::string>{"ListeDark.txt", "ListeImage.txt", "OffSetDark.txt",
                                                          "OffSetImage.txt", "dark.ima", "light.ima", "out.ima"}));
  ExpectSameImage(UniformImage(2, 2, 5.0f), ReadImaFile("out.ima"), "out.ima");
}

TEST_F(CommandLineTest, SwitchWritesTheMaskAndTheWeights) {
  WriteSmallNight();
  ExpectCompletedRun(Lumsum(
      {"ListeImage.txt", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt", "50", "200", "-d", "out.ima"}));
  ExpectSameImage(UniformImage(2, 2, 5.0f), ReadImaFile("out.ima"), "out.ima");
  ExpectSameImage(UniformImage(2, 2, 2.0f), ReadImaFile("mask.ima"), "mask.ima");
  ExpectSameImage(UniformImage(2, 2, 1.0f), ReadImaFile("nbmoy.ima"), "nbmoy.ima");
}

TEST_F(CommandLineTest, SwitchReplacesOldDiagnosticFilesAndTheirAbsenceLeavesThem) {
  WriteSmallNight();
  WriteText("mask.ima", "old mask, longer than the new file will be................................");
  WriteText("nbmoy.ima", "old weights");
  ExpectCompletedRun(
      Lumsum({"ListeImage.txt", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt", "50", "200", "out.ima"}));
  EXPECT_EQ(FileBytes("nbmoy.ima"), Bytes({'o', 'l', 'd', ' ', 'w', 'e', 'i', 'g', 'h', 't', 's'}));
  ExpectCompletedRun(Lumsum(
      {"ListeImage.txt", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt", "50", "200", "-d", "out.ima"}));
  EXPECT_EQ(FileBytes("mask.ima").size(), 11u + 12u * 4u);
  ExpectSameImage(UniformImage(2, 2, 1.0f), ReadImaFile("nbmoy.ima"), "nbmoy.ima");
}

TEST_F(CommandLineTest, SevenArgumentsEndingInTheSwitchNameTheOutput) {
  WriteSmallNight();
  ExpectCompletedRun(
      Lumsum({"ListeImage.txt", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt", "50", "200", "-d"}));
  ExpectSameImage(UniformImage(2, 2, 5.0f), ReadImaFile("-d"), "file named -d");
  EXPECT_FALSE(FileExists(PathOf("mask.ima")));
  EXPECT_FALSE(FileExists(PathOf("nbmoy.ima")));
}

TEST_F(CommandLineTest, SameListForLightsAndDarksIsAllowed) {
  WriteImage("frame.ima", UniformImage(2, 1, 9.0f));
  WriteText("frames.txt", "frame.ima");
  WriteText("shifts.txt", "0 0");
  ExpectCompletedRun(Lumsum({"frames.txt", "shifts.txt", "frames.txt", "shifts.txt", "50", "200", "out.ima"}));
  ExpectSameImage(UniformImage(2, 1, 0.0f), ReadImaFile("out.ima"), "out.ima");
}

}  // namespace
