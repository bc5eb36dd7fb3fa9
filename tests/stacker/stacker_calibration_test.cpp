// Flats, flat darks, bias frames and dark scaling through the built lumsum:
// the options' refusals, the lists' refusals, and the calibrated samples,
// worked out here in the same float operations the stacker states: the flats'
// mean less the flat darks' mean, each plane divided by its median over the
// centre third of the sensor, and each light sample (sample - dark) times
// 1 / response.
#include "stacker_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using CalibrationTest = StackerFolderTest;

constexpr float Marker = 32756.0f;
constexpr std::int32_t Side = 9;  // the centre third is columns and rows 3 to 5

// A smooth pattern with a different level per plane, like a tinted, vignetted flat.
ImaPixels PatternImage(float level, float slope, float tint) {
  ImaPixels image = MakeImaPixels(Side, Side);
  for (int p = 0; p < 3; ++p) {
    for (std::int32_t x = 0; x < Side; ++x) {
      for (std::int32_t y = 0; y < Side; ++y) {
        ImaSample(&image, p, x, y) = (level - slope * static_cast<float>((x - 4) * (x - 4) + (y - 4) * (y - 4))) *
                                     (1.0f - tint * static_cast<float>(p));
      }
    }
  }
  return image;
}

// The lower middle of the centre third's samples of a plane.
float CentralMedian(const ImaPixels& flat, int p) {
  std::vector<float> samples;
  for (std::int32_t x = Side / 3; x < Side - Side / 3; ++x) {
    for (std::int32_t y = Side / 3; y < Side - Side / 3; ++y) samples.push_back(SampleAt(flat, p, x, y));
  }
  std::sort(samples.begin(), samples.end());
  return samples[(samples.size() - 1) / 2];
}

struct FlatNight {
  ImaPixels light = PatternImage(300.0f, 2.0f, 0.2f);
  ImaPixels dark = UniformImage(Side, Side, 4.0f);
  std::vector<ImaPixels> flats = {PatternImage(120.0f, 1.5f, 0.3f), PatternImage(124.0f, 1.0f, 0.3f)};
  ImaPixels flatDark = UniformImage(Side, Side, 8.5f);
  std::vector<std::pair<std::int32_t, std::int32_t>> dead = {{1, 7}};  // record almost no light
};

// The master flat's normalised responses as the stacker forms them.
ImaPixels MasterFlat(const FlatNight& night) {
  ImaPixels flat = MakeImaPixels(Side, Side);
  for (std::size_t i = 0; i < flat.samples.size(); ++i) {
    float sum = 0.0f;
    for (const ImaPixels& one : night.flats) sum = sum + one.samples[i];
    flat.samples[i] = sum / static_cast<float>(night.flats.size()) - (0.0f + night.flatDark.samples[i]) / 1.0f;
  }
  ImaPixels normalised = flat;
  for (int p = 0; p < 3; ++p) {
    const float median = CentralMedian(flat, p);
    for (std::int32_t x = 0; x < Side; ++x) {
      for (std::int32_t y = 0; y < Side; ++y) ImaSample(&normalised, p, x, y) = SampleAt(flat, p, x, y) / median;
    }
  }
  return normalised;
}

void WriteFlatNight(CalibrationTest* test, FlatNight night) {
  for (auto [x, y] : night.dead) {
    for (ImaPixels& flat : night.flats) {
      for (int p = 0; p < 3; ++p) ImaSample(&flat, p, x, y) = 9.0f;
    }
  }
  test->WriteImage("light.ima", night.light);
  test->WriteImage("dark.ima", night.dark);
  test->WriteImage("flat0.ima", night.flats[0]);
  test->WriteImage("flat1.ima", night.flats[1]);
  test->WriteImage("flatdark.ima", night.flatDark);
  test->WriteText("ListeImage.txt", "light.ima\n");
  test->WriteText("OffSetImage.txt", "0 0\n");
  test->WriteText("ListeDark.txt", "dark.ima\n");
  test->WriteText("OffSetDark.txt", "0 0\n");
  test->WriteText("ListeFlat.txt", "flat0.ima\nflat1.ima\n");
  test->WriteText("ListeDarkFlat.txt", "flatdark.ima\n");
}

const std::vector<std::string> Positional = {"ListeImage.txt", "OffSetImage.txt", "ListeDark.txt",
                                             "OffSetDark.txt", "40",           "100"};

