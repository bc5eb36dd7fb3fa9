#include "tiff_format.h"

namespace {

constexpr std::uint16_t ShortType = 3;
constexpr std::uint16_t LongType = 4;
constexpr std::uint16_t RationalType = 5;
constexpr std::uint16_t EntryCount = 13;
constexpr std::uint32_t DirectoryOffset = 8;
constexpr std::uint32_t DirectoryBytes = 2 + EntryCount * 12 + 4;
constexpr std::uint32_t BitsOffset = DirectoryOffset + DirectoryBytes;  // three shorts
constexpr std::uint32_t XResolutionOffset = BitsOffset + 6;
constexpr std::uint32_t YResolutionOffset = XResolutionOffset + 8;
static_assert(YResolutionOffset + 8 == TiffPixelOffset);

constexpr std::int64_t SampleBytes = 2;

void AppendU16(std::vector<std::uint8_t>* bytes, std::uint16_t value) {
  bytes->push_back(static_cast<std::uint8_t>(value & 0xFF));
  bytes->push_back(static_cast<std::uint8_t>(value >> 8));
}

void AppendU32(std::vector<std::uint8_t>* bytes, std::uint32_t value) {
  AppendU16(bytes, static_cast<std::uint16_t>(value & 0xFFFF));
  AppendU16(bytes, static_cast<std::uint16_t>(value >> 16));
}

// A directory entry of one value; a short's value lies in the first two
// bytes of the value field.
void AppendEntry(std::vector<std::uint8_t>* bytes, std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                 std::uint32_t value) {
  AppendU16(bytes, tag);
  AppendU16(bytes, type);
  AppendU32(bytes, count);
  if (type == ShortType && count == 1) {
    AppendU16(bytes, static_cast<std::uint16_t>(value));
    AppendU16(bytes, 0);
  } else {
    AppendU32(bytes, value);
  }
}

std::int64_t PixelBytes(std::int32_t width, std::int32_t height) {
  return static_cast<std::int64_t>(width) * height * 3 * SampleBytes;
}

}  // namespace

bool TiffCanHold(std::int32_t width, std::int32_t height) {
  return width > 0 && height > 0 && TiffPixelOffset + PixelBytes(width, height) <= 0xFFFFFFFFLL;
}

std::vector<std::uint8_t> TiffRgb16Header(std::int32_t width, std::int32_t height) {
  std::vector<std::uint8_t> bytes = {'I', 'I', 42, 0};
  AppendU32(&bytes, DirectoryOffset);
  // Entries in ascending tag order, as readers expect.
  AppendU16(&bytes, EntryCount);
  AppendEntry(&bytes, 256, LongType, 1, static_cast<std::uint32_t>(width));   // ImageWidth
  AppendEntry(&bytes, 257, LongType, 1, static_cast<std::uint32_t>(height));  // ImageLength
  AppendEntry(&bytes, 258, ShortType, 3, BitsOffset);                         // BitsPerSample
  AppendEntry(&bytes, 259, ShortType, 1, 1);                                  // Compression: none
  AppendEntry(&bytes, 262, ShortType, 1, 2);                                  // PhotometricInterpretation: RGB
  AppendEntry(&bytes, 273, LongType, 1, TiffPixelOffset);                     // StripOffsets
  AppendEntry(&bytes, 277, ShortType, 1, 3);                                  // SamplesPerPixel
  AppendEntry(&bytes, 278, LongType, 1, static_cast<std::uint32_t>(height));  // RowsPerStrip
  AppendEntry(&bytes, 279, LongType, 1, static_cast<std::uint32_t>(PixelBytes(width, height)));  // StripByteCounts
  AppendEntry(&bytes, 282, RationalType, 1, XResolutionOffset);               // XResolution
  AppendEntry(&bytes, 283, RationalType, 1, YResolutionOffset);               // YResolution
  AppendEntry(&bytes, 284, ShortType, 1, 1);                                  // PlanarConfiguration: chunky
  AppendEntry(&bytes, 296, ShortType, 1, 2);                                  // ResolutionUnit: inch
  AppendU32(&bytes, 0);                                                       // no further directory
  for (int sample = 0; sample < 3; ++sample) AppendU16(&bytes, 16);
  for (int axis = 0; axis < 2; ++axis) {
    AppendU32(&bytes, 72);  // 72 pixels an inch
    AppendU32(&bytes, 1);
  }
  return bytes;
}
