#include "fits_format.h"

#include "file_handles.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

// A FITS frame's rows read and decoded into floats: sample types, scaling,
// BLANK, row order, planes and raw mosaics.

namespace {

constexpr std::int32_t Red = 2;
constexpr std::int32_t Green = 1;
constexpr std::int32_t Blue = 0;

std::uint64_t BigEndian(const std::uint8_t* bytes, int count) {
  std::uint64_t value = 0;
  for (int at = 0; at < count; ++at) value = value << 8 | bytes[at];
  return value;
}

// Stored value to physical value: one rounding to float, after the scaling
// in double when there is one; without scaling the value is kept as it is.
float Physical(const FitsLayout& layout, bool scaled, double stored) {
  return static_cast<float>(scaled ? layout.bzero + layout.bscale * stored : stored);
}

// An integral BZERO (within 2^53) with BSCALE 1, as cameras write unsigned
// data: then BZERO + stored is an exact integer in 64 bits as in double, and
// its one rounding to float is the same either way.
bool IntegerOffsetOnly(const FitsLayout& layout, std::int64_t* offset) {
  constexpr double Exact = 9007199254740992.0;  // 2^53
  if (layout.bscale != 1.0 || std::fabs(layout.bzero) > Exact || std::floor(layout.bzero) != layout.bzero) return false;
  *offset = static_cast<std::int64_t>(layout.bzero);
  return true;
}

// 8- and 16-bit samples with such an offset and no BLANK, the usual camera
// frame: whole numbers in 32 bits, a loop the compiler vectorises.
template <typename Integer>
void DecodeSmallIntegerRow(const std::uint8_t* stored, std::int32_t width, std::int32_t offset, float* out,
                           std::int64_t stride) {
  for (std::int32_t x = 0; x < width; ++x) {
    const std::uint8_t* bytes = stored + static_cast<std::size_t>(x) * sizeof(Integer);
    const Integer value = sizeof(Integer) == 1 ? static_cast<Integer>(bytes[0])
                                               : static_cast<Integer>((bytes[0] << 8) | bytes[sizeof(Integer) - 1]);
    out[x * stride] = static_cast<float>(static_cast<std::int32_t>(value) + offset);
  }
}

template <typename Integer>
void DecodeIntegerRow(const FitsLayout& layout, const std::uint8_t* stored, std::int32_t count, float* out,
                      std::int64_t stride) {
  const bool scaled = layout.bzero != 0.0 || layout.bscale != 1.0;
  std::int64_t offset = 0;
  const bool offsetOnly = IntegerOffsetOnly(layout, &offset);
  if (sizeof(Integer) <= 2 && offsetOnly && !layout.hasBlank && offset >= -(1 << 30) && offset <= (1 << 30)) {
    DecodeSmallIntegerRow<Integer>(stored, count, static_cast<std::int32_t>(offset), out, stride);
    return;
  }
  for (std::int32_t x = 0; x < count; ++x) {
    const Integer value = static_cast<Integer>(BigEndian(stored + x * sizeof(Integer), sizeof(Integer)));
    const float physical = offsetOnly ? static_cast<float>(static_cast<std::int64_t>(value) + offset)
                                      : Physical(layout, scaled, value);
    out[x * stride] = layout.hasBlank && value == layout.blank ? std::numeric_limits<float>::quiet_NaN() : physical;
  }
}

void DecodeFloatRow(const FitsLayout& layout, const std::uint8_t* stored, std::int32_t count, float* out,
                    std::int64_t stride) {
  const bool scaled = layout.bzero != 0.0 || layout.bscale != 1.0;
  for (std::int32_t x = 0; x < count; ++x) {
    const std::uint32_t bits = static_cast<std::uint32_t>(BigEndian(stored + x * 4, 4));
    float value;
    std::memcpy(&value, &bits, sizeof value);
    out[x * stride] = scaled ? Physical(layout, true, value) : value;
  }
}

void DecodeDoubleRow(const FitsLayout& layout, const std::uint8_t* stored, std::int32_t count, float* out,
                     std::int64_t stride) {
  const bool scaled = layout.bzero != 0.0 || layout.bscale != 1.0;
  for (std::int32_t x = 0; x < count; ++x) {
    const std::uint64_t bits = BigEndian(stored + x * 8, 8);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    out[x * stride] = Physical(layout, scaled, value);
  }
}

// count stored samples into out[0], out[stride], ... as physical values.
void DecodeStoredSamples(const FitsLayout& layout, const std::uint8_t* stored, std::int32_t count, float* out,
                         std::int64_t stride) {
  switch (layout.bitpix) {
    case 8:
      DecodeIntegerRow<std::uint8_t>(layout, stored, count, out, stride);
      break;
    case 16:
      DecodeIntegerRow<std::int16_t>(layout, stored, count, out, stride);
      break;
    case 32:
      DecodeIntegerRow<std::int32_t>(layout, stored, count, out, stride);
      break;
    case -32:
      DecodeFloatRow(layout, stored, count, out, stride);
      break;
    default:
      DecodeDoubleRow(layout, stored, count, out, stride);
      break;
  }
}

// One stored row into out[0], out[stride], ... as physical values.
void DecodeStoredRow(const FitsLayout& layout, const std::uint8_t* stored, float* out, std::int64_t stride) {
  DecodeStoredSamples(layout, stored, layout.width, out, stride);
}

std::int64_t StoredRowOf(const FitsLayout& layout, std::int32_t y) {
  return layout.topDown ? y : static_cast<std::int64_t>(layout.height) - 1 - y;
}

// Stored rows for picture rows firstRow .. lastRow of one plane into stored,
// in stored order.
bool ReadPlaneRowsAsStored(int file, const FitsLayout& layout, std::int32_t plane, std::int32_t firstRow,
                    std::int32_t lastRow, std::uint8_t* stored) {
  const std::int64_t firstStored = std::min(StoredRowOf(layout, firstRow), StoredRowOf(layout, lastRow));
  const std::int64_t rows = static_cast<std::int64_t>(lastRow) - firstRow + 1;
  return ReadExactlyAt(file, stored, rows * layout.rowBytes,
                layout.dataOffset + plane * layout.planeBytes + firstStored * layout.rowBytes);
}

// Picture row y among the stored rows read for firstRow .. lastRow.
const std::uint8_t* RowAmong(const FitsLayout& layout, const std::uint8_t* stored, std::int32_t firstRow,
                             std::int32_t lastRow, std::int32_t y) {
  const std::int64_t index = layout.topDown ? y - firstRow : lastRow - y;
  return stored + index * layout.rowBytes;
}

// A mono plane's samples, decoded into plane 0 of pixels pixels, copied into the other two planes.
void CopyMonoToPlanes(std::int64_t pixels, float* out) {
  for (std::int64_t pixel = 0; pixel < pixels; ++pixel) {
    out[pixel * PlaneCount + 1] = out[pixel * PlaneCount];
    out[pixel * PlaneCount + 2] = out[pixel * PlaneCount];
  }
}

// A mosaic's samples, decoded into plane 0 of pixels firstColumn .. of row y,
// each moved to the plane of its colour, +0 in the other two.
void PlaceMosaicSamples(const ColourFilter& filter, std::int64_t firstColumn, std::int64_t y, std::int64_t pixels,
                        float* out) {
  for (std::int64_t k = 0; k < pixels; ++k) {
    float* pixel = out + k * PlaneCount;
    const float sample = pixel[0];
    pixel[0] = pixel[1] = pixel[2] = 0.0f;
    pixel[FilterPlane(filter, firstColumn + k, y)] = sample;
  }
}

bool ReadPlaneRows(int file, const FitsLayout& layout, std::int32_t firstRow, std::int32_t rowCount, float* out,
                   std::uint8_t* stored) {
  const std::int32_t lastRow = firstRow + rowCount - 1;
  const std::int64_t rowFloats = static_cast<std::int64_t>(layout.width) * PlaneCount;
  for (std::int32_t storedPlane = 0; storedPlane < layout.planes; ++storedPlane) {
    if (!ReadPlaneRowsAsStored(file, layout, storedPlane, firstRow, lastRow, stored)) return false;
    const std::int32_t plane = layout.planes == 1 ? 0 : Red - storedPlane;
    for (std::int32_t y = firstRow; y <= lastRow; ++y) {
      DecodeStoredRow(layout, RowAmong(layout, stored, firstRow, lastRow, y), out + (y - firstRow) * rowFloats + plane,
                      PlaneCount);
    }
  }
  if (layout.planes == 1) CopyMonoToPlanes(rowCount * static_cast<std::int64_t>(layout.width), out);
  return true;
}

// The plane of the filter over stored sample x of stored row s.
std::int32_t BayerColour(const FitsLayout& layout, std::int64_t x, std::int64_t s) {
  static constexpr std::int32_t cells[4][2][2] = {
      {{Red, Green}, {Green, Blue}},   // RGGB
      {{Blue, Green}, {Green, Red}},   // BGGR
      {{Green, Red}, {Blue, Green}},   // GRBG
      {{Green, Blue}, {Red, Green}}};  // GBRG
  const int pattern = static_cast<int>(layout.bayer) - static_cast<int>(FitsBayer::Rggb);
  return cells[pattern][(s ^ layout.yBayerOffset) & 1][(x ^ layout.xBayerOffset) & 1];
}

// Bilinear interpolation: each missing colour is the mean of the samples of
// that colour among the eight neighbours inside the picture, summed in double
// in row order and rounded once.
void DemosaicRow(const FitsLayout& layout, const float* mono, std::int32_t monoFirstRow, std::int32_t y,
                 float* out) {
  const std::int64_t width = layout.width;
  const float* row = mono + (y - monoFirstRow) * width;
  for (std::int64_t x = 0; x < width; ++x) {
    double sums[PlaneCount] = {0.0, 0.0, 0.0};
    int counts[PlaneCount] = {0, 0, 0};
    for (std::int32_t dy = -1; dy <= 1; ++dy) {
      const std::int64_t ny = static_cast<std::int64_t>(y) + dy;
      if (ny < 0 || ny >= layout.height) continue;
      for (std::int64_t dx = -1; dx <= 1; ++dx) {
        const std::int64_t nx = x + dx;
        if (nx < 0 || nx >= width || (dx == 0 && dy == 0)) continue;
        const std::int32_t colour = BayerColour(layout, nx, StoredRowOf(layout, static_cast<std::int32_t>(ny)));
        sums[colour] += row[dy * width + nx];
        ++counts[colour];
      }
    }
    const std::int32_t own = BayerColour(layout, x, StoredRowOf(layout, y));
    for (std::int32_t plane = 0; plane < PlaneCount; ++plane) {
      out[x * PlaneCount + plane] = plane == own ? row[x] : static_cast<float>(sums[plane] / counts[plane]);
    }
  }
}

std::int64_t BayerRowsFor(std::int32_t rowCount) { return static_cast<std::int64_t>(rowCount) + 2; }

float* AlignedFloats(std::uint8_t* bytes) {
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(bytes);
  const std::uintptr_t misalignment = address % alignof(float);
  return reinterpret_cast<float*>(bytes + (misalignment == 0 ? 0 : alignof(float) - misalignment));
}

bool ReadBayerRows(int file, const FitsLayout& layout, std::int32_t firstRow, std::int32_t rowCount, float* out,
                   std::uint8_t* scratch) {
  const std::int32_t lastRow = firstRow + rowCount - 1;
  const std::int32_t monoFirst = firstRow > 0 ? firstRow - 1 : 0;
  const std::int32_t monoLast = lastRow < layout.height - 1 ? lastRow + 1 : lastRow;
  if (!ReadPlaneRowsAsStored(file, layout, 0, monoFirst, monoLast, scratch)) return false;
  float* mono = AlignedFloats(scratch + BayerRowsFor(rowCount) * layout.rowBytes);
  const std::int64_t width = layout.width;
  for (std::int32_t y = monoFirst; y <= monoLast; ++y) {
    DecodeStoredRow(layout, RowAmong(layout, scratch, monoFirst, monoLast, y), mono + (y - monoFirst) * width, 1);
  }
  for (std::int32_t y = firstRow; y <= lastRow; ++y) {
    DemosaicRow(layout, mono, monoFirst, y, out + (y - firstRow) * width * PlaneCount);
  }
  return true;
}

}  // namespace

