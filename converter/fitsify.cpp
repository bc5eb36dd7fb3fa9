#include "fitsify.h"

#include "converter_arguments.h"
#include "file_handles.h"
#include "fits_format.h"
#include "output_collisions.h"
#include "raw_decodes.h"
#include "stored_image.h"
#include "tool_help.h"
#include "tool_warnings.h"

#include <cstdio>
#include <string>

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

// An output that is the input under any spelling or link is refused before
// the input is read: the cube would take the float image's place.
Failure Convert(const char* inputName, const char* outputName) {
  const Failure apart = CheckOutputsApart({inputName}, {outputName});
  if (Failed(apart)) return apart;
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
    return 1;
  }
  PrintFailure(failure);
  return -1;
}
