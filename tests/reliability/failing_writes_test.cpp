// Runs that fail for want of resources: too little address space, a folder
// that cannot be written, a file-size limit below the output's size, and a
// run killed while it writes. Whatever happens, the old outputs stay whole,
// and a later run leaves no temporary file behind.
#include "hostile_files.h"
#include "reliability_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string OutOfMemory = "Mémoire insuffisante\n";

std::vector<std::string> StackerArguments(bool diagnostics) {
  std::vector<std::string> arguments = {"lights.txt", "lshifts.txt", "darks.txt", "dshifts.txt", "50", "200"};
  if (diagnostics) arguments.push_back("-d");
  arguments.push_back("out.ima");
  return arguments;
}

// One 4 x 3 light and dark; the second light shift widens the canvas to
// canvasSide x canvasSide, so that the outputs are as large as a test needs.
void WriteStackerRun(const std::string& folder, int canvasSide) {
  WriteFileBytes(folder + "/light", PlainBmp(4, 3, 100));
  WriteFileBytes(folder + "/dark", PlainBmp(4, 3, 5));
  WriteFileText(folder + "/lights.txt", "light\n");
  WriteFileText(folder + "/lshifts.txt",
                "0 0\n" + std::to_string(canvasSide - 4) + " " + std::to_string(canvasSide - 3) + "\n");
  WriteFileText(folder + "/darks.txt", "dark\n");
  WriteFileText(folder + "/dshifts.txt", "0 0\n");
  WriteFileBytes(folder + "/out.ima", UniformIma(1, 1, 7.0f));
  WriteFileBytes(folder + "/mask.ima", UniformIma(1, 2, 8.0f));
  WriteFileBytes(folder + "/nbmoy.ima", UniformIma(2, 1, 9.0f));
}

std::uint64_t ImaBytes(std::uint64_t width, std::uint64_t height) { return 11 + 12 * width * height; }

// The writers' temporary files: "NAME.ecriture." and what makes them unique.
std::vector<std::string> TemporaryFiles(const std::string& folder) {
  std::vector<std::string> found;
  for (const std::string& name : ListFolder(folder)) {
    if (name.find(".ecriture.") != std::string::npos) found.push_back(name);
  }
  return found;
}

// True when the process holds open a file of folder that has no name (a
// temporary file being written) or whose name is a temporary one.
bool WritingTemporaryIn(pid_t pid, const std::string& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.compare(0, folder.size() + 1, folder + "/") != 0) continue;
    if (target.find(" (deleted)") != std::string::npos || target.find(".ecriture.") != std::string::npos) return true;
  }
  return false;
}

// Address-space limits in KiB, all below what the stack image of a 3000 x 3000
// canvas needs alone (103 MiB), so that the run must fail at some allocation,
// early or late. Without "-d" nothing is written before the end.
class SmallAddressSpace : public ::testing::TestWithParam<int> {};

TEST_P(SmallAddressSpace, EndsWithOutOfMemoryNeverWithAnAbort) {
  const std::string folder = MakeTempDir();
  WriteStackerRun(folder, 3000);
  const FolderSnapshot before = SnapshotFolder(folder);
  const RunResult result = RunAfterShellPrelude("ulimit -v " + std::to_string(GetParam()), PlainStackerPath(),
                                                StackerArguments(false), folder);
  EXPECT_EQ(result.output, OutOfMemory);
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_EQ(result.termSignal, 0);
  EXPECT_EQ(result.errors, "");
  EXPECT_EQ(SnapshotDifference(before, SnapshotFolder(folder)), "");
  RemoveTree(folder);
}

INSTANTIATE_TEST_SUITE_P(Limits, SmallAddressSpace, ::testing::Values(30000, 60000, 80000, 100000));

// lumalign holds what a frame's area takes, whatever its shape: an address
// space that a square frame's registration fits in also holds a frame of the
// same 4 million pixels as one row or one column. Each frame (sparse, every
// sample 0) is read whole and its registration ends as for any frame without
// stars; a one-row frame held 250 bytes a pixel, its row eleven times over
// in calibration's sweep and its strips' rooms by the width, and ended with
// "Mémoire insuffisante". The threads' stacks are kept small, so that the
// limit does not depend on the machine's thread count.
struct FrameShape {
  std::string label;
  std::int64_t width;
  std::int64_t height;
};