std::vector<std::string> WithOptions(std::vector<std::string> options, std::vector<std::string> tail) {
  options.insert(options.end(), Positional.begin(), Positional.end());
  options.insert(options.end(), tail.begin(), tail.end());
  return options;
}

TEST_F(CalibrationTest, LightsAreDividedByTheFlatNormalisedPlaneByPlane) {
  FlatNight night;
  WriteFlatNight(this, night);
  ExpectCompletedRun(Lumsum(WithOptions({"--flats", "ListeFlat.txt", "--flat-darks", "ListeDarkFlat.txt"},
                                        {"-d", "stack.ima"})));
  FlatNight deadNight = night;
  for (auto [x, y] : night.dead) {
    for (ImaPixels& flat : deadNight.flats) {
      for (int p = 0; p < 3; ++p) ImaSample(&flat, p, x, y) = 9.0f;
    }
  }
  const ImaPixels flat = MasterFlat(deadNight);
  ExpectSameImage(flat, ReadImaFile("flat.ima"), "flat.ima");
  ImaPixels expected = MakeImaPixels(Side, Side);
  ImaPixels mask = night.dark;
  for (int p = 0; p < 3; ++p) {
    for (std::int32_t x = 0; x < Side; ++x) {
      for (std::int32_t y = 0; y < Side; ++y) {
        const float gain = 1.0f / SampleAt(flat, p, x, y);
        ImaSample(&expected, p, x, y) = (SampleAt(night.light, p, x, y) - SampleAt(night.dark, p, x, y)) * gain;
      }
    }
  }
  for (auto [x, y] : night.dead) {
    for (int p = 0; p < 3; ++p) {
      ImaSample(&expected, p, x, y) = 0.0f;  // refused: no weight reaches it
      ImaSample(&mask, p, x, y) = Marker;
    }
  }
  ExpectSameImage(expected, ReadImaFile("stack.ima"), "stack");
  ExpectSameImage(mask, ReadImaFile("mask.ima"), "mask.ima: the dead photosite marked like a defect");
}

// A centre third of an even count of photosites (columns 4 to 7 of row 1 of
// a 12 x 3 sensor) is normalised by the lower of its two middle values: the
// photosite that holds it responds 1, the others by their ratio to it.
TEST_F(CalibrationTest, AnEvenCentreIsNormalisedByItsLowerMiddleValue) {
  constexpr std::int32_t Width = 12;
  constexpr std::int32_t Height = 3;
  ImaPixels flat = UniformImage(Width, Height, 115.0f);
  const float centre[] = {130.0f, 100.0f, 120.0f, 110.0f};
  for (int p = 0; p < 3; ++p) {
    for (std::int32_t k = 0; k < 4; ++k) ImaSample(&flat, p, 4 + k, 1) = centre[k] + static_cast<float>(p);
  }
  WriteImage("light.ima", UniformImage(Width, Height, 300.0f));
  WriteImage("dark.ima", UniformImage(Width, Height, 4.0f));
  WriteImage("flat0.ima", flat);
  WriteImage("flatdark.ima", UniformImage(Width, Height, 0.0f));
  WriteText("ListeImage.txt", "light.ima\n");
  WriteText("OffSetImage.txt", "0 0\n");
  WriteText("ListeDark.txt", "dark.ima\n");
  WriteText("OffSetDark.txt", "0 0\n");
  WriteText("ListeFlat.txt", "flat0.ima\n");
  WriteText("ListeDarkFlat.txt", "flatdark.ima\n");
  ExpectCompletedRun(Lumsum(WithOptions({"--flats", "ListeFlat.txt", "--flat-darks", "ListeDarkFlat.txt"},
                                        {"-d", "stack.ima"})));
  const ImaPixels master = ReadImaFile("flat.ima");
  const ImaPixels stack = ReadImaFile("stack.ima");
  for (int p = 0; p < 3; ++p) {
    const float level = 110.0f + static_cast<float>(p);
    EXPECT_EQ(SampleAt(master, p, 7, 1), 1.0f) << "plane " << p;
    EXPECT_EQ(SampleAt(master, p, 6, 1), (120.0f + static_cast<float>(p)) / level) << "plane " << p;
    EXPECT_EQ(SampleAt(stack, p, 7, 1), 296.0f) << "plane " << p << ": the light less the dark, by a response of 1";
  }
}

