/*
 * Builds the bytes of IMA, BMP, FITS and DNG files in memory and reads IMA files back into planar
 * images. A file is put together in one ByteBuffer: its header first, then its samples, then, for
 * FITS, the zeros that fill the last block, and WriteWholeFile puts the buffer on disk. The buffer
 * is the only state passed between these steps. DNG offsets and the FITS data padding count from
 * the buffer's first byte, so a buffer should hold a single file.
 */
#include "sky_files.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "fits_format.h"

namespace {

void AppendU16(ByteBuffer* bytes, std::uint16_t value) {
  bytes->push_back(static_cast<std::uint8_t>(value & 0xFF));
  bytes->push_back(static_cast<std::uint8_t>(value >> 8));
}

void AppendU32(ByteBuffer* bytes, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) bytes->push_back(static_cast<std::uint8_t>(value >> shift));
}

void AppendI32(ByteBuffer* bytes, std::int32_t value) { AppendU32(bytes, static_cast<std::uint32_t>(value)); }

// Folds the bytes in from the highest to the lowest, so 01 02 00 00 gives 513 whatever the
// machine's byte order. There is no bounds check: the caller makes sure that offset + 4 is within
// the buffer.
std::uint32_t U32At(const ByteBuffer& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[offset + static_cast<std::size_t>(i)];
  return value;
}

