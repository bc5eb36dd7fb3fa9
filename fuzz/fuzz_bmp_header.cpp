// One BMP file: its header parsed from memory, then the file opened as BMP and
// with the probe, its rows read in pieces and whole, all against the reference.
#include "fuzz_harness.h"
#include "image_checks.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  InitializeFuzzHarness(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzHeaderAndRows(ImageKind::Bmp, data, size);
  return 0;
}
