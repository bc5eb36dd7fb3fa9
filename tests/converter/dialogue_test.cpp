// The range report, how the two answers are read, answers that are not
// numbers, and that each prompt is shown before its answer is awaited.
#include "octify_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr float Inf = std::numeric_limits<float>::infinity();
const float NaN = std::nanf("");

struct ReportCase {
  const char* title;
  PlaneSamples planes[3];  // 3 x 2 images, top row first
  const char* report;
};

TEST(OctifyReport, ShowsTheRangeOfTheWidestPlaneTiesGoingToTheLowerPlane) {
  // Each report is the range of the plane with the largest maximum minus minimum. Planes 0 (0 to
  // 10) and 1 (5 to 15) tie at 10 wide, so the range of plane 0 is expected. A float cannot hold
  // 123456789, since its neighbours there are 8 apart, and the nearest one prints as 123456792.
  // Comparisons with NaN are false, so in that row plane 0 still runs from 1 to 3, 2 wide against
  // 1.
  const ReportCase cases[] = {
      {"every sample equal",
       {{7.25, 7.25, 7.25, 7.25, 7.25, 7.25}, {7.25, 7.25, 7.25, 7.25, 7.25, 7.25}, {7.25, 7.25, 7.25, 7.25, 7.25, 7.25}},
       "Image: Valeur min= 7.250000, Valeur max= 7.250000\n"},
      {"planes 0 and 1 tied at different values",
       {{3, 0, 4, 10, 5, 6}, {15, 7, 5, 9, 8, 6}, {1, 2, 3, 2, 1, 3}},
       "Image: Valeur min= 0.000000, Valeur max= 10.000000\n"},
      {"planes 1 and 2 tied, plane 0 narrower",
       {{0, 1, 0, 1, 0, 1}, {-5, 5, 0, 0, 0, 0}, {100, 101, 102, 103, 104, 110}},
       "Image: Valeur min= -5.000000, Valeur max= 5.000000\n"},
      {"plane 1 widest",
       {{0, 10, 5, 5, 5, 5}, {0, 0, -5, 20, 0, 0}, {0, 1, 0, 1, 0, 1}},
       "Image: Valeur min= -5.000000, Valeur max= 20.000000\n"},
      {"plane 2 widest, its ends in the last column",
       {{0, 0, 0, 0, 0, 9}, {1, 1, 1, 1, 1, 1}, {0, 0, 1e10f, 0, 0, -1.5}},
       "Image: Valeur min= -1.500000, Valeur max= 10000000000.000000\n"},
      {"negative samples",
       {{-1, -0.5, -3, -250.125, -7, -2}, {-1, -1, -1, -1, -1, -1}, {-2, -2, -2, -2, -2, -2}},
       "Image: Valeur min= -250.125000, Valeur max= -0.500000\n"},
      {"printed from the stored float",
       {{1, 0.1f, 1, 1, 123456789.0f, 1}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
       "Image: Valeur min= 0.100000, Valeur max= 123456792.000000\n"},
      {"a NaN after the first sample takes no part in the range",
       {{1, NaN, 3, 2, NaN, 2}, {0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 1, 0}},
       "Image: Valeur min= 1.000000, Valeur max= 3.000000\n"},
      {"an infinite sample",
       {{0, 1, Inf, 1, 1, 1}, {0, 5, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
       "Image: Valeur min= 0.000000, Valeur max= inf\n"},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.title);
    ScratchFolder folder;
    WriteFileBytes(folder / "in.ima", EncodeIma(ImageOfPlanes(3, 2, c.planes[0], c.planes[1], c.planes[2])));

    // The report comes before the first prompt, so 0 and 1 have no part in it; they only let the
    // run reach its end.
    const RunResult run = RunOctify(folder.path, {"in.ima", "out.bmp"}, "0 1\n");

    EXPECT_EQ(run.output, CompletedDialogue(c.report));
    EXPECT_EQ(run.exitStatus, CompletedStatus);
    EXPECT_TRUE(FileExists(folder / "out.bmp"));
  }
}

// Samples 10, 15 and 20 in every plane, in a different order in each; every
// way of typing 10 and 20 must map them to 0, 128 and 255.
ImaPixels TenToTwenty() { return ImageOfPlanes(3, 1, {10, 15, 20}, {20, 10, 15}, {15, 20, 10}); }
// With 10 as minimum and a span of 10, 15 lies half way, at 127.5 on the 0 to 255 ramp, and goes
// up to 128. The lists must keep the sample order of TenToTwenty, plane by plane.
Bytes TenToTwentyBmp() { return BmpOfPlanes(3, 1, {0, 128, 255}, {255, 0, 128}, {128, 255, 0}); }
// The three planes tie, each from 10 to 20, so the text is the same whichever is chosen and
// whatever is typed.
const char* TenToTwentyReport = "Image: Valeur min= 10.000000, Valeur max= 20.000000\n";

struct TypedAnswers {
  const char* title;
  const char* answers;
};

TEST(OctifyAnswers, AreReadAsNumbersWhateverTheWhiteSpaceColonOrNotation) {
  // One colon right after a number is passed over, so 10:20: gives 10 and 20. The last two rows
  // show that input after the second number has no effect, even an x attached to it.
  const TypedAnswers cases[] = {
      {"both on one line", "10 20\n"},
      {"one per line", "10\n20\n"},
      {"a colon right after each", "10:20:"},
      {"a colon then a blank", "10: 20:\n"},
      {"a colon after the first only", "10:\n20\n"},
      {"blank lines and tabs before each", "\n\n \t10\n\n   20"},
      {"no line end at the end", "10 20"},
      {"carriage returns", "10\r\n20\r\n"},
      {"exponents", "1e1 2.0E+01\n"},
      {"a plus sign and a trailing point", "+10 20.\n"},
      {"a leading point", ".1e2 200e-1\n"},
      {"more input after the second answer", "10 20 30 and more\n"},
      {"letters right after the second answer", "10 20x\n"},
  };
  for (const TypedAnswers& c : cases) {
    SCOPED_TRACE(c.title);
    ScratchFolder folder;
    WriteFileBytes(folder / "in.ima", EncodeIma(TenToTwenty()));

    const RunResult run = RunOctify(folder.path, {"in.ima", "out.bmp"}, c.answers);

    EXPECT_EQ(run.output, CompletedDialogue(TenToTwentyReport));
    EXPECT_EQ(run.exitStatus, CompletedStatus);
    // The dialogue does not repeat the typed numbers, so it is the picture that shows they were
    // read as 10 and 20.
    ExpectSameFile(ReadFileBytes(folder / "out.bmp"), TenToTwentyBmp());
  }
}

struct InvalidAnswers {
  const char* title;
  const char* answers;
  // With 2, the first answer was accepted and the second prompt belongs to the expected output.
  int refusedPrompt;  // 1 or 2
};

TEST(OctifyAnswers, ThatAreNotNumbersEndTheRunRightAfterTheirPromptWithoutWriting) {
  // 12,5 gets past the first prompt because reading stops at the comma with 12 taken; the second
  // answer then starts at the comma and fails. In 10::20 the first colon is passed over and the
  // second answer fails on the other.
  const InvalidAnswers cases[] = {
      {"no input at all", "", 1},
      {"only white space", " \n\t\n", 1},
      {"letters", "abc 20\n", 1},
      {"a comma first", ",5 20\n", 1},
      {"a lone minus sign", "- 20\n", 1},
      {"a lone point", ". 20\n", 1},
      {"a decimal comma", "12,5\n", 2},
      {"only one answer", "10\n", 2},
      {"letters for the second", "10 max\n", 2},
      {"two colons", "10::20\n", 2},
  };
  for (const InvalidAnswers& c : cases) {
    SCOPED_TRACE(c.title);
    ScratchFolder folder;
    WriteFileBytes(folder / "in.ima", EncodeIma(TenToTwenty()));
    // With an output file already there, the snapshot also reveals a run that truncates or
    // overwrites it, not just one that creates it.
    WriteFileText(folder / "out.bmp", "an older picture");
    const FolderSnapshot before = SnapshotFolder(folder.path);

    const RunResult run = RunOctify(folder.path, {"in.ima", "out.bmp"}, c.answers);

    // SecondPrompt starts with its own line break, so after a refused first answer the message
    // follows FirstPrompt on the same line.
    std::string expected = std::string(TenToTwentyReport) + FirstPrompt;
    if (c.refusedPrompt == 2) expected += SecondPrompt;
    expected += InvalidValue;
    EXPECT_EQ(run.output, expected);
    EXPECT_EQ(run.exitStatus, FatalStatus);
    EXPECT_EQ(run.termSignal, 0);
    EXPECT_TRUE(SameSnapshot(before, SnapshotFolder(folder.path)));
  }
}

TEST(OctifyAnswers, EachPromptIsShownBeforeItsAnswerIsAwaited) {
  ScratchFolder folder;
  WriteFileBytes(folder / "in.ima", EncodeIma(TenToTwenty()));

  ConversationResult conversation;
  // The first exchange includes the report because output is gathered from the start of the run. A
  // prompt still held in a buffer while the program reads would not arrive, and the wait would
  // time out.
  RunConversation(folder.path, {"in.ima", "out.bmp"},
                  {{std::string(TenToTwentyReport) + FirstPrompt, "10\n"}, {SecondPrompt, "20\n"}}, &conversation);

  // Fatal, because after a missing prompt the program has been killed and the checks below would
  // only add noise.
  ASSERT_TRUE(conversation.everyPromptShown) << "never shown: " << conversation.unseenPrompt;
  EXPECT_EQ(conversation.run.output, CompletedDialogue(TenToTwentyReport));
  EXPECT_EQ(conversation.run.exitStatus, CompletedStatus);
  ExpectSameFile(ReadFileBytes(folder / "out.bmp"), TenToTwentyBmp());
}

}  // namespace
