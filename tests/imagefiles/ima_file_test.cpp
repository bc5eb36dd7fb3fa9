/*
 * Exercises the IMA writer and its three readers on real files in the test's temporary folder,
 * with the expected bytes built by hand rather than taken from the writer. Images are indexed as
 * plane, x, y; a file holds an 11-byte header and then 12 bytes a pixel, bottom row first. Most
 * tests fill an image, write it, then compare the raw bytes or read them back; the others store a
 * crafted file and expect a fatal error with a given message. The caller owns each image
 * throughout and frees it with the width it was allocated with, also after a failed write or read.
 */
#include "fatal_expect.h"
#include "image_files.h"
#include "temp_folder_test.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include <sys/stat.h>

namespace {

// Comparing bits instead of floats matters here: a NaN is unequal to itself, and -0 equals +0, so
// a float comparison would fail on good data or miss a lost sign.
std::uint32_t BitsOf(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

float FloatOfBits(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// A distinct value for every sample, so that any misplaced sample shows.
float Pattern(int p, int x, int y) { return static_cast<float>(p * 10000 + x * 100 + y) + 0.25f; }

PlaneImage MakeImage(std::int32_t width, std::int32_t height, float fill) {
  PlaneImage image = nullptr;
  AllocatePlaneImage(width, height, &image);
  for (int p = 0; p < 3; ++p)
    for (int x = 0; x < width; ++x)
      for (int y = 0; y < height; ++y) image[p][x][y] = fill;
  return image;
}

// Three magic bytes and two 4-byte integers, width before height, make 11 bytes.
Bytes ImaHeader(std::int32_t width, std::int32_t height) {
  Bytes bytes = {'I', 'M', 'A'};
  AppendI32(&bytes, width);
  AppendI32(&bytes, height);
  return bytes;
}

using ImaFileTest = TempFolderTest;

TEST_F(ImaFileTest, OnePixelFileIsTwentyThreeBytesInPlaneOrder) {
  PlaneImage image = MakeImage(1, 1, 0.0f);
  image[0][0][0] = 1.5f;
  image[1][0][0] = -2.0f;
  image[2][0][0] = 300.0f;
  WriteIma(Path("one.ima").c_str(), image, 1, 1);
  FreePlaneImage(image, 1);

  Bytes expected = ImaHeader(1, 1);
  AppendF32(&expected, 1.5f);
  AppendF32(&expected, -2.0f);
  AppendF32(&expected, 300.0f);
  EXPECT_EQ(ReadFileBytes(Path("one.ima")), expected);
  // Guards the hand-built expectation itself: 11 header bytes plus three 4-byte samples.
  EXPECT_EQ(expected.size(), 23u);
}

TEST_F(ImaFileTest, RowsAreStoredFromTheLastRowUp) {
  PlaneImage image = MakeImage(2, 2, 0.0f);
  for (int p = 0; p < 3; ++p)
    for (int x = 0; x < 2; ++x)
      for (int y = 0; y < 2; ++y) image[p][x][y] = Pattern(p, x, y);
  WriteIma(Path("two.ima").c_str(), image, 2, 2);
  FreePlaneImage(image, 2);

  Bytes expected = ImaHeader(2, 2);
  // Pairs are {x, y} in file order: the row y = 1 from left to right, then y = 0. The inner loop
  // puts the three planes of a pixel side by side.
  const int order[4][2] = {{0, 1}, {1, 1}, {0, 0}, {1, 0}};
  for (const auto& pixel : order)
    for (int p = 0; p < 3; ++p) AppendF32(&expected, Pattern(p, pixel[0], pixel[1]));
  EXPECT_EQ(ReadFileBytes(Path("two.ima")), expected);
}

TEST_F(ImaFileTest, RoundTripKeepsEveryBitIncludingNanAndNegativeZero) {
  // Quiet, negative and signalling NaNs, negative zero, both infinities, the smallest denormal and
  // 1.0: values that a conversion or arithmetic on the way could alter.
  const std::uint32_t specials[] = {0x7FC00000u, 0xFFC00001u, 0x7F800001u, 0x80000000u,
                                    0x7F800000u, 0xFF800000u, 0x00000001u, 0x3F800000u};
  const int width = 3, height = 5;
  PlaneImage image = MakeImage(width, height, 0.0f);
  int k = 0;
  // The 45 samples cycle through the eight patterns, adding one to the bits after each full cycle;
  // k = 8 gives 0x7FC00001, a NaN with another payload.
  for (int p = 0; p < 3; ++p)
    for (int x = 0; x < width; ++x)
      for (int y = 0; y < height; ++y, ++k) image[p][x][y] = FloatOfBits(specials[k % 8] + (k / 8));
  WriteIma(Path("bits.ima").c_str(), image, width, height);

  std::int32_t readWidth = 0, readHeight = 0;
  ReadImaSize(Path("bits.ima").c_str(), &readWidth, &readHeight);
  ASSERT_EQ(readWidth, width);
  ASSERT_EQ(readHeight, height);
  PlaneImage back = MakeImage(width, height, 0.0f);
  ReadIma(Path("bits.ima").c_str(), back, width, height);
  for (int p = 0; p < 3; ++p)
    for (int x = 0; x < width; ++x)
      for (int y = 0; y < height; ++y) EXPECT_EQ(BitsOf(back[p][x][y]), BitsOf(image[p][x][y]));
  FreePlaneImage(image, width);
  FreePlaneImage(back, width);
}

TEST_F(ImaFileTest, WritingOverALongerFileLeavesExactlyTheNewBytes) {
  // The old content is far longer than the 83 bytes written next, so any tail left over from it
  // would show in the size.
  WriteFileBytes(Path("old.ima"), Bytes(5000, 0xAB));
  PlaneImage image = MakeImage(2, 3, 7.0f);
  WriteIma(Path("old.ima").c_str(), image, 2, 3);
  FreePlaneImage(image, 2);
  EXPECT_EQ(ReadFileBytes(Path("old.ima")).size(), 11u + 12u * 6u);
  EXPECT_EQ(ListFolder(folder_), std::vector<std::string>{"old.ima"});
}

// The writer accepts a 0 by 0 image, although the readers refuse a header with a zero width or
// height.
TEST_F(ImaFileTest, EmptyImageIsTheHeaderAlone) {
  PlaneImage image = nullptr;
  AllocatePlaneImage(0, 0, &image);
  WriteIma(Path("empty.ima").c_str(), image, 0, 0);
  FreePlaneImage(image, 0);
  EXPECT_EQ(ReadFileBytes(Path("empty.ima")), ImaHeader(0, 0));
}

TEST_F(ImaFileTest, WrittenFileHasReadWritePermissionAsTheUmaskAllows) {
  // The umask belongs to the whole process, so it is put back before any assertion can leave the
  // test. With 022, a mode of 0666 becomes 0644.
  const mode_t previous = umask(022);
  PlaneImage image = MakeImage(1, 1, 0.0f);
  WriteIma(Path("mode.ima").c_str(), image, 1, 1);
  FreePlaneImage(image, 1);
  umask(previous);
  struct stat info;
  ASSERT_EQ(stat(Path("mode.ima").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(ImaFileTest, MagicIsNotComparedAndALongerFileIsRead) {
  ImaPixels pixels = MakeImaPixels(2, 1);
  ImaSample(&pixels, 2, 1, 0) = 42.0f;
  Bytes bytes = EncodeIma(pixels);
  bytes[0] = 'X';
  bytes.push_back(0x55);
  WriteFileBytes(Path("odd.ima"), bytes);
  std::int32_t width = 0, height = 0;
  ReadImaSize(Path("odd.ima").c_str(), &width, &height);
  EXPECT_EQ(width, 2);
  EXPECT_EQ(height, 1);
  // Filled with -1 so that the zero expected below can only have come from the file.
  PlaneImage image = MakeImage(2, 1, -1.0f);
  ReadIma(Path("odd.ima").c_str(), image, 2, 1);
  EXPECT_EQ(image[2][1][0], 42.0f);
  EXPECT_EQ(image[0][0][0], 0.0f);
  FreePlaneImage(image, 2);
}

TEST_F(ImaFileTest, PlacedReadLandsAtTheShiftedPositionAndTouchesNothingElse) {
  const int width = 3, height = 2;
  ImaPixels pixels = MakeImaPixels(width, height);
  for (int p = 0; p < 3; ++p)
    for (int x = 0; x < width; ++x)
      for (int y = 0; y < height; ++y) ImaSample(&pixels, p, x, y) = Pattern(p, x, y);
  WriteFileBytes(Path("placed.ima"), EncodeIma(pixels));

  // Whole shifts (3, -2) against minimum whole shifts (-1, -4): offset (4, 2).
  const int targetWidth = 9, targetHeight = 6;
  // Pattern never gives a negative value, so a sample still holding this was not written.
  const float sentinel = -12345.0f;
  PlaneImage target = MakeImage(targetWidth, targetHeight, sentinel);
  std::int32_t readWidth = 0, readHeight = 0;
  ReadImaPlaced(Path("placed.ima").c_str(), -1, -4, 3, -2, &readWidth, &readHeight, target, targetWidth,
                targetHeight);
  EXPECT_EQ(readWidth, width);
  EXPECT_EQ(readHeight, height);
  for (int p = 0; p < 3; ++p)
    for (int x = 0; x < targetWidth; ++x)
      for (int y = 0; y < targetHeight; ++y) {
        // The 3 by 2 image covers x 4 to 6 and y 2 to 3, which leaves a margin on all four sides
        // where a stray write would be seen.
        const bool inside = x >= 4 && x < 4 + width && y >= 2 && y < 2 + height;
        EXPECT_EQ(target[p][x][y], inside ? Pattern(p, x - 4, y - 2) : sentinel) << p << " " << x << " " << y;
      }
  FreePlaneImage(target, targetWidth);
}

struct BadIma {
  const char* label;
  Bytes bytes;
};

// Each entry breaks one rule. A 2 by 2 image needs 48 data bytes, so 47 is one short. For the
// largest sides, 12 * width * height wraps in signed 64 bits to a negative number, which a plain
// comparison with the file size would let through. The 3000000 by 2000000 header asks for 72 *
// 10^12 bytes, which fits in 64 bits but not in the file.
std::vector<BadIma> BadImaFiles() {
  auto withData = [](std::int32_t width, std::int32_t height, std::size_t dataBytes) {
    Bytes bytes = ImaHeader(width, height);
    bytes.resize(bytes.size() + dataBytes, 0);
    return bytes;
  };
  return {
      {"header cut short", Bytes{'I', 'M', 'A', 1, 0, 0, 0, 1, 0}},
      {"empty file", Bytes{}},
      {"zero width", withData(0, 4, 0)},
      {"zero height", withData(4, 0, 0)},
      {"negative width", withData(-3, 2, 100)},
      {"most negative height", withData(2, std::numeric_limits<std::int32_t>::min(), 100)},
      {"one byte short", withData(2, 2, 47)},
      {"size overflowing 64 bits", withData(0x7FFFFFFF, 0x7FFFFFFF, 24)},
      {"huge header, small file", withData(3000000, 2000000, 24)},
  };
}

TEST_F(ImaFileTest, ImpossibleHeadersAndShortFilesAreRefusedByEveryReader) {
  for (const BadIma& bad : BadImaFiles()) {
    SCOPED_TRACE(bad.label);
    const std::string name = Path("bad.ima");
    WriteFileBytes(name, bad.bytes);
    const std::string message = Message(MessageTruncated, name);
    std::int32_t width = 0, height = 0;
    EXPECT_FATAL(ReadImaSize(name.c_str(), &width, &height), message);
    PlaneImage target = MakeImage(4, 4, 0.0f);
    EXPECT_FATAL(ReadImaPlaced(name.c_str(), 0, 0, 0, 0, &width, &height, target, 4, 4), message);
    // The size asked for matches the header of the 47-byte case, so there the refusal comes from
    // the missing byte and not from a size mismatch.
    EXPECT_FATAL(ReadIma(name.c_str(), target, 2, 2), message);
    FreePlaneImage(target, 4);
  }
}

TEST_F(ImaFileTest, PlacedReadThatDoesNotFitItsTargetIsRefused) {
  WriteFileBytes(Path("p.ima"), EncodeIma(MakeImaPixels(3, 2)));
  const std::string name = Path("p.ima");
  const std::string message = Message(MessageTruncated, name);
  PlaneImage target = MakeImage(4, 4, 0.0f);
  std::int32_t width = 0, height = 0;
  // With minimum shifts of 0 these are the offsets themselves. The first two overrun the 4 by 4
  // target, as 2 + 3 and 3 + 2 both give 5; the last two start before its first column or row.
  const int offsets[][2] = {{2, 0}, {0, 3}, {-1, 0}, {0, -1}};
  for (const auto& offset : offsets) {
    SCOPED_TRACE(offset[0] * 10 + offset[1]);
    EXPECT_FATAL(ReadImaPlaced(name.c_str(), 0, 0, offset[0], offset[1], &width, &height, target, 4, 4), message);
  }
  // ReadIma wants the exact size: a 3 by 2 file is refused for a 4 by 4 request although it would
  // fit inside.
  EXPECT_FATAL(ReadIma(name.c_str(), target, 4, 4), message);
  FreePlaneImage(target, 4);
}

TEST_F(ImaFileTest, MissingFileIsReportedByEveryReader) {
  const std::string name = Path("absent.ima");
  const std::string message = Message(MessageFileNotFound, name);
  std::int32_t width = 0, height = 0;
  PlaneImage target = MakeImage(1, 1, 0.0f);
  EXPECT_FATAL(ReadImaSize(name.c_str(), &width, &height), message);
  EXPECT_FATAL(ReadImaPlaced(name.c_str(), 0, 0, 0, 0, &width, &height, target, 1, 1), message);
  EXPECT_FATAL(ReadIma(name.c_str(), target, 1, 1), message);
  FreePlaneImage(target, 1);
}

TEST_F(ImaFileTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  // An output name that is a folder cannot be replaced by a file.
  ASSERT_EQ(mkdir(Path("taken").c_str(), 0755), 0);
  PlaneImage image = MakeImage(2, 2, 1.0f);
  const std::string folderName = Path("taken");
  EXPECT_FATAL(WriteIma(folderName.c_str(), image, 2, 2), Message(MessageCannotWrite, folderName));
  // Only the folder may remain, so anything the writer created beside it before failing must be
  // gone.
  EXPECT_EQ(ListFolder(folder_), std::vector<std::string>{"taken"});

  // A folder that does not exist: nothing can be created.
  const std::string nowhere = Path("missing/out.ima");
  EXPECT_FATAL(WriteIma(nowhere.c_str(), image, 2, 2), Message(MessageCannotWrite, nowhere));
  FreePlaneImage(image, 2);
}

TEST_F(ImaFileTest, StaleTemporaryFromAKilledRunIsReusedAndRemoved) {
  // This name has to match the one the writer gives its temporary file, the output name plus a
  // suffix. Its 100 bytes exceed the 23 written, so reuse without emptying it first would show in
  // the final size.
  WriteFileBytes(Path("out.ima.ecriture.tmp"), Bytes(100, 1));
  WriteFileBytes(Path("out.ima"), Bytes(7, 2));
  PlaneImage image = MakeImage(1, 1, 3.0f);
  WriteIma(Path("out.ima").c_str(), image, 1, 1);
  FreePlaneImage(image, 1);
  EXPECT_EQ(ListFolder(folder_), std::vector<std::string>{"out.ima"});
  EXPECT_EQ(ReadFileBytes(Path("out.ima")).size(), 23u);
}

}  // namespace
