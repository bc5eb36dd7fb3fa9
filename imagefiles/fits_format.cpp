/*
 * Reads FITS images into interleaved float pixels and writes float images as FITS cubes.
 * ReadFitsLayout comes first: it checks the header cards in a fixed order and works out where the
 * samples lie. The row and span readers then use that layout for positioned reads, big-endian
 * decoding, scaling and, for a Bayer mosaic, either interpolation or plain placement by colour.
 * Their scratch memory comes from the caller, sized by FitsRowScratchBytes or
 * FitsSpanScratchBytes. Writing goes the other way: a header, then whole planes from the bottom
 * row up, then padding to a full block.
 */
#include "fits_format.h"

#include "file_handles.h"
#include "image.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>

#include <unistd.h>

namespace {

constexpr std::int64_t ValueStart = 10;  // after the keyword and "= "
// Places of the colours within a pixel in memory, blue first. The table in BayerColour and the
// conversion from stored planes both depend on these numbers.
constexpr std::int32_t Red = 2;
constexpr std::int32_t Green = 1;
constexpr std::int32_t Blue = 0;

// ---- Cards and their values

bool KeywordIs(const std::uint8_t* card, const char* keyword) {
  const std::size_t length = std::strlen(keyword);
  if (std::memcmp(card, keyword, length) != 0) return false;
  // Without this check on the rest of the eight-byte field, NAXIS would also match NAXIS1. The
  // caller must have at least eight readable bytes at card.
  for (std::size_t at = length; at < 8; ++at) {
    if (card[at] != ' ') return false;
  }
  return true;
}

// The length is tested before bytes 8 and 9 are read, because LooksLikeFits may pass fewer bytes
// than a whole card.
bool HasValueIndicator(const std::uint8_t* card, std::int64_t length) {
  return length >= ValueStart && card[8] == '=' && card[9] == ' ';
}

// Returns length when nothing but blanks is left, so callers compare the result with the length
// before reading the byte there.
std::int64_t SkipBlanks(const std::uint8_t* card, std::int64_t at, std::int64_t length) {
  while (at < length && card[at] == ' ') ++at;
  return at;
}

// A value ends with blanks, then the end of the card or a comment.
bool ValueEndsAt(const std::uint8_t* card, std::int64_t at, std::int64_t length) {
  at = SkipBlanks(card, at, length);
  // A slash directly after the value is accepted, with or without a blank before it; any other
  // byte, as in "12X", makes the whole value invalid.
  return at == length || card[at] == '/';
}

bool IsDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// *value may already be set when the tail of the card is refused, so it counts only when the
// result is true.
bool LogicalValue(const std::uint8_t* card, std::int64_t length, bool* value) {
  if (!HasValueIndicator(card, length)) return false;
  const std::int64_t at = SkipBlanks(card, ValueStart, length);
  if (at == length || (card[at] != 'T' && card[at] != 'F')) return false;
  *value = card[at] == 'T';
  return ValueEndsAt(card, at + 1, length);
}

// Takes an optional sign and digits, nothing else: "16.0" stops at the point, where ValueEndsAt
// refuses it. As with LogicalValue, the output counts only on true.
bool IntegerValue(const std::uint8_t* card, std::int64_t* value) {
  if (!HasValueIndicator(card, FitsCardBytes)) return false;
  std::int64_t at = SkipBlanks(card, ValueStart, FitsCardBytes);
  const bool negative = at < FitsCardBytes && card[at] == '-';
  if (at < FitsCardBytes && (card[at] == '-' || card[at] == '+')) ++at;
  if (at == FitsCardBytes || !IsDigit(card[at])) return false;
  std::int64_t magnitude = 0;  // negated as it grows, so that the most negative value fits
  for (; at < FitsCardBytes && IsDigit(card[at]); ++at) {
    // For "42" the magnitude goes 0, -4, -42. The builtins report an overflow instead of wrapping,
    // so a number with too many digits is refused and not misread.
    if (__builtin_mul_overflow(magnitude, 10, &magnitude) ||
        __builtin_sub_overflow(magnitude, card[at] - '0', &magnitude)) {
      return false;
    }
  }
  // The most negative value has no positive counterpart: without a minus sign it is out of range,
  // and the negation below would overflow.
  if (!negative && magnitude == std::numeric_limits<std::int64_t>::min()) return false;
  *value = negative ? magnitude : -magnitude;
  return ValueEndsAt(card, at, FitsCardBytes);
}

// Returns at unchanged when no digit stands there, which is how RealValue notices a missing whole
// part, fraction or exponent.
std::int64_t SkipDigits(const std::uint8_t* card, std::int64_t at) {
  while (at < FitsCardBytes && IsDigit(card[at])) ++at;
  return at;
}

// A finite real in FITS notation: sign, digits with an optional point, an
// optional exponent of E or D.
bool RealValue(const std::uint8_t* card, double* value) {
  if (!HasValueIndicator(card, FitsCardBytes)) return false;
  const std::int64_t begin = SkipBlanks(card, ValueStart, FitsCardBytes);
  std::int64_t at = begin;
  if (at < FitsCardBytes && (card[at] == '-' || card[at] == '+')) ++at;
  const std::int64_t wholeEnd = SkipDigits(card, at);
  std::int64_t end = wholeEnd;
  // One digit on either side of the point is enough: "5." and ".5" pass, a lone "." does not.
  bool digits = wholeEnd > at;
  if (end < FitsCardBytes && card[end] == '.') {
    const std::int64_t fractionEnd = SkipDigits(card, end + 1);
    digits = digits || fractionEnd > end + 1;
    end = fractionEnd;
  }
  if (!digits) return false;
  // Once the letter is there, at least one digit must follow, so "1E" and "1E+" are refused rather
  // than read as 1.
  if (end < FitsCardBytes && (card[end] == 'E' || card[end] == 'e' || card[end] == 'D' || card[end] == 'd')) {
    std::int64_t exponent = end + 1;
    if (exponent < FitsCardBytes && (card[exponent] == '-' || card[exponent] == '+')) ++exponent;
    const std::int64_t exponentEnd = SkipDigits(card, exponent);
    if (exponentEnd == exponent) return false;
    end = exponentEnd;
  }
  if (!ValueEndsAt(card, end, FitsCardBytes)) return false;

  // std::from_chars takes neither a leading plus nor a D exponent, so pluses are dropped and D
  // becomes e: "+1.5D+03" is parsed as "1.5e03". Unlike strtod it does not depend on the locale,
  // where the decimal point may be a comma.
  char text[FitsCardBytes];
  std::int64_t length = 0;
  for (std::int64_t from = begin; from < end; ++from) {
    const char c = static_cast<char>(card[from]);
    if (c == '+') continue;
    text[length++] = c == 'D' || c == 'd' ? 'e' : c;
  }
  const std::from_chars_result parsed = std::from_chars(text, text + length, *value);
  // The scan above has already fixed where the number ends, so the parser must consume all of it.
  // A value too large for a double, such as 1E999, comes back with an error code and is refused.
  return parsed.ec == std::errc() && parsed.ptr == text + length && std::isfinite(*value);
}

// A quoted string, '' standing for one quote, trailing blanks dropped; text
// has room for a whole card.
bool StringValue(const std::uint8_t* card, char* text, std::int64_t* length) {
  if (!HasValueIndicator(card, FitsCardBytes)) return false;
  std::int64_t at = SkipBlanks(card, ValueStart, FitsCardBytes);
  if (at == FitsCardBytes || card[at] != '\'') return false;
  *length = 0;
  for (++at; at < FitsCardBytes; ++at) {
    if (card[at] == '\'') {
      // A quote followed by another is one quote of the text, and any other quote closes it:
      // 'It''s  ' gives It's. The extra step over the second quote keeps it from being taken for
      // the closing one.
      if (at + 1 < FitsCardBytes && card[at + 1] == '\'') {
        text[(*length)++] = '\'';
        ++at;
        continue;
      }
      while (*length > 0 && text[*length - 1] == ' ') --*length;
      return ValueEndsAt(card, at + 1, FitsCardBytes);
    }
    text[(*length)++] = static_cast<char>(card[at]);
  }
  // The card ended before a closing quote, so there is no valid string. The text gets no
  // terminating zero in any case; *length alone says where it ends.
  return false;
}

// Comparing lengths first keeps memcmp within both texts and refuses a mere beginning, such as TOP
// for TOP-DOWN.
bool StringIs(const char* text, std::int64_t length, const char* expected) {
  return static_cast<std::size_t>(length) == std::strlen(expected) && std::memcmp(text, expected, length) == 0;
}

// The cards before END, the first of each keyword being the one that counts.
struct Cards {
  // Borrowed from the header's buffer, which must outlive this record and not be resized while it
  // is in use.
  const std::uint8_t* bytes = nullptr;
  std::int64_t count = 0;
};

// The result points into the header's buffer. Null means the keyword is absent, which is an error
// for a required card and leaves the default for an optional one.
const std::uint8_t* FindCard(const Cards& cards, const char* keyword) {
  for (std::int64_t index = 0; index < cards.count; ++index) {
    const std::uint8_t* card = cards.bytes + index * FitsCardBytes;
    if (KeywordIs(card, keyword)) return card;
  }
  return nullptr;
}

// ---- The header's rules, in the order that decides which refusal is given

FileError IntegerCard(const Cards& cards, const char* keyword, std::int64_t* value) {
  const std::uint8_t* card = FindCard(cards, keyword);
  if (card == nullptr) return FileError::FitsMissingCard;
  return IntegerValue(card, value) ? FileError::None : FileError::FitsBadValue;
}

// The value is compared in 64 bits before it is narrowed, so a huge number cannot wrap round to an
// accepted one. Since five values pass, DecodeStoredSamples can treat whatever its cases leave
// over as -64.
FileError ReadBitpix(const Cards& cards, FitsLayout* layout) {
  std::int64_t bitpix = 0;
  const FileError error = IntegerCard(cards, "BITPIX", &bitpix);
  if (error != FileError::None) return error;
  if (bitpix != 8 && bitpix != 16 && bitpix != 32 && bitpix != -32 && bitpix != -64) {
    return FileError::FitsUnsupportedBitpix;
  }
  layout->bitpix = static_cast<std::int32_t>(bitpix);
  return FileError::None;
}

// Zero is refused along with negative lengths, so the rest of the code can count on at least one
// row and one column.
FileError ReadAxisLength(const Cards& cards, const char* keyword, std::int32_t* length) {
  std::int64_t value = 0;
  const FileError error = IntegerCard(cards, keyword, &value);
  if (error != FileError::None) return error;
  if (value < 1 || value > std::numeric_limits<std::int32_t>::max()) return FileError::FitsBadValue;
  *length = static_cast<std::int32_t>(value);
  return FileError::None;
}

// NAXIS is judged before any length is looked for: a header with NAXIS 0 has no NAXIS1, and it
// must give FitsUnsupportedAxes, not a missing card, because ReadFitsLayout looks into the first
// extension on that error alone.
FileError ReadAxes(const Cards& cards, FitsLayout* layout) {
  std::int64_t axes = 0;
  FileError error = IntegerCard(cards, "NAXIS", &axes);
  if (error != FileError::None) return error;
  if (axes != 2 && axes != 3) return FileError::FitsUnsupportedAxes;
  error = ReadAxisLength(cards, "NAXIS1", &layout->width);
  if (error == FileError::None) error = ReadAxisLength(cards, "NAXIS2", &layout->height);
  if (error != FileError::None) return error;
  layout->planes = 1;
  if (axes == 3) {
    std::int64_t planes = 0;
    error = IntegerCard(cards, "NAXIS3", &planes);
    if (error != FileError::None) return error;
    if (planes != 3) return FileError::FitsUnsupportedPlanes;
    layout->planes = 3;
  }
  return FileError::None;
}

// An absent card leaves *value alone, so the layout's default stands; a card that is there but
// cannot be read is an error, not a reason to fall back on the default.
FileError ReadOptionalReal(const Cards& cards, const char* keyword, double* value) {
  const std::uint8_t* card = FindCard(cards, keyword);
  if (card == nullptr) return FileError::None;
  return RealValue(card, value) ? FileError::None : FileError::FitsBadValue;
}

// *present tells a BLANK of 0 from no BLANK at all, which the value by itself could not.
FileError ReadOptionalInteger(const Cards& cards, const char* keyword, bool* present, std::int64_t* value) {
  const std::uint8_t* card = FindCard(cards, keyword);
  *present = card != nullptr;
  if (card == nullptr) return FileError::None;
  return IntegerValue(card, value) ? FileError::None : FileError::FitsBadValue;
}

// Must come after ReadBitpix, since the sign of bitpix decides whether BLANK is read.
FileError ReadScaling(const Cards& cards, FitsLayout* layout) {
  FileError error = ReadOptionalReal(cards, "BZERO", &layout->bzero);
  if (error == FileError::None) error = ReadOptionalReal(cards, "BSCALE", &layout->bscale);
  // BLANK marks integer samples only; floats mark theirs with NaN.
  if (error == FileError::None && layout->bitpix > 0) {
    error = ReadOptionalInteger(cards, "BLANK", &layout->hasBlank, &layout->blank);
  }
  return error;
}

// A camera's exposure, read as a number when it is one; anything else leaves
// it unknown.
void ReadExposure(const Cards& cards, FitsLayout* layout) {
  // EXPTIME goes first, but one that is unreadable or negative does not end the search: EXPOSURE
  // still gets its turn, and neither can make the file a failure.
  for (const char* keyword : {"EXPTIME", "EXPOSURE"}) {
    const std::uint8_t* card = FindCard(cards, keyword);
    double seconds = 0.0;
    if (card != nullptr && RealValue(card, &seconds) && std::isfinite(seconds) && seconds >= 0.0) {
      layout->exposureSeconds = seconds;
      return;
    }
  }
}

FileError ReadRowOrder(const Cards& cards, FitsLayout* layout) {
  const std::uint8_t* card = FindCard(cards, "ROWORDER");
  if (card == nullptr) return FileError::None;
  char text[FitsCardBytes];
  std::int64_t length = 0;
  if (!StringValue(card, text, &length)) return FileError::FitsBadValue;
  // The comparison is exact, capitals and hyphen included; any other readable string leaves the
  // rows bottom-up.
  layout->topDown = StringIs(text, length, "TOP-DOWN");
  return FileError::None;
}

FileError ReadBayer(const Cards& cards, FitsLayout* layout) {
  const std::uint8_t* card = FindCard(cards, "BAYERPAT");
  // COLORTYP is consulted only when BAYERPAT is absent. A BAYERPAT naming an unknown pattern is
  // refused even if COLORTYP names a known one.
  if (card == nullptr) card = FindCard(cards, "COLORTYP");
  if (card == nullptr) return FileError::None;
  char text[FitsCardBytes];
  std::int64_t length = 0;
  if (!StringValue(card, text, &length)) return FileError::FitsBadValue;
  if (StringIs(text, length, "RGGB")) {
    layout->bayer = FitsBayer::Rggb;
  } else if (StringIs(text, length, "BGGR")) {
    layout->bayer = FitsBayer::Bggr;
  } else if (StringIs(text, length, "GRBG")) {
    layout->bayer = FitsBayer::Grbg;
  } else if (StringIs(text, length, "GBRG")) {
    layout->bayer = FitsBayer::Gbrg;
  } else {
    return FileError::FitsUnsupportedBayer;
  }
  bool present = false;
  // Whether the offset cards are present does not matter here, because an absent one leaves the
  // layout's own value, so one flag serves both calls.
  FileError error = ReadOptionalInteger(cards, "XBAYROFF", &present, &layout->xBayerOffset);
  if (error == FileError::None) error = ReadOptionalInteger(cards, "YBAYROFF", &present, &layout->yBayerOffset);
  if (error != FileError::None) return error;
  // Interpolation needs every colour within each pixel's neighbourhood.
  if (layout->width < 2 || layout->height < 2) return FileError::FitsUnsupportedBayer;
  return FileError::None;
}

FileError PlaceData(std::int64_t headerBytes, std::int64_t fileLength, FitsLayout* layout) {
  const std::int64_t sampleBytes = (layout->bitpix < 0 ? -layout->bitpix : layout->bitpix) / 8;
  std::int64_t rowBytes = 0;
  std::int64_t planeBytes = 0;
  std::int64_t dataBytes = 0;
  std::int64_t dataEnd = 0;
  // A header can claim sizes whose product passes 64 bits, hence a check at each step. For 100 x
  // 50 mono samples of 16 bits after a 2880-byte header, a row is 200 bytes, the plane 10000 and
  // the data end at 12880. The padding after the data is not required. Once this passes, the
  // offsets of all rows lie within the file, so the readers multiply without checks.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(layout->width), sampleBytes, &rowBytes) ||
      __builtin_mul_overflow(rowBytes, static_cast<std::int64_t>(layout->height), &planeBytes) ||
      __builtin_mul_overflow(planeBytes, static_cast<std::int64_t>(layout->planes), &dataBytes) ||
      __builtin_add_overflow(headerBytes, dataBytes, &dataEnd) || dataEnd > fileLength) {
    return FileError::Truncated;
  }
  layout->dataOffset = headerBytes;
  layout->rowBytes = rowBytes;
  layout->planeBytes = planeBytes;
  return FileError::None;
}

