// Any file: the probe on its first bytes, then the file opened with the probe,
// against the two magics and the reference's layouts.
#include "fuzz_harness.h"
#include "image_checks.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  InitializeFuzzHarness(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzProbe(data, size);
  return 0;
}
