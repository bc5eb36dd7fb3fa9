// The canvas: its size from the images and shifts of both lists, the reading
// of the list files, the shifts that stop the run, and every listed image
// checked before anything is written.
#include "stacker_runs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using GeometryTest = StackerFolderTest;

// Sample (p, x, y) = base + 100 p + 10 x + y: small integers, so every image tells
// where each of its pixels landed.
ImaPixels NumberedImage(std::int32_t width, std::int32_t height, float base) {
  ImaPixels image = MakeImaPixels(width, height);
  for (int p = 0; p < 3; ++p) {
    for (std::int32_t x = 0; x < width; ++x) {
      for (std::int32_t y = 0; y < height; ++y) ImaSample(&image, p, x, y) = base + 100.0f * p + 10.0f * x + y;
    }
  }
  return image;
}

float Weight(const ImaPixels& weights, std::int32_t x, std::int32_t y) { return SampleAt(weights, 0, x, y); }

TEST_F(GeometryTest, WorkedExampleGivesA123By83Canvas) {
  WriteImage("first.bmp", MakeBmpPixels(100, 80));
  WriteImage("second.ima", MakeImaPixels(120, 60));
  ImaPixels dark = MakeImaPixels(100, 80);
  ImaSample(&dark, 0, 0, 0) = 7.0f;
  WriteImage("dark.ima", dark);
  ExpectCompletedRun(Stack({"first.bmp\nsecond.ima\n", "0.5 1.2\n-2.3 3.9\n", "dark.ima\n", "0 0\n"}, "50", "200",
                           true));
  const ImaPixels mask = ReadImaFile("mask.ima");
  const ImaPixels weights = ReadImaFile("nbmoy.ima");
  ASSERT_EQ(mask.width, 123);
  ASSERT_EQ(mask.height, 83);
  ASSERT_EQ(weights.width, 123);
  ASSERT_EQ(weights.height, 83);
  EXPECT_EQ(ReadImaFile("stack.ima").width, 123);
  // The dark's pixel (0, 0) lands at column 3, row 0.
  EXPECT_EQ(SampleAt(mask, 0, 3, 0), 7.0f);
  // Pixel (0, 0) of the first light lands at (3, 1), of the second at (0, 3); each is
  // the only contribution of weight w00 there.
  const LightWeights first = WeightsOfShift(0.5f, 1.2f);
  const LightWeights second = WeightsOfShift(-2.3f, 3.9f);
  EXPECT_EQ(Weight(weights, 3, 1), first.w00);
  EXPECT_EQ(Weight(weights, 0, 3), second.w00);
  EXPECT_EQ(Weight(weights, 2, 1), 0.0f);
  EXPECT_EQ(Weight(weights, 0, 2), 0.0f);
  // Nothing reaches the top rows left of the first light.
  EXPECT_EQ(Weight(weights, 0, 0), 0.0f);
}

struct CanvasCase {
  const char* what;
  std::string lightShifts;
  std::string darkShifts;
  std::int32_t width, height;
  // Where pixel (0, 0) of the light lands, told by the weight image.
  std::int32_t lightX, lightY;
};