// ---- Reading rows

std::uint64_t BigEndian(const std::uint8_t* bytes, int count) {
  // Bytes 0x01 0x02 give 0x0102. Shorter values are extended with zeros, so a caller wanting a
  // signed sample must cast to the signed type of that width.
  std::uint64_t value = 0;
  for (int at = 0; at < count; ++at) value = value << 8 | bytes[at];
  return value;
}

// Stored value to physical value: one rounding to float, after the scaling
// in double when there is one; without scaling the value is kept as it is.
float Physical(const FitsLayout& layout, bool scaled, double stored) {
  return static_cast<float>(scaled ? layout.bzero + layout.bscale * stored : stored);
}

// An integral BZERO (within 2^53) with BSCALE 1, as cameras write unsigned
// data: then BZERO + stored is an exact integer in 64 bits as in double, and
// its one rounding to float is the same either way.
bool IntegerOffsetOnly(const FitsLayout& layout, std::int64_t* offset) {
  constexpr double Exact = 9007199254740992.0;  // 2^53
  // BZERO 32768 passes and 0.5 does not. The bound is tested before the conversion below, which
  // therefore always fits 64 bits. Unscaled data pass too, with an offset of 0, and take the same
  // integer path.
  if (layout.bscale != 1.0 || std::fabs(layout.bzero) > Exact || std::floor(layout.bzero) != layout.bzero) return false;
  *offset = static_cast<std::int64_t>(layout.bzero);
  return true;
}

