/*
 * Puts one fuzz input through an image reader and holds the outcome against the reference's
 * answer. Each target writes the file bytes to one shared path, packs the arguments into a
 * ReaderCall and has RunGuarded start the matching Call function. The out values land in the same
 * ReaderCall, where the checks pick them up afterwards. The placed and whole-image targets work
 * out the reference layout before the call, because the size of the marked target depends on it,
 * and free that target only after the check.
 */
#include "bmp_file.h"
#include "fatal.h"
#include "ima_file.h"
#include "image_kind_probe.h"
#include "reader_checks.h"

#include <string>

namespace {

// Arguments and results of one guarded call, since RunGuarded passes a single untyped pointer. It
// has to outlive the run, because the results are read from it afterwards.
struct ReaderCall {
  bool isBmp = false;
  const char* name = nullptr;
  PlacedReadRequest request;
  PlaneImage target = nullptr;
  // No accepted file has a negative size, so a reader that never stores its out size cannot be
  // taken for one that did.
  std::int32_t width = -7;
  std::int32_t height = -7;
  ImageKind kind = -1;
};

// The cast holds only because the targets pass RunGuarded the address of a ReaderCall; the same
// goes for the other Call functions.
void CallSizeReader(void* context) {
  ReaderCall* call = static_cast<ReaderCall*>(context);
  if (call->isBmp) {
    ReadBmpSize(call->name, &call->width, &call->height);
  } else {
    ReadImaSize(call->name, &call->width, &call->height);
  }
}

void CallPlacedReader(void* context) {
  ReaderCall* call = static_cast<ReaderCall*>(context);
  const PlacedReadRequest& r = call->request;
  if (call->isBmp) {
    ReadBmpPlaced(call->name, r.minShiftX, r.minShiftY, r.wholeShiftX, r.wholeShiftY, &call->width,
                  &call->height, call->target, r.targetWidth, r.targetHeight);
  } else {
    ReadImaPlaced(call->name, r.minShiftX, r.minShiftY, r.wholeShiftX, r.wholeShiftY, &call->width,
                  &call->height, call->target, r.targetWidth, r.targetHeight);
  }
}

void CallWholeReader(void* context) {
  ReaderCall* call = static_cast<ReaderCall*>(context);
  ReadIma(call->name, call->target, call->request.targetWidth, call->request.targetHeight);
}

void CallProbe(void* context) {
  ReaderCall* call = static_cast<ReaderCall*>(context);
  call->kind = ProbeImageKind(call->name);
}

void ReferenceLayoutOf(bool isBmp, const std::uint8_t* file, std::size_t size, ReferenceLayout* layout) {
  if (isBmp) {
    ReferenceBmpLayout(file, size, layout);
  } else {
    ReferenceImaLayout(file, size, layout);
  }
}

// The path is built on the first call and then kept, so the c_str pointers stored in ReaderCall
// stay valid. Every input overwrites the same file.
const std::string& InputPath() {
  static const std::string path = FuzzPath("image");
  return path;
}

}  // namespace

// The size stored by the reader is handed over even after a refusal; the verdict decides what the
// check makes of it.
void FuzzSizeReader(bool isBmp, const std::uint8_t* data, std::size_t size) {
  WriteWholeFile(InputPath(), data, size);
  ReaderCall call;
  call.isBmp = isBmp;
  call.name = InputPath().c_str();
  GuardedRun run;
  RunGuarded(CallSizeReader, &call, &run);
  ReferenceLayout expected;
  ReferenceLayoutOf(isBmp, data, size, &expected);
  CheckSizeReading(run, expected, call.name, call.width, call.height);
}

