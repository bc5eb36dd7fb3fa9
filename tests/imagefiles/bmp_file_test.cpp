/*
 * Checks 24-bit BMP writing and reading down to single bytes. Images are filled from a formula of
 * plane, column and row, stored by WriteBmp or by helpers that build the file in memory, then read
 * back with ReadBmpSize for the dimensions and ReadBmpPlaced for the samples. The caller allocates
 * the target between those two calls and frees it with the same width. Refusals end the process,
 * so they are checked by their exact message through death-test macros. A last group of tests runs
 * the reader over a folder of conformance files, of which three are accepted.
 */
#include "fatal_expect.h"
#include "image_files.h"
#include "temp_folder_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>

namespace {

// For the small sizes used here the values stay below 256 and no two positions share one, so a
// swapped plane, column or row shows up. Pattern(1, 2, 1) is 80 + 14 + 3 + 1 = 98. The final 1
// keeps every sample different from the zero padding.
std::uint8_t Pattern(int p, int x, int y) { return static_cast<std::uint8_t>(p * 80 + x * 7 + y * 3 + 1); }

// Samples are indexed by plane, then column, then row. The caller owns the image and must free it
// with the same width.
BytePlaneImage MakeBytes(int width, int height) {
  BytePlaneImage image = nullptr;
  AllocateBytePlaneImage(width, height, &image);
  for (int p = 0; p < 3; ++p)
    for (int x = 0; x < width; ++x)
      for (int y = 0; y < height; ++y) image[p][x][y] = Pattern(p, x, y);
  return image;
}

// The callers that check samples choose a negative fill, which no byte of a file can produce, so a
// sample the reader skipped stays visible.
PlaneImage MakeFloats(int width, int height, float fill) {
  PlaneImage image = nullptr;
  AllocatePlaneImage(width, height, &image);
  for (int p = 0; p < 3; ++p)
    for (int x = 0; x < width; ++x)
      for (int y = 0; y < height; ++y) image[p][x][y] = fill;
  return image;
}

using BmpFileTest = TempFolderTest;

TEST_F(BmpFileTest, RowPaddingStrideAndHeaderFieldsForWidthsOneToFive) {
  struct Case {
    int width, height, padding, stride;
  };
  // Rows are padded to a multiple of 4 bytes. Since 3 * width + width is such a multiple, the
  // padding equals width % 4: width 5 gives 15 + 1 = 16, and width 4 needs none.
  const Case cases[] = {{1, 1, 1, 4}, {2, 1, 2, 8}, {3, 2, 3, 12}, {4, 2, 0, 12}, {5, 2, 1, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    BytePlaneImage image = MakeBytes(c.width, c.height);
    WriteBmp(Path("w.bmp").c_str(), image, c.width, c.height);
    FreeBytePlaneImage(image, c.width);
    const Bytes bytes = ReadFileBytes(Path("w.bmp"));
    const std::uint32_t imageSize = static_cast<std::uint32_t>(c.stride * c.height);
    // Fatal, because the checks below index into the bytes and would run past the end of a shorter
    // file.
    ASSERT_EQ(bytes.size(), 54u + imageSize);
    EXPECT_EQ(bytes[0], 'B');
    EXPECT_EQ(bytes[1], 'M');
    EXPECT_EQ(U32At(bytes, 2), 54u + imageSize);
    EXPECT_EQ(U32At(bytes, 6), 0u);  // both reserved fields
    EXPECT_EQ(U32At(bytes, 10), 54u);
    EXPECT_EQ(U32At(bytes, 14), 40u);
    EXPECT_EQ(I32At(bytes, 18), c.width);
    EXPECT_EQ(I32At(bytes, 22), c.height);
    // Two 16-bit fields are read as one little-endian number: the 1 sits in the low half and the
    // 24 in the high half.
    EXPECT_EQ(U32At(bytes, 26), 1u | (24u << 16));  // planes, bits per pixel
    EXPECT_EQ(U32At(bytes, 30), 0u);
    EXPECT_EQ(U32At(bytes, 34), imageSize);
    EXPECT_EQ(I32At(bytes, 38), 4724);
    EXPECT_EQ(I32At(bytes, 42), 4724);
    EXPECT_EQ(U32At(bytes, 46), 0u);
    EXPECT_EQ(U32At(bytes, 50), 0u);
    for (int row = 0; row < c.height; ++row) {
      const int y = c.height - 1 - row;  // the last row is stored first
      // With width 3 and height 2, row 0 of the file starts at byte 54 and holds y = 1; row 1
      // starts at 54 + 12 = 66 and holds y = 0.
      const std::size_t start = 54 + static_cast<std::size_t>(row * c.stride);
      // Plane p is byte p of its pixel, without reordering. BMP stores blue first, so plane 0 is
      // blue.
      for (int x = 0; x < c.width; ++x)
        for (int p = 0; p < 3; ++p) EXPECT_EQ(bytes[start + 3 * x + p], Pattern(p, x, y));
      for (int k = 0; k < c.padding; ++k) EXPECT_EQ(bytes[start + 3 * c.width + k], 0);
    }
  }
}

TEST_F(BmpFileTest, WrittenFileReadsBackAsFloatsAtTheSamePlace) {
  const int width = 5, height = 3;
  BytePlaneImage image = MakeBytes(width, height);
  WriteFileBytes(Path("r.bmp"), Bytes(9000, 0xEE));  // an older, longer file
  WriteBmp(Path("r.bmp").c_str(), image, width, height);
  // 54 bytes of headers and three rows of 16 make 102. Any tail left from the 9000 older bytes
  // would show in the size.
  EXPECT_EQ(ReadFileBytes(Path("r.bmp")).size(), 54u + 16u * 3u);
  std::int32_t readWidth = 0, readHeight = 0;
  ReadBmpSize(Path("r.bmp").c_str(), &readWidth, &readHeight);
  EXPECT_EQ(readWidth, width);
  EXPECT_EQ(readHeight, height);
  PlaneImage floats = MakeFloats(width, height, -1.0f);
  ReadBmpPlaced(Path("r.bmp").c_str(), 0, 0, 0, 0, &readWidth, &readHeight, floats, width, height);
  for (int p = 0; p < 3; ++p)
    for (int x = 0; x < width; ++x)
      for (int y = 0; y < height; ++y) EXPECT_EQ(floats[p][x][y], static_cast<float>(image[p][x][y]));
  FreeBytePlaneImage(image, width);
  FreePlaneImage(floats, width);
}

TEST_F(BmpFileTest, PlacedReadAtMinimumShiftsLandsOffsetAndTouchesNothingElse) {
  BmpPixels pixels = MakeBmpPixels(3, 2);
  for (int p = 0; p < 3; ++p)
    for (int x = 0; x < 3; ++x)
      for (int y = 0; y < 2; ++y) BmpSample(&pixels, p, x, y) = Pattern(p, x, y);
  WriteFileBytes(Path("p.bmp"), EncodeBmp(pixels));
  const float sentinel = -7.5f;
  // The 3 x 2 picture covers columns 2 to 4 and rows 1 to 2 of this 6 x 4 target, which leaves a
  // margin on all four sides where a stray write would replace the sentinel.
  PlaneImage target = MakeFloats(6, 4, sentinel);
  std::int32_t width = 0, height = 0;
  // Whole shifts (0, 0) against minimum whole shifts (-2, -1): pixel (0, 0) at [2][1].
  ReadBmpPlaced(Path("p.bmp").c_str(), -2, -1, 0, 0, &width, &height, target, 6, 4);
  EXPECT_EQ(width, 3);
  EXPECT_EQ(height, 2);
  for (int p = 0; p < 3; ++p)
    for (int x = 0; x < 6; ++x)
      for (int y = 0; y < 4; ++y) {
        // The offset is the shift less the minimum shift, here 0 - (-2) = 2 columns and 0 - (-1) =
        // 1 row, so target [2][1] must hold picture sample (0, 0).
        const bool inside = x >= 2 && x < 5 && y >= 1 && y < 3;
        EXPECT_EQ(target[p][x][y], inside ? static_cast<float>(Pattern(p, x - 2, y - 1)) : sentinel);
      }
  FreePlaneImage(target, 6);
}

// A 24-bit file with an information header of headerSize bytes, a gap of
// gapBytes before the pixel array, and rows top-down when topDown is set.
Bytes BuildBmp(const BmpPixels& pixels, std::uint32_t headerSize, std::uint32_t gapBytes, bool topDown) {
  const int width = pixels.width, height = pixels.height;
  const std::uint32_t stride = static_cast<std::uint32_t>(3 * width + width % 4);
  // The file header takes 14 bytes. A 40-byte information header without a gap puts the pixels at
  // 54; a 56-byte one with a gap of 12 puts them at 82.
  const std::uint32_t offset = 14 + headerSize + gapBytes;
  Bytes out = {'B', 'M'};
  AppendU32(&out, offset + stride * static_cast<std::uint32_t>(height));
  AppendU32(&out, 0);
  AppendU32(&out, offset);
  AppendU32(&out, headerSize);
  AppendI32(&out, width);
  // A negative height is how the format marks rows stored from the top down.
  AppendI32(&out, topDown ? -height : height);
  AppendU16(&out, 1);
  AppendU16(&out, 24);
  AppendU32(&out, 0);
  while (out.size() < 14 + headerSize) out.push_back(0x11);  // the rest of a larger header
  // The gap and the rest of a larger header hold non-zero filler, so a reader that started the
  // pixels too early would return wrong samples instead of plausible zeros.
  out.resize(offset, 0x22);
  for (int row = 0; row < height; ++row) {
    const int y = topDown ? row : height - 1 - row;
    // Samples lie plane by plane, then column by column. With width 3 and height 4, plane 1,
    // column 2, row 3 is at (1 * 3 + 2) * 4 + 3 = 23.
    for (int x = 0; x < width; ++x)
      for (int p = 0; p < 3; ++p) out.push_back(pixels.samples[(p * width + x) * height + y]);
    for (int k = 0; k < width % 4; ++k) out.push_back(0);
  }
  return out;
}

TEST_F(BmpFileTest, LargerHeadersAndTopDownRowsReadAsTheImageIsDisplayed) {
  BmpPixels pixels = MakeBmpPixels(3, 4);
  for (int p = 0; p < 3; ++p)
    for (int x = 0; x < 3; ++x)
      for (int y = 0; y < 4; ++y) BmpSample(&pixels, p, x, y) = Pattern(p, x, y);
  struct Case {
    std::uint32_t headerSize, gap;
    bool topDown;
  };
  // The sizes cover the 40-byte header and longer ones, with and without a gap, in both row
  // orders. All must yield the same samples, with y = 0 as the top row in memory.
  const Case cases[] = {{40, 0, false}, {52, 0, false}, {56, 12, false}, {108, 0, false},
                        {124, 0, false}, {124, 84, false}, {40, 0, true}, {124, 4, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.headerSize) + (c.topDown ? " top-down" : ""));
    WriteFileBytes(Path("v.bmp"), BuildBmp(pixels, c.headerSize, c.gap, c.topDown));
    std::int32_t width = 0, height = 0;
    ReadBmpSize(Path("v.bmp").c_str(), &width, &height);
    EXPECT_EQ(width, 3);
    EXPECT_EQ(height, 4);
    PlaneImage target = MakeFloats(3, 4, -1.0f);
    ReadBmpPlaced(Path("v.bmp").c_str(), 0, 0, 0, 0, &width, &height, target, 3, 4);
    for (int p = 0; p < 3; ++p)
      for (int x = 0; x < 3; ++x)
        for (int y = 0; y < 4; ++y) EXPECT_EQ(target[p][x][y], static_cast<float>(Pattern(p, x, y)));
    FreePlaneImage(target, 3);
  }
}

// Overwrites four bytes in place, lowest first, so 0x7FFFFFFF becomes FF FF FF 7F. The bytes must
// already exist; the vector is not extended.
void Put32(Bytes* bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) (*bytes)[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The format is a message template; Message puts the file name into it once the test has chosen
// the path.
struct BadBmp {
  const char* label;
  Bytes bytes;
  const char* format;
};

std::vector<BadBmp> BadBmpFiles() {
  BmpPixels pixels = MakeBmpPixels(2, 2);
  const Bytes good = EncodeBmp(pixels);  // 54 + 2 rows of 8 bytes
  // Copies the good file and changes one 32-bit field. The offsets used below are 10 for the start
  // of the pixels, 14 for the header size, 18 for the width and 22 for the height.
  auto edited = [&](std::size_t offset, std::uint32_t value) {
    Bytes bytes = good;
    Put32(&bytes, offset, value);
    return bytes;
  };
  // The bit count is a 16-bit field at 28 and the compression a 32-bit one at 30, so both can be
  // set without disturbing the plane count at 26.
  auto bitsAndCompression = [&](std::uint16_t bits, std::uint32_t compression) {
    Bytes bytes = good;
    bytes[28] = static_cast<std::uint8_t>(bits);
    bytes[29] = static_cast<std::uint8_t>(bits >> 8);
    Put32(&bytes, 30, compression);
    return bytes;
  };
  // A row takes 3 * (2^31 - 1) + 3 bytes, and that times 2^31 - 1 rows is about 1.38e19, more than
  // a signed 64-bit number can hold. A size check that wrapped around could accept this small
  // file.
  Bytes overflowing = edited(18, 0x7FFFFFFF);
  Put32(&overflowing, 22, 0x80000001u);  // -(2^31 - 1): top-down, as tall as it gets
  Put32(&overflowing, 10, 0xFFFFFFFFu);
  Bytes cut = good;
  cut.pop_back();
  // An unknown header size, bit count or compression is reported as unsupported; impossible
  // dimensions, offsets and lengths are reported as truncated. The 124-byte header is a supported
  // size, but it would end at byte 138 of a 70-byte file. The most negative height has no positive
  // counterpart in 32 bits, so it cannot simply be negated.
  return {
      {"only the magic", Bytes{'B', 'M'}, MessageTruncated},
      {"no header size", Bytes(good.begin(), good.begin() + 17), MessageTruncated},
      {"core header of 12 bytes", edited(14, 12), MessageUnsupportedBmp},
      {"header size 64", edited(14, 64), MessageUnsupportedBmp},
      {"header size 0", edited(14, 0), MessageUnsupportedBmp},
      {"information header cut", Bytes(good.begin(), good.begin() + 40), MessageTruncated},
      {"124-byte header in a short file", edited(14, 124), MessageTruncated},
      {"32 bits", bitsAndCompression(32, 0), MessageUnsupportedBmp},
      {"8 bits", bitsAndCompression(8, 0), MessageUnsupportedBmp},
      {"24 bits run-length", bitsAndCompression(24, 4), MessageUnsupportedBmp},
      {"bit fields", bitsAndCompression(24, 3), MessageUnsupportedBmp},
      {"zero width", edited(18, 0), MessageTruncated},
      {"negative width", edited(18, 0xFFFFFFFEu), MessageTruncated},
      {"zero height", edited(22, 0), MessageTruncated},
      {"most negative height", edited(22, 0x80000000u), MessageTruncated},
      {"pixel offset inside the headers", edited(10, 50), MessageTruncated},
      {"pixel offset past the end", edited(10, 0xFFFFFFF0u), MessageTruncated},
      {"one byte short", cut, MessageTruncated},
      {"wide row in a small file", edited(18, 0x7FFFFFFF), MessageTruncated},
      {"pixel bytes overflowing 64 bits", overflowing, MessageTruncated},
      {"huge height", edited(22, 0x7FFFFFFF), MessageTruncated},
  };
}

TEST_F(BmpFileTest, EveryUnsupportedOrImpossibleFileIsRefusedWithItsMessage) {
  for (const BadBmp& bad : BadBmpFiles()) {
    SCOPED_TRACE(bad.label);
    const std::string name = Path("bad.bmp");
    WriteFileBytes(name, bad.bytes);
    const std::string message = Message(bad.format, name);
    std::int32_t width = 0, height = 0;
    // Each reading function must refuse the file by itself, since ReadBmpPlaced may be called
    // without asking for the size first.
    EXPECT_FATAL(ReadBmpSize(name.c_str(), &width, &height), message);
    // Larger than the 2 x 2 picture the files derive from, so lack of room in the target is not
    // what causes the refusal.
    PlaneImage target = MakeFloats(4, 4, 0.0f);
    EXPECT_FATAL(ReadBmpPlaced(name.c_str(), 0, 0, 0, 0, &width, &height, target, 4, 4), message);
    FreePlaneImage(target, 4);
  }
}

TEST_F(BmpFileTest, PlacedReadOutsideItsTargetAndMissingFilesAreRefused) {
  WriteFileBytes(Path("p.bmp"), EncodeBmp(MakeBmpPixels(3, 3)));
  const std::string name = Path("p.bmp");
  PlaneImage target = MakeFloats(3, 3, 0.0f);
  std::int32_t width = 0, height = 0;
  // The picture is as wide as the target, so an offset of one column would put its last column at
  // index 3, just past the end.
  EXPECT_FATAL(ReadBmpPlaced(name.c_str(), 0, 0, 1, 0, &width, &height, target, 3, 3),
               Message(MessageTruncated, name));
  // A shift below the minimum gives the offset 0 - 1 = -1, which would write before the start of
  // the target.
  EXPECT_FATAL(ReadBmpPlaced(name.c_str(), 1, 1, 0, 0, &width, &height, target, 3, 3),
               Message(MessageTruncated, name));
  const std::string absent = Path("absent.bmp");
  EXPECT_FATAL(ReadBmpSize(absent.c_str(), &width, &height), Message(MessageFileNotFound, absent));
  EXPECT_FATAL(ReadBmpPlaced(absent.c_str(), 0, 0, 0, 0, &width, &height, target, 3, 3),
               Message(MessageFileNotFound, absent));
  FreePlaneImage(target, 3);
}

TEST_F(BmpFileTest, FailedWriteKeepsTheOldFile) {
  WriteFileBytes(Path("keep.bmp"), Bytes{1, 2, 3});
  BytePlaneImage image = MakeBytes(2, 2);
  // The folder "missing" is not created, so the output cannot be opened.
  const std::string nowhere = Path("missing/out.bmp");
  EXPECT_FATAL(WriteBmp(nowhere.c_str(), image, 2, 2), Message(MessageCannotWrite, nowhere));
  FreeBytePlaneImage(image, 2);
  EXPECT_EQ(ReadFileBytes(Path("keep.bmp")), (Bytes{1, 2, 3}));
}

// The public conformance files: three hold the same picture as 24-bit
// uncompressed data (one plain, two behind a palette that is not used); every
// other one is refused with a message.
class ConformanceTest : public TempFolderTest {
 protected:
  static std::string Conformance(const std::string& relative) { return std::string(CONFORMANCE_DIR) + "/" + relative; }
};

TEST_F(ConformanceTest, TwentyFourBitFilesReadTheSamePicture) {
  const char* files[] = {"g/rgb24.bmp", "g/rgb24pal.bmp", "q/rgb24largepal.bmp"};
  // Keeps the picture of the first file for comparison with the later ones. It is freed after the
  // loop, while the others are freed in their own pass.
  PlaneImage reference = nullptr;
  for (const char* file : files) {
    SCOPED_TRACE(file);
    std::int32_t width = 0, height = 0;
    ReadBmpSize(Conformance(file).c_str(), &width, &height);
    // Fatal, because the loops and the read below use 127 and 64 as fixed bounds for an image
    // allocated with the sizes just read.
    ASSERT_EQ(width, 127);
    ASSERT_EQ(height, 64);
    PlaneImage image = MakeFloats(width, height, -1.0f);
    ReadBmpPlaced(Conformance(file).c_str(), 0, 0, 0, 0, &width, &height, image, 127, 64);
    if (reference == nullptr) {
      reference = image;
      // The picture is not blank: its samples span a range.
      float low = 255, high = 0;
      for (int p = 0; p < 3; ++p)
        for (int x = 0; x < 127; ++x)
          for (int y = 0; y < 64; ++y) {
            low = std::min(low, image[p][x][y]);
            high = std::max(high, image[p][x][y]);
          }
      // The files are only compared with each other, so three equally blank results would pass
      // without this check on the range.
      EXPECT_LT(low, 64.0f);
      EXPECT_GT(high, 192.0f);
      continue;
    }
    // Stops at the first difference, as a wrong row order would otherwise report thousands of the
    // 24384 samples.
    for (int p = 0; p < 3; ++p)
      for (int x = 0; x < 127; ++x)
        for (int y = 0; y < 64; ++y) ASSERT_EQ(image[p][x][y], reference[p][x][y]) << p << x << y;
    FreePlaneImage(image, 127);
  }
  FreePlaneImage(reference, 127);
}

TEST_F(ConformanceTest, EveryOtherFileIsRefusedWithAMessage) {
  struct Refused {
    const char* file;
    const char* format;
  };
  // Only b/reallybig.bmp is expected to be reported as truncated; the others are turned away as an
  // unsupported form. The size query alone must refuse them, before any target is allocated.
  const Refused refused[] = {
      {"g/pal1.bmp", MessageUnsupportedBmp},        {"g/pal4rle.bmp", MessageUnsupportedBmp},
      {"g/pal8.bmp", MessageUnsupportedBmp},        {"g/pal8os2.bmp", MessageUnsupportedBmp},
      {"g/pal8topdown.bmp", MessageUnsupportedBmp}, {"g/pal8v4.bmp", MessageUnsupportedBmp},
      {"g/pal8v5.bmp", MessageUnsupportedBmp},      {"g/rgb16.bmp", MessageUnsupportedBmp},
      {"g/rgb16-565.bmp", MessageUnsupportedBmp},   {"g/rgb32.bmp", MessageUnsupportedBmp},
      {"g/rgb32bf.bmp", MessageUnsupportedBmp},     {"q/pal8os2v2-16.bmp", MessageUnsupportedBmp},
      {"q/pal8os2v2.bmp", MessageUnsupportedBmp},   {"q/rgb24jpeg.bmp", MessageUnsupportedBmp},
      {"q/rgb24png.bmp", MessageUnsupportedBmp},    {"q/rgb24rle24.bmp", MessageUnsupportedBmp},
      {"q/rgb32h52.bmp", MessageUnsupportedBmp},    {"q/rgba32h56.bmp", MessageUnsupportedBmp},
      {"q/rgba64.bmp", MessageUnsupportedBmp},      {"b/badbitcount.bmp", MessageUnsupportedBmp},
      {"b/badheadersize.bmp", MessageUnsupportedBmp}, {"b/badplanes.bmp", MessageUnsupportedBmp},
      {"b/badwidth.bmp", MessageUnsupportedBmp},    {"b/rletopdown.bmp", MessageUnsupportedBmp},
      {"b/shortfile.bmp", MessageUnsupportedBmp},   {"b/reallybig.bmp", MessageTruncated},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.file);
    const std::string name = Conformance(r.file);
    std::int32_t width = 0, height = 0;
    EXPECT_FATAL(ReadBmpSize(name.c_str(), &width, &height), Message(r.format, name));
  }
}

TEST_F(ConformanceTest, NoFileOutsideTheThreeTwentyFourBitOnesIsAccepted) {
  const char* folders[] = {"g", "q", "b"};
  const std::string accepted[] = {"g/rgb24.bmp", "g/rgb24pal.bmp", "q/rgb24largepal.bmp"};
  for (const char* folder : folders) {
    // Walks the folders themselves, so a file that the table above does not list is covered too.
    // Either message will do here, since the exact one is not known for such a file.
    for (const std::string& file : ListFolder(Conformance(folder))) {
      const std::string relative = std::string(folder) + "/" + file;
      if (std::find(std::begin(accepted), std::end(accepted), relative) != std::end(accepted)) continue;
      SCOPED_TRACE(relative);
      const std::string name = Conformance(relative);
      std::int32_t width = 0, height = 0;
      // The child process must end with status 255; if ReadBmpSize returned, the file would count
      // as accepted and the test would fail. gtest matches the pattern against standard error
      // only, so dup2 first sends standard output there for the message to be seen.
      EXPECT_EXIT(
          {
            dup2(2, 1);
            ReadBmpSize(name.c_str(), &width, &height);
          },
          ::testing::ExitedWithCode(255),
          "(" + ExactPattern(Message(MessageUnsupportedBmp, name)) + ")|(" +
              ExactPattern(Message(MessageTruncated, name)) + ")");
    }
  }
}

}  // namespace