// 8- and 16-bit samples with such an offset and no BLANK, the usual camera
// frame: whole numbers in 32 bits, a loop the compiler vectorises.
template <typename Integer>
void DecodeSmallIntegerRow(const std::uint8_t* stored, std::int32_t width, std::int32_t offset, float* out,
                           std::int64_t stride) {
  for (std::int32_t x = 0; x < width; ++x) {
    const std::uint8_t* bytes = stored + static_cast<std::size_t>(x) * sizeof(Integer);
    // Indexing with sizeof(Integer) - 1 keeps the unused branch within the sample when Integer is
    // one byte. For 16 bits, 0x80 0x00 is -32768, which an offset of 32768 turns into 0.
    const Integer value = sizeof(Integer) == 1 ? static_cast<Integer>(bytes[0])
                                               : static_cast<Integer>((bytes[0] << 8) | bytes[sizeof(Integer) - 1]);
    out[x * stride] = static_cast<float>(static_cast<std::int32_t>(value) + offset);
  }
}

template <typename Integer>
void DecodeIntegerRow(const FitsLayout& layout, const std::uint8_t* stored, std::int32_t count, float* out,
                      std::int64_t stride) {
  const bool scaled = layout.bzero != 0.0 || layout.bscale != 1.0;
  std::int64_t offset = 0;
  const bool offsetOnly = IntegerOffsetOnly(layout, &offset);
  // Samples of at most 16 bits plus an offset within 2^30 cannot overflow the 32-bit sum of the
  // fast loop. Wider samples, a BLANK or any other scaling take the general loop below.
  if (sizeof(Integer) <= 2 && offsetOnly && !layout.hasBlank && offset >= -(1 << 30) && offset <= (1 << 30)) {
    DecodeSmallIntegerRow<Integer>(stored, count, static_cast<std::int32_t>(offset), out, stride);
    return;
  }
  for (std::int32_t x = 0; x < count; ++x) {
    const Integer value = static_cast<Integer>(BigEndian(stored + x * sizeof(Integer), sizeof(Integer)));
    const float physical = offsetOnly ? static_cast<float>(static_cast<std::int64_t>(value) + offset)
                                      : Physical(layout, scaled, value);
    // BLANK names a stored value, so it is compared before any scaling: with BZERO 32768 and BLANK
    // -32768, a stored -32768 becomes NaN, not 0. The comparison is made in 64 bits, so a BLANK
    // outside the sample's range matches nothing.
    out[x * stride] = layout.hasBlank && value == layout.blank ? std::numeric_limits<float>::quiet_NaN() : physical;
  }
}

