// Inputs that look hostile but are valid: lists edited in other editors, odd
// BMP writers, numbers written in unusual ways, one name listed a thousand
// times. Each case runs the stacker twice, on the odd files and on their plain
// equivalent, and the two runs must give the same bytes. Both runs have only
// 32 file handles, so a handle kept open per listed image would end them.
#include "hostile_files.h"
#include "reliability_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using FileOverride = std::pair<std::string, Bytes>;

struct OddInputCase {
  std::string label;
  std::vector<FileOverride> odd;
  std::vector<FileOverride> plain;
};

// Failures name the case, not its bytes.
void PrintTo(const OddInputCase& c, std::ostream* out) { *out << c.label; }

const std::vector<std::string> StackerArguments = {"lights.txt", "lshifts.txt", "darks.txt", "dshifts.txt",
                                                   "50",         "200",         "out.ima"};

void WriteBaseRun(const std::string& folder) {
  WriteFileBytes(folder + "/light", PlainBmp(4, 3, 100));
  WriteFileBytes(folder + "/dark", PlainBmp(4, 3, 5));
  WriteFileText(folder + "/lights.txt", "light\n");
  WriteFileText(folder + "/lshifts.txt", "0 0\n");
  WriteFileText(folder + "/darks.txt", "dark\n");
  WriteFileText(folder + "/dshifts.txt", "0 0\n");
  WriteFileBytes(folder + "/out.ima", UniformIma(1, 1, 7.0f));
}

Bytes ImaWithTail() {
  Bytes bytes = UniformIma(4, 3, 3.5f);
  for (char c : std::string("trailing bytes another program left")) bytes.push_back(static_cast<std::uint8_t>(c));
  return bytes;
}

std::vector<OddInputCase> OddCases() {
  const Bytes bmpSamples = PlainBmp(4, 3, 0);
  return {
      {"CrlfLineEnds",
       {{"lights.txt", TextBytes("light\r\nlight\r\n")}, {"lshifts.txt", TextBytes("0 0\r\n0.5 -1.25\r\n")},
        {"darks.txt", TextBytes("dark\r\n")}, {"dshifts.txt", TextBytes("0 0\r\n")}},
       {{"lights.txt", TextBytes("light\nlight\n")}, {"lshifts.txt", TextBytes("0 0\n0.5 -1.25\n")}}},
      {"EveryKindOfWhiteSpace",
       {{"lights.txt", TextBytes("\n\n \t light\v\flight \n\n")}, {"lshifts.txt", TextBytes("\t0\v0\f0.5\r-1.25")}},
       {{"lights.txt", TextBytes("light\nlight\n")}, {"lshifts.txt", TextBytes("0 0\n0.5 -1.25\n")}}},
      {"NulByteEndsTheName", {{"lights.txt", TextBytes(std::string("light\0junk\n", 11))}}, {}},
      {"NameListedAThousandTimes",
       {{"lights.txt", TextBytes(Repeated("light", 1000))}, {"darks.txt", TextBytes(Repeated("dark", 1000))}}, {}},
      {"HexadecimalShift", {{"lshifts.txt", TextBytes("0x1p4 0x1p-1\n")}}, {{"lshifts.txt", TextBytes("16 0.5\n")}}},
      {"SignsAndExponents", {{"lshifts.txt", TextBytes("+1.6e1 5E-1\n")}}, {{"lshifts.txt", TextBytes("16 .5\n")}}},
      {"TextEndsTheShiftList", {{"lshifts.txt", TextBytes("0 0\nabc 7 7\n")}}, {}},
      {"CommaEndsTheNumber", {{"lshifts.txt", TextBytes("2,5 3,5\n")}}, {{"lshifts.txt", TextBytes("2\n")}}},
      {"Bmp52ByteHeader", {{"light", BmpWithInfoHeader(52, 4, 3, false)}}, {{"light", bmpSamples}}},
      {"Bmp56ByteHeader", {{"light", BmpWithInfoHeader(56, 4, 3, false)}}, {{"light", bmpSamples}}},
      {"Bmp108ByteHeader", {{"light", BmpWithInfoHeader(108, 4, 3, false)}}, {{"light", bmpSamples}}},
      {"Bmp124ByteHeaderTopDown", {{"light", BmpWithInfoHeader(124, 4, 3, true)}}, {{"light", bmpSamples}}},
      {"BmpTopDown", {{"dark", BmpWithInfoHeader(40, 4, 3, true)}}, {{"dark", bmpSamples}}},
      {"ImaLongerThanDeclared", {{"light", ImaWithTail()}}, {{"light", UniformIma(4, 3, 3.5f)}}},
      {"NameWithoutExtensionOrWithAWrongOne",
       {{"lights.txt", TextBytes("light.ima\n")}, {"light.ima", PlainBmp(4, 3, 100)}}, {}},
  };
}

