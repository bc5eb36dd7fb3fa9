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
// With levels, as AddLightFrames takes them.
Failure AddTurnedLightFrames(const PlacedFrame* frames, std::int32_t frameCount, const FrameLevels* levels,
                             const LightCalibration& calibration, SweepScratch* scratch, FloatImage* stack,
                             WeightPlane* weights);

// The frames in runs of turned and of unturned (and half-turned) frames, one
// run after the other, which keeps the frame order in every cell:
// take(start, end, turned) for frames start to end - 1; the first failure ends it.
template <typename TakeRun>
Failure ForEachTurnRun(const PlacedFrame* frames, std::int32_t frameCount, const TakeRun& take) {
  for (std::int32_t start = 0; start < frameCount;) {
    std::int32_t end = start + 1;
    while (end < frameCount && frames[end].turned == frames[start].turned) ++end;
    const Failure failure = take(start, end, frames[start].turned);
    if (Failed(failure)) return failure;
    start = end;
  }
  return Failure{};
}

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

// Whether a share's cell lies in the area; *cell receives its index among
// the area's cells, row after row.
inline bool ShareInArea(const TurnedShare& share, const CanvasArea& area, std::size_t* cell) {
  if (share.y < area.firstRow || share.y >= area.endRow || share.x < area.firstColumn || share.x >= area.endColumn) {
    return false;
  }
  *cell = static_cast<std::size_t>(share.y - area.firstRow) * static_cast<std::size_t>(area.endColumn - area.firstColumn) +
          static_cast<std::size_t>(share.x - area.firstColumn);
  return true;
}

// The four shares of a turned pixel, in the table's order, those whose cell
// lies in the area, each into the cell cellsAt(x, y, &samples, &weight)
// points at (three samples and a weight); where a share and its cell are both
// NaN, the share's is kept, chosen here so that the bits do not depend on the
// order the compiler adds in.
template <typename CellsAt>
void AddTurnedPixel(const CanvasArea& area, const TurnedPixel& pixel, const CellsAt& cellsAt) {
  TurnedShare shares[4];
  SharesOfPixel(pixel, shares);
  for (const TurnedShare& share : shares) {
    std::size_t cell = 0;
    if (!ShareInArea(share, area, &cell)) continue;
    float* samples = nullptr;
    float* weight = nullptr;
    cellsAt(static_cast<std::int32_t>(share.x), static_cast<std::int32_t>(share.y), cell, &samples, &weight);
    for (int p = 0; p < PlaneCount; ++p) {
      const float value = pixel.values[p] * share.weight;
      samples[p] = value != value ? value : samples[p] + value;
    }
    *weight = *weight + share.weight;
  }
}