void DecodeFloatRow(const FitsLayout& layout, const std::uint8_t* stored, std::int32_t count, float* out,
                    std::int64_t stride) {
  const bool scaled = layout.bzero != 0.0 || layout.bscale != 1.0;
  for (std::int32_t x = 0; x < count; ++x) {
    const std::uint32_t bits = static_cast<std::uint32_t>(BigEndian(stored + x * 4, 4));
    float value;
    std::memcpy(&value, &bits, sizeof value);
    // Without scaling the float is passed on as read, with no detour through double.
    out[x * stride] = scaled ? Physical(layout, true, value) : value;
  }
}

void DecodeDoubleRow(const FitsLayout& layout, const std::uint8_t* stored, std::int32_t count, float* out,
                     std::int64_t stride) {
  const bool scaled = layout.bzero != 0.0 || layout.bscale != 1.0;
  for (std::int32_t x = 0; x < count; ++x) {
    const std::uint64_t bits = BigEndian(stored + x * 8, 8);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    out[x * stride] = Physical(layout, scaled, value);
  }
}

// count stored samples into out[0], out[stride], ... as physical values.
void DecodeStoredSamples(const FitsLayout& layout, const std::uint8_t* stored, std::int32_t count, float* out,
                         std::int64_t stride) {
  switch (layout.bitpix) {
    case 8:
      DecodeIntegerRow<std::uint8_t>(layout, stored, count, out, stride);
      break;
    case 16:
      DecodeIntegerRow<std::int16_t>(layout, stored, count, out, stride);
      break;
    case 32:
      DecodeIntegerRow<std::int32_t>(layout, stored, count, out, stride);
      break;
    case -32:
      DecodeFloatRow(layout, stored, count, out, stride);
      break;
    // Only -64 is left, since ReadBitpix refuses anything but the five sample types.
    default:
      DecodeDoubleRow(layout, stored, count, out, stride);
      break;
  }
}

// One stored row into out[0], out[stride], ... as physical values.
void DecodeStoredRow(const FitsLayout& layout, const std::uint8_t* stored, float* out, std::int64_t stride) {
  DecodeStoredSamples(layout, stored, layout.width, out, stride);
}

// The same formula converts both ways. For 100 rows stored bottom-up, picture row 0 is stored row
// 99 and stored row 0 is picture row 99.
std::int64_t StoredRowOf(const FitsLayout& layout, std::int32_t y) {
  return layout.topDown ? y : static_cast<std::int64_t>(layout.height) - 1 - y;
}

// Stored rows for picture rows firstRow .. lastRow of one plane into stored,
// in stored order.
bool ReadPlaneRowsAsStored(int file, const FitsLayout& layout, std::int32_t plane, std::int32_t firstRow,
                    std::int32_t lastRow, std::uint8_t* stored) {
  // Bottom-up storage reverses the range, so the lowest stored row may belong to lastRow: picture
  // rows 10 to 19 of 100 are stored rows 80 to 89. Either way the rows are contiguous and one read
  // fetches them.
  const std::int64_t firstStored = std::min(StoredRowOf(layout, firstRow), StoredRowOf(layout, lastRow));
  const std::int64_t rows = static_cast<std::int64_t>(lastRow) - firstRow + 1;
  return ReadExactlyAt(file, stored, rows * layout.rowBytes,
                layout.dataOffset + plane * layout.planeBytes + firstStored * layout.rowBytes);
}

// Picture row y among the stored rows read for firstRow .. lastRow.
const std::uint8_t* RowAmong(const FitsLayout& layout, const std::uint8_t* stored, std::int32_t firstRow,
                             std::int32_t lastRow, std::int32_t y) {
  // firstRow and lastRow must be the ones given to ReadPlaneRowsAsStored. For rows 10 to 19 read
  // bottom-up, row 19 is at index 0 and row 10 at index 9.
  const std::int64_t index = layout.topDown ? y - firstRow : lastRow - y;
  return stored + index * layout.rowBytes;
}

// A mono plane's samples, decoded into plane 0 of pixels pixels, copied into the other two planes.
void CopyMonoToPlanes(std::int64_t pixels, float* out) {
  for (std::int64_t pixel = 0; pixel < pixels; ++pixel) {
    out[pixel * PlaneCount + 1] = out[pixel * PlaneCount];
    out[pixel * PlaneCount + 2] = out[pixel * PlaneCount];
  }
}

// A mosaic's samples, decoded into plane 0 of pixels firstColumn .. of row y,
// each moved to the plane of its colour, +0 in the other two.
void PlaceMosaicSamples(const ColourFilter& filter, std::int64_t firstColumn, std::int64_t y, std::int64_t pixels,
                        float* out) {
  for (std::int64_t k = 0; k < pixels; ++k) {
    float* pixel = out + k * PlaneCount;
    // Taken out before the planes are cleared, because the sample itself sits in plane 0.
    const float sample = pixel[0];
    pixel[0] = pixel[1] = pixel[2] = 0.0f;
    pixel[FilterPlane(filter, firstColumn + k, y)] = sample;
  }
}