TEST_F(GeometryTest, CanvasSpansEveryShiftOfBothListsAndShiftZero) {
  // A 4 x 3 light, a 2 x 5 dark: widest 4 and tallest 5 come from different images.
  const CanvasCase cases[] = {
      {"zero shifts", "0 0", "0 0", 4, 5, 0, 0},
      {"all whole shifts in x between 3 and 5", "3 0", "5 0\n4 0", 9, 5, 3, 0},
      {"all shifts negative: the largest counts as 0", "-2 -1", "-3 -4", 7, 9, 1, 3},
      {"fractions floor toward minus infinity", "-0.25 0.9", "0 0", 5, 5, 0, 0},
      {"pairs beyond the image list widen the canvas", "1 1\n-6 0\n0 7", "0 0", 11, 12, 7, 1},
      {"the dark list's extra pairs too", "0 0", "0 0\n0 -3\n9 0", 13, 8, 0, 3},
      {"the dark's fraction is ignored but its floor counts", "0 0", "-0.1 0", 5, 5, 1, 0},
      // "%f" eats the "i" while failing; "0.25 -2.125" and "1" must not count.
      {"text cutting a pair short ends the list", "0 0\n1.5 i0.25\n-2.125 1", "0 0", 5, 5, 0, 0},
  };
  WriteImage("light.ima", NumberedImage(4, 3, 1.0f));
  WriteImage("dark.ima", MakeImaPixels(2, 5));
  for (const CanvasCase& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectCompletedRun(Stack({"light.ima", c.lightShifts, "dark.ima", c.darkShifts}, "50", "200", true));
    const ImaPixels weights = ReadImaFile("nbmoy.ima");
    ASSERT_EQ(weights.width, c.width);
    ASSERT_EQ(weights.height, c.height);
    EXPECT_GT(Weight(weights, c.lightX, c.lightY), 0.0f);
    if (c.lightX > 0) {
      EXPECT_EQ(Weight(weights, c.lightX - 1, c.lightY), 0.0f);
    }
    if (c.lightY > 0) {
      EXPECT_EQ(Weight(weights, c.lightX, c.lightY - 1), 0.0f);
    }
  }
}

TEST_F(GeometryTest, ImagesBeyondTheShiftListTakeTheLastPair) {
  WriteImage("a.ima", NumberedImage(2, 2, 1.0f));
  WriteImage("b.ima", NumberedImage(2, 2, 1.0f));
  WriteImage("c.ima", NumberedImage(2, 2, 1.0f));
  WriteImage("dark.ima", MakeImaPixels(2, 2));
  ExpectCompletedRun(Stack({"a.ima b.ima c.ima", "0 0\n2 1", "dark.ima", ""}, "50", "200", true));
  const ImaPixels weights = ReadImaFile("nbmoy.ima");
  ASSERT_EQ(weights.width, 4);
  ASSERT_EQ(weights.height, 3);
  EXPECT_EQ(Weight(weights, 0, 0), 1.0f);
  EXPECT_EQ(Weight(weights, 2, 1), 2.0f);  // b and c both at (2, 1)
  EXPECT_EQ(Weight(weights, 3, 2), 2.0f);
  EXPECT_EQ(Weight(weights, 1, 2), 0.0f);
}

TEST_F(GeometryTest, ListLayoutsReadAsTheSameEntries) {
  // Two lights at (0, 0) and (1, 0.5), one dark; each layout must give the same bytes.
  WriteImage("one.ima", NumberedImage(3, 2, 1.0f));
  WriteImage("two.bmp", MakeBmpPixels(3, 2));
  WriteImage("dark.ima", UniformImage(3, 2, 0.5f));
  ExpectCompletedRun(Stack({"one.ima\ntwo.bmp\n", "0 0\n1 0.5\n", "dark.ima\n", "0 0\n"}, "50", "200"));
  const Bytes reference = FileBytes("stack.ima");
  const NightLists layouts[] = {
      {"one.ima\ntwo.bmp", "0 0\n1 0.5", "dark.ima", "0 0"},
      {"one.ima two.bmp\n", "0 0 1 0.5\n", "dark.ima\n", "0\n0\n"},
      {"one.ima\ttwo.bmp", "0\t0\t1\t.5", "\tdark.ima\t", "\t0\t0"},
      {"one.ima\r\ntwo.bmp\r\n", "0 0\r\n1 0.5\r\n", "dark.ima\r\n", "0 0\r\n"},
      {"\n\none.ima\n\n\ntwo.bmp\n\n\n", "\n0 0\n\n1 0.5\n\n", "\ndark.ima\n\n", "\n\n0 0\n\n\n"},
      {"one.ima\v\ftwo.bmp", "0e0 -0\n+1 5e-1", "dark.ima", "0.0 0.0"},
      {"one.ima\ntwo.bmp\n", "0 0\n1 0.5\nnot a number\n7 7\n", "dark.ima\n", "0 0\n"},
      {"one.ima\ntwo.bmp\n", "0x0 0x0p0\n0x1 0x1p-1\n", "dark.ima\n", "0 0 , 9 9\n"},
  };
  for (const NightLists& lists : layouts) {
    SCOPED_TRACE(lists.lights + " | " + lists.lightShifts);
    ExpectCompletedRun(Stack(lists, "50", "200"));
    EXPECT_EQ(FileBytes("stack.ima"), reference);
  }
}

