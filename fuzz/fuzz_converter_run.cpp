// The converter's whole run, through RunConverter: the part of the input
// before the first "\n@@\n" is what the user types, the rest is the input
// file, IMA (or FITS when it begins as FITS). The run's whole output, status
// and file are foretold from the reference reading of an IMA file (the
// library's own reading of a FITS file, which the FITS target checks), a
// plain scan for the range, C's own reading of the answers and the
// documented mapping: a refused file gives its one message;
// an answer that is not a number gives "Valeur invalide" right after its
// prompt; both keep the old output whole. Otherwise the dialogue is printed
// and the BMP holds, in the written layout, the byte of every sample.
#include "converter_arguments.h"
#include "fuzz_harness.h"
#include "image.h"
#include "reference_layout.h"
#include "scale_to_bytes.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char* const PartMarker = "\n@@\n";

const std::vector<std::uint8_t>& OldOutput() {
  static const std::vector<std::uint8_t> old = {'o', 'l', 'd', ' ', 'o', 'u', 't', 'p', 'u', 't'};
  return old;
}

float FloatOfBits(std::uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

float SampleOf(const FloatImage& image, int p, std::int32_t x, std::int32_t y) { return PixelAt(image, x, y)[p]; }

// The library's own reading of the input, whole.
Failure ReadByTheLibrary(const std::string& inputName, FloatImage* input) {
  StoredImage image;
  const Failure failure = OpenImaOrFits(inputName.c_str(), &image);
  if (Failed(failure)) return failure;
  if (!AllocateImage(image.layout.width, image.layout.height, input) || !ReadWholeImage(image, input)) {
    FuzzFinding("cannot read an accepted FITS or camera raw file whole", "");
  }
  CloseStoredImage(&image);
  return Failure{};
}

// The samples the converter must take in, or the failure it must end with:
// a file IMA's header refuses keeps that refusal unless LibRaw decodes it
// as a camera raw file (which the raw reader's target checks).
Failure ForecastInput(const std::string& file, const std::string& inputName, FloatImage* input) {
  const std::uint8_t* bytes = reinterpret_cast<const std::uint8_t*>(file.data());
  ImageKind kind = ImageKind::Ima;
  if (ReferenceKind(bytes, file.size(), &kind) && kind == ImageKind::Fits) return ReadByTheLibrary(inputName, input);
  ReferenceLayout layout;
  ReferenceLayoutOf(ImageKind::Ima, bytes, file.size(), &layout);
  if (layout.verdict != FileError::None) {
    if (!Failed(ReadByTheLibrary(inputName, input))) return Failure{};
    return FailureOf(layout.verdict, inputName.c_str());
  }
  if (!AllocateImage(layout.width, layout.height, input)) FuzzFinding("cannot allocate the input's samples", "");
  for (std::int32_t y = 0; y < layout.height; ++y) {
    for (std::int32_t x = 0; x < layout.width; ++x) {
      for (int p = 0; p < PlaneCount; ++p) {
        PixelAt(input, x, y)[p] = FloatOfBits(ReferenceSampleBits(ImageKind::Ima, bytes, layout, p, x, y));
      }
    }
  }
  return Failure{};
}

// The report line: for each plane a scan in column order with strict
// comparisons from the top left sample; the plane of the largest maximum minus
// minimum, the lower plane on equal differences.
std::string ReferenceReport(const FloatImage& input) {
  float minimum[PlaneCount];
  float maximum[PlaneCount];
  for (int p = 0; p < PlaneCount; ++p) {
    minimum[p] = maximum[p] = SampleOf(input, p, 0, 0);
    for (std::int32_t x = 0; x < input.width; ++x) {
      for (std::int32_t y = 0; y < input.height; ++y) {
        const float sample = SampleOf(input, p, x, y);
        if (sample < minimum[p]) minimum[p] = sample;
        if (sample > maximum[p]) maximum[p] = sample;
      }
    }
  }
  int widest = 0;
  for (int p = 1; p < PlaneCount; ++p) {
    if (maximum[p] - minimum[p] > maximum[widest] - minimum[widest]) widest = p;
  }
  char line[256];
  std::snprintf(line, sizeof line, RangeReport, static_cast<double>(minimum[widest]),
                static_cast<double>(maximum[widest]));
  return line;
}

// The answers as "%f:" reads them, one after the other; how many were numbers.
int ReferenceAnswers(const std::string& path, float answers[2]) {
  std::FILE* typed = std::fopen(path.c_str(), "r");
  if (typed == nullptr) FuzzFinding("cannot open the answers", path);
  int read = 0;
  while (read < 2 && std::fscanf(typed, "%f:", &answers[read]) == 1) ++read;
  std::fclose(typed);
  return read;
}

// The documented mapping: the span |M - m|, at least 0.000001, as a float;
// the ramp in double precision, clamped below at 0, rounded to a float,
// clamped above at 255, truncated.
std::uint8_t ReferenceByte(float sample, float minimum, float maximum) {
  const double distance = std::fabs(static_cast<double>(maximum) - static_cast<double>(minimum));
  const float span = static_cast<float>(distance < 0.000001 ? 0.000001 : distance);
  const double ramp =
      (static_cast<double>(sample) - static_cast<double>(minimum)) / static_cast<double>(span) * 255.0 + 0.5;
  const float rounded = static_cast<float>(ramp > 0.0 ? ramp : 0.0);
  return static_cast<std::uint8_t>(static_cast<int>(rounded < 255.0f ? rounded : 255.0f));
}

// The written form: the 54-byte header, rows bottom-up padded with zeros, no
// other byte; every sample the byte of the input's sample at its place.
void CheckWrittenBmp(const std::vector<std::uint8_t>& bmp, const FloatImage& input, const float answers[2]) {
  ReferenceLayout written;
  ReferenceLayoutOf(ImageKind::Bmp, bmp.data(), bmp.size(), &written);
  if (written.verdict != FileError::None || written.width != input.width || written.height != input.height ||
      written.topDown || written.pixelOffset != 54 || TakeU32(bmp.data(), bmp.size(), 14) != 40 ||
      bmp.size() != static_cast<std::size_t>(54 + written.rowBytes * written.height)) {
    FuzzFinding("the BMP file is not of the written form and the input's size", std::to_string(bmp.size()));
  }
  for (std::int32_t y = 0; y < written.height; ++y) {
    const std::size_t rowEnd = static_cast<std::size_t>(54 + (written.height - y) * written.rowBytes);
    for (std::size_t pad = rowEnd - static_cast<std::size_t>(written.width % 4); pad < rowEnd; ++pad) {
      if (bmp[pad] != 0) FuzzFinding("a padding byte is not zero", std::to_string(pad));
    }
    for (std::int32_t x = 0; x < written.width; ++x) {
      for (int p = 0; p < PlaneCount; ++p) {
        const std::uint8_t expected = ReferenceByte(SampleOf(input, p, x, y), answers[0], answers[1]);
        if (ReferenceSampleBits(ImageKind::Bmp, bmp.data(), written, p, x, y) !=
            FloatBits(static_cast<float>(expected))) {
          FuzzFinding("a written byte differs from the mapping",
                      "plane " + std::to_string(p) + " at " + std::to_string(x) + ", " + std::to_string(y));
        }
      }
    }
  }
}

struct Forecast {
  int status = -1;
  std::string output;
  bool writes = false;
  FloatImage input;
  float answers[2] = {0.0f, 0.0f};
};

void ForecastRun(const std::string& file, const std::string& inputName, const std::string& answersName,
                 Forecast* forecast) {
  const Failure refused = ForecastInput(file, inputName, &forecast->input);
  if (Failed(refused)) {
    forecast->output = MessageFor(refused.error, refused.name);
    return;
  }
  const int answered = ReferenceAnswers(answersName, forecast->answers);
  forecast->output = ReferenceReport(forecast->input) + MinimumPrompt;
  if (answered > 0) forecast->output += MaximumPrompt;
  if (answered < 2) {
    forecast->output += MessageFor(FileError::InvalidValue, "");
    return;
  }
  forecast->output += "\n";
  forecast->status = 1;
  forecast->writes = true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  InitializeFuzzHarness(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t marker = input.find(PartMarker);
  const std::string answers = marker == std::string::npos ? std::string() : input.substr(0, marker);
  const std::string file = marker == std::string::npos ? input : input.substr(marker + std::strlen(PartMarker));

  static const std::string inputName = FuzzPath("in.ima");
  static const std::string outputName = FuzzPath("out.bmp");
  static const std::string answersName = FuzzPath("answers.txt");
  WriteWholeFile(inputName, reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
  WriteWholeFile(outputName, OldOutput().data(), OldOutput().size());
  WriteWholeFile(answersName, reinterpret_cast<const std::uint8_t*>(answers.data()), answers.size());
  if (std::freopen(answersName.c_str(), "r", stdin) == nullptr) FuzzFinding("cannot open the answers", answersName);

  Forecast forecast;
  ForecastRun(file, inputName, answersName, &forecast);
  const char* arguments[] = {"octify", inputName.c_str(), outputName.c_str()};
  int status = 0;
  const std::string output = RunWatched([&] { status = RunConverter(3, arguments); });
  CheckNoTemporaryFile();
  if (status != forecast.status || output != forecast.output) {
    FuzzFinding("the run's output or status differs from the forecast",
                output + "--- instead of ---\n" + forecast.output);
  }
  const std::vector<std::uint8_t> written = FileContents(outputName);
  if (!forecast.writes) {
    if (written != OldOutput()) FuzzFinding("a failed conversion changed the output", "");
    return 0;
  }
  CheckWrittenBmp(written, forecast.input, forecast.answers);
  return 0;
}