void PrintTo(const FrameShape& shape, std::ostream* out) { *out << shape.label; }

class AlignerAddressSpace : public ::testing::TestWithParam<FrameShape> {};

TEST_P(AlignerAddressSpace, HoldsTheFrameAreaWhateverItsShape) {
  const FrameShape& shape = GetParam();
  const std::string folder = MakeTempDir();
  Bytes header = {'I', 'M', 'A'};
  AppendI32(&header, static_cast<std::int32_t>(shape.width));
  AppendI32(&header, static_cast<std::int32_t>(shape.height));
  WriteFileBytes(folder + "/light", header);
  std::filesystem::resize_file(folder + "/light", ImaBytes(shape.width, shape.height));
  WriteFileText(folder + "/lights.txt", "light\n");
  WriteFileText(folder + "/darks.txt", "");
  const FolderSnapshot before = SnapshotFolder(folder);
  const RunResult result = RunAfterShellPrelude("ulimit -v 524288; ulimit -s 1024", PlainAlignerPath(),
                                                {"lights.txt", "darks.txt", "50", "200", "shifts.txt"}, folder);
  EXPECT_EQ(result.output, "light : image de référence inutilisable, moins de 3 étoiles trouvées\n");
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_EQ(result.termSignal, 0);
  EXPECT_EQ(result.errors, "");
  EXPECT_EQ(SnapshotDifference(before, SnapshotFolder(folder)), "");
  RemoveTree(folder);
}

INSTANTIATE_TEST_SUITE_P(Shapes, AlignerAddressSpace,
                         ::testing::Values(FrameShape{"Square", 2000, 2000}, FrameShape{"OneRow", 4000000, 1},
                                           FrameShape{"OneColumn", 1, 4000000}),
                         [](const ::testing::TestParamInfo<FrameShape>& info) { return info.param.label; });

// A sanitizer's abort must never look like lumsum's success (status 1): the
// 64 MiB limit on single allocations stops a valid run whose canvases are
// larger, and the status is the build's own sanitizer exit code.
TEST(SanitizerAbort, EndsWithItsOwnStatusNeverWithSuccess) {
  if (!ToolsAreSanitized()) GTEST_SKIP() << "the tools are not built with sanitizers";
  const std::string folder = MakeTempDir();
  WriteStackerRun(folder, 3000);
  LargeAllocationsForbidden saved;
  ForbidLargeAllocations(&saved);
  const RunResult run = RunProgram(StackerPath(), StackerArguments(false), folder);
  AllowLargeAllocations(saved);
  EXPECT_NE(SanitizerExitCode(), 1);
  EXPECT_NE(SanitizerExitCode(), 255);
  EXPECT_EQ(run.exitStatus, SanitizerExitCode());
  EXPECT_NE(run.errors.find("Sanitizer"), std::string::npos) << run.errors;
  RemoveTree(folder);
}

// Root writes into a read-only folder anyway, so as root the tools run as the
// unprivileged user "nobody" (uid and gid 65534).
struct ReadOnlyRun {
  std::vector<std::string> prefix;  // the program that drops privileges, if any
  bool usable = true;
  std::string whyNot;
};

