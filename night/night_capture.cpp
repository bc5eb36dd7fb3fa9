/*
 * Reads the capture facts of a night's frames and draws from them warnings, a dark scale, a common
 * offset and the header cards of the stack. ReadNightCaptures has to come first: it fills lists
 * that run parallel to the frame names, and the warnings use one index for both. Missing facts are
 * skipped when looking for a mismatch, but make a mean, a common name or a date unavailable. Dates
 * are turned into whole seconds plus a decimal fraction, so that comparing and adding involve no
 * floating-point date.
 */
#include "night_capture.h"

#include "fits_format.h"
#include "night_report.h"
#include "stored_image.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// The result is sized from the names before any file is opened, so entry k belongs to name k even
// when some files fail; a failed one keeps the default capture. The facts are copied out before
// the image is closed.
std::vector<CaptureInfo> CapturesOf(const std::vector<std::string>& names) {
  std::vector<CaptureInfo> captures(names.size());
  for (std::size_t k = 0; k < names.size(); ++k) {
    StoredImage image;
    if (Failed(OpenStoredImage(names[k].c_str(), &image))) continue;
    captures[k] = image.capture;
    CloseStoredImage(&image);
  }
  return captures;
}

// One fact of a capture as the warnings show it; "" when the file does not say it.
using FactText = std::string (*)(const CaptureInfo&);

// The texts of this function and the next two serve both as the words shown and as the key by
// which lights are compared, so a change of format can change which lights count as different.
std::string FilterText(const CaptureInfo& capture) {
  return capture.filter.empty() ? "" : "filtre '" + capture.filter + "'";
}

// An axis that is not stated shows as "?", so a light with 2 and 0 gives "binning 2x?" and counts
// as different from one giving "binning 2x2".
std::string BinningText(const CaptureInfo& capture) {
  if (capture.xBinning == 0 && capture.yBinning == 0) return "";
  const auto factor = [](std::int32_t value) { return value == 0 ? std::string("?") : std::to_string(value); };
  return "binning " + factor(capture.xBinning) + "x" + factor(capture.yBinning);
}

// Gain and ISO form one fact: a light stating both gives "gain 100, ISO 800", which differs from a
// light stating the gain alone. With %g, values that agree to six significant digits compare as
// equal.
std::string GainText(const CaptureInfo& capture) {
  std::string text;
  if (Known(capture.gain)) text = "gain " + Formatted("%g", capture.gain);
  if (Known(capture.iso)) text += (text.empty() ? "" : ", ") + std::string("ISO ") + Formatted("%g", capture.iso);
  return text;
}

// The first light that says the fact and the first light that says another.
std::string MixedLightsWarning(const NightFrames& frames, const NightCaptures& captures, FactText fact,
                               const char* what) {
  // The list's size stands for "no light has stated the fact yet". For filters none, Ha, Ha, OIII,
  // first becomes 1 and the warning names lights 1 and 3. The search ends there, so a fact yields
  // at most one warning however many values are mixed.
  std::size_t first = captures.lights.size();
  for (std::size_t k = 0; k < captures.lights.size(); ++k) {
    const std::string text = fact(captures.lights[k]);
    if (text.empty()) continue;
    if (first == captures.lights.size()) {
      first = k;
    } else if (text != fact(captures.lights[first])) {
      return std::string("les lights mélangent ") + what + " : " + frames.lights[first] + " " +
             fact(captures.lights[first]) + ", " + frames.lights[k] + " " + text;
    }
  }
  return "";
}

