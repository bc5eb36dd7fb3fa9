// The stacker's whole run, through RunStacker, on files carved from the input:
// parts separated by "\n@@\n" give the words of the command line (words
// beginning with "--" first, each with the word after it, go before the four
// lists as options; then the two thresholds, then up to two more words, "-d"
// or any other), the light list, its shift list, the dark list, its shift list, and
// two images named "a" and "b". A folder "d" and an old output "out.ima" are
// there too. The steps before any allocation are first run on their own to
// learn what the run must do: a refused command line gives the usage text and
// status 1 with nothing written; a refusal of the geometry or memory step
// gives exactly its message and status -1 with nothing written; otherwise the
// run completes, silent with status 1, with complete outputs of the canvas's
// size. Never a handle left open or a temporary file left behind.
#include "fuzz_harness.h"
#include "stacker.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Larger canvases are valid runs, but slow; they are checked end to end by the
// test suite, and only sized here. A side alone is bounded too: a canvas
// without rows still costs per column.
constexpr std::int64_t LargestCanvasRun = 1 << 18;
constexpr std::int64_t LongestCanvasSide = 1 << 16;
// Words after the two thresholds that are passed on.
constexpr std::size_t MoreWords = 2;
// Options, each with its value, before the lists.
constexpr std::size_t MostOptions = 6;

const char* const OutputName = "out.ima";

const char* const UsageText =
    "\nlumsum [ListeImage.txt] [OffSetImage.txt] [ListeDark.txt] [OffSetDark.txt] [ValeurSeuil] "
    "[ValeurVeryHotPixel] [ImageFinal.ima]\n"
    "\n ou \n\n"
    "lumsum [ListeImage.txt] [OffSetImage.txt] [ListeDark.txt] [OffSetDark.txt] [ValeurSeuil] "
    "[ValeurVeryHotPixel] -d [ImageFinal.ima]\n"
    "\n Format d'image: BMP ou IMA \n\n";

struct CommandLine {
  std::vector<std::string> texts;
  std::vector<const char*> arguments;
  std::vector<std::string> optionValues;  // as the command line holds them, to a first NUL
};

int ArgumentCount(const CommandLine& line) { return static_cast<int>(line.arguments.size()); }

// What the steps before the stacking say about a run.
struct RunForecast {
  bool accepted = false;  // the command line
  bool diagnostics = false;
  bool rejected = false;  // a rejection method is used: "-d" also writes rejet.ima
  bool flats = false;
  std::string flatList;
  Failure failure;  // of the geometry or memory step
  CanvasGeometry geometry;
};

RunForecast ForecastRun(const CommandLine& line) {
  RunForecast forecast;
  StackerArguments arguments;
  forecast.accepted = ParseStackerArguments(ArgumentCount(line), line.arguments.data(), &arguments);
  if (!forecast.accepted) return forecast;
  forecast.diagnostics = arguments.diagnostics;
  TakeMastersOverLists(&arguments.calibration);  // as the run does
  forecast.flats = UsesFlat(arguments.calibration);
  if (forecast.flats) {
    const char* master = arguments.calibration.masterFlat;
    forecast.flatList = master != nullptr ? master : arguments.calibration.flatList;
  }
  forecast.failure = CheckStackerOutputsApart(arguments);
  if (!Failed(forecast.failure)) forecast.failure = ComputeCanvasGeometry(arguments.calibration, &forecast.geometry);
  const RejectionSettings& rejection = arguments.rejection;
  if (!Failed(forecast.failure)) {
    forecast.failure =
        CheckStackerMemory(rejection, forecast.geometry);
  }
  forecast.rejected = EffectiveMethod(rejection, forecast.geometry.lightImageCount) != RejectionMethod::None;
  return forecast;
}

bool TooLargeToRun(const CanvasGeometry& geometry) {
  const std::int64_t width = geometry.canvasWidth;
  const std::int64_t height = geometry.canvasHeight;
  return width * height > LargestCanvasRun || width > LongestCanvasSide || height > LongestCanvasSide;
}

const std::vector<std::uint8_t>& OldOutput() {
  static const std::vector<std::uint8_t> old = {'I', 'M', 'A', 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0xE0, 0x40,
                                                 0,   0,   0x80, 0x3F, 0, 0, 0, 0x40};
  return old;
}

void PrepareFolder(const std::vector<std::string>& parts) {
  const char* names[] = {"lights.txt", "lshifts.txt", "darks.txt", "dshifts.txt", "a", "b"};
  for (int i = 0; i < 6; ++i) {
    const std::string& part = parts[static_cast<std::size_t>(i) + 1];
    WriteWholeFile(FuzzPath(names[i]), reinterpret_cast<const std::uint8_t*>(part.data()), part.size());
  }
  WriteWholeFile(FuzzPath(OutputName), OldOutput().data(), OldOutput().size());
  RemoveIfPresent(FuzzPath("mask.ima"));
  RemoveIfPresent(FuzzPath("nbmoy.ima"));
  RemoveIfPresent(FuzzPath("rejet.ima"));
  RemoveIfPresent(FuzzPath("flat.ima"));
  std::filesystem::create_directory(FuzzPath("d"));
}

