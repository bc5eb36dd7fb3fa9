// Lists that are no regular files: a list read through a pipe
// ("lumsum <(ls *.bmp) ..."), which the run reads once and keeps, stacks as
// the same list in a file; a FIFO that nobody writes is an empty list, told
// as an empty file is, never waited for. Every run goes through timeout, so
// that one that waits fails instead of holding the suite.
#include "hostile_files.h"
#include "reliability_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

const std::vector<std::string> Lists = {"lights.txt", "lshifts.txt", "darks.txt", "dshifts.txt"};

// Two lights half a canvas apart and a dark, with their lists.
void WriteRun(const std::string& folder) {
  WriteFileBytes(folder + "/light_a", PlainBmp(6, 5, 100));
  WriteFileBytes(folder + "/light_b", PlainBmp(6, 5, 40));
  WriteFileBytes(folder + "/dark", PlainBmp(6, 5, 5));
  WriteFileText(folder + "/lights.txt", "light_a\nlight_b\n");
  WriteFileText(folder + "/lshifts.txt", "0 0\n2.5 -1.25\n");
  WriteFileText(folder + "/darks.txt", "dark\n");
  WriteFileText(folder + "/dshifts.txt", "0 0\n");
}

RunResult RunGuarded(const std::vector<std::string>& arguments, const std::string& folder) {
  std::vector<std::string> guarded = {"20", StackerPath()};
  guarded.insert(guarded.end(), arguments.begin(), arguments.end());
  return RunProgram("/usr/bin/timeout", guarded, folder);
}

TEST(PipedLists, StackAsTheSameListsInFiles) {
  const std::string folder = MakeTempDir();
  WriteRun(folder);
  const RunResult plain = RunGuarded({"lights.txt", "lshifts.txt", "darks.txt", "dshifts.txt", "50", "200", "plain.ima"},
                                     folder);
  ASSERT_EQ(plain.exitStatus, 1) << plain.output << plain.errors;
  // Each list through a pipe of its own, as the shell's process substitution gives it.
  const std::string command = "exec /usr/bin/timeout 20 \"$0\" <(cat lights.txt) <(cat lshifts.txt) <(cat darks.txt) "
                              "<(cat dshifts.txt) 50 200 piped.ima";
  const RunResult piped = RunProgram("/bin/bash", {"-c", command, StackerPath()}, folder);
  EXPECT_EQ(piped.exitStatus, 1);
  EXPECT_EQ(piped.output, "");
  EXPECT_EQ(piped.errors, plain.errors);
  EXPECT_EQ(ReadFileBytes(folder + "/piped.ima"), ReadFileBytes(folder + "/plain.ima"));
  RemoveTree(folder);
}

// Each list in turn a FIFO that nobody writes, against the same run with that
// list an empty file: the same messages, warnings, status and stack.
TEST(PipedLists, AFifoThatNobodyWritesIsAnEmptyList) {
  for (const std::string& list : Lists) {
    SCOPED_TRACE(list);
    const std::string fifoFolder = MakeTempDir();
    const std::string emptyFolder = MakeTempDir();
    WriteRun(fifoFolder);
    WriteRun(emptyFolder);
    std::filesystem::remove(fifoFolder + "/" + list);
    ASSERT_EQ(mkfifo((fifoFolder + "/" + list).c_str(), 0600), 0);
    WriteFileText(emptyFolder + "/" + list, "");
    const std::vector<std::string> arguments = {"lights.txt", "lshifts.txt", "darks.txt", "dshifts.txt",
                                                "50",         "200",         "out.ima"};
    const RunResult fifo = RunGuarded(arguments, fifoFolder);
    const RunResult empty = RunGuarded(arguments, emptyFolder);
    EXPECT_EQ(fifo.exitStatus, empty.exitStatus);
    EXPECT_EQ(empty.exitStatus, 1);
    EXPECT_EQ(fifo.output, empty.output);
    EXPECT_EQ(fifo.errors, empty.errors);
    EXPECT_EQ(ReadFileBytes(fifoFolder + "/out.ima"), ReadFileBytes(emptyFolder + "/out.ima"));
    RemoveTree(fifoFolder);
    RemoveTree(emptyFolder);
  }
}

}  // namespace