void PrepareReadOnlyRun(ReadOnlyRun* run) {
  if (geteuid() != 0) return;
  const std::string dropper = "/usr/bin/setpriv";
  if (!FileExists(dropper)) {
    run->usable = false;
    run->whyNot = "running as root and setpriv is missing: a read-only folder does not stop root";
    return;
  }
  run->prefix = {"--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  const std::string folder = MakeTempDir();
  chmod(folder.c_str(), 0755);
  std::vector<std::string> args = run->prefix;
  args.push_back(StackerPath());
  const RunResult probe = RunProgram(dropper, args, folder);
  RemoveTree(folder);
  if (probe.exitStatus != 1) {
    run->usable = false;
    run->whyNot = "the unprivileged user cannot run the built tools from here (status " +
                  std::to_string(probe.exitStatus) + ")";
  }
}

RunResult RunInReadOnlyFolder(const ReadOnlyRun& how, const std::string& program,
                              const std::vector<std::string>& args, const std::string& folder,
                              const std::string& standardInput) {
  if (how.prefix.empty()) return RunProgram(program, args, folder, standardInput);
  std::vector<std::string> all = how.prefix;
  all.push_back(program);
  all.insert(all.end(), args.begin(), args.end());
  return RunProgram("/usr/bin/setpriv", all, folder, standardInput);
}

struct ReadOnlyCase {
  std::string label;
  bool converter = false;
  bool diagnostics = false;
  std::string expectedOutput;
};

// Failures name the case, not its bytes.
void PrintTo(const ReadOnlyCase& c, std::ostream* out) { *out << c.label; }

class ReadOnlyFolder : public ::testing::TestWithParam<ReadOnlyCase> {};

TEST_P(ReadOnlyFolder, RefusesToWriteAndKeepsTheOldFiles) {
  const ReadOnlyCase& c = GetParam();
  ReadOnlyRun how;
  PrepareReadOnlyRun(&how);
  if (!how.usable) GTEST_SKIP() << how.whyNot;
  const std::string folder = MakeTempDir();
  WriteStackerRun(folder, 10);
  WriteFileBytes(folder + "/in.ima", ImaRow({0.0f, 10.0f}));
  WriteFileBytes(folder + "/out.bmp", PlainBmp(1, 1, 0));
  chmod(folder.c_str(), 0555);
  const FolderSnapshot before = SnapshotFolder(folder);
  const RunResult result =
      c.converter ? RunInReadOnlyFolder(how, ConverterPath(), {"in.ima", "out.bmp"}, folder, "0\n255\n")
                  : RunInReadOnlyFolder(how, StackerPath(), StackerArguments(c.diagnostics), folder, "");
  EXPECT_EQ(result.output, c.expectedOutput);
  EXPECT_EQ(result.exitStatus, 255);
  EXPECT_EQ(result.errors, "");
  EXPECT_EQ(SnapshotDifference(before, SnapshotFolder(folder)), "");
  RemoveTree(folder);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReadOnlyFolder,
    ::testing::Values(ReadOnlyCase{"StackOutput", false, false, "Impossible d'écrire out.ima\n"},
                      ReadOnlyCase{"MaskFirstWithDiagnostics", false, true, "Impossible d'écrire mask.ima\n"},
                      ReadOnlyCase{"ConverterOutput", true, false, "Impossible d'écrire out.bmp\n"}),
    [](const ::testing::TestParamInfo<ReadOnlyCase>& info) { return info.param.label; });

// A file-size limit of 32 KiB against outputs of 1.1 MiB. With SIGXFSZ at its
// default the run is ended by the signal at the first write past the limit;
// with it ignored the write fails and the writer reports it. Either way every
// old output stays whole, and the next run leaves no temporary file.
struct FileSizeCase {
  std::string label;
  bool signalIgnored = false;
  bool diagnostics = false;
  std::string failedName;
};

// Failures name the case, not its bytes.
void PrintTo(const FileSizeCase& c, std::ostream* out) { *out << c.label; }

class FileSizeLimit : public ::testing::TestWithParam<FileSizeCase> {};

TEST_P(FileSizeLimit, KeepsTheOldOutputsWhole) {
  const FileSizeCase& c = GetParam();
  const std::string folder = MakeTempDir();
  WriteStackerRun(folder, 300);
  const FolderSnapshot before = SnapshotFolder(folder);
  const std::string prelude = std::string("ulimit -c 0; ulimit -f 64") + (c.signalIgnored ? "; trap '' XFSZ" : "");
  const RunResult limited = RunAfterShellPrelude(prelude, StackerPath(), StackerArguments(c.diagnostics), folder);

  if (c.signalIgnored) {
    EXPECT_EQ(limited.termSignal, 0);
    EXPECT_EQ(limited.exitStatus, 255);
    EXPECT_EQ(limited.output, "Impossible d'écrire " + c.failedName + "\n");
    EXPECT_EQ(SnapshotDifference(before, SnapshotFolder(folder)), "");
  } else {
    EXPECT_EQ(limited.termSignal, SIGXFSZ);
    FolderSnapshot after = SnapshotFolder(folder);
    for (const std::string& temporary : TemporaryFiles(folder)) after.erase(temporary);
    EXPECT_EQ(SnapshotDifference(before, after), "");
  }

  const RunResult next = RunProgram(StackerPath(), StackerArguments(c.diagnostics), folder);
  EXPECT_EQ(next.exitStatus, 1);
  EXPECT_EQ(next.output, "");
  EXPECT_EQ(ReadFileBytes(folder + "/out.ima").size(), ImaBytes(300, 300));
  EXPECT_EQ(TemporaryFiles(folder), std::vector<std::string>{});
  RemoveTree(folder);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileSizeLimit,
    ::testing::Values(FileSizeCase{"EndedBySignal", false, false, "out.ima"},
                      FileSizeCase{"EndedBySignalWhileWritingTheMask", false, true, "mask.ima"},
                      FileSizeCase{"WriteFails", true, false, "out.ima"},
                      FileSizeCase{"WriteOfTheMaskFails", true, true, "mask.ima"}),
    [](const ::testing::TestParamInfo<FileSizeCase>& info) { return info.param.label; });

// Killed while writing a 4000 x 4000 stack (183 MiB) over an existing one:
// afterwards the old file or the complete new one is there, never a torn one,
// and after the next run no temporary file is left.
TEST(KilledWhileWriting, LeavesTheOldOutputOrTheNewOneNeverATornOne) {
  const std::string folder = std::filesystem::canonical(MakeTempDir()).string();
  WriteStackerRun(folder, 4000);
  const Bytes old = ReadLargeFile(folder + "/out.ima");

  bool killedWhileWriting = false;
  for (int attempt = 0; attempt < 3 && !killedWhileWriting; ++attempt) {
    const pid_t pid = StartInBackground(StackerPath(), StackerArguments(false), folder);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (std::chrono::steady_clock::now() < deadline) {
      if (WritingTemporaryIn(pid, folder)) {
        kill(pid, SIGKILL);
        killedWhileWriting = true;
        break;
      }
      if (waitpid(pid, &status, WNOHANG) == pid) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (killedWhileWriting) {
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == 1);
    } else {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      WriteFileBytes(folder + "/out.ima", old);
    }
  }
  ASSERT_TRUE(killedWhileWriting) << "the temporary output never appeared";

  const Bytes afterKill = ReadLargeFile(folder + "/out.ima");
  const bool oldKept = afterKill == old;
  if (!oldKept) {
    EXPECT_EQ(afterKill.size(), ImaBytes(4000, 4000)) << "a torn output";
  }

  const RunResult next = RunProgram(StackerPath(), StackerArguments(false), folder);
  EXPECT_EQ(next.exitStatus, 1);
  EXPECT_EQ(next.output, "");
  EXPECT_EQ(TemporaryFiles(folder), std::vector<std::string>{});
  const Bytes complete = ReadLargeFile(folder + "/out.ima");
  EXPECT_EQ(complete.size(), ImaBytes(4000, 4000));
  if (!oldKept) {
    EXPECT_TRUE(afterKill == complete) << "the output left by the killed run differs from a whole one";
  }
  RemoveTree(folder);
}

// Temporary files of runs that are gone (a PID that no process has, and the
// fixed name earlier versions used) are removed by the next run that writes
// that name; a live run's (this test's own PID) and other names' are kept.
TEST(StaleTemporaries, AreRemovedByTheNextRunThatWritesTheName) {
  const std::string folder = MakeTempDir();
  WriteStackerRun(folder, 20);
  const std::string live = "out.ima.ecriture." + std::to_string(getpid()) + ".0";
  for (const char* name : {"out.ima.ecriture.2147483646.0", "out.ima.ecriture.tmp", "other.ima.ecriture.2147483646.0"}) {
    WriteFileText(folder + "/" + name, "partial");
  }
  WriteFileText(folder + "/" + live, "partial");
  const RunResult run = RunProgram(StackerPath(), StackerArguments(false), folder);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.output, "");
  std::vector<std::string> left = TemporaryFiles(folder);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"other.ima.ecriture.2147483646.0", live}));
  RemoveTree(folder);
}

