// Outlier rejection end to end: nights generated here twice with the same
// noise, once with a satellite trail and cosmic-ray hits and once without,
// stacked by the built lumsum with and without rejection; the rejection
// stack of the damaged night is measured against the plain mean of the clean
// one. Also the options' refusals, the warning below 8 frames, rejet.ima and
// the unchanged plain stack.
#include "stacker_runs.h"

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

extern const std::string UsageText;

namespace {

constexpr std::int32_t NightWidth = 320;
constexpr std::int32_t NightHeight = 240;
constexpr double SkyLevel[3] = {30.0, 36.0, 44.0};
constexpr double ReadNoise = 2.0;

struct NightRecipe {
  std::uint32_t seed = 7;
  std::int32_t frames = 20;
  double sharpestFwhm = 2.2;
  double softestFwhm = 4.5;
  double skyRise = 0.0;        // the last frame's sky over the first's, minus 1
  std::int32_t trailFrame = 6;  // -1: none
  std::int32_t hitFrames = 5;   // the first frames after the trail's
};

struct Star {
  double x = 0.0;
  double y = 0.0;
  double peak = 0.0;  // ADU at a seeing of 3 px FWHM, in the brightest plane
  double colour[3] = {1.0, 1.0, 1.0};
};

struct Night {
  std::vector<Star> stars;
  std::vector<double> dx;
  std::vector<double> dy;
  std::vector<double> fwhm;
  std::vector<ImaPixels> clean;
  std::vector<ImaPixels> damaged;
  std::vector<std::vector<std::uint8_t>> damage;  // per frame and pixel: 1 where the trail or a hit fell
};

double StarLevel(const Star& star, int plane, double fwhm, double x, double y) {
  const double sigma = fwhm / 2.3548;
  const double flux = star.peak * star.colour[plane] * 2.0 * M_PI * (3.0 / 2.3548) * (3.0 / 2.3548);
  const double r2 = (x - star.x) * (x - star.x) + (y - star.y) * (y - star.y);
  return flux / (2.0 * M_PI * sigma * sigma) * std::exp(-r2 / (2.0 * sigma * sigma));
}

// A satellite trail 3 pixels wide across the frame, 134 ADU above the sky,
// and cosmic-ray hits of one to four pixels, 100 to 3000 ADU.
void Damage(const NightRecipe& recipe, std::int32_t k, std::mt19937* random, ImaPixels* frame,
            std::vector<std::uint8_t>* damage) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  if (k == recipe.trailFrame) {
    for (std::int32_t x = 0; x < NightWidth; ++x) {
      for (std::int32_t y = 0; y < NightHeight; ++y) {
        const double distance = std::fabs(0.6 * x - y + 40.0) / std::sqrt(1.36);
        if (distance > 1.5) continue;
        for (int p = 0; p < 3; ++p) ImaSample(frame, p, x, y) += 134.0f;
        (*damage)[static_cast<std::size_t>(y) * NightWidth + x] = 1;
      }
    }
  }
  if (k <= recipe.trailFrame || k > recipe.trailFrame + recipe.hitFrames) return;
  for (int hit = 0; hit < 40; ++hit) {
    std::int32_t x = 1 + static_cast<std::int32_t>(unit(*random) * (NightWidth - 2));
    std::int32_t y = 1 + static_cast<std::int32_t>(unit(*random) * (NightHeight - 2));
    const double level = 100.0 + 2900.0 * unit(*random);
    const int length = 1 + static_cast<int>(unit(*random) * 4.0);
    for (int n = 0; n < length; ++n) {
      const double share = n == 0 ? 1.0 : 0.3 + 0.5 * unit(*random);
      for (int p = 0; p < 3; ++p) ImaSample(frame, p, x, y) += static_cast<float>(level * share);
      (*damage)[static_cast<std::size_t>(y) * NightWidth + x] = 1;
      x = std::clamp(x + (unit(*random) < 0.5 ? 1 : 0), 0, NightWidth - 1);
      y = std::clamp(y + (unit(*random) < 0.5 ? 1 : 0), 0, NightHeight - 1);
    }
  }
}

