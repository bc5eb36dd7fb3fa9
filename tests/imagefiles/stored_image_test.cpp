// Stored images opened once and read by positioned rows: the kind told by the
// first bytes, every sample of every run of rows at its place with the same
// bits, whole reads shared among threads, and rows the file no longer holds.
#include "bmp_format.h"
#include "ima_format.h"
#include "library_test.h"
#include "temp_folder_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Distinct bits for every sample, NaN payloads and negative zero among them.
float FloatPattern(int p, int x, int y) {
  // Several of these are NaNs, for which == is false even against themselves, and negative zero
  // equals zero under ==. The tests therefore compare these samples through BitsOf.
  const std::uint32_t specials[] = {0x7FC00000u, 0xFFC00001u, 0x7F800001u, 0x80000000u,
                                    0x7F800000u, 0xFF800000u, 0x00000001u, 0x3F800000u};
  // k picks one of the eight bases by its remainder and adds the rest in multiples of 8. For p =
  // 0, x = 1, y = 0, k is 131: base 3 plus 16 * 8, giving 0x80000080.
  const std::uint32_t k = static_cast<std::uint32_t>(p * 7919 + x * 131 + y * 17);
  return FloatOfBits(specials[k % 8] + (k / 8) * 8);
}

// The sum wraps at 256: p = 2, x = 14, y = 0 gives 259, stored as 3.
std::uint8_t BytePattern(int p, int x, int y) { return static_cast<std::uint8_t>(p * 80 + x * 7 + y * 3 + 1); }

FloatImage FloatPatternImage(std::int32_t width, std::int32_t height) {
  FloatImage image = FilledImage(width, height, 0.0f);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int p = 0; p < 3; ++p) SampleAt(&image, p, x, y) = FloatPattern(p, x, y);
  return image;
}

// A plain 24-bit BMP of BytePattern's samples, bottom-up or top-down.
Bytes PatternBmp(std::int32_t width, std::int32_t height, bool topDown) {
  std::uint8_t header[BmpWrittenHeaderBytes];
  // A negative height is how a BMP header says that its rows are stored from the top.
  EXPECT_TRUE(FillBmpHeader(width, topDown ? -height : height, header));
  // FillBmpHeader takes a positive height for its sizes; put them right.
  Bytes out(header, header + BmpWrittenHeaderBytes);
  // The stride includes the padding: a 3 by 4 image has 12-byte rows, hence 48 bytes of pixels and
  // a file of 54 + 48 = 102 bytes.
  const std::uint32_t imageSize = static_cast<std::uint32_t>(BmpRowStride(width) * height);
  // Both sizes are stored least significant byte first, the file's at offset 2 and the pixel
  // data's at offset 34.
  for (int i = 0; i < 4; ++i) {
    out[2 + i] = static_cast<std::uint8_t>((54 + imageSize) >> (8 * i));
    out[34 + i] = static_cast<std::uint8_t>(imageSize >> (8 * i));
  }
  for (int row = 0; row < height; ++row) {
    // In a bottom-up file the first stored row is the image's last, y = height - 1.
    const int y = topDown ? row : height - 1 - row;
    for (int x = 0; x < width; ++x)
      for (int p = 0; p < 3; ++p) out.push_back(BytePattern(p, x, y));
    // Rows are padded to a multiple of 4 bytes, and 3 * width + width % 4 is always one: 9 + 3 =
    // 12 for width 3, 15 + 1 = 16 for width 5.
    for (int k = 0; k < width % 4; ++k) out.push_back(0);
  }
  return out;
}

// What sample (p, x, y) of a stored pattern file must read as.
float Expected(ImageKind kind, int p, int x, int y) {
  // BMP bytes become floats of the same value, while IMA samples must keep their exact bits.
  return kind == ImageKind::Bmp ? static_cast<float>(BytePattern(p, x, y)) : FloatPattern(p, x, y);
}

