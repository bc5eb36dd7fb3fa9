// The progress line: on standard error only when it is a terminal, and nothing
// else changes. The terminal is a pseudo-terminal made by script(1).
#include "stacker_runs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

struct ProgressTest : StackerFolderTest {
  void SetUp() override {
    StackerFolderTest::SetUp();
    ASSERT_TRUE(FileExists("/usr/bin/script")) << "script(1) from util-linux is needed for these tests";
  }

  // A night that meets no warning, so that standard error holds the progress line alone.
  void WriteNight(const std::string& longName) const {
    for (const char* name : {"d0.ima", "d1.ima"}) WriteImage(name, UniformImage(2, 2, 1.0f));
    WriteImage("l0.ima", UniformImage(2, 2, 5.0f));
    WriteImage("l1.bmp", MakeBmpPixels(2, 2));
    WriteImage(longName, UniformImage(2, 2, 9.0f));
    WriteText("ListeImage.txt", "l0.ima\nl1.bmp\n" + longName + "\n");
    WriteText("OffSetImage.txt", "0 0\n0.5 0.5\n1 0\n");
    WriteText("ListeDark.txt", "d0.ima d1.ima");
    WriteText("OffSetDark.txt", "0 0\n0 0\n");
  }

  // The run under a terminal, after the shell commands of prelude; script
  // returns the tool's exit status with -e.
  RunResult RunOnTerminal(const std::string& output, const std::string& prelude = "") const {
    const std::string command = prelude + "'" + LUMSUM_PATH +
                                "' ListeImage.txt OffSetImage.txt ListeDark.txt OffSetDark.txt 50 200 -d " + output;
    return RunProgram("/usr/bin/script", {"-qfec", command, "/dev/null"}, folder);
  }
};

TEST_F(ProgressTest, TerminalShowsOneSelfUpdatingLineThenClearsIt) {
  const std::string longName = std::string(90, 'n') + "_end.ima";
  WriteNight(longName);
  const RunResult run = RunOnTerminal("terminal.ima");
  EXPECT_EQ(run.exitStatus, 1);
  // "noirs 1/2 d0.ima" is 16 columns; the long name shows as "..." and its end,
  // the whole line within 79 columns: 11 for "images 3/3 ", 3 for the dots, 65 of the name.
  const std::string longShown = "images 3/3 ..." + std::string(65 - 8, 'n') + "_end.ima";
  ASSERT_EQ(longShown.size(), 79u);
  const std::string expected = "\rnoirs 1/2 d0.ima"
                               "\rnoirs 2/2 d1.ima"
                               "\r" + std::string(16, ' ') + "\r"
                               "\rimages 1/3 l0.ima"
                               "\rimages 2/3 l1.bmp"
                               "\r" + longShown +
                               "\r" + std::string(79, ' ') + "\r";
  EXPECT_EQ(run.output, expected);
}

TEST_F(ProgressTest, FilesAreTheSameWithAndWithoutATerminalAndPipesSeeNothing) {
  WriteNight("long.ima");
  const RunResult piped = Lumsum(
      {"ListeImage.txt", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt", "50", "200", "-d", "piped.ima"});
  ExpectCompletedRun(piped);
  const Bytes mask = FileBytes("mask.ima");
  const Bytes weights = FileBytes("nbmoy.ima");
  std::remove(PathOf("mask.ima").c_str());
  std::remove(PathOf("nbmoy.ima").c_str());
  ASSERT_EQ(RunOnTerminal("terminal.ima").exitStatus, 1);
  EXPECT_EQ(FileBytes("terminal.ima"), FileBytes("piped.ima"));
  EXPECT_EQ(FileBytes("mask.ima"), mask);
  EXPECT_EQ(FileBytes("nbmoy.ima"), weights);
}

// The outputs are checked before the progress line starts; a write that fails
// at the end (here a file-size limit of 1 KiB against outputs of 7283 bytes,
// the canvas widened to 202 x 3) comes after it.
TEST_F(ProgressTest, FatalMessagesOnATerminalStartOnAClearedLine) {
  WriteNight("long.ima");
  WriteText("OffSetImage.txt", "0 0\n0.5 0.5\n200 0\n");
  const RunResult run = RunOnTerminal("out.ima", "trap '' XFSZ; ulimit -f 2; ");
  EXPECT_EQ(run.exitStatus, 255);
  const std::string message = "Impossible d'écrire mask.ima\r\n";
  ASSERT_GE(run.output.size(), message.size());
  EXPECT_EQ(run.output.substr(run.output.size() - message.size()), message);
  EXPECT_EQ(run.output.substr(run.output.size() - message.size() - 1, 1), "\r");
}

}  // namespace
