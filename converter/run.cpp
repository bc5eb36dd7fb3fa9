#include "auto_stretch.h"
#include "bmp_format.h"
#include "converter_arguments.h"
#include "ima_format.h"
#include "output_collisions.h"
#include "raw_decodes.h"
#include "scale_to_bytes.h"
#include "stored_image.h"
#include "threads.h"
#include "tool_help.h"
#include "tool_warnings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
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

// The ranges of the three planes, and an even sample of the pixels for the
// automatic stretch, in one pass over the file: each thread scans
// consecutive rows, a band at a time, and the parts are merged after.
bool FindStoredRanges(const StoredImage& input, PlaneRange ranges[PlaneCount], StretchSamples* samples) {
  const StoredLayout& layout = input.layout;
  const std::int32_t threads = ConverterThreads(layout);
  float firstPixel[PlaneCount];
  std::unique_ptr<float[]> buffers = RowBuffers(layout, threads, BandRows);
  Decoding decoding;
  if (!MakeDecoding(input, threads, BandRows, &decoding)) return false;
  if (!ReadStoredRows(input, 0, 1, reinterpret_cast<std::uint8_t*>(buffers.get()), DecodingRoom(&decoding, 0))) return false;
  std::copy(buffers.get(), buffers.get() + PlaneCount, firstPixel);
  std::vector<PlaneScan> parts(static_cast<std::size_t>(threads) * PlaneCount);
  samples->step = StretchStep(layout.width, layout.height);
  std::vector<StretchSamples> sampledParts(static_cast<std::size_t>(threads));
  for (StretchSamples& part : sampledParts) part.step = samples->step;
  std::atomic<bool> failed{false};
  ForEachPart(threads, threads, [&](std::int32_t worker, std::int64_t part) {
    PlaneScan* scans = &parts[static_cast<std::size_t>(part) * PlaneCount];
    StretchSamples* sampled = &sampledParts[static_cast<std::size_t>(part)];
    StartPlaneScans(firstPixel, scans);
    float* rows = buffers.get() + static_cast<std::size_t>(worker) * BandRows * layout.width * PlaneCount;
    const std::int32_t first = static_cast<std::int32_t>(layout.height * part / threads);
    const std::int32_t end = static_cast<std::int32_t>(layout.height * (part + 1) / threads);
    const bool read = ForEachRowBand(first, end, BandRows, [&](std::int32_t band, std::int32_t count) {
      if (!ReadStoredRows(input, band, count, reinterpret_cast<std::uint8_t*>(rows), DecodingRoom(&decoding, worker))) {
        return false;
      }
      for (std::int32_t r = 0; r < count; ++r) {
        const std::int32_t y = band + r;
        const std::uint8_t* row = StoredRowOf(layout, band, count, reinterpret_cast<const std::uint8_t*>(rows), y);
        ScanImageRow(reinterpret_cast<const float*>(row), layout.width, y, scans);
        SampleRowForStretch(reinterpret_cast<const float*>(row), layout.width, y, sampled);
      }
      return true;
    });
    if (!read) failed = true;
  });
  if (failed) return false;
  MergePlaneScans(parts.data(), threads, ranges);
  for (const StretchSamples& part : sampledParts) MergeStretchSamples(part, samples);
  return true;
}

// The levels of the picture: the two typed values, or the automatic stretch.
struct PictureLevels {
  bool automatic = false;
  TypedRange typed;
  AutoStretch stretch;
};

// The BMP in bands of rows, each row read from the input and scaled as it is written.
bool WriteScaledBmp(const StoredImage& input, const PictureLevels& levels, ReplacingFile* output, bool* inputFailed) {
  const StoredLayout& layout = input.layout;
  const BmpBands bands = PlanBmpBands(layout.width, layout.height);
  std::unique_ptr<float[]> rows = RowBuffers(layout, bands.threadCount, 1);
  Decoding decoding;
  if (!MakeDecoding(input, bands.threadCount, 1, &decoding)) {
    AbandonReplacingFile(output);
    return false;
  }
  std::atomic<bool> failed{false};
  const bool written = WriteBmpTo(output, layout.width, layout.height,
                                [&](std::int32_t worker, std::int32_t y, std::uint8_t* bytes) {
                                  float* row = rows.get() + static_cast<std::size_t>(worker) * layout.width * PlaneCount;
                                  if (!ReadStoredRows(input, y, 1, reinterpret_cast<std::uint8_t*>(row),
                                                      DecodingRoom(&decoding, worker))) {
                                    failed = true;
                                    return false;
                                  }
                                  if (levels.automatic) {
                                    StretchRow(row, layout.width, levels.stretch, bytes);
                                  } else {
                                    ScaleRow(row, layout.width, levels.typed, bytes);
                                  }
                                  return true;
                                });
  *inputFailed = failed;
  return written;
}

// The BMP's size and its folder are checked before the input is read: its
// temporary file is begun then.
Failure BeginOutput(const StoredLayout& layout, const char* outputName, ReplacingFile* output) {
  if (!BmpCanHold(layout.width, layout.height) || !BeginReplacingFile(outputName, output)) {
    return FailureOf(FileError::CannotWrite, outputName);
  }
  return Failure{};
}

