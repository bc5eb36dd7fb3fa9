// The IMA format: the bytes WriteIma puts in a file, what a stored IMA
// reads back as, the headers that are refused, and the replacing writer's
// behaviour when a write cannot be completed.
#include "ima_format.h"
#include "library_test.h"
#include "temp_folder_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <limits>

#include <sys/stat.h>

namespace {

// A distinct value for every sample, so that any misplaced sample shows.
float Pattern(int p, int x, int y) { return static_cast<float>(p * 10000 + x * 100 + y) + 0.25f; }

FloatImage PatternImage(std::int32_t width, std::int32_t height) {
  FloatImage image = FilledImage(width, height, 0.0f);
  for (int p = 0; p < 3; ++p)
    for (int x = 0; x < width; ++x)
      for (int y = 0; y < height; ++y) SampleAt(&image, p, x, y) = Pattern(p, x, y);
  return image;
}

Bytes ImaHeader(std::int32_t width, std::int32_t height) {
  Bytes bytes = {'I', 'M', 'A'};
  AppendI32(&bytes, width);
  AppendI32(&bytes, height);
  return bytes;
}

using ImaFileTest = TempFolderTest;

TEST_F(ImaFileTest, OnePixelFileIsTwentyThreeBytesInPlaneOrder) {
  FloatImage image = FilledImage(1, 1, 0.0f);
  SampleAt(&image, 0, 0, 0) = 1.5f;
  SampleAt(&image, 1, 0, 0) = -2.0f;
  SampleAt(&image, 2, 0, 0) = 300.0f;
  ASSERT_TRUE(WriteIma(Path("one.ima").c_str(), image));

  Bytes expected = ImaHeader(1, 1);
  AppendF32(&expected, 1.5f);
  AppendF32(&expected, -2.0f);
  AppendF32(&expected, 300.0f);
  EXPECT_EQ(ReadFileBytes(Path("one.ima")), expected);
  EXPECT_EQ(expected.size(), 23u);
}

TEST_F(ImaFileTest, RowsAreStoredFromTheLastRowUp) {
  ASSERT_TRUE(WriteIma(Path("two.ima").c_str(), PatternImage(2, 2)));

  Bytes expected = ImaHeader(2, 2);
  const int order[4][2] = {{0, 1}, {1, 1}, {0, 0}, {1, 0}};
  for (const auto& pixel : order)
    for (int p = 0; p < 3; ++p) AppendF32(&expected, Pattern(p, pixel[0], pixel[1]));
  EXPECT_EQ(ReadFileBytes(Path("two.ima")), expected);
}

TEST_F(ImaFileTest, RoundTripKeepsEveryBitIncludingNanAndNegativeZero) {
  const std::uint32_t specials[] = {0x7FC00000u, 0xFFC00001u, 0x7F800001u, 0x80000000u,
                                    0x7F800000u, 0xFF800000u, 0x00000001u, 0x3F800000u};
  const int width = 3, height = 5;
  FloatImage image = FilledImage(width, height, 0.0f);
  int k = 0;
  for (int p = 0; p < 3; ++p)
    for (int x = 0; x < width; ++x)
      for (int y = 0; y < height; ++y, ++k) SampleAt(&image, p, x, y) = FloatOfBits(specials[k % 8] + (k / 8));
  ASSERT_TRUE(WriteIma(Path("bits.ima").c_str(), image));

  FloatImage back;
  StoredLayout layout;
  ASSERT_TRUE(FailsWith(ReadStoredFile(Path("bits.ima"), &back, &layout), FileError::None, ""));
  ASSERT_EQ(layout.width, width);
  ASSERT_EQ(layout.height, height);
  ASSERT_EQ(back.width, width);
  ASSERT_EQ(back.height, height);
  for (int p = 0; p < 3; ++p)
    for (int x = 0; x < width; ++x)
      for (int y = 0; y < height; ++y) EXPECT_EQ(BitsOf(SampleAt(back, p, x, y)), BitsOf(SampleAt(image, p, x, y)));
}

TEST_F(ImaFileTest, WritingOverALongerFileLeavesExactlyTheNewBytes) {
  WriteFileBytes(Path("old.ima"), Bytes(5000, 0xAB));
  ASSERT_TRUE(WriteIma(Path("old.ima").c_str(), FilledImage(2, 3, 7.0f)));
  EXPECT_EQ(ReadFileBytes(Path("old.ima")).size(), 11u + 12u * 6u);
  EXPECT_EQ(ListFolder(folder_), std::vector<std::string>{"old.ima"});
}

TEST_F(ImaFileTest, EmptyImageIsTheHeaderAlone) {
  FloatImage image;
  ASSERT_TRUE(AllocateImage(0, 0, &image));
  ASSERT_TRUE(WriteIma(Path("empty.ima").c_str(), image));
  EXPECT_EQ(ReadFileBytes(Path("empty.ima")), ImaHeader(0, 0));
}

TEST_F(ImaFileTest, WrittenFileHasReadWritePermissionAsTheUmaskAllows) {
  const mode_t previous = umask(022);
  const bool written = WriteIma(Path("mode.ima").c_str(), FilledImage(1, 1, 0.0f));
  umask(previous);
  ASSERT_TRUE(written);
  struct stat info;
  ASSERT_EQ(stat(Path("mode.ima").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

// The probe tells the kinds apart; a file taken to be IMA is not checked for
// its magic, and bytes after the last row are ignored.
TEST_F(ImaFileTest, MagicIsNotComparedAndALongerFileIsRead) {
  ImaPixels pixels = MakeImaPixels(2, 1);
  ImaSample(&pixels, 2, 1, 0) = 42.0f;
  Bytes bytes = EncodeIma(pixels);
  bytes[0] = 'X';
  bytes.push_back(0x55);
  WriteFileBytes(Path("odd.ima"), bytes);
  StoredImage stored;
  ASSERT_TRUE(FailsWith(OpenImaOrFits(Path("odd.ima").c_str(), &stored), FileError::None, ""));
  EXPECT_EQ(stored.layout.width, 2);
  EXPECT_EQ(stored.layout.height, 1);
  FloatImage image = FilledImage(2, 1, -1.0f);
  ASSERT_TRUE(ReadWholeImage(stored, &image));
  CloseStoredImage(&stored);
  EXPECT_EQ(SampleAt(image, 2, 1, 0), 42.0f);
  EXPECT_EQ(SampleAt(image, 0, 0, 0), 0.0f);

  // With its magic, the longer file is found by the probe and read the same.
  bytes[0] = 'I';
  WriteFileBytes(Path("long.ima"), bytes);
  FloatImage probed;
  ASSERT_TRUE(FailsWith(ReadStoredFile(Path("long.ima"), &probed), FileError::None, ""));
  EXPECT_EQ(SampleAt(probed, 2, 1, 0), 42.0f);
}

TEST(ImaHeaderTest, LayoutIsTheHeaderThenBottomUpRowsOfTwelveBytesAPixel) {
  const Bytes bytes = EncodeIma(MakeImaPixels(5, 3));
  StoredLayout layout;
  ASSERT_EQ(ParseImaHeader(bytes.data(), static_cast<std::int64_t>(bytes.size()),
                           static_cast<std::int64_t>(bytes.size()), &layout),
            FileError::None);
  EXPECT_EQ(layout.width, 5);
  EXPECT_EQ(layout.height, 3);
  EXPECT_EQ(layout.pixelOffset, 11);
  EXPECT_EQ(layout.rowBytes, 60);
  EXPECT_FALSE(layout.topDown);
}

struct BadIma {
  const char* label;
  Bytes bytes;
};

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

// Refused by the header parser, by an opening as IMA and by an opening that
// probes; only the empty file is not even told to be IMA by the probe.
TEST_F(ImaFileTest, ImpossibleHeadersAndShortFilesAreRefusedByEveryReader) {
  for (const BadIma& bad : BadImaFiles()) {
    SCOPED_TRACE(bad.label);
    StoredLayout layout;
    EXPECT_EQ(ParseImaHeader(bad.bytes.data(), static_cast<std::int64_t>(bad.bytes.size()),
                             static_cast<std::int64_t>(bad.bytes.size()), &layout),
              FileError::Truncated);

    const std::string name = Path("bad.ima");
    WriteFileBytes(name, bad.bytes);
    StoredImage stored;
    EXPECT_TRUE(FailsWith(OpenImaOrFits(name.c_str(), &stored), FileError::Truncated, name));
    EXPECT_EQ(stored.file, -1);
    const FileError probed = bad.bytes.empty() ? FileError::NotBmpOrIma : FileError::Truncated;
    EXPECT_TRUE(FailsWith(OpenStoredImage(name.c_str(), &stored), probed, name));
    EXPECT_EQ(stored.file, -1);
    FloatImage image;
    EXPECT_TRUE(FailsWith(ReadStoredFile(name, &image), probed, name));
  }
}

TEST_F(ImaFileTest, MissingFileIsReportedByEveryReader) {
  const std::string name = Path("absent.ima");
  StoredImage stored;
  EXPECT_TRUE(FailsWith(OpenImaOrFits(name.c_str(), &stored), FileError::NotFound, name));
  EXPECT_EQ(stored.file, -1);
  EXPECT_TRUE(FailsWith(OpenStoredImage(name.c_str(), &stored), FileError::NotFound, name));
  EXPECT_EQ(stored.file, -1);
}

TEST_F(ImaFileTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  const FloatImage image = FilledImage(2, 2, 1.0f);
  // An output name that is a folder cannot be replaced by a file.
  ASSERT_EQ(mkdir(Path("taken").c_str(), 0755), 0);
  WriteFileBytes(Path("taken/inside"), Bytes{9});
  EXPECT_FALSE(WriteIma(Path("taken").c_str(), image));
  EXPECT_EQ(ListFolder(folder_), std::vector<std::string>{"taken"});
  EXPECT_EQ(ListFolder(Path("taken")), std::vector<std::string>{"inside"});

  // A folder that does not exist: nothing can be created.
  EXPECT_FALSE(WriteIma(Path("missing/out.ima").c_str(), image));
  EXPECT_EQ(ListFolder(folder_), std::vector<std::string>{"taken"});
}

// The file-size limit makes a write fail part way, after the temporary file
// has been started: it is removed and the old file is untouched.
TEST_F(ImaFileTest, WriteThatFailsPartWayRemovesItsTemporaryAndKeepsTheOldFile) {
  WriteFileBytes(Path("old.ima"), Bytes{4, 5, 6});
  const FloatImage image = FilledImage(300, 200, 2.0f);  // 720 011 bytes
  const bool written = WrittenUnderFileSizeLimit(100000, [&] { return WriteIma(Path("old.ima").c_str(), image); });

  EXPECT_FALSE(written);
  EXPECT_EQ(ReadFileBytes(Path("old.ima")), (Bytes{4, 5, 6}));
  EXPECT_EQ(ListFolder(folder_), std::vector<std::string>{"old.ima"});
}

TEST_F(ImaFileTest, StaleTemporaryFromAKilledRunIsReusedAndRemoved) {
  WriteFileBytes(Path("out.ima.ecriture.tmp"), Bytes(100, 1));
  WriteFileBytes(Path("out.ima"), Bytes(7, 2));
  ASSERT_TRUE(WriteIma(Path("out.ima").c_str(), FilledImage(1, 1, 3.0f)));
  EXPECT_EQ(ListFolder(folder_), std::vector<std::string>{"out.ima"});
  EXPECT_EQ(ReadFileBytes(Path("out.ima")).size(), 23u);
}

// The outputs of one run take their names together: when one of them fails,
// whether a write part way or a name that became a folder after it was
// begun, no old file is replaced, and no temporary file is left.
TEST_F(ImaFileTest, OutputsOfARunTakeTheirNamesOnlyWhenAllAreWritten) {
  for (const bool folderInTheWay : {false, true}) {
    SCOPED_TRACE(folderInTheWay ? "second name made a folder" : "second write fails");
    WriteFileBytes(Path("a.ima"), Bytes{1});
    WriteFileBytes(Path("b.ima"), Bytes{2});
    std::string failedName;
    const bool finished = WrittenUnderFileSizeLimit(100000, [&] {
      ReplacingFiles files;
      ReplacingFile* first = BeginOneOfReplacingFiles(Path("a.ima").c_str(), &files);
      ReplacingFile* second = BeginOneOfReplacingFiles(Path("b.ima").c_str(), &files);
      EXPECT_TRUE(first != nullptr && second != nullptr);
      EXPECT_TRUE(AppendImaImage(FilledImage(1, 1, 3.0f), first));
      AppendImaImage(FilledImage(folderInTheWay ? 1 : 300, folderInTheWay ? 1 : 200, 4.0f), second);
      if (folderInTheWay) {
        std::remove(Path("b.ima").c_str());
        EXPECT_EQ(mkdir(Path("b.ima").c_str(), 0755), 0);
      }
      return FinishReplacingFiles(&files, &failedName);
    });
    EXPECT_FALSE(finished);
    EXPECT_EQ(failedName, Path("b.ima"));
    EXPECT_EQ(ReadFileBytes(Path("a.ima")), Bytes{1});
    EXPECT_EQ(ListFolder(folder_), (std::vector<std::string>{"a.ima", "b.ima"}));
    std::filesystem::remove_all(Path("b.ima"));
  }
  ReplacingFiles files;
  ASSERT_TRUE(AppendImaImage(FilledImage(1, 1, 3.0f), BeginOneOfReplacingFiles(Path("a.ima").c_str(), &files)));
  ASSERT_TRUE(AppendImaImage(FilledImage(2, 1, 4.0f), BeginOneOfReplacingFiles(Path("b.ima").c_str(), &files)));
  std::string failedName;
  EXPECT_TRUE(FinishReplacingFiles(&files, &failedName));
  EXPECT_EQ(ReadFileBytes(Path("a.ima")).size(), 23u);
  EXPECT_EQ(ReadFileBytes(Path("b.ima")).size(), 35u);
  EXPECT_EQ(ListFolder(folder_), (std::vector<std::string>{"a.ima", "b.ima"}));
}

}  // namespace
