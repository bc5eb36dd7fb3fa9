/*
 * Checks the reading and writing of FITS images against frames built in memory card by card. Text
 * cards are padded to 80 characters, packed into 2880-byte blocks and followed by big-endian
 * samples. Header tests hand those bytes straight to the parser; row tests write them to a folder
 * of their own, read the layout from the open file and then use it to read rows as blue, green,
 * red floats from the top. What the writer makes is parsed and read back, and compared through
 * Python scripts where astropy and fitsverify are installed. The allocation counter is shared by
 * the whole program, so a test must reset it directly before the call it measures.
 */
#include "fits_format.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

// The largest single allocation since the last reset, to show that a refusal
// comes before any buffer that the file's size does not justify.
static std::size_t largestAllocation = 0;

// Replaces the global allocation function, so that memory taken by containers inside the code
// under test is counted as well as that of the tests. The default array form of new arrives here
// too.
void* operator new(std::size_t size) {
  // Keeps the maximum and not a sum: many small allocations leave the figure low, while one buffer
  // sized from a header's claims shows at once.
  if (size > largestAllocation) largestAllocation = size;
  // malloc may answer null for zero bytes, which would be taken here for exhausted memory, so a
  // request for nothing asks for one byte.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
// Kept out of line: inlined where a new-expression's memory is freed, the
// pair would look to the compiler like memory of new given to free.
__attribute__((noinline)) void operator delete(void* memory) noexcept { std::free(memory); }
// The sized form has to be replaced along with the plain one, because the compiler may call
// either; both must give back with free what the operator new above took from malloc.
__attribute__((noinline)) void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using Cards = std::vector<std::string>;
// A NaN compares unequal even to itself, so expectations that hold this value go through SameFloat
// and not EXPECT_EQ.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// Brings a card to its full 80 characters. A longer text is cut at 80 without notice, so a test
// card must fit by itself.
std::string Padded(std::string text) {
  text.resize(80, ' ');
  return text;
}

// The first ten characters of a card with a value: the name filled to eight columns, then the
// value indicator. BITPIX gives "BITPIX  = ", so the value begins at index 10. A name of more than
// eight characters would lose its end.
std::string Keyword(const std::string& keyword) {
  std::string field = keyword;
  field.resize(8, ' ');
  return field + "= ";
}

// Fixed format puts the value flush right in 20 columns, so "T" gets 19 blanks before it and
// stands in column 30. A value of 20 characters or more gets none; the comparison keeps the
// unsigned subtraction from wrapping round to a huge count.
std::string FixedCard(const std::string& keyword, const std::string& value) {
  return Keyword(keyword) + std::string(value.size() < 20 ? 20 - value.size() : 0, ' ') + value;
}

// Takes a long long so that a size just beyond 32 bits, such as 2147483648, reaches the card
// unchanged.
std::string IntCard(const std::string& keyword, long long value) { return FixedCard(keyword, std::to_string(value)); }

// Puts the text between quotes as it is. A quote inside it must already be doubled by the caller,
// as in "l''Oeil du Chat", or the string would end early.
std::string StringCard(const std::string& keyword, const std::string& text) {
  return Keyword(keyword) + "'" + text + "'";
}

// The cards that an image header needs, in the order the format asks for. A plane count of 3 gives
// a cube with six cards; another count gives a 2-D frame with five, a number on which the tests
// that place END at an exact card rely.
Cards FrameCards(int bitpix, int width, int height, int planes) {
  Cards cards = {FixedCard("SIMPLE", "T"), IntCard("BITPIX", bitpix), IntCard("NAXIS", planes == 3 ? 3 : 2),
                 IntCard("NAXIS1", width), IntCard("NAXIS2", height)};
  if (planes == 3) cards.push_back(IntCard("NAXIS3", 3));
  return cards;
}

// Works on its own copy, so the caller's base cards can serve many cases. The extra cards go to
// the end: one that repeats a keyword is therefore the later copy, which the parser is expected to
// pass over.
Cards With(Cards cards, const std::vector<std::string>& extra) {
  cards.insert(cards.end(), extra.begin(), extra.end());
  return cards;
}

// The cards with the one of that keyword replaced (or removed when card is empty).
Cards Replacing(Cards cards, const std::string& keyword, const std::string& card) {
  // Stops at the first match and keeps its position, since the order of the first cards matters to
  // the parser.
  for (std::size_t index = 0; index < cards.size(); ++index) {
    // Compares the whole eight-column name, blanks included, so that NAXIS finds "NAXIS   " and
    // not NAXIS1 or NAXIS2.
    if (cards[index].compare(0, 8, Padded(keyword), 0, 8) == 0) {
      if (card.empty()) {
        cards.erase(cards.begin() + static_cast<std::ptrdiff_t>(index));
      } else {
        cards[index] = card;
      }
      return cards;
    }
  }
  // Without this failure a mistyped keyword would leave the cards as they were, and a case meant
  // to test a fault would test a valid header.
  ADD_FAILURE() << "no " << keyword << " card";
  return cards;
}

// Joins the cards into the bytes of a header. Without the END card the block is still filled up,
// which gives a header of full length that goes nowhere.
Bytes HeaderBytes(const Cards& cards, bool withEnd = true) {
  Bytes bytes;
  for (const std::string& card : cards) {
    const std::string padded = Padded(card);
    bytes.insert(bytes.end(), padded.begin(), padded.end());
  }
  if (withEnd) {
    const std::string end = Padded("END");
    bytes.insert(bytes.end(), end.begin(), end.end());
  }
  // Rounds up to whole blocks of 2880 bytes: five cards and END make 480 bytes and become 2880,
  // while 2880 bytes stay 2880. The filling is blanks, as headers require; data is filled with
  // zeros instead.
  bytes.resize((bytes.size() + 2879) / 2880 * 2880, ' ');
  return bytes;
}

// The size of the samples without their padding. A 16-bit frame of 4 by 3 takes 12 * 16 / 8 = 24
// bytes. The absolute value is needed because float types have a negative BITPIX, and the 64-bit
// sides keep the product from being worked out in 32 bits.
std::int64_t DataBytes(int bitpix, std::int64_t width, std::int64_t height, int planes) {
  return width * height * planes * std::abs(bitpix) / 8;
}

// Gives the file's size both as the bytes at hand and as the length of the file, as if the whole
// file had been read. The case where only a first part is at hand calls ParseFitsHeader itself.
FileError Parse(const Bytes& file, FitsLayout* layout) {
  return ParseFitsHeader(file.data(), static_cast<std::int64_t>(file.size()), static_cast<std::int64_t>(file.size()),
                         layout);
}

// Writes the highest byte first, as FITS stores numbers. With count 2 the shifts are 8 and 0, so
// 0x0102 becomes 01 02 whatever the byte order of the machine. Bits above count bytes are dropped.
void AppendBigEndian(Bytes* out, std::uint64_t bits, int count) {
  for (int shift = (count - 1) * 8; shift >= 0; shift -= 8) out->push_back(static_cast<std::uint8_t>(bits >> shift));
}

// One stored sample of the given BITPIX holding value (converted to its type).
void AppendSample(Bytes* out, int bitpix, double value) {
  // The integer types need a value within their range, since converting a double outside it is
  // undefined in C++. The callers choose their samples accordingly.
  switch (bitpix) {
    case 8:
      // BITPIX 8 is the one unsigned integer type of the format, so negative numbers are reached
      // through BZERO and not stored directly.
      AppendBigEndian(out, static_cast<std::uint8_t>(value), 1);
      break;
    case 16:
      // Goes through the signed type first: a negative double may not be converted straight to an
      // unsigned one. So -32768 becomes 0x8000 and is stored as 80 00.
      AppendBigEndian(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(value)), 2);
      break;
    case 32:
      AppendBigEndian(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(value)), 4);
      break;
    case -32: {
      const float single = static_cast<float>(value);
      std::uint32_t bits;
      // Copies the bit pattern and not the number, so that the sign of -0.0, infinities and NaN
      // arrive in the file as they are.
      std::memcpy(&bits, &single, sizeof bits);
      AppendBigEndian(out, bits, 4);
      break;
    }
    // Stands for BITPIX -64: the double is stored with its own 64 bits, unrounded.
    default: {
      std::uint64_t bits;
      std::memcpy(&bits, &value, sizeof bits);
      AppendBigEndian(out, bits, 8);
    }
  }
}

// The stored value of stored plane k at column x of stored row s.
using StoredValue = std::function<double(int k, int x, int s)>;

// Builds a whole file from cards and samples. The cards are not compared with the other arguments,
// so a caller that changes a size or a type must change it in both places.
Bytes FitsFrame(const Cards& cards, int bitpix, int width, int height, int planes, const StoredValue& value) {
  Bytes bytes = HeaderBytes(cards);
  // The order of the file: planes outermost, then stored rows, with the column running fastest.
  // The callback sees stored rows; whether row 0 is the bottom or the top of the picture is
  // decided by ROWORDER when the frame is read.
  for (int k = 0; k < planes; ++k)
    for (int s = 0; s < height; ++s)
      for (int x = 0; x < width; ++x) AppendSample(&bytes, bitpix, value(k, x, s));
  // The data ends on a whole block as well, filled with zero bytes.
  bytes.resize((bytes.size() + 2879) / 2880 * 2880, 0);
  return bytes;
}

// Equality as the reader must deliver it: two NaN count as equal whatever their payload, and
// everything else must agree in its bits. So 0.0 and -0.0 differ here, although == would call them
// equal.
bool SameFloat(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  std::uint32_t aBits;
  std::uint32_t bBits;
  std::memcpy(&aBits, &a, sizeof aBits);
  std::memcpy(&bBits, &b, sizeof bBits);
  return aBits == bBits;
}

// A frame's sample type, planes and further cards, for frames of a pattern.
struct PatternCase {
  // Label for SCOPED_TRACE, so that a failure in a loop says which case it came from.
  const char* what;
  int bitpix;
  int planes;
  // Appended after the frame's own cards; it holds the scaling, blank, row order or Bayer keywords
  // of the case.
  Cards extra;
};