// When writing, topDown matters only for a BMP. The IMA cases leave it false because the tests
// expect IMA rows to be stored from the bottom, and they use the flag to work out which row comes
// first in the file.
struct PatternFile {
  const char* label;
  ImageKind kind;
  std::int32_t width;
  std::int32_t height;
  bool topDown;
};

// ASSERT_TRUE needs a function returning void, and its failure leaves only this helper: the
// calling test goes on.
void WritePatternFile(const std::string& name, const PatternFile& file) {
  if (file.kind == ImageKind::Ima) {
    ASSERT_TRUE(WriteIma(name.c_str(), FloatPatternImage(file.width, file.height)));
  } else {
    WriteFileBytes(name, PatternBmp(file.width, file.height, file.topDown));
  }
}

using ProbeTest = TempFolderTest;

TEST_F(ProbeTest, KindIsToldByTheFirstBytesAlone) {
  struct Case {
    const char* label;
    Bytes bytes;
    ImageKind kind;
  };
  const Case cases[] = {
      {"plain bmp", {'B', 'M', 0, 0, 0}, ImageKind::Bmp},
      {"only two bytes", {'B', 'M'}, ImageKind::Bmp},
      {"BMA", {'B', 'M', 'A'}, ImageKind::Bmp},
      {"plain ima", {'I', 'M', 'A', 1, 2}, ImageKind::Ima},
      {"only three bytes", {'I', 'M', 'A'}, ImageKind::Ima},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The kind starts as the wrong one, so a probe that returned true without setting it would be
    // caught.
    ImageKind kind = c.kind == ImageKind::Bmp ? ImageKind::Ima : ImageKind::Bmp;
    EXPECT_TRUE(ProbeImageKind(c.bytes.data(), static_cast<std::int64_t>(c.bytes.size()), &kind));
    EXPECT_EQ(kind, c.kind);
  }

  // A file's name has no say: a BMP named .ima opens as a BMP, and the other way round.
  WriteFileBytes(Path("named.ima"), PatternBmp(3, 2, false));
  ASSERT_TRUE(WriteIma(Path("named.bmp").c_str(), FloatPatternImage(3, 2)));
  StoredImage stored;
  // Success is a failure value with error None and an empty name, so FailsWith can check it too.
  ASSERT_TRUE(FailsWith(OpenStoredImage(Path("named.ima").c_str(), &stored), FileError::None, ""));
  EXPECT_EQ(stored.kind, ImageKind::Bmp);
  // The same StoredImage is opened again below, so the file it holds is closed first.
  CloseStoredImage(&stored);
  ASSERT_TRUE(FailsWith(OpenStoredImage(Path("named.bmp").c_str(), &stored), FileError::None, ""));
  EXPECT_EQ(stored.kind, ImageKind::Ima);
  CloseStoredImage(&stored);
}

TEST_F(ProbeTest, ReadOnlyFileIsOpenedNormally) {
  ASSERT_TRUE(WriteIma(Path("ro.ima").c_str(), FloatPatternImage(2, 2)));
  ASSERT_EQ(chmod(Path("ro.ima").c_str(), 0444), 0);
  StoredImage stored;
  ASSERT_TRUE(FailsWith(OpenStoredImage(Path("ro.ima").c_str(), &stored), FileError::None, ""));
  EXPECT_EQ(stored.kind, ImageKind::Ima);
  EXPECT_EQ(stored.name, Path("ro.ima"));
  CloseStoredImage(&stored);
  // Closing sets the descriptor to -1, the value that also marks a refused open in the next test.
  EXPECT_EQ(stored.file, -1);
}