// The automatic stretch from the scan: the sampled pixels' levels, and the
// planes' largest samples as their brightest; where a plane's largest sample
// is infinite (a broken image), the largest of its sampled pixels, which are
// numbers, so that white is a number.
AutoStretch StretchOfScan(const PlaneRange ranges[PlaneCount], StretchSamples* samples) {
  PlaneLevels levels[PlaneCount];
  for (int p = 0; p < PlaneCount; ++p) {
    const std::vector<float>& sampled = samples->planes[p];
    double brightest = ranges[p].maximum;
    if (!std::isfinite(brightest)) {
      brightest = sampled.empty() ? -HUGE_VAL : *std::max_element(sampled.begin(), sampled.end());
    }
    levels[p] = LevelsFromSamples(&samples->planes[p], brightest);
  }
  return StretchFromLevels(levels, PreviewBlackSigmas, PreviewSkyLevel);
}

// One value per plane, red, green then blue, as lumnight's report names them.
std::string PlaneValues(double blue, double green, double red) {
  char text[96];
  std::snprintf(text, sizeof text, "%.6g %.6g %.6g", red, green, blue);
  return text;
}

// What the picture's levels would be left to themselves, on standard error
// beside the report: each plane's background, and as the suggested black and
// white the darkest plane's black and the brightest sample.
void PrintSuggestedLevels(const AutoStretch& stretch) {
  const PlaneLevels* levels = stretch.levels;
  double black = stretch.planes[0].black;
  double white = levels[0].brightest;
  for (int p = 0; p < PlaneCount; ++p) {
    black = std::min(black, stretch.planes[p].black);
    white = std::max(white, levels[p].brightest);
  }
  std::fflush(stdout);
  std::fprintf(stderr, "fond (médiane des plans) : %s ; noir suggéré %.6g, blanc suggéré %.6g\n",
               PlaneValues(levels[0].median, levels[1].median, levels[2].median).c_str(), black, white);
}

// With --auto, the report and the levels chosen, instead of the dialogue.
void PrintAutomaticLevels(const PlaneRange ranges[PlaneCount], const AutoStretch& stretch) {
  const PlaneRange& reported = ranges[WidestPlane(ranges)];
  const PlaneStretch* planes = stretch.planes;
  std::printf(RangeReport, static_cast<double>(reported.minimum), static_cast<double>(reported.maximum));
  std::printf("Étirement automatique : noir %s, blanc %.6g, tons moyens %s\n",
              PlaneValues(planes[0].black, planes[1].black, planes[2].black).c_str(), planes[0].black + planes[0].span,
              PlaneValues(planes[0].balance, planes[1].balance, planes[2].balance).c_str());
  std::fflush(stdout);
}

// The input is read to the end for its range before the dialogue, and again
// as the BMP is written through a temporary file: an output that is the
// input under any spelling or link is refused first, as the BMP would take
// the float image's place. The warnings of a completed conversion are left in
// *warnings.
Failure Convert(const char* inputName, const char* outputName, bool automatic, std::vector<std::string>* warnings) {
  Failure failure = CheckOutputsApart({inputName}, {outputName});
  if (Failed(failure)) return failure;
  StoredImage input;
  failure = OpenImaOrFits(inputName, &input);
  if (Failed(failure)) return failure;
  ReplacingFile output;
  failure = BeginOutput(input.layout, outputName, &output);
  if (Failed(failure)) {
    CloseStoredImage(&input);
    return failure;
  }
  PlaneRange ranges[PlaneCount];
  StretchSamples samples;
  PictureLevels levels;
  levels.automatic = automatic;
  bool inputFailed = false;
  const bool scanned = FindStoredRanges(input, ranges, &samples);
  if (scanned) levels.stretch = StretchOfScan(ranges, &samples);
  if (scanned && automatic) PrintAutomaticLevels(ranges, levels.stretch);
  if (scanned && !automatic) PrintSuggestedLevels(levels.stretch);
  if (!scanned) {
    failure = FailureOf(FileError::Truncated, inputName);
  } else if (!automatic && !AskTypedRange(ranges, &levels.typed)) {
    failure = FailureOf(FileError::InvalidValue, inputName);
  } else if (!WriteScaledBmp(input, levels, &output, &inputFailed)) {
    failure = FailureOf(inputFailed ? FileError::Truncated : FileError::CannotWrite, inputFailed ? inputName : outputName);
  } else {
    if (!automatic) *warnings = AnswerWarnings(ranges[WidestPlane(ranges)], levels.typed);
    const std::string ending = OtherEndingWarning(outputName, "octify", "un fichier BMP", {".bmp"}, false);
    if (!ending.empty()) warnings->push_back(ending);
  }
  AbandonReplacingFile(&output);
  CloseStoredImage(&input);
  return failure;
}

}  // namespace

int RunConverter(int argumentCount, const char* const* arguments) {
  int status = 0;
  if (AnswerHelpOrVersion(argumentCount, arguments, "octify", ConverterHelp, &status)) return status;
  // "--auto" first: the picture stretched without the dialogue.
  const bool automatic = argumentCount == 4 && std::strcmp(arguments[1], "--auto") == 0;
  const char* const* files = automatic ? arguments + 1 : arguments;
  if (!CheckConverterArguments(automatic ? 3 : argumentCount, files)) return 1;
  std::vector<std::string> warnings;
  const RawDecodesScope decodes(files[2]);
  const Failure failure =
      CatchingOutOfMemory([&] { return Convert(files[1], files[2], automatic, &warnings); });
  if (!Failed(failure)) {
    PrintWarnings(warnings);
    return 1;
  }
  PrintFailure(failure);
  return -1;
}