// A run killed between its renames leaves the outputs it had not renamed as
// named temporary files: every output of every tool (lumsum's five with -d,
// flats and a rejection; octify's and fitsify's) removes those of ended runs
// when it is next written.
TEST(StaleTemporaries, EveryOutputOfEveryToolRemovesThoseOfEndedRuns) {
  const std::string folder = MakeTempDir();
  WriteStackerRun(folder, 20);
  WriteFileText(folder + "/lights.txt", Repeated("light", 8));
  WriteFileText(folder + "/lshifts.txt", Repeated("0 0", 8));
  WriteFileText(folder + "/flats.txt", "light\n");
  struct ToolRun {
    std::string program;
    std::vector<std::string> arguments;
    std::string answers;
    std::vector<std::string> outputs;
    int completedStatus;
  };
  const ToolRun runs[] = {
      {StackerPath(),
       {"--rejection", "minmax", "--flats", "flats.txt", "lights.txt", "lshifts.txt", "darks.txt", "dshifts.txt", "50",
        "200", "-d", "out.ima"},
       "",
       {"out.ima", "mask.ima", "flat.ima", "nbmoy.ima", "rejet.ima"},
       1},
      {ConverterPath(), {"out.ima", "out.bmp"}, "0 255\n", {"out.bmp"}, 1},
      {FitsifyPath(), {"out.ima", "out.fits"}, "", {"out.fits"}, 0},
  };
  for (const ToolRun& run : runs) {
    SCOPED_TRACE(run.program);
    for (const std::string& output : run.outputs) {
      WriteFileText(folder + "/" + output + ".ecriture.2147483646.0", "partial");
      WriteFileText(folder + "/" + output + ".ecriture.2147483646.1", "partial");
    }
    const RunResult result = RunProgram(run.program, run.arguments, folder, run.answers);
    EXPECT_EQ(result.exitStatus, run.completedStatus) << result.output << result.errors;
    for (const std::string& output : run.outputs) EXPECT_TRUE(FileExists(folder + "/" + output)) << output;
    EXPECT_EQ(TemporaryFiles(folder), std::vector<std::string>{});
  }
  RemoveTree(folder);
}

