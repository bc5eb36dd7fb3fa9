// The light pass under --rotation: frames of a rotation list, each turned
// frame's pixels sent one by one through its turn and spread with the same
// bilinear weights; the unturned ones through the translation sweeps.
#pragma once

#include "frame_sweeps.h"
#include "gather_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

// As AddLightFrames, for frames some of which are turned. Within every
// canvas cell the shares arrive in frame order and, for a turned frame, in
// the order of the walk over its image (rows, then columns); each tile of
// canvas rows is written by one thread, so the bytes do not depend on the
// number of threads. The dark, flat and refusals are taken at the pixel's
// place on the sensor.
Failure AddTurnedLightFrames(const PlacedFrame* frames, std::int32_t frameCount, const LightCalibration& calibration,
                             SweepScratch* scratch, FloatImage* stack, WeightPlane* weights);

// Canvas rows a thread takes at a time in the sweeps of turned frames: a
// turned frame's rows that reach a tile span the tile and the frame's width
// times the angle's sine, so taller tiles read fewer rows twice (a quarter
// turn of 8 frames of 3008 x 2000 on two cores: 4.7 s at 32 rows, 2.2 s at 128).
constexpr std::int32_t TurnedTileRows = 128;

// One accepted pixel of a turned frame on its way to the canvas: its three
// calibrated samples, the cell of its w00 share (the others go to the cells
// right of and below it), and its four weights.
struct TurnedPixel {
  const float* values = nullptr;
  std::int64_t cellX = 0;
  std::int64_t cellY = 0;
  BilinearWeights weights;
};

// Pixels first to end - 1 of image row y of a turned frame, loaded a segment
// at a time as the light sweep loads them (calibrated, a raw mosaic
// demosaiced with the rows around it, levelled with levels) into this
// thread's room: those whose shares can reach canvas rows firstRow to
// endRow - 1, in column order.
template <typename TakePixel>
void WalkTurnedRowPixels(LightSweep* sweep, std::int32_t worker, const PlacedFrame* frame,
                         const SampleLevels* levels, const FrameTileRows* rows, std::int32_t y, std::int32_t first,
                         std::int32_t end, std::int32_t firstRow, std::int32_t endRow, const TakePixel& take) {
  GatherRow row;
  GatherRow unused;
  WorkerGatherRows(sweep->scratch, worker, &row, &unused);
  for (std::int32_t segment = first; segment < end; segment += SweepSegmentColumns) {
    const std::int32_t count = std::min(end - segment, SweepSegmentColumns);
    LoadGatherRow(sweep, worker, frame, rows, y, segment, count, levels, &row);
    for (std::int32_t k = 0; k < count; ++k) {
      if (row.acceptance[k] == 0.0f) continue;
      double x = 0;
      double yOnCanvas = 0;
      TurnedPosition(frame->turn, segment + k, y, &x, &yOnCanvas);
      x += frame->sensorColumn;
      yOnCanvas += frame->sensorRow;
      const double wholeX = std::floor(x);
      const double wholeY = std::floor(yOnCanvas);
      if (wholeY + 1 < firstRow || wholeY >= endRow) continue;
      TurnedPixel pixel;
      BilinearWeightsFromFractions(static_cast<float>(x - wholeX), static_cast<float>(yOnCanvas - wholeY),
                                   &pixel.weights);
      pixel.cellX = static_cast<std::int64_t>(wholeX);
      pixel.cellY = static_cast<std::int64_t>(wholeY);
      pixel.values = row.values + static_cast<std::size_t>(k) * PlaneCount;
      take(pixel);
    }
  }
}

// The columns of image row y whose pixels can land on canvas rows from
// firstRow - 1 (whose shares reach firstRow) to endRow - 1; a few more at
// either end, since each pixel is tested again. False when there is none.
bool ColumnsReaching(const PlacedFrame* frame, std::int32_t y, std::int32_t firstRow, std::int32_t endRow,
                     std::int32_t* first, std::int32_t* end);

