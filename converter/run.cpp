#include "bmp_format.h"
#include "converter_arguments.h"
#include "ima_format.h"
#include "scale_to_bytes.h"
#include "stored_image.h"
#include "threads.h"
#include "tool_help.h"
#include "tool_warnings.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

// Rows read at a time by one thread.
constexpr std::int32_t BandRows = 4;

// Each thread scans rows of its own: no more threads than rows.
std::int32_t ConverterThreads(const StoredLayout& layout) {
  return ThreadsForWork(static_cast<std::int64_t>(layout.width) * layout.height, layout.height);
}

// rowCount rows for each thread, made before the threads start; not cleared.
std::unique_ptr<float[]> RowBuffers(const StoredLayout& layout, std::int32_t threads, std::int32_t rowCount) {
  return std::unique_ptr<float[]>(
      new float[static_cast<std::size_t>(threads) * rowCount * static_cast<std::size_t>(layout.width) * PlaneCount]);
}

// Each thread's room for decoding rowCount rows (FITS), made before the threads start.
struct Decoding {
  std::int64_t bytes = 0;
  std::vector<std::uint8_t> room;
};

std::uint8_t* DecodingRoom(Decoding* decoding, std::int32_t worker) {
  return decoding->room.data() + worker * decoding->bytes;
}

bool MakeDecoding(const StoredImage& input, std::int32_t threads, std::int32_t rowCount, Decoding* decoding) {
  decoding->bytes = StoredRowsScratchBytes(input, rowCount);
  if (decoding->bytes < 0) return false;
  decoding->room.assign(static_cast<std::size_t>(threads * decoding->bytes), 0);
  return true;
}

// The ranges of the three planes, in one pass over the file: each thread
// scans consecutive rows, a band at a time, and the parts are merged after.
bool FindStoredRanges(const StoredImage& input, PlaneRange ranges[PlaneCount]) {
  const StoredLayout& layout = input.layout;
  const std::int32_t threads = ConverterThreads(layout);
  float firstPixel[PlaneCount];
  std::unique_ptr<float[]> buffers = RowBuffers(layout, threads, BandRows);
  Decoding decoding;
  if (!MakeDecoding(input, threads, BandRows, &decoding)) return false;
  if (!ReadStoredRows(input, 0, 1, reinterpret_cast<std::uint8_t*>(buffers.get()), DecodingRoom(&decoding, 0))) return false;
  std::copy(buffers.get(), buffers.get() + PlaneCount, firstPixel);
  std::vector<PlaneScan> parts(static_cast<std::size_t>(threads) * PlaneCount);
  std::atomic<bool> failed{false};
  ForEachPart(threads, threads, [&](std::int32_t worker, std::int64_t part) {
    PlaneScan* scans = &parts[static_cast<std::size_t>(part) * PlaneCount];
    StartPlaneScans(firstPixel, scans);
    float* rows = buffers.get() + static_cast<std::size_t>(worker) * BandRows * layout.width * PlaneCount;
    const std::int32_t first = static_cast<std::int32_t>(layout.height * part / threads);
    const std::int32_t end = static_cast<std::int32_t>(layout.height * (part + 1) / threads);
    for (std::int32_t band = first; band < end; band += BandRows) {
      const std::int32_t count = std::min(BandRows, end - band);
      if (!ReadStoredRows(input, band, count, reinterpret_cast<std::uint8_t*>(rows), DecodingRoom(&decoding, worker))) {
        failed = true;
        return;
      }
      for (std::int32_t y = band; y < band + count; ++y) {
        const std::uint8_t* row = StoredRowOf(layout, band, count, reinterpret_cast<const std::uint8_t*>(rows), y);
        ScanImageRow(reinterpret_cast<const float*>(row), layout.width, y, scans);
      }
    }
  });
  if (failed) return false;
  MergePlaneScans(parts.data(), threads, ranges);
  return true;
}

// The BMP in bands of rows, each row read from the input and scaled as it is written.
bool WriteScaledBmp(const StoredImage& input, const TypedRange& typed, const char* outputName, bool* inputFailed) {
  const StoredLayout& layout = input.layout;
  const BmpBands bands = PlanBmpBands(layout.width, layout.height);
  std::unique_ptr<float[]> rows = RowBuffers(layout, bands.threadCount, 1);
  Decoding decoding;
  if (!MakeDecoding(input, bands.threadCount, 1, &decoding)) return false;
  std::atomic<bool> failed{false};
  const bool written = WriteBmp(outputName, layout.width, layout.height,
                                [&](std::int32_t worker, std::int32_t y, std::uint8_t* bytes) {
                                  float* row = rows.get() + static_cast<std::size_t>(worker) * layout.width * PlaneCount;
                                  if (!ReadStoredRows(input, y, 1, reinterpret_cast<std::uint8_t*>(row),
                                                      DecodingRoom(&decoding, worker))) {
                                    failed = true;
                                    return false;
                                  }
                                  ScaleRow(row, layout.width, typed, bytes);
                                  return true;
                                });
  *inputFailed = failed;
  return written;
}

// The input is read to the end for its range before the dialogue, and again
// as the BMP is written through a temporary file: both may be one name. The
// warnings of a completed conversion are left in *warnings.
Failure Convert(const char* inputName, const char* outputName, std::vector<std::string>* warnings) {
  StoredImage input;
  Failure failure = OpenImaOrFits(inputName, &input);
  if (Failed(failure)) return failure;
  PlaneRange ranges[PlaneCount];
  TypedRange typed;
  bool inputFailed = false;
  if (!FindStoredRanges(input, ranges)) {
    failure = FailureOf(FileError::Truncated, inputName);
  } else if (!AskTypedRange(ranges, &typed)) {
    failure = FailureOf(FileError::InvalidValue, inputName);
  } else if (!WriteScaledBmp(input, typed, outputName, &inputFailed)) {
    failure = FailureOf(inputFailed ? FileError::Truncated : FileError::CannotWrite, inputFailed ? inputName : outputName);
  } else {
    *warnings = AnswerWarnings(ranges[WidestPlane(ranges)], typed);
    const std::string ending = OtherEndingWarning(outputName, "octify", "un fichier BMP", {".bmp"}, false);
    if (!ending.empty()) warnings->push_back(ending);
  }
  CloseStoredImage(&input);
  return failure;
}

}  // namespace

int RunConverter(int argumentCount, const char* const* arguments) {
  int status = 0;
  if (AnswerHelpOrVersion(argumentCount, arguments, "octify", ConverterHelp, &status)) return status;
  if (!CheckConverterArguments(argumentCount, arguments)) return 1;
  std::vector<std::string> warnings;
  const Failure failure = CatchingOutOfMemory([&] { return Convert(arguments[1], arguments[2], &warnings); });
  if (!Failed(failure)) {
    PrintWarnings(warnings);
    return 1;
  }
  PrintFailure(failure);
  return -1;
}
