// skymeasure: what the demonstration prints about its stack.
//   skymeasure report DIR           figures for DIR/stack.ima against DIR/truth.txt
//   skymeasure stretch IMAGE [REF]  two mapping values for the converter
//   skymeasure registration DIR SHIFTS [KEPT]
//                                   measured shifts against DIR/truth.txt
//   skymeasure flatness DIR STACK   how flat the stack's sky is, and its colour
//   skymeasure outliers DIR STACK CLEAN
//                                   what a stack keeps of the trails and hits
//                                   that the stack of the clean night lacks
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <fstream>
#include <vector>

#include "tool_messages.h"
#include "sky_measure.h"
#include "sky_registration.h"

namespace {

const char* const UsageText =
    "usage: skymeasure report DIR\n"
    "       skymeasure stretch IMAGE.ima [REFERENCE.ima]\n"
    "       skymeasure registration DIR SHIFTS.txt [KEPT.txt]\n"
    "       skymeasure flatness DIR STACK.ima\n"
    "       skymeasure outliers DIR STACK.ima CLEAN.ima\n";
const char* const MessageBadCommand = "skymeasure: unknown command %s\n";
const char* const MessageBadTruth = "skymeasure: %s is not a truth file written by skygen\n";
const char* const MessageBadShifts = "skymeasure: %s does not pair with the lights of the truth\n";
const char* const MessageWrongCanvas = "skymeasure: %s is not of the sample's canvas size\n";
const char* const MessageNoSky = "skymeasure: %s shows too little clear sky to measure\n";

constexpr std::size_t BrightStarCount = 10;
constexpr std::int32_t NoiseBinSide = 4;

std::string InFolder(const std::string& folder, const char* name) {
  return (std::filesystem::path(folder) / name).string();
}

void LoadImage(const std::string& path, SkyImage* image) {
  if (!std::filesystem::exists(path)) EndWithFailure(FileError::NotFound, path.c_str());
  if (!ReadImaFile(path, image)) EndWithFailure(FileError::Truncated, path.c_str());
}

void LoadCanvasImage(const std::string& path, const SkyTruth& truth, SkyImage* image) {
  LoadImage(path, image);
  if (image->width != truth.canvasWidth || image->height != truth.canvasHeight) {
    EndWithMessage(MessageWrongCanvas, path.c_str());
  }
}

// The reference frame stacked alone, on a canvas of its own size: placed
// where the night's canvas holds it, every other cell 0 as the stacker
// leaves a cell that nothing reached.
void LoadReferenceOnCanvas(const std::string& path, const SkyTruth& truth, SkyImage* canvas) {
  SkyImage frame;
  LoadImage(path, &frame);
  if (frame.width != truth.frameWidth || frame.height != truth.frameHeight) {
    EndWithMessage(MessageWrongCanvas, path.c_str());
  }
  MakeSkyImage(truth.canvasWidth, truth.canvasHeight, canvas);
  for (int p = 0; p < 3; ++p) {
    for (std::int32_t x = 0; x < frame.width; ++x) {
      for (std::int32_t y = 0; y < frame.height; ++y) {
        canvas->samples[SkyIndex(*canvas, p, x - truth.minShiftX, y - truth.minShiftY)] = SkySample(frame, p, x, y);
      }
    }
  }
}

void LoadTruth(const std::string& folder, SkyTruth* truth) {
  std::string truthPath = InFolder(folder, "truth.txt");
  if (!std::filesystem::exists(truthPath)) EndWithFailure(FileError::NotFound, truthPath.c_str());
  if (!ReadSkyTruth(truthPath, truth)) EndWithMessage(MessageBadTruth, truthPath.c_str());
}

void PrintNoise(const SkyTruth& truth, const SkyImage& stack, const SkyImage& single) {
  std::vector<std::uint8_t> usable;
  MarkBackgroundCells(truth, &usable);
  double singleSigma[SkyPlanes];
  double stackSigma[SkyPlanes];
  if (!MeasureBackgroundNoise(single, truth, usable, singleSigma) ||
      !MeasureBackgroundNoise(stack, truth, usable, stackSigma)) {
    std::printf("Background noise: too little clear background to measure\n");
    return;
  }
  NoisePrediction prediction;
  PredictBackgroundNoise(truth, usable, &prediction);
  double lights = static_cast<double>(truth.lights.size());
  std::printf("Background noise, ADU (robust, star-free background)   blue    green   red\n");
  std::printf("  one dark-subtracted frame, measured              %7.3f %7.3f %7.3f\n", singleSigma[0], singleSigma[1],
              singleSigma[2]);
  std::printf("  one dark-subtracted frame, sensor model          %7.3f %7.3f %7.3f\n", prediction.singleSigma[0],
              prediction.singleSigma[1], prediction.singleSigma[2]);
  std::printf("  stack of %3.0f frames, measured                    %7.3f %7.3f %7.3f\n", lights, stackSigma[0],
              stackSigma[1], stackSigma[2]);
  std::printf("  ratio stack / one frame, measured                %7.3f %7.3f %7.3f\n", stackSigma[0] / singleSigma[0],
              stackSigma[1] / singleSigma[1], stackSigma[2] / singleSigma[2]);
  std::printf("  1/sqrt(N) for N = %.0f frames                      %7.3f\n", lights, 1.0 / std::sqrt(lights));
  std::printf("  expected with bilinear sharing (x %.3f)          %7.3f %7.3f %7.3f\n", prediction.sharingFactor[1],
              prediction.sharingFactor[0] / std::sqrt(lights), prediction.sharingFactor[1] / std::sqrt(lights),
              prediction.sharingFactor[2] / std::sqrt(lights));
  std::printf("  measured ratio / expected ratio                  %7.3f %7.3f %7.3f\n",
              stackSigma[0] / singleSigma[0] / (prediction.sharingFactor[0] / std::sqrt(lights)),
              stackSigma[1] / singleSigma[1] / (prediction.sharingFactor[1] / std::sqrt(lights)),
              stackSigma[2] / singleSigma[2] / (prediction.sharingFactor[2] / std::sqrt(lights)));
  std::printf(
      "  (bilinear sharing makes neighbouring cells share samples, so one cell's noise falls\n"
      "   below 1/sqrt(N); the factor follows from the listed fractions)\n");
  double singleBinned[SkyPlanes];
  double stackBinned[SkyPlanes];
  if (MeasureBinnedNoise(single, truth, usable, NoiseBinSide, singleBinned) &&
      MeasureBinnedNoise(stack, truth, usable, NoiseBinSide, stackBinned)) {
    std::printf("  over %d x %d pixel areas, ratio stack / one frame %7.3f %7.3f %7.3f   (1/sqrt(N) %.3f)\n",
                NoiseBinSide, NoiseBinSide, stackBinned[0] / singleBinned[0], stackBinned[1] / singleBinned[1],
                stackBinned[2] / singleBinned[2], 1.0 / std::sqrt(lights));
  }
}

void PrintLevels(const SkyTruth& truth, const SkyImage& stack) {
  std::vector<std::uint8_t> usable;
  MarkBackgroundCells(truth, &usable);
  double level[SkyPlanes];
  if (!MeasureBackgroundLevel(stack, truth, usable, level)) return;
  std::printf("Background level of the stack, ADU (bias %.0f and dark current gone)\n", truth.bias);
  std::printf("  measured                                         %7.3f %7.3f %7.3f\n", level[0], level[1], level[2]);
  std::printf("  sensor model: the sky alone                      %7.3f %7.3f %7.3f\n",
              ExpectedBackgroundLevel(truth, 0), ExpectedBackgroundLevel(truth, 1), ExpectedBackgroundLevel(truth, 2));
}

void PrintDefects(const SkyTruth& truth, const SkyImage& stack, const SkyImage& single, const SkyImage& mask,
                  const SkyImage& weights) {
  std::int32_t veryHot = 0;
  std::int32_t hot = 0;
  for (const SkyDefect& defect : truth.defects) {
    veryHot += defect.kind == DefectVeryHot ? 1 : 0;
    hot += defect.kind == DefectHot ? 1 : 0;
  }
  std::printf(
      "Defect pixels refused in every frame: %lld (sensor model: %d very hot pixels with their 7 x 3\n"
      "  blocks and %d hot pixels, %lld pixels; threshold %d, very hot level %d)\n",
      static_cast<long long>(CountRefusedCells(mask, truth.refuseLevel)), veryHot, hot,
      static_cast<long long>(ExpectedRefusedCells(truth)), truth.refuseLevel, truth.veryHotLevel);
  std::vector<std::uint8_t> usable;
  MarkBackgroundCells(truth, &usable);
  NoisePrediction prediction;
  PredictBackgroundNoise(truth, usable, &prediction);
  DefectResidue residue;
  MeasureDefectResidue(stack, weights, truth, prediction, &residue);
  std::printf(
      "Left at the refused defects: largest excess over the background %.2f sigma in %d cells;\n"
      "  refused cells that received light in the reference frame alone: %lld\n",
      residue.worstExcess, residue.checkedCells, static_cast<long long>(CountRefusedCellsWithSignal(single, truth)));
}

void PrintStars(const SkyTruth& truth, const SkyImage& stack) {
  std::vector<std::uint8_t> usable;
  MarkBackgroundCells(truth, &usable);
  NoisePrediction prediction;
  PredictBackgroundNoise(truth, usable, &prediction);
  std::vector<StarCentroid> centroids;
  MeasureBrightStars(stack, truth, prediction, BrightStarCount, &centroids);
  double worst = 0;
  double sum = 0;
  double expected = 0;
  for (const StarCentroid& centroid : centroids) {
    worst = std::max(worst, centroid.error);
    sum += centroid.error;
    expected = std::max(expected, centroid.expectedSigma);
  }
  std::printf(
      "Brightest clear stars: %zu found within %.3f pixel of their true canvas positions\n"
      "  (mean %.3f; the sensor model's noise of each coordinate is at most %.3f)\n",
      centroids.size(), worst, centroids.empty() ? 0.0 : sum / static_cast<double>(centroids.size()), expected);
}

void Report(const std::string& folder) {
  SkyTruth truth;
  LoadTruth(folder, &truth);
  SkyImage stack;
  SkyImage single;
  SkyImage mask;
  SkyImage weights;
  LoadCanvasImage(InFolder(folder, "stack.ima"), truth, &stack);
  LoadReferenceOnCanvas(InFolder(folder, "reference.ima"), truth, &single);
  LoadCanvasImage(InFolder(folder, "mask.ima"), truth, &mask);
  LoadCanvasImage(InFolder(folder, "nbmoy.ima"), truth, &weights);
  std::printf("Sample: %zu lights and %zu darks of %d x %d; canvas %d x %d as the shifts require\n",
              truth.lights.size(), truth.darks.size(), truth.frameWidth, truth.frameHeight, truth.canvasWidth,
              truth.canvasHeight);
  PrintNoise(truth, stack, single);
  PrintLevels(truth, stack);
  PrintDefects(truth, stack, single, mask, weights);
  PrintStars(truth, stack);
}

template <typename Value>
void ReadWords(const char* path, std::vector<Value>* values) {
  std::ifstream in(path);
  if (!in) EndWithFailure(FileError::NotFound, path);
  Value value;
  while (in >> value) values->push_back(value);
}

// Without a list of the lights kept, the shifts are the lights' in list order.
void ReportRegistration(const std::string& folder, const char* shiftsPath, const char* keptPath) {
  SkyTruth truth;
  LoadTruth(folder, &truth);
  std::vector<double> shifts;
  ReadWords(shiftsPath, &shifts);
  std::vector<std::string> names;
  if (keptPath != nullptr) {
    ReadWords(keptPath, &names);
  } else {
    for (std::size_t k = 0; k < truth.lights.size() && 2 * k < shifts.size(); ++k) names.push_back(truth.lights[k].name);
  }
  RegistrationFigures figures;
  if (!MeasureRegistration(truth, names, shifts, &figures)) EndWithMessage(MessageBadShifts, shiftsPath);
  ShiftBound reference;
  LightShiftBound(truth, truth.lights.size() > 1 ? 1 : 0, &reference);
  std::printf("Registration of %d lights after the reference (%d show the field as it is)\n", figures.lights,
              figures.registrable);
  std::printf("  given a shift                              %d of %d\n", figures.registered, figures.registrable);
  std::printf("  shifts given to lights that cannot have one %d\n", figures.wronglyGiven);
  if (figures.registered == 0) return;
  std::printf("  error per coordinate, RMS                  %.4f px\n", figures.rmsError);
  std::printf("  largest error of one light                 %.4f px (%s)\n", figures.largestError,
              figures.largestErrorLight.c_str());
  std::printf("  noise bound per coordinate, RMS            %.4f px (stars in both frames: %d for the second light)\n",
              figures.rmsBound, reference.stars);
  std::printf("  measured / bound                           %.2f\n", figures.rmsError / figures.rmsBound);
}

// One figure per line: a name, then its numbers, planes 0, 1, 2 in order.
void Flatness(const std::string& folder, const char* stackPath) {
  SkyTruth truth;
  LoadTruth(folder, &truth);
  SkyImage stack;
  LoadCanvasImage(stackPath, truth, &stack);
  FlatnessFigures figures;
  if (!MeasureFlatness(stack, truth, &figures)) EndWithMessage(MessageNoSky, stackPath);
  const double* level = figures.skyLevel;
  std::printf("blocks %d\n", figures.blocks);
  std::printf("sky_level %.4f %.4f %.4f\n", level[0], level[1], level[2]);
  std::printf("block_deviation_percent %.3f %.3f %.3f\n", figures.blockDeviation[0], figures.blockDeviation[1],
              figures.blockDeviation[2]);
  std::printf("column_deviation_percent %.3f %.3f %.3f\n", figures.columnDeviation[0], figures.columnDeviation[1],
              figures.columnDeviation[2]);
  std::printf("column_at %d %d %d\n", figures.worstColumn[0], figures.worstColumn[1], figures.worstColumn[2]);
  double truth0 = ExpectedBackgroundLevel(truth, 0);
  double truth1 = ExpectedBackgroundLevel(truth, 1);
  double truth2 = ExpectedBackgroundLevel(truth, 2);
  std::printf("colour_ratio_0_1 %.4f %.4f\n", level[0] / level[1], truth0 / truth1);
  std::printf("colour_ratio_2_1 %.4f %.4f\n", level[2] / level[1], truth2 / truth1);
}

void Outliers(const std::string& folder, const char* stackPath, const char* cleanPath) {
  SkyTruth truth;
  LoadTruth(folder, &truth);
  SkyImage stack;
  SkyImage clean;
  LoadCanvasImage(stackPath, truth, &stack);
  LoadCanvasImage(cleanPath, truth, &clean);
  OutlierFigures figures;
  if (!MeasureOutliers(stack, clean, truth, &figures)) EndWithMessage(MessageNoSky, cleanPath);
  std::printf("outlier_cells %lld\n", static_cast<long long>(figures.cells));
  std::printf("deviation_max_sigma %.3f\n", figures.largestDeviation);
  std::printf("deviation_mean_sigma %.3f\n", figures.meanDeviation);
  std::printf("clean_noise %.4f %.4f %.4f\n", figures.cleanNoise[0], figures.cleanNoise[1], figures.cleanNoise[2]);
  std::printf("noise_ratio %.4f %.4f %.4f\n", figures.noiseRatio[0], figures.noiseRatio[1], figures.noiseRatio[2]);
}

void Stretch(const char* imagePath, const char* referencePath) {
  SkyImage image;
  SkyImage reference;
  LoadImage(imagePath, &image);
  LoadImage(referencePath, &reference);
  double low = 0;
  double high = 0;
  ChooseDisplayRange(image, reference, &low, &high);
  std::printf("%.2f\n%.2f\n", low, high);
}

}  // namespace

int main(int argc, char** argv) {
  InstallOutOfMemoryExit();
  if (argc == 3 && std::strcmp(argv[1], "report") == 0) {
    Report(argv[2]);
    return 0;
  }
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "stretch") == 0) {
    Stretch(argv[2], argc == 4 ? argv[3] : argv[2]);
    return 0;
  }
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "registration") == 0) {
    ReportRegistration(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "flatness") == 0) {
    Flatness(argv[2], argv[3]);
    return 0;
  }
  if (argc == 5 && std::strcmp(argv[1], "outliers") == 0) {
    Outliers(argv[2], argv[3], argv[4]);
    return 0;
  }
  std::fputs(UsageText, stdout);
  EndWithMessage(MessageBadCommand, argc > 1 ? argv[1] : "");
}