// The first light that says the value, and the first dark whose value lies
// beyond the tolerance of it; false when there is none.
bool FirstDifferentDark(const NightCaptures& captures, double CaptureInfo::*value, bool relative, double tolerance,
                        std::size_t* light, std::size_t* dark) {
  *light = 0;
  while (*light < captures.lights.size() && !Known(captures.lights[*light].*value)) ++*light;
  // On a false return an index may equal its list's size, so the caller may use light and dark
  // only after true.
  if (*light == captures.lights.size()) return false;
  const double reference = captures.lights[*light].*value;
  for (*dark = 0; *dark < captures.darks.size(); ++*dark) {
    const double other = captures.darks[*dark].*value;
    if (!Known(other)) continue;
    // A relative tolerance scales with the light's value: at 0.01 and a 300 s light, a 302 s dark
    // passes and a 310 s dark is reported. An absolute tolerance is used as it is, which suits
    // temperatures, where a share of a value near 0 °C would allow almost nothing.
    const double allowed = relative ? tolerance * std::fabs(reference) : tolerance;
    if (std::fabs(other - reference) > allowed) return true;
  }
  return false;
}

// The mean of a value every capture says; false when one does not say it.
bool MeanOf(const std::vector<CaptureInfo>& captures, double CaptureInfo::*value, double* mean) {
  // An empty list has no mean, and returning here also avoids the division by zero below.
  if (captures.empty()) return false;
  double sum = 0.0;
  for (const CaptureInfo& capture : captures) {
    if (!Known(capture.*value)) return false;
    sum += capture.*value;
  }
  *mean = sum / static_cast<double>(captures.size());
  // Finite values can still add up beyond the range of a double; such a mean is reported as
  // unavailable.
  return std::isfinite(*mean);
}

// The name every capture gives alike; empty when one gives another or none.
std::string CommonName(const std::vector<const CaptureInfo*>& stacked, std::string CaptureInfo::*name) {
  // front() needs at least one element, so the empty list is answered first.
  if (stacked.empty()) return "";
  const std::string& first = stacked.front()->*name;
  for (const CaptureInfo* capture : stacked) {
    if (capture->*name != first) return "";
  }
  return first;
}

// ---- Dates

// A moment: whole seconds from 0000-03-01 counted on the proleptic Gregorian
// calendar, and a fraction in units of 10^-digits second.
struct Moment {
  std::int64_t seconds = 0;
  std::int64_t fraction = 0;
  int digits = 0;
};

// Bounds the fraction below one million and the powers of ten used on it, and keeps the exponents
// in Earlier from going negative.
constexpr int MostFractionDigits = 6;

// Counts years from March, so that a leap day falls at the end of its year and shifts no later
// month. 2024-02-29 becomes year 2023, month 11 from March, day 365 of that year; with era 5 and
// year 23 of the era the result is 5 * 146097 + 8765 = 739250, and 2024-03-01 gives 739251.
std::int64_t DaysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
  year -= month <= 2 ? 1 : 0;
  // Integer division truncates toward zero, so 399 is subtracted first for a negative year.
  // January of year 0 is counted in year -1, which must fall in era -1 as its year 399.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra;
}

// The inverse of DaysFromCivil, with the same rounding down for negative days. For 739250 the day
// of the era is 8765, which gives year 23, day 365 and month 11 from March, that is 2024-02-29;
// January and February go back to the following calendar year.
void CivilFromDays(std::int64_t days, std::int64_t* year, std::int64_t* month, std::int64_t* day) {
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t dayOfEra = days - era * 146097;
  // Takes out the leap days passed so far before dividing by 365. For day 8765 that is (8765 - 6)
  // / 365 = 23, where dividing directly would give 24, one year too many.
  const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const std::int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
  *day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
  *month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
  *year = yearOfEra + era * 400 + (*month <= 2 ? 1 : 0);
}

bool IsLeap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

std::int64_t DaysInMonth(std::int64_t year, std::int64_t month) {
  static const std::int64_t days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, as it indexes the table; ParseMoment tests it before calling.
  return month == 2 && IsLeap(year) ? 29 : days[month - 1];
}

// The digits of text[at, at + count) as a number; false unless all are digits.
bool DigitsAt(const std::string& text, std::size_t at, std::size_t count, std::int64_t* value) {
  // The length is tested before any character is read. The digit test also refuses signs and
  // blanks, which a library conversion might accept. On a false return value may hold part of the
  // number.
  if (text.size() < at + count) return false;
  *value = 0;
  for (std::size_t k = at; k < at + count; ++k) {
    if (text[k] < '0' || text[k] > '9') return false;
    *value = *value * 10 + (text[k] - '0');
  }
  return true;
}