TEST_F(ProbeTest, AnythingElseIsRefused) {
  const Bytes refused[] = {{}, {'B'}, {'I', 'M'}, {'I', 'M', 'B'}, {'i', 'm', 'a'}, {'b', 'm'}, {'M', 'B'}, {0, 'B', 'M'}};
  for (const Bytes& bytes : refused) {
    SCOPED_TRACE(std::string(bytes.begin(), bytes.end()));
    // The buffer probe gets its bytes and length directly; the same bytes are then written to a
    // file to check that OpenStoredImage refuses them as well.
    ImageKind kind = ImageKind::Ima;
    EXPECT_FALSE(ProbeImageKind(bytes.data(), static_cast<std::int64_t>(bytes.size()), &kind));
    const std::string name = Path("x");
    WriteFileBytes(name, bytes);
    StoredImage stored;
    EXPECT_TRUE(FailsWith(OpenStoredImage(name.c_str(), &stored), FileError::NotBmpOrIma, name));
    // A refused open leaves no file behind, so there is nothing to close before the next pass.
    EXPECT_EQ(stored.file, -1);
  }
  ASSERT_EQ(mkdir(Path("folder").c_str(), 0755), 0);
  StoredImage stored;
  // Opening a folder is reported as a wrong kind of file, not as a missing one.
  EXPECT_TRUE(FailsWith(OpenStoredImage(Path("folder").c_str(), &stored), FileError::NotBmpOrIma, Path("folder")));
  EXPECT_TRUE(FailsWith(OpenStoredImage(Path("absent").c_str(), &stored), FileError::NotFound, Path("absent")));
  EXPECT_EQ(stored.file, -1);
}

using StoredRowsTest = TempFolderTest;

// Every run of rows, read by position: each row is where StoredRowOf says,
// each sample has its bits, and nothing past the run's bytes is written.
TEST_F(StoredRowsTest, EveryRunOfRowsHoldsEverySampleAtItsPlace) {
  // The widths cover each padding case used here: 3 bytes for width 3, 1 for width 5 and none for
  // width 4.
  const PatternFile files[] = {
      {"ima", ImageKind::Ima, 5, 4, false},
      {"bmp bottom-up, padded rows", ImageKind::Bmp, 3, 4, false},
      {"bmp top-down, padded rows", ImageKind::Bmp, 5, 3, true},
      {"bmp without padding", ImageKind::Bmp, 4, 3, false},
  };
  for (const PatternFile& file : files) {
    SCOPED_TRACE(file.label);
    const std::string name = Path("rows");
    WritePatternFile(name, file);
    StoredImage stored;
    ASSERT_TRUE(FailsWith(OpenStoredImage(name.c_str(), &stored), FileError::None, ""));
    EXPECT_EQ(stored.kind, file.kind);
    EXPECT_EQ(stored.layout.width, file.width);
    EXPECT_EQ(stored.layout.height, file.height);
    EXPECT_EQ(stored.layout.topDown, file.topDown);
    // An IMA row is three 4-byte floats a pixel with no padding, 60 bytes for width 5; a BMP row
    // of width 3 takes 9 bytes padded to 12.
    const std::int64_t rowBytes = file.kind == ImageKind::Ima ? 12 * file.width : BmpRowStride(file.width);
    EXPECT_EQ(stored.layout.rowBytes, rowBytes);
    // The pixels follow the header directly: 11 bytes for an IMA, 54 for the BMP written here.
    EXPECT_EQ(stored.layout.pixelOffset, file.kind == ImageKind::Ima ? 11 : 54);
    std::vector<float> samples(static_cast<std::size_t>(file.width) * PlaneCount);
    for (std::int32_t first = 0; first < file.height; ++first) {
      // Every start is paired with every length that stays inside the image, so a height of 4
      // gives 4 + 3 + 2 + 1 = 10 runs.
      for (std::int32_t count = 1; first + count <= file.height; ++count) {
        SCOPED_TRACE("rows " + std::to_string(first) + " to " + std::to_string(first + count - 1));
        const std::uint8_t sentinel = 0xA5;
        // The buffer has one row more than the run needs, filled with a marker byte, so that a
        // write past the run shows up.
        std::vector<std::uint8_t> rows(static_cast<std::size_t>((count + 1) * rowBytes), sentinel);
        ASSERT_TRUE(ReadStoredRows(stored, first, count, rows.data(), nullptr));
        for (std::int32_t y = first; y < first + count; ++y) {
          // StoredRowOf is asked for the address of row y, since the rows of a bottom-up file need
          // not lie at y - first in the buffer.
          StoredRowSamples(file.kind, StoredRowOf(stored.layout, first, count, rows.data(), y), file.width,
                           samples.data());
          for (int x = 0; x < file.width; ++x)
            for (int p = 0; p < 3; ++p)
              EXPECT_EQ(BitsOf(samples[static_cast<std::size_t>(x) * 3 + p]), BitsOf(Expected(file.kind, p, x, y)))
                  << p << " " << x << " " << y;
        }
        // The spare row must still hold only the marker.
        EXPECT_TRUE(std::all_of(rows.begin() + count * rowBytes, rows.end(),
                                [&](std::uint8_t b) { return b == sentinel; }));
      }
    }
    CloseStoredImage(&stored);
  }
}