// Several runs of each tool at once into the same names, each with content of
// its own: every run completes, and each name holds one run's whole output.
TEST(ConcurrentRuns, EachCompletesAndEveryNameHoldsOneWholeOutput) {
  constexpr int Runs = 4;
  const std::string folder = MakeTempDir();
  std::vector<Bytes> stacks;
  std::vector<Bytes> masks;
  for (int k = 0; k < Runs; ++k) {
    const std::string sub = "run" + std::to_string(k);
    ASSERT_EQ(mkdir((folder + "/" + sub).c_str(), 0755), 0);
    WriteFileBytes(folder + "/" + sub + "/light.ima", UniformIma(300, 200, 10.0f + 2.0f * k));
    WriteFileBytes(folder + "/" + sub + "/dark.ima", UniformIma(300, 200, 1.0f + k));
    WriteFileText(folder + "/" + sub + "/lights.txt", sub + "/light.ima\n");
    WriteFileText(folder + "/" + sub + "/darks.txt", sub + "/dark.ima\n");
  }
  WriteFileText(folder + "/shifts.txt", "0 0\n");
  std::vector<pid_t> stackers;
  for (int k = 0; k < Runs; ++k) {
    const std::string sub = "run" + std::to_string(k);
    stackers.push_back(StartInBackground(
        StackerPath(), {sub + "/lights.txt", "shifts.txt", sub + "/darks.txt", "shifts.txt", "40", "100", "-d", "out.ima"},
        folder));
  }
  for (pid_t pid : stackers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "a stacker run did not complete";
  }
  const Bytes stack = ReadFileBytes(folder + "/out.ima");
  const Bytes mask = ReadFileBytes(folder + "/mask.ima");
  int stackRun = -1;
  bool maskIsOneRuns = false;
  for (int k = 0; k < Runs; ++k) {
    if (stack == UniformIma(300, 200, 9.0f + k)) stackRun = k;
    maskIsOneRuns = maskIsOneRuns || mask == UniformIma(300, 200, 1.0f + k);
  }
  ASSERT_GE(stackRun, 0) << "the stack is not one run's whole output";
  EXPECT_TRUE(maskIsOneRuns) << "mask.ima is not one run's whole output";
  EXPECT_EQ(ReadFileBytes(folder + "/nbmoy.ima"), UniformIma(300, 200, 1.0f));

  std::vector<pid_t> converters;
  for (int k = 0; k < Runs; ++k) {
    const std::string answers = folder + "/answers" + std::to_string(k);
    WriteFileText(answers, "0 " + std::to_string(20 + 10 * k) + "\n");
    converters.push_back(StartInBackground("/bin/sh", {"-c", "exec \"$0\" out.ima out.bmp < \"$1\" > /dev/null",
                                                       ConverterPath(), answers}, folder));
  }
  for (pid_t pid : converters) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "a converter run did not complete";
  }
  const Bytes picture = ReadFileBytes(folder + "/out.bmp");
  ASSERT_EQ(picture.size(), 54u + 900u * 200u);
  const std::uint8_t level = picture[54];
  bool oneRuns = false;
  for (int k = 0; k < Runs; ++k) {
    oneRuns = oneRuns || level == static_cast<std::uint8_t>((9.0 + stackRun) / (20 + 10 * k) * 255.0 + 0.5);
  }
  EXPECT_TRUE(oneRuns) << "the picture's level " << int{level} << " is no run's";
  EXPECT_EQ(std::count(picture.begin() + 54, picture.end(), level), 900 * 200) << "the picture mixes runs";
  EXPECT_EQ(TemporaryFiles(folder), std::vector<std::string>{});
  RemoveTree(folder);
}

