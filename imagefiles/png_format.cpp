/*
 * Builds the pieces of a PNG file in memory and leaves writing them to the caller. The pieces
 * belong in one order: PngHeader, a PngRowChunk for each row from the top, then PngEnd. The IDAT
 * chunks together form a single zlib stream, so the caller carries the Adler-32 from row to row
 * and marks the first and last rows.
 */
#include "png_format.h"

#include <array>

namespace {

constexpr std::size_t StoredBlockBytes = 65535;
constexpr std::int64_t LongestChunk = 0x7FFFFFFF;

void AppendBigEndianU32(std::vector<std::uint8_t>* bytes, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes->push_back(static_cast<std::uint8_t>(value >> shift));
}

// Length, type, data, and the CRC-32 of type and data.
std::vector<std::uint8_t> Chunk(const char type[4], const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> chunk;
  // The 12 extra bytes are the length, the type and the CRC, 4 each.
  chunk.reserve(data.size() + 12);
  AppendBigEndianU32(&chunk, static_cast<std::uint32_t>(data.size()));
  chunk.insert(chunk.end(), type, type + 4);
  chunk.insert(chunk.end(), data.begin(), data.end());
  // The arguments are evaluated before the append grows the vector, so the CRC covers type and
  // data and skips the 4 length bytes.
  AppendBigEndianU32(&chunk, PngCrc32(0, chunk.data() + 4, chunk.size() - 4));
  return chunk;
}

// Rounds up: 65535 bytes take one block, 65536 take two.
std::size_t StoredBlocks(std::size_t bytes) { return (bytes + StoredBlockBytes - 1) / StoredBlockBytes; }

const std::array<std::uint32_t, 256>& CrcTable() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> entries{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      // Eight single-bit steps are folded into each entry, which lets PngCrc32 advance a whole
      // byte per lookup.
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[n] = c;
    }
    return entries;
  }();
  return table;
}

}  // namespace

bool PngCanHold(std::int32_t width, std::int32_t height) {
  if (width <= 0 || height <= 0) return false;
  const std::int64_t raw = std::int64_t{width} * 3 + 1;
  // Counts the worst case, a row both first and last: 5 header bytes per block, 2 for the zlib
  // header and 4 for the Adler-32. Width 21845 gives raw 65536, two blocks, and 65536 + 10 + 6 =
  // 65552.
  const std::int64_t chunk = raw + 5 * static_cast<std::int64_t>(StoredBlocks(static_cast<std::size_t>(raw))) + 6;
  return chunk <= LongestChunk;
}

std::uint32_t PngCrc32(std::uint32_t crc, const std::uint8_t* bytes, std::size_t count) {
  const std::array<std::uint32_t, 256>& table = CrcTable();
  // Undoes the inversion applied on return, so a previous result resumes where it stopped and 0
  // starts from all ones.
  std::uint32_t c = crc ^ 0xFFFFFFFFu;
  for (std::size_t n = 0; n < count; ++n) c = table[(c ^ bytes[n]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::uint32_t Adler32(std::uint32_t adler, const std::uint8_t* bytes, std::size_t count) {
  constexpr std::uint32_t Modulus = 65521;
  // 5552 bytes is the most that can be summed before the sums overflow 32 bits.
  constexpr std::size_t Run = 5552;
  // The low half is the sum of the bytes, the high half the sum of those sums. Starting from 1,
  // the single byte 97 makes both 98, hence 0x00620062.
  std::uint32_t a = adler & 0xFFFF;
  std::uint32_t b = adler >> 16;
  while (count > 0) {
    const std::size_t run = count < Run ? count : Run;
    for (std::size_t n = 0; n < run; ++n) {
      a += bytes[n];
      b += a;
    }
    a %= Modulus;
    b %= Modulus;
    bytes += run;
    count -= run;
  }
  return (b << 16) | a;
}

std::vector<std::uint8_t> PngHeader(std::int32_t width, std::int32_t height) {
  std::vector<std::uint8_t> bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> fields;
  AppendBigEndianU32(&fields, static_cast<std::uint32_t>(width));
  AppendBigEndianU32(&fields, static_cast<std::uint32_t>(height));
  // 8 bits a sample, colour type 2 (RGB), deflate, the adaptive filters, no interlace.
  fields.insert(fields.end(), {8, 2, 0, 0, 0});
  const std::vector<std::uint8_t> header = Chunk("IHDR", fields);
  bytes.insert(bytes.end(), header.begin(), header.end());
  return bytes;
}

std::vector<std::uint8_t> PngRowChunk(const std::vector<std::uint8_t>& raw, bool first, bool last,
                                      std::uint32_t adler) {
  std::vector<std::uint8_t> data;
  data.reserve(raw.size() + 5 * StoredBlocks(raw.size()) + 6);
  // The zlib header: deflate with a 32 KiB window, no dictionary, the check bits.
  if (first) data.insert(data.end(), {0x78, 0x01});
  for (std::size_t at = 0; at < raw.size(); at += StoredBlockBytes) {
    const std::size_t length = raw.size() - at < StoredBlockBytes ? raw.size() - at : StoredBlockBytes;
    // Only the last block of the last row may be final; a decoder stops at that bit and would drop
    // any rows after it.
    const bool final = last && at + length == raw.size();
    data.push_back(final ? 1 : 0);  // BFINAL, BTYPE 00: stored
    data.push_back(static_cast<std::uint8_t>(length & 0xFF));
    data.push_back(static_cast<std::uint8_t>(length >> 8));
    // The length is repeated as its one's complement, low byte first, which decoders check: length
    // 7 is stored as 07 00 F8 FF.
    data.push_back(static_cast<std::uint8_t>(~length & 0xFF));
    data.push_back(static_cast<std::uint8_t>((~length >> 8) & 0xFF));
    data.insert(data.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
                raw.begin() + static_cast<std::ptrdiff_t>(at + length));
  }
  // Big-endian, unlike the block lengths above.
  if (last) AppendBigEndianU32(&data, adler);
  return Chunk("IDAT", data);
}

std::vector<std::uint8_t> PngEnd() { return Chunk("IEND", {}); }