TEST_F(GeometryTest, UnreadableFirstPairGivesZeroForWhatIsMissing) {
  WriteImage("light.ima", NumberedImage(2, 2, 1.0f));
  WriteImage("light2.ima", NumberedImage(2, 2, 1.0f));
  WriteImage("dark.ima", MakeImaPixels(2, 2));
  struct {
    const char* shifts;
    std::int32_t width, height, x, y;
  } cases[] = {
      {"", 2, 2, 0, 0},             // no pair at all
      {"abc 3 4", 2, 2, 0, 0},      // text ends the list before the first value
      {"3", 5, 2, 3, 0},            // the first pair cut short: dy is 0
      {"2,5 1", 4, 2, 2, 0},        // the comma ends the number and the list
      {"1 x\n5 5", 3, 2, 1, 0},     // the second value unreadable, the rest never read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shifts);
    ExpectCompletedRun(Stack({"light.ima\nlight2.ima", c.shifts, "dark.ima", "0 0"}, "50", "200", true));
    const ImaPixels weights = ReadImaFile("nbmoy.ima");
    ASSERT_EQ(weights.width, c.width);
    ASSERT_EQ(weights.height, c.height);
    EXPECT_EQ(Weight(weights, c.x, c.y), 2.0f);  // both lights at the same place
  }
}

TEST_F(GeometryTest, AFailedFirstValueEndsTheShiftListForGood) {
  // The failed "%f" eats the lone minus sign; "5 7" after it was never counted
  // for the canvas, so no later image may take it.
  WriteImage("light.ima", UniformImage(2, 2, 3.0f));
  ExpectCompletedRun(Stack({"light.ima light.ima light.ima", "0 0\n- 5 7", "", ""}, "50", "200", true));
  ExpectSameImage(UniformImage(2, 2, 3.0f), ReadImaFile("nbmoy.ima"), "weights");
}

TEST_F(GeometryTest, NamesOfAnyLengthAreReadWhole) {
  // 400 characters, in two folder levels, since one path component is at most 255 bytes.
  const std::string level1(200, 'a');
  const std::string level2(199, 'b');
  ASSERT_EQ(0, system(("mkdir -p '" + PathOf(level1) + "'").c_str()));
  const std::string name = level1 + "/" + level2;
  WriteImage(name, UniformImage(1, 1, 4.0f));
  WriteImage("dark.ima", UniformImage(1, 1, 1.0f));
  ExpectCompletedRun(Stack({name + "\n", "0 0", "dark.ima", "0 0"}, "50", "200"));
  ExpectSameImage(UniformImage(1, 1, 3.0f), ReadImaFile("stack.ima"), "stack");
  // The same name cut at 255 characters does not exist, and is reported whole.
  ExpectFatalRun(Stack({name + "x\n", "0 0", "dark.ima", "0 0"}, "50", "200"),
                 "Fichier introuvable : " + name + "x\n");
}

TEST_F(GeometryTest, EmptyCanvasGivesHeaderOnlyFiles) {
  struct {
    const char* shifts;
    std::int32_t width;
  } cases[] = {{"", 0}, {"0.5 0.7\n-0.0 0.99", 0}, {"3 0", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shifts);
    ExpectCompletedRun(Stack({"", c.shifts, "\n", ""}, "50", "200", true));
    for (const char* name : {"stack.ima", "mask.ima", "nbmoy.ima"}) {
      Bytes expected = {'I', 'M', 'A'};
      AppendI32(&expected, c.width);
      AppendI32(&expected, 0);
      EXPECT_EQ(FileBytes(name), expected) << name;
    }
  }
}

