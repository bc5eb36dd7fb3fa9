/*
 * Judges one guarded image read against the reference layout: whether it ended fatally, what it
 * printed, the size it reported and, for a placed read, each sample of the target. The input bytes
 * supply the shifts and the target's margins, and the target is filled with a marker before the
 * read. That order matters, because the final check takes a sample that lost its marker outside
 * the image's footprint as a stray write. Samples are compared as bits throughout, since the
 * marker is a NaN and would not equal itself as a float.
 */
#include "reader_checks.h"

#include "fatal.h"

#include <cstring>
#include <string>

namespace {

// A NaN payload no reader produces from a BMP byte and no IMA seed holds.
constexpr std::uint32_t UntouchedBits = 0x7fa5a5a5u;

std::string SizeText(std::int32_t width, std::int32_t height) {
  return std::to_string(width) + " x " + std::to_string(height);
}

// Half-open on both axes: offset 5 and width 3 cover columns 5, 6 and 7. The 64-bit parameters
// keep offset plus size from overflowing.
bool InsideFootprint(std::int64_t column, std::int64_t row, std::int64_t offsetX, std::int64_t offsetY,
                     std::int32_t width, std::int32_t height) {
  return column >= offsetX && column < offsetX + width && row >= offsetY && row < offsetY + height;
}

}  // namespace

void CheckSizeReading(const GuardedRun& run, const ReferenceLayout& expected, const char* name,
                      std::int32_t width, std::int32_t height) {
  // A refused file is judged by its ending and message alone; the sizes are compared only once the
  // rules accept it.
  if (expected.verdict != VerdictAccepted) {
    if (!run.endedFatally) FuzzFinding("a file the rules refuse was accepted", SizeText(width, height));
    if (!IsMessageFor(run.output, ReferenceMessage(expected.verdict), name)) {
      FuzzFinding("wrong message for a refused file", run.output);
    }
    return;
  }
  if (run.endedFatally) FuzzFinding("a file the rules accept was refused", run.output);
  if (!run.output.empty()) FuzzFinding("an accepted file printed something", run.output);
  if (width != expected.width || height != expected.height) {
    FuzzFinding("wrong size", SizeText(width, height) + " instead of " + SizeText(expected.width, expected.height));
  }
}

void TakePlacedReadRequest(const std::uint8_t* data, std::size_t size, const ReferenceLayout& expected,
                           PlacedReadRequest* request) {
  // The shifts are taken raw from the first 16 bytes, so negative and extreme values occur.
  request->minShiftX = static_cast<std::int32_t>(TakeU32(data, size, 0));
  request->minShiftY = static_cast<std::int32_t>(TakeU32(data, size, 4));
  request->wholeShiftX = static_cast<std::int32_t>(TakeU32(data, size, 8));
  request->wholeShiftY = static_cast<std::int32_t>(TakeU32(data, size, 12));
  // Margins run from 0 to 31, and are 0 when the input is too short. A byte of 70 gives 6, so an
  // image 100 wide gets a target 106 wide.
  const std::int32_t marginX = size > 16 ? data[16] % 32 : 0;
  const std::int32_t marginY = size > 17 ? data[17] % 32 : 0;
  // Without an accepted layout there is no size to rely on, so the target is the margins alone and
  // may be empty.
  const bool sized = expected.verdict == VerdictAccepted;
  request->targetWidth = (sized ? expected.width : 0) + marginX;
  request->targetHeight = (sized ? expected.height : 0) + marginY;
}

void AllocateMarkedTarget(std::int32_t width, std::int32_t height, PlaneImage* target) {
  AllocatePlaneImage(width, height, target);
  float untouched;
  std::memcpy(&untouched, &UntouchedBits, sizeof untouched);
  for (int p = 0; p < PlaneCount; ++p) {
    for (std::int32_t x = 0; x < width; ++x) {
      for (std::int32_t y = 0; y < height; ++y) (*target)[p][x][y] = untouched;
    }
  }
}

void FreeMarkedTarget(PlaneImage target, std::int32_t width) { FreePlaneImage(target, width); }

// Touching the target's edge still fits: width 10 at offset 4 needs a target at least 14 wide.
bool FootprintFits(const ReferenceLayout& expected, std::int64_t offsetX, std::int64_t offsetY,
                   std::int32_t targetWidth, std::int32_t targetHeight) {
  return expected.verdict == VerdictAccepted && offsetX >= 0 && offsetY >= 0 &&
         offsetX + expected.width <= targetWidth && offsetY + expected.height <= targetHeight;
}

void CheckPlacedReading(const GuardedRun& run, const ReferenceLayout& expected, bool shouldAccept, bool isBmp,
                        const std::uint8_t* file, const char* name, std::int64_t offsetX,
                        std::int64_t offsetY, PlaneImage target, std::int32_t targetWidth,
                        std::int32_t targetHeight, std::int32_t width, std::int32_t height) {
  if (shouldAccept) {
    if (run.endedFatally) FuzzFinding("a read the rules allow was refused", run.output);
    if (!run.output.empty()) FuzzFinding("an accepted read printed something", run.output);
    if (width != expected.width || height != expected.height) {
      FuzzFinding("wrong out size", SizeText(width, height) + " instead of " + SizeText(expected.width, expected.height));
    }
  } else {
    if (!run.endedFatally) FuzzFinding("a read the rules refuse went through", "");
    // When the layout itself is accepted but the read must be refused, the truncated-file message
    // is the one required.
    const char* format = expected.verdict == VerdictAccepted ? MessageTruncated : ReferenceMessage(expected.verdict);
    if (!IsMessageFor(run.output, format, name)) FuzzFinding("wrong message for a refused read", run.output);
  }
  // Runs for refused reads too: the wanted value then stays the marker everywhere, so a partial
  // write before the refusal is reported.
  for (int p = 0; p < PlaneCount; ++p) {
    for (std::int32_t x = 0; x < targetWidth; ++x) {
      for (std::int32_t y = 0; y < targetHeight; ++y) {
        std::uint32_t bits;
        std::memcpy(&bits, &target[p][x][y], sizeof bits);
        std::uint32_t wanted = UntouchedBits;
        if (shouldAccept && InsideFootprint(x, y, offsetX, offsetY, expected.width, expected.height)) {
          // The footprint test bounds the difference to 0..width-1, so the narrowing loses
          // nothing: column 7 at offset 5 is image column 2.
          const std::int32_t imageX = static_cast<std::int32_t>(x - offsetX);
          const std::int32_t imageY = static_cast<std::int32_t>(y - offsetY);
          wanted = isBmp ? ReferenceBmpSampleBits(file, expected, p, imageX, imageY)
                         : ReferenceImaSampleBits(file, expected, p, imageX, imageY);
        }
        if (bits != wanted) {
          FuzzFinding("wrong target sample", "plane " + std::to_string(p) + " at " + SizeText(x, y));
        }
      }
    }
  }
}
