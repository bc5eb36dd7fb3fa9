// The converter's whole run, in the order its main runs it: the part of the
// input before the first "\n@@\n" is what the user types, the rest is the IMA
// file. A run either ends with one documented message (a reader's before the
// dialogue, "Valeur invalide" after a prompt) with the old output whole, or
// writes a BMP file that the library's own reader gives back byte for byte.
#include "bmp_file.h"
#include "converter_arguments.h"
#include "fuzz_harness.h"
#include "ima_file.h"
#include "scale_to_bytes.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct ConverterRun {
  std::string inputName;
  std::string outputName;
  bool argumentsAccepted = false;
  std::int32_t width = 0;
  std::int32_t height = 0;
  PlaneImage image = nullptr;
  BytePlaneImage bytes = nullptr;
};

void RunConverterSequence(void* context) {
  ConverterRun* run = static_cast<ConverterRun*>(context);
  char tool[] = "octify";
  std::vector<char*> arguments = {tool, run->inputName.data(), run->outputName.data(), nullptr};
  if (CheckConverterArguments(3, arguments.data()) != 1) return;
  run->argumentsAccepted = true;
  ReadImaSize(arguments[1], &run->width, &run->height);
  AllocatePlaneImage(run->width, run->height, &run->image);
  AllocateBytePlaneImage(run->width, run->height, &run->bytes);
  ReadIma(arguments[1], run->image, run->width, run->height);
  ScaleToBytes(run->image, run->width, run->height, run->bytes);
  WriteBmp(arguments[2], run->bytes, run->width, run->height);
}

struct ReadBack {
  const char* name = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
  PlaneImage target = nullptr;
};

void ReadBackOutput(void* context) {
  ReadBack* back = static_cast<ReadBack*>(context);
  std::int32_t width = 0;
  std::int32_t height = 0;
  ReadBmpPlaced(back->name, 0, 0, 0, 0, &width, &height, back->target, back->width, back->height);
}

const std::vector<std::uint8_t>& OldOutput() {
  static const std::vector<std::uint8_t> old = {'o', 'l', 'd', ' ', 'o', 'u', 't', 'p', 'u', 't'};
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

bool StartsWith(const std::string& text, const std::string& start) { return text.compare(0, start.size(), start) == 0; }

// The range report line, then what follows it; false when there is none.
bool AfterReport(const std::string& output, std::string* rest) {
  if (!StartsWith(output, "Image: Valeur min= ")) return false;
  const std::size_t end = output.find('\n');
  if (end == std::string::npos) return false;
  *rest = output.substr(end + 1);
  return true;
}

void CheckFatalEnd(const std::string& output) {
  if (IsOneFatalMessage(output)) return;
  std::string rest;
  const std::string invalid = MessageInvalidValue;
  if (AfterReport(output, &rest) &&
      (rest == MinimumPrompt + invalid || rest == std::string(MinimumPrompt) + MaximumPrompt + invalid)) {
    return;
  }
  FuzzFinding("a conversion ended without exactly one documented message", output);
}

void CheckWrittenOutput(const GuardedRun& guarded, const ConverterRun& run) {
  std::string rest;
  if (!AfterReport(guarded.output, &rest) || rest != std::string(MinimumPrompt) + MaximumPrompt + "\n") {
    FuzzFinding("a completed conversion printed something else than its dialogue", guarded.output);
  }
  ReadBack back;
  back.name = run.outputName.c_str();
  back.width = run.width;
  back.height = run.height;
  AllocatePlaneImage(run.width, run.height, &back.target);
  GuardedRun reading;
  RunGuarded(ReadBackOutput, &back, &reading);
  if (reading.endedFatally) FuzzFinding("the written BMP file is refused by the reader", reading.output);
  for (int p = 0; p < PlaneCount; ++p) {
    for (std::int32_t x = 0; x < run.width; ++x) {
      for (std::int32_t y = 0; y < run.height; ++y) {
        if (back.target[p][x][y] != static_cast<float>(run.bytes[p][x][y])) {
          FuzzFinding("the written BMP file does not read back as the scaled bytes", "");
        }
      }
    }
  }
  FreePlaneImage(back.target, run.width);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  InitializeFuzzHarness(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t marker = input.find("\n@@\n");
  const std::string answers = marker == std::string::npos ? std::string() : input.substr(0, marker);
  const std::string image = marker == std::string::npos ? input : input.substr(marker + 4);

  ConverterRun run;
  run.inputName = FuzzPath("in.ima");
  run.outputName = FuzzPath("out.bmp");
  const std::string answersName = FuzzPath("answers.txt");
  WriteWholeFile(run.inputName, reinterpret_cast<const std::uint8_t*>(image.data()), image.size());
  WriteWholeFile(run.outputName, OldOutput().data(), OldOutput().size());
  WriteWholeFile(answersName, reinterpret_cast<const std::uint8_t*>(answers.data()), answers.size());
  if (std::freopen(answersName.c_str(), "r", stdin) == nullptr) FuzzFinding("cannot open the answers", answersName);

  GuardedRun guarded;
  RunGuarded(RunConverterSequence, &run, &guarded);
  if (!run.argumentsAccepted) FuzzFinding("the converter refused an input file that exists", guarded.output);
  if (guarded.endedFatally) {
    CheckFatalEnd(guarded.output);
    if (FileContents(run.outputName) != OldOutput()) FuzzFinding("a failed conversion changed the output", "");
  } else {
    CheckWrittenOutput(guarded, run);
  }
  if (std::filesystem::exists(run.outputName + ".ecriture.tmp")) FuzzFinding("a temporary file was left", "");
  if (run.bytes != nullptr) FreeBytePlaneImage(run.bytes, run.width);
  if (run.image != nullptr) FreePlaneImage(run.image, run.width);
  return 0;
}
