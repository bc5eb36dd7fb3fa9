// Images in memory, the messages that belong to the returned errors, and the
// one thread runner.
#include "file_errors.h"
#include "image.h"
#include "library_test.h"
#include "threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

TEST(ImageTest, SamplesAreStoredRowAfterRowPixelAfterPixel) {
  FloatImage image;
  ASSERT_TRUE(AllocateImage(4, 3, &image));
  EXPECT_EQ(image.width, 4);
  EXPECT_EQ(image.height, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(PixelAt(&image, x, y), image.samples.get() + (y * 4 + x) * 3);
      EXPECT_EQ(PixelAt(static_cast<const FloatImage&>(image), x, y), image.samples.get() + (y * 4 + x) * 3);
    }

  ByteImage bytes;
  ASSERT_TRUE(AllocateImage(2, 5, &bytes));
  EXPECT_EQ(PixelAt(&bytes, 0, 1), bytes.samples.get() + 6);
  EXPECT_EQ(PixelAt(&bytes, 1, 4), bytes.samples.get() + 27);
  EXPECT_EQ(PixelIndex(2, 1, 4), 9u);
}

TEST(ImageTest, EmptySizesAreValidImages) {
  const int sizes[][2] = {{0, 0}, {0, 5}, {5, 0}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size[0]) + " x " + std::to_string(size[1]));
    FloatImage image;
    ASSERT_TRUE(AllocateImage(size[0], size[1], &image));
    EXPECT_NE(image.samples, nullptr);
    EXPECT_EQ(image.width, size[0]);
    EXPECT_EQ(image.height, size[1]);
  }
}

TEST(ImageTest, ImageBytesAreCheckedIn64Bits) {
  std::int64_t bytes = 0;
  EXPECT_TRUE(CheckedImageBytes(3048, 2040, 3, 4, &bytes));
  EXPECT_EQ(bytes, 3048LL * 2040 * 12);
  EXPECT_TRUE(CheckedImageBytes(0x7FFFFFFF, 0x7FFFFFFF, 1, 1, &bytes));
  EXPECT_EQ(bytes, 0x7FFFFFFFLL * 0x7FFFFFFF);
  EXPECT_FALSE(CheckedImageBytes(0x7FFFFFFF, 0x7FFFFFFF, 3, 4, &bytes));
  EXPECT_FALSE(CheckedImageBytes(0x7FFFFFFF, 0x7FFFFFFF, 1, 4, &bytes));
  EXPECT_FALSE(CheckedImageBytes(-1, 2, 3, 4, &bytes));
  EXPECT_FALSE(CheckedImageBytes(2, -1, 3, 4, &bytes));
  EXPECT_GT(PhysicalMemoryBytes(), 0);
}

// A size that cannot be held is refused, with nothing held and the size of
// the image left as it was.
TEST(ImageTest, NegativeOrOverflowingSizeIsRefusedAndHoldsNothing) {
  const int sizes[][2] = {{-1, 4}, {4, -1}, {0x7FFFFFFF, 0x7FFFFFFF}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size[0]) + " x " + std::to_string(size[1]));
    FloatImage image;
    ASSERT_TRUE(AllocateImage(2, 2, &image));
    EXPECT_FALSE(AllocateImage(size[0], size[1], &image));
    EXPECT_EQ(image.samples, nullptr);
    EXPECT_EQ(image.width, 2);
    EXPECT_EQ(image.height, 2);
  }
  std::unique_ptr<float[]> weights;
  EXPECT_FALSE(AllocateSamples(0x7FFFFFFF, 0x7FFFFFFF, 1, &weights));
  EXPECT_EQ(weights, nullptr);
}

// The one message of each error, exactly as the tools print it.
TEST(FailureMessageTest, EachErrorPrintsItsMessageWithTheName) {
  struct Case {
    FileError error;
    const char* message;
  };
  const Case cases[] = {
      {FileError::NotFound, "Fichier introuvable : dir/a b.ima\n"},
      {FileError::NotRegularFile, "dir/a b.ima n'est pas un fichier ordinaire (tube nommé, périphérique ou socket)\n"},
      {FileError::NotBmpOrIma, "dir/a b.ima n'est pas un fichier BMP ou IMA\n"},
      {FileError::UnsupportedBmp, "dir/a b.ima n'est pas un fichier BMP 24 bits non compressé\n"},
      {FileError::Truncated, "dir/a b.ima : fichier tronqué ou en-tête invalide\n"},
      {FileError::OutOfMemory, "Mémoire insuffisante\n"},
      {FileError::CannotWrite, "Impossible d'écrire dir/a b.ima\n"},
      {FileError::InvalidShift, "dir/a b.ima : décalage invalide\n"},
      {FileError::InvalidValue, "Valeur invalide\n"},
      {FileError::FitsCompressed,
       "dir/a b.ima : image FITS compressée (fpack) : décompressez-la avec funpack, puis donnez le fichier .fits "
       "obtenu\n"},
      {FileError::FitsImageInExtension,
       "dir/a b.ima : l'image FITS est dans une extension, l'en-tête principal n'a pas d'image (NAXIS = 0) : "
       "enregistrez-la comme image principale\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ErrorName(c.error));
    const Failure failure = FailureOf(c.error, "dir/a b.ima");
    EXPECT_TRUE(Failed(failure));
    ::testing::internal::CaptureStdout();
    PrintFailure(failure);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.message);
  }
  EXPECT_FALSE(Failed(Failure{}));
}

// A name holding a conversion is printed as it is.
TEST(FailureMessageTest, NameIsPrintedAsItIs) {
  ::testing::internal::CaptureStdout();
  PrintFailure(FailureOf(FileError::NotFound, "100%s.ima"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Fichier introuvable : 100%s.ima\n");
}

TEST(ThreadsTest, EveryPartRunsOnceOnAWorkerOfItsOwnNumber) {
  EXPECT_GE(ThreadCount(), 1);
  const std::int64_t partCounts[] = {0, 1, 2, 7, 1000};
  const std::int32_t threadCounts[] = {1, 3, 64};
  for (std::int64_t parts : partCounts) {
    for (std::int32_t threads : threadCounts) {
      SCOPED_TRACE(std::to_string(parts) + " parts on " + std::to_string(threads) + " threads");
      std::vector<std::atomic<int>> runs(static_cast<std::size_t>(parts));
      std::atomic<int> badWorker{0};
      ForEachPart(parts, threads, [&](std::int32_t worker, std::int64_t part) {
        if (worker < 0 || worker >= threads || worker >= parts) ++badWorker;
        ++runs[static_cast<std::size_t>(part)];
      });
      EXPECT_EQ(badWorker, 0);
      int wrong = 0;
      for (const std::atomic<int>& count : runs) wrong += count != 1;
      EXPECT_EQ(wrong, 0);
    }
  }
}

// Each worker's scratch memory is its own: no two calls with one worker
// number overlap.
TEST(ThreadsTest, NoTwoPartsRunAtOnceOnOneWorker) {
  const std::int32_t threads = 8;
  std::vector<std::atomic<int>> busy(threads);
  std::atomic<int> overlaps{0};
  ForEachPart(4000, threads, [&](std::int32_t worker, std::int64_t) {
    if (++busy[static_cast<std::size_t>(worker)] != 1) ++overlaps;
    volatile int spin = 0;
    for (int k = 0; k < 200; ++k) spin = spin + k;
    --busy[static_cast<std::size_t>(worker)];
  });
  EXPECT_EQ(overlaps, 0);
}

}  // namespace
