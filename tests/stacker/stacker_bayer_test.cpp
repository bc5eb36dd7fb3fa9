// Raw Bayer frames through the built lumsum: every frame is calibrated on its
// photosites before the light is demosaiced, so that a photosite the dark
// refuses gives its neighbours nothing, the flat is normalised per filter
// colour on the mosaic's own samples, and a night that mixes raw mosaics with
// other frames is refused before anything is written.
#include "stacker_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <string>
#include <vector>

namespace {

using BayerTest = StackerFolderTest;

constexpr std::int32_t Side = 12;  // the centre third is columns and rows 4 to 7

const std::vector<std::string> Patterns = {"RGGB", "BGGR", "GRBG", "GBRG"};

// Every photosite of a colour at that colour's level (planes blue, green, red).
ImaPixels ColourImage(const float levels[3]) {
  ImaPixels image = MakeImaPixels(Side, Side);
  for (int p = 0; p < 3; ++p) {
    for (std::int32_t x = 0; x < Side; ++x) {
      for (std::int32_t y = 0; y < Side; ++y) ImaSample(&image, p, x, y) = levels[p];
    }
  }
  return image;
}

// A photosite of the plane's colour at (x, y) or within one column and row after it.
std::pair<std::int32_t, std::int32_t> PhotositeOf(const std::string& pattern, int plane, std::int32_t x,
                                                  std::int32_t y) {
  for (std::int32_t dy = 0; dy < 2; ++dy) {
    for (std::int32_t dx = 0; dx < 2; ++dx) {
      if (MosaicPlaneAt(pattern, x + dx, y + dy) == plane) return {x + dx, y + dy};
    }
  }
  return {x, y};
}

void WriteMosaic(const BayerTest* test, const std::string& name, const ImaPixels& image, const std::string& pattern) {
  WriteFileBytes(test->PathOf(name), EncodeFitsMosaic(image, pattern));
}

void WriteLists(const BayerTest* test) {
  test->WriteText("ListeImage.txt", "light.fits\n");
  test->WriteText("OffSetImage.txt", "0 0\n");
  test->WriteText("ListeDark.txt", "dark.fits\n");
  test->WriteText("OffSetDark.txt", "0 0\n");
}

// A red photosite hot in the dark (and hotter in the light) is refused; its
// neighbours take their red from the other red photosites around them, not
// from it, and its own pixel, which no other red photosite touches, is left
// out. A green photosite refused the same way takes its green from its four
// diagonal neighbours. Demosaicing before calibrating gave the neighbours
// (1000 + 50000) / 2 - (100 + 40000) / 2 = 5450 of red.
TEST_F(BayerTest, APhotositeTheDarkRefusesGivesItsNeighboursNothing) {
  const float lightLevels[3] = {3000.0f, 2000.0f, 1000.0f};
  const float darkLevels[3] = {100.0f, 100.0f, 100.0f};
  for (const std::string& pattern : Patterns) {
    SCOPED_TRACE(pattern);
    ImaPixels light = ColourImage(lightLevels);
    ImaPixels dark = ColourImage(darkLevels);
    const auto [redX, redY] = PhotositeOf(pattern, 2, 2, 2);
    const auto [greenX, greenY] = PhotositeOf(pattern, 1, 7, 8);
    ImaSample(&light, 2, redX, redY) = 50000.0f;
    ImaSample(&dark, 2, redX, redY) = 40000.0f;
    ImaSample(&light, 1, greenX, greenY) = 60000.0f;
    ImaSample(&dark, 1, greenX, greenY) = 45000.0f;
    WriteMosaic(this, "light.fits", light, pattern);
    WriteMosaic(this, "dark.fits", dark, pattern);
    WriteLists(this);
    ExpectCompletedRun(Lumsum({"ListeImage.txt", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt", "30000",
                               "2000000000", "-d", "stack.ima"}));
    const ImaPixels stack = ReadImaFile("stack.ima");
    const ImaPixels weights = ReadImaFile("nbmoy.ima");
    const ImaPixels mask = ReadImaFile("mask.ima");
    ASSERT_EQ(stack.width, Side);
    for (std::int32_t x = 0; x < Side; ++x) {
      for (std::int32_t y = 0; y < Side; ++y) {
        SCOPED_TRACE("pixel (" + std::to_string(x) + ", " + std::to_string(y) + ")");
        const bool refused = x == redX && y == redY;
        EXPECT_EQ(SampleAt(weights, 0, x, y), refused ? 0.0f : 1.0f);
        if (!refused) {
          for (int p = 0; p < 3; ++p) EXPECT_EQ(SampleAt(stack, p, x, y), lightLevels[p] - 100.0f) << "plane " << p;
        }
        const int own = MosaicPlaneAt(pattern, x, y);
        for (int p = 0; p < 3; ++p) {
          EXPECT_EQ(SampleAt(mask, p, x, y), p == own ? SampleAt(dark, p, x, y) : 0.0f) << "mask plane " << p;
        }
      }
    }
  }
}

// A flat light tinted 0.8 / 1.0 / 0.6 through optics that pass half the light
// at the left and right edges: each colour's photosites are divided by their
// own median over the centre, so the master flat holds the optics alone (and 1
// in the planes a photosite has no sample of), and the lights come out flat in
// the sky's own colours. A median over every plane's cells would meet the
// mosaic's empty planes and find no light.
TEST_F(BayerTest, AFlatIsNormalisedPerFilterColourOnTheMosaic) {
  const float tint[3] = {600.0f, 1000.0f, 800.0f};
  const float sky[3] = {100.0f, 200.0f, 300.0f};
  const float none[3] = {0.0f, 0.0f, 0.0f};
  for (const std::string& pattern : Patterns) {
    SCOPED_TRACE(pattern);
    ImaPixels flat = ColourImage(tint);
    ImaPixels light = ColourImage(sky);
    for (int p = 0; p < 3; ++p) {
      for (std::int32_t x = 0; x < Side; ++x) {
        for (std::int32_t y = 0; y < Side; ++y) {
          const float optics = x < 2 || x >= Side - 2 ? 0.5f : 1.0f;
          ImaSample(&flat, p, x, y) *= optics;
          ImaSample(&light, p, x, y) *= optics;
        }
      }
    }
    WriteMosaic(this, "light.fits", light, pattern);
    WriteMosaic(this, "dark.fits", ColourImage(none), pattern);
    WriteMosaic(this, "flat.fits", flat, pattern);
    WriteLists(this);
    WriteText("ListeFlat.txt", "flat.fits\n");
    ExpectCompletedRun(Lumsum({"--flats", "ListeFlat.txt", "ListeImage.txt", "OffSetImage.txt", "ListeDark.txt",
                               "OffSetDark.txt", "40", "100000", "-d", "stack.ima"}));
    const ImaPixels stack = ReadImaFile("stack.ima");
    const ImaPixels master = ReadImaFile("flat.ima");
    ASSERT_EQ(stack.width, Side);
    for (std::int32_t x = 0; x < Side; ++x) {
      for (std::int32_t y = 0; y < Side; ++y) {
        SCOPED_TRACE("pixel (" + std::to_string(x) + ", " + std::to_string(y) + ")");
        const int own = MosaicPlaneAt(pattern, x, y);
        for (int p = 0; p < 3; ++p) {
          EXPECT_EQ(SampleAt(stack, p, x, y), sky[p]) << "plane " << p;
          const float response = x < 2 || x >= Side - 2 ? 0.5f : 1.0f;
          EXPECT_EQ(SampleAt(master, p, x, y), p == own ? response : 1.0f) << "flat plane " << p;
        }
      }
    }
  }
}

// Raw mosaics are calibrated on their photosites, other frames on their
// pixels: a night takes one kind, under one filter pattern.
TEST_F(BayerTest, ANightMixingMosaicsWithOtherFramesIsRefused) {
  const float levels[3] = {10.0f, 20.0f, 30.0f};
  WriteMosaic(this, "light.fits", ColourImage(levels), "RGGB");
  WriteMosaic(this, "dark.fits", ColourImage(levels), "RGGB");
  WriteMosaic(this, "other.fits", ColourImage(levels), "GRBG");
  WriteImage("plain.ima", ColourImage(levels));
  WriteLists(this);
  const std::string refused =
      " n'a pas la matrice de Bayer des autres images (images brutes Bayer mêlées à d'autres, ou deux matrices)\n";
  const struct {
    const char* darks;
    const char* flats;
    std::string message;
  } cases[] = {
      {"plain.ima\n", nullptr, "plain.ima" + refused},
      {"other.fits\n", nullptr, "other.fits" + refused},
      {"dark.fits\n", "plain.ima\n", "plain.ima" + refused},
      {"dark.fits\n", "other.fits\n", "other.fits" + refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    WriteText("ListeDark.txt", c.darks);
    std::vector<std::string> arguments = {"ListeImage.txt", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt",
                                          "40", "100", "-d", "s.ima"};
    if (c.flats != nullptr) {
      WriteText("ListeFlat.txt", c.flats);
      arguments.insert(arguments.begin(), {"--flats", "ListeFlat.txt"});
    }
    ExpectFatalRun(Lumsum(arguments), c.message);
    for (const char* output : {"s.ima", "mask.ima", "flat.ima", "nbmoy.ima"}) {
      EXPECT_FALSE(FileExists(PathOf(output))) << output;
    }
  }
}

// Rejection on raw mosaics, every pattern: ten frames of a noisy sky at
// whole shifts, the fourth crossed by a bright row of photosites (a trail),
// calibrated and demosaiced, then judged as any frame: the rejection stack
// stays near the sky where the mean keeps a tenth of the trail, the trail's
// weight is in rejet.ima, and no warning is given.
TEST_F(BayerTest, RejectionLeavesOutATrailOnMosaics) {
  constexpr std::int32_t Width = 32;
  constexpr std::int32_t Height = 24;
  constexpr std::int32_t Frames = 10;
  constexpr std::int32_t TrailRow = 12;
  constexpr float Sky = 100.0f;
  constexpr float Trail = 600.0f;
  for (const std::string& pattern : Patterns) {
    SCOPED_TRACE(pattern);
    std::uint32_t state = 12345;
    const auto noise = [&state] {
      state = state * 1664525u + 1013904223u;
      return static_cast<float>(state >> 24) / 32.0f - 4.0f;  // -4 to 4 in steps of 1/32
    };
    std::string lights;
    std::string shifts;
    for (std::int32_t k = 0; k < Frames; ++k) {
      ImaPixels frame = MakeImaPixels(Width, Height);
      for (int p = 0; p < 3; ++p) {
        for (std::int32_t x = 0; x < Width; ++x) {
          for (std::int32_t y = 0; y < Height; ++y) {
            ImaSample(&frame, p, x, y) = Sky + noise() + (k == 3 && y == TrailRow ? Trail : 0.0f);
          }
        }
      }
      const std::string name = "light_" + std::to_string(k) + ".fits";
      WriteMosaic(this, name, frame, pattern);
      lights += name + "\n";
      shifts += std::to_string(k % 3) + " " + std::to_string((k / 3) % 2) + "\n";
    }
    WriteMosaic(this, "dark.fits", MakeImaPixels(Width, Height), pattern);
    WriteText("ListeImage.txt", lights);
    WriteText("OffSetImage.txt", shifts);
    WriteText("ListeDark.txt", "dark.fits\n");
    WriteText("OffSetDark.txt", "0 0\n");
    const std::vector<std::string> positional = {"ListeImage.txt", "OffSetImage.txt", "ListeDark.txt",
                                                 "OffSetDark.txt", "40", "10000"};
    std::vector<std::string> arguments = positional;
    arguments.push_back("mean.ima");
    ExpectCompletedRun(Lumsum(arguments), "");
    arguments = {"--rejection", "sigma"};
    arguments.insert(arguments.end(), positional.begin(), positional.end());
    arguments.insert(arguments.end(), {"-d", "rejected.ima"});
    ExpectCompletedRun(Lumsum(arguments), "");
    const ImaPixels mean = ReadImaFile("mean.ima");
    const ImaPixels rejected = ReadImaFile("rejected.ima");
    const ImaPixels left = ReadImaFile("rejet.ima");
    // The trail's frame is at shift (0, 1): its row lands on canvas row TrailRow + 1.
    double meanExcess = 0.0;
    double rejectedExcess = 0.0;
    double leftWeight = 0.0;
    for (std::int32_t x = 4; x < 28; ++x) {
      for (int p = 0; p < 3; ++p) {
        meanExcess += SampleAt(mean, p, x, TrailRow + 1) - Sky;
        rejectedExcess = std::max<double>(rejectedExcess, std::fabs(SampleAt(rejected, p, x, TrailRow + 1) - Sky));
      }
      // Each plane judges its own samples: the trail's row holds two of the three colours.
      leftWeight += std::max({SampleAt(left, 0, x, TrailRow + 1), SampleAt(left, 1, x, TrailRow + 1),
                              SampleAt(left, 2, x, TrailRow + 1)});
    }
    EXPECT_GT(meanExcess / (24 * 3), Trail / Frames / 2);
    EXPECT_LT(rejectedExcess, 4.0);
    EXPECT_GT(leftWeight / 24, 0.9);
  }
}

// Turned mosaics are demosaiced as unturned ones are: frames of even colour
// turned by a hundredth of a degree stack to the colours' levels (reading
// the mosaic's rows as colour pixels gave about half of them).
TEST_F(BayerTest, TurnedMosaicsAreDemosaicedBeforeTheyAreTurned) {
  const float levels[3] = {40.0f, 60.0f, 90.0f};
  const float zero[3] = {0.0f, 0.0f, 0.0f};
  for (const std::string& pattern : Patterns) {
    SCOPED_TRACE(pattern);
    WriteMosaic(this, "light.fits", ColourImage(levels), pattern);
    WriteMosaic(this, "dark.fits", ColourImage(zero), pattern);
    WriteText("ListeImage.txt", "light.fits\nlight.fits\nlight.fits\n");
    WriteText("OffSetImage.txt", "0 0 0\n0 0 0.01\n0 0 -0.01\n");
    WriteText("ListeDark.txt", "dark.fits\n");
    WriteText("OffSetDark.txt", "0 0\n");
    ExpectCompletedRun(Lumsum({"--rotation", "ListeImage.txt", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt",
                               "40", "100", "s.ima"}),
                       "");
    const ImaPixels stack = ReadImaFile("s.ima");
    for (int p = 0; p < 3; ++p) EXPECT_NEAR(SampleAt(stack, p, Side / 2, Side / 2), levels[p], 0.01) << p;
  }
}

}  // namespace
