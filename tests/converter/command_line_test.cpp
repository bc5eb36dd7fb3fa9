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

// An output that is the input, however it is spelt or linked, would put the
// BMP or the cube in the float image's place: both converters refuse it
// before the input is read or a question asked, and change nothing.
TEST(ConverterOutputFile, TheInputUnderAnyNameIsRefusedBeforeAnythingIsReadOrWritten) {
  struct OutputIsInput {
    const char* title;
    const char* input;
    std::string output;  // "FOLDER/" stands for the temporary folder's absolute path
  };
  const OutputIsInput spellings[] = {
      {"the same name", "picture.ima", "picture.ima"},
      {"from the working folder", "picture.ima", "./picture.ima"},
      {"through a subfolder and back", "picture.ima", "sub/../picture.ima"},
      {"the absolute path", "picture.ima", "FOLDER/picture.ima"},
      {"a hard link", "picture.ima", "hard.ima"},
      {"a symbolic link", "picture.ima", "soft.ima"},
      {"the file behind the input's symbolic link", "soft.ima", "picture.ima"},
  };
  struct Converter {
    const char* title;
    const char* program;
    std::vector<std::string> options;
  };
  const Converter converters[] = {
      {"octify", OCTIFY_PATH, {}}, {"octify --auto", OCTIFY_PATH, {"--auto"}}, {"fitsify", FITSIFY_PATH, {}}};
  for (const Converter& converter : converters) {
    for (const OutputIsInput& c : spellings) {
      SCOPED_TRACE(std::string(converter.title) + ", " + c.title);
      ScratchFolder folder;
      WriteFileBytes(folder / "picture.ima", EncodeIma(SmallImage()));
      std::filesystem::create_directory(folder / "sub");
      std::filesystem::create_hard_link(folder / "picture.ima", folder / "hard.ima");
      std::filesystem::create_symlink("picture.ima", folder / "soft.ima");
      const FolderSnapshot before = SnapshotFolder(folder.path);
      std::string output = c.output;
      if (output.rfind("FOLDER/", 0) == 0) output = folder / output.substr(7);
      std::vector<std::string> arguments = converter.options;
      arguments.push_back(c.input);
      arguments.push_back(output);

      const RunResult run = RunProgram(converter.program, arguments, folder.path, "0 255\n");

      EXPECT_EQ(run.output, "Impossible d'écrire " + output + " : même fichier que l'entrée " + c.input + "\n");
      EXPECT_EQ(run.exitStatus, FatalStatus);
      EXPECT_EQ(run.errors, "");
      EXPECT_TRUE(SameSnapshot(before, SnapshotFolder(folder.path)));
      ExpectSameFile(ReadFileBytes(folder / "picture.ima"), EncodeIma(SmallImage()));
      EXPECT_TRUE(std::filesystem::is_symlink(folder / "soft.ima"));
    }
  }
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
