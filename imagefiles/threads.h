// The one way the tools share work among threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

// As many as the machine has hardware threads, at least one.
std::int32_t ThreadCount();

// The threads worth starting for work over pixels pixels shared out as parts:
// one per quarter of a million pixels (below that a thread costs more than it
// saves), at least one, and no more than ThreadCount() nor parts.
std::int32_t ThreadsForWork(std::int64_t pixels, std::int64_t parts);

// Calls work(worker, part) for every part 0 .. partCount - 1, parts taken in
// turn by up to threadCount threads, the calling one included; worker is the
// thread's number, 0 to threadCount - 1, for scratch memory of its own. A
// thread that cannot be started leaves its parts to the others. The work
// must not allocate or fail: failures are noted and reported after.
template <typename Work>
void ForEachPart(std::int64_t partCount, std::int32_t threadCount, const Work& work) {
  if (partCount <= 0) return;
  std::atomic<std::int64_t> nextPart{0};
  auto takeParts = [&](std::int32_t worker) {
    for (std::int64_t part = nextPart.fetch_add(1); part < partCount; part = nextPart.fetch_add(1)) {
      work(worker, part);
    }
  };
  const std::int64_t helpers = (threadCount < partCount ? threadCount : partCount) - 1;
  std::vector<std::jthread> threads;
  threads.reserve(static_cast<std::size_t>(helpers > 0 ? helpers : 0));
  for (std::int32_t worker = 1; worker <= helpers; ++worker) {
    try {
      threads.emplace_back(takeParts, worker);
    } catch (const std::system_error&) {
      break;
    }
  }
  takeParts(0);
}
