#include "bmp_format.h"
#include "converter_arguments.h"
#include "scale_to_bytes.h"
#include "stored_image.h"

#include <cstdio>
#include <new>

// The input is read whole before the output is written, so both may be one file.
static Failure ReadInput(const char* name, FloatImage* image) {
  StoredImage stored;
  const Failure opened = OpenStoredImageAs(name, ImageKind::Ima, &stored);
  if (Failed(opened)) return opened;
  Failure failure;
  if (!AllocateImage(stored.layout.width, stored.layout.height, image)) {
    failure = FailureOf(FileError::OutOfMemory, name);
  } else if (!ReadWholeImage(stored, image)) {
    failure = FailureOf(FileError::Truncated, name);
  }
  CloseStoredImage(&stored);
  return failure;
}

static int Convert(const char* inputName, const char* outputName) {
  FloatImage image;
  const Failure read = ReadInput(inputName, &image);
  if (Failed(read)) {
    PrintFailure(read);
    return -1;
  }
  TypedRange typed;
  if (!AskTypedRange(image, &typed)) {
    std::fputs(MessageInvalidValue, stdout);
    std::fflush(stdout);
    return -1;
  }
  const bool written = WriteBmp(outputName, image.width, image.height, [&](std::int32_t y, std::uint8_t* row) {
    ScaleRow(PixelAt(image, 0, y), image.width, typed, row);
  });
  if (written) return 1;
  PrintFailure(FailureOf(FileError::CannotWrite, outputName));
  return -1;
}

int RunConverter(int argumentCount, const char* const* arguments) {
  if (!CheckConverterArguments(argumentCount, arguments)) return 1;
  try {
    return Convert(arguments[1], arguments[2]);
  } catch (const std::bad_alloc&) {
    PrintFailure(FailureOf(FileError::OutOfMemory, ""));
    return -1;
  }
}