double FitsLargestValue(const FitsLayout& layout) {
  if (layout.bitpix < 0) return std::numeric_limits<double>::infinity();
  const double lowest = layout.bitpix == 8 ? 0.0 : -std::ldexp(1.0, layout.bitpix - 1);
  const double highest = layout.bitpix == 8 ? 255.0 : std::ldexp(1.0, layout.bitpix - 1) - 1.0;
  return std::max(layout.bzero + layout.bscale * lowest, layout.bzero + layout.bscale * highest);
}

std::int64_t FitsRowScratchBytes(const FitsLayout& layout, std::int32_t rowCount) {
  if (rowCount < 0) return -1;
  if (layout.bayer == FitsBayer::None) {
    std::int64_t bytes = 0;
    return __builtin_mul_overflow(layout.rowBytes, static_cast<std::int64_t>(rowCount), &bytes) ? -1 : bytes;
  }
  const std::int64_t rows = BayerRowsFor(rowCount);
  std::int64_t storedBytes = 0;
  std::int64_t floatBytes = 0;
  std::int64_t total = 0;
  if (__builtin_mul_overflow(layout.rowBytes, rows, &storedBytes) ||
      __builtin_mul_overflow(static_cast<std::int64_t>(layout.width) * std::int64_t{sizeof(float)}, rows,
                             &floatBytes) ||
      __builtin_add_overflow(storedBytes, floatBytes, &total) ||
      __builtin_add_overflow(total, std::int64_t{alignof(float)}, &total)) {
    return -1;
  }
  return total;
}