bool ReadPlaneRows(int file, const FitsLayout& layout, std::int32_t firstRow, std::int32_t rowCount, float* out,
                   std::uint8_t* stored) {
  // The planes are read one after the other into the same scratch and scattered with a stride of
  // PlaneCount, so a pixel is complete only after the last plane. When a later read fails, out
  // already holds the earlier planes.
  const std::int32_t lastRow = firstRow + rowCount - 1;
  const std::int64_t rowFloats = static_cast<std::int64_t>(layout.width) * PlaneCount;
  for (std::int32_t storedPlane = 0; storedPlane < layout.planes; ++storedPlane) {
    if (!ReadPlaneRowsAsStored(file, layout, storedPlane, firstRow, lastRow, stored)) return false;
    // A cube stores red, green, blue while a pixel holds blue first: stored plane 0 goes to 2, 1
    // to 1 and 2 to 0. Mono goes to plane 0, where CopyMonoToPlanes expects it.
    const std::int32_t plane = layout.planes == 1 ? 0 : Red - storedPlane;
    for (std::int32_t y = firstRow; y <= lastRow; ++y) {
      DecodeStoredRow(layout, RowAmong(layout, stored, firstRow, lastRow, y), out + (y - firstRow) * rowFloats + plane,
                      PlaneCount);
    }
  }
  if (layout.planes == 1) CopyMonoToPlanes(rowCount * static_cast<std::int64_t>(layout.width), out);
  return true;
}

// The plane of the filter over stored sample x of stored row s.
std::int32_t BayerColour(const FitsLayout& layout, std::int64_t x, std::int64_t s) {
  static constexpr std::int32_t cells[4][2][2] = {
      {{Red, Green}, {Green, Blue}},   // RGGB
      {{Blue, Green}, {Green, Red}},   // BGGR
      {{Green, Red}, {Blue, Green}},   // GRBG
      {{Green, Blue}, {Red, Green}}};  // GBRG
  // Relies on the patterns following Rggb in FitsBayer in the order of the table's rows. A layout
  // without a pattern must not get here, as the index would fall outside the table.
  const int pattern = static_cast<int>(layout.bayer) - static_cast<int>(FitsBayer::Rggb);
  // The lowest bit of an exclusive or is the parity of the sum, so negative offsets work and
  // nothing can overflow: column 3 with offset 1 gives cell column 0. The pattern counts from the
  // first stored row, which is why callers convert picture rows with StoredRowOf.
  return cells[pattern][(s ^ layout.yBayerOffset) & 1][(x ^ layout.xBayerOffset) & 1];
}

// Bilinear interpolation: each missing colour is the mean of the samples of
// that colour among the eight neighbours inside the picture, summed in double
// in row order and rounded once.
void DemosaicRow(const FitsLayout& layout, const float* mono, std::int32_t monoFirstRow, std::int32_t y,
                 float* out) {
  const std::int64_t width = layout.width;
  // The loop below reaches one row up and down from here, so mono must also hold the neighbouring
  // rows wherever the picture has them.
  const float* row = mono + (y - monoFirstRow) * width;
  for (std::int64_t x = 0; x < width; ++x) {
    double sums[PlaneCount] = {0.0, 0.0, 0.0};
    int counts[PlaneCount] = {0, 0, 0};
    for (std::int32_t dy = -1; dy <= 1; ++dy) {
      const std::int64_t ny = static_cast<std::int64_t>(y) + dy;
      // Neighbours outside the picture are left out, not mirrored, so border means rest on fewer
      // samples. An inner red pixel averages four greens and four blues; one in a corner has two
      // greens and one blue.
      if (ny < 0 || ny >= layout.height) continue;
      for (std::int64_t dx = -1; dx <= 1; ++dx) {
        const std::int64_t nx = x + dx;
        if (nx < 0 || nx >= width || (dx == 0 && dy == 0)) continue;
        const std::int32_t colour = BayerColour(layout, nx, StoredRowOf(layout, static_cast<std::int32_t>(ny)));
        sums[colour] += row[dy * width + nx];
        ++counts[colour];
      }
    }
    const std::int32_t own = BayerColour(layout, x, StoredRowOf(layout, y));
    for (std::int32_t plane = 0; plane < PlaneCount; ++plane) {
      // A missing colour has at least one sample: any 2 x 2 square holds all three colours, and
      // ReadBayer refuses smaller pictures. The pixel's own colour keeps its measured value, even
      // where neighbours of that colour were summed.
      out[x * PlaneCount + plane] = plane == own ? row[x] : static_cast<float>(sums[plane] / counts[plane]);
    }
  }
}

// One extra row above and one below for the interpolation. FitsRowScratchBytes and ReadBayerRows
// must both use this count, or the floats would not lie where the size allows for them.
std::int64_t BayerRowsFor(std::int32_t rowCount) { return static_cast<std::int64_t>(rowCount) + 2; }

// Moves forward by less than alignof(float) bytes, for which FitsRowScratchBytes adds its last
// term. With 4-byte alignment, an address 3 past a multiple of 4 moves by 1.
float* AlignedFloats(std::uint8_t* bytes) {
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(bytes);
  const std::uintptr_t misalignment = address % alignof(float);
  return reinterpret_cast<float*>(bytes + (misalignment == 0 ? 0 : alignof(float) - misalignment));
}

bool ReadBayerRows(int file, const FitsLayout& layout, std::int32_t firstRow, std::int32_t rowCount, float* out,
                   std::uint8_t* scratch) {
  const std::int32_t lastRow = firstRow + rowCount - 1;
  // Rows 10 to 19 need rows 9 to 20 for their neighbours; at the top and bottom of the picture the
  // range stops at the edge.
  const std::int32_t monoFirst = firstRow > 0 ? firstRow - 1 : 0;
  const std::int32_t monoLast = lastRow < layout.height - 1 ? lastRow + 1 : lastRow;
  if (!ReadPlaneRowsAsStored(file, layout, 0, monoFirst, monoLast, scratch)) return false;
  // The scratch holds the stored rows first and the decoded floats after them. The floats begin
  // after rowCount + 2 rows even when an edge made the read shorter, which matches the size the
  // caller was told.
  float* mono = AlignedFloats(scratch + BayerRowsFor(rowCount) * layout.rowBytes);
  const std::int64_t width = layout.width;
  for (std::int32_t y = monoFirst; y <= monoLast; ++y) {
    DecodeStoredRow(layout, RowAmong(layout, scratch, monoFirst, monoLast, y), mono + (y - monoFirst) * width, 1);
  }
  for (std::int32_t y = firstRow; y <= lastRow; ++y) {
    DemosaicRow(layout, mono, monoFirst, y, out + (y - firstRow) * width * PlaneCount);
  }
  return true;
}

// ---- Writing

