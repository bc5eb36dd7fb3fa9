// The command line, the input file's faults, and what happens to the output file.
#include "octify_run.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// A 2 x 1 image whose answers "0 255" give bytes equal to its samples.
ImaPixels SmallImage() { return ImageOfPlanes(2, 1, {1, 2}, {3, 4}, {5, 6}); }
Bytes SmallImageBmp() { return BmpOfPlanes(2, 1, {1, 2}, {3, 4}, {5, 6}); }
const char* SmallImageReport = "Image: Valeur min= 1.000000, Valeur max= 2.000000\n";

struct RejectedCommandLine {
  const char* title;
  std::vector<std::string> args;
};

TEST(OctifyCommandLine, RejectsWrongCountsAndUnreadableInputWithUsageAndStatusOne) {
  const RejectedCommandLine cases[] = {
      {"no argument", {}},
      {"input only", {"in.ima"}},
      {"three arguments", {"in.ima", "out.bmp", "extra"}},
      {"four arguments", {"in.ima", "out.bmp", "a", "b"}},
      {"missing input, existing output", {"missing.ima", "out.bmp"}},
      {"missing input, new output", {"missing.ima", "new.bmp"}},
      {"empty input name", {"", "out.bmp"}},
      {"input in a missing folder", {"nowhere/in.ima", "out.bmp"}},
  };
  for (const RejectedCommandLine& c : cases) {
    SCOPED_TRACE(c.title);
    ScratchFolder folder;
    WriteFileBytes(folder / "in.ima", EncodeIma(SmallImage()));
    WriteFileText(folder / "out.bmp", "an older picture");
    const FolderSnapshot before = SnapshotFolder(folder.path);

    const RunResult run = RunOctify(folder.path, c.args, "0 255\n");

    EXPECT_EQ(run.output, UsageText);
    EXPECT_EQ(run.exitStatus, CompletedStatus);
    EXPECT_EQ(run.errors, "");
    EXPECT_TRUE(SameSnapshot(before, SnapshotFolder(folder.path)));
  }
}

TEST(OctifyCommandLine, AcceptedRunPrintsOnlyTheDialogueAndEndsWithStatusOne) {
  ScratchFolder folder;
  WriteFileBytes(folder / "in.ima", EncodeIma(SmallImage()));

  const RunResult run = RunOctify(folder.path, {"in.ima", "out.bmp"}, "0 255\n");

  EXPECT_EQ(run.output, CompletedDialogue(SmallImageReport));
  EXPECT_EQ(run.exitStatus, CompletedStatus);
  EXPECT_EQ(WithoutSuggestedLevels(run.errors), "");
  ExpectSameFile(ReadFileBytes(folder / "out.bmp"), SmallImageBmp());
  EXPECT_EQ(ListFolder(folder.path), (std::vector<std::string>{"in.ima", "out.bmp"}));
}

TEST(OctifyCommandLine, InputIsNotCheckedForItsMagic) {
  struct OtherMagic {
    const char* title;
    Bytes magic;
  };
  const OtherMagic cases[] = {
      {"letters", {'X', 'Y', 'Z'}},
      {"a bitmap's start", {'B', 'M', 0x01}},
      {"zero bytes", {0, 0, 0}},
  };
  for (const OtherMagic& c : cases) {
    SCOPED_TRACE(c.title);
    ScratchFolder folder;
    Bytes file = EncodeIma(SmallImage());
    std::copy(c.magic.begin(), c.magic.end(), file.begin());
    WriteFileBytes(folder / "in.ima", file);

    const RunResult run = RunOctify(folder.path, {"in.ima", "out.bmp"}, "0 255\n");

    EXPECT_EQ(run.output, CompletedDialogue(SmallImageReport));
    EXPECT_EQ(run.exitStatus, CompletedStatus);
    ExpectSameFile(ReadFileBytes(folder / "out.bmp"), SmallImageBmp());
  }
}

struct FaultyInput {
  const char* title;
  Bytes file;
};

Bytes ImaHeader(std::int32_t width, std::int32_t height) {
  Bytes header = {'I', 'M', 'A'};
  AppendI32(&header, width);
  AppendI32(&header, height);
  return header;
}

Bytes WithSamples(Bytes header, std::size_t byteCount) {
  header.resize(header.size() + byteCount, 0x3F);
  return header;
}