Night MakeNight(const NightRecipe& recipe) {
  Night night;
  std::mt19937 random(recipe.seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int s = 0; s < 110; ++s) {
    Star star;
    star.x = 10.0 + unit(random) * (NightWidth - 20);
    star.y = 10.0 + unit(random) * (NightHeight - 20);
    // A fifth of the stars bright, up to 1000 ADU.
    star.peak = s % 5 == 0 ? 150.0 + 850.0 * unit(random) : 3.0 + 60.0 * unit(random) * unit(random);
    const double redness = unit(random);
    star.colour[0] = 1.0 - 0.5 * redness;
    star.colour[1] = 0.8;
    star.colour[2] = 0.5 + 0.5 * redness;
    night.stars.push_back(star);
  }
  for (std::int32_t k = 0; k < recipe.frames; ++k) {
    night.dx.push_back(k == 0 ? 0.0 : std::round((unit(random) * 10.0 - 5.0) * 1000.0) / 1000.0);
    night.dy.push_back(k == 0 ? 0.0 : std::round((unit(random) * 10.0 - 5.0) * 1000.0) / 1000.0);
    night.fwhm.push_back(k == 0 ? recipe.softestFwhm
                                : recipe.sharpestFwhm + (recipe.softestFwhm - recipe.sharpestFwhm) * unit(random));
    const double rise = recipe.frames > 1 ? 1.0 + recipe.skyRise * k / (recipe.frames - 1) : 1.0;
    // Image pixel (x, y) of frame k shows the sky at (x + dx, y + dy) of the first frame.
    ImaPixels frame = MakeImaPixels(NightWidth, NightHeight);
    for (int p = 0; p < 3; ++p) {
      for (std::int32_t x = 0; x < NightWidth; ++x) {
        for (std::int32_t y = 0; y < NightHeight; ++y) ImaSample(&frame, p, x, y) = static_cast<float>(SkyLevel[p] * rise);
      }
    }
    for (const Star& star : night.stars) {
      const std::int32_t centreX = static_cast<std::int32_t>(star.x - night.dx.back());
      const std::int32_t centreY = static_cast<std::int32_t>(star.y - night.dy.back());
      for (std::int32_t x = std::max(centreX - 12, 0); x <= std::min(centreX + 12, NightWidth - 1); ++x) {
        for (std::int32_t y = std::max(centreY - 12, 0); y <= std::min(centreY + 12, NightHeight - 1); ++y) {
          for (int p = 0; p < 3; ++p) {
            ImaSample(&frame, p, x, y) += static_cast<float>(
                StarLevel(star, p, night.fwhm.back(), x + night.dx.back(), y + night.dy.back()));
          }
        }
      }
    }
    std::normal_distribution<double> normal(0.0, 1.0);
    for (std::int32_t x = 0; x < NightWidth; ++x) {
      for (std::int32_t y = 0; y < NightHeight; ++y) {
        for (int p = 0; p < 3; ++p) {
          float* sample = &ImaSample(&frame, p, x, y);
          const double noise = std::sqrt(ReadNoise * ReadNoise + *sample);
          *sample = static_cast<float>(*sample + noise * normal(random));
        }
      }
    }
    std::vector<std::uint8_t> damage(static_cast<std::size_t>(NightWidth) * NightHeight, 0);
    ImaPixels damaged = frame;
    Damage(recipe, k, &random, &damaged, &damage);
    night.clean.push_back(frame);
    night.damaged.push_back(damaged);
    night.damage.push_back(damage);
  }
  return night;
}

struct RejectionTest : StackerFolderTest {
  // Writes the frames of one version of the night and its lists (no darks).
  void WriteNight(const Night& night, bool damaged) const {
    std::string lights;
    std::string shifts;
    for (std::size_t k = 0; k < night.clean.size(); ++k) {
      const std::string name = "light_" + std::to_string(k) + ".ima";
      WriteImage(name, damaged ? night.damaged[k] : night.clean[k]);
      lights += name + "\n";
      char pair[64];
      std::snprintf(pair, sizeof pair, "%.3f %.3f\n", night.dx[k], night.dy[k]);
      shifts += pair;
    }
    WriteText("ListeImage.txt", lights);
    WriteText("OffSetImage.txt", shifts);
    WriteText("ListeDark.txt", "");
    WriteText("OffSetDark.txt", "");
  }

  ImaPixels StackOf(const std::vector<std::string>& options, const std::string& output) const {
    std::vector<std::string> arguments = options;
    for (const char* argument : {"ListeImage.txt", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt", "50", "200"}) {
      arguments.push_back(argument);
    }
    arguments.push_back(output);
    const RunResult run = Lumsum(arguments);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errors, "");
    return ReadImaFile(output);
  }
};

// Where on the canvas things lie: the canvas offset of frame 0 and the area
// every frame covers.
struct CanvasFrame {
  std::int32_t originX = 0;
  std::int32_t originY = 0;
  std::int32_t firstX = 0;
  std::int32_t firstY = 0;
  std::int32_t endX = 0;
  std::int32_t endY = 0;
};

