// What lumalign counts before it allocates, for frames of every shape: one
// or two rows of many columns, one or two columns of many rows, the narrowest
// frame that is searched, ordinary and square frames. The count is what the
// memory check weighs against the machine, so it must cover what the search
// allocates, and it must stay within the bytes per pixel of a square frame
// and a fixed amount, whatever the shape.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "aligner.h"
#include "calibration.h"
#include "light_stars.h"
#include "test_support.h"
#include "threads.h"

namespace {

struct Shape {
  std::int32_t width;
  std::int32_t height;
};

const std::vector<Shape> Shapes = {
    {2000000, 1}, {1, 2000000}, {1000000, 2}, {2, 1000000}, {11, 181819},
    {100, 20000}, {1414, 1414}, {3000, 2000}, {640, 480},
};

// Bytes per frame pixel a square frame's run holds (calibration's canvases,
// 13, its sweeping rows and the search's strips, about 24 in all), and what
// no frame's area accounts for: the reference's stars, and on each thread
// the sweeps' rows of a batch of frames (within 1 MiB and three rows more),
// its segments and a star's window.
constexpr std::int64_t BytesPerPixel = 40;
constexpr std::int64_t FixedBytes = std::int64_t{1} << 20;
constexpr std::int64_t BytesPerThread = std::int64_t{3} << 19;

// An IMA frame of the shape whose samples are all 0, written sparse: its
// header and its length.
void WriteSparseIma(const std::string& path, const Shape& shape) {
  Bytes header = {'I', 'M', 'A'};
  AppendI32(&header, shape.width);
  AppendI32(&header, shape.height);
  WriteFileBytes(path, header);
  std::filesystem::resize_file(path, 11 + std::uint64_t{12} * shape.width * shape.height);
}

// The geometry of a run on one light of the shape and no dark, as lumalign
// measures it from the lists.
CanvasGeometry GeometryOfOneLight(const std::string& folder, const Shape& shape) {
  WriteSparseIma(folder + "/light.ima", shape);
  WriteFileText(folder + "/lights.txt", folder + "/light.ima\n");
  WriteFileText(folder + "/darks.txt", "");
  const std::string lights = folder + "/lights.txt";
  const std::string darks = folder + "/darks.txt";
  CalibrationSettings settings;
  settings.lightList = lights.c_str();
  settings.darkList = darks.c_str();
  CanvasGeometry geometry;
  EXPECT_FALSE(Failed(ComputeCanvasGeometry(settings, &geometry)));
  return geometry;
}

template <typename T>
std::int64_t HeldBytes(const std::vector<T>& held) {
  return static_cast<std::int64_t>(held.capacity() * sizeof(T));
}

std::int64_t SearchBytes(const LightSearch& search) {
  std::int64_t bytes = HeldBytes(search.storedRows) + HeldBytes(search.decoding) + HeldBytes(search.calibrated) +
                       HeldBytes(search.mosaic) + HeldBytes(search.mosaicAccepted) + HeldBytes(search.values) +
                       HeldBytes(search.marks) + HeldBytes(search.strips) + HeldBytes(search.found) +
                       HeldBytes(search.counts) + HeldBytes(search.windowValues) + HeldBytes(search.windowMarks) +
                       HeldBytes(search.windowSpans) + HeldBytes(search.windowScratch);
  for (const StripRoom& room : search.rooms) {
    bytes += HeldBytes(room.tileValues) + HeldBytes(room.tileLevel) + HeldBytes(room.tileNoise) +
             HeldBytes(room.tileThreshold) + HeldBytes(room.filled) + HeldBytes(room.vertical) +
             HeldBytes(room.filtered) + HeldBytes(room.above) + HeldBytes(room.candidates);
  }
  return bytes;
}

std::string ShapeName(const Shape& shape) { return std::to_string(shape.width) + " x " + std::to_string(shape.height); }

TEST(RegistrationMemory, TheCountStaysWithinTheFrameAreaForEveryShape) {
  const std::string folder = MakeTempDir();
  for (const Shape& shape : Shapes) {
    SCOPED_TRACE(ShapeName(shape));
    const CanvasGeometry geometry = GeometryOfOneLight(folder, shape);
    ASSERT_EQ(geometry.canvasWidth, shape.width);
    ASSERT_EQ(geometry.canvasHeight, shape.height);
    ByteTally counted;
    CountAlignerMemory(geometry, &counted);
    ASSERT_FALSE(counted.overflowed);
    const std::int64_t pixels = std::int64_t{shape.width} * shape.height;
    EXPECT_LE(counted.bytes, BytesPerPixel * pixels + FixedBytes + BytesPerThread * ThreadCount())
        << double(counted.bytes) / double(pixels) << " bytes per pixel";
  }
  RemoveTree(folder);
}

// The search's part of the count covers what AllocateLightSearch holds.
TEST(RegistrationMemory, TheSearchHoldsNoMoreThanItsCount) {
  for (const Shape& shape : Shapes) {
    SCOPED_TRACE(ShapeName(shape));
    const std::int64_t rowBytes = std::int64_t{12} * shape.width;
    for (const std::int32_t threads : {1, 15}) {
      ByteTally counted;
      CountLightSearch(threads, shape.width, shape.height, rowBytes, 0, &counted);
      LightSearch search;
      ASSERT_FALSE(Failed(AllocateLightSearch(threads, shape.width, shape.height, rowBytes, &search)));
      EXPECT_LE(SearchBytes(search), counted.bytes) << threads << " threads";
    }
  }
}

}  // namespace
