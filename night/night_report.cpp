#include "night_report.h"

#include "registration_messages.h"

#include <cmath>
#include <cstdio>

namespace {

bool Registered(const NightFrame& frame) { return frame.registration.outcome == RegistrationOutcome::Registered; }

// A file name's leaf, as the lines show it.
std::string Leaf(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// How many bytes the well-formed UTF-8 sequence at text[at] holds; 0 when
// the byte there begins none (a stray continuation byte, an overlong form, a
// surrogate, a code point beyond U+10FFFF, a sequence cut short).
std::size_t Utf8SequenceLength(const std::string& text, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte, narrower after some leads
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - at < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  }
  return length;
}

// A JSON string of text for display: quotes, backslashes and control
// characters escaped, and each byte that is not part of well-formed UTF-8
// (a file name's bytes as the file system holds them) replaced by U+FFFD.
std::string JsonString(const std::string& text) {
  std::string quoted = "\"";
  for (std::size_t at = 0; at < text.size();) {
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    const std::size_t length = Utf8SequenceLength(text, at);
    if (length == 0) {
      quoted += "\xEF\xBF\xBD";
      at += 1;
      continue;
    }
    if (byte == '"' || byte == '\\') {
      quoted += '\\';
      quoted += text[at];
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      quoted += escaped;
    } else {
      quoted.append(text, at, length);
    }
    at += length;
  }
  return quoted + "\"";
}

// JSON has no infinity and no NaN: such a value is null.
std::string JsonNumber(double value) { return std::isfinite(value) ? Formatted("%.9g", value) : "null"; }

// A name of the stack's files, null where they do not all say the same; a
// master's, null where none was given.
std::string JsonName(const std::string& name) { return name.empty() ? std::string("null") : JsonString(name); }

// What the stack's FITS cards say, under their keywords' names.
std::string StackJson(const StackCapture& stack) {
  std::string json = "{\"EXPTIME\": " + (stack.exposureSeconds >= 0.0 ? JsonNumber(stack.exposureSeconds)
                                                                      : std::string("null")) +
                     ", \"NCOMBINE\": " + std::to_string(stack.combined);
  const std::pair<const char*, const std::string*> names[] = {
      {"DATE-OBS", &stack.dateObs}, {"DATE-END", &stack.dateEnd},      {"OBJECT", &stack.object},
      {"FILTER", &stack.filter},    {"INSTRUME", &stack.instrument}, {"TELESCOP", &stack.telescope}};
  for (const auto& [keyword, value] : names) json += std::string(", \"") + keyword + "\": " + JsonName(*value);
  json += ",\n    \"HISTORY\": [";
  for (std::size_t k = 0; k < stack.history.size(); ++k) {
    json += std::string(k == 0 ? "" : ", ") + JsonString(stack.history[k]);
  }
  return json + "]}";
}

const char* const PlaneNames[PlaneCount] = {"bleu", "vert", "rouge"};

std::int64_t StackedCount(const std::vector<NightFrame>& frames) {
  std::int64_t count = 0;
  for (const NightFrame& frame : frames) count += Stacked(frame) ? 1 : 0;
  return count;
}

// Why the rules left a registered light out, as its line says it.
std::string LeftOutText(const NightFrame& frame, const SelectionRules& rules) {
  const Registration& r = frame.registration;
  switch (frame.selection) {
    case SelectionRule::MaxFwhm:
      return "FWHM " + Formatted("%.2f", r.medianFwhm) + " px > --max-fwhm " + RuleNumberText(rules.maxFwhm);
    case SelectionRule::MinRoundness:
      return "rondeur " + Formatted("%.2f", r.medianRoundness) + " < --min-roundness " +
             RuleNumberText(rules.minRoundness);
    case SelectionRule::KeepBest:
      return "hors des " + RuleNumberText(rules.keepBestPercent) + " % de plus petite FWHM (--keep-best " +
             RuleNumberText(rules.keepBestPercent) + ")";
    case SelectionRule::None:
      break;
  }
  return "";
}

}  // namespace

