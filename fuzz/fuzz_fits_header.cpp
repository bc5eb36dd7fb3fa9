// The FITS header parser and row reader on any bytes, held in a memory file,
// checked against a second, plain reading of the same rules written here:
// the probe, the refusal (or acceptance) and its kind, the layout, and for an
// accepted file the samples of its first and last rows.
#include "fits_format.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

// Sizes of the plain reading, wide enough that no product of the header's
// numbers overflows.
__extension__ typedef __int128 Wide;

// Aborting makes libFuzzer keep the input that led here. The function does not return, so callers
// need no path for a failed check.
[[noreturn]] void Finding(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "finding: %s %s\n", what, detail.c_str());
  std::abort();
}

// ---- The rules, read plainly

struct Reference {
  // The first fault met by ReadByTheRules. When it is not None, layout may be only partly filled,
  // and the fuzz target does not compare it.
  FileError error = FileError::None;
  FitsLayout layout;
  std::string pattern;  // "RGGB" ... or empty
};

// Trailing spaces go, so END padded to eight bytes compares equal to "END"; leading spaces stay
// and make a different keyword.
std::string KeywordOf(const std::string& card) {
  std::string keyword = card.substr(0, 8);
  while (!keyword.empty() && keyword.back() == ' ') keyword.pop_back();
  return keyword;
}

// These value patterns run on a card from its ninth byte and must match all of it: an equals sign,
// at least one space, the value, then spaces and perhaps a comment after a slash. The comment is
// any character including line ends, which a plain dot would not match, because a card may hold
// any byte.
const std::regex integerValue("^= +([+-]?[0-9]+) *(/[\\s\\S]*)?$");
const std::regex realValue("^= +([+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([EeDd][+-]?[0-9]+)?) *(/[\\s\\S]*)?$");
// Inside the quotes a doubled quote stands for one quote, and a single one ends the string.
const std::regex stringValue("^= +'((?:[^']|'')*)' *(/[\\s\\S]*)?$");
const std::regex simpleCard("^SIMPLE  = +T *(/[\\s\\S]*)?$");

