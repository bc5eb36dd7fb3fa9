// Running the built lumsum on a night of files written by the test, and an
// independent model of what a stack must hold, worked out cell by cell from
// the contributions that reach it (a gather, where the tool scatters).
#pragma once

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

// The four list files of a run, as text.
struct NightLists {
  std::string lights;
  std::string lightShifts;
  std::string darks;
  std::string darkShifts;
};

// A temporary working folder per test, removed afterwards.
struct StackerFolderTest : ::testing::Test {
  std::string folder;
  void SetUp() override;
  void TearDown() override;

  std::string PathOf(const std::string& name) const;
  void WriteText(const std::string& name, const std::string& text) const;
  void WriteImage(const std::string& name, const ImaPixels& image) const;
  void WriteImage(const std::string& name, const BmpPixels& image) const;
  Bytes FileBytes(const std::string& name) const;
  ImaPixels ReadImaFile(const std::string& name) const;

  // lumsum with these arguments, in the folder.
  RunResult Lumsum(const std::vector<std::string>& arguments) const;
  // Writes the lists as ListeImage.txt, OffSetImage.txt, ListeDark.txt and
  // OffSetDark.txt and stacks into stack.ima (with "-d" when asked).
  RunResult Stack(const NightLists& lists, const std::string& threshold, const std::string& veryHotLevel,
                  bool diagnostics = false) const;
};

// Exits with 1, says nothing on standard output, and nothing but warnings on
// standard error (the fixtures of the rules' tests meet many of them; their
// texts are tested in stacker_warnings_test.cpp).
void ExpectCompletedRun(const RunResult& run);
// The same with exactly these warnings on standard error.
void ExpectCompletedRun(const RunResult& run, const std::string& warnings);
// Exits with 255 after exactly this message, on standard error only what
// follows that message (ErrorsAfterMessage).
void ExpectFatalRun(const RunResult& run, const std::string& message);

ImaPixels DecodeIma(const Bytes& bytes);
// Same size and, sample by sample, the same bits (any NaN matches any NaN).
void ExpectSameImage(const ImaPixels& expected, const ImaPixels& actual, const std::string& what);
ImaPixels UniformImage(std::int32_t width, std::int32_t height, float value);
float SampleAt(const ImaPixels& image, int plane, std::int32_t x, std::int32_t y);

// The bilinear split of one shift, as the weights of the four cells around it.
struct LightWeights {
  std::int32_t wholeX = 0;
  std::int32_t wholeY = 0;
  float w00 = 1.0f;
  float w10 = 0.0f;
  float w01 = 0.0f;
  float w11 = 0.0f;
};
LightWeights WeightsOfShift(float dx, float dy);

struct PlacedLight {
  ImaPixels pixels;
  LightWeights weights;
};

// The expected stack of lights (in list order) on a canvas, given the dark
// mask on that canvas. A canvas cell (X, Y) receives, per light, from the
// footprint cells (X-1, Y-1), (X-1, Y), (X, Y-1), (X, Y), in that order (the
// order a column-by-column, row-by-row walk reaches them), the shares w11, w10,
// w01, w00 of their accepted dark-subtracted values.
void GatherStack(const std::vector<PlacedLight>& lights, const ImaPixels& darkMask, std::int32_t minShiftX,
                 std::int32_t minShiftY, std::int32_t threshold, ImaPixels* stack, ImaPixels* weights);

// The usage text that every rejected command line ends with.
extern const std::string UsageText;