struct FatalCase {
  const char* what;
  NightLists lists;
  std::string message;
};

// Every fault found in the geometry step stops the run with nothing written,
// with or without the switch, and an old output survives.
void ExpectNothingWritten(const StackerFolderTest& test, const FatalCase& c) {
  for (bool diagnostics : {false, true}) {
    SCOPED_TRACE(diagnostics ? "with -d" : "without -d");
    test.WriteText("stack.ima", "old stack");
    std::remove(test.PathOf("mask.ima").c_str());
    std::remove(test.PathOf("nbmoy.ima").c_str());
    ExpectFatalRun(test.Stack(c.lists, "50", "200", diagnostics), c.message);
    EXPECT_EQ(test.FileBytes("stack.ima"), Bytes({'o', 'l', 'd', ' ', 's', 't', 'a', 'c', 'k'}));
    EXPECT_FALSE(FileExists(test.PathOf("mask.ima")));
    EXPECT_FALSE(FileExists(test.PathOf("nbmoy.ima")));
  }
}

TEST_F(GeometryTest, InvalidShiftsStopTheRunNamingTheirList) {
  WriteImage("light.ima", MakeImaPixels(200, 2));
  WriteImage("dark.ima", MakeImaPixels(2, 2));
  const std::string light = "OffSetImage.txt : décalage invalide\n";
  const std::string dark = "OffSetDark.txt : décalage invalide\n";
  const FatalCase cases[] = {
      {"nan", {"light.ima", "nan 0", "dark.ima", "0 0"}, light},
      {"infinity in y", {"light.ima", "0 inf", "dark.ima", "0 0"}, light},
      {"minus infinity", {"light.ima", "-INFINITY 0", "dark.ima", "0 0"}, light},
      {"2^31 does not fit", {"light.ima", "2147483648 0", "dark.ima", "0 0"}, light},
      {"below -2^31", {"light.ima", "0 -2147483904", "dark.ima", "0 0"}, light},
      {"in the dark list", {"light.ima", "0 0", "dark.ima", "0 0\n0 -3e9"}, dark},
      {"in a pair beyond the image list", {"light.ima", "0 0\n1 1\nnan nan", "dark.ima", "0 0"}, light},
      {"the kept value of a cut pair is fine, the new one not", {"light.ima", "0 5\ninf", "dark.ima", ""}, light},
      {"both lists: the light list first", {"light.ima", "1e10 0", "dark.ima", "nan 0"}, light},
      {"a canvas too wide names the light list", {"light.ima", "2147483520 0", "dark.ima", "0 0"}, light},
      {"also when the dark list widens it", {"light.ima", "0 0", "dark.ima", "0 -2147483648"}, light},
  };
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectNothingWritten(*this, c);
  }
}

TEST_F(GeometryTest, ShiftsAfterTheEndOfTheReadablePartAreNotChecked) {
  WriteImage("light.ima", UniformImage(1, 1, 2.0f));
  WriteImage("dark.ima", MakeImaPixels(1, 1));
  ExpectCompletedRun(Stack({"light.ima", "0 0 stop nan nan", "dark.ima", "0 0,nan"}, "50", "200"));
}

