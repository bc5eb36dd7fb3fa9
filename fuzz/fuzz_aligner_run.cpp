// The registration tool's whole run, through RunAligner, on files carved
// from the input: parts separated by "\n@@\n" give the words of the command
// line (words beginning with "--" first, as options: "--rotation" alone, any
// other with the word after it; then the threshold arguments, and "k" to ask
// for the kept list), the light list, the dark list, and two small frames
// named "a" and "b". Old outputs "shifts.txt" and "kept.txt" are there too. A
// run must end in one of three ways: the usage text (nothing written), one
// message after the report lines with the old outputs whole, or a completed
// run whose shift list holds one readable pair per line (under --rotation, one
// "dx dy angle") and, with the kept list, as many names.
#include "aligner.h"
#include "fuzz_harness.h"

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Options, each with its value ("--rotation" has none), before the lists.
constexpr std::size_t MostOptions = 3;

const std::string OldShifts = "old shifts\n";
const std::string OldKept = "old kept\n";

std::string Text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

void WriteText(const char* name, const std::string& text) {
  WriteWholeFile(FuzzPath(name), reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

bool PrintedUsage(const std::string& output) {
  return output.find("\n Format d'image: BMP, IMA ou FITS \n\n") != std::string::npos;
}

// The last line of the output, without its line end.
std::string LastLine(const std::string& output) {
  std::string trimmed = output;
  if (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  const std::size_t start = trimmed.rfind('\n');
  return start == std::string::npos ? trimmed : trimmed.substr(start + 1);
}

bool IsRegistrationMessage(const std::string& line) {
  return line.find(" : impossible à recaler, ") != std::string::npos ||
         line.find(" : image de référence inutilisable, ") != std::string::npos;
}

std::size_t LineCount(const std::string& text) {
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  return lines;
}

void CheckShiftList(const std::string& shifts, bool rotations) {
  std::istringstream in(shifts);
  for (std::string line; std::getline(in, line);) {
    float dx = 0;
    float dy = 0;
    float angle = 0;
    char rest = 0;
    if (rotations) {
      if (std::sscanf(line.c_str(), "%f %f %f%c", &dx, &dy, &angle, &rest) != 3) {
        FuzzFinding("a rotation line is not dx dy angle", line);
      }
    } else if (std::sscanf(line.c_str(), "%f %f%c", &dx, &dy, &rest) != 2) {
      FuzzFinding("a shift line is not a pair", line);
    }
  }
}

// What the input asks of the command line.
struct CommandLine {
  std::vector<std::string> texts;
  bool keeping = false;
  bool rotations = false;
};

CommandLine ComposeCommandLine(const std::string& argumentPart) {
  std::vector<std::string> words = Words(argumentPart);
  CommandLine line;
  line.texts = {"lumalign"};
  std::size_t taken = 0;
  for (std::size_t options = 0; options < MostOptions && taken < words.size() && words[taken].rfind("--", 0) == 0;
       ++options) {
    const bool isSwitch = words[taken] == "--rotation";
    line.rotations = line.rotations || isSwitch;
    line.texts.push_back(words[taken++]);
    if (!isSwitch && taken < words.size()) line.texts.push_back(words[taken++]);
  }
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(taken));
  for (const char* list : {"lights.txt", "darks.txt"}) line.texts.push_back(list);
  line.texts.push_back(words.size() > 0 ? words[0] : "40");
  line.texts.push_back(words.size() > 1 ? words[1] : "100");
  line.texts.push_back("shifts.txt");
  line.keeping = words.size() > 2 && words[2] == "k";
  if (line.keeping) line.texts.push_back("kept.txt");
  return line;
}

void CheckOutcome(int status, const std::string& output, const CommandLine& line) {
  const bool keeping = line.keeping;
  CheckNoTemporaryFile();
  const std::string shifts = Text(FileContents(FuzzPath("shifts.txt")));
  const std::string kept = Text(FileContents(FuzzPath("kept.txt")));
  if (status == 0) {
    if (LastLine(output).rfind("Images recalées : ", 0) != 0) FuzzFinding("a completed run lacks its last line", output);
    CheckShiftList(shifts, line.rotations);
    if (keeping && LineCount(kept) != LineCount(shifts)) FuzzFinding("the kept list and the shifts differ", kept);
    return;
  }
  if (shifts != OldShifts || kept != OldKept) FuzzFinding("a run that did not complete changed an output", output);
  if (status == 1) {
    if (!PrintedUsage(output)) FuzzFinding("a refused command line printed something else", output);
    return;
  }
  const std::string last = LastLine(output) + "\n";
  if (status != 255 || !(IsOneFailureMessage(last) || IsRegistrationMessage(LastLine(output)))) {
    FuzzFinding("a run ended without exactly one documented message", output);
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
  const std::vector<std::string> parts = SplitInputParts(data, size, 5);
  WriteText("lights.txt", parts[1]);
  WriteText("darks.txt", parts[2]);
  WriteText("a", parts[3]);
  WriteText("b", parts[4]);
  WriteText("shifts.txt", OldShifts);
  WriteText("kept.txt", OldKept);
  std::filesystem::create_directory(FuzzPath("d"));

  CommandLine line = ComposeCommandLine(parts[0]);
  std::vector<char*> arguments;
  for (std::string& text : line.texts) arguments.push_back(text.data());
  arguments.push_back(nullptr);

  const std::filesystem::path start = std::filesystem::current_path();
  std::filesystem::current_path(FuzzFolder());
  int status = 0;
  const std::string output =
      RunWatched([&] { status = RunAligner(static_cast<int>(line.texts.size()), arguments.data()) & 0xFF; });
  std::filesystem::current_path(start);
  CheckOutcome(status, output, line);
  return 0;
}
