#include "sky_files.h"

#include <cstdio>
#include <cstring>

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

std::uint32_t U32At(const ByteBuffer& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[offset + static_cast<std::size_t>(i)];
  return value;
}

float F32At(const ByteBuffer& bytes, std::size_t offset) {
  std::uint32_t bits = U32At(bytes, offset);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace

void MakeSkyImage(std::int32_t width, std::int32_t height, SkyImage* image) {
  image->width = width;
  image->height = height;
  image->samples.assign(3 * static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0.0f);
}

void AppendImaHeader(ByteBuffer* bytes, std::int32_t width, std::int32_t height) {
  bytes->push_back('I');
  bytes->push_back('M');
  bytes->push_back('A');
  AppendI32(bytes, width);
  AppendI32(bytes, height);
}

std::int64_t BmpRowPadding(std::int32_t width) { return width % 4; }

void AppendBmpHeader(ByteBuffer* bytes, std::int32_t width, std::int32_t height) {
  std::int64_t stride = 3 * static_cast<std::int64_t>(width) + BmpRowPadding(width);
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
  char card[FitsCardBytes + 1];
  if (value.empty()) {
    std::snprintf(card, sizeof card, "%-80s", keyword);
  } else {
    std::snprintf(card, sizeof card, "%-8s= %-70s", keyword, value.c_str());
  }
  bytes->insert(bytes->end(), card, card + FitsCardBytes);
}

void AppendFitsNumberCard(ByteBuffer* bytes, const char* keyword, long long value) {
  char text[32];
  std::snprintf(text, sizeof text, "%20lld", value);
  AppendFitsCard(bytes, keyword, text);
}

constexpr std::int32_t FitsUnsignedZero = 32768;

}  // namespace

void AppendFitsHeader(ByteBuffer* bytes, std::int32_t width, std::int32_t height, int planes,
                      const std::string& pattern, const FitsCards& moreCards) {
  std::size_t start = bytes->size();
  AppendFitsCard(bytes, "SIMPLE", std::string(19, ' ') + "T");
  AppendFitsNumberCard(bytes, "BITPIX", 16);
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
  AppendFitsCard(bytes, "END", "");
  std::int64_t headerBytes = static_cast<std::int64_t>(bytes->size() - start);
  bytes->insert(bytes->end(), static_cast<std::size_t>(FitsDataPaddingBytes(headerBytes)), ' ');
}

void AppendFitsSample(ByteBuffer* bytes, float value) {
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
  char colour = pattern[static_cast<std::size_t>(2 * (s & 1) + (x & 1))];
  return colour == 'R' ? 2 : colour == 'G' ? 1 : 0;
}

bool WriteWholeFile(const std::string& path, const ByteBuffer& bytes) {
  std::string temporary = path + ".part";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) return false;
  bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  bool closed = std::fclose(file) == 0;
  if (!written || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

bool ReadWholeFile(const std::string& path, ByteBuffer* bytes) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  bytes->clear();
  std::uint8_t block[1 << 16];
  std::size_t got = 0;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0) bytes->insert(bytes->end(), block, block + got);
  bool failed = std::ferror(file) != 0;
  std::fclose(file);
  return !failed;
}

bool ReadImaFile(const std::string& path, SkyImage* image) {
  ByteBuffer bytes;
  if (!ReadWholeFile(path, &bytes) || bytes.size() < 11) return false;
  std::int32_t width = static_cast<std::int32_t>(U32At(bytes, 3));
  std::int32_t height = static_cast<std::int32_t>(U32At(bytes, 7));
  if (width < 0 || height < 0) return false;
  // Both sizes are below 2^31, so the product of three fits in 64 bits.
  std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  if (pixels > (bytes.size() - 11) / 12) return false;
  MakeSkyImage(width, height, image);
  std::size_t offset = 11;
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