// Gives a test its own temporary folder and closes the handles it gathered at the end. Frames that
// should open go through OpenFrame or ReadFrame; tests that expect a refusal open their files
// themselves and add the handle to files_.
class FitsFileTest : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = MakeTempDir(); }
  void TearDown() override {
    // The handles are closed before the folder they point into is removed.
    for (int file : files_) close(file);
    RemoveTree(folder_);
  }
  std::string Path(const std::string& name) const { return folder_ + "/" + name; }

  // Writes bytes as a file, opens it and reads its layout.
  int OpenFrame(const Bytes& bytes, FitsLayout* layout, const std::string& name = "frame.fits") {
    // A later call with the same name writes over the earlier frame, so a test that needs two
    // frames at once must name them differently.
    WriteFileBytes(Path(name), bytes);
    const int file = open(Path(name).c_str(), O_RDONLY | O_CLOEXEC);
    // The EXPECT form is used because a failing ASSERT returns without a value, which a function
    // returning int does not allow.
    EXPECT_GE(file, 0);
    files_.push_back(file);
    // The layout must be accepted here, so this helper is for valid frames only.
    EXPECT_EQ(ReadFitsLayout(file, static_cast<std::int64_t>(bytes.size()), layout), FileError::None);
    return file;
  }

  // Every picture row, read pieceRows at a time, each piece with a scratch of
  // exactly the size asked for so that the sanitizers see any overrun.
  std::vector<float> ReadRows(int file, const FitsLayout& layout, std::int32_t pieceRows) {
    // The filling is a value that the test frames do not hold, so a sample the reader left
    // unwritten shows up as a difference instead of passing as zero. The cast comes first so that
    // the product is formed in size_t.
    std::vector<float> rows(static_cast<std::size_t>(layout.width) * layout.height * 3, -12345.0f);
    for (std::int32_t first = 0; first < layout.height; first += pieceRows) {
      // The last piece is cut to what is left: 9 rows in pieces of 4 are read as 4, 4 and 1.
      // Asking beyond the last row would be refused. pieceRows must be at least 1 for the loop to
      // advance.
      const std::int32_t count = std::min(pieceRows, layout.height - first);
      std::vector<std::uint8_t> scratch(static_cast<std::size_t>(FitsRowScratchBytes(layout, count)));
      // The pieces are laid one after another in the same picture, three floats to a pixel, so the
      // output moves on by first * width * 3.
      EXPECT_TRUE(ReadFitsRows(file, layout, first, count,
                               rows.data() + static_cast<std::size_t>(first) * layout.width * 3, scratch.data()));
    }
    return rows;
  }

  // A frame of distinct whole samples (below 251, exact in every BITPIX), opened.
  int OpenPatternFrame(const PatternCase& c, int width, int height, FitsLayout* layout) {
    // Column, row and plane have different factors so that swapped axes or shifted rows change the
    // values. Column 2 of stored row 2 in plane 0 gives 276 % 251 = 25.
    const StoredValue stored = [](int k, int x, int s) { return (37 * x + 101 * s + 53 * k) % 251; };
    return OpenFrame(FitsFrame(With(FrameCards(c.bitpix, width, height, c.planes), c.extra), c.bitpix, width, height,
                               c.planes, stored),
                     layout);
  }

  // Opens the bytes as a frame and reads the picture through. The default piece is larger than the
  // test frames are high and is cut to the height, so it means one single read.
  std::vector<float> ReadFrame(const Bytes& bytes, std::int32_t pieceRows = 1 << 30) {
    FitsLayout layout;
    const int file = OpenFrame(bytes, &layout);
    return ReadRows(file, layout, std::min(pieceRows, layout.height));
  }

  // The temporary folder made for the test, removed with its contents in TearDown.
  std::string folder_;
  // Open handles that TearDown closes. A test that calls open itself must add its handle here.
  std::vector<int> files_;
};

// Rows count from the top of the picture, and planes are 0 blue, 1 green and 2 red. With width 5,
// column 2 of row 1 in plane 2 is sample (5 + 2) * 3 + 2 = 23.
float At(const std::vector<float>& rows, int width, int x, int y, int plane) {
  return rows[(static_cast<std::size_t>(y) * width + x) * 3 + plane];
}

// ---- The probe and the header