void PrepareCommandLine(const std::string& argumentPart, CommandLine* line) {
  std::vector<std::string> words = Words(argumentPart);
  line->texts = {"lumsum"};
  std::size_t taken = 0;
  while (taken + 1 < words.size() && taken < 2 * MostOptions && words[taken].rfind("--", 0) == 0) {
    line->texts.push_back(words[taken]);
    line->texts.push_back(words[taken + 1]);
    line->optionValues.push_back(words[taken + 1].c_str());
    taken += 2;
  }
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(taken));
  for (const char* list : {"lights.txt", "lshifts.txt", "darks.txt", "dshifts.txt"}) line->texts.push_back(list);
  line->texts.push_back(words.size() > 0 ? words[0] : "50");
  line->texts.push_back(words.size() > 1 ? words[1] : "200");
  for (std::size_t i = 2; i < words.size() && i < 2 + MoreWords; ++i) line->texts.push_back(words[i]);
  line->texts.push_back(OutputName);
  for (const std::string& text : line->texts) line->arguments.push_back(text.c_str());
}

void CheckCompleteOutput(const char* name, const CanvasGeometry& geometry) {
  const std::vector<std::uint8_t> bytes = FileContents(FuzzPath(name));
  const std::uint64_t expected = 11 + 12 * static_cast<std::uint64_t>(geometry.canvasWidth) *
                                          static_cast<std::uint64_t>(geometry.canvasHeight);
  if (bytes.size() != expected || std::memcmp(bytes.data(), "IMA", 3) != 0 ||
      TakeU32(bytes.data(), bytes.size(), 3) != static_cast<std::uint32_t>(geometry.canvasWidth) ||
      TakeU32(bytes.data(), bytes.size(), 7) != static_cast<std::uint32_t>(geometry.canvasHeight)) {
    FuzzFinding("an output is not a whole image of the canvas's size", name);
  }
}

bool AnyDiagnosticImage() {
  for (const char* name : {"mask.ima", "nbmoy.ima", "flat.ima", "rejet.ima"}) {
    if (std::filesystem::exists(FuzzPath(name))) return true;
  }
  return false;
}

void CheckNothingWritten() {
  if (FileContents(FuzzPath(OutputName)) != OldOutput()) FuzzFinding("a refused run changed the output", "");
  if (AnyDiagnosticImage()) FuzzFinding("a refused run wrote a diagnostic image", "");
}

// The usage text, after a line "LIST: fichier introuvable" for option lists
// that cannot be read, if any.
bool IsUsageAfterUnreadableOptionLists(const CommandLine& line, const std::string& output) {
  const std::string usage = UsageText;
  if (output.size() < usage.size() || output.compare(output.size() - usage.size(), usage.size(), usage) != 0) {
    return false;
  }
  std::string lines = output.substr(0, output.size() - usage.size());
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    if (end == std::string::npos) return false;
    const std::string text = lines.substr(0, end);
    bool listed = false;
    for (const std::string& value : line.optionValues) listed = listed || text == value + ": fichier introuvable";
    if (!listed) return false;
    lines.erase(0, end + 1);
  }
  return true;
}

void CheckOutcome(const CommandLine& line, const RunForecast& forecast, int status, const std::string& output) {
  CheckNoTemporaryFile();
  if (!forecast.accepted) {
    if (status != 1 || !IsUsageAfterUnreadableOptionLists(line, output)) {
      FuzzFinding("a refused command line did not give the usage text", output);
    }
    CheckNothingWritten();
    return;
  }
  if (Failed(forecast.failure)) {
    const Failure& failure = forecast.failure;
    if (status != -1 || output != MessageFor(failure.error, failure.name, failure.otherName)) {
      FuzzFinding("a refused run did not end with its one message", output);
    }
    CheckNothingWritten();
    return;
  }
  // Flats whose centre holds no light are known only once their mean is made.
  if (forecast.flats && status == -1 && output == MessageFor(FileError::FlatWithoutLight, forecast.flatList)) {
    CheckNothingWritten();
    return;
  }
  if (status != 1 || !output.empty()) FuzzFinding("a run its first steps accept did not complete silently", output);
  CheckCompleteOutput(OutputName, forecast.geometry);
  if (forecast.diagnostics) {
    CheckCompleteOutput("mask.ima", forecast.geometry);
    CheckCompleteOutput("nbmoy.ima", forecast.geometry);
    if (forecast.flats) CheckCompleteOutput("flat.ima", forecast.geometry);
    if (forecast.rejected) {
      CheckCompleteOutput("rejet.ima", forecast.geometry);
    } else if (std::filesystem::exists(FuzzPath("rejet.ima"))) {
      FuzzFinding("a run without rejection wrote rejet.ima", "");
    }
  } else if (AnyDiagnosticImage()) {
    FuzzFinding("a run without \"-d\" wrote a diagnostic image", "");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  InitializeFuzzHarness(argc, argv);
  return 0;
}

// The listed names are relative, as users write them: the run works inside
// the private folder and returns to where it was.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> parts = SplitInputParts(data, size, 7);
  PrepareFolder(parts);
  CommandLine line;
  PrepareCommandLine(parts[0], &line);

  const std::filesystem::path start = std::filesystem::current_path();
  std::filesystem::current_path(FuzzFolder());
  RunForecast forecast;
  RunWatched([&] { forecast = ForecastRun(line); });
  const bool runs = !forecast.accepted || Failed(forecast.failure) || !TooLargeToRun(forecast.geometry);
  int status = 0;
  std::string output;
  if (runs) output = RunWatched([&] { status = RunStacker(ArgumentCount(line), line.arguments.data()); });
  std::filesystem::current_path(start);
  if (runs) CheckOutcome(line, forecast, status, output);
  return 0;
}
