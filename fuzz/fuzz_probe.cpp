#include "fuzz_harness.h"
#include "reader_checks.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  InitializeFuzzHarness(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzKindProbe(data, size);
  return 0;
}