TEST_F(GeometryTest, FaultyImagesStopTheRunBeforeAnythingIsWritten) {
  WriteImage("good.ima", MakeImaPixels(2, 2));
  WriteImage("good.bmp", MakeBmpPixels(2, 2));
  WriteText("text.bmp", "hello");
  WriteText("empty.ima", "");
  WriteText("im.ima", "IMa");
  Bytes truncated = EncodeIma(MakeImaPixels(2, 2));
  truncated.pop_back();
  WriteFileBytes(PathOf("short.ima"), truncated);
  Bytes zeroWidth = EncodeIma(MakeImaPixels(1, 1));
  zeroWidth[3] = 0;
  WriteFileBytes(PathOf("zero.ima"), zeroWidth);
  Bytes eightBit = EncodeBmp(MakeBmpPixels(2, 2));
  eightBit[28] = 8;
  WriteFileBytes(PathOf("eight.bmp"), eightBit);
  const FatalCase cases[] = {
      {"missing light", {"good.ima\nmissing.bmp", "", "good.bmp", ""}, "Fichier introuvable : missing.bmp\n"},
      {"missing dark", {"good.ima", "", "good.bmp missing.ima", ""}, "Fichier introuvable : missing.ima\n"},
      {"text file", {"good.ima", "", "text.bmp", ""}, "text.bmp n'est pas un fichier BMP ou IMA\n"},
      {"empty file", {"empty.ima", "", "good.bmp", ""}, "empty.ima n'est pas un fichier BMP ou IMA\n"},
      {"lower-case magic", {"good.ima", "", "im.ima", ""}, "im.ima n'est pas un fichier BMP ou IMA\n"},
      {"truncated IMA", {"good.ima short.ima", "", "good.bmp", ""},
       "short.ima : fichier tronqué ou en-tête invalide\n"},
      {"width 0", {"good.ima", "", "zero.ima", ""}, "zero.ima : fichier tronqué ou en-tête invalide\n"},
      {"8-bit BMP", {"eight.bmp", "", "good.bmp", ""},
       "eight.bmp n'est pas un fichier BMP 24 bits non compressé\n"},
      {"images are checked before shifts", {"good.ima", "nan 0", "missing.ima", ""},
       "Fichier introuvable : missing.ima\n"},
      {"the first faulty image decides", {"text.bmp missing.ima", "", "short.ima", ""},
       "text.bmp n'est pas un fichier BMP ou IMA\n"},
  };
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectNothingWritten(*this, c);
  }
}

TEST_F(GeometryTest, CanvasBeyondMemoryStopsTheRunBeforeAnythingIsWritten) {
  WriteImage("one.ima", MakeImaPixels(1, 1));
  const FatalCase cases[] = {
      // 100001 x 100001 pixels, 48 bytes each: about 480 GB.
      {"far more than any machine", {"one.ima", "100000 100000", "one.ima", "0 0"}, "Mémoire insuffisante\n"},
      // About 2^31 x 2^31 pixels: the byte count does not fit 64 bits.
      {"beyond 64-bit arithmetic", {"one.ima", "2147483000 2147483000", "one.ima", "0 0"},
       "Mémoire insuffisante\n"},
  };
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectNothingWritten(*this, c);
  }
}

TEST_F(GeometryTest, OutputThatCannotBeWrittenIsReportedAndTheOldOneKept) {
  WriteImage("light.ima", UniformImage(1, 1, 3.0f));
  WriteImage("dark.ima", MakeImaPixels(1, 1));
  WriteText("ListeImage.txt", "light.ima");
  WriteText("OffSetImage.txt", "");
  WriteText("ListeDark.txt", "dark.ima");
  WriteText("OffSetDark.txt", "");
  const std::vector<std::string> lists = {"ListeImage.txt", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt",
                                          "50", "200"};
  std::vector<std::string> arguments = lists;
  arguments.push_back("no-such-folder/stack.ima");
  ExpectFatalRun(Lumsum(arguments), "Impossible d'écrire no-such-folder/stack.ima\n");

  ASSERT_EQ(0, system(("mkdir '" + PathOf("stack.ima") + "'").c_str()));
  arguments = lists;
  arguments.push_back("stack.ima");
  ExpectFatalRun(Lumsum(arguments), "Impossible d'écrire stack.ima\n");
  EXPECT_TRUE(std::filesystem::is_directory(PathOf("stack.ima")));
}

}  // namespace