TEST_F(CalibrationTest, FlatsWithoutTheirDarksAreTakenAsTheyAreWithAWarning) {
  FlatNight night;
  night.flatDark = UniformImage(Side, Side, 0.0f);
  WriteFlatNight(this, night);
  ExpectCompletedRun(Lumsum(WithOptions({"--flats", "ListeFlat.txt"}, {"stack.ima"})),
                     "attention : les flats (ListeFlat.txt) sont pris tels quels, sans noirs de flat (--flat-darks) : "
                     "leur offset reste dans le flat maître\n");
  ExpectCompletedRun(Lumsum(WithOptions({"--flats", "ListeFlat.txt", "--flat-darks", "ListeDarkFlat.txt"},
                                        {"other.ima"})));
  EXPECT_EQ(FileBytes("stack.ima"), FileBytes("other.ima")) << "a flat dark of 0 changes nothing";
  EXPECT_FALSE(FileExists(PathOf("flat.ima"))) << "flat.ima comes with -d only";
}

TEST_F(CalibrationTest, TheFlatFloorDecidesWhichPhotositesAreRefused) {
  FlatNight night;
  night.dead.clear();
  WriteFlatNight(this, night);
  // The corners respond least: at a floor above their response they are refused.
  const ImaPixels flat = MasterFlat(night);
  const float corner = SampleAt(flat, 2, 0, 0);
  const std::string floor = std::to_string(corner + 0.01f);
  ExpectCompletedRun(Lumsum(WithOptions({"--flats", "ListeFlat.txt", "--flat-darks", "ListeDarkFlat.txt",
                                         "--flat-min", floor},
                                        {"-d", "stack.ima"})));
  const ImaPixels mask = ReadImaFile("mask.ima");
  for (auto [x, y] : {std::pair{0, 0}, {8, 0}, {0, 8}, {8, 8}}) EXPECT_EQ(SampleAt(mask, 0, x, y), Marker) << x << y;
  EXPECT_EQ(SampleAt(mask, 0, 4, 4), 4.0f);
}

TEST_F(CalibrationTest, AScaledDarkIsTheBiasPlusKTimesTheDarksExcess) {
  FlatNight night;
  WriteFlatNight(this, night);
  ImaPixels dark = PatternImage(40.0f, 0.5f, 0.1f);
  ImaSample(&dark, 1, 6, 2) = 90.0f;
  WriteImage("dark.ima", dark);
  WriteImage("bias.ima", UniformImage(Side, Side, 8.0f));
  WriteText("ListeBias.txt", "bias.ima\n");
  const RunResult run = Lumsum(WithOptions({"--bias", "ListeBias.txt", "--dark-scale", "0.5"}, {"-d", "stack.ima"}));
  ExpectCompletedRun(run, "");
  ImaPixels expected = dark;
  for (float& level : expected.samples) level = 8.0f + 0.5f * ((0.0f + level) / 1.0f - 8.0f);
  ExpectSameImage(expected, ReadImaFile("mask.ima"), "mask.ima");
}

TEST_F(CalibrationTest, AutoFindsTheScaleOfDarksTakenAtTwiceTheExposure) {
  // The darks hold twice the lights' excess over the bias at their hot and warm pixels.
  ImaPixels bias = UniformImage(Side, Side, 8.0f);
  ImaPixels dark = UniformImage(Side, Side, 12.0f);
  ImaPixels light = UniformImage(Side, Side, 8.0f + 2.0f + 30.0f);
  for (auto [x, y, excess] : {std::tuple{2, 3, 180.0f}, {6, 6, 60.0f}, {1, 1, 120.0f}, {7, 2, 96.0f}}) {
    for (int p = 0; p < 3; ++p) {
      ImaSample(&dark, p, x, y) = 8.0f + excess;
      ImaSample(&light, p, x, y) = 8.0f + excess / 2.0f + 30.0f;
    }
  }
  WriteImage("light.ima", light);
  WriteImage("dark.ima", dark);
  WriteImage("bias.ima", bias);
  WriteText("ListeImage.txt", "light.ima\n");
  WriteText("OffSetImage.txt", "0 0\n");
  WriteText("ListeDark.txt", "dark.ima\n");
  WriteText("OffSetDark.txt", "0 0\n");
  WriteText("ListeBias.txt", "bias.ima\n");
  // Thresholds that refuse none of them.
  const RunResult run = Lumsum({"--bias", "ListeBias.txt", "--dark-scale", "auto", "ListeImage.txt",
                                "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt", "1000", "2000", "stack.ima"});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.errors, "échelle du noir choisie : 0.5000\n");
  const ImaPixels stack = ReadImaFile("stack.ima");
  for (float sample : stack.samples) EXPECT_NEAR(sample, 30.0f, 1e-3f) << "the hot pixels calibrated away";
}