// Input: the placement request, then the file.
void FuzzPlacedReader(bool isBmp, const std::uint8_t* data, std::size_t size) {
  // An input shorter than the request leaves an empty file: with 10 bytes, skip is 10 and fileSize
  // is 0.
  const std::size_t skip = size < PlacedRequestBytes ? size : PlacedRequestBytes;
  const std::uint8_t* file = data + skip;
  const std::size_t fileSize = size - skip;
  WriteWholeFile(InputPath(), file, fileSize);
  ReferenceLayout expected;
  ReferenceLayoutOf(isBmp, file, fileSize, &expected);

  ReaderCall call;
  call.isBmp = isBmp;
  call.name = InputPath().c_str();
  // Needs the finished reference layout, as the target's size is derived from the image's.
  TakePlacedReadRequest(data, size, expected, &call.request);
  const PlacedReadRequest& r = call.request;
  AllocateMarkedTarget(r.targetWidth, r.targetHeight, &call.target);
  GuardedRun run;
  RunGuarded(CallPlacedReader, &call, &run);

  // Widened before subtracting, since two 32-bit shifts can differ by more than 32 bits hold:
  // 2147483647 - (-1) is 2147483648.
  const std::int64_t offsetX = static_cast<std::int64_t>(r.wholeShiftX) - r.minShiftX;
  const std::int64_t offsetY = static_cast<std::int64_t>(r.wholeShiftY) - r.minShiftY;
  const bool fits = FootprintFits(expected, offsetX, offsetY, r.targetWidth, r.targetHeight);
  CheckPlacedReading(run, expected, fits, isBmp, file, call.name, offsetX, offsetY, call.target, r.targetWidth,
                     r.targetHeight, call.width, call.height);
  FreeMarkedTarget(call.target, r.targetWidth);
}

// Input: one mode byte, then the file. An even mode passes the file's own size
// (as the converter does after sizing it); an odd one passes a size of 0 to 15
// each way taken from the mode, which must be refused unless it is the file's.
void FuzzWholeImaReader(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t mode = size > 0 ? data[0] : 0;
  const std::uint8_t* file = size > 0 ? data + 1 : data;
  const std::size_t fileSize = size > 0 ? size - 1 : 0;
  WriteWholeFile(InputPath(), file, fileSize);
  ReferenceLayout expected;
  ReferenceImaLayout(file, fileSize, &expected);

  ReaderCall call;
  call.name = InputPath().c_str();
  // An even mode falls back to the size taken from the mode when the reference refuses the file,
  // which then has no size of its own.
  const bool ownSize = mode % 2 == 0 && expected.verdict == VerdictAccepted;
  // Mode 75, for example, is odd and gives width 37 % 16 = 5 and height 75 >> 5 = 2.
  call.request.targetWidth = ownSize ? expected.width : (mode >> 1) % 16;
  call.request.targetHeight = ownSize ? expected.height : (mode >> 5);
  const std::int32_t width = call.request.targetWidth;
  const std::int32_t height = call.request.targetHeight;
  AllocateMarkedTarget(width, height, &call.target);
  GuardedRun run;
  RunGuarded(CallWholeReader, &call, &run);

  const bool matches = expected.verdict == VerdictAccepted && expected.width == width && expected.height == height;
  // ReadIma has no out size, so the check is given the size that was passed in. The offsets are 0
  // because the image fills the whole target.
  CheckPlacedReading(run, expected, matches, false, file, call.name, 0, 0, call.target, width, height,
                     matches ? expected.width : width, matches ? expected.height : height);
  FreeMarkedTarget(call.target, width);
}

void FuzzKindProbe(const std::uint8_t* data, std::size_t size) {
  WriteWholeFile(InputPath(), data, size);
  ReaderCall call;
  call.name = InputPath().c_str();
  GuardedRun run;
  RunGuarded(CallProbe, &call, &run);
  const int expected = ReferenceKind(data, size);
  if (expected < 0) {
    // A proper refusal both ends the run and names this input in its message; either one missing
    // is a finding.
    if (!run.endedFatally || !IsMessageFor(run.output, MessageNotBmpOrIma, call.name)) {
      FuzzFinding("the probe did not refuse a file of neither kind", run.output);
    }
    return;
  }
  // Output of any sort counts against the probe here, even when the run went on to its end.
  if (run.endedFatally || !run.output.empty()) FuzzFinding("the probe refused a file of a known kind", run.output);
  if (call.kind != expected) FuzzFinding("the probe gave the wrong kind", std::to_string(call.kind));
}
