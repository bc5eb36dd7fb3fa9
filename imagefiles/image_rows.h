// Row-by-row access to the pixel data of a BMP or IMA file, after its header
// has been validated against the file's real length. The placed and whole
// readers are built on it; a caller that consumes rows as they arrive can use
// it directly to avoid a frame-sized buffer.
#pragma once

#include "plane_image.h"

#include <cstdint>
#include <vector>

struct StoredLayout {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int64_t pixelOffset = 0;
  std::int64_t rowBytes = 0;   // stored bytes of one row, padding included
  bool topDown = false;        // first stored row is y = 0
};

struct ImageRows {
  const char* name = nullptr;
  int fd = -1;
  ImageKind kind = ImageKindIma;
  StoredLayout layout;
  std::int32_t rowsRead = 0;
  std::vector<std::uint8_t> row;  // the raw bytes of the row just read
};

// Reads and checks the header of an open file; ends the run with the format's
// message on any fault. The file position afterwards is unspecified.
void ReadImaLayout(int fd, const char* name, StoredLayout* layout);
void ReadBmpLayout(int fd, const char* name, StoredLayout* layout);

// Opens name, checks its header as kind, positions at the first stored row.
void OpenImageRows(const char* name, ImageKind kind, ImageRows* rows);
// Reads the next stored row into rows->row; *y receives its image row.
void ReadNextImageRow(ImageRows* rows, std::int32_t* y);
void CloseImageRows(ImageRows* rows);

// Sample of plane p at column x of the row just read.
inline float ImaRowSample(const ImageRows& rows, std::int32_t x, int p);
inline float BmpRowSample(const ImageRows& rows, std::int32_t x, int p);

// Ends the run with the truncated-file message unless a width x height image
// placed at (offsetX, offsetY) lies inside a targetWidth x targetHeight target.
void RequireFootprintInside(const char* name, std::int32_t width, std::int32_t height,
                            std::int64_t offsetX, std::int64_t offsetY, std::int32_t targetWidth,
                            std::int32_t targetHeight);

// The size readers and the placed readers of both formats: the header is
// checked as kind, and a placed read ends the run with the truncated-file
// message unless the footprint lies inside the target.
void ReadStoredSize(const char* name, ImageKind kind, std::int32_t* width, std::int32_t* height);
void ReadPlacedImage(const char* name, ImageKind kind, std::int32_t minShiftX, std::int32_t minShiftY,
                     std::int32_t wholeShiftX, std::int32_t wholeShiftY, std::int32_t* width,
                     std::int32_t* height, PlaneImage target, std::int32_t targetWidth,
                     std::int32_t targetHeight);

// Stores every sample of the file into target[p][x + offsetX][y + offsetY].
void ReadRowsInto(ImageRows* rows, PlaneImage target, std::int64_t offsetX, std::int64_t offsetY);

#include <cstring>
#include <system_error>
#include <thread>

// Runs work on every part, the last on the calling thread and the others on
// threads of their own; a thread that cannot be started has its part run here.
template <typename Part, typename Work>
void RunPartsOnThreads(std::vector<Part>* parts, Work work) {
  std::vector<std::thread> threads;
  threads.reserve(parts->size());
  for (std::size_t t = 0; t < parts->size(); ++t) {
    bool started = false;
    if (t + 1 < parts->size()) {
      try {
        threads.emplace_back(work, &(*parts)[t]);
        started = true;
      } catch (const std::system_error&) {
        started = false;
      }
    }
    if (!started) work(&(*parts)[t]);
  }
  for (std::thread& thread : threads) thread.join();
}

inline float ImaRowSample(const ImageRows& rows, std::int32_t x, int p) {
  float value;
  std::memcpy(&value, rows.row.data() + 12 * static_cast<std::size_t>(x) + 4 * static_cast<std::size_t>(p),
              sizeof value);
  return value;
}

inline float BmpRowSample(const ImageRows& rows, std::int32_t x, int p) {
  return static_cast<float>(rows.row[3 * static_cast<std::size_t>(x) + static_cast<std::size_t>(p)]);
}