CanvasFrame FrameOfCanvas(const Night& night) {
  std::int32_t lowX = 0;
  std::int32_t lowY = 0;
  std::int32_t highX = 0;
  std::int32_t highY = 0;
  for (std::size_t k = 0; k < night.dx.size(); ++k) {
    lowX = std::min(lowX, static_cast<std::int32_t>(std::floor(night.dx[k])));
    lowY = std::min(lowY, static_cast<std::int32_t>(std::floor(night.dy[k])));
    highX = std::max(highX, static_cast<std::int32_t>(std::floor(night.dx[k])));
    highY = std::max(highY, static_cast<std::int32_t>(std::floor(night.dy[k])));
  }
  CanvasFrame canvas;
  canvas.originX = -lowX;
  canvas.originY = -lowY;
  canvas.firstX = highX - lowX + 1;
  canvas.firstY = highY - lowY + 1;
  canvas.endX = NightWidth - 1;
  canvas.endY = NightHeight - 1;
  return canvas;
}

struct DamagedCell {
  std::int32_t x = 0;
  std::int32_t y = 0;
  int frames = 0;  // how many frames' damage reached it
};

// Canvas cells every frame covers that some damaged pixel's shares reached.
std::vector<DamagedCell> DamagedCells(const Night& night, const CanvasFrame& canvas, std::int32_t width,
                                      std::int32_t height) {
  std::vector<std::uint8_t> marked(static_cast<std::size_t>(width) * height, 0);
  for (std::size_t k = 0; k < night.damage.size(); ++k) {
    const std::int32_t wholeX = static_cast<std::int32_t>(std::floor(night.dx[k])) + canvas.originX;
    const std::int32_t wholeY = static_cast<std::int32_t>(std::floor(night.dy[k])) + canvas.originY;
    std::vector<std::uint8_t> reached(marked.size(), 0);
    for (std::int32_t y = 0; y < NightHeight; ++y) {
      for (std::int32_t x = 0; x < NightWidth; ++x) {
        if (night.damage[k][static_cast<std::size_t>(y) * NightWidth + x] == 0) continue;
        for (std::int32_t cy = y + wholeY; cy <= y + wholeY + 1 && cy < height; ++cy) {
          for (std::int32_t cx = x + wholeX; cx <= x + wholeX + 1 && cx < width; ++cx) {
            reached[static_cast<std::size_t>(cy) * width + cx] = 1;
          }
        }
      }
    }
    for (std::size_t n = 0; n < marked.size(); ++n) marked[n] = static_cast<std::uint8_t>(marked[n] + reached[n]);
  }
  std::vector<DamagedCell> cells;
  for (std::int32_t y = canvas.firstY; y < canvas.endY; ++y) {
    for (std::int32_t x = canvas.firstX; x < canvas.endX; ++x) {
      const int frames = marked[static_cast<std::size_t>(y) * width + x];
      if (frames != 0) cells.push_back(DamagedCell{x, y, frames});
    }
  }
  return cells;
}

// Clean sky: cells every frame covers, far from every star.
std::vector<std::pair<std::int32_t, std::int32_t>> SkyCells(const Night& night, const CanvasFrame& canvas) {
  std::vector<std::pair<std::int32_t, std::int32_t>> cells;
  for (std::int32_t y = canvas.firstY; y < canvas.endY; ++y) {
    for (std::int32_t x = canvas.firstX; x < canvas.endX; ++x) {
      bool clear = true;
      for (const Star& star : night.stars) {
        const double sx = star.x + canvas.originX;
        const double sy = star.y + canvas.originY;
        const double reach = star.peak > 100.0 ? 12.0 : 7.0;
        if (std::fabs(sx - x) < reach && std::fabs(sy - y) < reach) clear = false;
      }
      if (clear) cells.emplace_back(x, y);
    }
  }
  return cells;
}

// Bright stars: peaks above 50 times the frames' sky noise.
constexpr double BrightPeak = 300.0;