// Every span of every row, read alone: each pixel with the bits the row's
// read gives it, nothing written past the span; spans beyond the image and
// rows the file no longer holds are refused.
TEST_F(StoredRowsTest, EverySpanOfARowHoldsThatRowsPixels) {
  const PatternFile files[] = {
      {"ima", ImageKind::Ima, 5, 4, false},
      {"bmp bottom-up, padded rows", ImageKind::Bmp, 3, 4, false},
      {"bmp top-down, padded rows", ImageKind::Bmp, 5, 3, true},
  };
  for (const PatternFile& file : files) {
    SCOPED_TRACE(file.label);
    const std::string name = Path("spans");
    WritePatternFile(name, file);
    StoredImage stored;
    ASSERT_TRUE(FailsWith(OpenStoredImage(name.c_str(), &stored), FileError::None, ""));
    // These layouts need no scratch memory for a span, even one as wide as the row, and the span
    // reads below pass null as their last argument.
    EXPECT_EQ(StoredSpanScratchBytes(stored, file.width), 0);
    // A pixel is three floats in an IMA and three bytes in a BMP; the byte offsets of the spans
    // are multiples of this.
    const std::size_t pixelBytes = file.kind == ImageKind::Ima ? 12 : 3;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(stored.layout.rowBytes));
    for (std::int32_t y = 0; y < file.height; ++y) {
      // The whole row, whose reading the test above checks against the pattern, is the reference
      // for each of its spans.
      ASSERT_TRUE(ReadStoredRows(stored, y, 1, row.data(), nullptr));
      for (std::int32_t first = 0; first < file.width; ++first) {
        for (std::int32_t count = 1; first + count <= file.width; ++count) {
          SCOPED_TRACE("row " + std::to_string(y) + ", pixels " + std::to_string(first) + " to " +
                       std::to_string(first + count - 1));
          const std::uint8_t sentinel = 0xA5;
          // One spare pixel of marker bytes follows the span.
          std::vector<std::uint8_t> span((static_cast<std::size_t>(count) + 1) * pixelBytes, sentinel);
          ASSERT_TRUE(ReadStoredSpan(stored, y, first, count, span.data(), nullptr));
          // Raw bytes are compared, so NaNs need no special care. Three BMP pixels from pixel 2
          // must equal bytes 6 to 14 of the row.
          EXPECT_TRUE(std::equal(span.begin(), span.begin() + static_cast<std::ptrdiff_t>(count * pixelBytes),
                                 row.begin() + static_cast<std::ptrdiff_t>(first * pixelBytes)));
          EXPECT_TRUE(std::all_of(span.begin() + static_cast<std::ptrdiff_t>(count * pixelBytes), span.end(),
                                  [&](std::uint8_t b) { return b == sentinel; }));
        }
      }
    }
    std::vector<std::uint8_t> span(static_cast<std::size_t>(file.width + 1) * pixelBytes);
    // Rows just before and just after the image are refused, then a negative first pixel, an empty
    // span, and a span starting at 1 whose full width ends one pixel too far.
    EXPECT_FALSE(ReadStoredSpan(stored, -1, 0, 1, span.data(), nullptr));
    EXPECT_FALSE(ReadStoredSpan(stored, file.height, 0, 1, span.data(), nullptr));
    EXPECT_FALSE(ReadStoredSpan(stored, 0, -1, 1, span.data(), nullptr));
    EXPECT_FALSE(ReadStoredSpan(stored, 0, 0, 0, span.data(), nullptr));
    EXPECT_FALSE(ReadStoredSpan(stored, 0, 1, file.width, span.data(), nullptr));
    // Only the first stored row stays whole.
    ASSERT_EQ(truncate(name.c_str(), stored.layout.pixelOffset + stored.layout.rowBytes + 1), 0);
    // The first stored row is y = 0 in a top-down file and the last y otherwise; cut is the row
    // stored right after it, of which a single byte remains.
    const std::int32_t kept = file.topDown ? 0 : file.height - 1;
    const std::int32_t cut = file.topDown ? 1 : file.height - 2;
    // The file is still open with the layout read before the cut, so only the read itself can
    // notice that bytes are missing.
    EXPECT_TRUE(ReadStoredSpan(stored, kept, 0, file.width, span.data(), nullptr));
    EXPECT_FALSE(ReadStoredSpan(stored, cut, 0, file.width, span.data(), nullptr));
    CloseStoredImage(&stored);
  }
}

