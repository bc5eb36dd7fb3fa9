// Work on a canvas shared among threads by tiles of whole rows. Each tile is
// done by exactly one thread and its result does not depend on which one, so
// a run gives the same bytes with any number of threads.
#pragma once

#include "threads.h"

#include <cstdint>

// Calls work(context, worker, firstRow, endRow) for consecutive tiles of
// tileRows rows (the last one shorter) covering rows 0 to rowCount - 1, on up to
// threadCount threads (ForEachPart). The work must not allocate and must not
// fail: a failure is noted and reported by the calling thread after.
template <typename Context>
void ForEachRowTile(std::int32_t rowCount, std::int32_t tileRows, std::int32_t threadCount, Context* context,
                    void (*work)(Context*, std::int32_t, std::int32_t, std::int32_t)) {
  if (rowCount <= 0) return;
  const std::int64_t tileCount = (static_cast<std::int64_t>(rowCount) + tileRows - 1) / tileRows;
  ForEachPart(tileCount, threadCount, [&](std::int32_t worker, std::int64_t tile) {
    const std::int32_t firstRow = static_cast<std::int32_t>(tile * tileRows);
    const std::int32_t endRow = rowCount - firstRow < tileRows ? rowCount : firstRow + tileRows;
    work(context, worker, firstRow, endRow);
  });
}