TEST(OctifyInputFaults, BadHeaderOrShortFileIsRefusedBeforeAnyPrompt) {
  const FaultyInput cases[] = {
      {"empty file", {}},
      {"header cut after the width", WithSamples(Bytes{'I', 'M', 'A'}, 4)},
      {"width 0", ImaHeader(0, 3)},
      {"height 0", ImaHeader(3, 0)},
      {"negative width", WithSamples(ImaHeader(-1, 2), 24)},
      {"negative height", WithSamples(ImaHeader(2, -2), 48)},
      {"lowest height", ImaHeader(2, INT32_MIN)},
      {"2 x 2 one byte short", WithSamples(ImaHeader(2, 2), 47)},
      {"2 x 2 with one pixel", WithSamples(ImaHeader(2, 2), 12)},
      {"largest size with one pixel", WithSamples(ImaHeader(INT32_MAX, INT32_MAX), 12)},
  };
  for (const FaultyInput& c : cases) {
    SCOPED_TRACE(c.title);
    ScratchFolder folder;
    WriteFileBytes(folder / "in.ima", c.file);
    WriteFileText(folder / "out.bmp", "an older picture");
    const FolderSnapshot before = SnapshotFolder(folder.path);

    const RunResult run = RunOctify(folder.path, {"in.ima", "out.bmp"}, "0 255\n");

    EXPECT_EQ(run.output, "in.ima : fichier tronqué ou en-tête invalide\n");
    EXPECT_EQ(run.exitStatus, FatalStatus);
    EXPECT_EQ(run.termSignal, 0);
    EXPECT_TRUE(SameSnapshot(before, SnapshotFolder(folder.path)));
  }
}

TEST(OctifyOutputFile, ReplacesAnExistingLongerFileWithExactlyTheBmp) {
  ScratchFolder folder;
  WriteFileBytes(folder / "in.ima", EncodeIma(SmallImage()));
  WriteFileBytes(folder / "out.bmp", Bytes(5000, 0xAB));

  const RunResult run = RunOctify(folder.path, {"in.ima", "out.bmp"}, "0 255\n");

  EXPECT_EQ(run.exitStatus, CompletedStatus);
  ExpectSameFile(ReadFileBytes(folder / "out.bmp"), SmallImageBmp());
  EXPECT_EQ(ListFolder(folder.path), (std::vector<std::string>{"in.ima", "out.bmp"}));
}

TEST(OctifyOutputFile, SameNameForInputAndOutputReadsTheInputFirst) {
  ScratchFolder folder;
  WriteFileBytes(folder / "picture", EncodeIma(SmallImage()));

  const RunResult run = RunOctify(folder.path, {"picture", "picture"}, "0 255\n");

  EXPECT_EQ(run.output, CompletedDialogue(SmallImageReport));
  EXPECT_EQ(run.exitStatus, CompletedStatus);
  ExpectSameFile(ReadFileBytes(folder / "picture"), SmallImageBmp());
  EXPECT_EQ(ListFolder(folder.path), std::vector<std::string>{"picture"});
}

TEST(OctifyOutputFile, UnwritableOutputIsReportedBeforeTheInputIsReadAndChangesNothing) {
  struct UnwritableOutput {
    const char* title;
    const char* name;
  };
  const UnwritableOutput cases[] = {
      {"folder that does not exist", "missing/out.bmp"},
      {"name of an existing folder", "sub"},
  };
  for (const UnwritableOutput& c : cases) {
    SCOPED_TRACE(c.title);
    ScratchFolder folder;
    WriteFileBytes(folder / "in.ima", EncodeIma(SmallImage()));
    std::filesystem::create_directory(folder / "sub");
    WriteFileText(folder / "sub/kept.txt", "kept");
    const FolderSnapshot before = SnapshotFolder(folder.path);

    const RunResult run = RunOctify(folder.path, {"in.ima", c.name}, "0 255\n");

    EXPECT_EQ(run.output, std::string("Impossible d'écrire ") + c.name + "\n");
    EXPECT_EQ(run.exitStatus, FatalStatus);
    EXPECT_TRUE(SameSnapshot(before, SnapshotFolder(folder.path)));
    EXPECT_EQ(ListFolder(folder / "sub"), std::vector<std::string>{"kept.txt"});
  }
}

}  // namespace
