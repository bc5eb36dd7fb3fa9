// The shift-list reader against C's own formatted input: pairs read with one
// "%f %f" each, a value missing from a pair keeping the previous one (0 for
// the first pair), the list ending at the first pair whose first value cannot
// be read. Each pair's validity and its floors and fractions are checked too.
#include "fuzz_harness.h"
#include "image_lists.h"
#include "reference_layout.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Pair {
  float dx = 0.0f;
  float dy = 0.0f;
};

struct ShiftReading {
  const char* path = nullptr;
  std::vector<Pair> pairs;
  std::vector<bool> valid;
  std::vector<ImageShift> shifts;
};

void ReadWholeShiftList(void* context) {
  ShiftReading* reading = static_cast<ShiftReading*>(context);
  std::FILE* list = OpenListOrEnd(reading->path);
  ShiftListReading state;
  while (ReadNextShiftPair(list, &state)) {
    reading->pairs.push_back(Pair{state.dx, state.dy});
    const bool valid = ShiftIsValid(state.dx, state.dy);
    reading->valid.push_back(valid);
    ImageShift shift;
    if (valid) DeriveImageShift(state.dx, state.dy, &shift);
    reading->shifts.push_back(shift);
  }
  std::fclose(list);
}

std::vector<Pair> ReferencePairs(const char* path) {
  std::vector<Pair> pairs;
  std::FILE* list = std::fopen(path, "r");
  if (list == nullptr) FuzzFinding("cannot open the shift list", path);
  Pair previous;
  for (;;) {
    Pair next = previous;
    if (std::fscanf(list, "%f %f", &next.dx, &next.dy) < 1) break;
    pairs.push_back(next);
    previous = next;
  }
  std::fclose(list);
  return pairs;
}

bool ReferenceValueIsValid(float value) {
  return std::isfinite(value) && std::floor(static_cast<double>(value)) >= -2147483648.0 &&
         std::floor(static_cast<double>(value)) <= 2147483647.0;
}

void CheckDerivedValue(float value, std::int32_t whole, float fraction) {
  const std::int32_t expectedWhole = static_cast<std::int32_t>(std::floor(static_cast<double>(value)));
  const float expectedFraction = value - static_cast<float>(expectedWhole);
  if (whole != expectedWhole || FloatBits(fraction) != FloatBits(expectedFraction)) {
    FuzzFinding("wrong whole shift or fraction", std::to_string(value));
  }
  if (!(fraction >= 0.0f && fraction <= 1.0f)) FuzzFinding("fraction outside 0..1", std::to_string(value));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  InitializeFuzzHarness(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = FuzzPath("shifts.txt");
  WriteWholeFile(path, data, size);
  ShiftReading reading;
  reading.path = path.c_str();
  GuardedRun run;
  RunGuarded(ReadWholeShiftList, &reading, &run);
  if (run.endedFatally || !run.output.empty()) FuzzFinding("reading a shift list ended the run", run.output);

  const std::vector<Pair> expected = ReferencePairs(path.c_str());
  if (reading.pairs.size() != expected.size()) {
    FuzzFinding("pair count differs from \"%f %f\"",
                std::to_string(reading.pairs.size()) + " instead of " + std::to_string(expected.size()));
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Pair& got = reading.pairs[i];
    if (FloatBits(got.dx) != FloatBits(expected[i].dx) || FloatBits(got.dy) != FloatBits(expected[i].dy)) {
      FuzzFinding("pair differs from \"%f %f\"", "pair " + std::to_string(i));
    }
    const bool valid = ReferenceValueIsValid(got.dx) && ReferenceValueIsValid(got.dy);
    if (reading.valid[i] != valid) FuzzFinding("wrong validity", "pair " + std::to_string(i));
    if (valid) {
      CheckDerivedValue(got.dx, reading.shifts[i].wholeShiftX, reading.shifts[i].fractionX);
      CheckDerivedValue(got.dy, reading.shifts[i].wholeShiftY, reading.shifts[i].fractionY);
    }
  }
  return 0;
}