float F32At(const ByteBuffer& bytes, std::size_t offset) {
  std::uint32_t bits = U32At(bytes, offset);
  float value;
  // Copying the bits reinterprets them as a float without breaking the aliasing rules that a
  // pointer cast would.
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace

void MakeSkyImage(std::int32_t width, std::int32_t height, SkyImage* image) {
  image->width = width;
  image->height = height;
  // The sizes are widened before they are multiplied, so a large image does not overflow 32 bits.
  // assign also clears whatever a reused image held.
  image->samples.assign(3 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0.0f);
}

void AppendImaHeader(ByteBuffer* bytes, std::int32_t width, std::int32_t height) {
  bytes->push_back('I');
  bytes->push_back('M');
  bytes->push_back('A');
  AppendI32(bytes, width);
  AppendI32(bytes, height);
}

// A row takes 3 * width bytes and must end on a multiple of 4. Since 3 * width + width is such a
// multiple, the remainder of width by 4 is exactly the padding: width 5 gives 15 + 1 = 16 bytes.
std::int64_t BmpRowPadding(std::int32_t width) { return width % 4; }

void AppendBmpHeader(ByteBuffer* bytes, std::int32_t width, std::int32_t height) {
  std::int64_t stride = 3 * static_cast<std::int64_t>(width) + BmpRowPadding(width);
  // Size of the pixel data alone, padding included: 5 by 2 pixels give 16 * 2 = 32 bytes, and so a
  // file size of 86 with the 54 header bytes.
  std::uint32_t imageBytes = static_cast<std::uint32_t>(stride * height);
  bytes->push_back('B');
  bytes->push_back('M');
  AppendU32(bytes, 54 + imageBytes);
  AppendU16(bytes, 0);
  AppendU16(bytes, 0);
  AppendU32(bytes, 54);
  AppendU32(bytes, 40);
  AppendI32(bytes, width);
  AppendI32(bytes, height);
  AppendU16(bytes, 1);
  AppendU16(bytes, 24);
  AppendU32(bytes, 0);
  AppendU32(bytes, imageBytes);
  AppendI32(bytes, 4724);
  AppendI32(bytes, 4724);
  AppendU32(bytes, 0);
  AppendU32(bytes, 0);
}

void AppendLittleEndianFloat(ByteBuffer* bytes, float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  AppendU32(bytes, bits);
}

namespace {

// A card of keyword, value indicator and value, blank-padded to 80 bytes.
void AppendFitsCard(ByteBuffer* bytes, const char* keyword, const std::string& value) {
  // One byte more than a card, for the terminating null that snprintf writes; only the 80 bytes
  // before it are copied out.
  char card[FitsCardBytes + 1];
  if (value.empty()) {
    std::snprintf(card, sizeof card, "%-80s", keyword);
  } else {
    // 8 characters of keyword, 2 of value indicator and 70 of value make 80. Longer text is cut by
    // snprintf, so a card cannot push the following ones out of step.
    std::snprintf(card, sizeof card, "%-8s= %-70s", keyword, value.c_str());
  }
  bytes->insert(bytes->end(), card, card + FitsCardBytes);
}

void AppendFitsNumberCard(ByteBuffer* bytes, const char* keyword, long long value) {
  char text[32];
  // Right-aligned in 20 characters after the 10 of keyword and indicator, so the last digit falls
  // in column 30, as the FITS fixed format wants.
  std::snprintf(text, sizeof text, "%20lld", value);
  AppendFitsCard(bytes, keyword, text);
}

// FITS 16-bit samples are signed. Unsigned ones are stored less this offset, which the BZERO card
// tells readers to add back.
constexpr std::int32_t FitsUnsignedZero = 32768;

}  // namespace

void AppendFitsHeader(ByteBuffer* bytes, std::int32_t width, std::int32_t height, int planes,
                      const std::string& pattern, const FitsCards& moreCards) {
  // The header's length is measured from here, so its padding does not depend on what the buffer
  // already held.
  std::size_t start = bytes->size();
  // 19 blanks and the T put the logical value in column 30, like the last digit of the numbers.
  AppendFitsCard(bytes, "SIMPLE", std::string(19, ' ') + "T");
  AppendFitsNumberCard(bytes, "BITPIX", 16);
  // A single plane is declared with two axes and gets no NAXIS3 card; the number of axes and the
  // NAXISn cards must agree.
  AppendFitsNumberCard(bytes, "NAXIS", planes == 1 ? 2 : 3);
  AppendFitsNumberCard(bytes, "NAXIS1", width);
  AppendFitsNumberCard(bytes, "NAXIS2", height);
  if (planes != 1) AppendFitsNumberCard(bytes, "NAXIS3", planes);
  AppendFitsNumberCard(bytes, "BZERO", FitsUnsignedZero);
  AppendFitsNumberCard(bytes, "BSCALE", 1);
  if (!pattern.empty()) {
    AppendFitsCard(bytes, "BAYERPAT", "'" + pattern + "'");
    AppendFitsNumberCard(bytes, "XBAYROFF", 0);
    AppendFitsNumberCard(bytes, "YBAYROFF", 0);
  }
  for (const auto& [keyword, value] : moreCards) AppendFitsCard(bytes, keyword.c_str(), value);
  // The empty value selects the form without the value indicator, which END must not have.
  AppendFitsCard(bytes, "END", "");
  std::int64_t headerBytes = static_cast<std::int64_t>(bytes->size() - start);
  // A header is completed with blanks, whereas the data is completed with zeros. A mosaic without
  // extra cards has 11 cards, 880 bytes, and gets 2000 blanks to reach 2880.
  bytes->insert(bytes->end(), static_cast<std::size_t>(FitsDataPaddingBytes(headerBytes)), ' ');
}

void AppendFitsSample(ByteBuffer* bytes, float value) {
  // The fraction is dropped, then the offset taken off: 0 is stored as -32768 (bytes 80 00) and
  // 65535 as 32767 (bytes 7F FF). Values outside that range do not fit the 16 bits.
  std::int32_t stored = static_cast<std::int32_t>(value) - FitsUnsignedZero;
  std::uint16_t bits = static_cast<std::uint16_t>(stored);
  bytes->push_back(static_cast<std::uint8_t>(bits >> 8));
  bytes->push_back(static_cast<std::uint8_t>(bits & 0xFF));
}

void AppendFitsPadding(ByteBuffer* bytes) {
  // The header is whole blocks, so the data's own length decides the padding.
  std::int64_t dataBytes = static_cast<std::int64_t>(bytes->size()) % FitsBlockBytes;
  bytes->insert(bytes->end(), static_cast<std::size_t>(FitsDataPaddingBytes(dataBytes)), 0);
}

int MosaicPlane(const std::string& pattern, std::int32_t x, std::int32_t s) {
  // The low bits of row and column pick one of the four letters, row first: for "GRBG", x = 4 and
  // s = 3 give index 2, a B, hence plane 0. The pattern must have at least four letters.
  char colour = pattern[static_cast<std::size_t>(2 * (s & 1) + (x & 1))];
  return colour == 'R' ? 2 : colour == 'G' ? 1 : 0;
}

// The final name is touched only by the rename, after every byte was written and the file closed,
// so a failed write leaves any earlier file of that name as it was.
bool WriteWholeFile(const std::string& path, const ByteBuffer& bytes) {
  std::string temporary = path + ".part";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) return false;
  bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Buffered bytes may reach the disk only at the close, so a full disk can show up here rather
  // than in fwrite.
  bool closed = std::fclose(file) == 0;
  if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

// When the file cannot be opened the buffer keeps its former contents; after a read error it holds
// the part read so far.
bool ReadWholeFile(const std::string& path, ByteBuffer* bytes) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  bytes->clear();
  std::uint8_t block[1 << 16];
  std::size_t got = 0;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) bytes->insert(bytes->end(), block, block + got);
  // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  return !failed;
}