// Every accepted pixel of frame f of the sweep whose shares can reach canvas
// rows firstRow to endRow - 1, in the order of the walk over its image (rows
// then columns), its rows read a few at a time: take(pixel) for each.
template <typename TakePixel>
void WalkTurnedPixels(LightSweep* sweep, std::int32_t worker, std::int32_t f, const SampleLevels* levels,
                      std::int32_t firstRow, std::int32_t endRow, const TakePixel& take) {
  constexpr std::int32_t RowsReadAtOnce = SweepTileRows + 1;
  const PlacedFrame* frame = &sweep->reading.frames[f];
  const std::int32_t height = frame->image.layout.height;
  // A raw mosaic's rows are demosaiced with the rows above and below them.
  const std::int32_t margin = frame->image.layout.filter.mosaic ? 1 : 0;
  std::int32_t first = 0;
  std::int32_t end = 0;
  for (std::int32_t y = 0; y < height;) {
    if (!ColumnsReaching(frame, y, firstRow, endRow, &first, &end)) {
      ++y;
      continue;
    }
    const std::int32_t rowCount = std::min(RowsReadAtOnce, height - y);
    FrameTileRows rows;
    rows.firstStoredRow = std::max(y - margin, 0);
    rows.rowCount = std::min(y + rowCount + margin, height) - rows.firstStoredRow;
    rows.stored = ReadFrameRowsOfWorker(&sweep->reading, sweep->scratch, worker, f, rows.firstStoredRow, rows.rowCount);
    if (rows.stored == nullptr) return;
    for (std::int32_t row = y; row < y + rowCount; ++row) {
      if (!ColumnsReaching(frame, row, firstRow, endRow, &first, &end)) continue;
      WalkTurnedRowPixels(sweep, worker, frame, levels, &rows, row, first, end, firstRow, endRow, take);
    }
    y += rowCount;
  }
}

// The four cells of a turned pixel's shares, in the table's order, and their weights.
struct TurnedShare {
  std::int64_t x;
  std::int64_t y;
  float weight;
};

inline void SharesOfPixel(const TurnedPixel& pixel, TurnedShare shares[4]) {
  const BilinearWeights& w = pixel.weights;
  shares[0] = TurnedShare{pixel.cellX + 1, pixel.cellY + 1, w.w11};
  shares[1] = TurnedShare{pixel.cellX, pixel.cellY + 1, w.w01};
  shares[2] = TurnedShare{pixel.cellX + 1, pixel.cellY, w.w10};
  shares[3] = TurnedShare{pixel.cellX, pixel.cellY, w.w00};
}

// Whether a share's cell lies in the tile of rows firstRow to endRow - 1 and
// on a canvas of width columns; *cell receives its index.
inline bool ShareInTile(const TurnedShare& share, std::int32_t width, std::int32_t firstRow, std::int32_t endRow,
                        std::size_t* cell) {
  if (share.y < firstRow || share.y >= endRow || share.x < 0 || share.x >= width) return false;
  *cell = static_cast<std::size_t>(share.y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(share.x);
  return true;
}

// Amount times each share of a turned pixel whose cell lies in the tile,
// added to a canvas of one float a cell.
inline void AddTurnedShares(float* cells, std::int32_t width, const TurnedPixel& pixel, float amount,
                            std::int32_t firstRow, std::int32_t endRow) {
  TurnedShare shares[4];
  SharesOfPixel(pixel, shares);
  for (const TurnedShare& share : shares) {
    std::size_t cell = 0;
    if (ShareInTile(share, width, firstRow, endRow, &cell)) cells[cell] = cells[cell] + amount * share.weight;
  }
}

// The four shares of a turned pixel, in the table's order, those whose cell
// lies in the tile; where a share and its cell are both NaN, the share's is
// kept, chosen here so that the bits do not depend on the order the compiler
// adds in.
inline void AddTurnedPixel(float* stackSamples, float* weightSamples, std::int32_t width, const TurnedPixel& pixel,
                           std::int32_t firstRow, std::int32_t endRow) {
  TurnedShare shares[4];
  SharesOfPixel(pixel, shares);
  for (const TurnedShare& share : shares) {
    std::size_t cell = 0;
    if (!ShareInTile(share, width, firstRow, endRow, &cell)) continue;
    float* samples = stackSamples + cell * PlaneCount;
    for (int p = 0; p < PlaneCount; ++p) {
      const float value = pixel.values[p] * share.weight;
      samples[p] = value != value ? value : samples[p] + value;
    }
    weightSamples[cell] = weightSamples[cell] + share.weight;
  }
}
