// Any bytes as a camera raw file: LibRaw's identification, the declared
// sizes against the bytes' length, the unpacking and the visible area's copy.
// A decoded mosaic must hold exactly its declared photosites, under a 2 x 2
// filter of red, blue and two greens, within the bound that the bytes'
// length sets.
#include "fuzz_harness.h"
#include "raw_format.h"

#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  InitializeFuzzHarness(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RawMosaic mosaic;
  const FileError error = DecodeRawBytes(data, static_cast<std::int64_t>(size), &mosaic);
  if (error != FileError::None) {
    if (error != FileError::NotBmpOrIma && error != FileError::RawNotBayer && error != FileError::RawUnreadable &&
        error != FileError::OutOfMemory) {
      std::abort();
    }
    return 0;
  }
  const std::int64_t photosites = std::int64_t{mosaic.width} * mosaic.height;
  if (mosaic.width < 2 || mosaic.height < 2 || static_cast<std::int64_t>(mosaic.photosites.size()) != photosites) {
    std::abort();
  }
  if (photosites > RawPhotositesPerFileByte * static_cast<std::int64_t>(size)) std::abort();
  int count[3] = {0, 0, 0};
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 2; ++x) ++count[mosaic.filter.planes[y][x]];
  }
  if (!mosaic.filter.mosaic || count[0] != 1 || count[1] != 2 || count[2] != 1) std::abort();
  if (!(mosaic.whiteLevel > 0)) std::abort();
  return 0;
}
