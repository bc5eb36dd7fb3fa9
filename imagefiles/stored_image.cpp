#include "stored_image.h"

#include "bmp_format.h"
#include "file_handles.h"
#include "ima_format.h"
#include "threads.h"

#include <algorithm>
#include <cstring>
#include <vector>

bool PixelDataFits(std::int64_t offset, std::int64_t rowBytes, std::int64_t rows, std::int64_t length) {
  std::int64_t dataBytes = 0;
  std::int64_t end = 0;
  if (__builtin_mul_overflow(rowBytes, rows, &dataBytes)) return false;
  if (__builtin_add_overflow(offset, dataBytes, &end)) return false;
  return end <= length;
}

bool ProbeImageKind(const std::uint8_t* start, std::int64_t count, ImageKind* kind) {
  if (count >= 2 && start[0] == 'B' && start[1] == 'M') {
    *kind = ImageKind::Bmp;
    return true;
  }
  if (count >= 3 && start[0] == 'I' && start[1] == 'M' && start[2] == 'A') {
    *kind = ImageKind::Ima;
    return true;
  }
  return false;
}

static FileError ParseHeader(ImageKind kind, const std::uint8_t* bytes, std::int64_t count, std::int64_t length,
                             StoredLayout* layout) {
  if (kind == ImageKind::Bmp) return ParseBmpHeader(bytes, count, length, layout);
  return ParseImaHeader(bytes, count, length, layout);
}

// One opening: the first bytes tell the kind (unless it is given) and hold the header.
static Failure OpenImage(const char* name, const ImageKind* givenKind, StoredImage* image) {
  image->name = name;
  const FileError opened = OpenForReading(name, &image->file);
  if (opened != FileError::None) return FailureOf(opened, name);
  std::uint8_t header[BmpLongestHeaderBytes];
  const std::int64_t count = ReadUpToAt(image->file, header, sizeof header, 0);
  FileError error = FileError::None;
  if (givenKind != nullptr) {
    image->kind = *givenKind;
  } else if (!ProbeImageKind(header, count, &image->kind)) {
    error = FileError::NotBmpOrIma;
  }
  if (error == FileError::None) error = ParseHeader(image->kind, header, count, FileLength(image->file), &image->layout);
  if (error == FileError::None) return Failure{};
  CloseStoredImage(image);
  return FailureOf(error, name);
}

Failure OpenStoredImage(const char* name, StoredImage* image) { return OpenImage(name, nullptr, image); }

Failure OpenStoredImageAs(const char* name, ImageKind kind, StoredImage* image) {
  return OpenImage(name, &kind, image);
}

void CloseStoredImage(StoredImage* image) {
  CloseFile(image->file);
  image->file = -1;
}

bool ReadStoredRows(const StoredImage& image, std::int32_t firstRow, std::int32_t rowCount, std::uint8_t* rows) {
  const StoredLayout& layout = image.layout;
  const std::int64_t firstStored = layout.topDown ? firstRow : layout.height - firstRow - rowCount;
  return ReadExactlyAt(image.file, rows, rowCount * layout.rowBytes,
                       layout.pixelOffset + firstStored * layout.rowBytes);
}

namespace {

// Rows per band of a whole read, and at least this many samples per thread.
constexpr std::int32_t WholeReadBandRows = 16;
constexpr std::int64_t SamplesPerThread = 1 << 18;

std::int32_t WholeReadThreads(const StoredLayout& layout) {
  const std::int64_t byWork = static_cast<std::int64_t>(layout.width) * layout.height / SamplesPerThread;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(byWork, 1, ThreadCount()));
}

void SpreadBmpRow(const std::uint8_t* stored, std::int32_t width, float* row) {
  for (std::int64_t n = 0; n < static_cast<std::int64_t>(width) * PlaneCount; ++n) row[n] = stored[n];
}

}  // namespace

// IMA rows hold exactly the floats of an image row: each is read straight
// into its place. BMP rows are read a band at a time and turned into floats.
bool ReadWholeImage(const StoredImage& image, FloatImage* target) {
  const StoredLayout& layout = image.layout;
  const std::int32_t threads = WholeReadThreads(layout);
  const std::int64_t bandCount = (layout.height + WholeReadBandRows - 1) / WholeReadBandRows;
  const bool bytes = image.kind == ImageKind::Bmp;
  std::vector<std::uint8_t> buffers(bytes ? static_cast<std::size_t>(threads * WholeReadBandRows * layout.rowBytes)
                                          : 0);
  AdviseLargePages(target->samples.get(), PixelAt(target, 0, layout.height));
  std::atomic<bool> failed{false};
  ForEachPart(bandCount, threads, [&](std::int32_t worker, std::int64_t band) {
    const std::int32_t first = static_cast<std::int32_t>(band * WholeReadBandRows);
    const std::int32_t count = std::min(WholeReadBandRows, layout.height - first);
    if (!bytes) {
      for (std::int32_t y = first; y < first + count; ++y) {
        if (!ReadStoredRows(image, y, 1, reinterpret_cast<std::uint8_t*>(PixelAt(target, 0, y)))) failed = true;
      }
      return;
    }
    std::uint8_t* stored = buffers.data() + worker * WholeReadBandRows * layout.rowBytes;
    if (!ReadStoredRows(image, first, count, stored)) {
      failed = true;
      return;
    }
    for (std::int32_t y = first; y < first + count; ++y) {
      SpreadBmpRow(StoredRowOf(layout, first, count, stored, y), layout.width, PixelAt(target, 0, y));
    }
  });
  return !failed;
}