void AppendCard(std::vector<std::uint8_t>* header, const std::string& text) {
  // Each card must fill exactly its fixed length, or all the cards after it would be read out of
  // step.
  std::string card = text.substr(0, FitsCardBytes);
  card.resize(FitsCardBytes, ' ');
  header->insert(header->end(), card.begin(), card.end());
}

std::string KeywordField(const char* keyword) {
  // Gives the ten bytes before ValueStart. A keyword longer than eight characters would be cut.
  std::string field = keyword;
  field.resize(8, ' ');
  return field + "= ";
}

// A fixed-format card: the value right-justified to column 30.
std::string FixedCard(const char* keyword, const std::string& value, const char* comment) {
  // The value field is 20 wide after the ten bytes of keyword and indicator, so "-32" gets 17
  // blanks in front. A longer value is kept whole and pushes the comment to the right.
  std::string card = KeywordField(keyword) + std::string(value.size() < 20 ? 20 - value.size() : 0, ' ') + value;
  return card + " / " + comment;
}

// Printable characters only, quotes doubled, at least eight characters
// between the quotes, within the card.
std::string StringCard(const char* keyword, const char* text) {
  std::string quoted;
  // The limit is tested before a character that may add two, so quoted ends at 67 at most. With
  // ten bytes in front and the two enclosing quotes that makes 79, so AppendCard does not cut off
  // the closing quote or split a doubled one.
  for (const char* c = text; *c != '\0' && quoted.size() < 66; ++c) {
    const bool printable = *c >= ' ' && *c <= '~';
    // The replacement works byte by byte: an accented letter in UTF-8 becomes two question marks.
    quoted += printable ? *c : '?';
    if (*c == '\'') quoted += '\'';
  }
  if (quoted.size() < 8) quoted.resize(8, ' ');
  return KeywordField(keyword) + "'" + quoted + "'";
}

void StoreBigEndianU32(std::uint32_t value, std::uint8_t* bytes) {
  bytes[0] = static_cast<std::uint8_t>(value >> 24);
  bytes[1] = static_cast<std::uint8_t>(value >> 16);
  bytes[2] = static_cast<std::uint8_t>(value >> 8);
  bytes[3] = static_cast<std::uint8_t>(value);
}

}  // namespace

bool LooksLikeFits(const std::uint8_t* start, std::int64_t count) {
  const std::int64_t length = std::min(count, FitsCardBytes);
  // The length comes first because KeywordIs reads eight bytes. A start shorter than a card can
  // still pass if the T is in it; SIMPLE = F does not.
  if (length < ValueStart || !KeywordIs(start, "SIMPLE")) return false;
  bool value = false;
  return LogicalValue(start, length, &value) && value;
}

std::int64_t FitsHeaderBytesWanted(const std::uint8_t* bytes, std::int64_t count) {
  for (std::int64_t offset = 0; offset + FitsCardBytes <= count; offset += FitsCardBytes) {
    // Rounds up to the end of the block that holds END: with END at offset 3200 and blocks of
    // 2880, the header takes 5760 bytes. The result can exceed count when the bytes stop inside
    // that block.
    if (KeywordIs(bytes + offset, "END")) return (offset / FitsBlockBytes + 1) * FitsBlockBytes;
  }
  // No END among the whole cards; a partial card at the end is not examined.
  return -1;
}

FileError ParseFitsHeader(const std::uint8_t* bytes, std::int64_t count, std::int64_t fileLength,
                          FitsLayout* layout) {
  const std::int64_t headerBytes = FitsHeaderBytesWanted(bytes, std::min(count, FitsLongestHeaderBytes));
  // The search stops at FitsLongestHeaderBytes, so having more bytes than that without an END is
  // told apart from a file that simply ends. ReadHeaderBlocks reads past the limit when it can,
  // which makes this distinction possible.
  if (headerBytes < 0) return count > FitsLongestHeaderBytes ? FileError::FitsHeaderTooLong : FileError::FitsNoEnd;
  // The count below needs no bound of its own, because the search above has already found an END
  // card.
  Cards cards{bytes, 0};
  while (!KeywordIs(bytes + cards.count * FitsCardBytes, "END")) ++cards.count;
  if (!LooksLikeFits(bytes, count)) return FileError::FitsMissingCard;

  // Filled apart and copied at the end, so the caller's layout stays untouched on any error.
  FitsLayout parsed;
  FileError error = ReadBitpix(cards, &parsed);
  if (error == FileError::None) error = ReadAxes(cards, &parsed);
  if (error == FileError::None) error = ReadScaling(cards, &parsed);
  if (error == FileError::None) error = ReadRowOrder(cards, &parsed);
  // Needs the plane count and sizes from ReadAxes. In a file with three planes a pattern card is
  // ignored, even an unreadable one.
  if (error == FileError::None && parsed.planes == 1) error = ReadBayer(cards, &parsed);
  if (error == FileError::None) error = PlaceData(headerBytes, fileLength, &parsed);
  if (error == FileError::None) ReadExposure(cards, &parsed);
  if (error == FileError::None) *layout = parsed;
  return error;
}