// Eight lumsum -d runs at once into the same three names, round after round,
// each run with a stack, a dark mask and weights of its own (run k lists its
// light k + 1 times): at the end of every round the three files are one
// run's set, since each run renames its whole set under the folder's lock.
TEST(ConcurrentRuns, TheThreeFilesOfLumsumDAreOneRunsSet) {
  constexpr int Runs = 8;
  constexpr int Rounds = 10;
  const std::string folder = MakeTempDir();
  for (int k = 0; k < Runs; ++k) {
    const std::string sub = "run" + std::to_string(k);
    ASSERT_EQ(mkdir((folder + "/" + sub).c_str(), 0755), 0);
    WriteFileBytes(folder + "/" + sub + "/light.ima", UniformIma(60, 40, 10.0f + 2.0f * k));
    WriteFileBytes(folder + "/" + sub + "/dark.ima", UniformIma(60, 40, 1.0f + k));
    std::string lights;
    std::string shifts;
    for (int copy = 0; copy <= k; ++copy) {
      lights += sub + "/light.ima\n";
      shifts += "0 0\n";
    }
    WriteFileText(folder + "/" + sub + "/lights.txt", lights);
    WriteFileText(folder + "/" + sub + "/shifts.txt", shifts);
    WriteFileText(folder + "/" + sub + "/darks.txt", sub + "/dark.ima\n");
  }
  WriteFileText(folder + "/dshifts.txt", "0 0\n");
  for (int round = 0; round < Rounds; ++round) {
    std::vector<pid_t> stackers;
    for (int k = 0; k < Runs; ++k) {
      const std::string sub = "run" + std::to_string(k);
      stackers.push_back(StartInBackground(StackerPath(),
                                           {sub + "/lights.txt", sub + "/shifts.txt", sub + "/darks.txt",
                                            "dshifts.txt", "40", "100", "-d", "out.ima"},
                                           folder));
    }
    for (pid_t pid : stackers) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "a stacker run did not complete";
    }
    const Bytes stack = ReadFileBytes(folder + "/out.ima");
    int stackRun = -1;
    for (int k = 0; k < Runs; ++k) {
      if (stack == UniformIma(60, 40, 9.0f + k)) stackRun = k;
    }
    ASSERT_GE(stackRun, 0) << "round " << round << ": the stack is not one run's whole output";
    EXPECT_EQ(ReadFileBytes(folder + "/mask.ima"), UniformIma(60, 40, 1.0f + stackRun))
        << "round " << round << ": mask.ima is not from the stack's run";
    EXPECT_EQ(ReadFileBytes(folder + "/nbmoy.ima"), UniformIma(60, 40, 1.0f + stackRun))
        << "round " << round << ": nbmoy.ima is not from the stack's run";
  }
  EXPECT_EQ(TemporaryFiles(folder), std::vector<std::string>{});
  RemoveTree(folder);
}

}  // namespace
