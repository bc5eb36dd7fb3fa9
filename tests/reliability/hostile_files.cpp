/*
 * Builds BMP and IMA files in memory as Bytes, then derives bent variants from them. Pixels are
 * filled in sample by sample, encoded, and returned as complete files. The editing functions take
 * such a file and return a changed one, so edits can be chained and one base file serves many
 * cases. Nothing here touches the disk.
 */
#include "hostile_files.h"

Bytes PlainBmp(std::int32_t width, std::int32_t height, int base) {
  BmpPixels image = MakeBmpPixels(width, height);
  for (int p = 0; p < 3; ++p) {
    for (std::int32_t x = 0; x < width; ++x) {
      for (std::int32_t y = 0; y < height; ++y) {
        // Each axis and plane has its own step, so swapped axes or planes show up. With base 100,
        // plane 2 at (3, 2) holds 60 + 14 + 6 + 100 = 180.
        BmpSample(&image, p, x, y) = static_cast<std::uint8_t>((x * 20 + y * 7 + p * 3 + base) % 256);
      }
    }
  }
  return EncodeBmp(image);
}

Bytes BmpWithInfoHeader(std::uint32_t infoSize, std::int32_t width, std::int32_t height, bool topDown) {
  const Bytes plain = PlainBmp(width, height, 0);
  // The pixel data follows the 14-byte file header and the information header: 40 gives 54, 124
  // gives 138.
  const std::uint32_t offset = 14 + infoSize;
  Bytes out = {'B', 'M'};
  AppendU32(&out, offset + static_cast<std::uint32_t>(plain.size() - 54));
  AppendU32(&out, 0);
  AppendU32(&out, offset);
  // The 40-byte core of the information header, then zeros up to its size.
  for (std::size_t i = 14; i < 54; ++i) out.push_back(plain[i]);
  // The copied core still carries the size 40 of the plain file.
  out = WithU32(out, 14, infoSize);
  // A negative height marks a BMP as top-down.
  if (topDown) out = WithU32(out, 22, static_cast<std::uint32_t>(-height));
  while (out.size() < offset) out.push_back(0);
  // Only matters for infoSize below 40: 12 gives offset 26, so the 54 bytes written so far are cut
  // to 26.
  out.resize(offset);
  // Taken from the encoded size, so row padding is included; height must not be zero.
  const std::size_t stride = (plain.size() - 54) / static_cast<std::size_t>(height);
  for (std::int32_t r = 0; r < height; ++r) {
    // Bottom-up files store row height - 1 first; top-down files row 0.
    const std::int32_t storedRow = topDown ? height - 1 - r : r;
    // With height 3 and topDown, the first row written is stored row 2, which is the image's top
    // row.
    const std::size_t from = 54 + static_cast<std::size_t>(storedRow) * stride;
    out.insert(out.end(), plain.begin() + static_cast<std::ptrdiff_t>(from),
               plain.begin() + static_cast<std::ptrdiff_t>(from + stride));
  }
  return out;
}

Bytes UniformIma(std::int32_t width, std::int32_t height, float value) {
  ImaPixels image = MakeImaPixels(width, height);
  for (float& sample : image.samples) sample = value;
  return EncodeIma(image);
}

Bytes ImaRow(const std::vector<float>& values) {
  ImaPixels image = MakeImaPixels(static_cast<std::int32_t>(values.size()), 1);
  for (int p = 0; p < 3; ++p) {
    for (std::size_t x = 0; x < values.size(); ++x) ImaSample(&image, p, static_cast<std::int32_t>(x), 0) = values[x];
  }
  return EncodeIma(image);
}

// Low byte first; at() throws when the field would run past the end.
Bytes WithU16(Bytes bytes, std::size_t offset, std::uint16_t value) {
  bytes.at(offset) = static_cast<std::uint8_t>(value);
  bytes.at(offset + 1) = static_cast<std::uint8_t>(value >> 8);
  return bytes;
}

Bytes WithU32(Bytes bytes, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
  return bytes;
}

// count must not exceed the size, since the iterator arithmetic is unchecked.
Bytes FirstBytes(const Bytes& bytes, std::size_t count) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

Bytes WithoutLastBytes(const Bytes& bytes, std::size_t count) {
  return Bytes(bytes.begin(), bytes.end() - static_cast<std::ptrdiff_t>(count));
}

Bytes TextBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string Repeated(const std::string& line, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += line + "\n";
  return text;
}
