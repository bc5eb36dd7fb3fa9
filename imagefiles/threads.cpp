#include "threads.h"

#include <algorithm>

std::int32_t ThreadCount() {
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : static_cast<std::int32_t>(count);
}

std::int32_t ThreadsForWork(std::int64_t pixels, std::int64_t parts) {
  constexpr std::int64_t PixelsPerThread = std::int64_t{1} << 18;
  const std::int64_t most = std::max<std::int64_t>(1, std::min<std::int64_t>(ThreadCount(), parts));
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(pixels / PixelsPerThread, 1, most));
}