TEST_F(CalibrationTest, RefusedOptionsPrintTheUsageAndSayWhy) {
  FlatNight night;
  WriteFlatNight(this, night);
  WriteText("ListeBias.txt", "dark.ima\n");
  const struct {
    std::vector<std::string> arguments;
    std::string output;
    std::string errors;
  } cases[] = {
      {WithOptions({"--flat"}, {"s.ima"}), UsageText, "lumsum : option inconnue : --flat\n"},
      {{"--flats"}, UsageText, "lumsum : l'option --flats attend une valeur\n"},
      {WithOptions({}, {"s.ima", "--flats", "ListeFlat.txt"}), UsageText,
       "lumsum : l'option --flats doit précéder les arguments\n"},
      {WithOptions({"--flat-min", "1.5"}, {"s.ima"}), UsageText,
       "lumsum : --flat-min attend un nombre de 0 à 1, pas « 1.5 »\n"},
      {WithOptions({"--flat-min", " 0.2"}, {"s.ima"}), UsageText,
       "lumsum : --flat-min attend un nombre de 0 à 1, pas «  0.2 »\n"},
      {WithOptions({"--bias", "ListeBias.txt", "--dark-scale", "5"}, {"s.ima"}), UsageText,
       "lumsum : --dark-scale attend auto ou un nombre de 0 à 4, pas « 5 »\n"},
      {WithOptions({"--bias", "ListeBias.txt", "--dark-scale", "nan"}, {"s.ima"}), UsageText,
       "lumsum : --dark-scale attend auto ou un nombre de 0 à 4, pas « nan »\n"},
      {WithOptions({"--bias", "ListeBias.txt"}, {"s.ima"}), UsageText,
       "lumsum : --bias demande --dark-scale : sans elle, le noir maître contient déjà l'offset\n"},
      {WithOptions({"--dark-scale", "1"}, {"s.ima"}), UsageText, "lumsum : --dark-scale demande --bias\n"},
      {WithOptions({"--flat-darks", "ListeDarkFlat.txt"}, {"s.ima"}), UsageText,
       "lumsum : --flat-darks demande --flats\n"},
      {WithOptions({"--flats", "none.txt"}, {"s.ima"}), "none.txt: fichier introuvable\n" + UsageText, ""},
      {WithOptions({"--flats", "ListeFlat.txt"}, {"-x", "s.ima"}), UsageText, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errors);
    const RunResult run = Lumsum(c.arguments);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(run.errors, c.errors);
    EXPECT_FALSE(FileExists(PathOf("s.ima")));
  }
  // "--" ends the options: a list named like an option is a positional argument.
  WriteText("--flats", "light.ima\n");
  ExpectCompletedRun(Lumsum({"--", "--flats", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt", "40", "100",
                             "s.ima"}));
}

TEST_F(CalibrationTest, FlatListsThatCannotServeEndTheRunBeforeAnythingIsWritten) {
  FlatNight night;
  WriteFlatNight(this, night);
  WriteImage("small.ima", UniformImage(Side - 1, Side, 100.0f));
  WriteImage("black.ima", UniformImage(Side, Side, 0.0f));
  const struct {
    const char* list;
    const char* message;
  } cases[] = {
      {"small.ima\n", "small.ima n'a pas la taille des images\n"},
      {" \n", "ListeFlat.txt : liste vide\n"},
      {"black.ima\n",
       "ListeFlat.txt : les flats ne reçoivent pas de lumière (médiane nulle ou négative au centre)\n"},
      {"missing.ima\n", "Fichier introuvable : missing.ima\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    WriteText("ListeFlat.txt", c.list);
    ExpectFatalRun(Lumsum(WithOptions({"--flats", "ListeFlat.txt"}, {"-d", "s.ima"})), c.message);
    for (const char* output : {"s.ima", "mask.ima", "flat.ima", "nbmoy.ima"}) {
      EXPECT_FALSE(FileExists(PathOf(output))) << output;
    }
  }
}

}  // namespace