std::string Formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string ThresholdsLine(const NightThresholds& thresholds) {
  std::string line;
  if (thresholds.darks) {
    line = "Noir maître : médiane " + Formatted("%.2f", thresholds.darkMedian) + ", écart robuste " +
           Formatted("%.2f", thresholds.darkSigma) + " ; ";
  } else if (thresholds.biasOnly) {
    line = "Sans noirs : l'offset maître (bias) seul est soustrait ; ";
  } else {
    line = "Sans noirs : pas de soustraction du noir ; ";
  }
  line += "ValeurSeuil " + std::to_string(thresholds.threshold) + (thresholds.thresholdGiven ? " (donnée)" : "") +
          ", ValeurVeryHotPixel " + std::to_string(thresholds.veryHotLevel) +
          (thresholds.veryHotGiven ? " (donnée)" : "");
  return line + "\n";
}

std::string GivenMastersLine(const NightSummary& summary) {
  std::string line;
  for (const auto& [kind, name] : {std::pair{"noir maître ", &summary.masterDark},
                                   std::pair{"flat maître ", &summary.masterFlat},
                                   std::pair{"offset maître ", &summary.masterBias}}) {
    if (name->empty()) continue;
    line += (line.empty() ? "Maîtres fournis : " : ", ") + std::string(kind) + *name;
  }
  return line.empty() ? line : line + "\n";
}

std::string FrameLine(const NightFrame& frame, bool rotations, const SelectionRules& rules) {
  const Registration& r = frame.registration;
  std::string line = Leaf(frame.name) + " : ";
  if (!Registered(frame)) {
    return line + "écartée, " + RefusalReasonText(r.outcome) + " (" + std::to_string(r.starsFound) + " étoiles, " +
           std::to_string(r.matched) + " appariées)\n";
  }
  line += frame.reference ? "référence" : "recalée";
  line += ", " + std::to_string(r.starsFound) + " étoiles, dx " + Formatted("%.4f", r.dx) + " dy " +
          Formatted("%.4f", r.dy);
  if (rotations) line += " angle " + Formatted("%.4f", r.angle) + "°";
  line += ", FWHM " + Formatted("%.2f", r.medianFwhm) + " px, rondeur " + Formatted("%.2f", r.medianRoundness);
  if (!Stacked(frame)) return line + ", écartée : " + LeftOutText(frame, rules) + "\n";
  line += ", poids " + Formatted("%.2f", frame.weight);
  if (frame.rejectedShare >= 0.0) line += ", rejet " + Formatted("%.2f", 100.0 * frame.rejectedShare) + " %";
  return line + "\n";
}

double TotalExposure(const std::vector<NightFrame>& frames) {
  double total = 0.0;
  for (const NightFrame& frame : frames) {
    if (!Stacked(frame)) continue;
    if (frame.exposureSeconds < 0.0) return -1.0;
    total += frame.exposureSeconds;
  }
  return std::isfinite(total) ? total : -1.0;
}

std::int64_t RegisteredCount(const std::vector<NightFrame>& frames) {
  std::int64_t count = 0;
  for (const NightFrame& frame : frames) count += Registered(frame) ? 1 : 0;
  return count;
}

bool Stacked(const NightFrame& frame) { return Registered(frame) && frame.selection == SelectionRule::None; }

std::string SummaryText(const NightSummary& summary) {
  std::string text = "Images empilées : " + std::to_string(StackedCount(summary.frames)) + " sur " +
                     std::to_string(summary.frames.size()) + " (" + summary.stacking + ")\n";
  if (SelectsLights(summary.selection)) {
    text += "Écartées par la sélection (" + SelectionRulesText(summary.selection) + ") : " +
            std::to_string(RegisteredCount(summary.frames) - StackedCount(summary.frames)) + " sur " +
            std::to_string(RegisteredCount(summary.frames)) + " recalées\n";
  }
  const double exposure = TotalExposure(summary.frames);
  if (exposure >= 0.0) text += "Pose totale : " + Formatted("%.1f", exposure) + " s\n";
  text += "Bruit du fond de la pile :";
  for (int p = PlaneCount - 1; p >= 0; --p) {
    text += std::string(" ") + PlaneNames[p] + " " + Formatted("%.4g", summary.levels.planes[p].sigma);
  }
  text += "\nRésultats dans " + summary.outputFolder + "/ : stack.fits stack.ima stack.tif apercu.png "
          "OffSetImage.txt ListeRetenue.txt rapport.txt rapport.json";
  for (const std::string& master : summary.keptMasters) text += " " + master;
  text += "\n";
  return text;
}

std::string ReportText(const NightSummary& summary) {
  std::string text = ThresholdsLine(summary.thresholds) + GivenMastersLine(summary);
  for (const NightFrame& frame : summary.frames) text += FrameLine(frame, summary.rotations, summary.selection);
  return text + SummaryText(summary);
}

