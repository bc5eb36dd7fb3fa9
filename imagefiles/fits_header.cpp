/*
 * Turns the 80-byte cards at the front of a FITS file into a FitsLayout, or into the FileError
 * that says why it is refused. ReadFitsLayout gathers the header block by block, and
 * ParseFitsHeader finds END, then runs one reader per rule over a Cards view; the first rule to
 * fail decides the refusal. The readers find a card by keyword and hand it to a parser for its
 * type of value. BITPIX and the axes must be read before the scaling, the Bayer pattern and the
 * data's place, which depend on them. A refusal for the axes leads to a look at the first
 * extension, for a more exact answer. Cards and the pointers from FindCard borrow the header's
 * bytes, which must outlive them unmoved.
 */
#include "fits_format.h"

#include "file_handles.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>

// The FITS header: its cards, their values, and the rules that turn them
// into a layout or a refusal.

namespace {

constexpr std::int64_t ValueStart = 10;  // after the keyword and "= "

// ---- Cards and their values

bool KeywordIs(const std::uint8_t* card, const char* keyword) {
  // The keyword must fill its 8-byte field with blanks after it, so "NAXIS" does not match a
  // NAXIS1 card, nor "END" a longer word that begins with it. The caller must have at least 8
  // readable bytes at card.
  const std::size_t length = std::strlen(keyword);
  if (std::memcmp(card, keyword, length) != 0) return false;
  for (std::size_t at = length; at < 8; ++at) {
    if (card[at] != ' ') return false;
  }
  return true;
}

bool HasValueIndicator(const std::uint8_t* card, std::int64_t length) {
  // The length is tested first because bytes 8 and 9 may lie outside a short buffer.
  return length >= ValueStart && card[8] == '=' && card[9] == ' ';
}

std::int64_t SkipBlanks(const std::uint8_t* card, std::int64_t at, std::int64_t length) {
  while (at < length && card[at] == ' ') ++at;
  // The result may equal length, so callers test for that before they read card[at].
  return at;
}

// A value ends with blanks, then the end of the card or a comment.
bool ValueEndsAt(const std::uint8_t* card, std::int64_t at, std::int64_t length) {
  at = SkipBlanks(card, at, length);
  // This is what refuses "16abc" or "16.0" as an integer: the digits stop at a byte that is
  // neither blank nor a slash.
  return at == length || card[at] == '/';
}

bool IsDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

bool LogicalValue(const std::uint8_t* card, std::int64_t length, bool* value) {
  // Length is a parameter here because LooksLikeFits may hold less than a whole card; the other
  // value parsers assume all 80 bytes.
  if (!HasValueIndicator(card, length)) return false;
  const std::int64_t at = SkipBlanks(card, ValueStart, length);
  if (at == length || (card[at] != 'T' && card[at] != 'F')) return false;
  *value = card[at] == 'T';
  return ValueEndsAt(card, at + 1, length);
}

// The value may be written even when the result is false, as when text follows the digits, so
// callers must go by the result.
bool IntegerValue(const std::uint8_t* card, std::int64_t* value) {
  if (!HasValueIndicator(card, FitsCardBytes)) return false;
  std::int64_t at = SkipBlanks(card, ValueStart, FitsCardBytes);
  const bool negative = at < FitsCardBytes && card[at] == '-';
  if (at < FitsCardBytes && (card[at] == '-' || card[at] == '+')) ++at;
  if (at == FitsCardBytes || !IsDigit(card[at])) return false;
  std::int64_t magnitude = 0;  // negated as it grows, so that the most negative value fits
  for (; at < FitsCardBytes && IsDigit(card[at]); ++at) {
    // For "-42" the magnitude goes 0, -4, -42. An overflow in either step refuses the card rather
    // than wrapping.
    if (__builtin_mul_overflow(magnitude, 10, &magnitude) ||
        __builtin_sub_overflow(magnitude, card[at] - '0', &magnitude)) {
      return false;
    }
  }
  // Without a minus sign, 9223372036854775808 accumulates to the minimum, whose negation does not
  // fit 64 bits.
  if (!negative && magnitude == std::numeric_limits<std::int64_t>::min()) return false;
  *value = negative ? magnitude : -magnitude;
  return ValueEndsAt(card, at, FitsCardBytes);
}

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
  // At least one digit is needed on either side of the point: "5." and ".5" pass, "." does not.
  bool digits = wholeEnd > at;
  if (end < FitsCardBytes && card[end] == '.') {
    const std::int64_t fractionEnd = SkipDigits(card, end + 1);
    digits = digits || fractionEnd > end + 1;
    end = fractionEnd;
  }
  if (!digits) return false;
  if (end < FitsCardBytes && (card[end] == 'E' || card[end] == 'e' || card[end] == 'D' || card[end] == 'd')) {
    std::int64_t exponent = end + 1;
    if (exponent < FitsCardBytes && (card[exponent] == '-' || card[exponent] == '+')) ++exponent;
    const std::int64_t exponentEnd = SkipDigits(card, exponent);
    // An exponent letter with no digits after it makes the whole value bad; it is not taken as the
    // start of a comment.
    if (exponentEnd == exponent) return false;
    end = exponentEnd;
  }
  if (!ValueEndsAt(card, end, FitsCardBytes)) return false;

