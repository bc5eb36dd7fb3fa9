// lumnight on a night whose light is larger than the machine's memory (its
// pixels left to a sparse length): the registration's count refuses it with
// "Mémoire insuffisante" before anything is allocated, as lumalign's does.
// A sanitized lumnight aborts on any allocation beyond 64 MiB, so that an
// attempt to allocate the masters first would end in the sanitizer's report.
#include "reliability_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <string>

namespace {

TEST(NightMemory, ALightBeyondTheMachinesMemoryIsRefusedBeforeAnyAllocation) {
  const std::int64_t width = std::min<long long>(MachineMemoryBytes() / 8, INT_MAX);
  const std::int64_t height = (MachineMemoryBytes() / 8 + width - 1) / width;
  const std::string folder = MakeTempDir();
  std::filesystem::create_directories(folder + "/nuit/lights");
  const std::string light = folder + "/nuit/lights/light.ima";
  Bytes header = {'I', 'M', 'A'};
  AppendI32(&header, static_cast<std::int32_t>(width));
  AppendI32(&header, static_cast<std::int32_t>(height));
  WriteFileBytes(light, header);
  std::filesystem::resize_file(light, 11 + std::uint64_t{12} * width * height);
  LargeAllocationsForbidden saved;
  ForbidLargeAllocations(&saved);
  const RunResult run = ToolsAreSanitized() ? RunProgram(NightPath(), {"nuit"}, folder)
                                            : RunAfterShellPrelude("ulimit -v 4194304", NightPath(), {"nuit"}, folder);
  AllowLargeAllocations(saved);
  EXPECT_EQ(run.output, "Mémoire insuffisante\n");
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_EQ(run.termSignal, 0);
  // The result folder is made before the run, and left empty.
  EXPECT_TRUE(std::filesystem::is_empty(folder + "/nuit/resultat"));
  RemoveTree(folder);
}

}  // namespace
