#include "threads.h"

std::int32_t ThreadCount() {
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : static_cast<std::int32_t>(count);
}