// Large enough that the whole read is shared among threads in bands.
TEST_F(StoredRowsTest, WholeReadOnSeveralThreadsPutsEverySampleAtItsPlace) {
  // The wide IMA has 811 rows of 15396 bytes, about 12.5 million in all. The single column has
  // very many 12-byte rows, so a split into bands is tried at both extremes of row length.
  const PatternFile files[] = {
      {"ima", ImageKind::Ima, 1283, 811, false},
      {"bmp bottom-up", ImageKind::Bmp, 1283, 811, false},
      {"bmp top-down", ImageKind::Bmp, 1283, 811, true},
      {"one column", ImageKind::Ima, 1, 800001, false},
  };
  for (const PatternFile& file : files) {
    SCOPED_TRACE(file.label);
    const std::string name = Path("whole");
    WritePatternFile(name, file);
    FloatImage image;
    // ReadStoredFile opens the file, allocates the image from the stored layout, reads it whole
    // and closes it.
    ASSERT_TRUE(FailsWith(ReadStoredFile(name, &image), FileError::None, ""));
    ASSERT_EQ(image.width, file.width);
    ASSERT_EQ(image.height, file.height);
    // Mismatches are counted and checked once, since a bad read of some three million samples
    // would otherwise print a message for each.
    std::int64_t wrong = 0;
    for (int y = 0; y < file.height; ++y)
      for (int x = 0; x < file.width; ++x)
        for (int p = 0; p < 3; ++p) wrong += BitsOf(SampleAt(image, p, x, y)) != BitsOf(Expected(file.kind, p, x, y));
    EXPECT_EQ(wrong, 0);
  }
}