bool ReadImaFile(const std::string& path, SkyImage* image) {
  ByteBuffer bytes;
  // 11 bytes are the three letters and the two 4-byte sizes, which start at offsets 3 and 7.
  if (!ReadWholeFile(path, &bytes) || bytes.size() < 11) return false;
  std::int32_t width = static_cast<std::int32_t>(U32At(bytes, 3));
  std::int32_t height = static_cast<std::int32_t>(U32At(bytes, 7));
  if (width < 0 || height < 0) return false;
  // Both sizes are below 2^31, so the product of three fits in 64 bits.
  std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  // Each pixel takes three 4-byte floats. Dividing the available bytes, rather than multiplying
  // the pixels, cannot overflow, and the check comes before the image is allocated, so a false
  // size costs no memory.
  if (pixels > (bytes.size() - 11) / 12) return false;
  MakeSkyImage(width, height, image);
  std::size_t offset = 11;
  // The file holds rows from the bottom up with the three planes interleaved per pixel, while the
  // image keeps each plane apart with y = 0 at the top; SkyIndex does the rearranging.
  for (std::int32_t y = height - 1; y >= 0; --y) {
    for (std::int32_t x = 0; x < width; ++x) {
      for (int p = 0; p < 3; ++p) {
        image->samples[SkyIndex(*image, p, x, y)] = F32At(bytes, offset);
        offset += 4;
      }
    }
  }
  return true;
}

std::string MosaicPatternOf(const std::string& format) {
  std::string pattern;
  for (const char* prefix : {"bayer-", "dng-"}) {
    if (format.rfind(prefix, 0) == 0) pattern = format.substr(std::strlen(prefix));
  }
  // toupper is undefined for negative values, hence the passage through unsigned char.
  for (char& letter : pattern) letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  return pattern;
}