double MedianOf(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

struct SkyFigures {
  double level[3] = {0, 0, 0};
  double noise[3] = {0, 0, 0};
};

SkyFigures SkyOf(const ImaPixels& stack, const std::vector<std::pair<std::int32_t, std::int32_t>>& sky) {
  SkyFigures figures;
  for (int p = 0; p < 3; ++p) {
    std::vector<double> values;
    for (const auto& [x, y] : sky) values.push_back(SampleAt(stack, p, x, y));
    figures.level[p] = MedianOf(values);
    double sum = 0.0;
    for (double value : values) sum += (value - figures.level[p]) * (value - figures.level[p]);
    figures.noise[p] = std::sqrt(sum / static_cast<double>(values.size()));
  }
  return figures;
}

// The background-subtracted sum over a disc of radius 7 about each bright
// star wholly in the common area, of one stack over another; the worst ratio's
// distance from 1.
double WorstFluxRatio(const Night& night, const CanvasFrame& canvas, const ImaPixels& stack, const SkyFigures& sky,
                      const ImaPixels& reference, const SkyFigures& referenceSky, int* starCount) {
  double worst = 0.0;
  *starCount = 0;
  for (const Star& star : night.stars) {
    if (star.peak < BrightPeak) continue;
    const double sx = star.x + canvas.originX;
    const double sy = star.y + canvas.originY;
    if (sx < canvas.firstX + 8 || sy < canvas.firstY + 8 || sx > canvas.endX - 8 || sy > canvas.endY - 8) continue;
    ++*starCount;
    for (int p = 0; p < 3; ++p) {
      double flux = 0.0;
      double referenceFlux = 0.0;
      for (std::int32_t y = static_cast<std::int32_t>(sy) - 7; y <= static_cast<std::int32_t>(sy) + 7; ++y) {
        for (std::int32_t x = static_cast<std::int32_t>(sx) - 7; x <= static_cast<std::int32_t>(sx) + 7; ++x) {
          if ((x - sx) * (x - sx) + (y - sy) * (y - sy) > 49.0) continue;
          flux += SampleAt(stack, p, x, y) - sky.level[p];
          referenceFlux += SampleAt(reference, p, x, y) - referenceSky.level[p];
        }
      }
      worst = std::max(worst, std::fabs(flux / referenceFlux - 1.0));
    }
  }
  return worst;
}

struct Figures {
  double plainWorst = 0.0;    // the damaged night's plain mean against the clean one, in stack noises
  double worst = 0.0;         // the rejection stack of the damaged night against the clean mean
  double worstSingle = 0.0;   // the same where one frame's damage alone fell
  double mean = 0.0;
  double noiseRatio = 0.0;    // clean sky: the rejection stack's noise over the plain mean's, worst plane
  double fluxError = 0.0;     // bright stars: the worst relative difference of a disc's flux
  int stars = 0;
  std::size_t damagedCells = 0;
};

// Each stack's own sky level taken off, so that a normalised stack compares
// with the plain mean.
Figures Measure(const Night& night, const ImaPixels& cleanMean, const ImaPixels& damagedMean,
                const ImaPixels& rejected, const ImaPixels& cleanRejected) {
  Figures figures;
  const CanvasFrame canvas = FrameOfCanvas(night);
  const auto sky = SkyCells(night, canvas);
  const SkyFigures meanSky = SkyOf(cleanMean, sky);
  const SkyFigures damagedSky = SkyOf(damagedMean, sky);
  const SkyFigures rejectedSky = SkyOf(rejected, sky);
  const SkyFigures cleanRejectedSky = SkyOf(cleanRejected, sky);
  const auto damaged = DamagedCells(night, canvas, cleanMean.width, cleanMean.height);
  figures.damagedCells = damaged.size();
  double sum = 0.0;
  for (const auto& [x, y, frames] : damaged) {
    for (int p = 0; p < 3; ++p) {
      const double truth = SampleAt(cleanMean, p, x, y) - meanSky.level[p];
      const double plain = (SampleAt(damagedMean, p, x, y) - damagedSky.level[p] - truth) / meanSky.noise[p];
      const double deviation =
          std::fabs(SampleAt(rejected, p, x, y) - rejectedSky.level[p] - truth) / meanSky.noise[p];
      figures.plainWorst = std::max(figures.plainWorst, std::fabs(plain));
      figures.worst = std::max(figures.worst, deviation);
      if (frames == 1) figures.worstSingle = std::max(figures.worstSingle, deviation);
      sum += deviation;
    }
  }
  figures.mean = damaged.empty() ? 0.0 : sum / (3.0 * static_cast<double>(damaged.size()));
  for (int p = 0; p < 3; ++p) {
    figures.noiseRatio = std::max(figures.noiseRatio, cleanRejectedSky.noise[p] / meanSky.noise[p]);
  }
  figures.fluxError = WorstFluxRatio(night, canvas, cleanRejected, cleanRejectedSky, cleanMean, meanSky, &figures.stars);
  return figures;
}

void PrintFigures(const char* what, const Figures& figures) {
  std::printf(
      "%s: %zu damaged cells; plain mean off by up to %.1f stack noises; rejection: worst %.2f (%.2f where one "
      "frame was damaged), mean %.3f; "
      "clean-sky noise ratio %.4f; bright-star flux within %.4f (%d stars)\n",
      what, figures.damagedCells, figures.plainWorst, figures.worst, figures.worstSingle, figures.mean, figures.noiseRatio,
      figures.fluxError, figures.stars);
}

// Within 0.3 stack noises of the clean mean on average over the damaged
// cells, clean-sky noise at most 3 % above the plain mean's, bright stars'
// flux within 1 %. The worst cells: a hit on a bright star's core, where the
// other 19 frames' mean differs from all 20 by the hit frame's own seeing
// (up to 6.5 noises, 6.6 with winsorized clipping, whose spread from clamped
// values also leaves out a few of the core's other samples); where the trail
// crosses a hit, two frames far off at one cell, the estimate leaves both out.
void ExpectWithinLimits(const Figures& figures) {
  EXPECT_GT(figures.plainWorst, 20.0);
  EXPECT_LE(figures.worstSingle, 6.7);
  EXPECT_LE(figures.worst, 6.7);
  EXPECT_LE(figures.mean, 0.3);
  EXPECT_LE(figures.noiseRatio, 1.03);
  EXPECT_LE(figures.fluxError, 0.01);
  EXPECT_GT(figures.stars, 5);
}

Figures MeasureNight(RejectionTest* test, const NightRecipe& recipe, const std::vector<std::string>& options) {
  const Night night = MakeNight(recipe);
  test->WriteNight(night, false);
  const ImaPixels cleanMean = test->StackOf({}, "clean_mean.ima");
  const ImaPixels cleanRejected = test->StackOf(options, "clean_rejected.ima");
  test->WriteNight(night, true);
  const ImaPixels damagedMean = test->StackOf({}, "damaged_mean.ima");
  const ImaPixels rejected = test->StackOf(options, "rejected.ima");
  return Measure(night, cleanMean, damagedMean, rejected, cleanRejected);
}

TEST_F(RejectionTest, TrailAndHitsLeaveTheStackWithinItsNoise) {
  const struct {
    const char* what;
    std::vector<std::string> options;
    double skyRise;
  } cases[] = {
      {"winsorized", {"--rejection", "winsorized"}, 0.0},
      {"sigma", {"--rejection", "sigma"}, 0.0},
      {"winsorized, sky rising 30 %", {"--rejection", "winsorized"}, 0.3},
      {"sigma, sky rising 30 %", {"--rejection", "sigma"}, 0.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NightRecipe recipe;
    recipe.skyRise = c.skyRise;
    const Figures figures = MeasureNight(this, recipe, c.options);
    PrintFigures(c.what, figures);
    ExpectWithinLimits(figures);
  }
}

TEST_F(RejectionTest, RefusedValuesGiveTheUsageTextAndOneLine) {
  NightRecipe recipe;
  recipe.frames = 8;
  WriteNight(MakeNight(recipe), false);
  const struct {
    std::vector<std::string> options;
    const char* errors;
  } cases[] = {
      {{"--rejection", "median"},
       "lumsum : --rejection attend sigma, winsorized, linear, percentile, esd, minmax ou none, pas « median »\n"},
      {{"--kappa", "0"}, "lumsum : --kappa attend un nombre positif (jusqu'à 1000), pas « 0 »\n"},
      {{"--kappa", "-2"}, "lumsum : --kappa attend un nombre positif (jusqu'à 1000), pas « -2 »\n"},
      {{"--kappa", "3x"}, "lumsum : --kappa attend un nombre positif (jusqu'à 1000), pas « 3x »\n"},
      {{"--kappa-low", "0"}, "lumsum : --kappa-low attend un nombre positif (jusqu'à 1000), pas « 0 »\n"},
      {{"--kappa-high", "1001"}, "lumsum : --kappa-high attend un nombre positif (jusqu'à 1000), pas « 1001 »\n"},
      {{"--percentile-low", "1.5"}, "lumsum : --percentile-low attend une part entre 0 et 1, pas « 1.5 »\n"},
      {{"--esd-outliers", "0"}, "lumsum : --esd-outliers attend une part entre 0 et 1, pas « 0 »\n"},
      {{"--esd-significance", "1"}, "lumsum : --esd-significance attend une part entre 0 et 1, pas « 1 »\n"},
      {{"--memory", "0"}, "lumsum : --memory attend un nombre entier de Mio de 1 à 1048576, pas « 0 »\n"},
      {{"--memory", "12.5"}, "lumsum : --memory attend un nombre entier de Mio de 1 à 1048576, pas « 12.5 »\n"},
      {{"--minmax", "1.5"}, "lumsum : --minmax attend un nombre entier d'images de 1 à 1000, pas « 1.5 »\n"},
      {{"--minmax", "1001"}, "lumsum : --minmax attend un nombre entier d'images de 1 à 1000, pas « 1001 »\n"},
      {{"--rejection", "minmax", "--minmax", "4"},
       "lumsum : --minmax 4 écarterait les 8 images en chaque pixel : il n'en resterait aucune\n"},
      {{"--normalise", "median"}, "lumsum : --normalise attend none, offset ou scale, pas « median »\n"},
      {{"--weights", "snr"}, "lumsum : --weights attend none ou noise, pas « snr »\n"},
      {{"--kappa"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options[0] + (c.options.size() > 1 ? " " + c.options[1] : ""));
    std::vector<std::string> arguments = c.options;
    for (const char* argument : {"ListeImage.txt", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt", "50", "200",
                                 "stack.ima"}) {
      arguments.push_back(argument);
    }
    const RunResult run = Lumsum(arguments);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.output, UsageText);
    if (c.errors != nullptr) {
      EXPECT_EQ(run.errors, c.errors);
    }
    EXPECT_FALSE(FileExists(PathOf("stack.ima")));
  }
}

// Without the options, or with them set to none, the stack is the plain
// mean's byte for byte; below a method's fewest frames (3 for sigma)
// rejection is skipped with a warning.
TEST_F(RejectionTest, NoneAndTooFewFramesGiveThePlainMean) {
  NightRecipe recipe;
  recipe.frames = 2;
  WriteNight(MakeNight(recipe), true);
  StackOf({}, "plain.ima");
  const Bytes plain = FileBytes("plain.ima");
  StackOf({"--rejection", "none", "--normalise", "none", "--weights", "none"}, "none.ima");
  EXPECT_EQ(FileBytes("none.ima"), plain);
  const RunResult run = Lumsum({"--rejection", "sigma", "--normalise", "none", "ListeImage.txt", "OffSetImage.txt",
                                "ListeDark.txt", "OffSetDark.txt", "50", "200", "-d", "few.ima"});
  ExpectCompletedRun(run,
                     "attention : --rejection sigma : 2 images seulement ; il en faut au moins 3 pour estimer la "
                     "dispersion : la pile est la moyenne sans réjection\n");
  EXPECT_EQ(FileBytes("few.ima"), plain);
  EXPECT_FALSE(FileExists(PathOf("rejet.ima")));
}

// An obstacle's shadow over the left fifth of two frames of ten (a dome's
// edge, dew: a tenth of the light passes) must not move those frames' level
// elsewhere: their backgrounds are measured without the shadowed samples, so
// the stack beyond the shadow is the clean night's to within its noise. A
// median over every sample, the shadow's among them, read their sky about
// 2 ADU low and lifted the whole of both frames by as much (the stack by
// 0.35 to 0.43 ADU).
TEST_F(RejectionTest, AShadowOverPartOfAFrameLeavesItsLevelElsewhere) {
  NightRecipe recipe;
  recipe.frames = 10;
  recipe.trailFrame = -1;
  recipe.hitFrames = 0;
  Night night = MakeNight(recipe);
  constexpr std::int32_t ShadowEnd = NightWidth / 5;
  for (const std::size_t k : {std::size_t{3}, std::size_t{4}}) {
    for (int p = 0; p < 3; ++p) {
      for (std::int32_t x = 0; x < ShadowEnd; ++x) {
        for (std::int32_t y = 0; y < NightHeight; ++y) ImaSample(&night.damaged[k], p, x, y) *= 0.1f;
      }
    }
  }
  for (const char* method : {"sigma", "winsorized"}) {
    SCOPED_TRACE(method);
    WriteNight(night, false);
    const ImaPixels clean = StackOf({"--rejection", method}, "clean.ima");
    WriteNight(night, true);
    const ImaPixels shadowed = StackOf({"--rejection", method}, "shadowed.ima");
    const CanvasFrame canvas = FrameOfCanvas(night);
    for (int p = 0; p < 3; ++p) {
      double difference = 0.0;
      std::int64_t cells = 0;
      // Beyond the shadow in every frame, whatever its shift.
      for (std::int32_t x = canvas.firstX + ShadowEnd + 12; x < canvas.endX; ++x) {
        for (std::int32_t y = canvas.firstY; y < canvas.endY; ++y) {
          difference += SampleAt(shadowed, p, x, y) - SampleAt(clean, p, x, y);
          ++cells;
        }
      }
      EXPECT_NEAR(difference / static_cast<double>(cells), 0.0, 0.05) << "plane " << p;
    }
  }
}

// The budget sizes the bands a night is stacked in, and nothing else: a
// budget of 1 MiB (bands of a few rows, and segments of a row below that)
// gives every method the bytes of the default budget; a budget that cannot
// hold 8 pixels of every frame is refused before anything is written, with
// the least budget that would do.
TEST_F(RejectionTest, TheBudgetMovesNoByteAndATooSmallOneIsRefused) {
  NightRecipe recipe;
  recipe.frames = 12;
  WriteNight(MakeNight(recipe), true);
  for (const char* method : {"sigma", "winsorized", "esd"}) {
    SCOPED_TRACE(method);
    StackOf({"--rejection", method}, "whole.ima");
    StackOf({"--rejection", method, "--memory", "1"}, "banded.ima");
    EXPECT_EQ(FileBytes("banded.ima"), FileBytes("whole.ima"));
  }
  std::string lights;
  std::string shifts;
  for (int k = 0; k < 20000; ++k) {
    lights += "light_0.ima\n";
    shifts += "0 0\n";
  }
  WriteText("ListeImage.txt", lights);
  WriteText("OffSetImage.txt", shifts);
  const RunResult run = Lumsum({"--rejection", "sigma", "--memory", "1", "ListeImage.txt", "OffSetImage.txt",
                                "ListeDark.txt", "OffSetDark.txt", "50", "200", "small.ima"});
  EXPECT_EQ(run.exitStatus, 255);
  const std::string start = "Mémoire insuffisante pour écarter les aberrants de 20000 images : il faut au moins ";
  EXPECT_EQ(run.output.substr(0, start.size()), start) << run.output;
  EXPECT_NE(run.output.find(" Mio (--memory)\n"), std::string::npos) << run.output;
  EXPECT_EQ(run.errors, "");
  EXPECT_FALSE(FileExists(PathOf("small.ima")));
}

// A night of more lights than the process may hold open is read again for
// each band, as a list streamed a few frames at a time, and gives the bytes
// of the night with every light open at once: the lights listed 10 times
// over (120 frames), under a limit of 100 open files and without one.
TEST_F(RejectionTest, MoreLightsThanMayStayOpenGiveTheSameBytes) {
  NightRecipe recipe;
  recipe.frames = 12;
  WriteNight(MakeNight(recipe), true);
  const std::string lights = FileText(PathOf("ListeImage.txt"));
  const std::string shifts = FileText(PathOf("OffSetImage.txt"));
  std::string repeatedLights;
  std::string repeatedShifts;
  for (int k = 0; k < 10; ++k) {
    repeatedLights += lights;
    repeatedShifts += shifts;
  }
  WriteText("ListeImage.txt", repeatedLights);
  WriteText("OffSetImage.txt", repeatedShifts);
  rlimit unlimited{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &unlimited), 0);
  if (unlimited.rlim_cur < 120u + 64u) GTEST_SKIP() << "the process may not hold every light open at once";
  StackOf({"--rejection", "sigma"}, "open.ima");
  rlimit limited = unlimited;
  limited.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limited), 0);
  StackOf({"--rejection", "sigma"}, "streamed.ima");
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &unlimited), 0);
  EXPECT_EQ(FileBytes("streamed.ima"), FileBytes("open.ima"));
}