  // The text is rewritten for std::from_chars, which knows neither a leading plus nor the D
  // exponent: "+1.5D+03" becomes "1.5e03". Dropping the plus of the exponent changes nothing. The
  // buffer cannot overflow, since the value lies within one card.
  char text[FitsCardBytes];
  std::int64_t length = 0;
  for (std::int64_t from = begin; from < end; ++from) {
    const char c = static_cast<char>(card[from]);
    if (c == '+') continue;
    text[length++] = c == 'D' || c == 'd' ? 'e' : c;
  }
  const std::from_chars_result parsed = std::from_chars(text, text + length, *value);
  // A value such as 1E999 has the right form but does not fit a double; from_chars reports it out
  // of range and the card is refused.
  return parsed.ec == std::errc() && parsed.ptr == text + length && std::isfinite(*value);
}

// A quoted string, '' standing for one quote, trailing blanks dropped; text
// has room for a whole card.
bool StringValue(const std::uint8_t* card, char* text, std::int64_t* length) {
  // The text gets no terminating zero, so it is usable only together with length. Leading blanks
  // are kept, and a string of blanks alone comes out with length 0.
  if (!HasValueIndicator(card, FitsCardBytes)) return false;
  std::int64_t at = SkipBlanks(card, ValueStart, FitsCardBytes);
  if (at == FitsCardBytes || card[at] != '\'') return false;
  *length = 0;
  for (++at; at < FitsCardBytes; ++at) {
    if (card[at] == '\'') {
      // A quote directly followed by another is data, so 'a''b' yields a'b; both are stepped over,
      // or the second would be taken as the closing quote.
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
  // The card ended before a closing quote.
  return false;
}

bool StringIs(const char* text, std::int64_t length, const char* expected) {
  // Comparing the lengths first keeps memcmp within both texts. The match is exact, case included.
  return static_cast<std::size_t>(length) == std::strlen(expected) && std::memcmp(text, expected, length) == 0;
}

// The cards before END, the first of each keyword being the one that counts.
struct Cards {
  // Borrowed, not owned: the buffer must stay in place while the view is used.
  const std::uint8_t* bytes = nullptr;
  // Whole cards before END, which is itself not counted.
  std::int64_t count = 0;
};

const std::uint8_t* FindCard(const Cards& cards, const char* keyword) {
  // Searching from the front makes the first card win when a keyword is repeated, even if its
  // value is bad and a later one is good.
  for (std::int64_t index = 0; index < cards.count; ++index) {
    const std::uint8_t* card = cards.bytes + index * FitsCardBytes;
    if (KeywordIs(card, keyword)) return card;
  }
  return nullptr;
}

// ---- The header's rules, in the order that decides which refusal is given

FileError IntegerCard(const Cards& cards, const char* keyword, std::int64_t* value) {
  const std::uint8_t* card = FindCard(cards, keyword);
  // A missing card and an unreadable one are told apart here, and the required cards pass that
  // difference on to the caller.
  if (card == nullptr) return FileError::FitsMissingCard;
  return IntegerValue(card, value) ? FileError::None : FileError::FitsBadValue;
}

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

FileError ReadAxisLength(const Cards& cards, const char* keyword, std::int32_t* length) {
  std::int64_t value = 0;
  const FileError error = IntegerCard(cards, keyword, &value);
  if (error != FileError::None) return error;
  // Bounding each axis here makes the narrowing cast exact and keeps zero-length images out of the
  // layout.
  if (value < 1 || value > std::numeric_limits<std::int32_t>::max()) return FileError::FitsBadValue;
  *length = static_cast<std::int32_t>(value);
  return FileError::None;
}

FileError ReadAxes(const Cards& cards, FitsLayout* layout) {
  std::int64_t axes = 0;
  FileError error = IntegerCard(cards, "NAXIS", &axes);
  if (error != FileError::None) return error;
  // NAXIS 0 is refused here, before NAXIS1 is looked for. ReadFitsLayout relies on getting this
  // very error for a primary header without an image.
  if (axes != 2 && axes != 3) return FileError::FitsUnsupportedAxes;
  error = ReadAxisLength(cards, "NAXIS1", &layout->width);
  if (error == FileError::None) error = ReadAxisLength(cards, "NAXIS2", &layout->height);
  if (error != FileError::None) return error;
  layout->planes = 1;
  if (axes == 3) {
    std::int64_t planes = 0;
    error = IntegerCard(cards, "NAXIS3", &planes);
    if (error != FileError::None) return error;
    // A third axis must be exactly 3 long: a cube with NAXIS3 = 1 is refused, not read as a 2-D
    // array.
    if (planes != 3) return FileError::FitsUnsupportedPlanes;
    layout->planes = 3;
  }
  return FileError::None;
}

FileError ReadOptionalReal(const Cards& cards, const char* keyword, double* value) {
  const std::uint8_t* card = FindCard(cards, keyword);
  // A missing card leaves the value as it was, so the defaults in FitsLayout (BZERO 0, BSCALE 1)
  // stand. A card that is present but malformed refuses the file, because guessing would alter
  // every sample.
  if (card == nullptr) return FileError::None;
  return RealValue(card, value) ? FileError::None : FileError::FitsBadValue;
}

FileError ReadOptionalInteger(const Cards& cards, const char* keyword, bool* present, std::int64_t* value) {
  const std::uint8_t* card = FindCard(cards, keyword);
  *present = card != nullptr;
  if (card == nullptr) return FileError::None;
  return IntegerValue(card, value) ? FileError::None : FileError::FitsBadValue;
}

FileError ReadScaling(const Cards& cards, FitsLayout* layout) {
  FileError error = ReadOptionalReal(cards, "BZERO", &layout->bzero);
  if (error == FileError::None) error = ReadOptionalReal(cards, "BSCALE", &layout->bscale);
  // BLANK marks integer samples only; floats mark theirs with NaN.
  if (error == FileError::None && layout->bitpix > 0) {
    // The test on bitpix needs ReadBitpix to have run. For float data a BLANK card is not even
    // parsed, so a bad one refuses nothing.
    error = ReadOptionalInteger(cards, "BLANK", &layout->hasBlank, &layout->blank);
  }
  return error;
}

// The first of the keywords whose card holds a real at least lowest; false
// when none does (missing, or not a number, which leaves the fact unknown).
bool FirstReal(const Cards& cards, std::initializer_list<const char*> keywords, double lowest, double* value) {
  for (const char* keyword : keywords) {
    const std::uint8_t* card = FindCard(cards, keyword);
    // The number is parsed into a local so that a rejected one never reaches the caller's value.
    // With EXPTIME = -1 and EXPOSURE = 30, the lowest of 0.0 rejects the first and 30 is taken.
    double number = 0.0;
    if (card != nullptr && RealValue(card, &number) && number >= lowest) {
      *value = number;
      return true;
    }
  }
  return false;
}

// A binning factor: a whole number of at least 1, written as a real or an integer.
std::int32_t BinningOf(const Cards& cards, const char* keyword) {
  double factor = 0.0;
  // Zero stands for unknown: "2" and "2.0" give 2, while 2.5, 0 or a missing card give 0. The
  // upper bound is tested before the cast, which is undefined for a double outside the range of
  // int32.
  if (!FirstReal(cards, {keyword}, 1.0, &factor) || factor != std::floor(factor) ||
      factor > std::numeric_limits<std::int32_t>::max()) {
    return 0;
  }
  return static_cast<std::int32_t>(factor);
}

std::string StringOf(const Cards& cards, const char* keyword) {
  const std::uint8_t* card = FindCard(cards, keyword);
  char text[FitsCardBytes];
  std::int64_t length = 0;
  // A missing card, one that is not a string and a string of blanks alone all give the empty
  // string, so callers cannot tell them apart.
  if (card == nullptr || !StringValue(card, text, &length)) return "";
  return std::string(text, static_cast<std::size_t>(length));
}

// What the capture program wrote of the exposure and the sensor's state; a
// card missing or of another type leaves its fact unknown and refuses nothing.
void ReadCapture(const Cards& cards, CaptureInfo* capture) {
  // The lowest finite double admits every number that RealValue accepts, for facts that may be
  // negative, such as temperatures.
  const double lowest = -std::numeric_limits<double>::max();
  // The results of FirstReal are ignored on purpose: when it finds nothing, the field keeps its
  // initial value.
  FirstReal(cards, {"EXPTIME", "EXPOSURE"}, 0.0, &capture->exposureSeconds);
  FirstReal(cards, {"CCD-TEMP"}, lowest, &capture->sensorCelsius);
  FirstReal(cards, {"SET-TEMP"}, lowest, &capture->setCelsius);
  FirstReal(cards, {"GAIN"}, lowest, &capture->gain);
  FirstReal(cards, {"ISOSPEED"}, 0.0, &capture->iso);
  // PEDESTAL wins when both cards hold a number.
  FirstReal(cards, {"PEDESTAL", "OFFSET"}, lowest, &capture->offset);
  capture->xBinning = BinningOf(cards, "XBINNING");
  capture->yBinning = BinningOf(cards, "YBINNING");
  capture->filter = StringOf(cards, "FILTER");
  capture->dateObs = StringOf(cards, "DATE-OBS");
  capture->object = StringOf(cards, "OBJECT");
  capture->instrument = StringOf(cards, "INSTRUME");
  capture->telescope = StringOf(cards, "TELESCOP");
}

FileError ReadRowOrder(const Cards& cards, FitsLayout* layout) {
  const std::uint8_t* card = FindCard(cards, "ROWORDER");
  if (card == nullptr) return FileError::None;
  char text[FitsCardBytes];
  std::int64_t length = 0;
  if (!StringValue(card, text, &length)) return FileError::FitsBadValue;
  // Any other string means bottom-up, the same as having no card; only a value that is not a
  // string refuses the file.
  layout->topDown = StringIs(text, length, "TOP-DOWN");
  return FileError::None;
}

FileError ReadBayer(const Cards& cards, FitsLayout* layout) {
  const std::uint8_t* card = FindCard(cards, "BAYERPAT");
  // COLORTYP is consulted only when BAYERPAT is absent. A BAYERPAT with an unknown pattern is
  // refused even if COLORTYP is good.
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
    // An unknown filter is refused because reading the frame as plain grey would give wrong
    // colours without any sign of it.
    return FileError::FitsUnsupportedBayer;
  }
  // Whether the offsets are present does not matter, as a missing one keeps its default of 0. Any
  // 64-bit integer is accepted, negative ones included.
  bool present = false;
  FileError error = ReadOptionalInteger(cards, "XBAYROFF", &present, &layout->xBayerOffset);
  if (error == FileError::None) error = ReadOptionalInteger(cards, "YBAYROFF", &present, &layout->yBayerOffset);
  if (error != FileError::None) return error;
  // Interpolation needs every colour within each pixel's neighbourhood.
  if (layout->width < 2 || layout->height < 2) return FileError::FitsUnsupportedBayer;
  return FileError::None;
}

FileError PlaceData(std::int64_t headerBytes, std::int64_t fileLength, FitsLayout* layout) {
  // The sign of BITPIX marks only float data, so -32 gives 4 bytes a sample.
  const std::int64_t sampleBytes = (layout->bitpix < 0 ? -layout->bitpix : layout->bitpix) / 8;
  std::int64_t rowBytes = 0;
  std::int64_t planeBytes = 0;
  std::int64_t dataBytes = 0;
  std::int64_t dataEnd = 0;
  // Each product feeds the next. With width 100, height 50, 16 bits and 3 planes after a 2880-byte
  // header, a row is 200 bytes, a plane 10000 and the data 30000, so the file must hold 32880. The
  // zero padding after the data is not required. An overflow counts as truncated, since no file
  // could hold that much.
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

}  // namespace

bool LooksLikeFits(const std::uint8_t* start, std::int64_t count) {
  const std::int64_t length = std::min(count, FitsCardBytes);
  // At least 10 bytes are needed before KeywordIs may read the keyword's 8. The logical value must
  // then also lie within the bytes given, or the answer is false.
  if (length < ValueStart || !KeywordIs(start, "SIMPLE")) return false;
  bool value = false;
  return LogicalValue(start, length, &value) && value;
}

std::int64_t FitsHeaderBytesWanted(const std::uint8_t* bytes, std::int64_t count) {
  for (std::int64_t offset = 0; offset + FitsCardBytes <= count; offset += FitsCardBytes) {
    // Rounds up to the end of the block that holds END: at offset 2800 the header is 2880 bytes,
    // at offset 2880 it is 5760. The result may exceed count when the file stops inside that
    // block.
    if (KeywordIs(bytes + offset, "END")) return (offset / FitsBlockBytes + 1) * FitsBlockBytes;
  }
  return -1;
}

FileError ParseFitsHeader(const std::uint8_t* bytes, std::int64_t count, std::int64_t fileLength,
                          FitsLayout* layout) {
  const std::int64_t headerBytes = FitsHeaderBytesWanted(bytes, std::min(count, FitsLongestHeaderBytes));
  // Only the first 288000 bytes are searched for END. Holding more than that proves the header
  // goes on, while holding exactly that many or fewer means that the bytes ran out.
  if (headerBytes < 0) return count > FitsLongestHeaderBytes ? FileError::FitsHeaderTooLong : FileError::FitsNoEnd;
  // The count needs no bound, because the search above has already found an END card within the
  // bytes.
  Cards cards{bytes, 0};
  while (!KeywordIs(bytes + cards.count * FitsCardBytes, "END")) ++cards.count;
  if (!LooksLikeFits(bytes, count)) return FileError::FitsMissingCard;

  // Filled aside and copied at the end, so that a header refused by any of the rules leaves the
  // caller's layout as it was.
  FitsLayout parsed;
  FileError error = ReadBitpix(cards, &parsed);
  if (error == FileError::None) error = ReadAxes(cards, &parsed);
  if (error == FileError::None) error = ReadScaling(cards, &parsed);
  if (error == FileError::None) error = ReadRowOrder(cards, &parsed);
  // A cube's planes are its colours already, so a Bayer card in one is ignored, not refused.
  if (error == FileError::None && parsed.planes == 1) error = ReadBayer(cards, &parsed);
  // This also catches a file that ends inside the END block: there headerBytes alone is past the
  // file's length.
  if (error == FileError::None) error = PlaceData(headerBytes, fileLength, &parsed);
  // Comes last and returns no error, so nothing said of the capture can refuse an image that is
  // otherwise readable.
  if (error == FileError::None) ReadCapture(cards, &parsed.capture);
  if (error == FileError::None) *layout = parsed;
  return error;
}

namespace {

// The header that begins at offset, a block at a time up to the block of its
// END card, the file's end or the longest header taken.
bool ReadHeaderBlocks(int file, std::int64_t fileLength, std::int64_t offset, std::vector<std::uint8_t>* header) {
  // Reserving the most that can be read, at most 290880 bytes, keeps the later resizes from moving
  // the buffer and keeps a huge file from asking for more.
  header->reserve(static_cast<std::size_t>(std::min(fileLength - offset, FitsLongestHeaderBytes + FitsBlockBytes)));
  std::int64_t count = 0;
  // The comparison lets one block beyond the longest header be read. ParseFitsHeader needs that
  // surplus to tell a header that is too long from a file that simply ends.
  while (count < fileLength - offset && count <= FitsLongestHeaderBytes) {
    // The last block may be short when the file's length is not a multiple of 2880.
    const std::int64_t block = std::min(FitsBlockBytes, fileLength - offset - count);
    header->resize(static_cast<std::size_t>(count + block));
    if (!ReadExactlyAt(file, header->data() + count, block, offset + count)) return false;
    count += block;
    // Searching just the new block is enough, since 2880 bytes are exactly 36 cards and none
    // straddles two blocks. Only the sign of the result counts here, as its offset is relative to
    // this block.
    if (FitsHeaderBytesWanted(header->data() + count - block, block) >= 0) break;
  }
  return true;
}

// The cards of a header up to its END card; none when it has no END.
Cards CardsOf(const std::vector<std::uint8_t>& header) {
  const std::int64_t count = static_cast<std::int64_t>(header.size());
  // The check also keeps the loop below from running off the end of the buffer.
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
  // NAXIS 4, for example, stops here: that file does hold a primary array, just not one of a
  // supported shape.
  if (IntegerCard(primaryCards, "NAXIS", &axes) != FileError::None || axes != 0) return FileError::FitsUnsupportedAxes;
  std::vector<std::uint8_t> extension;
  // With NAXIS 0 no data follow the primary header, so the extension starts at the very next
  // block. The result cannot be -1, because this is called only after ParseFitsHeader found END in
  // the same bytes.
  const std::int64_t offset = FitsHeaderBytesWanted(primary.data(), static_cast<std::int64_t>(primary.size()));
  // A read that fails here is not reported as truncation; the refusal already established for the
  // axes stands.
  if (offset >= fileLength || !ReadHeaderBlocks(file, fileLength, offset, &extension)) {
    return FileError::FitsUnsupportedAxes;
  }
  const Cards cards = CardsOf(extension);
  // An extension must have XTENSION as its first card. The test for no cards comes first, so that
  // KeywordIs never reads an empty buffer.
  if (cards.count == 0 || !KeywordIs(extension.data(), "XTENSION")) return FileError::FitsUnsupportedAxes;
  const std::uint8_t* compressed = FindCard(cards, "ZIMAGE");
  bool tiled = false;
  // ZIMAGE must be the logical value T; a binary table without it, or with F, gets the plain
  // refusal of the axes.
  if (StringCardIs(cards, "XTENSION", "BINTABLE") && compressed != nullptr &&
      LogicalValue(compressed, FitsCardBytes, &tiled) && tiled) {
    return FileError::FitsCompressed;
  }
  if (StringCardIs(cards, "XTENSION", "IMAGE")) return FileError::FitsImageInExtension;
  return FileError::FitsUnsupportedAxes;
}

}  // namespace

FileError ReadFitsLayout(int file, std::int64_t fileLength, FitsLayout* layout) {
  // Both the header's bytes and the strings of the capture may allocate; catching here turns
  // either failure into a FileError, so std::bad_alloc does not reach the caller.
  try {
    std::vector<std::uint8_t> header;
    // A failed read means that the file no longer holds the bytes fileLength promised. An empty
    // file reads nothing, succeeds, and is then refused by ParseFitsHeader with FitsNoEnd.
    if (!ReadHeaderBlocks(file, fileLength, 0, &header)) return FileError::Truncated;
    const FileError error =
        ParseFitsHeader(header.data(), static_cast<std::int64_t>(header.size()), fileLength, layout);
    // Success and every other refusal are final; only unsupported axes are worth another read of
    // the file.
    if (error != FileError::FitsUnsupportedAxes) return error;
    return ExtensionRefusal(file, fileLength, header);
  } catch (const std::bad_alloc&) {
    return FileError::OutOfMemory;
  }
}