namespace {

// TIFF field types.
constexpr std::uint16_t TiffByte = 1;
constexpr std::uint16_t TiffAscii = 2;
constexpr std::uint16_t TiffShort = 3;
constexpr std::uint16_t TiffLong = 4;
constexpr std::uint16_t TiffRational = 5;
constexpr std::uint16_t TiffSignedRational = 10;

// A tag's value as its bytes; values longer than 4 bytes go after the IFD.
struct TiffEntry {
  std::uint16_t tag = 0;
  std::uint16_t type = 0;
  // Number of elements of the type, not of bytes: two shorts count 2 and take 4 bytes.
  std::uint32_t count = 0;
  ByteBuffer value;
};

TiffEntry ShortsEntry(std::uint16_t tag, std::initializer_list<std::uint16_t> values) {
  TiffEntry entry{tag, TiffShort, static_cast<std::uint32_t>(values.size()), {}};
  for (std::uint16_t v : values) AppendU16(&entry.value, v);
  return entry;
}

TiffEntry LongsEntry(std::uint16_t tag, std::initializer_list<std::uint32_t> values) {
  TiffEntry entry{tag, TiffLong, static_cast<std::uint32_t>(values.size()), {}};
  for (std::uint32_t v : values) AppendU32(&entry.value, v);
  return entry;
}

TiffEntry BytesEntry(std::uint16_t tag, std::initializer_list<std::uint8_t> values) {
  return TiffEntry{tag, TiffByte, static_cast<std::uint32_t>(values.size()), ByteBuffer(values)};
}

TiffEntry AsciiEntry(std::uint16_t tag, const std::string& text) {
  ByteBuffer value(text.begin(), text.end());
  // TIFF text ends with a null that is part of the count: "skygen" counts 7.
  value.push_back(0);
  return TiffEntry{tag, TiffAscii, static_cast<std::uint32_t>(value.size()), value};
}

// Takes numerators and denominators in turn, so 18 numbers make 9 fractions of 8 bytes each.
TiffEntry RationalEntry(std::uint16_t tag, std::uint16_t type, std::initializer_list<std::int32_t> pairs) {
  TiffEntry entry{tag, type, static_cast<std::uint32_t>(pairs.size() / 2), {}};
  for (std::int32_t v : pairs) AppendI32(&entry.value, v);
  return entry;
}

// An IFD at the end of bytes, its long values right after it; the entries
// sorted by tag. Returns the IFD's offset.
std::uint32_t AppendIfd(ByteBuffer* bytes, std::vector<TiffEntry> entries) {
  // TIFF requires the entries of an IFD in ascending tag order.
  std::sort(entries.begin(), entries.end(), [](const TiffEntry& a, const TiffEntry& b) { return a.tag < b.tag; });
  const std::uint32_t start = static_cast<std::uint32_t>(bytes->size());
  // Where the long values will start: after the 2-byte entry count, 12 bytes per entry and the
  // 4-byte link to a next IFD. With 3 entries at offset 8 that is 8 + 2 + 36 + 4 = 50.
  std::uint32_t extra = start + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;
  ByteBuffer tail;
  AppendU16(bytes, static_cast<std::uint16_t>(entries.size()));
  for (const TiffEntry& entry : entries) {
    AppendU16(bytes, entry.tag);
    AppendU16(bytes, entry.type);
    AppendU32(bytes, entry.count);
    if (entry.value.size() <= 4) {
      ByteBuffer inline4 = entry.value;
      // Short values sit in the offset field itself, at its first bytes, with zeros after them.
      inline4.resize(4, 0);
      bytes->insert(bytes->end(), inline4.begin(), inline4.end());
    } else {
      AppendU32(bytes, extra + static_cast<std::uint32_t>(tail.size()));
      tail.insert(tail.end(), entry.value.begin(), entry.value.end());
      // Keeps the next value, and whatever follows the IFD, at an even offset, as TIFF asks.
      if (tail.size() % 2 == 1) tail.push_back(0);
    }
  }
  // A next-IFD offset of zero ends the chain.
  AppendU32(bytes, 0);
  bytes->insert(bytes->end(), tail.begin(), tail.end());
  return start;
}

// The exposure as a fraction of whole microseconds.
TiffEntry ExposureEntry(double seconds) {
  // Half a second becomes 500000 / 1000000. The numerator is a 32-bit signed number, which holds
  // up to about 2147 seconds.
  return RationalEntry(33434, TiffRational, {static_cast<std::int32_t>(std::lround(seconds * 1e6)), 1000000});
}

}  // namespace

