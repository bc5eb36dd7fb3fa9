// octify: converts an IMA float image into a 24-bit BMP file for viewing,
// with the range the user types in answer to the report of the image's range.
#include "converter_arguments.h"
#include "image_files.h"
#include "scale_to_bytes.h"

#include <cstdint>

int main(int argc, char** argv) {
  InstallOutOfMemoryHandler();
  if (CheckConverterArguments(argc, argv) != 1) return 1;
  const char* inputName = argv[1];
  const char* outputName = argv[2];

  std::int32_t width = 0;
  std::int32_t height = 0;
  ReadImaSize(inputName, &width, &height);

  PlaneImage image = nullptr;
  BytePlaneImage bytes = nullptr;
  AllocatePlaneImage(width, height, &image);
  AllocateBytePlaneImage(width, height, &bytes);

  // The input is read whole before the output is written, so both may be one file.
  ReadIma(inputName, image, width, height);
  ScaleToBytes(image, width, height, bytes);
  WriteBmp(outputName, bytes, width, height);

  FreeBytePlaneImage(bytes, width);
  FreePlaneImage(image, width);
  return 1;
}
