// What the library's tests share: images filled in memory, the bits of a
// float, readable names for the returned errors, a check that a call failed
// with a given error and name, and the two ways of reading a stored image
// (whole, or a run of rows at a time).
#pragma once

#include "file_errors.h"
#include "image.h"
#include "stored_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <csignal>
#include <sys/resource.h>

// What write() returns when run with the process's file-size limit at
// limitBytes and SIGXFSZ ignored (so that a write past it fails instead of
// ending the process); both are restored after.
template <typename Write>
bool WrittenUnderFileSizeLimit(rlim_t limitBytes, const Write& write) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previousAction;
  rlimit previousLimit;
  if (sigaction(SIGXFSZ, &ignore, &previousAction) != 0 || getrlimit(RLIMIT_FSIZE, &previousLimit) != 0) {
    ADD_FAILURE() << "cannot set the file-size limit";
    return true;
  }
  rlimit small = previousLimit;
  small.rlim_cur = limitBytes;
  EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool written = write();
  setrlimit(RLIMIT_FSIZE, &previousLimit);
  sigaction(SIGXFSZ, &previousAction, nullptr);
  return written;
}

// An error told by its message.
inline std::string ErrorName(FileError error) {
  if (error == FileError::None) return "no failure";
  std::string name = "\"";
  name += FailureMessageFormat(error);
  name += '"';
  return name;
}

// So that a failed comparison names the error rather than printing a number.
inline void PrintTo(FileError error, std::ostream* out) { *out << ErrorName(error); }

// The returned failure is exactly error for name.
inline ::testing::AssertionResult FailsWith(const Failure& failure, FileError error, const std::string& name) {
  if (failure.error == error && failure.name == name) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "failure " << ErrorName(failure.error) << " for \"" << failure.name
                                       << "\" instead of " << ErrorName(error) << " for \"" << name << "\"";
}

inline std::uint32_t BitsOf(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

inline float FloatOfBits(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

template <typename Sample>
Image<Sample> FilledImage(std::int32_t width, std::int32_t height, Sample fill) {
  Image<Sample> image;
  EXPECT_TRUE(AllocateImage(width, height, &image));
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * PlaneCount;
  for (std::size_t n = 0; n < count; ++n) image.samples[n] = fill;
  return image;
}

template <typename Sample>
Sample& SampleAt(Image<Sample>* image, int plane, std::int32_t x, std::int32_t y) {
  return PixelAt(image, x, y)[plane];
}

template <typename Sample>
Sample SampleAt(const Image<Sample>& image, int plane, std::int32_t x, std::int32_t y) {
  return PixelAt(image, x, y)[plane];
}

// Opens name (probing its kind), reads every sample and closes it again.
inline Failure ReadStoredFile(const std::string& name, FloatImage* image, StoredLayout* layout = nullptr) {
  StoredImage stored;
  const Failure opened = OpenStoredImage(name.c_str(), &stored);
  if (Failed(opened)) return opened;
  if (layout != nullptr) *layout = stored.layout;
  Failure failure;
  if (!AllocateImage(stored.layout.width, stored.layout.height, image)) {
    failure = FailureOf(FileError::OutOfMemory, name.c_str());
  } else if (!ReadWholeImage(stored, image)) {
    failure = FailureOf(FileError::Truncated, name.c_str());
  }
  CloseStoredImage(&stored);
  return failure;
}

// The samples of one stored row as floats: BMP bytes as their values, IMA
// floats with their bits.
inline void StoredRowSamples(ImageKind kind, const std::uint8_t* row, std::int32_t width, float* samples) {
  for (std::int64_t n = 0; n < static_cast<std::int64_t>(width) * PlaneCount; ++n) {
    if (kind == ImageKind::Bmp) {
      samples[n] = row[n];
    } else {
      std::memcpy(&samples[n], row + 4 * n, sizeof(float));
    }
  }
}
