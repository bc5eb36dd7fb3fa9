// Which registered lights of a night are stacked: the rules a user sets on
// the lights' measured seeing and star shapes, applied to every registered
// light's measures at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The rules; each one is off at its default.
struct SelectionRules {
  double keepBestPercent = 100.0;  // --keep-best: the share of the registered lights kept, sharpest first
  double maxFwhm = 0.0;            // --max-fwhm: pixels; 0 keeps any FWHM
  double minRoundness = 0.0;       // --min-roundness: 0 keeps any roundness
};

// What left a light out; None for a light kept. A light that several rules
// leave out is said to be left out by the first of this order.
enum class SelectionRule { None, MaxFwhm, MinRoundness, KeepBest };

// One registered light's measures, as registration found them.
struct LightMeasures {
  double fwhm = 0.0;       // median FWHM of its stars, pixels
  double roundness = 0.0;  // median roundness of its stars
  std::int32_t stars = 0;  // stars found
};

// How many of count registered lights --keep-best P keeps: P % of them
// rounded up, at least 1 (none of none).
std::int64_t KeptByShare(double percent, std::int64_t count);

// The rule that leaves out each light, in the order of lights. The
// thresholds judge each light alone; --keep-best ranks every registered
// light by FWHM, the smaller first, a tie going to more stars and then to
// the earlier light, and leaves out those past its share of them. So the
// lights kept are those that every rule keeps, whatever the rules' order.
std::vector<SelectionRule> SelectLights(const SelectionRules& rules, const std::vector<LightMeasures>& lights);

// Whether some rule can leave a light out.
bool SelectsLights(const SelectionRules& rules);

// The rules that can leave a light out, as they were given: "--keep-best 50,
// --max-fwhm 3.5"; "" for none.
std::string SelectionRulesText(const SelectionRules& rules);

// The number of a rule as the messages show it: "%g".
std::string RuleNumberText(double value);

// The option that names a rule ("max-fwhm", "min-roundness", "keep-best"); "" for None.
const char* SelectionRuleName(SelectionRule rule);