bool ReadFitsRows(int file, const FitsLayout& layout, std::int32_t firstRow, std::int32_t rowCount, float* out,
                  std::uint8_t* scratch) {
  if (firstRow < 0 || rowCount < 1 || rowCount > layout.height - firstRow) return false;
  if (layout.bayer == FitsBayer::None) return ReadPlaneRows(file, layout, firstRow, rowCount, out, scratch);
  return ReadBayerRows(file, layout, firstRow, rowCount, out, scratch);
}

std::int64_t FitsSpanScratchBytes(std::int32_t count) { return std::int64_t{std::max(count, 0)} * 8; }

bool ReadFitsSpan(int file, const FitsLayout& layout, std::int32_t y, std::int32_t firstColumn, std::int32_t count,
                  float* out, std::uint8_t* scratch) {
  if (y < 0 || y >= layout.height || firstColumn < 0 || count < 1 || count > layout.width - firstColumn) return false;
  const std::int64_t sampleBytes = std::abs(layout.bitpix) / 8;
  for (std::int32_t storedPlane = 0; storedPlane < layout.planes; ++storedPlane) {
    const std::int64_t at = layout.dataOffset + storedPlane * layout.planeBytes +
                            StoredRowOf(layout, y) * layout.rowBytes + firstColumn * sampleBytes;
    if (!ReadExactlyAt(file, scratch, count * sampleBytes, at)) return false;
    const std::int32_t plane = layout.planes == 1 ? 0 : Red - storedPlane;
    DecodeStoredSamples(layout, scratch, count, out + plane, PlaneCount);
  }
  if (layout.bayer != FitsBayer::None) {
    PlaceMosaicSamples(FitsColourFilter(layout), firstColumn, y, count, out);
  } else if (layout.planes == 1) {
    CopyMonoToPlanes(count, out);
  }
  return true;
}