bool ParseMoment(const std::string& text, Moment* moment) {
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test stands first because the fixed positions after it are read without further
  // checks.
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || !DigitsAt(text, 0, 4, &year) || !DigitsAt(text, 5, 2, &month) ||
      !DigitsAt(text, 8, 2, &day) || !DigitsAt(text, 11, 2, &hour) || !DigitsAt(text, 14, 2, &minute) ||
      !DigitsAt(text, 17, 2, &second)) {
    return false;
  }
  // The order matters: the month is checked before DaysInMonth uses it. A second of 60 is refused,
  // so a leap second counts as an unreadable date.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return false;
  }
  moment->digits = 0;
  moment->fraction = 0;
  if (text.size() > 19) {
    // Cannot wrap, as the text has at least 20 characters here. A date ending in "Z" or in a bare
    // "." leaves 0 digits and is refused, as is a seventh digit.
    const std::size_t digits = text.size() - 20;
    if (text[19] != '.' || digits < 1 || digits > MostFractionDigits ||
        !DigitsAt(text, 20, digits, &moment->fraction)) {
      return false;
    }
    moment->digits = static_cast<int>(digits);
  }
  moment->seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}

std::int64_t PowerOfTen(int digits) {
  std::int64_t power = 1;
  for (int k = 0; k < digits; ++k) power *= 10;
  return power;
}

// Whether a is earlier than b, whatever their digits.
bool Earlier(const Moment& a, const Moment& b) {
  // Fractions count only within the same second, and are first brought to six digits: .5 becomes
  // 500000 and .25 becomes 250000, where the bare 5 and 25 would compare the wrong way. Equal
  // moments give false both ways.
  if (a.seconds != b.seconds) return a.seconds < b.seconds;
  return a.fraction * PowerOfTen(MostFractionDigits - a.digits) <
         b.fraction * PowerOfTen(MostFractionDigits - b.digits);
}

std::string MomentText(const Moment& moment) {
  // Rounds down for moments before the origin too, so that the time within the day stays between 0
  // and 86399.
  const std::int64_t days = moment.seconds >= 0 ? moment.seconds / 86400 : (moment.seconds - 86399) / 86400;
  const std::int64_t inDay = moment.seconds - days * 86400;
  std::int64_t year = 0, month = 0, day = 0;
  CivilFromDays(days, &year, &month, &day);
  // The written form has exactly four year digits, so a year outside them gives an empty text.
  if (year < 0 || year > 9999) return "";
  char text[128];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(inDay / 3600),
                static_cast<long long>(inDay / 60 % 60), static_cast<long long>(inDay % 60));
  std::string written = text;
  if (moment.digits > 0) {
    const std::string digits = std::to_string(moment.fraction);
    // Restores the leading zeros that the number lost: 50 with 3 digits is written ".050".
    const std::size_t width = static_cast<std::size_t>(moment.digits);
    written += "." + std::string(width - std::min(digits.size(), width), '0') + digits;
  }
  return written;
}

// A date's longest exposure added: ten thousand years.
constexpr double LongestAddedSeconds = 3.2e11;

}  // namespace

void ReadNightCaptures(const NightFrames& frames, NightCaptures* captures) {
  captures->lights = CapturesOf(frames.lights);
  captures->darks = CapturesOf(frames.darks);
  captures->flats = CapturesOf(frames.flats);
  captures->bias = CapturesOf(frames.bias);
}

