#include "fitsify.h"

#include "converter_arguments.h"
#include "file_handles.h"
#include "fits_format.h"
#include "output_collisions.h"
#include "raw_format.h"
#include "raw_decodes.h"
#include "stored_image.h"
#include "tool_help.h"
#include "tool_warnings.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace {

// The output's temporary file is begun once the input's header is read,
// before its samples are.
Failure ReadInput(const char* name, const char* outputName, FloatImage* image, ReplacingFile* output) {
  StoredImage input;
  const Failure opened = OpenImaOrFits(name, &input);
  if (Failed(opened)) return opened;
  Failure failure;
  if (!BeginReplacingFile(outputName, output)) {
    failure = FailureOf(FileError::CannotWrite, outputName);
  } else if (!AllocateImage(input.layout.width, input.layout.height, image)) {
    failure = FailureOf(FileError::OutOfMemory, name);
  } else if (!ReadWholeImage(input, image)) {
    failure = FailureOf(FileError::Truncated, name);
  }
  CloseStoredImage(&input);
  return failure;
}

// The header, then stored planes red, green, blue (library planes 2, 1, 0),
// each from the bottom row up, then the zeros that complete the last block.
bool WriteFitsCube(const FloatImage& image, ReplacingFile* file) {
  const std::string program = std::string("fitsify ") + ProjectVersion();
  if (AppendFitsFloatCube(image, program.c_str(), file)) return FinishReplacingFile(file);
  AbandonReplacingFile(file);
  return false;
}

// A camera raw file stays a mosaic: its decoded FITS mosaic's samples under
// a header of fitsify's own, which names the filter and the capture.
Failure CopyRawMosaic(const StoredImage& input, const char* outputName) {
  ReplacingFile output;
  if (!BeginReplacingFile(outputName, &output)) return FailureOf(FileError::CannotWrite, outputName);
  const std::string program = std::string("fitsify ") + ProjectVersion();
  const std::vector<std::uint8_t> header =
      FitsMosaicHeader(input.fits.width, input.fits.height, RawPatternName(FitsColourFilter(input.fits)),
                       input.capture, program.c_str(), FitsDate(std::time(nullptr)).c_str());
  bool written = AppendToReplacingFile(&output, header.data(), header.size());
  std::vector<std::uint8_t> block(1 << 20);
  const std::int64_t end = FileLength(input.file);
  for (std::int64_t offset = input.fits.dataOffset; written && offset < end;) {
    const std::int64_t count = std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), end - offset);
    written = ReadExactlyAt(input.file, block.data(), count, offset);
    if (!written) return FailureOf(FileError::Truncated, input.name.c_str());
    written = AppendToReplacingFile(&output, block.data(), static_cast<std::size_t>(count));
    offset += count;
  }
  if (written && FinishReplacingFile(&output)) return Failure{};
  AbandonReplacingFile(&output);
  return FailureOf(FileError::CannotWrite, outputName);
}

// An output that is the input under any spelling or link is refused before
// the input is read: the cube would take the float image's place.
Failure Convert(const char* inputName, const char* outputName) {
  const Failure apart = CheckOutputsApart({inputName}, {outputName});
  if (Failed(apart)) return apart;
  StoredImage raw;
  const Failure opened = OpenImaOrFits(inputName, &raw);
  if (!Failed(opened) && !raw.decodedRawName.empty()) {
    const Failure copied = CopyRawMosaic(raw, outputName);
    CloseStoredImage(&raw);
    return copied;
  }
  if (!Failed(opened)) CloseStoredImage(&raw);
  FloatImage image;
  ReplacingFile output;
  const Failure read = ReadInput(inputName, outputName, &image, &output);
  if (Failed(read)) return read;
  if (!WriteFitsCube(image, &output)) return FailureOf(FileError::CannotWrite, outputName);
  return Failure{};
}

}  // namespace

int RunFitsify(int argumentCount, const char* const* arguments) {
  int status = 0;
  if (AnswerHelpOrVersion(argumentCount, arguments, "fitsify", FitsifyHelp, &status)) return status;
  if (argumentCount != 3 || !InputCanBeOpened(arguments[1])) {
    std::fputs(FitsifyUsage, stdout);
    return 1;
  }
  const RawDecodesScope decodes(arguments[2]);
  const Failure failure = CatchingOutOfMemory([&] { return Convert(arguments[1], arguments[2]); });
  if (!Failed(failure)) {
    const std::string warning =
        OtherEndingWarning(arguments[2], "fitsify", "un fichier FITS", {".fits", ".fit", ".fts"}, true);
    if (!warning.empty()) PrintWarning(warning);
    // 0, as lumalign and lumnight end: a completed conversion lets "&&" go on.
    return 0;
  }
  PrintFailure(failure);
  return -1;
}
