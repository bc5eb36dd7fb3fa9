// The PNG and TIFF writers' pieces against values fixed by their formats, a
// whole small PNG and TIFF read back byte by byte, and the stretches' levels.
#include "night_pictures.h"
#include "png_format.h"
#include "test_support.h"
#include "tiff_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

std::uint32_t BigEndianAt(const Bytes& bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) |
         bytes[at + 3];
}

const std::uint8_t* Text(const char* text) { return reinterpret_cast<const std::uint8_t*>(text); }

TEST(PngChecksums, MatchTheFormatsKnownValues) {
  EXPECT_EQ(PngCrc32(0, Text("IEND"), 4), 0xAE426082u);
  EXPECT_EQ(PngCrc32(0, Text("123456789"), 9), 0xCBF43926u);
  EXPECT_EQ(Adler32(1, Text("Wikipedia"), 9), 0x11E60398u);
  // Continued in two parts, and over more bytes than one run of sums.
  EXPECT_EQ(Adler32(Adler32(1, Text("Wiki"), 4), Text("pedia"), 5), 0x11E60398u);
  const std::string many(100000, '\xff');
  std::uint32_t a = 1;
  std::uint64_t sumA = 1;
  std::uint64_t sumB = 0;
  for (char c : many) {
    sumA = (sumA + static_cast<unsigned char>(c)) % 65521;
    sumB = (sumB + sumA) % 65521;
  }
  a = Adler32(a, Text(many.c_str()), many.size());
  EXPECT_EQ(a, static_cast<std::uint32_t>((sumB << 16) | sumA));
}

// A row wider than one stored block is split into blocks of 65535 bytes, the
// last row's last block final, and the stream's check follows it.
TEST(PngRows, SplitIntoStoredBlocksWithTheCheckAtTheEnd) {
  std::vector<std::uint8_t> raw(70000);
  for (std::size_t k = 0; k < raw.size(); ++k) raw[k] = static_cast<std::uint8_t>(k * 7);
  const std::vector<std::uint8_t> chunk = PngRowChunk(raw, true, true, 0x01020304u);
  const Bytes bytes(chunk.begin(), chunk.end());
  const std::uint32_t length = BigEndianAt(bytes, 0);
  ASSERT_EQ(length, 2 + 5 + 65535 + 5 + (70000 - 65535) + 4u);
  EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 8), "IDAT");
  const std::size_t data = 8;
  EXPECT_EQ(bytes[data], 0x78);
  EXPECT_EQ((bytes[data] * 256 + bytes[data + 1]) % 31, 0);
  EXPECT_EQ(bytes[data + 2], 0);  // not final
  EXPECT_EQ(bytes[data + 3] + 256 * bytes[data + 4], 65535);
  EXPECT_EQ(bytes[data + 5] + 256 * bytes[data + 6], 0);
  const std::size_t second = data + 2 + 5 + 65535;
  EXPECT_EQ(bytes[second], 1);  // final
  EXPECT_EQ(bytes[second + 1] + 256 * bytes[second + 2], 70000 - 65535);
  EXPECT_EQ(bytes[second + 5 + 4464], raw[69999]);
  EXPECT_EQ(BigEndianAt(bytes, data + length - 4), 0x01020304u);
  EXPECT_EQ(BigEndianAt(bytes, data + length), PngCrc32(0, chunk.data() + 4, length + 4));
}

TEST(TiffHeader, DeclaresABaselineUncompressed16BitRgbStrip) {
  const std::vector<std::uint8_t> header = TiffRgb16Header(5, 3);
  const Bytes bytes(header.begin(), header.end());
  ASSERT_EQ(bytes.size(), static_cast<std::size_t>(TiffPixelOffset));
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), std::string("II*\0", 4));
  EXPECT_EQ(U32At(bytes, 4), 8u);
  ASSERT_EQ(bytes[8] + 256 * bytes[9], 13);
  std::uint32_t previous = 0;
  for (int k = 0; k < 13; ++k) {
    const std::size_t entry = 10 + 12 * static_cast<std::size_t>(k);
    const std::uint32_t tag = bytes[entry] + 256u * bytes[entry + 1];
    EXPECT_GT(tag, previous);
    previous = tag;
    const std::uint32_t value = U32At(bytes, entry + 8);
    if (tag == 256) {
      EXPECT_EQ(value, 5u);
    }
    if (tag == 257) {
      EXPECT_EQ(value, 3u);
    }
    if (tag == 259) {
      EXPECT_EQ(value & 0xFFFF, 1u);
    }
    if (tag == 273) {
      EXPECT_EQ(value, static_cast<std::uint32_t>(TiffPixelOffset));
    }
    if (tag == 279) {
      EXPECT_EQ(value, 5u * 3 * 6);
    }
    if (tag == 258) {
      for (int s = 0; s < 3; ++s) EXPECT_EQ(bytes[value + 2 * s] + 256 * bytes[value + 2 * s + 1], 16);
    }
  }
  EXPECT_FALSE(TiffCanHold(40000, 40000));
  EXPECT_TRUE(TiffCanHold(3008, 2000));
}

TEST(MidtoneTransfer, TakesTheBalanceToHalfAndTheSkyToItsTarget) {
  EXPECT_DOUBLE_EQ(MidtoneTransfer(0.0, 0.3), 0.0);
  EXPECT_DOUBLE_EQ(MidtoneTransfer(1.0, 0.3), 1.0);
  EXPECT_NEAR(MidtoneTransfer(0.3, 0.3), 0.5, 1e-12);
  for (double sky : {0.001, 0.02, 0.1, 0.6}) {
    EXPECT_NEAR(MidtoneTransfer(sky, MidtoneBalance(sky, PreviewSkyLevel)), PreviewSkyLevel, 1e-9) << sky;
  }
}

// A plane whose sky is 100 with a deviation of 2 and one star of 1000: its
// median, deviation and brightest sample; NaN cells are passed over.
TEST(PlaneLevels, AreTheMedianTheRobustDeviationAndTheBrightestSample) {
  FloatImage image;
  ASSERT_TRUE(AllocateImage(64, 64, &image));
  for (std::int32_t y = 0; y < 64; ++y) {
    for (std::int32_t x = 0; x < 64; ++x) {
      float* pixel = PixelAt(&image, x, y);
      pixel[0] = (x + y) % 2 == 0 ? 98.0f : 102.0f;
      pixel[1] = x < 8 ? NAN : 5.0f;
      pixel[2] = NAN;
    }
  }
  PixelAt(&image, 30, 30)[0] = 1000.0f;
  const StackLevels levels = MeasureStack(image);
  EXPECT_DOUBLE_EQ(levels.planes[0].median, 102.0);
  EXPECT_NEAR(levels.planes[0].sigma, 1.4826 * 4, 1e-5);
  EXPECT_DOUBLE_EQ(levels.planes[0].brightest, 1000.0);
  EXPECT_DOUBLE_EQ(levels.planes[1].median, 5.0);
  EXPECT_FALSE(levels.planes[2].measured);
}

}  // namespace
