// The shift-list reader against C's own formatted input: pairs read with one
// "%f %f" each, a value missing from a pair keeping the previous one (0 for
// the first pair), the list ending at the first pair that cannot be read
// whole (a pair cut at its dy still counts). Each pair's validity, floors and
// fractions are checked too, and the lock-step reading the passes use: one
// shift per frame, the last pair again once the list has ended, an invalid
// pair refused with the list's name. Every input is read a second time as a
// rotation list, "%f %f %f" an entry, the angle checked as well. Where a
// list's reading stopped early, the warning's text is found as the tools find it.
#include "fuzz_harness.h"
#include "image_lists.h"
#include "reference_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Lock-step readings beyond the list's pairs.
constexpr std::size_t ReadingsPastTheEnd = 2;

// An entry of either list; angle stays 0 in a list of pairs.
struct Pair {
  float dx = 0.0f;
  float dy = 0.0f;
  float angle = 0.0f;
};

std::FILE* OpenShiftList(const std::string& path) {
  std::FILE* list = nullptr;
  if (Failed(OpenList(path.c_str(), &list))) FuzzFinding("cannot open the shift list", path);
  return list;
}

std::vector<Pair> ReadWholeShiftList(const std::string& path, bool rotations) {
  std::vector<Pair> pairs;
  std::FILE* list = OpenShiftList(path);
  ShiftListReading reading;
  reading.rotations = rotations;
  while (ReadNextShiftPair(list, &reading)) pairs.push_back(Pair{reading.dx, reading.dy, reading.angle});
  // Where the reading stopped early, the warning names the byte that stopped it.
  ShiftListEnd end;
  FindShiftListEnd(list, reading, &end);
  if (end.early && !end.byteOrderMark && end.stopText.empty()) FuzzFinding("an early end with no stopping text", path);
  std::fclose(list);
  return pairs;
}

struct LockStepReading {
  Failure failure;
  ImageShift shift;
};

std::vector<LockStepReading> ReadLockStep(const std::string& path, std::size_t count, bool rotations) {
  std::vector<LockStepReading> readings(count);
  std::FILE* list = OpenShiftList(path);
  ShiftListReading reading;
  reading.rotations = rotations;
  for (LockStepReading& next : readings) next.failure = NextLockStepShift(list, path.c_str(), &reading, &next.shift);
  std::fclose(list);
  return readings;
}

std::vector<Pair> ReferencePairs(const std::string& path, bool rotations) {
  std::vector<Pair> pairs;
  std::FILE* list = std::fopen(path.c_str(), "r");
  if (list == nullptr) FuzzFinding("cannot open the shift list", path);
  Pair previous;
  const int entryValues = rotations ? 3 : 2;
  for (;;) {
    Pair next = previous;
    const int values = rotations ? std::fscanf(list, "%f %f %f", &next.dx, &next.dy, &next.angle)
                                 : std::fscanf(list, "%f %f", &next.dx, &next.dy);
    if (values < 1) break;
    pairs.push_back(next);
    if (values < entryValues) break;
    previous = next;
  }
  std::fclose(list);
  return pairs;
}

bool ReferenceValueIsValid(float value) {
  return std::isfinite(value) && std::floor(static_cast<double>(value)) >= -2147483648.0 &&
         std::floor(static_cast<double>(value)) <= 2147483647.0;
}

bool ReferencePairIsValid(const Pair& pair) {
  return ReferenceValueIsValid(pair.dx) && ReferenceValueIsValid(pair.dy) && std::isfinite(pair.angle);
}

void CheckDerivedValue(float value, float shiftValue, std::int32_t whole, float fraction) {
  const std::int32_t expectedWhole = static_cast<std::int32_t>(std::floor(static_cast<double>(value)));
  const float expectedFraction = value - static_cast<float>(expectedWhole);
  if (FloatBits(shiftValue) != FloatBits(value)) FuzzFinding("the shift does not keep its value", std::to_string(value));
  if (whole != expectedWhole || FloatBits(fraction) != FloatBits(expectedFraction)) {
    FuzzFinding("wrong whole shift or fraction", std::to_string(value));
  }
  if (!(fraction >= 0.0f && fraction <= 1.0f)) FuzzFinding("fraction outside 0..1", std::to_string(value));
}

void CheckDerivedShift(const Pair& pair, const ImageShift& shift) {
  CheckDerivedValue(pair.dx, shift.dx, shift.wholeShiftX, shift.fractionX);
  CheckDerivedValue(pair.dy, shift.dy, shift.wholeShiftY, shift.fractionY);
}

void CheckPairs(const std::vector<Pair>& pairs, const std::vector<Pair>& expected) {
  if (pairs.size() != expected.size()) {
    FuzzFinding("pair count differs from \"%f %f\"",
                std::to_string(pairs.size()) + " instead of " + std::to_string(expected.size()));
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Pair& got = pairs[i];
    if (FloatBits(got.dx) != FloatBits(expected[i].dx) || FloatBits(got.dy) != FloatBits(expected[i].dy) ||
        FloatBits(got.angle) != FloatBits(expected[i].angle)) {
      FuzzFinding("entry differs from C's formatted input", "entry " + std::to_string(i));
    }
    const bool valid = ReferencePairIsValid(got);
    if ((ShiftIsValid(got.dx, got.dy) && AngleIsValid(got.angle)) != valid) {
      FuzzFinding("wrong validity", "entry " + std::to_string(i));
    }
    if (valid) {
      ImageShift shift;
      DeriveImageShift(got.dx, got.dy, &shift);
      CheckDerivedShift(got, shift);
    }
  }
}

void CheckLockStep(const std::vector<LockStepReading>& readings, const std::vector<Pair>& expected,
                   const std::string& path) {
  for (std::size_t i = 0; i < readings.size(); ++i) {
    const Pair pair = expected.empty() ? Pair{} : expected[std::min(i, expected.size() - 1)];
    const LockStepReading& reading = readings[i];
    if (!ReferencePairIsValid(pair)) {
      if (reading.failure.error != FileError::InvalidShift || reading.failure.name != path) {
        FuzzFinding("an invalid lock-step pair was not refused with the list's name", "reading " + std::to_string(i));
      }
      continue;
    }
    if (Failed(reading.failure)) FuzzFinding("a valid lock-step pair was refused", "reading " + std::to_string(i));
    CheckDerivedShift(pair, reading.shift);
    if (FloatBits(reading.shift.angle) != FloatBits(pair.angle)) {
      FuzzFinding("the lock-step angle does not keep its value", "reading " + std::to_string(i));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  InitializeFuzzHarness(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = FuzzPath("shifts.txt");
  WriteWholeFile(path, data, size);
  for (const bool rotations : {false, true}) {
    const std::vector<Pair> expected = ReferencePairs(path, rotations);
    std::vector<Pair> pairs;
    std::vector<LockStepReading> readings;
    const std::string output = RunWatched([&] {
      pairs = ReadWholeShiftList(path, rotations);
      readings = ReadLockStep(path, expected.size() + ReadingsPastTheEnd, rotations);
    });
    if (!output.empty()) FuzzFinding("reading a shift list printed something", output);
    CheckPairs(pairs, expected);
    CheckLockStep(readings, expected, path);
  }
  return 0;
}
