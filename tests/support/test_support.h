// Helpers shared by the tests: a private temporary folder per test, whole-file
// bytes, little-endian encoders for building image files by hand, and running
// a built tool in a folder with given standard input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// A fresh empty folder under the system's temporary folder; removed by RemoveTree.
std::string MakeTempDir();
void RemoveTree(const std::string& path);

void WriteFileBytes(const std::string& path, const Bytes& bytes);
void WriteFileText(const std::string& path, const std::string& text);
Bytes ReadFileBytes(const std::string& path);
bool FileExists(const std::string& path);
std::vector<std::string> ListFolder(const std::string& path);
// A text's lines, without their line ends; a file's bytes as text.
std::vector<std::string> Lines(const std::string& text);
std::string FileText(const std::string& path);

void AppendU16(Bytes* out, std::uint16_t value);
void AppendU32(Bytes* out, std::uint32_t value);
void AppendI32(Bytes* out, std::int32_t value);
void AppendF32(Bytes* out, float value);
std::uint32_t U32At(const Bytes& bytes, std::size_t offset);
std::int32_t I32At(const Bytes& bytes, std::size_t offset);
float F32At(const Bytes& bytes, std::size_t offset);

// A whole IMA file: samples[p][x][y] given as sample(p, x, y).
struct ImaPixels {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<float> samples;  // index (p * width + x) * height + y
};
ImaPixels MakeImaPixels(std::int32_t width, std::int32_t height);
float& ImaSample(ImaPixels* image, int plane, std::int32_t x, std::int32_t y);
Bytes EncodeIma(const ImaPixels& image);

// A raw Bayer frame as a FITS file of big-endian floats (BITPIX -32), rows
// stored top row first, under the filter pattern ("RGGB", "BGGR", "GRBG" or
// "GBRG": the colours of pixels (0, 0), (1, 0), (0, 1), (1, 1)); each pixel
// holds the image's sample of its own colour.
Bytes EncodeFitsMosaic(const ImaPixels& image, const std::string& pattern);
// The plane (0 blue, 1 green, 2 red) under pixel (x, y) of such a frame.
int MosaicPlaneAt(const std::string& pattern, std::int32_t x, std::int32_t y);

// A plain 54-byte-header, bottom-up, 24-bit BMP file.
struct BmpPixels {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> samples;  // index (p * width + x) * height + y
};
BmpPixels MakeBmpPixels(std::int32_t width, std::int32_t height);
std::uint8_t& BmpSample(BmpPixels* image, int plane, std::int32_t x, std::int32_t y);
Bytes EncodeBmp(const BmpPixels& image);

struct RunResult {
  int exitStatus = -1;    // 0..255 when the process exited, -1 otherwise
  int termSignal = 0;     // the signal that ended it, 0 when it exited
  std::string output;     // standard output
  std::string errors;     // standard error
};

// True when every line of a run's standard error is a warning: "attention : ", a text, a line end.
bool OnlyWarnings(const std::string& errors);

// Standard error without the line octify prints beside its range report,
// "fond (médiane des plans) : ...", which opens it when the range is found.
std::string WithoutSuggestedLevels(const std::string& errors);

// What standard error holds after a tool's failure message: for a file of no
// known kind ("NAME n'est pas un fichier BMP ou IMA"), the line that says FITS
// is read too; nothing otherwise.
std::string ErrorsAfterMessage(const std::string& message);

// Runs program with args in folder, feeding standardInput; waits for it.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& folder, const std::string& standardInput = "");
// The sample generator skygen run in root with "--out root/gen" and the
// recipe's options and, when it succeeds, its frames (light_, dark_, flat_,
// darkflat_ and bias_ files) moved into the night folder night's lights/,
// darks/, flats/, flat-darks/ and bias/.
RunResult GenerateNight(const std::string& skygen, const std::string& root, const std::vector<std::string>& recipe,
                        const std::string& night);
// RunProgram with the tool told that the machine has memoryBytes of memory
// installed (what its memory checks weigh a run against), whatever it has.
RunResult RunOnPretendedMemory(std::int64_t memoryBytes, const std::string& program,
                               const std::vector<std::string>& args, const std::string& folder);

// What a strict JSON reading of the file at path finds wrong, "" when none:
// Python's json module (/usr/bin/python3) on the bytes decoded as strict
// UTF-8, with NaN, Infinity and -Infinity refused.
std::string StrictJsonFault(const std::string& path);
