// The stacker's whole run, through the tool's own main (built here under
// another name), on files carved from the input: parts separated by "\n@@\n"
// give the threshold arguments (and "-d"), the light list, its shift list, the
// dark list, its shift list, and two images named "a" and "b". A folder "d"
// and an old output "out.ima" are there too. A run must end in one of three
// ways: the usage text (nothing written), one fatal message with the old
// output whole, or complete outputs of the canvas's size; never a temporary
// file left behind.
#include "fuzz_harness.h"
#include "stacker.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

int LumsumMain(int argumentCount, char** arguments);

namespace {

// Larger canvases are valid runs, but slow; they are checked end to end by the
// test suite, and only sized here. A canvas without rows may still cost one
// pointer per column, so a side alone is bounded too.
constexpr std::int64_t LargestCanvasRun = 1 << 18;
constexpr std::int64_t LongestCanvasSide = 1 << 16;

const char* const PartMarker = "\n@@\n";

struct StackerRun {
  std::vector<std::string> argumentTexts;
  std::vector<char*> arguments;
  bool sized = false;
  CanvasGeometry geometry;
};

int ArgumentCount(const StackerRun& run) { return static_cast<int>(run.arguments.size()) - 1; }

// The geometry step alone, to learn the canvas before the real run.
void SizeCanvas(void* context) {
  StackerRun* run = static_cast<StackerRun*>(context);
  if (CheckStackerArguments(ArgumentCount(*run), run->arguments.data()) == 0) return;
  ComputeCanvasGeometry(run->arguments.data(), &run->geometry);
  run->sized = true;
}

void RunLumsum(void* context) {
  StackerRun* run = static_cast<StackerRun*>(context);
  LumsumMain(ArgumentCount(*run), run->arguments.data());
}

bool TooLargeToRun(const CanvasGeometry& geometry) {
  const std::int64_t width = geometry.canvasWidth;
  const std::int64_t height = geometry.canvasHeight;
  return width * height > LargestCanvasRun || width > LongestCanvasSide || height > LongestCanvasSide;
}

std::vector<std::string> SplitParts(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (parts.size() < 6) {
    const std::size_t end = input.find(PartMarker, start);
    if (end == std::string::npos) break;
    parts.push_back(input.substr(start, end - start));
    start = end + std::strlen(PartMarker);
  }
  parts.push_back(input.substr(start));
  parts.resize(7);
  return parts;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text + " ") {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  return words;
}

const std::vector<std::uint8_t>& OldOutput() {
  static const std::vector<std::uint8_t> old = {'I', 'M', 'A', 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0xE0, 0x40,
                                                 0,   0,   0x80, 0x3F, 0, 0, 0, 0x40};
  return old;
}

std::vector<std::uint8_t> FileContents(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return bytes;
  std::uint8_t buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.insert(bytes.end(), buffer, buffer + got);
  std::fclose(file);
  return bytes;
}

void PrepareFolder(const std::vector<std::string>& parts) {
  const char* names[] = {"lights.txt", "lshifts.txt", "darks.txt", "dshifts.txt", "a", "b"};
  for (int i = 0; i < 6; ++i) {
    const std::string& part = parts[static_cast<std::size_t>(i) + 1];
    WriteWholeFile(FuzzPath(names[i]), reinterpret_cast<const std::uint8_t*>(part.data()), part.size());
  }
  WriteWholeFile(FuzzPath("out.ima"), OldOutput().data(), OldOutput().size());
  RemoveIfPresent(FuzzPath("mask.ima"));
  RemoveIfPresent(FuzzPath("nbmoy.ima"));
  std::filesystem::create_directory(FuzzPath("d"));
}

void PrepareArguments(const std::string& argumentPart, StackerRun* run) {
  const std::vector<std::string> words = Words(argumentPart);
  run->argumentTexts = {"lumsum", "lights.txt", "lshifts.txt", "darks.txt", "dshifts.txt"};
  run->argumentTexts.push_back(words.size() > 0 ? words[0] : "50");
  run->argumentTexts.push_back(words.size() > 1 ? words[1] : "200");
  if (words.size() > 2 && words[2] == "-d") run->argumentTexts.push_back("-d");
  run->argumentTexts.push_back("out.ima");
  for (std::string& text : run->argumentTexts) run->arguments.push_back(text.data());
  run->arguments.push_back(nullptr);
}

void CheckNoTemporaryFile() {
  for (const auto& entry : std::filesystem::directory_iterator(FuzzFolder())) {
    if (entry.path().filename().string().find(".ecriture.tmp") != std::string::npos) {
      FuzzFinding("a temporary file was left behind", entry.path().string());
    }
  }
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

bool PrintedUsage(const std::string& output) {
  return output.find("\n Format d'image: BMP ou IMA \n\n") != std::string::npos;
}

void CheckOutcome(const GuardedRun& guarded, const StackerRun& run) {
  CheckNoTemporaryFile();
  const bool completed = !guarded.endedFatally && guarded.output.empty();
  if (!completed && FileContents(FuzzPath("out.ima")) != OldOutput()) {
    FuzzFinding("a run that did not complete changed the output", guarded.output);
  }
  if (guarded.endedFatally) {
    if (!IsOneFatalMessage(guarded.output, {MessageInvalidShift})) {
      FuzzFinding("a run ended without exactly one documented message", guarded.output);
    }
    return;
  }
  if (!completed) {
    if (!PrintedUsage(guarded.output)) FuzzFinding("a run printed something else than the usage text", guarded.output);
    return;
  }
  if (!run.sized) FuzzFinding("a run completed that its geometry step refused", "");
  CheckCompleteOutput("out.ima", run.geometry);
  if (ArgumentCount(run) == 9) {
    CheckCompleteOutput("mask.ima", run.geometry);
    CheckCompleteOutput("nbmoy.ima", run.geometry);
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
  const std::vector<std::string> parts = SplitParts(data, size);
  PrepareFolder(parts);
  StackerRun run;
  PrepareArguments(parts[0], &run);

  const std::filesystem::path start = std::filesystem::current_path();
  std::filesystem::current_path(FuzzFolder());
  GuardedRun sizing;
  RunGuarded(SizeCanvas, &run, &sizing);
  GuardedRun guarded;
  const bool runs = !run.sized || !TooLargeToRun(run.geometry);
  if (runs) RunGuarded(RunLumsum, &run, &guarded);
  std::filesystem::current_path(start);
  if (runs) CheckOutcome(guarded, run);
  return 0;
}