std::vector<std::string> CaptureWarnings(const NightFrames& frames, const NightCaptures& captures,
                                         bool scaledByExposure) {
  std::vector<std::string> warnings;
  std::size_t light = 0;
  std::size_t dark = 0;
  // Evaluated from the left, so a run that already scales the darks by exposure skips the
  // comparison. The temperature search below can reuse both indices because FirstDifferentDark
  // sets them afresh.
  if (!scaledByExposure &&
      FirstDifferentDark(captures, &CaptureInfo::exposureSeconds, true, ExposureTolerance, &light, &dark)) {
    warnings.push_back(frames.darks[dark] + " est posé " + Formatted("%g", captures.darks[dark].exposureSeconds) +
                       " s, " + frames.lights[light] + " " +
                       Formatted("%g", captures.lights[light].exposureSeconds) +
                       " s : les noirs n'ont pas la pose des lights (écart de plus de 1 %) ; avec des bias dans bias/, "
                       "le noir est mis à l'échelle des poses");
  }
  if (FirstDifferentDark(captures, &CaptureInfo::sensorCelsius, false, TemperatureTolerance, &light, &dark)) {
    warnings.push_back(frames.darks[dark] + " a été pris à " +
                       Formatted("%.1f", captures.darks[dark].sensorCelsius) + " °C (CCD-TEMP), " +
                       frames.lights[light] + " à " + Formatted("%.1f", captures.lights[light].sensorCelsius) +
                       " °C : à plus de 2 °C d'écart, le courant d'obscurité des noirs n'est pas celui des lights");
  }
  const std::pair<FactText, const char*> facts[] = {
      {FilterText, "les filtres"}, {BinningText, "les binnings"}, {GainText, "les gains"}};
  for (const auto& [fact, what] : facts) {
    const std::string warning = MixedLightsWarning(frames, captures, fact, what);
    if (!warning.empty()) warnings.push_back(warning);
  }
  return warnings;
}

double ExposureDarkScale(const NightCaptures& captures, double* lightSeconds, double* darkSeconds) {
  // Written as a negated comparison so that a mean that is not a number is refused along with zero
  // and negative ones. The lights' mean may already be stored when the darks' is found lacking.
  if (!MeanOf(captures.lights, &CaptureInfo::exposureSeconds, lightSeconds) ||
      !MeanOf(captures.darks, &CaptureInfo::exposureSeconds, darkSeconds) || !(*darkSeconds > 0.0)) {
    return 0.0;
  }
  // Lights of 120 s with darks of 60 s give 2. A ratio of 1.005 lies within the tolerance and
  // gives 0, which callers must read as "no scaling" and never as a factor.
  const double scale = *lightSeconds / *darkSeconds;
  return std::fabs(scale - 1.0) > ExposureTolerance && std::isfinite(scale) ? scale : 0.0;
}

// The values must be exactly equal. A stated offset of 0 and a missing one both come back as 0, so
// the caller cannot tell them apart.
double StatedOffset(const std::vector<CaptureInfo>& frames) {
  if (frames.empty() || !Known(frames.front().offset)) return 0.0;
  for (const CaptureInfo& frame : frames) {
    if (frame.offset != frames.front().offset) return 0.0;
  }
  return frames.front().offset;
}

std::string DateAfter(const std::string& dateObs, double seconds) {
  Moment moment;
  // The negated range refuses an exposure that is not a number. The upper limit keeps the product
  // below, at most 3.2e11 * 1000000, well within 64 bits.
  if (!ParseMoment(dateObs, &moment) || !(seconds >= 0.0 && seconds < LongestAddedSeconds)) return "";
  const std::int64_t units = PowerOfTen(moment.digits);
  // Works in the date's own last digit, rounding the exposure to it: 2024-12-31T23:59:59.50 plus
  // 0.75 s has 100 units a second, adds 75 to 50, carries 1 s out of 125 and gives
  // 2025-01-01T00:00:00.25. A date without a fraction takes the exposure rounded to whole seconds.
  const std::int64_t added = std::llround(seconds * static_cast<double>(units));
  const std::int64_t fraction = moment.fraction + added % units;
  moment.seconds += added / units + fraction / units;
  moment.fraction = fraction % units;
  return MomentText(moment);
}

