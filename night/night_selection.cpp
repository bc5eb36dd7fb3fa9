/*
 * Decides which lights are stacked and puts the active rules into words. SelectLights judges all
 * lights in one call: Sharper ranks them, KeptByShare says how many of that ranking stay, and the
 * two thresholds then overwrite the verdict. SelectsLights and SelectionRulesText test the same
 * three conditions, so the text is empty exactly when no rule is active.
 */
#include "night_selection.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace {

// P x count / 100 is computed in doubles: a share that should fall on a
// whole number may land a rounding error above it, which must not round up.
constexpr double ShareSlack = 1e-9;

// Whether light a ranks before light b for --keep-best.
bool Sharper(const LightMeasures& a, std::size_t aRank, const LightMeasures& b, std::size_t bRank) {
  if (a.fwhm != b.fwhm) return a.fwhm < b.fwhm;
  if (a.stars != b.stars) return a.stars > b.stars;
  // The place in the list settles a full tie, so std::sort, which is not stable, still gives one
  // fixed order.
  return aRank < bRank;
}

}  // namespace

std::int64_t KeptByShare(double percent, std::int64_t count) {
  if (count <= 0) return 0;
  const double share = std::ceil(percent * static_cast<double>(count) / 100.0 - ShareSlack);
  // 50 % of 5 is 2.5, so 3 are kept; 0 % still keeps 1. The clamp needs count to be at least 1,
  // hence the early return.
  return std::clamp(static_cast<std::int64_t>(share), std::int64_t{1}, count);
}

std::vector<SelectionRule> SelectLights(const SelectionRules& rules, const std::vector<LightMeasures>& lights) {
  std::vector<SelectionRule> outcome(lights.size(), SelectionRule::None);
  std::vector<std::size_t> ranked(lights.size());
  std::iota(ranked.begin(), ranked.end(), std::size_t{0});
  std::sort(ranked.begin(), ranked.end(),
            [&](std::size_t a, std::size_t b) { return Sharper(lights[a], a, lights[b], b); });
  // The share is taken of all lights, before the thresholds: of 10 lights at 50 % the first 5
  // stay, and one of these that a threshold refuses is not replaced by the sixth.
  const std::size_t kept = static_cast<std::size_t>(KeptByShare(rules.keepBestPercent, std::ssize(lights)));
  for (std::size_t k = kept; k < ranked.size(); ++k) outcome[ranked[k]] = SelectionRule::KeepBest;
  // Each rule writes over the one before, the last having precedence: a light that fails all three
  // ends as MaxFwhm.
  for (std::size_t k = 0; k < lights.size(); ++k) {
    if (rules.minRoundness > 0.0 && lights[k].roundness < rules.minRoundness) outcome[k] = SelectionRule::MinRoundness;
    if (rules.maxFwhm > 0.0 && lights[k].fwhm > rules.maxFwhm) outcome[k] = SelectionRule::MaxFwhm;
  }
  return outcome;
}

bool SelectsLights(const SelectionRules& rules) {
  return rules.keepBestPercent < 100.0 || rules.maxFwhm > 0.0 || rules.minRoundness > 0.0;
}

std::string RuleNumberText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string SelectionRulesText(const SelectionRules& rules) {
  std::string text;
  const auto add = [&](bool active, const char* option, double value) {
    if (!active) return;
    text += (text.empty() ? "" : ", ") + std::string(option) + " " + RuleNumberText(value);
  };
  add(rules.keepBestPercent < 100.0, "--keep-best", rules.keepBestPercent);
  add(rules.maxFwhm > 0.0, "--max-fwhm", rules.maxFwhm);
  add(rules.minRoundness > 0.0, "--min-roundness", rules.minRoundness);
  return text;
}

const char* SelectionRuleName(SelectionRule rule) {
  switch (rule) {
    case SelectionRule::MaxFwhm:
      return "max-fwhm";
    case SelectionRule::MinRoundness:
      return "min-roundness";
    case SelectionRule::KeepBest:
      return "keep-best";
    case SelectionRule::None:
      break;
  }
  return "";
}