namespace {

// The header that begins at offset, a block at a time up to the block of its
// END card, the file's end or the longest header taken.
bool ReadHeaderBlocks(int file, std::int64_t fileLength, std::int64_t offset, std::vector<std::uint8_t>* header) {
  // Reserved once so that growing block by block does not copy the header each time. offset must
  // not lie past the file's end, or the size would be negative.
  header->reserve(static_cast<std::size_t>(std::min(fileLength - offset, FitsLongestHeaderBytes + FitsBlockBytes)));
  std::int64_t count = 0;
  while (count < fileLength - offset && count <= FitsLongestHeaderBytes) {
    // The last block is shorter when the file does not end on a block boundary.
    const std::int64_t block = std::min(FitsBlockBytes, fileLength - offset - count);
    header->resize(static_cast<std::size_t>(count + block));
    if (!ReadExactlyAt(file, header->data() + count, block, offset + count)) return false;
    count += block;
    // Looking at the new block alone is enough: a block is a whole number of cards, so END cannot
    // straddle two of them.
    if (FitsHeaderBytesWanted(header->data() + count - block, block) >= 0) break;
  }
  // True means only that the reads succeeded; the callers find out for themselves whether an END
  // card is there.
  return true;
}

// The cards of a header up to its END card; none when it has no END.
Cards CardsOf(const std::vector<std::uint8_t>& header) {
  const std::int64_t count = static_cast<std::int64_t>(header.size());
  if (FitsHeaderBytesWanted(header.data(), count) < 0) return Cards{header.data(), 0};
  Cards cards{header.data(), 0};
  while (!KeywordIs(header.data() + cards.count * FitsCardBytes, "END")) ++cards.count;
  return cards;
}

bool StringCardIs(const Cards& cards, const char* keyword, const char* expected) {
  const std::uint8_t* card = FindCard(cards, keyword);
  char text[FitsCardBytes];
  std::int64_t length = 0;
  return card != nullptr && StringValue(card, text, &length) && StringIs(text, length, expected);
}

// A primary header without an image (NAXIS 0) is refused for what its first
// extension holds: a compressed image (a binary table with ZIMAGE = T) or an
// image; any other file keeps the refusal of its axes.
FileError ExtensionRefusal(int file, std::int64_t fileLength, const std::vector<std::uint8_t>& primary) {
  const Cards primaryCards = CardsOf(primary);
  std::int64_t axes = -1;
  // Only NAXIS 0 goes further. A primary header with, say, four axes keeps its refusal whatever
  // follows it.
  if (IntegerCard(primaryCards, "NAXIS", &axes) != FileError::None || axes != 0) return FileError::FitsUnsupportedAxes;
  std::vector<std::uint8_t> extension;
  // With no data after the primary header, the first extension begins at the next block. The
  // result cannot be -1 here: without an END card CardsOf gives no cards, and the NAXIS test would
  // already have returned.
  const std::int64_t offset = FitsHeaderBytesWanted(primary.data(), static_cast<std::int64_t>(primary.size()));
  if (offset >= fileLength || !ReadHeaderBlocks(file, fileLength, offset, &extension)) {
    return FileError::FitsUnsupportedAxes;
  }
  const Cards cards = CardsOf(extension);
  if (cards.count == 0 || !KeywordIs(extension.data(), "XTENSION")) return FileError::FitsUnsupportedAxes;
  const std::uint8_t* compressed = FindCard(cards, "ZIMAGE");
  bool tiled = false;
  // A binary table alone is not enough, since it may hold any kind of data; ZIMAGE must be there
  // and be T.
  if (StringCardIs(cards, "XTENSION", "BINTABLE") && compressed != nullptr &&
      LogicalValue(compressed, FitsCardBytes, &tiled) && tiled) {
    return FileError::FitsCompressed;
  }
  if (StringCardIs(cards, "XTENSION", "IMAGE")) return FileError::FitsImageInExtension;
  return FileError::FitsUnsupportedAxes;
}

}  // namespace

FileError ReadFitsLayout(int file, std::int64_t fileLength, FitsLayout* layout) {
  // The header buffers are the allocations here, and their failure becomes an error value like the
  // others.
  try {
    std::vector<std::uint8_t> header;
    if (!ReadHeaderBlocks(file, fileLength, 0, &header)) return FileError::Truncated;
    const FileError error =
        ParseFitsHeader(header.data(), static_cast<std::int64_t>(header.size()), fileLength, layout);
    // Looking into the extension only makes the refusal more precise. It does not yield a layout,
    // so the result is still an error.
    if (error != FileError::FitsUnsupportedAxes) return error;
    return ExtensionRefusal(file, fileLength, header);
  } catch (const std::bad_alloc&) {
    return FileError::OutOfMemory;
  }
}


double FitsLargestValue(const FitsLayout& layout) {
  if (layout.bitpix < 0) return std::numeric_limits<double>::infinity();
  const double lowest = layout.bitpix == 8 ? 0.0 : -std::ldexp(1.0, layout.bitpix - 1);
  const double highest = layout.bitpix == 8 ? 255.0 : std::ldexp(1.0, layout.bitpix - 1) - 1.0;
  // A negative BSCALE makes the lowest stored value the largest physical one, hence both ends are
  // tried. For 16 bits with BZERO 32768 and BSCALE 1, the ends give 0 and 65535.
  return std::max(layout.bzero + layout.bscale * lowest, layout.bzero + layout.bscale * highest);
}

// Returns -1 for a negative count or a size beyond 64 bits, which the caller must test before
// allocating. Without a mosaic, one plane's rows suffice because the planes take turns in the
// scratch. For 10 Bayer rows of 100 samples of 16 bits, twelve rows make 2400 stored bytes and
// 4800 of floats, plus the room for alignment.
std::int64_t FitsRowScratchBytes(const FitsLayout& layout, std::int32_t rowCount) {
  if (rowCount < 0) return -1;
  if (layout.bayer == FitsBayer::None) {
    std::int64_t bytes = 0;
    return __builtin_mul_overflow(layout.rowBytes, static_cast<std::int64_t>(rowCount), &bytes) ? -1 : bytes;
  }
  const std::int64_t rows = BayerRowsFor(rowCount);
  std::int64_t storedBytes = 0;
  std::int64_t floatBytes = 0;
  std::int64_t total = 0;
  if (__builtin_mul_overflow(layout.rowBytes, rows, &storedBytes) ||
      __builtin_mul_overflow(static_cast<std::int64_t>(layout.width) * std::int64_t{sizeof(float)}, rows,
                             &floatBytes) ||
      __builtin_add_overflow(storedBytes, floatBytes, &total) ||
      __builtin_add_overflow(total, std::int64_t{alignof(float)}, &total)) {
    return -1;
  }
  return total;
}

bool ReadFitsRows(int file, const FitsLayout& layout, std::int32_t firstRow, std::int32_t rowCount, float* out,
                  std::uint8_t* scratch) {
  // Comparing with height - firstRow avoids the sum firstRow + rowCount, which could overflow for
  // large arguments.
  if (firstRow < 0 || rowCount < 1 || rowCount > layout.height - firstRow) return false;
  if (layout.bayer == FitsBayer::None) return ReadPlaneRows(file, layout, firstRow, rowCount, out, scratch);
  return ReadBayerRows(file, layout, firstRow, rowCount, out, scratch);
}

// Eight bytes is the widest sample, so the size holds for any BITPIX, and the planes share the
// space in turn. A negative count gives 0.
std::int64_t FitsSpanScratchBytes(std::int32_t count) { return std::int64_t{std::max(count, 0)} * 8; }

bool ReadFitsSpan(int file, const FitsLayout& layout, std::int32_t y, std::int32_t firstColumn, std::int32_t count,
                  float* out, std::uint8_t* scratch) {
  if (y < 0 || y >= layout.height || firstColumn < 0 || count < 1 || count > layout.width - firstColumn) return false;
  const std::int64_t sampleBytes = std::abs(layout.bitpix) / 8;
  for (std::int32_t storedPlane = 0; storedPlane < layout.planes; ++storedPlane) {
    const std::int64_t at = layout.dataOffset + storedPlane * layout.planeBytes +
                            StoredRowOf(layout, y) * layout.rowBytes + firstColumn * sampleBytes;
    if (!ReadExactlyAt(file, scratch, count * sampleBytes, at)) return false;
    const std::int32_t plane = layout.planes == 1 ? 0 : Red - storedPlane;
    DecodeStoredSamples(layout, scratch, count, out + plane, PlaneCount);
  }
  // A mosaic pixel gets its one measured sample and zeros, without the interpolation of
  // ReadFitsRows. Passing firstColumn keeps the pattern in phase when the span starts on an odd
  // column.
  if (layout.bayer != FitsBayer::None) {
    PlaceMosaicSamples(FitsColourFilter(layout), firstColumn, y, count, out);
  } else if (layout.planes == 1) {
    CopyMonoToPlanes(count, out);
  }
  return true;
}