std::string ReportJson(const NightSummary& summary) {
  const NightThresholds& t = summary.thresholds;
  std::string json = "{\n  \"thresholds\": {\"ValeurSeuil\": " + std::to_string(t.threshold) +
                     ", \"ValeurVeryHotPixel\": " + std::to_string(t.veryHotLevel) +
                     ", \"threshold_given\": " + (t.thresholdGiven ? "true" : "false") +
                     ", \"very_hot_given\": " + (t.veryHotGiven ? "true" : "false");
  if (t.darks) json += ", \"dark_median\": " + JsonNumber(t.darkMedian) + ", \"dark_sigma\": " + JsonNumber(t.darkSigma);
  json += "},\n  \"darks\": " + std::to_string(summary.darkCount) + ", \"flats\": " +
          std::to_string(summary.flatCount) + ", \"flat_darks\": " + std::to_string(summary.flatDarkCount) +
          ",\n  \"master_dark\": " + JsonName(summary.masterDark) + ", \"master_flat\": " +
          JsonName(summary.masterFlat) + ", \"master_bias\": " + JsonName(summary.masterBias) +
          ",\n  \"rotation\": " + (summary.rotations ? "true" : "false") + ", \"stacking\": " +
          JsonString(summary.stacking) + ",\n  \"frames\": [";
  for (std::size_t k = 0; k < summary.frames.size(); ++k) {
    const NightFrame& frame = summary.frames[k];
    const Registration& r = frame.registration;
    json += std::string(k == 0 ? "\n" : ",\n") + "    {\"name\": " + JsonString(frame.name) +
            ", \"registered\": " + (Registered(frame) ? "true" : "false") +
            ", \"reference\": " + (frame.reference ? "true" : "false") + ", \"stars\": " +
            std::to_string(r.starsFound) + ", \"matched\": " + std::to_string(r.matched);
    if (Registered(frame)) {
      json += ", \"dx\": " + JsonNumber(r.dx) + ", \"dy\": " + JsonNumber(r.dy) + ", \"angle\": " +
              JsonNumber(r.angle) + ", \"fwhm\": " + JsonNumber(r.medianFwhm);
      if (Stacked(frame)) json += ", \"weight\": " + JsonNumber(frame.weight);
      if (frame.rejectedShare >= 0.0) json += ", \"rejected_share\": " + JsonNumber(frame.rejectedShare);
    } else {
      json += std::string(", \"reason\": ") + JsonString(RefusalReasonText(r.outcome));
    }
    if (frame.exposureSeconds >= 0.0) json += ", \"exposure\": " + JsonNumber(frame.exposureSeconds);
    if (Registered(frame)) json += ", \"roundness\": " + JsonNumber(r.medianRoundness);
    json += std::string(", \"selection\": ") +
            (frame.selection == SelectionRule::None ? "null" : JsonString(SelectionRuleName(frame.selection)));
    json += "}";
  }
  const double exposure = TotalExposure(summary.frames);
  json += "\n  ],\n  \"used\": " + std::to_string(StackedCount(summary.frames)) +
          ", \"listed\": " + std::to_string(summary.frames.size()) + ", \"selected_out\": " +
          std::to_string(RegisteredCount(summary.frames) - StackedCount(summary.frames)) +
          ",\n  \"total_exposure\": " + (exposure >= 0.0 ? JsonNumber(exposure) : std::string("null")) +
          ",\n  \"canvas\": [" + std::to_string(summary.canvasWidth) + ", " + std::to_string(summary.canvasHeight) +
          "],\n  \"background\": {";
  for (int p = PlaneCount - 1; p >= 0; --p) {
    const PlaneLevels& plane = summary.levels.planes[p];
    json += std::string(p == PlaneCount - 1 ? "" : ", ") + JsonString(PlaneNames[p]) + ": ";
    // A plane without a finite sample has no levels.
    json += !plane.measured ? std::string("null")
                            : "{\"median\": " + JsonNumber(plane.median) + ", \"noise\": " + JsonNumber(plane.sigma) +
                                  ", \"brightest\": " + JsonNumber(plane.brightest) + "}";
  }
  json += "},\n  \"stack\": " + StackJson(summary.stack);
  json += ",\n  \"output\": " + JsonString(summary.outputFolder) + "\n}\n";
  return json;
}