RunResult RunWithFewHandles(const std::string& folder) {
  return RunAfterShellPrelude("ulimit -n 32", StackerPath(), StackerArguments, folder);
}

class OddInput : public ::testing::TestWithParam<OddInputCase> {};

TEST_P(OddInput, ReadsAsItsPlainEquivalent) {
  const OddInputCase& c = GetParam();
  const std::string oddFolder = MakeTempDir();
  const std::string plainFolder = MakeTempDir();
  WriteBaseRun(oddFolder);
  WriteBaseRun(plainFolder);
  for (const auto& [name, bytes] : c.odd) WriteFileBytes(oddFolder + "/" + name, bytes);
  for (const auto& [name, bytes] : c.plain) WriteFileBytes(plainFolder + "/" + name, bytes);

  const RunResult odd = RunWithFewHandles(oddFolder);
  const RunResult plain = RunWithFewHandles(plainFolder);
  // Text ending a shift list, a list longer than its shifts and frames of
  // another brightness are warned of; nothing else reaches standard error.
  for (const RunResult* run : {&odd, &plain}) {
    EXPECT_EQ(run->output, "");
    EXPECT_TRUE(OnlyWarnings(run->errors)) << run->errors;
    EXPECT_EQ(run->exitStatus, 1);
  }
  EXPECT_NE(ReadFileBytes(plainFolder + "/out.ima"), UniformIma(1, 1, 7.0f)) << "the plain run wrote nothing";
  EXPECT_EQ(ReadFileBytes(oddFolder + "/out.ima"), ReadFileBytes(plainFolder + "/out.ima"));
  for (const std::string& name : ListFolder(oddFolder)) EXPECT_EQ(name.find(".ecriture."), std::string::npos) << name;
  RemoveTree(oddFolder);
  RemoveTree(plainFolder);
}

INSTANTIATE_TEST_SUITE_P(Table, OddInput, ::testing::ValuesIn(OddCases()),
                         [](const ::testing::TestParamInfo<OddInputCase>& info) { return info.param.label; });

// Samples and answers at the ends of the float range, and not numbers at all,
// must give a complete file: no crash, no undefined conversion.
TEST(ExtremeValues, StackerCompletesWithNotANumberAndInfiniteDarkLevels) {
  const std::string folder = MakeTempDir();
  WriteBaseRun(folder);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  WriteFileBytes(folder + "/dark", ImaRow({nan, inf, -inf, 1e30f, -1e30f, 3e9f, -3e9f, 2147483520.0f, -0.0f,
                                           49.9f, 50.0f, -50.5f, 1e-45f, 32756.0f}));
  WriteFileBytes(folder + "/light", ImaRow({nan, inf, -inf, 1e38f, -1e38f, 255.0f, 0.0f, 1.0f, 2.0f, 3.0f, 4.0f,
                                            5.0f, 6.0f, 7.0f}));
  const std::vector<std::string> withSwitch = {"lights.txt", "lshifts.txt", "darks.txt", "dshifts.txt",
                                               "50",         "2147483647",  "-d",        "out.ima"};
  const RunResult result = RunProgram(StackerPath(), withSwitch, folder);
  EXPECT_EQ(result.output, "");
  EXPECT_TRUE(OnlyWarnings(result.errors)) << result.errors;  // the very hot blocks cover the row
  EXPECT_EQ(result.exitStatus, 1);
  for (const char* name : {"out.ima", "mask.ima", "nbmoy.ima"}) {
    EXPECT_EQ(ReadFileBytes(folder + "/" + name).size(), 11u + 12u * 14u) << name;
  }
  RemoveTree(folder);
}

TEST(ExtremeValues, ConverterCompletesWithNotANumberAndInfiniteSamplesAndAnswers) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::string> answers = {"0\n255\n",   "nan\nnan\n", "inf\n-inf\n", "-inf\ninf\n",
                                            "1e39\n0\n",  "0x1p4\n3\n", "5\n5\n",      "-3e38\n3e38\n"};
  for (const std::string& answer : answers) {
    const std::string folder = MakeTempDir();
    WriteFileBytes(folder + "/in.ima", ImaRow({nan, inf, -inf, 1e38f, -1e38f, 100.0f, -0.0f}));
    const RunResult result = RunProgram(ConverterPath(), {"in.ima", "out.bmp"}, folder, answer);
    // Answers for black above white are warned of.
    EXPECT_TRUE(OnlyWarnings(WithoutSuggestedLevels(result.errors))) << answer;
    EXPECT_EQ(result.exitStatus, 1) << answer;
    EXPECT_EQ(ReadFileBytes(folder + "/out.bmp").size(), 54u + 24u) << answer;
    RemoveTree(folder);
  }
}

}  // namespace
