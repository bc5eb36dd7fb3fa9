// The list readers, through the stacker's library: names, the shift pairs as
// C's formatted input reads them, the floors and fractions, the thresholds.
#include "image_lists.h"
#include "stacker.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// Runs the list readers on short texts, each test in a temporary folder of its own that is removed
// afterwards. Names and Pairs read a text to its end through the library, while
// PairsByFormattedInput reads it with fscanf as an independent reference. The tests outside this
// fixture need no files: they check the floors, fractions, valid range and thresholds on plain
// values.
struct ListFileTest : ::testing::Test {
  std::string folder;
  void SetUp() override { folder = MakeTempDir(); }
  void TearDown() override { RemoveTree(folder); }

  // Each call overwrites the same list.txt, so a list is read and closed before the next one is
  // opened. The caller owns the returned stream and must close it.
  std::FILE* OpenText(const std::string& text) {
    const std::string path = folder + "/list.txt";
    WriteFileText(path, text);
    std::FILE* list = std::fopen(path.c_str(), "r");
    EXPECT_NE(list, nullptr);
    return list;
  }

  std::vector<std::string> Names(const std::string& text) {
    std::FILE* list = OpenText(text);
    std::vector<std::string> names;
    std::string name;
    while (ReadNextName(list, &name)) names.push_back(name);
    std::fclose(list);
    return names;
  }

  // The pairs of a list read alone, as (dx, dy) strings of their bits' values.
  std::vector<std::pair<float, float>> Pairs(const std::string& text) {
    std::FILE* list = OpenText(text);
    std::vector<std::pair<float, float>> pairs;
    // One reading state serves the whole list: it carries the last dx and dy into a pair that is
    // cut short, and remembers that the list has ended.
    ShiftListReading reading;
    while (ReadNextShiftPair(list, &reading)) pairs.emplace_back(reading.dx, reading.dy);
    std::fclose(list);
    return pairs;
  }

  // The same list read by "%f %f" itself, keeping what a conversion did not
  // give, up to the first pair that a failed conversion cuts short.
  std::vector<std::pair<float, float>> PairsByFormattedInput(const std::string& text) {
    std::FILE* list = OpenText(text);
    std::vector<std::pair<float, float>> pairs;
    // Starting from 0 gives the missing dy of a first pair cut short: "3" reads as (3, 0).
    float dx = 0.0f;
    float dy = 0.0f;
    // Ends on 0, when the first value does not convert, and on the negative EOF.
    for (int read = std::fscanf(list, "%f %f", &dx, &dy); read >= 1; read = std::fscanf(list, "%f %f", &dx, &dy)) {
      pairs.emplace_back(dx, dy);
      // The cut pair counts, with the dy left over from before, but reading on would resume in the
      // middle of the bad text: after "1.5 i0.25" the next call could take 0.25 as a dx.
      if (read == 1) break;
    }
    std::fclose(list);
    return pairs;
  }
};