TEST(FitsProbe, RecognisesTheSimpleCardWithTrueOnly) {
  struct Case {
    std::string start;
    bool fits;
  };
  // The T may stand in any column after the indicator, and the start need not be a whole card:
  // eleven characters are enough. It must stand alone, though, so TRUE is refused, and the
  // indicator must be exactly "= " in columns 9 and 10.
  const std::vector<Case> cases = {
      {Padded(FixedCard("SIMPLE", "T")), true},
      {Padded(FixedCard("SIMPLE", "T") + " / comment"), true},
      {Padded("SIMPLE  = T"), true},
      {"SIMPLE  = T", true},
      {Padded(FixedCard("SIMPLE", "F")), false},
      {Padded("SIMPLE  = TRUE"), false},
      {Padded("SIMPLE =  T"), false},
      {Padded("SIMPLE  =T"), false},
      {Padded("SIMPLEX = T"), false},
      {"SIMPLE  =", false},
      {"IMA", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    // The length goes along with the pointer, so the short and empty starts check that the probe
    // answers from the given bytes alone.
    EXPECT_EQ(LooksLikeFits(reinterpret_cast<const std::uint8_t*>(c.start.data()),
                            static_cast<std::int64_t>(c.start.size())),
              c.fits);
  }
}

TEST(FitsHeader, EachFaultGivesItsRefusal) {
  const Cards mono = FrameCards(16, 4, 3, 1);
  const Cards cube = FrameCards(-32, 4, 3, 3);
  // 24 bytes for the mono frame and 144 for the cube; the short cases take one byte off these.
  const std::int64_t monoData = DataBytes(16, 4, 3, 1);
  const std::int64_t cubeData = DataBytes(-32, 4, 3, 3);
  struct Case {
    const char* what;
    Cards cards;
    std::int64_t dataBytes;
    FileError expected;
  };
  // A case starts from a valid frame and usually breaks one thing. Where that changes the size,
  // dataBytes follows it, so that NAXIS3 4 comes with four planes of data and is refused for its
  // planes and not as truncated. The cases with two faults fix which one is reported: a bad BITPIX
  // wins over a bad NAXIS. The last two cases ask for about 1.1e20 bytes, beyond 64 bits, and
  // about 4.6e18, which still fits; both must come out as Truncated.
  const std::vector<Case> cases = {
      {"valid mono", mono, monoData, FileError::None},
      {"valid cube", cube, cubeData, FileError::None},
      {"data one byte short", mono, monoData - 1, FileError::Truncated},
      {"cube data one byte short", cube, cubeData - 1, FileError::Truncated},
      {"no data", mono, 0, FileError::Truncated},
      {"first card not SIMPLE", Replacing(mono, "SIMPLE", FixedCard("SIMPLEX", "T")), monoData,
       FileError::FitsMissingCard},
      {"SIMPLE false", Replacing(mono, "SIMPLE", FixedCard("SIMPLE", "F")), monoData, FileError::FitsMissingCard},
      {"no BITPIX", Replacing(mono, "BITPIX", ""), monoData, FileError::FitsMissingCard},
      {"BITPIX not an integer", Replacing(mono, "BITPIX", FixedCard("BITPIX", "16.0")), monoData,
       FileError::FitsBadValue},
      {"BITPIX a string", Replacing(mono, "BITPIX", StringCard("BITPIX", "16")), monoData, FileError::FitsBadValue},
      {"BITPIX without value indicator", Replacing(mono, "BITPIX", "BITPIX                16"), monoData,
       FileError::FitsBadValue},
      {"BITPIX beyond 64 bits", Replacing(mono, "BITPIX", FixedCard("BITPIX", "99999999999999999999")), monoData,
       FileError::FitsBadValue},
      {"BITPIX with trailing text", Replacing(mono, "BITPIX", FixedCard("BITPIX", "16 x")), monoData,
       FileError::FitsBadValue},
      {"BITPIX 64", Replacing(mono, "BITPIX", IntCard("BITPIX", 64)), monoData, FileError::FitsUnsupportedBitpix},
      {"BITPIX -16", Replacing(mono, "BITPIX", IntCard("BITPIX", -16)), monoData, FileError::FitsUnsupportedBitpix},
      {"BITPIX 0", Replacing(mono, "BITPIX", IntCard("BITPIX", 0)), monoData, FileError::FitsUnsupportedBitpix},
      {"BITPIX decides before NAXIS", Replacing(Replacing(mono, "BITPIX", IntCard("BITPIX", 12)), "NAXIS",
                                                IntCard("NAXIS", 7)),
       monoData, FileError::FitsUnsupportedBitpix},
      {"no NAXIS", Replacing(mono, "NAXIS", ""), monoData, FileError::FitsMissingCard},
      {"NAXIS logical", Replacing(mono, "NAXIS", FixedCard("NAXIS", "T")), monoData, FileError::FitsBadValue},
      {"NAXIS 0", Replacing(mono, "NAXIS", IntCard("NAXIS", 0)), monoData, FileError::FitsUnsupportedAxes},
      {"NAXIS 1", Replacing(mono, "NAXIS", IntCard("NAXIS", 1)), monoData, FileError::FitsUnsupportedAxes},
      {"NAXIS 4", With(cube, {IntCard("NAXIS4", 1)}), cubeData, FileError::None},
      {"NAXIS 4 declared", Replacing(With(cube, {IntCard("NAXIS4", 1)}), "NAXIS", IntCard("NAXIS", 4)), cubeData,
       FileError::FitsUnsupportedAxes},
      {"NAXIS -2", Replacing(mono, "NAXIS", IntCard("NAXIS", -2)), monoData, FileError::FitsUnsupportedAxes},
      {"no NAXIS1", Replacing(mono, "NAXIS1", ""), monoData, FileError::FitsMissingCard},
      {"no NAXIS2", Replacing(mono, "NAXIS2", ""), monoData, FileError::FitsMissingCard},
      {"NAXIS1 0", Replacing(mono, "NAXIS1", IntCard("NAXIS1", 0)), monoData, FileError::FitsBadValue},
      {"NAXIS2 negative", Replacing(mono, "NAXIS2", IntCard("NAXIS2", -3)), monoData, FileError::FitsBadValue},
      {"NAXIS1 beyond 32 bits", Replacing(mono, "NAXIS1", IntCard("NAXIS1", 2147483648LL)), monoData,
       FileError::FitsBadValue},
      {"no NAXIS3 in a cube", Replacing(cube, "NAXIS3", ""), cubeData, FileError::FitsMissingCard},
      {"NAXIS3 1", Replacing(cube, "NAXIS3", IntCard("NAXIS3", 1)), cubeData, FileError::FitsUnsupportedPlanes},
      {"NAXIS3 4", Replacing(cube, "NAXIS3", IntCard("NAXIS3", 4)), DataBytes(-32, 4, 3, 4),
       FileError::FitsUnsupportedPlanes},
      {"NAXIS3 ignored in a 2-D array", With(mono, {IntCard("NAXIS3", 7)}), monoData, FileError::None},
      {"BZERO text", With(mono, {StringCard("BZERO", "32768")}), monoData, FileError::FitsBadValue},
      {"BZERO beyond double", With(mono, {FixedCard("BZERO", "1E999")}), monoData, FileError::FitsBadValue},
      {"BZERO nan", With(mono, {FixedCard("BZERO", "nan")}), monoData, FileError::FitsBadValue},
      {"BZERO hexadecimal", With(mono, {FixedCard("BZERO", "0x10")}), monoData, FileError::FitsBadValue},
      {"BSCALE point alone", With(mono, {FixedCard("BSCALE", ".")}), monoData, FileError::FitsBadValue},
      {"BSCALE exponent without digits", With(mono, {FixedCard("BSCALE", "1E")}), monoData, FileError::FitsBadValue},
      {"BLANK real on integers", With(mono, {FixedCard("BLANK", "1.5")}), monoData, FileError::FitsBadValue},
      {"BLANK ignored on floats", With(cube, {FixedCard("BLANK", "junk")}), cubeData, FileError::None},
      {"ROWORDER unquoted", With(mono, {FixedCard("ROWORDER", "TOP-DOWN")}), monoData, FileError::FitsBadValue},
      {"ROWORDER unclosed", With(mono, {Keyword("ROWORDER") + "'TOP-DOWN"}), monoData, FileError::FitsBadValue},
      {"BAYERPAT unknown", With(mono, {StringCard("BAYERPAT", "CYGM")}), monoData, FileError::FitsUnsupportedBayer},
      {"BAYERPAT lower case", With(mono, {StringCard("BAYERPAT", "rggb")}), monoData,
       FileError::FitsUnsupportedBayer},
      {"COLORTYP unknown", With(mono, {StringCard("COLORTYP", "RGB")}), monoData, FileError::FitsUnsupportedBayer},
      {"BAYERPAT unquoted", With(mono, {FixedCard("BAYERPAT", "RGGB")}), monoData, FileError::FitsBadValue},
      {"XBAYROFF not an integer", With(mono, {StringCard("BAYERPAT", "RGGB"), FixedCard("XBAYROFF", "0.5")}),
       monoData, FileError::FitsBadValue},
      {"XBAYROFF ignored without a pattern", With(mono, {FixedCard("XBAYROFF", "junk")}), monoData,
       FileError::None},
      {"Bayer pattern one column wide",
       With(Replacing(mono, "NAXIS1", IntCard("NAXIS1", 1)), {StringCard("BAYERPAT", "RGGB")}),
       DataBytes(16, 1, 3, 1), FileError::FitsUnsupportedBayer},
      {"Bayer pattern one row high",
       With(Replacing(mono, "NAXIS2", IntCard("NAXIS2", 1)), {StringCard("BAYERPAT", "RGGB")}),
       DataBytes(16, 4, 1, 1), FileError::FitsUnsupportedBayer},
      {"Bayer keywords ignored in a cube", With(cube, {StringCard("BAYERPAT", "CYGM")}), cubeData, FileError::None},
      {"sizes overflowing 64 bits",
       Replacing(Replacing(FrameCards(-64, 1, 1, 3), "NAXIS1", IntCard("NAXIS1", 2147483647)), "NAXIS2",
                 IntCard("NAXIS2", 2147483647)),
       8, FileError::Truncated},
      {"sizes beyond the file but within 64 bits",
       Replacing(FrameCards(8, 2147483647, 1, 1), "NAXIS2", IntCard("NAXIS2", 2147483647)), 8,
       FileError::Truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes file = HeaderBytes(c.cards);
    // The data is added without its padding, so the valid cases also show that a file ending right
    // after its last sample is accepted.
    file.resize(file.size() + static_cast<std::size_t>(c.dataBytes), 0);
    FitsLayout layout;
    // A width that no header can give, to notice whether a refused parse has written to the
    // layout.
    layout.width = -7;
    EXPECT_EQ(Parse(file, &layout), c.expected);
    if (c.expected != FileError::None) {
      EXPECT_EQ(layout.width, -7) << "a refusal leaves the layout alone";
    }
  }
}

// Tells two situations apart that both lack an END card: a header that has none, and one whose END
// lies beyond the bytes read so far.
TEST(FitsHeader, NoEndCardWithinTheGivenBytes) {
  const Bytes noEnd = HeaderBytes(FrameCards(8, 2, 2, 1), false);
  FitsLayout layout;
  EXPECT_EQ(Parse(noEnd, &layout), FileError::FitsNoEnd);
  // The answer -1 says that no END was found in the given bytes, so the size of the header is not
  // known yet.
  EXPECT_EQ(FitsHeaderBytesWanted(noEnd.data(), static_cast<std::int64_t>(noEnd.size())), -1);

  Cards many = FrameCards(8, 2, 2, 1);
  // Five frame cards, 40 fillers and END make 46 cards or 3680 bytes, which puts END in the second
  // block.
  for (int index = 0; index < 40; ++index) many.push_back("COMMENT filler");
  Bytes twoBlocks = HeaderBytes(many);
  twoBlocks.resize(twoBlocks.size() + 4, 0);
  EXPECT_EQ(FitsHeaderBytesWanted(twoBlocks.data(), 2880), -1);
  // The file is longer than the 2880 bytes at hand, and END is card 46 while the first block ends
  // with card 36. The parser judges by the bytes it was given and answers FitsNoEnd.
  EXPECT_EQ(ParseFitsHeader(twoBlocks.data(), 2880, static_cast<std::int64_t>(twoBlocks.size()), &layout),
            FileError::FitsNoEnd);
  // With both blocks at hand the size wanted includes the padding: 3680 bytes round up to 5760.
  EXPECT_EQ(FitsHeaderBytesWanted(twoBlocks.data(), static_cast<std::int64_t>(twoBlocks.size())), 5760);
  EXPECT_EQ(Parse(twoBlocks, &layout), FileError::None);
}

// END must be among the first 3600 cards; a header that goes on past them
// without it is refused for that, and one that ends before them as before.
TEST(FitsHeader, EndCardWithinTheFirst3600Cards) {
  struct Case {
    int fillerCards;  // after the 5 cards of the frame
    bool withEnd;
    std::int64_t extraBytes;  // after the padded header
    FileError expected;
  };
  // The limit is met from both sides: 5 + 3594 fillers put END on card 3600, one more puts it on
  // card 3601. Without END, exactly 3600 cards still count as a file that ended, and one further
  // byte shows that the header goes on.
  const std::vector<Case> cases = {
      {3594, true, 0, FileError::None},                // END is card 3600
      {3595, true, 0, FileError::FitsHeaderTooLong},   // END is card 3601
      {3595, false, 0, FileError::FitsNoEnd},          // 3600 cards and the file ends
      {3595, false, 1, FileError::FitsHeaderTooLong},  // one byte more
      {20000, true, 0, FileError::FitsHeaderTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fillerCards);
    Cards cards = FrameCards(8, 2, 2, 1);
    for (int index = 0; index < c.fillerCards; ++index) cards.push_back("COMMENT filler");
    Bytes file = HeaderBytes(cards, c.withEnd);
    // The four bytes are the data of the 2 by 2 frame of 8 bits, without which an accepted header
    // would be refused as truncated.
    file.resize(file.size() + static_cast<std::size_t>(c.extraBytes) + 4, 0);
    // Cuts the file to the cards and the extra bytes alone, since neither padding nor data may
    // follow where the exact length decides the answer: 288000 bytes against 288001.
    if (!c.withEnd) file.resize(static_cast<std::size_t>((5 + c.fillerCards) * 80 + c.extraBytes));
    FitsLayout layout;
    EXPECT_EQ(Parse(file, &layout), c.expected);
  }
}

TEST(FitsHeader, DataStartAtTheBlockAfterEnd) {
  struct Case {
    int fillerCards;
    std::int64_t dataOffset;
  };
  // 5 frame cards: END is card 36 (the last of the first block) with 30
  // fillers, the first of the second block with 31.
  const std::vector<Case> cases = {{0, 2880}, {30, 2880}, {31, 5760}, {66, 5760}, {67, 8640}, {200, 2880 * 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fillerCards);
    Cards cards = FrameCards(8, 3, 2, 1);
    for (int index = 0; index < c.fillerCards; ++index) cards.push_back(IntCard("FILLER", index));
    // If the later copy were taken, the width would be 99, and the six bytes of data would not be
    // enough either.
    if (c.fillerCards == 200) cards.push_back(IntCard("NAXIS1", 99));  // a later copy does not count
    Bytes file = HeaderBytes(cards);
    file.resize(file.size() + 6, 0);
    FitsLayout layout;
    ASSERT_EQ(Parse(file, &layout), FileError::None);
    EXPECT_EQ(layout.dataOffset, c.dataOffset);
    EXPECT_EQ(layout.width, 3);
  }
}

// Runs the five accepted sample types in both shapes, and checks that a header without optional
// cards gives the neutral defaults.
TEST(FitsHeader, EveryBitpixInMonoAndCube) {
  for (const int bitpix : {8, 16, 32, -32, -64}) {
    for (const int planes : {1, 3}) {
      SCOPED_TRACE(std::to_string(bitpix) + " bits, planes " + std::to_string(planes));
      Bytes file = HeaderBytes(FrameCards(bitpix, 5, 4, planes));
      file.resize(file.size() + static_cast<std::size_t>(DataBytes(bitpix, 5, 4, planes)), 0);
      FitsLayout layout;
      ASSERT_EQ(Parse(file, &layout), FileError::None);
      EXPECT_EQ(layout.bitpix, bitpix);
      EXPECT_EQ(layout.planes, planes);
      EXPECT_EQ(layout.width, 5);
      EXPECT_EQ(layout.height, 4);
      // Bytes of one row in one plane, also in a cube: 5 columns of 64 bits take 40 bytes. A plane
      // is then 4 * 40 = 160 bytes, and the cube's three planes follow one another.
      EXPECT_EQ(layout.rowBytes, 5 * std::abs(bitpix) / 8);
      EXPECT_EQ(layout.planeBytes, 4 * layout.rowBytes);
      EXPECT_EQ(layout.dataOffset, 2880);
      // An offset of 0 and a scale of 1 leave the stored values as they are, so frames without
      // these cards need no case of their own.
      EXPECT_EQ(layout.bzero, 0.0);
      EXPECT_EQ(layout.bscale, 1.0);
      EXPECT_FALSE(layout.hasBlank);
      EXPECT_FALSE(layout.topDown);
      EXPECT_EQ(layout.bayer, FitsBayer::None);
    }
  }
}

TEST(FitsHeader, OptionalKeywordsFillTheLayout) {
  struct Case {
    const char* what;
    Cards extra;
    double bzero;
    double bscale;
    bool hasBlank;
    std::int64_t blank;
    bool topDown;
    FitsBayer bayer;
    std::int64_t xOffset;
    std::int64_t yOffset;
  };
  const FitsBayer none = FitsBayer::None;
  // The number forms include a D as exponent letter, so "+2.5D-1" is 0.25, a lower-case e and a
  // point with digits on one side only. BAYERPAT wins over COLORTYP even when it comes later,
  // whereas of two cards with the same name the first one counts.
  const std::vector<Case> cases = {
      {"unsigned camera data", {IntCard("BZERO", 32768), IntCard("BSCALE", 1)}, 32768, 1, false, 0, false, none, 0, 0},
      {"free-format reals", {"BZERO   = -1.5E2 / offset", "BSCALE  =   +2.5D-1"}, -150, 0.25, false, 0, false, none,
       0, 0},
      {"lower-case exponent and bare point", {"BZERO   = 3.", "BSCALE  = .5e1"}, 3, 5, false, 0, false, none, 0, 0},
      {"blank", {IntCard("BLANK", -32768)}, 0, 1, true, -32768, false, none, 0, 0},
      {"top-down", {StringCard("ROWORDER", "TOP-DOWN")}, 0, 1, false, 0, true, none, 0, 0},
      {"top-down padded", {StringCard("ROWORDER", "TOP-DOWN  ") + " / capture order"}, 0, 1, false, 0, true, none, 0,
       0},
      {"bottom-up", {StringCard("ROWORDER", "BOTTOM-UP")}, 0, 1, false, 0, false, none, 0, 0},
      {"first ROWORDER counts", {StringCard("ROWORDER", "BOTTOM-UP"), StringCard("ROWORDER", "TOP-DOWN")}, 0, 1,
       false, 0, false, none, 0, 0},
      {"RGGB", {StringCard("BAYERPAT", "RGGB")}, 0, 1, false, 0, false, FitsBayer::Rggb, 0, 0},
      {"BGGR padded", {StringCard("BAYERPAT", "BGGR    ")}, 0, 1, false, 0, false, FitsBayer::Bggr, 0, 0},
      {"GRBG as COLORTYP", {StringCard("COLORTYP", "GRBG")}, 0, 1, false, 0, false, FitsBayer::Grbg, 0, 0},
      {"BAYERPAT before COLORTYP", {StringCard("COLORTYP", "GRBG"), StringCard("BAYERPAT", "GBRG")}, 0, 1, false, 0,
       false, FitsBayer::Gbrg, 0, 0},
      {"offsets",
       {StringCard("BAYERPAT", "RGGB"), IntCard("XBAYROFF", 1), IntCard("YBAYROFF", -3)},
       0,
       1,
       false,
       0,
       false,
       FitsBayer::Rggb,
       1,
       -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes file = HeaderBytes(With(FrameCards(16, 4, 3, 1), c.extra));
    // The data is present in full so that the optional card alone decides how the parse ends.
    file.resize(file.size() + static_cast<std::size_t>(DataBytes(16, 4, 3, 1)), 0);
    FitsLayout layout;
    ASSERT_EQ(Parse(file, &layout), FileError::None);
    // Exact comparison is possible because the chosen numbers, such as 0.25 and -150, have an
    // exact double.
    EXPECT_EQ(layout.bzero, c.bzero);
    EXPECT_EQ(layout.bscale, c.bscale);
    EXPECT_EQ(layout.hasBlank, c.hasBlank);
    // Without a BLANK card only the flag matters, and the value beside it is not looked at.
    if (c.hasBlank) {
      EXPECT_EQ(layout.blank, c.blank);
    }
    EXPECT_EQ(layout.topDown, c.topDown);
    EXPECT_EQ(layout.bayer, c.bayer);
    EXPECT_EQ(layout.xBayerOffset, c.xOffset);
    EXPECT_EQ(layout.yBayerOffset, c.yOffset);
  }
}

// The capture program's cards: numbers as reals, strings as the standard
// reads them ('' a quote, trailing blanks dropped, leading ones kept); a
// card that is malformed or of another type leaves its fact unknown and the
// frame is read all the same.
TEST(FitsHeader, CaptureCardsFillTheCaptureAndAMalformedOneLeavesItsFactUnknown) {
  // Numbers come in several spellings, with and without point or exponent, and must give the same
  // plain values: "1.2E2" is a gain of 120, and "2.0" is a binning of 2.
  const Cards full = {FixedCard("EXPTIME", "120.5") + " / s", FixedCard("CCD-TEMP", "-10.25"),
                      FixedCard("SET-TEMP", "-10"), FixedCard("GAIN", "1.2E2"), FixedCard("ISOSPEED", "800"),
                      FixedCard("XBINNING", "2"), FixedCard("YBINNING", "2.0"), FixedCard("PEDESTAL", "-100"),
                      StringCard("FILTER", "Ha 7nm  "), StringCard("DATE-OBS", "2027-01-04T21:30:00.125"),
                      StringCard("OBJECT", "l''Oeil du Chat") + " / target", StringCard("INSTRUME", "  Camera"),
                      StringCard("TELESCOP", "")};
  Bytes file = HeaderBytes(With(FrameCards(16, 4, 3, 1), full));
  file.resize(file.size() + static_cast<std::size_t>(DataBytes(16, 4, 3, 1)), 0);
  FitsLayout layout;
  ASSERT_EQ(Parse(file, &layout), FileError::None);
  // A reference into the layout, valid as long as that layout lives.
  const CaptureInfo& read = layout.capture;
  EXPECT_EQ(read.exposureSeconds, 120.5);
  EXPECT_EQ(read.sensorCelsius, -10.25);
  EXPECT_EQ(read.setCelsius, -10.0);
  EXPECT_EQ(read.gain, 120.0);
  EXPECT_EQ(read.iso, 800.0);
  EXPECT_EQ(read.xBinning, 2);
  EXPECT_EQ(read.yBinning, 2);
  EXPECT_EQ(read.offset, -100.0);
  EXPECT_EQ(read.filter, "Ha 7nm");
  EXPECT_EQ(read.dateObs, "2027-01-04T21:30:00.125");
  EXPECT_EQ(read.object, "l'Oeil du Chat");
  EXPECT_EQ(read.instrument, "  Camera");
  EXPECT_EQ(read.telescope, "");

  struct Case {
    const char* what;
    Cards cards;
    // A pointer to a member lets one table check different facts of CaptureInfo. A row sets either
    // this or name and leaves the other null.
    double CaptureInfo::*number;      // the fact expected, or nullptr
    double expected;                  // NaN: unknown
    std::string CaptureInfo::*name;   // or this one
    std::string expectedName;
  };
  // An unknown number is a NaN in the capture, so that 0 stays usable as a real temperature, gain
  // or offset.
  const double unknown = std::numeric_limits<double>::quiet_NaN();
  // A fact with two possible keywords takes the first usable one: EXPOSURE serves when EXPTIME is
  // absent or is a string, and PEDESTAL wins over OFFSET though it comes later among the cards. An
  // unusable string leaves an empty name.
  const std::vector<Case> cases = {
      {"EXPOSURE when no EXPTIME", {FixedCard("EXPOSURE", "30")}, &CaptureInfo::exposureSeconds, 30, nullptr, ""},
      {"EXPOSURE when EXPTIME is no number", {StringCard("EXPTIME", "30 s"), FixedCard("EXPOSURE", "30")},
       &CaptureInfo::exposureSeconds, 30, nullptr, ""},
      {"a negative exposure", {FixedCard("EXPTIME", "-1")}, &CaptureInfo::exposureSeconds, unknown, nullptr, ""},
      {"OFFSET when no PEDESTAL", {FixedCard("OFFSET", "256")}, &CaptureInfo::offset, 256, nullptr, ""},
      {"PEDESTAL before OFFSET", {FixedCard("OFFSET", "256"), FixedCard("PEDESTAL", "100")}, &CaptureInfo::offset,
       100, nullptr, ""},
      {"a temperature as a string", {StringCard("CCD-TEMP", "-10")}, &CaptureInfo::sensorCelsius, unknown, nullptr,
       ""},
      {"a gain with text after it", {FixedCard("GAIN", "120 x")}, &CaptureInfo::gain, unknown, nullptr, ""},
      {"a logical ISO", {FixedCard("ISOSPEED", "T")}, &CaptureInfo::iso, unknown, nullptr, ""},
      {"a card without its value indicator", {"CCD-TEMP  -10"}, &CaptureInfo::sensorCelsius, unknown, nullptr, ""},
      {"a filter that is no string", {FixedCard("FILTER", "3")}, nullptr, 0, &CaptureInfo::filter, ""},
      {"an unclosed string", {Keyword("OBJECT") + "'M 42"}, nullptr, 0, &CaptureInfo::object, ""},
      {"text after the string", {StringCard("OBJECT", "M 42") + " x"}, nullptr, 0, &CaptureInfo::object, ""},
      {"the first OBJECT counts", {StringCard("OBJECT", "M 42"), StringCard("OBJECT", "M 43")}, nullptr, 0,
       &CaptureInfo::object, "M 42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes frame = HeaderBytes(With(FrameCards(16, 4, 3, 1), c.cards));
    frame.resize(frame.size() + static_cast<std::size_t>(DataBytes(16, 4, 3, 1)), 0);
    FitsLayout parsed;
    // The parse must succeed even for malformed capture cards. This is where they differ from
    // image keywords such as BZERO, whose faults refuse the frame.
    ASSERT_EQ(Parse(frame, &parsed), FileError::None);
    // An expected NaN needs isnan, since EXPECT_EQ on two NaN fails.
    if (c.number != nullptr && std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(parsed.capture.*c.number));
    } else if (c.number != nullptr) {
      EXPECT_EQ(parsed.capture.*c.number, c.expected);
    }
    if (c.name != nullptr) {
      EXPECT_EQ(parsed.capture.*c.name, c.expectedName);
    }
  }
  // Binning: a whole factor of at least 1, else unknown (0).
  for (const auto& [value, factor] : std::vector<std::pair<std::string, int>>{
           {"1", 1}, {"3.0", 3}, {"1.5", 0}, {"0", 0}, {"-2", 0}, {"1E10", 0}, {"'2'", 0}}) {
    SCOPED_TRACE(value);
    Bytes frame = HeaderBytes(With(FrameCards(16, 4, 3, 1), {FixedCard("XBINNING", value)}));
    frame.resize(frame.size() + static_cast<std::size_t>(DataBytes(16, 4, 3, 1)), 0);
    FitsLayout parsed;
    ASSERT_EQ(Parse(frame, &parsed), FileError::None);
    EXPECT_EQ(parsed.capture.xBinning, factor);
    // No YBINNING card was written, so the factor for rows stays unknown and is not copied from
    // the columns.
    EXPECT_EQ(parsed.capture.yBinning, 0);
  }
}

// Guards the shape of the message formats, which are completed with a file name before they are
// printed.
TEST(FitsHeader, EveryRefusalHasOneLineMessageNamingTheFile) {
  for (const FileError error : {FileError::FitsNoEnd, FileError::FitsHeaderTooLong, FileError::FitsMissingCard,
                                FileError::FitsBadValue,
                                FileError::FitsUnsupportedBitpix, FileError::FitsUnsupportedAxes,
                                FileError::FitsUnsupportedPlanes, FileError::FitsUnsupportedBayer}) {
    const std::string text = FailureMessageFormat(error);
    // The name comes first, followed by a blank.
    EXPECT_EQ(text.rfind("%s ", 0), 0u) << text;
    // A second conversion would read an argument that the caller does not pass, so the search from
    // position 1 must find no further percent sign.
    EXPECT_EQ(text.find('%', 1), std::string::npos) << text;
    // The first line break found must be the last character, which means that there is exactly
    // one.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  }
}

TEST_F(FitsFileTest, OverflowingSizesAreRefusedBeforeAnyLargeAllocation) {
  // The sides ask for 2147483647 * 2147483647 * 3 * 8 bytes, more than 64 bits hold. A product
  // that wrapped round could look small enough to fit the file.
  Cards cards = Replacing(FrameCards(-64, 1, 1, 3), "NAXIS1", IntCard("NAXIS1", 2147483647));
  cards = Replacing(cards, "NAXIS2", IntCard("NAXIS2", 2147483647));
  Bytes file = HeaderBytes(cards);
  file.resize(file.size() + 100, 0);
  WriteFileBytes(Path("huge.fits"), file);
  const int handle = open(Path("huge.fits").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(handle, 0);
  files_.push_back(handle);
  FitsLayout layout;
  // Reset after the file has been built and written, so that only allocations from the read
  // onwards are counted.
  largestAllocation = 0;
  EXPECT_EQ(ReadFitsLayout(handle, static_cast<std::int64_t>(file.size()), &layout), FileError::Truncated);
  // The file has 2980 bytes, and nothing larger may be requested for a header that claims far
  // more.
  EXPECT_LE(largestAllocation, file.size());
}

TEST_F(FitsFileTest, HeaderReadBlockByBlockNeverPastTheFile) {
  // A header with no END: every block is read, then refused.
  Cards cards = FrameCards(8, 2, 2, 1);
  // 105 cards take 8400 bytes and are padded to 8640, so the search has to go on through three
  // blocks.
  for (int index = 0; index < 100; ++index) cards.push_back("COMMENT no end in sight");
  Bytes file = HeaderBytes(cards, false);
  // Leaves 8540 bytes, so the last block is not a whole one and must be read only as far as the
  // file reaches.
  file.resize(file.size() - 100);
  WriteFileBytes(Path("noend.fits"), file);
  const int handle = open(Path("noend.fits").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(handle, 0);
  files_.push_back(handle);
  FitsLayout layout;
  EXPECT_EQ(ReadFitsLayout(handle, static_cast<std::int64_t>(file.size()), &layout), FileError::FitsNoEnd);
  // The stated length is one block more than the file holds. Reading then comes to the end too
  // early, which is reported as Truncated and not as a header without END.
  EXPECT_EQ(ReadFitsLayout(handle, static_cast<std::int64_t>(file.size()) + 2880, &layout), FileError::Truncated)
      << "a file shorter than its length said";
}

// A primary header without an image (NAXIS 0) is refused for what its first
// extension holds, so that the message can say what the file is.
TEST_F(FitsFileTest, AnImagelessPrimaryHeaderIsToldByItsFirstExtension) {
  // NAXIS 0 means that no data follows, so the first extension begins right after this header's
  // block, at byte 2880.
  const Cards primary = {FixedCard("SIMPLE", "T"), IntCard("BITPIX", 8), IntCard("NAXIS", 0), FixedCard("EXTEND", "T")};
  // A compressed image is kept in a binary table and is marked as one by ZIMAGE with the value T;
  // the cases below remove that card or set it to F.
  const Cards tiled = {StringCard("XTENSION", "BINTABLE"), IntCard("BITPIX", 8), IntCard("NAXIS", 2),
                       IntCard("NAXIS1", 8), IntCard("NAXIS2", 2), IntCard("PCOUNT", 0), IntCard("GCOUNT", 1),
                       IntCard("TFIELDS", 1), StringCard("TTYPE1", "COMPRESSED_DATA"), FixedCard("ZIMAGE", "T"),
                       IntCard("ZBITPIX", 16), IntCard("ZNAXIS", 2), IntCard("ZNAXIS1", 4), IntCard("ZNAXIS2", 4)};
  const Cards image = {StringCard("XTENSION", "IMAGE   "), IntCard("BITPIX", 16), IntCard("NAXIS", 2),
                       IntCard("NAXIS1", 4), IntCard("NAXIS2", 4), IntCard("PCOUNT", 0), IntCard("GCOUNT", 1)};
  const Cards table = Replacing(tiled, "ZIMAGE", FixedCard("ZIMAGE", "F"));
  const struct {
    const char* what;
    Cards primary;
    std::vector<Cards> extensions;
    FileError refusal;
  } cases[] = {
      {"a compressed image", primary, {tiled}, FileError::FitsCompressed},
      {"an image in the extension", primary, {image}, FileError::FitsImageInExtension},
      {"a table that is no image", primary, {table}, FileError::FitsUnsupportedAxes},
      {"a table without ZIMAGE", primary, {Replacing(tiled, "ZIMAGE", "")}, FileError::FitsUnsupportedAxes},
      {"no extension", primary, {}, FileError::FitsUnsupportedAxes},
      {"an extension without END", primary, {}, FileError::FitsUnsupportedAxes},
      {"NAXIS 1 before an image extension", Replacing(primary, "NAXIS", IntCard("NAXIS", 1)), {image},
       FileError::FitsUnsupportedAxes},
      {"a second header that is no extension", primary, {FrameCards(16, 4, 4, 1)}, FileError::FitsUnsupportedAxes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes file = HeaderBytes(c.primary);
    for (const Cards& extension : c.extensions) {
      const Bytes header = HeaderBytes(extension);
      file.insert(file.end(), header.begin(), header.end());
      // One block of zeros stands for the data of the extension.
      file.resize(file.size() + 2880, 0);
    }
    // This case is picked out by its label, so the text here and in the table must stay the same;
    // its extensions list is empty because the bytes are added by hand.
    if (std::string(c.what) == "an extension without END") {
      const Bytes header = HeaderBytes(image, false);
      // 400 bytes are the first five cards of an image extension, so the file ends before its
      // header does.
      file.insert(file.end(), header.begin(), header.begin() + 400);
    }
    WriteFileBytes(Path("frame.fits.fz"), file);
    const int handle = open(Path("frame.fits.fz").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(handle, 0);
    files_.push_back(handle);
    FitsLayout layout;
    EXPECT_EQ(ReadFitsLayout(handle, static_cast<std::int64_t>(file.size()), &layout), c.refusal);
  }
}

// A gigabyte that begins like FITS and holds no END card (a sparse file,
// nothing on the disk): the header is read up to the block after the longest
// one, never sized by the file's length.
TEST_F(FitsFileTest, HeaderWithoutEndInAHugeFileIsReadOnlyToItsLimit) {
  Bytes start = HeaderBytes(FrameCards(8, 2, 2, 1), false);
  start.resize(2880, ' ');
  WriteFileBytes(Path("huge.fits"), start);
  const std::int64_t length = std::int64_t{1} << 30;
  // truncate makes the file longer here: the added range reads as zeros and needs no space on file
  // systems that support holes.
  ASSERT_EQ(truncate(Path("huge.fits").c_str(), length), 0);
  const int handle = open(Path("huge.fits").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(handle, 0);
  files_.push_back(handle);
  FitsLayout layout;
  largestAllocation = 0;
  EXPECT_EQ(ReadFitsLayout(handle, length, &layout), FileError::FitsHeaderTooLong);
  // The bound is the longest header allowed plus the one block that shows it goes on, and it does
  // not depend on the length of the file.
  EXPECT_LE(largestAllocation, static_cast<std::size_t>(FitsLongestHeaderBytes + FitsBlockBytes));
}

// ---- The rows

TEST_F(FitsFileTest, MonoRowsGoToEveryPlaneBottomRowFirstUnlessTopDown) {
  const int width = 3;
  const int height = 4;
  // With BZERO 32768 the signed 16-bit samples stand for the values 0 to 65535, the usual way to
  // store unsigned data.
  const Cards cards = With(FrameCards(16, width, height, 1), {IntCard("BZERO", 32768)});
  // Stored values are 32768 below the expected ones, so physical values above 60000 fit: the
  // largest, in row 3 and column 2, is stored as 30234 and read as 63002. These are beyond the
  // signed range and show that the offset was added.
  const StoredValue stored = [](int, int x, int s) { return 1000.0 * s + x - 32768.0 + 60000.0; };
  for (const bool topDown : {false, true}) {
    SCOPED_TRACE(topDown ? "top-down" : "bottom-up");
    const Cards frameCards = topDown ? With(cards, {StringCard("ROWORDER", "TOP-DOWN")}) : cards;
    const std::vector<float> rows = ReadFrame(FitsFrame(frameCards, 16, width, height, 1, stored));
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Without ROWORDER the first stored row is the bottom one, so the top picture row 0 is
        // stored row 3 of the four.
        const int s = topDown ? y : height - 1 - y;
        const float expected = static_cast<float>(1000 * s + x + 60000);
        // A mono sample is repeated in blue, green and red.
        for (int plane = 0; plane < 3; ++plane) EXPECT_EQ(At(rows, width, x, y, plane), expected) << x << " " << y;
      }
    }
  }
}

TEST_F(FitsFileTest, CubePlanesRedGreenBlueBecomePlanesTwoOneZero) {
  const int width = 5;
  const int height = 3;
  // Hundreds, tens and units show plane, row and column, so a wrong value tells which of them was
  // mixed up. The half is there to notice any rounding to integers.
  const StoredValue stored = [](int k, int x, int s) { return 100.0 * k + 10.0 * s + x + 0.5; };
  for (const bool topDown : {false, true}) {
    SCOPED_TRACE(topDown ? "top-down" : "bottom-up");
    Cards cards = FrameCards(-32, width, height, 3);
    if (topDown) cards.push_back(StringCard("ROWORDER", "TOP-DOWN"));
    const std::vector<float> rows = ReadFrame(FitsFrame(cards, -32, width, height, 3, stored));
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        for (int plane = 0; plane < 3; ++plane) {
          const int s = topDown ? y : height - 1 - y;
          // The file holds red, green and blue as planes 0, 1 and 2, while the picture wants blue
          // first. Bottom-up, the blue of the top left pixel comes from plane 2, stored row 2, and
          // is 220.5.
          EXPECT_EQ(At(rows, width, x, y, plane), static_cast<float>(stored(2 - plane, x, s)));
        }
  }
}

TEST_F(FitsFileTest, StoredSamplesBecomeExactPhysicalValues) {
  struct Case {
    const char* what;
    int bitpix;
    Cards extra;
    // Given as doubles, which hold the integer types and both float types exactly until
    // AppendSample converts them.
    std::vector<double> stored;
    std::vector<float> physical;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // The expected values follow from BZERO + BSCALE * stored, worked out in double and rounded to
  // float once at the end: 10 + 0.5 * -3 is 8.5, and 16777217 falls back to 16777216. BLANK is
  // compared with the stored number, so -32768 becomes NaN while its neighbour -32767 becomes 1.
  // Doubles outside the range of a float end as infinity or as a zero that keeps its sign.
  const std::vector<Case> cases = {
      {"unsigned bytes", 8, {}, {0, 1, 127, 128, 255}, {0, 1, 127, 128, 255}},
      {"signed bytes", 8, {IntCard("BZERO", -128)}, {0, 127, 128, 255, 1}, {-128, -1, 0, 127, -127}},
      {"unsigned 16 bits", 16, {IntCard("BZERO", 32768)}, {-32768, -1, 0, 32767, 1}, {0, 32767, 32768, 65535, 32769}},
      {"signed 16 bits", 16, {}, {-32768, -1, 0, 32767, 2}, {-32768, -1, 0, 32767, 2}},
      {"blank before scaling",
       16,
       {IntCard("BZERO", 32768), IntCard("BLANK", -32768)},
       {-32768, -32767, 0, 32767, -32768},
       {NaN, 1, 32768, 65535, NaN}},
      {"scale and offset",
       16,
       {FixedCard("BSCALE", "0.5"), FixedCard("BZERO", "10.0")},
       {-3, 0, 1, 32767, -32768},
       {8.5f, 10, 10.5f, 16393.5f, -16374}},
      {"32 bits rounded once", 32, {}, {-2147483648.0, 2147483647.0, 16777217, -16777217, 7},
       {-2147483648.0f, 2147483648.0f, 16777216.0f, -16777216.0f, 7}},
      {"unsigned 32 bits", 32, {FixedCard("BZERO", "2147483648")}, {-2147483648.0, 2147483647.0, 0, 1, -1},
       {0, 4294967296.0f, 2147483648.0f, 2147483648.0f, 2147483648.0f}},
      {"floats kept with NaN, infinity and negative zero", -32, {}, {1.5, NaN, -inf, -0.0, 1e-45},
       {1.5f, NaN, -inf, -0.0f, 1e-45f}},
      {"scaled floats in double", -32, {FixedCard("BZERO", "1.0"), FixedCard("BSCALE", "3.0")},
       {0.1f, NaN, 2, -1, 1e30f},
       {static_cast<float>(1.0 + 3.0 * static_cast<double>(0.1f)), NaN, 7, -2,
        static_cast<float>(1.0 + 3.0 * static_cast<double>(1e30f))}},
      {"doubles rounded once", -64, {}, {0.1, 1e300, -1e-300, NaN, -0.0},
       {0.1f, inf, -0.0f, NaN, -0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The frame is one row high and as wide as the list of samples, so row order plays no part and
    // x indexes both lists.
    const int width = static_cast<int>(c.stored.size());
    const Cards cards = With(FrameCards(c.bitpix, width, 1, 1), c.extra);
    const std::vector<float> rows =
        ReadFrame(FitsFrame(cards, c.bitpix, width, 1, 1, [&](int, int x, int) { return c.stored[x]; }));
    for (int x = 0; x < width; ++x) {
      // Compares by SameFloat, because some expected values are NaN and others a negative zero.
      // Plane 0 is enough for a mono frame.
      EXPECT_TRUE(SameFloat(At(rows, width, x, 0, 0), c.physical[x]))
          << "x " << x << ": " << At(rows, width, x, 0, 0) << " instead of " << c.physical[x];
    }
  }
}

// The colour at column x of stored row s: RGGB names the first two samples
// of the first two stored rows.
int PatternColour(const std::string& pattern, int x, int s) {
  // The pattern is a 2 by 2 tile read row by row: in RGGB, column 0 of stored row 1 has index 2, a
  // G. Taking the lowest bit also works for -1, which counts as odd, so negative offsets need no
  // special case.
  const char letter = pattern[static_cast<std::size_t>((s & 1) * 2 + (x & 1))];
  return letter == 'R' ? 2 : letter == 'G' ? 1 : 0;
}

TEST_F(FitsFileTest, UniformColourGivesThatColourInEveryPixelForEveryPattern) {
  // In the order of the output planes, which is also what PatternColour returns. The values lie
  // far apart so that a sample taken from the wrong colour is easy to see.
  const float colour[3] = {30.0f, 500.0f, 7000.0f};  // blue, green, red
  for (const std::string pattern : {"RGGB", "BGGR", "GRBG", "GBRG"}) {
    for (const int xOffset : {0, 1}) {
      for (const int yOffset : {0, 1, -1}) {
        for (const bool topDown : {false, true}) {
          // From the smallest size accepted for a Bayer frame, 2 by 2, to odd widths and heights,
          // where the tile is cut off at the edge.
          for (const auto& [width, height] : std::vector<std::pair<int, int>>{{2, 2}, {5, 4}, {6, 7}, {3, 2}}) {
            SCOPED_TRACE(pattern + " offsets " + std::to_string(xOffset) + "," + std::to_string(yOffset) +
                         (topDown ? " top-down " : " bottom-up ") + std::to_string(width) + "x" +
                         std::to_string(height));
            Cards cards = With(FrameCards(16, width, height, 1),
                               {StringCard("BAYERPAT", pattern), IntCard("XBAYROFF", xOffset),
                                IntCard("YBAYROFF", yOffset)});
            if (topDown) cards.push_back(StringCard("ROWORDER", "TOP-DOWN"));
            // Each site holds the value of its own colour, so averaging any number of neighbours
            // of one colour gives that value again. A wrong offset or row order mixes colours and
            // is noticed at once.
            const StoredValue stored = [&](int, int x, int s) {
              return colour[PatternColour(pattern, x + xOffset, s + yOffset)];
            };
            const std::vector<float> rows = ReadFrame(FitsFrame(cards, 16, width, height, 1, stored));
            for (int y = 0; y < height; ++y)
              for (int x = 0; x < width; ++x)
                for (int plane = 0; plane < 3; ++plane)
                  ASSERT_EQ(At(rows, width, x, y, plane), colour[plane]) << "pixel " << x << "," << y;
          }
        }
      }
    }
  }
}

TEST_F(FitsFileTest, BayerGradientIsExactInsideAndUsesTheNeighboursThatExistAtEdges) {
  // A plane rising 3 per column and 5 per picture row: bilinear
  // interpolation of it is exact wherever the neighbours are symmetric.
  const int width = 6;
  const int height = 5;
  const Cards cards = With(FrameCards(16, width, height, 1), {StringCard("BAYERPAT", "RGGB")});
  // The frame is stored bottom row first, so height - 1 - s turns the stored row into the picture
  // row y, and the sample is 3x + 5y.
  const StoredValue stored = [&](int, int x, int s) { return 3.0 * x + 5.0 * (height - 1 - s); };
  const std::vector<float> rows = ReadFrame(FitsFrame(cards, 16, width, height, 1, stored));
  // Away from the border the neighbours of a colour lie evenly around the pixel and their mean is
  // the plane itself: at column 2 of row 1 the three colours all give 6 + 5 = 11.
  for (int y = 1; y < height - 1; ++y)
    for (int x = 1; x < width - 1; ++x)
      for (int plane = 0; plane < 3; ++plane) EXPECT_EQ(At(rows, width, x, y, plane), 3.0f * x + 5.0f * y);

  // Picture row 4 is stored row 0: R G R G ..., picture row 3 is G B G B ...
  EXPECT_EQ(At(rows, width, 0, 4, 2), 20.0f);              // its own red
  // The pixel lies in a corner and has two green neighbours instead of four, 23 and 15, whose mean
  // is 19. Dividing by the full number of neighbours would make it darker.
  EXPECT_EQ(At(rows, width, 0, 4, 1), (23.0f + 15.0f) / 2);  // the greens right and above
  EXPECT_EQ(At(rows, width, 0, 4, 0), 18.0f);              // the one blue, diagonal
  // The pixel itself is a green of 35. The red is taken from column 4 alone, 12 + 20, as there is
  // no column 6.
  EXPECT_EQ(At(rows, width, 5, 4, 2), 32.0f);              // a green: the one red, left
  EXPECT_EQ(At(rows, width, 5, 4, 0), 30.0f);              // and the one blue, above
  // Picture row 0 is stored row 4, which starts with red like stored row 0.
  EXPECT_EQ(At(rows, width, 0, 0, 2), 0.0f);
  // The same corner rule at the top: the greens to the right and below are 3 and 5, and the one
  // blue on the diagonal is 8.
  EXPECT_EQ(At(rows, width, 0, 0, 1), (3.0f + 5.0f) / 2);
  EXPECT_EQ(At(rows, width, 0, 0, 0), 8.0f);
}

TEST_F(FitsFileTest, RowsReadInPiecesEqualOneWholeRead) {
  // Covers mono, cube and Bayer, and both row orders. The Bayer frames are the hard ones, as the
  // colours of a piece's first and last rows depend on rows outside the piece.
  const std::vector<PatternCase> cases = {
      {"mono", 16, 1, {IntCard("BZERO", 32768)}},
      {"cube top-down", -64, 3, {StringCard("ROWORDER", "TOP-DOWN")}},
      {"Bayer bottom-up", 8, 1, {StringCard("BAYERPAT", "GBRG")}},
      {"Bayer top-down", 32, 1, {StringCard("BAYERPAT", "BGGR"), StringCard("ROWORDER", "TOP-DOWN")}},
  };
  const int width = 7;
  const int height = 9;
  for (const PatternCase& c : cases) {
    SCOPED_TRACE(c.what);
    FitsLayout layout;
    const int file = OpenPatternFrame(c, width, height, &layout);
    // One read of the full height is the reference for the smaller pieces.
    const std::vector<float> whole = ReadRows(file, layout, height);
    // With 9 rows none of the sizes 2, 4 and 8 divides the height, so a short last piece of one
    // row is tested as well.
    for (const int piece : {1, 2, 4, 8}) {
      const std::vector<float> pieces = ReadRows(file, layout, piece);
      for (std::size_t index = 0; index < whole.size(); ++index) {
        ASSERT_TRUE(SameFloat(pieces[index], whole[index])) << "pieces of " << piece << ", sample " << index;
      }
    }
  }
}

// A few pixels of a row read alone are those of the row read whole, for
// every sample type, scaling, blank, row order and Bayer pattern (a Bayer
// frame's as its mosaic), each span with a scratch of exactly the size asked
// for so that the sanitizers see any overrun.
TEST_F(FitsFileTest, SpansOfARowAreThatRowsPixels) {
  const std::vector<PatternCase> cases = {
      {"mono, unsigned 16 bits", 16, 1, {IntCard("BZERO", 32768)}},
      {"cube, blank and scaling", 16, 3, {FixedCard("BSCALE", "0.5"), IntCard("BLANK", 7)}},
      {"cube of floats top-down", -32, 3, {StringCard("ROWORDER", "TOP-DOWN")}},
      {"cube of doubles", -64, 3, {}},
      {"bytes", 8, 1, {}},
      {"Bayer bottom-up", 8, 1, {StringCard("BAYERPAT", "GBRG")}},
      {"Bayer top-down, offset", 32, 1,
       {StringCard("BAYERPAT", "BGGR"), StringCard("ROWORDER", "TOP-DOWN"), IntCard("XBAYROFF", 1)}},
  };
  const int width = 7;
  const int height = 5;
  for (const PatternCase& c : cases) {
    SCOPED_TRACE(c.what);
    FitsLayout layout;
    const int file = OpenPatternFrame(c, width, height, &layout);
    std::vector<float> whole(static_cast<std::size_t>(width) * height * 3);
    std::vector<std::uint8_t> rowScratch(static_cast<std::size_t>(FitsRowScratchBytes(layout, height)));
    // The reference is the mosaic form of the rows, since a span of a Bayer frame gives the raw
    // samples and does not interpolate colours.
    ASSERT_TRUE(ReadFitsMosaicRows(file, layout, 0, height, whole.data(), rowScratch.data()));
    for (int y = 0; y < height; ++y) {
      // Tries every start with every length that fits, 28 spans in a row of 7 pixels.
      for (int first = 0; first < width; ++first) {
        for (int count = 1; first + count <= width; ++count) {
          std::vector<std::uint8_t> scratch(static_cast<std::size_t>(FitsSpanScratchBytes(count)));
          // One float more than the span needs, filled with a marker, to show whether the reader
          // writes past its last pixel.
          std::vector<float> span(static_cast<std::size_t>(count) * 3 + 1, -12345.0f);
          ASSERT_TRUE(ReadFitsSpan(file, layout, y, first, count, span.data(), scratch.data()));
          for (int i = 0; i < count; ++i) {
            for (int p = 0; p < 3; ++p) {
              ASSERT_TRUE(SameFloat(span[static_cast<std::size_t>(i) * 3 + p], At(whole, width, first + i, y, p)))
                  << "row " << y << ", pixel " << first + i << " of the span from " << first << ", plane " << p;
            }
          }
          // The marker behind the span must be untouched.
          EXPECT_EQ(span.back(), -12345.0f);
        }
      }
    }
    // Scratch and output are large enough for a full row, so the calls below are refused for their
    // arguments and not for lack of room.
    std::vector<std::uint8_t> scratch(static_cast<std::size_t>(FitsSpanScratchBytes(width)));
    std::vector<float> span(static_cast<std::size_t>(width) * 3);
    EXPECT_FALSE(ReadFitsSpan(file, layout, -1, 0, 1, span.data(), scratch.data()));
    EXPECT_FALSE(ReadFitsSpan(file, layout, height, 0, 1, span.data(), scratch.data()));
    EXPECT_FALSE(ReadFitsSpan(file, layout, 0, -1, 1, span.data(), scratch.data()));
    // A span of no pixels is a refusal, not an empty success.
    EXPECT_FALSE(ReadFitsSpan(file, layout, 0, 0, 0, span.data(), scratch.data()));
    // Starting at column 1, a full width of 7 would end one pixel beyond the row.
    EXPECT_FALSE(ReadFitsSpan(file, layout, 0, 1, width, span.data(), scratch.data()));
  }
}

TEST_F(FitsFileTest, RowsOutsideThePictureOrTheFileAreRefused) {
  for (const bool bayer : {false, true}) {
    SCOPED_TRACE(bayer ? "Bayer" : "mono");
    Cards cards = FrameCards(16, 4, 6, 1);
    if (bayer) cards.push_back(StringCard("BAYERPAT", "RGGB"));
    const Bytes bytes = FitsFrame(cards, 16, 4, 6, 1, [](int, int x, int s) { return x + s; });
    FitsLayout layout;
    const int file = OpenFrame(bytes, &layout, bayer ? "bayer.fits" : "mono.fits");
    // Sized for the whole picture of six rows, and reused for the smaller reads that follow.
    std::vector<std::uint8_t> scratch(static_cast<std::size_t>(FitsRowScratchBytes(layout, 6)));
    std::vector<float> out(4 * 6 * 3);
    EXPECT_FALSE(ReadFitsRows(file, layout, -1, 1, out.data(), scratch.data()));
    // Row 5 is the last one, so two rows from there would end at 7 of 6.
    EXPECT_FALSE(ReadFitsRows(file, layout, 5, 2, out.data(), scratch.data()));
    EXPECT_FALSE(ReadFitsRows(file, layout, 0, 0, out.data(), scratch.data()));
    EXPECT_TRUE(ReadFitsRows(file, layout, 0, 6, out.data(), scratch.data()));

    // The file cut within its data after its header was read.
    ASSERT_EQ(truncate(Path(bayer ? "bayer.fits" : "mono.fits").c_str(), layout.dataOffset + 3 * layout.rowBytes),
              0);
    // Picture rows 4 and 5 are stored rows 1 and 0. The Bayer frame also needs stored row 2 as
    // neighbour, which is the last one left in the file, so reading any further than necessary
    // would fail here.
    EXPECT_TRUE(ReadFitsRows(file, layout, 4, 2, out.data(), scratch.data())) << "bottom rows are stored first";
    // The top picture row is the last stored one and lies beyond the cut, so the read has to
    // report failure.
    EXPECT_FALSE(ReadFitsRows(file, layout, 0, 1, out.data(), scratch.data()));
  }
}

TEST(FitsRows, ScratchSizesOverflowingAreMinusOne) {
  FitsLayout layout;
  layout.width = std::numeric_limits<std::int32_t>::max();
  // Rows of doubles at the largest width, about 1.7e10 bytes each. Times 2147483647 rows this
  // passes what 64 bits hold, and the function must say so with -1 and not return a wrapped size.
  layout.rowBytes = std::int64_t{8} * layout.width;
  EXPECT_EQ(FitsRowScratchBytes(layout, std::numeric_limits<std::int32_t>::max()), -1);
  // The same sizes again with a Bayer pattern, so that the overflow is checked for these frames as
  // well.
  layout.bayer = FitsBayer::Rggb;
  EXPECT_EQ(FitsRowScratchBytes(layout, std::numeric_limits<std::int32_t>::max()), -1);
  // A negative number of rows gets the same answer.
  EXPECT_EQ(FitsRowScratchBytes(layout, -1), -1);
}

// ---- What other software says

bool PythonHasAstropy() {
  // The command succeeds only if the interpreter exists and both modules can be imported. Its
  // output is thrown away, as a failure here means that a test is skipped.
  return std::system("/usr/bin/python3 -c 'import astropy.io.fits, numpy' >/dev/null 2>&1") == 0;
}

// Reads the format that ImaOf writes: three letters, width and height as 32-bit integers at bytes
// 3 and 7, and then the floats from byte 11. It returns the rows from the top, the order in which
// ReadRows delivers a frame.
std::vector<float> ImaSamplesFromTop(const Bytes& ima, std::int32_t* width, std::int32_t* height) {
  *width = I32At(ima, 3);
  *height = I32At(ima, 7);
  std::vector<float> samples(static_cast<std::size_t>(*width) * *height * 3);
  for (std::int32_t y = 0; y < *height; ++y)
    for (std::int32_t x = 0; x < *width; ++x)
      for (int plane = 0; plane < 3; ++plane) {
        // The rows are stored from the bottom, so the top row of a picture three rows high is
        // stored row 2. The three samples of a pixel stand side by side.
        const std::size_t stored = (static_cast<std::size_t>(*height - 1 - y) * *width + x) * 3 + plane;
        samples[(static_cast<std::size_t>(y) * *width + x) * 3 + plane] = F32At(ima, 11 + 4 * stored);
      }
  return samples;
}

TEST_F(FitsFileTest, ReaderGivesExactlyTheSamplesOfAstropysFrames) {
  if (!PythonHasAstropy()) GTEST_SKIP() << "/usr/bin/python3 has no astropy and numpy";
  // The script fills a folder of frames; next to a .fits file it leaves an .ima file of the same
  // base name with the samples expected from it.
  const RunResult made =
      RunProgram("/usr/bin/python3", {FITS_SCRIPTS_DIR "/make_fits_frames.py", folder_ + "/frames"}, folder_);
  ASSERT_EQ(made.exitStatus, 0) << made.output << made.errors;
  int frames = 0;
  for (const std::string& name : ListFolder(folder_ + "/frames")) {
    // Passes over the .ima files. The length is checked first because size() - 5 would wrap round
    // for a shorter name.
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".fits") != 0) continue;
    SCOPED_TRACE(name);
    ++frames;
    const std::string base = folder_ + "/frames/" + name.substr(0, name.size() - 5);
    std::int32_t width = 0;
    std::int32_t height = 0;
    const std::vector<float> expected = ImaSamplesFromTop(ReadFileBytes(base + ".ima"), &width, &height);
    const Bytes fitsBytes = ReadFileBytes(base + ".fits");
    ASSERT_TRUE(LooksLikeFits(fitsBytes.data(), 80));
    // Reading two rows at a time puts the seams between pieces under test as well.
    const std::vector<float> rows = ReadFrame(fitsBytes, 2);
    ASSERT_EQ(rows.size(), expected.size());
    int differing = 0;
    for (std::size_t index = 0; index < rows.size(); ++index) {
      // Differences are counted and reported once for a frame, so that a wrong scaling does not
      // print a message for every sample.
      differing += SameFloat(rows[index], expected[index]) ? 0 : 1;
    }
    EXPECT_EQ(differing, 0);
  }
  // Without this an empty folder would pass, since the loop would have nothing to compare.
  EXPECT_GE(frames, 20);
}

TEST(FitsWriting, DataPaddingCompletesTheLastBlock) {
  // Data that ends on a block needs 0 bytes and not another 2880; one byte more, 2881, needs 2879.
  // The last case is far beyond 32 bits.
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {0, 0}, {1, 2879}, {2879, 1}, {2880, 0}, {2881, 2879}, {12, 2868}, {std::int64_t{2880} * 1000000007, 0}};
  for (const auto& [data, padding] : cases) EXPECT_EQ(FitsDataPaddingBytes(data), padding) << data;
}

TEST(FitsWriting, HeaderIsOneBlockOfFixedFormatCardsThatParsesBack) {
  // Parses what the writer made with the same parser that reads other files, after checking the
  // text of single cards.
  const std::vector<std::uint8_t> header = FitsFloatCubeHeader(640, 480, "fitsify 1.0", "2024-12-22T10:11:12");
  ASSERT_EQ(header.size(), 2880u);
  const std::string text(header.begin(), header.end());
  EXPECT_EQ(text.substr(0, 80), Padded(FixedCard("SIMPLE", "T") + " / conforms to the FITS standard"));
  // Thirty characters are the name, the indicator and the 20-column value, without the comment
  // that may follow.
  EXPECT_EQ(text.substr(80, 30), FixedCard("BITPIX", "-32"));
  EXPECT_NE(text.find(Padded("CREATOR = 'fitsify 1.0'")), std::string::npos);
  EXPECT_NE(text.find(Padded("DATE    = '2024-12-22T10:11:12'")), std::string::npos);
  // After END nothing but blanks may come up to the end of the block.
  EXPECT_EQ(text.find_first_not_of(' ', text.find(Padded("END")) + 3), std::string::npos);

  Bytes file(header.begin(), header.end());
  // Three planes of 4-byte floats make 12 bytes for a pixel. Padding is left out, which the parser
  // accepts.
  file.resize(file.size() + 640 * 480 * 12, 0);
  FitsLayout layout;
  ASSERT_EQ(Parse(file, &layout), FileError::None);
  EXPECT_EQ(layout.bitpix, -32);
  EXPECT_EQ(layout.planes, 3);
  EXPECT_EQ(layout.width, 640);
  EXPECT_EQ(layout.height, 480);
  // The header announces rows from the bottom, so the data has to be written in that order, as
  // WriteFitsCube does.
  EXPECT_FALSE(layout.topDown);
}

TEST(FitsWriting, StringValuesStayPrintableQuotedAndWithinTheirCard) {
  const std::string longName(100, 'x');
  // The quote must come out doubled, or it would end the string, and the tab becomes a question
  // mark because a header holds printable characters only.
  const std::vector<std::uint8_t> header = FitsFloatCubeHeader(1, 1, "it's\tnew", longName.c_str());
  const std::string text(header.begin(), header.end());
  EXPECT_NE(text.find(Padded("CREATOR = 'it''s?new'")), std::string::npos);
  // The 100 characters are cut to 66. With the ten columns before the value and the two quotes the
  // card is 78 characters long, within its 80.
  EXPECT_NE(text.find(Padded("DATE    = '" + std::string(66, 'x') + "'")), std::string::npos);
  // Searches the whole block for a character outside the printable ASCII range from blank to
  // tilde.
  EXPECT_EQ(text.find_first_not_of(" !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`"
                                   "abcdefghijklmnopqrstuvwxyz{|}~"),
            std::string::npos);
}

// A writer's own cards follow DATE, before END, and read back as the parser
// reads a capture program's: a real with its point, a string with its
// quote doubled, HISTORY text broken at blanks over cards of 72 characters.
TEST(FitsWriting, MoreCardsComeBeforeEndAndParseBack) {
  // The text is longer than the 72 characters that fit after "HISTORY ". Up to "gardes," it takes
  // 67, and the next word would bring it to 74, so the break falls there.
  const std::string history =
      "empilement : rejet sigma, moyenne ponderee des echantillons gardes, chaque image pesee selon le bruit";
  std::vector<std::string> more = {FitsRealCard("EXPTIME", 120.0, "total exposure, s"),
                                   FitsIntegerCard("NCOMBINE", 4, "lights stacked"),
                                   FitsStringCard("OBJECT", "l'Oeil\tdu Chat")};
  // A long text may become several cards, which are added in order at the end of the list.
  for (const std::string& card : FitsHistoryCards(history)) more.push_back(card);
  const std::vector<std::uint8_t> header = FitsFloatCubeHeader(2, 2, "lumnight 1.0", "2027-01-04T10:11:12", more);
  ASSERT_EQ(header.size(), 2880u);
  const std::string text(header.begin(), header.end());
  // Eight cards come before the writer's own, so the first of these is found at byte 640.
  EXPECT_EQ(text.substr(8 * 80, 80), Padded(FixedCard("EXPTIME", "120.0") + " / total exposure, s"));
  EXPECT_EQ(text.substr(9 * 80, 80), Padded(FixedCard("NCOMBINE", "4") + " / lights stacked"));
  EXPECT_EQ(text.substr(10 * 80, 80), Padded("OBJECT  = 'l''Oeil?du Chat'"));
  EXPECT_EQ(text.substr(11 * 80, 80),
            Padded("HISTORY empilement : rejet sigma, moyenne ponderee des echantillons gardes, "));
  EXPECT_EQ(text.substr(12 * 80, 80), Padded("HISTORY chaque image pesee selon le bruit"));
  EXPECT_EQ(text.substr(13 * 80, 80), Padded("END"));
  // A real in exponent form has no decimal point here, while a whole number such as 120 is written
  // as 120.0 so that it can be told from an integer.
  EXPECT_EQ(FitsRealCard("X", 1e20, "c").substr(10, 20), std::string(15, ' ') + "1E+20");
  EXPECT_EQ(FitsRealCard("X", 0.5, "c").substr(10, 20), std::string(17, ' ') + "0.5");

  Bytes file(header.begin(), header.end());
  file.resize(file.size() + 2 * 2 * 12, 0);
  FitsLayout layout;
  ASSERT_EQ(Parse(file, &layout), FileError::None);
  EXPECT_EQ(layout.capture.exposureSeconds, 120.0);
  // The quote is single again after reading, but the tab stays a question mark: the writer's
  // replacement cannot be undone.
  EXPECT_EQ(layout.capture.object, "l'Oeil?du Chat");
}

// Checks that the program exists and may be run, without running it.
bool FitsverifyPresent() { return access("/usr/bin/fitsverify", X_OK) == 0; }

// An interleaved image, rows from the top, of distinct values and the floats
// that a writer must pass unchanged.
std::vector<float> OddImage(int width, int height) {
  // Three floats to a pixel, as the reader delivers them and the writer takes them.
  std::vector<float> image(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t index = 0; index < image.size(); ++index) image[index] = static_cast<float>(index) * 0.37f - 9.0f;
  const float odd[] = {NaN, std::numeric_limits<float>::infinity(), -0.0f, std::numeric_limits<float>::denorm_min(),
                       -std::numeric_limits<float>::max()};
  // Every fourth sample spreads the special values over the three colours, at 0, 4, 8, 12 and 16.
  // The remainder keeps them inside a tiny image: with 3 samples the places are 0, 1, 2, 0 and 1,
  // so the last two replace the first two.
  for (std::size_t index = 0; index < std::size(odd); ++index) image[index * 4 % image.size()] = odd[index];
  return image;
}

// Puts a complete file together the way a program using the writer has to: header, the planes row
// by row, then the padding.
Bytes WriteFitsCube(const std::vector<float>& image, int width, int height) {
  const std::vector<std::uint8_t> header = FitsFloatCubeHeader(width, height, "fitsify 1.0", "2024-12-22T10:11:12");
  Bytes file(header.begin(), header.end());
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 4);
  // Red is written first, from plane 2 of the image, and blue last, from plane 0.
  for (int fitsPlane = 0; fitsPlane < 3; ++fitsPlane) {
    // Counts down because the image starts at the top and the file at the bottom row.
    for (int y = height - 1; y >= 0; --y) {
      EncodeFitsPlaneRow(image.data() + static_cast<std::size_t>(y) * width * 3, width, 2 - fitsPlane, row.data());
      file.insert(file.end(), row.begin(), row.end());
    }
  }
  const std::int64_t dataBytes = std::int64_t{12} * width * height;
  // An image of 9 by 7 has 756 bytes of data and gets 2124 more, which fills one block.
  file.resize(file.size() + static_cast<std::size_t>(FitsDataPaddingBytes(dataBytes)), 0);
  return file;
}

// Writes the same image in the plain form that the check script compares with: rows from the
// bottom, samples of a pixel side by side and unchanged. ImaSamplesFromTop is its counterpart.
Bytes ImaOf(const std::vector<float>& image, int width, int height) {
  Bytes ima = {'I', 'M', 'A'};
  AppendI32(&ima, width);
  AppendI32(&ima, height);
  for (int y = height - 1; y >= 0; --y)
    for (int sample = 0; sample < width * 3; ++sample) {
      AppendF32(&ima, image[static_cast<std::size_t>(y) * width * 3 + sample]);
    }
  return ima;
}

TEST_F(FitsFileTest, WrittenCubeReadsBackBitForBit) {
  const int width = 9;
  const int height = 7;
  const std::vector<float> image = OddImage(width, height);
  const Bytes file = WriteFitsCube(image, width, height);
  EXPECT_EQ(file.size() % 2880, 0u);
  // Seven rows in pieces of three, so the last piece is a single row.
  const std::vector<float> rows = ReadFrame(file, 3);
  for (std::size_t index = 0; index < image.size(); ++index) {
    // Compares the raw bits and not by SameFloat, so a NaN must come back with its payload and the
    // smallest subnormal number without being flushed to zero.
    std::uint32_t written;
    std::uint32_t read;
    std::memcpy(&written, &image[index], 4);
    std::memcpy(&read, &rows[index], 4);
    EXPECT_EQ(read, written) << index;
  }
}

TEST_F(FitsFileTest, AstropyAndFitsverifyAcceptTheWrittenCube) {
  if (!PythonHasAstropy()) GTEST_SKIP() << "/usr/bin/python3 has no astropy and numpy";
  if (!FitsverifyPresent()) GTEST_SKIP() << "/usr/bin/fitsverify is missing";
  // The sizes differ in their padding: 1 by 1 has 12 bytes of data and needs 2868 more, while 240
  // by 4 has 11520, exactly four blocks, and needs none.
  for (const auto& [width, height] : std::vector<std::pair<int, int>>{{9, 7}, {1, 1}, {240, 4}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    const std::vector<float> image = OddImage(width, height);
    WriteFileBytes(Path("cube.fits"), WriteFitsCube(image, width, height));
    WriteFileBytes(Path("cube.ima"), ImaOf(image, width, height));
    // The script receives the cube and the plain copy of the same image and has to exit with
    // status 0. What it printed is shown if it does not.
    const RunResult checked = RunProgram(
        "/usr/bin/python3", {FITS_SCRIPTS_DIR "/check_fits_output.py", Path("cube.fits"), Path("cube.ima")}, folder_);
    EXPECT_EQ(checked.exitStatus, 0) << checked.output << checked.errors;
  }
}

// Tests the check itself: if the script accepted anything, the test before this one would prove
// nothing.
TEST_F(FitsFileTest, CheckScriptNoticesAChangedSample) {
  if (!PythonHasAstropy()) GTEST_SKIP() << "/usr/bin/python3 has no astropy and numpy";
  if (!FitsverifyPresent()) GTEST_SKIP() << "/usr/bin/fitsverify is missing";
  std::vector<float> image = OddImage(4, 3);
  WriteFileBytes(Path("cube.fits"), WriteFitsCube(image, 4, 3));
  // Changed after the cube was written and before the plain copy is, so the two files differ in
  // this one sample. Sample 5 is an ordinary number; adding 1 to the NaN at sample 0 would have
  // changed nothing that can be compared.
  image[5] += 1.0f;
  WriteFileBytes(Path("cube.ima"), ImaOf(image, 4, 3));
  const RunResult checked = RunProgram(
      "/usr/bin/python3", {FITS_SCRIPTS_DIR "/check_fits_output.py", Path("cube.fits"), Path("cube.ima")}, folder_);
  EXPECT_EQ(checked.exitStatus, 1);
  // The count is part of the expectation, so the script must have failed for the changed sample
  // and not because it could not run.
  EXPECT_NE(checked.errors.find("1 samples differ"), std::string::npos) << checked.errors;
}

}  // namespace
