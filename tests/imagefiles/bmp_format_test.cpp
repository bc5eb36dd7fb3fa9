// The 24-bit BMP format: the bytes WriteBmp puts in a file, the header
// variants a stored BMP is read from, every refused variant with its error,
// failed writes, and the public conformance files.
#include "bmp_format.h"
#include "library_test.h"
#include "temp_folder_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <string>


namespace {

// The sum is cut to eight bits, so it wraps: plane 2 at x 4, y 1 gives 160 + 28 + 3 + 1 = 192,
// while plane 2 at x 14, y 0 gives 259 and becomes 3. The different steps for plane, column and
// row make a swapped plane or a shift by one pixel or one row change the expected bytes.
std::uint8_t Pattern(int p, int x, int y) { return static_cast<std::uint8_t>(p * 80 + x * 7 + y * 3 + 1); }

ByteImage PatternBytes(int width, int height) {
  ByteImage image = FilledImage<std::uint8_t>(width, height, 0);
  for (int p = 0; p < 3; ++p)
    for (int x = 0; x < width; ++x)
      for (int y = 0; y < height; ++y) SampleAt(&image, p, x, y) = Pattern(p, x, y);
  return image;
}

// Writes image through WriteBmp, each row copied from the image.
bool WriteByteImage(const std::string& name, const ByteImage& image) {
  // The callback fills only the 3 * width sample bytes; the padding that completes a stored row is
  // left to WriteBmp. It can run on several threads, which needs no lock here because the image is
  // only read and each call writes to the row it was handed.
  return WriteBmp(name.c_str(), image.width, image.height, [&](std::int32_t, std::int32_t y, std::uint8_t* row) {
    std::copy(PixelAt(image, 0, y), PixelAt(image, 0, y) + 3 * static_cast<std::size_t>(image.width), row);
    return true;
  });
}

using BmpFileTest = TempFolderTest;

TEST_F(BmpFileTest, RowPaddingStrideAndHeaderFieldsForWidthsOneToFive) {
  struct Case {
    int width, height, padding, stride;
  };
  // A stored row is 3 * width bytes rounded up to a multiple of four. Width 5 needs 15 bytes, so
  // one byte of padding and a stride of 16; width 4 needs 12 and gets none. Widths 1 to 4 cover
  // the four possible paddings, and 5 starts the cycle again.
  const Case cases[] = {{1, 1, 1, 4}, {2, 1, 2, 8}, {3, 2, 3, 12}, {4, 2, 0, 12}, {5, 2, 1, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(BmpRowStride(c.width), c.stride);
    ASSERT_TRUE(WriteByteImage(Path("w.bmp"), PatternBytes(c.width, c.height)));
    const Bytes bytes = ReadFileBytes(Path("w.bmp"));
    const std::uint32_t imageSize = static_cast<std::uint32_t>(c.stride * c.height);
    // An assertion rather than an expectation, because the reads below index into bytes without a
    // check. For the 5 by 2 case the file is 54 + 32 = 86 bytes.
    ASSERT_EQ(bytes.size(), 54u + imageSize);
    EXPECT_EQ(bytes[0], 'B');
    EXPECT_EQ(bytes[1], 'M');
    EXPECT_EQ(U32At(bytes, 2), 54u + imageSize);
    EXPECT_EQ(U32At(bytes, 6), 0u);  // both reserved fields
    EXPECT_EQ(U32At(bytes, 10), 54u);
    EXPECT_EQ(U32At(bytes, 14), 40u);
    EXPECT_EQ(I32At(bytes, 18), c.width);
    EXPECT_EQ(I32At(bytes, 22), c.height);
    // Two neighbouring 16-bit fields are read as one little-endian word: planes in the low half,
    // bits per pixel in the high half.
    EXPECT_EQ(U32At(bytes, 26), 1u | (24u << 16));  // planes, bits per pixel
    EXPECT_EQ(U32At(bytes, 30), 0u);
    EXPECT_EQ(U32At(bytes, 34), imageSize);
    EXPECT_EQ(I32At(bytes, 38), 4724);
    EXPECT_EQ(I32At(bytes, 42), 4724);
    EXPECT_EQ(U32At(bytes, 46), 0u);
    EXPECT_EQ(U32At(bytes, 50), 0u);
    for (int row = 0; row < c.height; ++row) {
      const int y = c.height - 1 - row;  // the last row is stored first
      // With width 5 and height 2 picture row 1 starts at byte 54 and picture row 0 at byte 70.
      const std::size_t start = 54 + static_cast<std::size_t>(row * c.stride);
      for (int x = 0; x < c.width; ++x)
        for (int p = 0; p < 3; ++p) EXPECT_EQ(bytes[start + 3 * x + p], Pattern(p, x, y));
      // The padding must be zero bytes and not whatever a row buffer held before.
      for (int k = 0; k < c.padding; ++k) EXPECT_EQ(bytes[start + 3 * c.width + k], 0);
    }
  }
}

// The header of the writer is the one FillBmpHeader gives.
TEST(BmpHeaderTest, FilledHeaderIsTheWrittenOneAndRefusesSizesBeyondItsFields) {
  std::uint8_t header[BmpWrittenHeaderBytes];
  ASSERT_TRUE(FillBmpHeader(5, 2, header));
  StoredLayout layout;
  Bytes file(header, header + BmpWrittenHeaderBytes);
  // The parser compares the pixel array with the file length, so the bare header would be refused
  // as truncated. Two rows of 16 bytes are the 32 bytes that a 5 by 2 image needs.
  file.resize(file.size() + 32, 0);
  ASSERT_EQ(ParseBmpHeader(file.data(), static_cast<std::int64_t>(file.size()), static_cast<std::int64_t>(file.size()),
                           &layout),
            FileError::None);
  EXPECT_EQ(layout.width, 5);
  EXPECT_EQ(layout.height, 2);
  EXPECT_EQ(layout.pixelOffset, 54);
  EXPECT_EQ(layout.rowBytes, 16);
  EXPECT_FALSE(layout.topDown);

  // The file size field holds 32 bits: 54 + stride * height must fit it.
  EXPECT_TRUE(FillBmpHeader(1, 1073741810, header));  // 54 + 4 * 1073741810 = 2^32 - 2
  // One more row adds four bytes and makes the total 2^32 + 2, which no longer fits the field.
  EXPECT_FALSE(FillBmpHeader(1, 1073741811, header));
  // Here stride * height is about 3 * 2^62, past even a signed 64-bit integer, so the refusal must
  // not rest on a product that has already overflowed.
  EXPECT_FALSE(FillBmpHeader(INT32_MAX, INT32_MAX, header));
}

TEST_F(BmpFileTest, WrittenFileReadsBackAsFloatsAtTheSamePlace) {
  const int width = 5, height = 3;
  const ByteImage image = PatternBytes(width, height);
  WriteFileBytes(Path("r.bmp"), Bytes(9000, 0xEE));  // an older, longer file
  ASSERT_TRUE(WriteByteImage(Path("r.bmp"), image));
  // 54 + 48 = 102 bytes. Had the new data been laid over the old file without cutting it, the size
  // would still be 9000.
  EXPECT_EQ(ReadFileBytes(Path("r.bmp")).size(), 54u + 16u * 3u);
  // The only entry is the finished file, so the temporary that WriteBmp works on is gone after a
  // success too.
  EXPECT_EQ(ListFolder(folder_), std::vector<std::string>{"r.bmp"});
  FloatImage floats;
  StoredLayout layout;
  // FileError::None with an empty name is how these tests state that a call succeeded.
  ASSERT_TRUE(FailsWith(ReadStoredFile(Path("r.bmp"), &floats, &layout), FileError::None, ""));
  EXPECT_EQ(layout.width, width);
  EXPECT_EQ(layout.height, height);
  EXPECT_EQ(layout.pixelOffset, 54);
  EXPECT_EQ(layout.rowBytes, 16);
  EXPECT_FALSE(layout.topDown);
  for (int p = 0; p < 3; ++p)
    for (int x = 0; x < width; ++x)
      for (int y = 0; y < height; ++y) EXPECT_EQ(SampleAt(floats, p, x, y), static_cast<float>(SampleAt(image, p, x, y)));
}

// A 24-bit file with an information header of headerSize bytes, a gap of
// gapBytes before the pixel array, and rows top-down when topDown is set;
// the samples are Pattern's.
Bytes BuildBmp(int width, int height, std::uint32_t headerSize, std::uint32_t gapBytes, bool topDown) {
  // Adding width % 4 gives a multiple of four, since 3 * width + width is 4 * width. Width 3 gives
  // 9 + 3 = 12. This works the stride out apart from BmpRowStride, so a mistake there is not
  // copied into the test data.
  const std::uint32_t stride = static_cast<std::uint32_t>(3 * width + width % 4);
  const std::uint32_t offset = 14 + headerSize + gapBytes;
  Bytes out = {'B', 'M'};
  AppendU32(&out, offset + stride * static_cast<std::uint32_t>(height));
  AppendU32(&out, 0);
  AppendU32(&out, offset);
  AppendU32(&out, headerSize);
  AppendI32(&out, width);
  // A negative height is the format's mark for rows stored from the top down.
  AppendI32(&out, topDown ? -height : height);
  AppendU16(&out, 1);
  AppendU16(&out, 24);
  AppendU32(&out, 0);
  while (out.size() < 14 + headerSize) out.push_back(0x11);  // the rest of a larger header
  // The gap and the rest of the header hold non-zero filler, so a reader that starts at a wrong
  // offset picks up 0x11 or 0x22 instead of samples. The fields written above end at byte 34, so
  // headerSize must be at least 20 or this resize would cut them off.
  out.resize(offset, 0x22);
  for (int row = 0; row < height; ++row) {
    const int y = topDown ? row : height - 1 - row;
    for (int x = 0; x < width; ++x)
      for (int p = 0; p < 3; ++p) out.push_back(Pattern(p, x, y));
    for (int k = 0; k < width % 4; ++k) out.push_back(0);
  }
  return out;
}

TEST_F(BmpFileTest, LargerHeadersAndTopDownRowsReadAsTheImageIsDisplayed) {
  struct Case {
    std::uint32_t headerSize, gap;
    bool topDown;
  };
  // The gaps separate the end of the headers from the pixel array: a 56-byte header with a gap of
  // 12 puts the pixels at 14 + 56 + 12 = 82. A reader that works the offset out from the header
  // size, and not from the offset field, fails on those cases.
  const Case cases[] = {{40, 0, false}, {52, 0, false}, {56, 12, false}, {108, 0, false},
                        {124, 0, false}, {124, 84, false}, {40, 0, true}, {124, 4, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.headerSize) + (c.topDown ? " top-down" : ""));
    WriteFileBytes(Path("v.bmp"), BuildBmp(3, 4, c.headerSize, c.gap, c.topDown));
    FloatImage image;
    StoredLayout layout;
    ASSERT_TRUE(FailsWith(ReadStoredFile(Path("v.bmp"), &image, &layout), FileError::None, ""));
    EXPECT_EQ(layout.width, 3);
    EXPECT_EQ(layout.height, 4);
    EXPECT_EQ(layout.pixelOffset, 14 + c.headerSize + c.gap);
    EXPECT_EQ(layout.rowBytes, 12);
    EXPECT_EQ(layout.topDown, c.topDown);
    // The expectation is the same for both row orders, because y counts from the top of the
    // displayed picture however the rows are stored.
    for (int p = 0; p < 3; ++p)
      for (int x = 0; x < 3; ++x)
        for (int y = 0; y < 4; ++y) EXPECT_EQ(SampleAt(image, p, x, y), static_cast<float>(Pattern(p, x, y)));
  }
}

// Overwrites four bytes in place, low byte first, where the Append helpers make the array grow.
// The caller must keep offset + 4 within the array, since the indexing is not checked.
void Put32(Bytes* bytes, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) (*bytes)[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

struct BadBmp {
  const char* label;
  Bytes bytes;
  FileError error;
};

// Starts from one valid 70-byte file and damages a copy for each case, so that the refusal can be
// put down to that one change. The lambdas return fresh copies and good is never altered.
std::vector<BadBmp> BadBmpFiles() {
  BmpPixels pixels = MakeBmpPixels(2, 2);
  const Bytes good = EncodeBmp(pixels);  // 54 + 2 rows of 8 bytes
  auto edited = [&](std::size_t offset, std::uint32_t value) {
    Bytes bytes = good;
    Put32(&bytes, offset, value);
    return bytes;
  };
  // The bit count at offset 28 is only 16 bits wide, so it is written byte by byte; Put32 would
  // run into the compression field that follows it.
  auto bitsAndCompression = [&](std::uint16_t bits, std::uint32_t compression) {
    Bytes bytes = good;
    bytes[28] = static_cast<std::uint8_t>(bits);
    bytes[29] = static_cast<std::uint8_t>(bits >> 8);
    Put32(&bytes, 30, compression);
    return bytes;
  };
  // The stride for this width is 3 * 2^31 bytes, and times 2^31 - 1 rows it passes 2^63. The pixel
  // offset is set to its largest value as well, so adding it to the product must not hide the
  // overflow.
  Bytes overflowing = edited(18, 0x7FFFFFFF);
  Put32(&overflowing, 22, 0x80000001u);  // -(2^31 - 1): top-down, as tall as it gets
  Put32(&overflowing, 10, 0xFFFFFFFFu);
  Bytes cut = good;
  cut.pop_back();
  constexpr FileError Truncated = FileError::Truncated;
  constexpr FileError Unsupported = FileError::UnsupportedBmp;
  // The expected errors also fix the order of the checks. Header size 64 would reach past the 70
  // bytes, yet it is Unsupported, so the kind of header is judged before its length; size 124 is a
  // known kind and is Truncated, since 14 + 124 = 138. Seventeen bytes stop one short of the end
  // of the header size field. Height 0x80000000 has no positive counterpart in 32 bits, so it
  // cannot simply be negated as a top-down height.
  return {
      {"only the magic", Bytes{'B', 'M'}, Truncated},
      {"no header size", Bytes(good.begin(), good.begin() + 17), Truncated},
      {"core header of 12 bytes", edited(14, 12), Unsupported},
      {"header size 64", edited(14, 64), Unsupported},
      {"header size 0", edited(14, 0), Unsupported},
      {"information header cut", Bytes(good.begin(), good.begin() + 40), Truncated},
      {"124-byte header in a short file", edited(14, 124), Truncated},
      {"32 bits", bitsAndCompression(32, 0), Unsupported},
      {"8 bits", bitsAndCompression(8, 0), Unsupported},
      {"24 bits run-length", bitsAndCompression(24, 4), Unsupported},
      {"bit fields", bitsAndCompression(24, 3), Unsupported},
      {"zero width", edited(18, 0), Truncated},
      {"negative width", edited(18, 0xFFFFFFFEu), Truncated},
      {"zero height", edited(22, 0), Truncated},
      {"most negative height", edited(22, 0x80000000u), Truncated},
      {"pixel offset inside the headers", edited(10, 50), Truncated},
      {"pixel offset past the end", edited(10, 0xFFFFFFF0u), Truncated},
      {"one byte short", cut, Truncated},
      {"wide row in a small file", edited(18, 0x7FFFFFFF), Truncated},
      {"pixel bytes overflowing 64 bits", overflowing, Truncated},
      {"huge height", edited(22, 0x7FFFFFFF), Truncated},
  };
}

TEST_F(BmpFileTest, EveryUnsupportedOrImpossibleFileIsRefusedWithItsError) {
  for (const BadBmp& bad : BadBmpFiles()) {
    SCOPED_TRACE(bad.label);
    StoredLayout layout;
    // Each file is tried twice, from memory through the parser and from disk through
    // OpenStoredImage, and both must give the same error.
    EXPECT_EQ(ParseBmpHeader(bad.bytes.data(), static_cast<std::int64_t>(bad.bytes.size()),
                             static_cast<std::int64_t>(bad.bytes.size()), &layout),
              bad.error);
    const std::string name = Path("bad.bmp");
    WriteFileBytes(name, bad.bytes);
    StoredImage stored;
    EXPECT_TRUE(FailsWith(OpenStoredImage(name.c_str(), &stored), bad.error, name));
    // A refusal leaves no descriptor in stored, so the caller has nothing to close.
    EXPECT_EQ(stored.file, -1);
  }
}

TEST_F(BmpFileTest, MissingFilesAreRefused) {
  const std::string absent = Path("absent.bmp");
  StoredImage stored;
  EXPECT_TRUE(FailsWith(OpenStoredImage(absent.c_str(), &stored), FileError::NotFound, absent));
  EXPECT_EQ(stored.file, -1);
}

TEST_F(BmpFileTest, FailedWriteKeepsTheOldFile) {
  WriteFileBytes(Path("keep.bmp"), Bytes{1, 2, 3});
  const ByteImage image = PatternBytes(2, 2);
  // The folder named in this path does not exist, so the write cannot even create its temporary
  // file.
  EXPECT_FALSE(WriteByteImage(Path("missing/out.bmp"), image));
  EXPECT_EQ(ReadFileBytes(Path("keep.bmp")), (Bytes{1, 2, 3}));
  EXPECT_EQ(ListFolder(folder_), std::vector<std::string>{"keep.bmp"});

  // Too large for the header's fields: refused before anything is created
  // and before any row is asked for.
  std::atomic<int> rowsAsked{0};
  EXPECT_FALSE(WriteBmp(Path("keep.bmp").c_str(), INT32_MAX, INT32_MAX, [&](std::int32_t, std::int32_t, std::uint8_t*) {
    ++rowsAsked;
    return true;
  }));
  EXPECT_EQ(rowsAsked, 0);
  EXPECT_EQ(ReadFileBytes(Path("keep.bmp")), (Bytes{1, 2, 3}));
  EXPECT_EQ(ListFolder(folder_), std::vector<std::string>{"keep.bmp"});
}

// A row that cannot be given, on whichever thread asks for it, fails the
// write: the temporary file is removed and the old file kept. Every worker
// number is one of the planned threads'.
TEST_F(BmpFileTest, RowThatCannotBeGivenFailsTheWriteAndKeepsTheOldFile) {
  WriteFileBytes(Path("keep.bmp"), Bytes{4, 5, 6});
  const int width = 1200, height = 900;
  // The same plan for the same size tells how many workers there are, which bounds the worker
  // number that the callback receives.
  const BmpBands bands = PlanBmpBands(width, height);
  std::atomic<int> badWorkers{0};
  // The first, a middle and the last picture row. As rows are stored from the bottom up, height -
  // 1 is the first in the file and 0 the last, so the failure falls at both ends and inside.
  const int failingRows[] = {0, height / 2, height - 1};
  for (int failing : failingRows) {
    SCOPED_TRACE(failing);
    EXPECT_FALSE(WriteBmp(Path("keep.bmp").c_str(), width, height, [&](std::int32_t worker, std::int32_t y, std::uint8_t*) {
      // Counted here and checked once after the loop, so that a wrong number gives one failure and
      // not one for each row.
      if (worker < 0 || worker >= bands.threadCount) ++badWorkers;
      return y != failing;
    }));
    EXPECT_EQ(ReadFileBytes(Path("keep.bmp")), (Bytes{4, 5, 6}));
    EXPECT_EQ(ListFolder(folder_), std::vector<std::string>{"keep.bmp"});
  }
  EXPECT_EQ(badWorkers, 0);
}

// The file-size limit makes the rows' positioned writes fail, on whichever
// thread writes them: the temporary file is removed and the old file kept.
TEST_F(BmpFileTest, WriteThatFailsPartWayRemovesItsTemporaryAndKeepsTheOldFile) {
  WriteFileBytes(Path("keep.bmp"), Bytes{7, 8, 9});
  const ByteImage image = PatternBytes(1200, 900);  // 3.2 MB over several threads
  // The whole file would be 54 + 900 * 3600 = 3240054 bytes, so the limit falls within stored row
  // 55, counted from 0, and most rows cannot be written.
  const bool written = WrittenUnderFileSizeLimit(200000, [&] { return WriteByteImage(Path("keep.bmp"), image); });

  EXPECT_FALSE(written);
  EXPECT_EQ(ReadFileBytes(Path("keep.bmp")), (Bytes{7, 8, 9}));
  EXPECT_EQ(ListFolder(folder_), std::vector<std::string>{"keep.bmp"});
}

// Large enough that the rows are written in bands by several threads: every
// row must still land at its own place.
TEST_F(BmpFileTest, RowsWrittenInBandsOnSeveralThreadsLandInPlace) {
  // The width is chosen to need padding, 3069 + 3 = 3072 bytes a row, so both samples and padding
  // are checked across the band borders.
  const int width = 1023, height = 1111;
  const ByteImage image = PatternBytes(width, height);
  const BmpBands bands = PlanBmpBands(width, height);
  // Guards the test itself: with a single band it would pass without having tried any border
  // between bands.
  EXPECT_GE(bands.bandCount, 2);
  // The band count is the height divided by bandRows and rounded up, so the last band may be
  // shorter than the others.
  EXPECT_EQ(bands.bandCount, (height + bands.bandRows - 1) / bands.bandRows);
  ASSERT_TRUE(WriteByteImage(Path("big.bmp"), image));
  const Bytes bytes = ReadFileBytes(Path("big.bmp"));
  const std::size_t stride = static_cast<std::size_t>(BmpRowStride(width));
  ASSERT_EQ(bytes.size(), 54 + stride * height);
  // Faults are counted and reported once; an expectation per row and byte could print thousands of
  // lines.
  int wrong = 0;
  for (int row = 0; row < height; ++row) {
    const int y = height - 1 - row;
    const std::uint8_t* stored = bytes.data() + 54 + row * stride;
    if (!std::equal(stored, stored + 3 * width, PixelAt(image, 0, y))) ++wrong;
    for (int k = 3 * width; k < static_cast<int>(stride); ++k) wrong += stored[k] != 0;
  }
  EXPECT_EQ(wrong, 0);
}

// The public conformance files: three hold the same picture as 24-bit
// uncompressed data (one plain, two behind a palette that is not used); every
// other one is refused with an error.
class ConformanceTest : public TempFolderTest {
 protected:
  static std::string Conformance(const std::string& relative) { return std::string(CONFORMANCE_DIR) + "/" + relative; }
};

TEST_F(ConformanceTest, TwentyFourBitFilesReadTheSamePicture) {
  // The first file becomes the reference for the two others, so its place in the list decides what
  // they are compared with.
  const char* files[] = {"g/rgb24.bmp", "g/rgb24pal.bmp", "q/rgb24largepal.bmp"};
  FloatImage reference;
  for (const char* file : files) {
    SCOPED_TRACE(file);
    FloatImage image;
    ASSERT_TRUE(FailsWith(ReadStoredFile(Conformance(file), &image), FileError::None, ""));
    ASSERT_EQ(image.width, 127);
    ASSERT_EQ(image.height, 64);
    // A reference without samples marks the first pass. Three blank pictures would agree with each
    // other, so that pass first shows that the picture has both dark and bright samples.
    if (reference.samples == nullptr) {
      // The picture is not blank: its samples span a range.
      float low = 255, high = 0;
      for (int p = 0; p < 3; ++p)
        for (int x = 0; x < 127; ++x)
          for (int y = 0; y < 64; ++y) {
            low = std::min(low, SampleAt(image, p, x, y));
            high = std::max(high, SampleAt(image, p, x, y));
          }
      EXPECT_LT(low, 64.0f);
      EXPECT_GT(high, 192.0f);
      reference = std::move(image);
      continue;
    }
    for (int p = 0; p < 3; ++p)
      for (int x = 0; x < 127; ++x)
        for (int y = 0; y < 64; ++y) ASSERT_EQ(SampleAt(image, p, x, y), SampleAt(reference, p, x, y)) << p << x << y;
  }
}

TEST_F(ConformanceTest, EveryOtherFileIsRefusedWithItsError) {
  struct Refused {
    const char* file;
    FileError error;
  };
  constexpr FileError Unsupported = FileError::UnsupportedBmp;
  // All but one are refused for their format. The last gets as far as the size check and is
  // refused because the file does not hold the pixels its header claims.
  const Refused refused[] = {
      {"g/pal1.bmp", Unsupported},          {"g/pal4rle.bmp", Unsupported},
      {"g/pal8.bmp", Unsupported},          {"g/pal8os2.bmp", Unsupported},
      {"g/pal8topdown.bmp", Unsupported},   {"g/pal8v4.bmp", Unsupported},
      {"g/pal8v5.bmp", Unsupported},        {"g/rgb16.bmp", Unsupported},
      {"g/rgb16-565.bmp", Unsupported},     {"g/rgb32.bmp", Unsupported},
      {"g/rgb32bf.bmp", Unsupported},       {"q/pal8os2v2-16.bmp", Unsupported},
      {"q/pal8os2v2.bmp", Unsupported},     {"q/rgb24jpeg.bmp", Unsupported},
      {"q/rgb24png.bmp", Unsupported},      {"q/rgb24rle24.bmp", Unsupported},
      {"q/rgb32h52.bmp", Unsupported},      {"q/rgba32h56.bmp", Unsupported},
      {"q/rgba64.bmp", Unsupported},        {"b/badbitcount.bmp", Unsupported},
      {"b/badheadersize.bmp", Unsupported}, {"b/badplanes.bmp", Unsupported},
      {"b/badwidth.bmp", Unsupported},      {"b/rletopdown.bmp", Unsupported},
      {"b/shortfile.bmp", Unsupported},     {"b/reallybig.bmp", FileError::Truncated},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.file);
    const std::string name = Conformance(r.file);
    StoredImage stored;
    EXPECT_TRUE(FailsWith(OpenStoredImage(name.c_str(), &stored), r.error, name));
    EXPECT_EQ(stored.file, -1);
  }
}

TEST_F(ConformanceTest, NoFileOutsideTheThreeTwentyFourBitOnesIsAccepted) {
  const char* folders[] = {"g", "q", "b"};
  const std::string accepted[] = {"g/rgb24.bmp", "g/rgb24pal.bmp", "q/rgb24largepal.bmp"};
  for (const char* folder : folders) {
    // Walks the folders instead of a list, so a file that the table above does not name is tried
    // as well. Either of the two errors will do here; the table is what fixes the exact one.
    for (const std::string& file : ListFolder(Conformance(folder))) {
      const std::string relative = std::string(folder) + "/" + file;
      if (std::find(std::begin(accepted), std::end(accepted), relative) != std::end(accepted)) continue;
      SCOPED_TRACE(relative);
      const std::string name = Conformance(relative);
      StoredImage stored;
      const Failure failure = OpenStoredImage(name.c_str(), &stored);
      // Joining two results with || leaves a plain bool without any text, so the error and the
      // name are written out by hand.
      EXPECT_TRUE(FailsWith(failure, FileError::UnsupportedBmp, name) || FailsWith(failure, FileError::Truncated, name))
          << ErrorName(failure.error) << " for " << failure.name;
      EXPECT_EQ(stored.file, -1);
    }
  }
}

}  // namespace
