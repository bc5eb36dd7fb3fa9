// Work on a canvas shared among threads by tiles of whole rows. Each tile is
// done by exactly one thread and its result does not depend on which one, so
// a run gives the same bytes with any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

// As many as the machine has hardware threads, at least one.
std::int32_t StackerThreadCount();

// Calls work(context, worker, firstRow, endRow) for consecutive tiles of
// tileRows rows (the last one shorter) covering rows 0 to rowCount - 1, on up to
// threadCount threads, the calling one included; worker is the thread's number,
// 0 to threadCount - 1, for its own scratch memory. Returns when every tile is
// done. The work must not allocate and must not end the run: a fatal report
// belongs to the calling thread, before or after.
template <typename Context>
void ForEachRowTile(std::int32_t rowCount, std::int32_t tileRows, std::int32_t threadCount, Context* context,
                    void (*work)(Context*, std::int32_t, std::int32_t, std::int32_t)) {
  if (rowCount <= 0) return;
  const std::int32_t tileCount = static_cast<std::int32_t>((static_cast<std::int64_t>(rowCount) + tileRows - 1) / tileRows);
  std::atomic<std::int32_t> nextTile{0};
  auto takeTiles = [&](std::int32_t worker) {
    for (std::int32_t tile = nextTile.fetch_add(1); tile < tileCount; tile = nextTile.fetch_add(1)) {
      const std::int32_t firstRow = tile * tileRows;
      const std::int32_t endRow = rowCount - firstRow < tileRows ? rowCount : firstRow + tileRows;
      work(context, worker, firstRow, endRow);
    }
  };
  const std::int32_t helpers = (threadCount < tileCount ? threadCount : tileCount) - 1;
  {
    // jthreads join when they go out of scope, on every path.
    std::vector<std::jthread> threads;
    threads.reserve(static_cast<std::size_t>(helpers > 0 ? helpers : 0));
    for (std::int32_t worker = 1; worker <= helpers; ++worker) {
      try {
        threads.emplace_back(takeTiles, worker);
      } catch (const std::system_error&) {
        break;  // the threads already started and this one share the tiles
      }
    }
    takeTiles(0);
  }
}
