/*
 * Checks how a file's kind is told from its leading bytes, and how images held as separate planes
 * of columns are allocated, sized and freed. The probe cases write a few bytes into a private
 * folder and pass the path on; refusals are expected to be fatal with an exact message rather than
 * to return an error. The plane cases compare the column pointers with the block they point into,
 * then free the image with the width it was allocated with.
 */
#include "fatal_expect.h"
#include "image_files.h"
#include "temp_folder_test.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using ProbeTest = TempFolderTest;

TEST_F(ProbeTest, KindIsToldByTheFirstBytesAlone) {
  struct Case {
    const char* name;
    Bytes bytes;
    ImageKind kind;
  };
  // Two names contradict their contents, named.ima starting with BM and named.bmp with IMA, and
  // the contents win. A third byte after BM does not matter.
  const Case cases[] = {
      {"plain.bmp", {'B', 'M', 0, 0, 0}, ImageKindBmp},
      {"only-two-bytes", {'B', 'M'}, ImageKindBmp},
      {"named.ima", {'B', 'M', 'A'}, ImageKindBmp},
      {"plain.ima", {'I', 'M', 'A', 1, 2}, ImageKindIma},
      {"named.bmp", {'I', 'M', 'A'}, ImageKindIma},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(Path(c.name), c.bytes);
    EXPECT_EQ(ProbeImageKind(Path(c.name).c_str()), c.kind);
  }
}

TEST_F(ProbeTest, ReadOnlyFileIsProbedNormally) {
  WriteFileBytes(Path("ro.ima"), Bytes{'I', 'M', 'A'});
  // Without write permission, a probe that opened the file for writing would fail for an ordinary
  // user.
  ASSERT_EQ(chmod(Path("ro.ima").c_str(), 0444), 0);
  EXPECT_EQ(ProbeImageKind(Path("ro.ima").c_str()), ImageKindIma);
}

TEST_F(ProbeTest, AnythingElseIsRefused) {
  // Empty or too short, a wrong third letter, lower case, swapped letters, and a right signature
  // one byte too late.
  const Bytes refused[] = {{}, {'B'}, {'I', 'M'}, {'I', 'M', 'B'}, {'i', 'm', 'a'}, {'b', 'm'}, {'M', 'B'}, {0, 'B', 'M'}};
  for (const Bytes& bytes : refused) {
    SCOPED_TRACE(std::string(bytes.begin(), bytes.end()));
    const std::string name = Path("x");
    WriteFileBytes(name, bytes);
    EXPECT_FATAL(ProbeImageKind(name.c_str()), Message(MessageNotBmpOrIma, name));
  }
  // A folder exists but holds no image, so it gets the message for a wrong kind; only the absent
  // path is reported as not found.
  ASSERT_EQ(mkdir(Path("folder").c_str(), 0755), 0);
  EXPECT_FATAL(ProbeImageKind(Path("folder").c_str()), Message(MessageNotBmpOrIma, Path("folder")));
  EXPECT_FATAL(ProbeImageKind(Path("absent").c_str()), Message(MessageFileNotFound, Path("absent")));
}

TEST(PlaneImageTest, EachPlaneIsOneBlockColumnAfterColumn) {
  PlaneImage image = nullptr;
  AllocatePlaneImage(4, 3, &image);
  for (int p = 0; p < 3; ++p)
    for (int x = 1; x < 4; ++x) EXPECT_EQ(image[p][x], image[p][0] + 3 * x);
  FreePlaneImage(image, 4);

  BytePlaneImage bytes = nullptr;
  AllocateBytePlaneImage(2, 5, &bytes);
  EXPECT_EQ(bytes[2][1], bytes[2][0] + 5);
  FreeBytePlaneImage(bytes, 2);
}

TEST(PlaneImageTest, EmptySizesAreValidImages) {
  const int sizes[][2] = {{0, 0}, {0, 5}, {5, 0}};
  for (const auto& size : sizes) {
    PlaneImage image = nullptr;
    AllocatePlaneImage(size[0], size[1], &image);
    // Even with no columns the image pointer is non-null, and it must still be freed.
    ASSERT_NE(image, nullptr);
    FreePlaneImage(image, size[0]);
  }
}

TEST(PlaneImageTest, ImageBytesAreCheckedIn64Bits) {
  std::int64_t bytes = 0;
  EXPECT_TRUE(PlaneImageBytes(3048, 2040, 12, &bytes));
  EXPECT_EQ(bytes, 3048LL * 2040 * 12);
  // The same dimensions fit at 1 byte a pixel, about 2^62, but not at 12.
  EXPECT_TRUE(PlaneImageBytes(0x7FFFFFFF, 0x7FFFFFFF, 1, &bytes));
  EXPECT_FALSE(PlaneImageBytes(0x7FFFFFFF, 0x7FFFFFFF, 12, &bytes));
  EXPECT_FALSE(PlaneImageBytes(-1, 2, 4, &bytes));
  EXPECT_GT(PhysicalMemoryBytes(), 0);
}

TEST(PlaneImageTest, NegativeSizeIsReportedAsMissingMemory) {
  PlaneImage image = nullptr;
  // A negative size ends with the same message as a failed allocation, not with one of its own.
  EXPECT_FATAL(AllocatePlaneImage(-1, 4, &image), std::string(MessageOutOfMemory));
}

// The installed handler is fetched and called directly, as operator new would do on failure, so
// the test needs no real memory exhaustion.
TEST(OutOfMemoryTest, FailedAllocationAnywhereEndsWithTheMessage) {
  EXPECT_FATAL(
      {
        InstallOutOfMemoryHandler();
        std::new_handler handler = std::get_new_handler();
        handler();
      },
      std::string(MessageOutOfMemory));
}

}  // namespace