// Every method and option completes; rejet.ima holds, plane by plane, the
// weight left out, nothing on most of the sky, and the rejected and kept
// weights add up to the plain mean's in every plane.
TEST_F(RejectionTest, EveryMethodWritesItsRejectedWeights) {
  NightRecipe recipe;
  recipe.frames = 12;
  WriteNight(MakeNight(recipe), true);
  StackOf({}, "plain.ima");
  Lumsum({"ListeImage.txt", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt", "50", "200", "-d", "plain.ima"});
  const ImaPixels plainWeights = ReadImaFile("nbmoy.ima");
  const std::vector<std::vector<std::string>> optionSets = {
      {"--rejection", "sigma", "--kappa", "2.5"},
      {"--rejection", "winsorized", "--normalise", "scale", "--weights", "noise"},
      {"--rejection", "minmax", "--minmax", "2"},
      {"--rejection", "linear"},
      {"--rejection", "percentile", "--percentile-low", "0.5", "--percentile-high", "0.5"},
      {"--rejection", "esd"},
      {"--rejection", "sigma", "--kappa-low", "4", "--kappa-high", "2.5", "--memory", "1"},
  };
  for (const auto& options : optionSets) {
    SCOPED_TRACE(options[1]);
    std::vector<std::string> arguments = options;
    for (const char* argument : {"ListeImage.txt", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt", "50", "200",
                                 "-d", "stack.ima"}) {
      arguments.push_back(argument);
    }
    ExpectCompletedRun(Lumsum(arguments), "");
    const ImaPixels weights = ReadImaFile("nbmoy.ima");
    const ImaPixels rejected = ReadImaFile("rejet.ima");
    ASSERT_EQ(rejected.width, plainWeights.width);
    const bool weighted = std::find(options.begin(), options.end(), "noise") != options.end();
    std::int64_t quiet = 0;
    for (std::int32_t y = 0; y < rejected.height; ++y) {
      for (std::int32_t x = 0; x < rejected.width; ++x) {
        if (SampleAt(rejected, 0, x, y) == 0.0f) ++quiet;
        for (int p = 0; p < 3 && !weighted; ++p) {
          EXPECT_NEAR(SampleAt(rejected, p, x, y) + SampleAt(weights, p, x, y), SampleAt(plainWeights, p, x, y),
                      1e-4);
        }
      }
    }
    if (options[1] != "minmax") {
      EXPECT_GT(quiet, static_cast<std::int64_t>(rejected.width) * rejected.height / 2);
    }
  }
}

// A meridian flip: every other frame stored turned by a half turn, listed at
// 180 degrees (or -180) with the same shift, stacks byte for byte as the
// night of unturned frames does, with rejection, its rejected weights and
// noise weights too (no darks: a turned frame's hot pixels would lie
// elsewhere on the sensor).
ImaPixels HalfTurned(const ImaPixels& image) {
  ImaPixels turned = MakeImaPixels(image.width, image.height);
  for (int p = 0; p < 3; ++p) {
    for (std::int32_t x = 0; x < image.width; ++x) {
      for (std::int32_t y = 0; y < image.height; ++y) {
        ImaSample(&turned, p, image.width - 1 - x, image.height - 1 - y) = SampleAt(image, p, x, y);
      }
    }
  }
  return turned;
}

TEST_F(RejectionTest, HalfTurnedFramesStackAsTheFramesUnturned) {
  NightRecipe recipe;
  recipe.frames = 12;
  const Night night = MakeNight(recipe);
  const std::vector<std::vector<std::string>> optionSets = {
      {},
      {"--rejection", "winsorized"},
      {"--rejection", "sigma", "--normalise", "scale", "--weights", "noise"},
      {"--rejection", "minmax", "--minmax", "2"},
  };
  const auto stackWith = [&](bool flipped) {
    std::string shifts;
    for (std::size_t k = 0; k < night.damaged.size(); ++k) {
      const bool turn = flipped && k % 2 == 1;
      WriteImage("light_" + std::to_string(k) + ".ima", turn ? HalfTurned(night.damaged[k]) : night.damaged[k]);
      char line[64];
      std::snprintf(line, sizeof line, "%.3f %.3f %s\n", night.dx[k], night.dy[k],
                    turn ? (k % 4 == 1 ? "180" : "-180") : "0");
      shifts += line;
    }
    WriteText("OffSetImage.txt", shifts);
    std::vector<Bytes> outputs;
    for (const auto& options : optionSets) {
      std::vector<std::string> arguments = {"--rotation"};
      arguments.insert(arguments.end(), options.begin(), options.end());
      for (const char* argument : {"ListeImage.txt", "OffSetImage.txt", "ListeDark.txt", "OffSetDark.txt", "50", "200",
                                   "-d", "stack.ima"}) {
        arguments.push_back(argument);
      }
      ExpectCompletedRun(Lumsum(arguments), "");
      outputs.push_back(FileBytes("stack.ima"));
      if (!options.empty()) outputs.push_back(FileBytes("rejet.ima"));
    }
    return outputs;
  };
  WriteNight(night, true);
  const std::vector<Bytes> unturned = stackWith(false);
  const std::vector<Bytes> turned = stackWith(true);
  ASSERT_EQ(turned.size(), unturned.size());
  for (std::size_t k = 0; k < turned.size(); ++k) EXPECT_TRUE(turned[k] == unturned[k]) << "output " << k;
  // The stacks differ from one another: rejection took place.
  EXPECT_FALSE(unturned[0] == unturned[1]);
}

// Turned frames are judged sample by sample as unturned ones are: the night
// above, every other frame listed turned by a ten-thousandth of a degree
// (which moves no pixel by a thousandth of one), stacks with rejection as
// its unturned self does, where the mean of the same turned frames keeps
// the trail and the hits.
TEST_F(RejectionTest, TurnedFramesAreJudgedAsTheUnturnedOnes) {
  NightRecipe recipe;
  const Night night = MakeNight(recipe);
  WriteNight(night, true);
  const ImaPixels unturned = StackOf({"--rejection", "winsorized"}, "unturned.ima");
  std::string shifts;
  for (std::size_t k = 0; k < night.damaged.size(); ++k) {
    char line[64];
    std::snprintf(line, sizeof line, "%.3f %.3f %s\n", night.dx[k], night.dy[k], k % 2 == 1 ? "0.0001" : "0");
    shifts += line;
  }
  WriteText("OffSetImage.txt", shifts);
  const ImaPixels turned = StackOf({"--rotation", "--rejection", "winsorized"}, "turned.ima");
  const ImaPixels turnedMean = StackOf({"--rotation"}, "turned_mean.ima");
  ASSERT_EQ(turned.width, unturned.width);
  ASSERT_EQ(turned.height, unturned.height);
  std::int64_t damaged = 0;
  double meanLeft = 0.0;
  double rejectionLeft = 0.0;
  std::int64_t apart = 0;
  for (std::size_t n = 0; n < turned.samples.size(); ++n) {
    const double reference = unturned.samples[n];
    if (std::fabs(turned.samples[n] - reference) > 0.5) ++apart;
    if (std::fabs(turnedMean.samples[n] - reference) < 3.0) continue;
    ++damaged;
    meanLeft += std::fabs(turnedMean.samples[n] - reference);
    rejectionLeft += std::fabs(turned.samples[n] - reference);
  }
  ASSERT_GT(damaged, 100);
  EXPECT_GT(meanLeft / damaged, 5.0);
  EXPECT_LT(rejectionLeft / damaged, 0.3);
  EXPECT_LT(apart, static_cast<std::int64_t>(turned.samples.size() / 1000));
}

}  // namespace