// Stricter than ==, which takes 0 and -0 as equal, and looser for NaN, where any two match
// whatever their bits.
bool SameBits(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

void ExpectSamePairs(const std::vector<std::pair<float, float>>& expected,
                     const std::vector<std::pair<float, float>>& actual) {
  // A size mismatch leaves this helper at once, so the loop cannot index past the shorter list.
  ASSERT_EQ(expected.size(), actual.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(SameBits(expected[i].first, actual[i].first)) << "pair " << i << " dx " << actual[i].first;
    EXPECT_TRUE(SameBits(expected[i].second, actual[i].second)) << "pair " << i << " dy " << actual[i].second;
  }
}

// Only white space separates names, including vertical tab, form feed and the carriage return of
// Windows line ends. Commas, semicolons and accented letters belong to the name, and the
// 1000-character names would expose a fixed-size buffer.
TEST_F(ListFileTest, NamesAreRunsOfAnythingButWhiteSpace) {
  const std::string longName(1000, 'x');
  const struct {
    std::string text;
    std::vector<std::string> names;
  } cases[] = {
      {"", {}},
      {" \n\t\r\n\v\f", {}},
      {"a.bmp", {"a.bmp"}},
      {"a.bmp\nb.ima\n", {"a.bmp", "b.ima"}},
      {"a.bmp b.ima", {"a.bmp", "b.ima"}},
      {"a.bmp\tb.ima\vc\fd", {"a.bmp", "b.ima", "c", "d"}},
      {"a.bmp\r\nb.ima\r\n", {"a.bmp", "b.ima"}},
      {"\n\n a.bmp \n\n\nb.ima\n\n\n", {"a.bmp", "b.ima"}},
      {"dossier/été,1.bmp ../x;y", {"dossier/été,1.bmp", "../x;y"}},
      {longName + "\n" + longName + "y", {longName, longName + "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(Names(c.text), c.names);
  }
}

// Each text is checked twice, against the pairs written here and against fscanf, so a wrong table
// entry fails as well as a wrong reader.
TEST_F(ListFileTest, ShiftPairsReadAsFormattedInputReadsThem) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* text;
    std::vector<std::pair<float, float>> pairs;
  } cases[] = {
      {"", {}},
      {"\n\n", {}},
      {"0 0\n0.5 -1.25\n", {{0.0f, 0.0f}, {0.5f, -1.25f}}},
      {"0 0\r\n0.5 -1.25\r\n", {{0.0f, 0.0f}, {0.5f, -1.25f}}},
      {"1 2 3", {{1.0f, 2.0f}, {3.0f, 2.0f}}},  // cut short: the previous dy stays
      {"3", {{3.0f, 0.0f}}},                    // the first pair cut short: dy is 0
      {"1\n\n\n2\n\n", {{1.0f, 2.0f}}},
      {"1.5,2.5 3", {{1.5f, 0.0f}}},  // a comma ends the number and the list
      {"0,5 1", {{0.0f, 0.0f}}},
      {"abc 1 2", {}},
      {"1 2 stop 3 4", {{1.0f, 2.0f}}},
      {"nan inf", {{nan, inf}}},
      {"-INF NAN", {{-inf, nan}}},
      {"0x1p4 0x.8", {{16.0f, 0.5f}}},
      {"1e0 2E-1 +.5 -7.", {{1.0f, 0.2f}, {0.5f, -7.0f}}},
      {"1e40 -1e-50", {{inf, -0.0f}}},
      // Text that cuts a pair short ends the list there, though the failed
      // conversion ate part of it: nothing after it is read.
      {"0 0\n1.5 i0.25\n-2.125 1\n", {{0.0f, 0.0f}, {1.5f, 0.0f}}},
      {"1 - 5 7", {{1.0f, 0.0f}}},
      {"1 in 5 7", {{1.0f, 0.0f}}},
      {"1 0x 5 7", {{1.0f, 0.0f}}},
      {"1 . 5 7", {{1.0f, 0.0f}}},
      {"1 2\n3 -\n5 7", {{1.0f, 2.0f}, {3.0f, 2.0f}}},
      {"1 1e 5 7", {{1.0f, 1.0f}, {5.0f, 7.0f}}},  // "1e" is read as 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ExpectSamePairs(c.pairs, Pairs(c.text));
    ExpectSamePairs(PairsByFormattedInput(c.text), Pairs(c.text));
  }
}

TEST_F(ListFileTest, NothingIsReadAfterAFirstValueFails) {
  // "%f" eats the lone "-" before failing; read on, it would find "5 7", a pair
  // never counted when the canvas was sized. The list is over instead.
  std::FILE* list = OpenText("2 3\n- 5 7\n");
  ShiftListReading reading;
  EXPECT_TRUE(ReadNextShiftPair(list, &reading));
  // Returns false without touching dx and dy, which still hold the 2 and 3 checked below.
  EXPECT_FALSE(ReadNextShiftPair(list, &reading));
  EXPECT_TRUE(reading.ended);
  // The stream may now stand just before "5 7"; the ended flag is what keeps this call from
  // reading it.
  EXPECT_FALSE(ReadNextShiftPair(list, &reading));
  EXPECT_EQ(reading.dx, 2.0f);
  EXPECT_EQ(reading.dy, 3.0f);
  std::fclose(list);
}

// Four images ask for a shift while the list gives two pairs, the second cut short. Image 0 gets
// (0, 0), image 1 gets 1.5 with the earlier dy of 0, and images 2 and 3 repeat that.
TEST_F(ListFileTest, NothingIsReadAfterASecondValueFails) {
  std::FILE* list = OpenText("0 0\n1.5 i0.25\n-2.125 1\n");
  ShiftListReading reading;
  ImageShift shift;
  for (int frame = 0; frame < 4; ++frame) {
    SCOPED_TRACE(frame);
    // Running out of pairs is not a failure; the last values are handed out again.
    EXPECT_FALSE(Failed(NextLockStepShift(list, "list.txt", &reading, &shift)));
    EXPECT_EQ(shift.dx, frame == 0 ? 0.0f : 1.5f);
    EXPECT_EQ(shift.dy, 0.0f);
  }
  EXPECT_TRUE(reading.ended);
  std::fclose(list);
}

TEST_F(ListFileTest, LockStepKeepsTheLastValuesForLaterImages) {
  std::FILE* list = OpenText("1.5 -2 4");
  ShiftListReading reading;
  ImageShift shift;
  NextLockStepShift(list, "list.txt", &reading, &shift);
  EXPECT_EQ(shift.wholeShiftX, 1);
  EXPECT_EQ(shift.wholeShiftY, -2);
  // The lone 4 replaces dx, and dy keeps the -2 of the pair before.
  NextLockStepShift(list, "list.txt", &reading, &shift);
  EXPECT_EQ(shift.dx, 4.0f);
  EXPECT_EQ(shift.dy, -2.0f);
  // Nothing is left to read, so both values stay.
  NextLockStepShift(list, "list.txt", &reading, &shift);
  EXPECT_EQ(shift.dx, 4.0f);
  EXPECT_EQ(shift.dy, -2.0f);
  std::fclose(list);
}

// Truncation toward zero would give 0 for -0.5, where the floor is -1 with a remainder of 0.5. The
// literal 16777217 is not a float and becomes 16777216 before the call, hence its whole part.
TEST(ImageShiftTest, FloorsTowardMinusInfinityAndKeepsTheRemainder) {
  const struct {
    float value;
    std::int32_t whole;
  } cases[] = {
      {0.0f, 0},       {0.5f, 0},         {-0.5f, -1},       {-1.0f, -1},       {2.7f, 2},
      {-0.3f, -1},     {-2.0f, -2},       {-0.25f, -1},      {-1e-9f, -1},      {1.9999999f, 1},
      {-0.0f, 0},      {8388607.5f, 8388607}, {-8388607.5f, -8388608}, {16777217.0f, 16777216},
      {2147483520.0f, 2147483520}, {-2147483648.0f, std::numeric_limits<std::int32_t>::min()},
      {1e-45f, 0},     {-1e-45f, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ImageShift shift;
    DeriveImageShift(c.value, c.value, &shift);
    EXPECT_EQ(shift.dx, c.value);
    EXPECT_EQ(shift.wholeShiftX, c.whole);
    // The remainder as the exact difference rounded once to float.
    const float fraction = static_cast<float>(static_cast<double>(c.value) - static_cast<double>(c.whole));
    // Compared by bits, so the remainder of -0 must itself be -0.
    EXPECT_TRUE(SameBits(shift.fractionX, fraction)) << shift.fractionX << " vs " << fraction;
    EXPECT_GE(shift.fractionX, 0.0f);
    // The upper bound is included: just below 1 floats are about 6e-8 apart, so -1e-9 + 1 rounds
    // to 1. Code that uses the fraction cannot assume it is below 1.
    EXPECT_LE(shift.fractionX, 1.0f);
    EXPECT_EQ(shift.wholeShiftY, c.whole);
    EXPECT_TRUE(SameBits(shift.fractionY, fraction));
  }
  ImageShift shift;
  DeriveImageShift(-1e-9f, 0.0f, &shift);
  EXPECT_EQ(shift.fractionX, 1.0f);  // a remainder that rounds to 1
}

TEST(ImageShiftTest, RemainderMatchesTheDoubleDifferenceAcrossTheOnlyInexactRange) {
  // Only for values in (-1, 0) can value - floor(value) be inexact in float.
  // Every 509th float there, and the last 4096 before 0.
  std::uint32_t minusOne = 0;
  // The bit patterns of negative floats, read as unsigned integers, grow away from zero. Counting
  // from the pattern after -0 up to that of -1, excluded, therefore walks through the whole open
  // range (-1, 0).
  const float one = -1.0f;
  std::memcpy(&minusOne, &one, sizeof one);
  const std::uint32_t minusZero = 0x80000000u;
  // The floor is -1 for every value passed in, so the expected remainder is value + 1, computed in
  // double and rounded to float. A failed ASSERT leaves this one call and the loops go on.
  auto check = [](std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    ImageShift shift;
    DeriveImageShift(value, 0.0f, &shift);
    ASSERT_EQ(shift.wholeShiftX, -1) << value;
    ASSERT_TRUE(SameBits(shift.fractionX, static_cast<float>(static_cast<double>(value) + 1.0))) << value;
  };
  // The odd step keeps changing the lowest bits of the sampled values, where rounding differences
  // show.
  for (std::uint32_t bits = minusZero + 1; bits < minusOne; bits += 509) check(bits);
  for (std::uint32_t bits = minusZero + 1; bits < minusZero + 4096; ++bits) check(bits);
}

// The limits are asymmetric because floats near 2^31 are coarse: 2147483520 is the last one below
// 2^31, while -2^31 is itself a float and fits. The literal -2147483647.5 rounds to -2^31 and so
// is valid.
TEST(ImageShiftTest, ValidShiftsAreFiniteWithFloorsInTheSigned32BitRange) {
  const struct {
    float value;
    bool valid;
  } cases[] = {
      {0.0f, true},
      {-2147483648.0f, true},
      {2147483520.0f, true},
      {2147483648.0f, false},
      {-2147483904.0f, false},
      {-2147483647.5f, true},
      {3e9f, false},
      {std::numeric_limits<float>::max(), false},
      {std::numeric_limits<float>::infinity(), false},
      {-std::numeric_limits<float>::infinity(), false},
      {std::numeric_limits<float>::quiet_NaN(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ShiftValueIsValid(c.value), c.valid);
    // The bad value is tried in each position, with a good 0 in the other, so a check of one
    // coordinate alone would fail.
    EXPECT_EQ(ShiftIsValid(c.value, 0.0f), c.valid);
    EXPECT_EQ(ShiftIsValid(0.0f, c.value), c.valid);
  }
}

// White space, at most one sign and then decimal digits are read, and the first other character
// ends the number. "0x10" therefore stops after its 0, and "- 5" and "+-5" give 0 because no digit
// follows the sign directly. Values out of range stop at the nearest limit: 4294967296 would be 0
// if it wrapped, but must give 2147483647.
TEST(ThresholdTest, LeadingDecimalNumberSaturatingAtThe32BitLimits) {
  const struct {
    const char* text;
    std::int32_t value;
  } cases[] = {
      {"50", 50},
      {"  -5", -5},
      {"\t\n\v\f\r 12", 12},
      {"+7x", 7},
      {"12abc", 12},
      {"007", 7},
      {"", 0},
      {"abc", 0},
      {"0x10", 0},
      {"- 5", 0},
      {"+-5", 0},
      {"2147483647", 2147483647},
      {"2147483648", 2147483647},
      {"4294967296", 2147483647},
      {"99999999999999999999999", 2147483647},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"-2147483649", std::numeric_limits<std::int32_t>::min()},
      {"-99999999999", std::numeric_limits<std::int32_t>::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ThresholdFromArgument(c.text), c.value);
  }
}

}  // namespace