bool ParseInteger(const std::string& card, std::int64_t* value) {
  std::smatch match;
  const std::string rest = card.substr(8);
  if (!std::regex_match(rest, match, integerValue)) return false;
  // strtoll does not clear errno on success, so an old ERANGE would look like an overflow. A card
  // has room for far more digits than 64 bits hold: 99999999999999999999 is refused, not clamped.
  errno = 0;
  const long long parsed = std::strtoll(match[1].str().c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  *value = parsed;
  return true;
}

bool ParseReal(const std::string& card, double* value) {
  std::smatch match;
  const std::string rest = card.substr(8);
  if (!std::regex_match(rest, match, realValue)) return false;
  std::string text = match[1].str();
  // strtod does not know the D exponent: 1.5D3 becomes 1.5E3 and reads as 1500.
  for (char& c : text) {
    if (c == 'D' || c == 'd') c = 'E';
  }
  errno = 0;
  const double parsed = std::strtod(text.c_str(), nullptr);
  // 1E999 turns infinite and 1E-999 turns into zero with ERANGE, and both are refused. A tiny
  // nonzero result is kept even if errno is set, and a written 0.0 leaves errno at 0.
  if (std::isinf(parsed) || (parsed == 0.0 && errno == ERANGE)) return false;
  *value = parsed;
  return true;
}

bool ParseString(const std::string& card, std::string* value) {
  std::smatch match;
  const std::string rest = card.substr(8);
  if (!std::regex_match(rest, match, stringValue)) return false;
  std::string text;
  const std::string quoted = match[1].str();
  for (std::size_t at = 0; at < quoted.size(); ++at) {
    text += quoted[at];
    // The pattern admits quotes here only in pairs, so skipping the second one turns O''K into
    // O'K.
    if (quoted[at] == '\'') ++at;
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  *value = text;
  return true;
}

// The checks stop at the first fault, and their order is part of the rules, because the fuzz
// target compares the kind of refusal. A header with an unreadable BITPIX and no NAXIS must be
// refused for its BITPIX, so moving a check can turn a correct parser into a finding.
Reference ReadByTheRules(const std::uint8_t* data, std::size_t size) {
  Reference result;
  std::vector<std::string> cards;
  std::int64_t endIndex = -1;
  // A last piece shorter than 80 bytes is not a card and is ignored.
  for (std::size_t at = 0; at + 80 <= size; at += 80) {
    std::string card(reinterpret_cast<const char*>(data + at), 80);
    if (KeywordOf(card) == "END") {
      endIndex = static_cast<std::int64_t>(cards.size());
      break;
    }
    cards.push_back(card);
  }
  // The END card must be among the first 3600 cards; past them, whether it
  // comes later or never, the file is refused for that.
  if (endIndex >= 3600 || (endIndex < 0 && size > 3600 * 80)) return {FileError::FitsHeaderTooLong, {}, ""};
  // At most 3600 * 80 = 288000 bytes get here: a file of exactly that size without END has no end,
  // and one byte more makes the header too long.
  if (endIndex < 0) return {FileError::FitsNoEnd, {}, ""};
  // The header fills whole blocks of 2880 bytes, 36 cards each. END at index 35 gives 2800 / 2880
  // + 1 = 1 block; at index 36 it gives 2 blocks, so the data starts at 5760.
  const std::int64_t headerBytes = ((endIndex * 80) / 2880 + 1) * 2880;
  if (cards.empty() || !std::regex_match(cards[0], simpleCard)) return {FileError::FitsMissingCard, {}, ""};

  std::map<std::string, std::string> first;
  // emplace leaves an existing key alone, so the first of several cards with one keyword counts.
  for (const std::string& card : cards) first.emplace(KeywordOf(card), card);
  // Ask this before indexing first: a missing keyword would be inserted as an empty card, and
  // substr(8) on that throws.
  const auto has = [&](const char* keyword) { return first.count(keyword) != 0; };

  FitsLayout& layout = result.layout;
  const auto fail = [&](FileError error) {
    result.error = error;
    return result;
  };
  std::int64_t value = 0;
  if (!has("BITPIX")) return fail(FileError::FitsMissingCard);
  if (!ParseInteger(first["BITPIX"], &value)) return fail(FileError::FitsBadValue);
  if (value != 8 && value != 16 && value != 32 && value != -32 && value != -64) {
    return fail(FileError::FitsUnsupportedBitpix);
  }
  layout.bitpix = static_cast<std::int32_t>(value);
  if (!has("NAXIS")) return fail(FileError::FitsMissingCard);
  if (!ParseInteger(first["NAXIS"], &value)) return fail(FileError::FitsBadValue);
  if (value != 2 && value != 3) return fail(FileError::FitsUnsupportedAxes);
  const std::int64_t axes = value;
  for (const char* keyword : {"NAXIS1", "NAXIS2"}) {
    if (!has(keyword)) return fail(FileError::FitsMissingCard);
    if (!ParseInteger(first[keyword], &value)) return fail(FileError::FitsBadValue);
    // The upper bound makes the cast to 32 bits exact.
    if (value < 1 || value > 2147483647) return fail(FileError::FitsBadValue);
    (keyword[5] == '1' ? layout.width : layout.height) = static_cast<std::int32_t>(value);
  }
  layout.planes = 1;
  if (axes == 3) {
    if (!has("NAXIS3")) return fail(FileError::FitsMissingCard);
    if (!ParseInteger(first["NAXIS3"], &value)) return fail(FileError::FitsBadValue);
    if (value != 3) return fail(FileError::FitsUnsupportedPlanes);
    layout.planes = 3;
  }
  if (has("BZERO") && !ParseReal(first["BZERO"], &layout.bzero)) return fail(FileError::FitsBadValue);
  if (has("BSCALE") && !ParseReal(first["BSCALE"], &layout.bscale)) return fail(FileError::FitsBadValue);
  // With floating-point samples the BLANK card is not even parsed, so a malformed one is no reason
  // to refuse the file.
  if (layout.bitpix > 0 && has("BLANK")) {
    if (!ParseInteger(first["BLANK"], &layout.blank)) return fail(FileError::FitsBadValue);
    layout.hasBlank = true;
  }
  std::string text;
  if (has("ROWORDER")) {
    if (!ParseString(first["ROWORDER"], &text)) return fail(FileError::FitsBadValue);
    // Any other string, a lower-case one included, means bottom-up; a value that is not a quoted
    // string was refused above.
    layout.topDown = text == "TOP-DOWN";
  }
  // BAYERPAT wins when both cards are present, and COLORTYP is then not parsed. With three planes
  // neither card is read, nor are the offsets.
  if (layout.planes == 1 && (has("BAYERPAT") || has("COLORTYP"))) {
    if (!ParseString(first[has("BAYERPAT") ? "BAYERPAT" : "COLORTYP"], &text)) return fail(FileError::FitsBadValue);
    const std::vector<std::string> names = {"RGGB", "BGGR", "GRBG", "GBRG"};
    std::size_t index = 0;
    while (index < names.size() && names[index] != text) ++index;
    if (index == names.size()) return fail(FileError::FitsUnsupportedBayer);
    result.pattern = text;
    // Relies on the FitsBayer values following Rggb in the order of names: BGGR has index 1 and
    // becomes Rggb + 1.
    layout.bayer = static_cast<FitsBayer>(static_cast<int>(FitsBayer::Rggb) + static_cast<int>(index));
    if (has("XBAYROFF") && !ParseInteger(first["XBAYROFF"], &layout.xBayerOffset)) {
      return fail(FileError::FitsBadValue);
    }
    if (has("YBAYROFF") && !ParseInteger(first["YBAYROFF"], &layout.yBayerOffset)) {
      return fail(FileError::FitsBadValue);
    }
    // ExpectedSample needs this: with at least two rows and two columns, the neighbourhood of any
    // pixel, even in a corner, covers a whole 2 by 2 cell and so holds all three colours.
    if (layout.width < 2 || layout.height < 2) return fail(FileError::FitsUnsupportedBayer);
  }
  const Wide sampleBytes = std::abs(layout.bitpix) / 8;
  // Two sides of 2147483647 with 8-byte samples and 3 planes make about 1.1e20 bytes, beyond the
  // 9.2e18 that 64 bits hold.
  const Wide dataBytes = sampleBytes * layout.width * layout.height * layout.planes;
  // Past this check the row and plane sizes are bounded by the file's size, so narrowing them to
  // 64 bits loses nothing. Bytes after the samples are neither required nor refused.
  if (headerBytes + dataBytes > static_cast<Wide>(size)) return fail(FileError::Truncated);
  layout.dataOffset = headerBytes;
  layout.rowBytes = static_cast<std::int64_t>(sampleBytes * layout.width);
  layout.planeBytes = layout.rowBytes * layout.height;
  return result;
}

// ---- Samples, read plainly

float StoredSample(const std::uint8_t* data, const Reference& reference, int plane, std::int64_t x,
                   std::int64_t storedRow) {
  const FitsLayout& layout = reference.layout;
  const std::uint8_t* at = data + layout.dataOffset + plane * layout.planeBytes + storedRow * layout.rowBytes +
                           x * (std::abs(layout.bitpix) / 8);
  double stored = 0.0;
  bool blank = false;
  if (layout.bitpix == 8) {
    stored = at[0];
    // The comparison is made in 64 bits, so a BLANK outside the sample's range, such as 300 here,
    // matches nothing.
    blank = layout.hasBlank && at[0] == layout.blank;
  } else if (layout.bitpix == 16) {
    // Bytes FF FE form 0xFFFE, which the cast turns into -2.
    const std::int16_t v = static_cast<std::int16_t>(at[0] << 8 | at[1]);
    stored = v;
    blank = layout.hasBlank && v == layout.blank;
  } else if (layout.bitpix == 32) {
    std::uint32_t bits;
    std::memcpy(&bits, at, 4);
    const std::int32_t v = static_cast<std::int32_t>(__builtin_bswap32(bits));
    stored = v;
    blank = layout.hasBlank && v == layout.blank;
  } else if (layout.bitpix == -32) {
    std::uint32_t bits;
    std::memcpy(&bits, at, 4);
    bits = __builtin_bswap32(bits);
    float v;
    std::memcpy(&v, &bits, 4);
    if (layout.bzero == 0.0 && layout.bscale == 1.0) return v;
    stored = v;
  } else {
    std::uint64_t bits;
    std::memcpy(&bits, at, 8);
    bits = __builtin_bswap64(bits);
    std::memcpy(&stored, &bits, 8);
  }
  if (blank) return NAN;
  // Not just a shortcut: 0.0 + 1.0 * -0.0 is +0.0, so the formula would lose the sign of a
  // negative zero, and Same compares bits.
  if (layout.bzero == 0.0 && layout.bscale == 1.0) return static_cast<float>(stored);
  // Computed in double and narrowed once. With BZERO 32768 and BSCALE 1, a stored 16-bit -32768
  // becomes 0 and 32767 becomes 65535.
  return static_cast<float>(layout.bzero + layout.bscale * stored);
}

// Picture row 0 is the top. In a bottom-up file of height 4 it is stored row 3.
std::int64_t StoredRowOfPictureRow(const FitsLayout& layout, std::int64_t y) {
  return layout.topDown ? y : layout.height - 1 - y;
}

int FilterPlane(const Reference& reference, std::int64_t x, std::int64_t y) {
  const std::int64_t s = StoredRowOfPictureRow(reference.layout, y);
  // The pattern is anchored to stored rows, not picture rows. The added twos keep the sum positive
  // when an offset is negative: s = 0 with offset -1 gives 0 + 2 - 1 + 2 = 3, hence row 1.
  const int row = static_cast<int>(((s % 2) + 2 + (reference.layout.yBayerOffset % 2) + 2) % 2);
  const int column = static_cast<int>(((x % 2) + 2 + (reference.layout.xBayerOffset % 2) + 2) % 2);
  const char letter = reference.pattern[static_cast<std::size_t>(row * 2 + column)];
  // Output planes run blue, green, red.
  return letter == 'R' ? 2 : letter == 'G' ? 1 : 0;
}

float ExpectedSample(const std::uint8_t* data, const Reference& reference, std::int64_t x, std::int64_t y,
                     int plane) {
  const FitsLayout& layout = reference.layout;
  const std::int64_t storedRow = StoredRowOfPictureRow(layout, y);
  // The file's planes are stored in the reverse of the output order, so output plane 2 comes from
  // stored plane 0.
  if (layout.planes == 3) return StoredSample(data, reference, 2 - plane, x, storedRow);
  // Without a pattern, the one sample goes to all three planes; with one, a pixel's own colour is
  // passed through unaveraged.
  if (reference.pattern.empty() || FilterPlane(reference, x, y) == plane) {
    return StoredSample(data, reference, 0, x, storedRow);
  }
  double sum = 0.0;
  int count = 0;
  for (std::int64_t ny = y - 1; ny <= y + 1; ++ny) {
    for (std::int64_t nx = x - 1; nx <= x + 1; ++nx) {
      // Neighbours beyond the edge are left out, not mirrored: a red pixel in a corner averages
      // two greens and one blue, and an inner one four of each.
      if (ny < 0 || ny >= layout.height || nx < 0 || nx >= layout.width || (nx == x && ny == y)) continue;
      if (FilterPlane(reference, nx, ny) != plane) continue;
      sum += StoredSample(data, reference, 0, nx, StoredRowOfPictureRow(layout, ny));
      ++count;
    }
  }
  // A blank neighbour is NaN and makes the whole mean NaN.
  return static_cast<float>(sum / count);
}

bool Same(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

void CheckLayout(const FitsLayout& got, const FitsLayout& wanted) {
  // blank is compared only when a BLANK card set it.
  const bool same = got.width == wanted.width && got.height == wanted.height && got.bitpix == wanted.bitpix &&
                    got.planes == wanted.planes && got.bzero == wanted.bzero && got.bscale == wanted.bscale &&
                    got.hasBlank == wanted.hasBlank && (!got.hasBlank || got.blank == wanted.blank) &&
                    got.bayer == wanted.bayer && got.xBayerOffset == wanted.xBayerOffset &&
                    got.yBayerOffset == wanted.yBayerOffset && got.topDown == wanted.topDown &&
                    got.dataOffset == wanted.dataOffset && got.rowBytes == wanted.rowBytes &&
                    got.planeBytes == wanted.planeBytes;
  if (!same) Finding("layouts differ");
}

// The rows asked for must lie within the picture. Both buffers are sized exactly, so that a
// sanitizer can notice a write past either end.
void CheckRows(int file, const std::uint8_t* data, const Reference& reference, std::int32_t firstRow,
               std::int32_t rowCount) {
  const FitsLayout& layout = reference.layout;
  const std::int64_t scratchBytes = FitsRowScratchBytes(layout, rowCount);
  if (scratchBytes < 0) Finding("no scratch size for rows that exist");
  std::vector<std::uint8_t> scratch(static_cast<std::size_t>(scratchBytes));
  std::vector<float> out(static_cast<std::size_t>(rowCount) * layout.width * 3);
  if (!ReadFitsRows(file, layout, firstRow, rowCount, out.data(), scratch.data())) Finding("rows not read");
  for (std::int32_t y = firstRow; y < firstRow + rowCount; ++y) {
    for (std::int32_t x = 0; x < layout.width; ++x) {
      for (int plane = 0; plane < 3; ++plane) {
        // Pixels are interleaved, three floats each, and rows count from firstRow.
        const float got = out[(static_cast<std::size_t>(y - firstRow) * layout.width + x) * 3 + plane];
        if (!Same(got, ExpectedSample(data, reference, x, y, plane))) {
          Finding("sample differs", std::to_string(x) + "," + std::to_string(y) + " plane " + std::to_string(plane));
        }
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string firstCard(reinterpret_cast<const char*>(data), size < 80 ? size : 80);
  // The probe needs no full card: the 11 bytes "SIMPLE  = T" pass it, although the same file is
  // then refused for having no END.
  const bool probe = size >= 10 && std::regex_match(firstCard, simpleCard);
  if (LooksLikeFits(data, static_cast<std::int64_t>(size)) != probe) Finding("probes differ");

  const Reference reference = ReadByTheRules(data, size);
  FitsLayout parsed;
  const std::int64_t length = static_cast<std::int64_t>(size);
  const FileError error = ParseFitsHeader(data, length, length, &parsed);
  if (error != reference.error) {
    Finding("refusals differ", std::to_string(static_cast<int>(error)) + " against " +
                                   std::to_string(static_cast<int>(reference.error)));
  }
  if (error != FileError::None && FailureMessageFormat(error)[0] == '\0') {
    Finding("a refusal without its message");
  }

  const int file = memfd_create("fits", MFD_CLOEXEC);
  // Failing to get a memory file says nothing about the parser, so the input is dropped without a
  // finding.
  if (file < 0) return 0;
  std::size_t written = 0;
  while (written < size) {
    const ssize_t count = write(file, data + written, size - written);
    if (count <= 0) Finding("memory file not written");
    written += static_cast<std::size_t>(count);
  }
  FitsLayout read;
  // Reading through the handle must end in the same refusal, or none, as parsing the whole buffer.
  if (ReadFitsLayout(file, static_cast<std::int64_t>(size), &read) != error) Finding("block-by-block reading differs");
  if (error == FileError::None) {
    CheckLayout(parsed, reference.layout);
    CheckLayout(read, reference.layout);
    const std::int32_t height = reference.layout.height;
    // Heights below 3 are read whole; the last row is then read alone, which tests a nonzero first
    // row. Above 4 rows, two from the middle follow: height 5 gives rows 2 and 3.
    const std::int32_t top = height < 3 ? height : 3;
    CheckRows(file, data, reference, 0, top);
    CheckRows(file, data, reference, height - 1, 1);
    if (height > 4) CheckRows(file, data, reference, height / 2, 2);
  }
  close(file);
  return 0;
}