StackCapture CaptureOfStack(const std::vector<const CaptureInfo*>& stacked) {
  StackCapture stack;
  stack.combined = static_cast<std::int64_t>(stacked.size());
  const CaptureInfo* first = nullptr;
  const CaptureInfo* last = nullptr;
  Moment earliest;
  Moment latest;
  // One light without a readable date clears this and ends the loop, and then neither date is
  // given. When it stays true the list was not empty, so first and last are both set.
  bool dated = !stacked.empty();
  for (const CaptureInfo* capture : stacked) {
    Moment start;
    dated = dated && ParseMoment(capture->dateObs, &start);
    if (!dated) break;
    // Comparisons are strict, so among lights that start at the same moment the one listed first
    // is kept, for the earliest and the latest alike.
    if (first == nullptr || Earlier(start, earliest)) {
      first = capture;
      earliest = start;
    }
    if (last == nullptr || Earlier(latest, start)) {
      last = capture;
      latest = start;
    }
  }
  if (dated) {
    // Copied as the file wrote it; the parsed moments serve only to order the lights.
    stack.dateObs = first->dateObs;
    if (Known(last->exposureSeconds)) stack.dateEnd = DateAfter(last->dateObs, last->exposureSeconds);
  }
  stack.object = CommonName(stacked, &CaptureInfo::object);
  stack.filter = CommonName(stacked, &CaptureInfo::filter);
  stack.instrument = CommonName(stacked, &CaptureInfo::instrument);
  stack.telescope = CommonName(stacked, &CaptureInfo::telescope);
  return stack;
}

std::vector<std::string> StackCards(const StackCapture& stack) {
  std::vector<std::string> cards;
  // The default of -1 marks an unknown total, so the card is left out then, while a total of 0 is
  // still written.
  if (stack.exposureSeconds >= 0.0) {
    cards.push_back(FitsRealCard("EXPTIME", stack.exposureSeconds, "total exposure of the stacked lights, s"));
  }
  cards.push_back(FitsIntegerCard("NCOMBINE", stack.combined, "lights stacked"));
  const std::pair<const char*, const std::string*> names[] = {
      {"DATE-OBS", &stack.dateObs}, {"DATE-END", &stack.dateEnd},      {"OBJECT", &stack.object},
      {"FILTER", &stack.filter},    {"INSTRUME", &stack.instrument}, {"TELESCOP", &stack.telescope}};
  for (const auto& [keyword, value] : names) {
    if (!value->empty()) cards.push_back(FitsStringCard(keyword, *value));
  }
  // FITS headers hold ASCII only, so a history line is folded before it is cut into cards; one
  // line may give several.
  for (const std::string& line : stack.history) {
    for (const std::string& card : FitsHistoryCards(AsciiText(line))) cards.push_back(card);
  }
  return cards;
}

std::string AsciiText(const std::string& text) {
  // Each two-byte letter after C3 and the ASCII letter it folds to.
  static const char* const folds[][2] = {{"\xA0", "a"}, {"\xA2", "a"}, {"\xA7", "c"}, {"\xA8", "e"}, {"\xA9", "e"},
                                          {"\xAA", "e"}, {"\xAB", "e"}, {"\xAE", "i"}, {"\xAF", "i"}, {"\xB4", "o"},
                                          {"\xB9", "u"}, {"\xBB", "u"}, {"\xBC", "u"}, {"\x97", "x"}, {"\x89", "E"},
                                          {"\x80", "A"}, {"\x88", "E"}};
  std::string ascii;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      ascii += text[at];
      continue;
    }
    // Stands for any sequence not recognised below. A character of several bytes gives a single
    // "?", because its continuation bytes are skipped at the end of the turn.
    std::string folded = "?";
    // In UTF-8 these accented letters are C3 and one more byte, so the second byte alone picks the
    // fold: é is C3 A9 and gives "e". The length test keeps a text cut after C3 from being read
    // past its end.
    if (byte == 0xC3 && at + 1 < text.size()) {
      for (const auto& fold : folds) {
        if (text[at + 1] == fold[0][0]) folded = fold[1];
      }
    } else if (byte == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0xB0) {
      folded = "deg";  // the degree sign
    }
    ascii += folded;
    // The continuation bytes of the sequence belong to the letter folded.
    while (at + 1 < text.size() && (static_cast<unsigned char>(text[at + 1]) & 0xC0) == 0x80) ++at;
  }
  return ascii;
}
