// PNG, written only: an 8-bit RGB picture that every viewer and web page
// opens. The pixels go through the zlib stream in stored (uncompressed)
// deflate blocks, so no compressor is needed: each row, its filter byte 0
// first, is one IDAT chunk of blocks of at most 65535 bytes; the stream's
// Adler-32 ends the last one, and every chunk carries its CRC-32.
#pragma once

#include "file_handles.h"

#include <cstdint>
#include <vector>

// False when a row's chunk would not fit the format's 31-bit chunk length.
bool PngCanHold(std::int32_t width, std::int32_t height);

// CRC-32 of the chunks (polynomial 0xEDB88320, reflected), continued from
// crc (0 to begin).
std::uint32_t PngCrc32(std::uint32_t crc, const std::uint8_t* bytes, std::size_t count);

// Adler-32 of the zlib stream, continued from adler (1 to begin).
std::uint32_t Adler32(std::uint32_t adler, const std::uint8_t* bytes, std::size_t count);

// The signature and the IHDR chunk of a width x height picture.
std::vector<std::uint8_t> PngHeader(std::int32_t width, std::int32_t height);

// The IDAT chunk of one row: raw holds the filter byte and the row's bytes;
// first and last say where the row lies in the stream; adler is the stream's
// Adler-32 up to and including this row.
std::vector<std::uint8_t> PngRowChunk(const std::vector<std::uint8_t>& raw, bool first, bool last,
                                      std::uint32_t adler);

// The IEND chunk.
std::vector<std::uint8_t> PngEnd();

// Appends a width x height picture to a begun replacing file, which the
// caller finishes or abandons. fillRow(y, bytes) puts image row y's
// 3 * width bytes (red, green, blue per pixel) at bytes. False when the
// picture cannot be held or a write fails.
template <typename FillRow>
bool AppendPngRgb8(ReplacingFile* file, std::int32_t width, std::int32_t height, const FillRow& fillRow) {
  if (!PngCanHold(width, height)) return false;
  const auto append = [file](const std::vector<std::uint8_t>& bytes) {
    return AppendToReplacingFile(file, bytes.data(), bytes.size());
  };
  if (!append(PngHeader(width, height))) return false;
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(width) * 3 + 1, 0);
  std::uint32_t adler = 1;
  for (std::int32_t y = 0; y < height; ++y) {
    fillRow(y, raw.data() + 1);
    adler = Adler32(adler, raw.data(), raw.size());
    if (!append(PngRowChunk(raw, y == 0, y == height - 1, adler))) return false;
  }
  return append(PngEnd());
}
