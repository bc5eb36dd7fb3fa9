// Which registered lights the rules keep: the rounding of --keep-best's
// share, its ties, the thresholds, and the rules together.
#include "night_selection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A light's measures in a few characters: FWHM, roundness, stars.
LightMeasures Light(double fwhm, double roundness = 0.9, std::int32_t stars = 50) {
  // With the defaults, a light given only its FWHM passes the 0.8 roundness threshold used below,
  // and its 50 stars equal those of the other default lights.
  return LightMeasures{fwhm, roundness, stars};
}

// The outcome of each light as one letter: k kept, f --max-fwhm, r
// --min-roundness, b --keep-best.
std::string Outcome(const SelectionRules& rules, const std::vector<LightMeasures>& lights) {
  std::string letters;
  // The outcomes are read in list order, so the letter at position k belongs to light k.
  for (SelectionRule rule : SelectLights(rules, lights)) {
    // The last arm takes whatever the first three do not match, so a new rule would show as 'b'
    // until it gets its own letter.
    letters += rule == SelectionRule::None           ? 'k'
               : rule == SelectionRule::MaxFwhm      ? 'f'
               : rule == SelectionRule::MinRoundness ? 'r'
                                                     : 'b';
  }
  return letters;
}

TEST(KeepBestShare, IsRoundedUpAndKeepsAtLeastOne) {
  // 33.3 % of 3 is 0.999 and gives 1, while 33.4 % is 1.002 and gives 2. Shares such as 2.2 % of
  // 1500 are exactly 33, but 2.2 has no exact binary form: a plain ceiling of the floating product
  // could give 34. The minimum of one does not apply to an empty list, which keeps 0.
  const struct {
    double percent;
    std::int64_t count;
    std::int64_t kept;
  } cases[] = {
      {100, 7, 7},     {50, 10, 5},   {50, 9, 5},     {50, 1, 1},    {1, 10, 1},     {0.001, 3, 1},
      {33.3, 3, 1},    {33.4, 3, 2},  {70, 10, 7},    {0.7, 1000, 7}, {14, 50, 7},     {2.2, 1500, 33},   {99.9, 1000, 999},
      {99.99, 1000, 1000}, {12.5, 8, 1}, {12.6, 8, 2}, {60, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeptByShare(c.percent, c.count), c.kept) << c.percent << " % of " << c.count;
  }
}

TEST(SelectLights, ATableOfRulesAndNights) {
  SelectionRules none;
  SelectionRules half;
  half.keepBestPercent = 50;
  SelectionRules sharp;
  sharp.maxFwhm = 3.5;
  SelectionRules round;
  round.minRoundness = 0.8;
  // Copied from half, so the 50 % share applies along with both thresholds.
  SelectionRules all = half;
  all.maxFwhm = 3.5;
  all.minRoundness = 0.8;
  SelectionRules third;
  // 34 % of 3 is 1.02, just enough to round up to 2 lights; 33 % would keep 1.
  third.keepBestPercent = 34;
  // In the six-light row the share is 3 and goes to FWHM 2.0, 2.1 and 2.2. The first then fails on
  // roundness (r) and its place is not passed on, so 2.3 and 2.4 stay out (b) and only two lights
  // are kept. The light at 4.0 is outside the share too, but is reported under its threshold (f).
  const struct {
    const char* name;
    SelectionRules rules;
    std::vector<LightMeasures> lights;
    const char* outcome;
  } cases[] = {
      {"no rule keeps every light", none, {Light(9), Light(2, 0.1), Light(3)}, "kkk"},
      {"no light, no outcome", all, {}, ""},
      {"the sharper half, in list order", half, {Light(3.1), Light(2.2), Light(4.0), Light(2.9)}, "bkbk"},
      {"an odd count rounds up", half, {Light(3), Light(2), Light(4)}, "kkb"},
      {"a tie goes to more stars", half, {Light(3, 0.9, 40), Light(3, 0.9, 60)}, "bk"},
      {"a tie of stars too goes to the earlier light", half, {Light(3, 0.9, 60), Light(3, 0.9, 60)}, "kb"},
      {"one light is always kept by its share", third, {Light(5)}, "k"},
      {"34 % of 3 keeps 2", third, {Light(5), Light(4), Light(3)}, "bkk"},
      {"a FWHM at the threshold is kept", sharp, {Light(3.5), Light(3.51), Light(1)}, "kfk"},
      {"a roundness at the threshold is kept", round, {Light(3, 0.8), Light(3, 0.79), Light(3, 1)}, "krk"},
      {"a light no rule keeps: the FWHM is said first", all, {Light(5, 0.1), Light(2, 0.95), Light(2.5, 0.5)},
       "fkr"},
      // The share counts every registered light and ranks all of them, the
      // thresholds' lights too: the rules keep what each of them keeps.
      {"the share over every light, thresholds apart", all,
       {Light(2.0, 0.5), Light(2.1), Light(2.2), Light(2.3), Light(4.0), Light(2.4)}, "rkkbfb"},
      {"every light left out", all, {Light(4, 0.9), Light(3, 0.5)}, "fr"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(c.rules, c.lights), c.outcome) << c.name;
  }
}

TEST(SelectionRules, AreNamedAsTheyWereGiven) {
  SelectionRules rules;
  // Default-constructed rules must select nothing, which is also what the "no rule" row of the
  // table above relies on.
  EXPECT_FALSE(SelectsLights(rules));
  EXPECT_EQ(SelectionRulesText(rules), "");
  rules.keepBestPercent = 62.5;
  rules.minRoundness = 0.75;
  EXPECT_TRUE(SelectsLights(rules));
  EXPECT_EQ(SelectionRulesText(rules), "--keep-best 62.5, --min-roundness 0.75");
  // Set last but printed in the middle: the text follows a fixed order of rules, not the order in
  // which they were set.
  rules.maxFwhm = 3;
  EXPECT_EQ(SelectionRulesText(rules), "--keep-best 62.5, --max-fwhm 3, --min-roundness 0.75");
  // None has an empty name, and the other names come without the dashes that SelectionRulesText
  // puts before them.
  EXPECT_STREQ(SelectionRuleName(SelectionRule::None), "");
  EXPECT_STREQ(SelectionRuleName(SelectionRule::MaxFwhm), "max-fwhm");
  EXPECT_STREQ(SelectionRuleName(SelectionRule::MinRoundness), "min-roundness");
  EXPECT_STREQ(SelectionRuleName(SelectionRule::KeepBest), "keep-best");
}

}  // namespace
