// Replays a fuzz target's inputs through the target's own entry point and
// checks, in the normal build: the crash inputs kept in tests/regressions/
// for this target, and the seed corpus the fuzz build starts from. Any
// finding aborts this test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void InitializeOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  static char name[] = "replay";
  static char prefix[] = "-artifact_prefix=/dev/null/";
  static char* arguments[] = {name, prefix, nullptr};
  int count = 2;
  char** vector = arguments;
  LLVMFuzzerInitialize(&count, &vector);
}

// Replays every file of folder (none when it does not exist); returns how many.
int ReplayFolder(const std::string& folder) {
  InitializeOnce();
  if (!std::filesystem::is_directory(folder)) return 0;
  std::vector<std::filesystem::path> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.is_regular_file()) inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::printf("replaying %s\n", path.string().c_str());
    std::fflush(stdout);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  return static_cast<int>(inputs.size());
}

TEST(FuzzReplay, KeptCrashInputsAndSeedCorpus) {
  int replayed = ReplayFolder(std::string(REGRESSION_DIR) + "/" + FUZZ_TARGET_NAME);
  replayed += ReplayFolder(std::string(SEED_DIR) + "/" + FUZZ_TARGET_NAME);
  if (replayed == 0) GTEST_SKIP() << "no kept crash input and no seed corpus (python3 missing) for " << FUZZ_TARGET_NAME;
}

}  // namespace