// Little-endian TIFF: the header, the EXIF IFD (exposure, ISO, date), then
// IFD 0 with the image's and the DNG's tags, then the photosites.
void AppendDngHeader(ByteBuffer* bytes, const DngFrame& frame) {
  // Built in a buffer of its own because TIFF offsets count from the header's first byte.
  ByteBuffer dng = {'I', 'I', 42, 0};
  AppendU32(&dng, 0);  // IFD 0's offset, set below
  // Written before IFD 0, which has to name its offset.
  const std::uint32_t exif = AppendIfd(&dng, {ExposureEntry(frame.exposureSeconds), ShortsEntry(34855, {frame.iso}),
                                              AsciiEntry(36867, frame.dateTimeOriginal)});
  const std::uint32_t rawWidth = static_cast<std::uint32_t>(frame.width + frame.marginLeft);
  const std::uint32_t rawHeight = static_cast<std::uint32_t>(frame.height + frame.marginTop);
  const std::uint32_t top = static_cast<std::uint32_t>(frame.marginTop);
  const std::uint32_t left = static_cast<std::uint32_t>(frame.marginLeft);
  const std::uint32_t black = frame.blackLevel;
  // IFD 0's size does not depend on the strip's offset: written once with 0,
  // then again with the offset of the bytes that follow it.
  std::uint32_t stripOffset = 0;
  for (int pass = 0; pass < 2; ++pass) {
    // Each pass starts again from the header and the EXIF IFD, so nothing of the first trial
    // remains in the second.
    ByteBuffer ifd = dng;
    const std::uint32_t ifdOffset = static_cast<std::uint32_t>(ifd.size());
    AppendIfd(&ifd, {LongsEntry(254, {0}), LongsEntry(256, {rawWidth}), LongsEntry(257, {rawHeight}),
                     ShortsEntry(258, {16}), ShortsEntry(259, {1}), ShortsEntry(262, {32803}),
                     AsciiEntry(271, "skygen"), AsciiEntry(272, "sample camera"), LongsEntry(273, {stripOffset}),
                     ShortsEntry(274, {1}), ShortsEntry(277, {1}), LongsEntry(278, {rawHeight}),
                     LongsEntry(279, {rawWidth * rawHeight * 2}), ShortsEntry(284, {1}),
                     ShortsEntry(33421, {2, 2}),
                     BytesEntry(33422, {frame.cfa[0][0], frame.cfa[0][1], frame.cfa[1][0], frame.cfa[1][1]}),
                     LongsEntry(34665, {exif}), BytesEntry(50706, {1, 4, 0, 0}), BytesEntry(50707, {1, 1, 0, 0}),
                     AsciiEntry(50708, "skygen sample camera"), BytesEntry(50710, {0, 1, 2}),
                     ShortsEntry(50711, {1}), ShortsEntry(50713, {2, 2}),
                     LongsEntry(50714, {black, black, black, black}), LongsEntry(50717, {frame.whiteLevel}),
                     RationalEntry(50721, TiffSignedRational,
                                   {10000, 10000, 0, 10000, 0, 10000, 0, 10000, 10000, 10000, 0, 10000, 0, 10000,
                                    0, 10000, 10000, 10000}),
                     ShortsEntry(50778, {21}), LongsEntry(50829, {top, left, rawHeight, rawWidth})});
    // Fills the little-endian offset left as 0 in bytes 4 to 7 of the header.
    for (int k = 0; k < 4; ++k) ifd[static_cast<std::size_t>(4 + k)] = static_cast<std::uint8_t>(ifdOffset >> (8 * k));
    // The photosites follow directly, so the strip starts where the tags end. Both passes find the
    // same value, and the second has it written in its tags.
    stripOffset = static_cast<std::uint32_t>(ifd.size());
    if (pass == 1) dng = ifd;
  }
  bytes->insert(bytes->end(), dng.begin(), dng.end());
}

void AppendDngPhotosite(ByteBuffer* bytes, std::uint16_t value) { AppendU16(bytes, value); }