ColourFilter FitsColourFilter(const FitsLayout& layout) {
  ColourFilter filter;
  if (layout.bayer == FitsBayer::None) return filter;
  filter.mosaic = true;
  for (std::int32_t y = 0; y < 2; ++y) {
    for (std::int32_t x = 0; x < 2; ++x) {
      filter.planes[y][x] = static_cast<std::int8_t>(BayerColour(layout, x, StoredRowOf(layout, y)));
    }
  }
  return filter;
}

bool ReadFitsMosaicRows(int file, const FitsLayout& layout, std::int32_t firstRow, std::int32_t rowCount, float* out,
                        std::uint8_t* scratch) {
  if (firstRow < 0 || rowCount < 1 || rowCount > layout.height - firstRow) return false;
  if (layout.bayer == FitsBayer::None) return ReadPlaneRows(file, layout, firstRow, rowCount, out, scratch);
  const std::int32_t lastRow = firstRow + rowCount - 1;
  if (!ReadPlaneRowsAsStored(file, layout, 0, firstRow, lastRow, scratch)) return false;
  const ColourFilter filter = FitsColourFilter(layout);
  const std::int64_t width = layout.width;
  for (std::int32_t y = firstRow; y <= lastRow; ++y) {
    float* row = out + (y - firstRow) * width * PlaneCount;
    DecodeStoredRow(layout, RowAmong(layout, scratch, firstRow, lastRow, y), row, PlaneCount);
    PlaceMosaicSamples(filter, 0, y, width, row);
  }
  return true;
}