ColourFilter FitsColourFilter(const FitsLayout& layout) {
  ColourFilter filter;
  if (layout.bayer == FitsBayer::None) return filter;
  filter.mosaic = true;
  for (std::int32_t y = 0; y < 2; ++y) {
    for (std::int32_t x = 0; x < 2; ++x) {
      // The filter is expressed in picture rows, so the row order enters here. For RGGB stored
      // bottom-up in 100 rows with no offsets, picture row 0 is stored row 99, an odd one, and the
      // filter's first row is green, blue.
      filter.planes[y][x] = static_cast<std::int8_t>(BayerColour(layout, x, StoredRowOf(layout, y)));
    }
  }
  return filter;
}

// Leaves the mosaic uninterpolated, so no neighbouring rows are read, and the scratch needed stays
// within what FitsRowScratchBytes gives. Without a mosaic it does the same as ReadFitsRows.
bool ReadFitsMosaicRows(int file, const FitsLayout& layout, std::int32_t firstRow, std::int32_t rowCount, float* out,
                        std::uint8_t* scratch) {
  if (firstRow < 0 || rowCount < 1 || rowCount > layout.height - firstRow) return false;
  if (layout.bayer == FitsBayer::None) return ReadPlaneRows(file, layout, firstRow, rowCount, out, scratch);
  const std::int32_t lastRow = firstRow + rowCount - 1;
  if (!ReadPlaneRowsAsStored(file, layout, 0, firstRow, lastRow, scratch)) return false;
  const ColourFilter filter = FitsColourFilter(layout);
  const std::int64_t width = layout.width;
  for (std::int32_t y = firstRow; y <= lastRow; ++y) {
    float* row = out + (y - firstRow) * width * PlaneCount;
    // The stride puts each sample in plane 0 of its pixel, where PlaceMosaicSamples picks it up.
    DecodeStoredRow(layout, RowAmong(layout, scratch, firstRow, lastRow, y), row, PlaneCount);
    PlaceMosaicSamples(filter, 0, y, width, row);
  }
  return true;
}

// The order of the first cards is fixed by FITS: SIMPLE, BITPIX, NAXIS, then the axis lengths.
// There is no ROWORDER card, so the rows must follow bottom-up, as AppendFitsFloatCube writes
// them.
std::vector<std::uint8_t> FitsFloatCubeHeader(std::int32_t width, std::int32_t height, const char* program,
                                              const char* date) {
  std::vector<std::uint8_t> header;
  AppendCard(&header, FixedCard("SIMPLE", "T", "conforms to the FITS standard"));
  AppendCard(&header, FixedCard("BITPIX", "-32", "IEEE single-precision floats"));
  AppendCard(&header, FixedCard("NAXIS", "3", "columns, rows, colour planes"));
  AppendCard(&header, FixedCard("NAXIS1", std::to_string(width), "width"));
  AppendCard(&header, FixedCard("NAXIS2", std::to_string(height), "height, bottom row first"));
  AppendCard(&header, FixedCard("NAXIS3", "3", "red, green, blue"));
  AppendCard(&header, StringCard("CREATOR", program));
  AppendCard(&header, StringCard("DATE", date));
  AppendCard(&header, "END");
  // Nine cards of 80 bytes make 720, so 2160 more fill a block of 2880. A header is padded with
  // blanks, unlike the data, which are padded with zeros.
  const std::int64_t padding = FitsDataPaddingBytes(static_cast<std::int64_t>(header.size()));
  header.resize(header.size() + static_cast<std::size_t>(padding), ' ');
  return header;
}

void EncodeFitsPlaneRow(const float* imageRow, std::int32_t width, int plane, std::uint8_t* out) {
  for (std::int32_t x = 0; x < width; ++x) {
    std::uint32_t bits;
    // The bits are copied without any conversion, so NaN and infinities come through unchanged.
    // out must hold four bytes per column.
    std::memcpy(&bits, imageRow + static_cast<std::int64_t>(x) * PlaneCount + plane, sizeof bits);
    StoreBigEndianU32(bits, out + static_cast<std::int64_t>(x) * 4);
  }
}

std::int64_t FitsDataPaddingBytes(std::int64_t dataBytes) {
  // The outer remainder turns a full block into nothing when the data already end on a boundary:
  // 5760 gives 0, while 12000 gives 2400.
  return (FitsBlockBytes - dataBytes % FitsBlockBytes) % FitsBlockBytes;
}

std::string FitsDate(std::int64_t secondsSinceEpoch) {
  const std::time_t time = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm parts{};
  char text[32] = "";
  // The time is in UTC. When it cannot be broken down into a date, the text stays empty.
  if (gmtime_r(&time, &parts) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  return text;
}

bool AppendFitsFloatCube(const FloatImage& image, const char* program, ReplacingFile* file) {
  const std::vector<std::uint8_t> header =
      FitsFloatCubeHeader(image.width, image.height, program, FitsDate(std::time(nullptr)).c_str());
  std::vector<std::uint8_t> row(static_cast<std::size_t>(image.width) * sizeof(float));
  // The products are taken in 64 bits, since a large image has more bytes than 32 bits can count.
  const std::int64_t dataBytes = std::int64_t{PlaneCount} * image.height * static_cast<std::int64_t>(row.size());
  const std::vector<std::uint8_t> padding(static_cast<std::size_t>(FitsDataPaddingBytes(dataBytes)), 0);
  bool written = AppendToReplacingFile(file, header.data(), header.size());
  for (int stored = 0; written && stored < PlaneCount; ++stored) {
    for (std::int32_t y = image.height - 1; written && y >= 0; --y) {
      // Stored plane 0 takes memory plane 2, which is red, the reverse of the mapping in
      // ReadPlaneRows. Going from the last picture row up matches StoredRowOf for a file without
      // ROWORDER.
      EncodeFitsPlaneRow(PixelAt(image, 0, y), image.width, PlaneCount - 1 - stored, row.data());
      written = AppendToReplacingFile(file, row.data(), row.size());
    }
  }
  // After a failed append the loops stop and nothing more is added. The file is left to the
  // caller, who has to abandon it.
  return written && AppendToReplacingFile(file, padding.data(), padding.size());
}