// A file cut after it was opened: the rows it still holds read, the others
// and the whole image are refused.
TEST_F(StoredRowsTest, RowsTheFileNoLongerHoldsAreRefused) {
  const PatternFile files[] = {
      {"ima", ImageKind::Ima, 3, 3, false},
      {"bmp bottom-up", ImageKind::Bmp, 3, 3, false},
      {"bmp top-down", ImageKind::Bmp, 3, 3, true},
  };
  for (const PatternFile& file : files) {
    SCOPED_TRACE(file.label);
    const std::string name = Path("cut");
    WritePatternFile(name, file);
    StoredImage stored;
    ASSERT_TRUE(FailsWith(OpenStoredImage(name.c_str(), &stored), FileError::None, ""));
    const StoredLayout layout = stored.layout;
    // Only the first stored row stays, and half of the second.
    ASSERT_EQ(truncate(name.c_str(), layout.pixelOffset + layout.rowBytes + layout.rowBytes / 2), 0);
    // As above, the row stored first depends on the direction: y = 0 from the top, y = 2 from the
    // bottom.
    const std::int32_t kept = file.topDown ? 0 : layout.height - 1;
    const std::int32_t halved = file.topDown ? 1 : layout.height - 2;
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(layout.height * layout.rowBytes));
    EXPECT_TRUE(ReadStoredRows(stored, kept, 1, rows.data(), nullptr));
    // Half a row is not enough: a row that can be read only in part is refused, not returned
    // short.
    EXPECT_FALSE(ReadStoredRows(stored, halved, 1, rows.data(), nullptr));
    // A run fails as a whole when the file lacks one of its rows, even though the first stored row
    // could still be read.
    EXPECT_FALSE(ReadStoredRows(stored, 0, layout.height, rows.data(), nullptr));
    // ReadWholeImage fills an image that already has the layout's size, so it is allocated
    // beforehand.
    FloatImage image = FilledImage(layout.width, layout.height, 0.0f);
    EXPECT_FALSE(ReadWholeImage(stored, &image));
    CloseStoredImage(&stored);
  }
}

// Bands of rows end at the frame's height even at 2^31 - 1 rows, where a
// 32-bit counter stepped by the band's rows past the last band would overflow.
TEST(RowBandsTest, BandsCoverTheRowsUpToTheLargestHeight) {
  // The end is exclusive, and each expected band is a first row with a count of rows.
  struct Case {
    std::int32_t first;
    std::int32_t end;
    std::int32_t bandRows;
    std::vector<std::pair<std::int32_t, std::int32_t>> bands;
  };
  const std::int32_t top = 2147483647;
  // Ten rows in bands of 4 give 4, 4 and a last band of 2. Near the top, stepping by 4 from the
  // band at top - 2 would reach top + 2, beyond 32 bits. An empty range gives no band.
  const std::vector<Case> cases = {
      {0, 10, 4, {{0, 4}, {4, 4}, {8, 2}}},
      {top - 6, top, 4, {{top - 6, 4}, {top - 2, 2}}},
      {top - 4, top, 4, {{top - 4, 4}}},
      {top - 1, top, 64, {{top - 1, 1}}},
      {5, 5, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    std::vector<std::pair<std::int32_t, std::int32_t>> seen;
    // The callback returns true to go on, and ForEachRowBand returns true when no band failed, the
    // empty range included.
    EXPECT_TRUE(ForEachRowBand(c.first, c.end, c.bandRows, [&](std::int32_t first, std::int32_t count) {
      seen.emplace_back(first, count);
      return true;
    }));
    EXPECT_EQ(seen, c.bands);
  }
  int calls = 0;
  // The third call returns false because 3 < 3 does not hold, so the walk stops there and reports
  // it, out of the 25 bands that 100 rows would give.
  EXPECT_FALSE(ForEachRowBand(0, 100, 4, [&](std::int32_t, std::int32_t) { return ++calls < 3; }));
  EXPECT_EQ(calls, 3) << "the bands stop at the first that fails";
}

TEST(PixelDataTest, FitIsCheckedIn64BitsAgainstTheLength) {
  // The pixel data ends at 11 + 36 * 2 = 83, so a length of 83 is just enough and 82 is one byte
  // short.
  EXPECT_TRUE(PixelDataFits(11, 36, 2, 83));
  EXPECT_FALSE(PixelDataFits(11, 36, 2, 82));
  // With no rows, the header alone fills the length exactly.
  EXPECT_TRUE(PixelDataFits(54, 0, 0, 54));
  // Here the product of row bytes and rows would overflow 64 bits; on the next line the product is
  // only 1, but adding it to the offset would overflow. Both must be refused without wrapping
  // round.
  EXPECT_FALSE(PixelDataFits(54, INT64_MAX / 2, 3, INT64_MAX));
  EXPECT_FALSE(PixelDataFits(INT64_MAX, 1, 1, INT64_MAX));
}

}  // namespace
