// skymeasure: what the demonstration prints about its stack.
//   skymeasure report DIR           figures for DIR/stack.ima against DIR/truth.txt
//   skymeasure stretch IMAGE [REF]  two mapping values for the converter
//   skymeasure registration DIR SHIFTS [KEPT]
//                                   measured shifts against DIR/truth.txt
//   skymeasure angles DIR SHIFTS [KEPT]
//                                   a rotation list's angles against the truth
//                                   and against the stars' noise, light by light
//   skymeasure flatness DIR STACK   how flat the stack's sky is, and its colour
//   skymeasure sharpness STACK      the median FWHM of a stack's brightest stars
//   skymeasure outliers DIR STACK CLEAN
//                                   what a stack keeps of the trails, hits and
//                                   occluders that the stack of the clean night lacks
//   skymeasure flux DIR STACK REFERENCE
//                                   the stars' aperture flux against another stack's
//   skymeasure refused NBMOY REJET  the share of the weight a rejection refused
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <fstream>
#include <sstream>
#include <vector>

#include "tool_messages.h"
#include "sky_flat_model.h"
#include "sky_measure.h"
#include "sky_registration.h"

namespace {

// Runs one command named by the first word, compares images or shift lists with what they should
// show, and prints the figures. Loading comes first and ends the program on a missing or unfit
// file, so the code behind it can use its data without further checks. Most commands then hand the
// data to a measuring function and only lay out its results; the star widths are worked out here
// in full. The report, the registration and the angles are laid out for a reader, while the other
// commands print short lines of bare figures. Commands share no state, and those that work without
// a truth accept images of any size.
const char* const UsageText =
    "usage: skymeasure report DIR\n"
    "       skymeasure stretch IMAGE.ima [REFERENCE.ima]\n"
    "       skymeasure registration DIR SHIFTS.txt [KEPT.txt]\n"
    "       skymeasure angles DIR SHIFTS.txt [KEPT.txt]\n"
    "       skymeasure flatness DIR STACK.ima\n"
    "       skymeasure outliers DIR STACK.ima CLEAN.ima\n"
    "       skymeasure sharpness STACK.ima\n"
    "       skymeasure flux DIR STACK.ima REFERENCE.ima\n"
    "       skymeasure refused NBMOY.ima REJET.ima\n";
const char* const MessageBadCommand = "skymeasure: unknown command %s\n";
const char* const MessageBadTruth = "skymeasure: %s is not a truth file written by skygen\n";
const char* const MessageBadShifts = "skymeasure: %s does not pair with the lights of the truth\n";
const char* const MessageNoAngles = "skymeasure: %s holds no angles (lines of \"dx dy angle\")\n";
const char* const MessageWrongCanvas = "skymeasure: %s is not of the sample's canvas size\n";
const char* const MessageNoSky = "skymeasure: %s shows too little clear sky to measure\n";
const char* const MessageNoWeight = "skymeasure: %s holds no weight, or not of the size of the kept weights\n";

constexpr std::size_t BrightStarCount = 10;
constexpr std::int32_t NoiseBinSide = 4;

std::string InFolder(const std::string& folder, const char* name) {
  return (std::filesystem::path(folder) / name).string();
}

// Existence is tested separately so that a wrong path and a damaged file give different messages;
// any failure to read an existing file is reported as a truncated one.
void LoadImage(const std::string& path, SkyImage* image) {
  if (!std::filesystem::exists(path)) EndWithFailure(FileError::NotFound, path.c_str());
  if (!ReadImaFile(path, image)) EndWithFailure(FileError::Truncated, path.c_str());
}

void LoadCanvasImage(const std::string& path, const SkyTruth& truth, SkyImage* image) {
  LoadImage(path, image);
  // The measurements use one cell index for the image and for the truth's canvas, so an image of
  // another size must stop here.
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
        // The smallest whole shift is at most 0, because the range of shifts includes 0, so
        // subtracting it never gives a negative cell. With a smallest shift of -6, frame column 0
        // lands in canvas column 6.
        canvas->samples[SkyIndex(*canvas, p, x - truth.minShiftX, y - truth.minShiftY)] = SkySample(frame, p, x, y);
      }
    }
  }
}

// Ends the program unless the whole truth was read, so callers can use it straight away.
void LoadTruth(const std::string& folder, SkyTruth* truth) {
  std::string truthPath = InFolder(folder, "truth.txt");
  if (!std::filesystem::exists(truthPath)) EndWithFailure(FileError::NotFound, truthPath.c_str());
  if (!ReadSkyTruth(truthPath, truth)) EndWithMessage(MessageBadTruth, truthPath.c_str());
}

// How the model of a night through the optics, or flat-fielded, is made.
void PrintOpticsNote(const SkyTruth& truth) {
  // The wording must follow the model used: a flat-fielded night is modelled after division by the
  // master flat, any other night with optics as the sensor recorded it.
  if (NightIsFlatFielded(truth)) {
    std::printf(
        "  (calibrated: dark-subtracted and divided by the master flat of %zu flats less %zu flat darks;\n"
        "   the sky and glow pass the optics' response, dark current and read noise do not, and the\n"
        "   flat's gain and own noise differ from pixel to pixel, so the sensor model is the robust\n"
        "   sigma of the mixture of every measured pixel's modelled noise, the measured estimator's)\n",
        truth.flats.size(), truth.flatDarks.size());
    return;
  }
  std::printf(
      "  (through vignetting and dust, not flat-fielded: pixels differ in level and noise, so the\n"
      "   sensor model is the robust sigma of the mixture of every measured pixel's modelled noise)\n");
}

// Measures one frame and the stack over the same cells, then sets the ratio of the two against the
// theory. Plain averaging of 24 frames gives 1/sqrt(24) = 0.204; if the sharing factor were 0.7,
// the expected ratio would be 0.143.
void PrintNoise(const SkyTruth& truth, const std::vector<std::uint8_t>& usable, const NoisePrediction& prediction,
                const SkyImage& stack, const SkyImage& single) {
  double singleSigma[SkyPlanes];
  double stackSigma[SkyPlanes];
  // If either image cannot be measured, no ratio can be formed, so the section ends with one line,
  // leaving out the model's figures too. The rest of the report still follows.
  if (!MeasureBackgroundNoise(single, truth, usable, singleSigma) ||
      !MeasureBackgroundNoise(stack, truth, usable, stackSigma)) {
    std::printf("Background noise: too little clear background to measure\n");
    return;
  }
  double lights = static_cast<double>(truth.lights.size());
  // Built once because the label column is padded to a fixed width below: the two wordings differ
  // in length, and the figures must still line up.
  std::string frame = NightIsFlatFielded(truth) ? "one calibrated frame" : "one dark-subtracted frame";
  std::printf("Background noise, ADU (robust, star-free background)   blue    green   red\n");
  if (prediction.optics) PrintOpticsNote(truth);
  std::printf("  %-49s%7.3f %7.3f %7.3f\n", (frame + ", measured").c_str(), singleSigma[0], singleSigma[1],
              singleSigma[2]);
  std::printf("  %-49s%7.3f %7.3f %7.3f\n", (frame + ", sensor model").c_str(), prediction.singleSigma[0],
              prediction.singleSigma[1], prediction.singleSigma[2]);
  std::printf("  stack of %3.0f frames, measured                    %7.3f %7.3f %7.3f\n", lights, stackSigma[0],
              stackSigma[1], stackSigma[2]);
  // Without optics the model for the stack shows only through the expected ratio further down.
  if (prediction.optics) {
    std::printf("  stack of %3.0f frames, sensor model                %7.3f %7.3f %7.3f\n", lights,
                prediction.stackSigma[0], prediction.stackSigma[1], prediction.stackSigma[2]);
  }
  std::printf("  ratio stack / one frame, measured                %7.3f %7.3f %7.3f\n", stackSigma[0] / singleSigma[0],
              stackSigma[1] / singleSigma[1], stackSigma[2] / singleSigma[2]);
  std::printf("  1/sqrt(N) for N = %.0f frames                      %7.3f\n", lights, 1.0 / std::sqrt(lights));
  // The factor in the label is that of plane 1 alone, while the three columns use the factor of
  // their own plane.
  std::printf("  expected with bilinear sharing (x %.3f)          %7.3f %7.3f %7.3f\n", prediction.sharingFactor[1],
              prediction.sharingFactor[0] / std::sqrt(lights), prediction.sharingFactor[1] / std::sqrt(lights),
              prediction.sharingFactor[2] / std::sqrt(lights));
  // Near 1 the stack is as quiet as the theory says; above 1 it is noisier. With 1.0 for the
  // stack, 6.0 for one frame and an expected ratio of 0.143, the figure is 0.167 / 0.143, about
  // 1.17.
  std::printf("  measured ratio / expected ratio                  %7.3f %7.3f %7.3f\n",
              stackSigma[0] / singleSigma[0] / (prediction.sharingFactor[0] / std::sqrt(lights)),
              stackSigma[1] / singleSigma[1] / (prediction.sharingFactor[1] / std::sqrt(lights)),
              stackSigma[2] / singleSigma[2] / (prediction.sharingFactor[2] / std::sqrt(lights)));
  std::printf(
      "  (bilinear sharing makes neighbouring cells share samples, so one cell's noise falls\n"
      "   below 1/sqrt(N); the factor follows from the listed fractions)\n");
  // Noise over wider areas is a check on the sharing: what neighbouring cells share mostly stays
  // within one area, so this ratio should come closer to the plain 1/sqrt(N) than the ratio of
  // single cells does.
  double singleBinned[SkyPlanes];
  double stackBinned[SkyPlanes];
  if (MeasureBinnedNoise(single, truth, usable, NoiseBinSide, singleBinned) &&
      MeasureBinnedNoise(stack, truth, usable, NoiseBinSide, stackBinned)) {
    std::printf("  over %d x %d pixel areas, ratio stack / one frame %7.3f %7.3f %7.3f   (1/sqrt(N) %.3f)\n",
                NoiseBinSide, NoiseBinSide, stackBinned[0] / singleBinned[0], stackBinned[1] / singleBinned[1],
                stackBinned[2] / singleBinned[2], 1.0 / std::sqrt(lights));
  }
}

void PrintLevels(const SkyTruth& truth, const std::vector<std::uint8_t>& usable, const NoisePrediction& prediction,
                 const SkyImage& stack) {
  double level[SkyPlanes];
  // Measured before the heading is printed, so a stack without enough clear background leaves no
  // heading with nothing under it.
  if (!MeasureBackgroundLevel(stack, truth, usable, level)) return;
  std::printf("Background level of the stack, ADU (bias %.0f and dark current gone)\n", truth.bias);
  std::printf("  measured                                         %7.3f %7.3f %7.3f\n", level[0], level[1], level[2]);
  // Three cases follow. Without optics the sky level itself is the expectation; with optics but no
  // flat the modelled median over the same pixels replaces it; with a flat that median also
  // carries the flat's normalisation, which is then printed.
  if (!prediction.optics) {
    std::printf("  sensor model: the sky alone                      %7.3f %7.3f %7.3f\n",
                ExpectedBackgroundLevel(truth, 0), ExpectedBackgroundLevel(truth, 1),
                ExpectedBackgroundLevel(truth, 2));
    return;
  }
  const double* model = prediction.stackLevel;
  if (!NightIsFlatFielded(truth)) {
    std::printf("  sensor model: the sky through the optics         %7.3f %7.3f %7.3f\n", model[0], model[1], model[2]);
    std::printf("    (the same median over the same pixels, each at its modelled level and noise)\n");
    return;
  }
  const double* scale = prediction.flatNormalisation;
  std::printf("  sensor model: the sky x the flat's normalisation %7.3f %7.3f %7.3f\n", model[0], model[1], model[2]);
  std::printf(
      "    (normalisation %.4f %.4f %.4f: the median response over the central third of the sensor,\n"
      "     by which the master flat is divided; the sky alone would be %.3f %.3f %.3f. The glow and\n"
      "     the lights' extra dark current come out as the flat scales them, and the model is the same\n"
      "     median over the same pixels, each at its modelled level and noise)\n",
      scale[0], scale[1], scale[2], ExpectedBackgroundLevel(truth, 0), ExpectedBackgroundLevel(truth, 1),
      ExpectedBackgroundLevel(truth, 2));
}

void PrintDefects(const SkyTruth& truth, const NoisePrediction& prediction, const SkyImage& stack,
                  const SkyImage& single, const SkyImage& mask, const SkyImage& weights) {
  std::int32_t veryHot = 0;
  std::int32_t hot = 0;
  // Warm pixels are left out because they are only subtracted, never refused, and so leave no mark
  // in the mask.
  for (const SkyDefect& defect : truth.defects) {
    veryHot += defect.kind == DefectVeryHot ? 1 : 0;
    hot += defect.kind == DefectHot ? 1 : 0;
  }
  if (!NightIsFlatFielded(truth)) {
    // The first number is counted in the mask image and the later one comes from the model, so the
    // two can be compared. The casts are needed because a 64-bit integer type is not long long on
    // every platform, and %lld demands exactly that.
    std::printf(
        "Defect pixels refused in every frame: %lld (sensor model: %d very hot pixels with their 7 x 3\n"
        "  blocks and %d hot pixels, %lld pixels; threshold %d, very hot level %d)\n",
        static_cast<long long>(CountRefusedCells(mask, truth.refuseLevel)), veryHot, hot,
        static_cast<long long>(ExpectedRefusedCells(truth)), truth.refuseLevel, truth.veryHotLevel);
  } else {
    // Once flats are used, the flat refuses photosites as well. They are counted apart from the
    // defects, and the dead column's are a part of that count, not an addition to it.
    std::int64_t flatRefused = 0;
    std::int64_t deadColumn = 0;
    CountFlatRefusedPhotosites(truth, &flatRefused, &deadColumn);
    std::printf(
        "Defect pixels refused in every frame: %lld (sensor model: %d very hot pixels with their 7 x 3\n"
        "  blocks, %d hot pixels and %lld photosites the flat refuses, %lld of them the dead column's:\n"
        "  %lld pixels; threshold %d, very hot level %d, flat floor %.1f)\n",
        static_cast<long long>(CountRefusedCells(mask, truth.refuseLevel)), veryHot, hot,
        static_cast<long long>(flatRefused), static_cast<long long>(deadColumn),
        static_cast<long long>(ExpectedRefusedCells(truth)), truth.refuseLevel, truth.veryHotLevel, FlatFloor);
  }
  // The mask shows what was refused; this shows whether anything of the defects still stands out
  // in the stack, in units of the background noise.
  DefectResidue residue;
  MeasureDefectResidue(stack, weights, truth, prediction, &residue);
  std::printf(
      "Left at the refused defects: largest excess over the background %.2f sigma in %d cells;\n"
      "  refused cells that received light in the reference frame alone: %lld\n",
      residue.worstExcess, residue.checkedCells, static_cast<long long>(CountRefusedCellsWithSignal(single, truth)));
}

void PrintStars(const SkyTruth& truth, const NoisePrediction& prediction, const SkyImage& stack) {
  std::vector<StarCentroid> centroids;
  MeasureBrightStars(stack, truth, prediction, BrightStarCount, &centroids);
  double worst = 0;
  double sum = 0;
  double expected = 0;
  // The largest error is set beside the largest expected noise and the mean is taken over the
  // stars found, which may be fewer than BrightStarCount.
  for (const StarCentroid& centroid : centroids) {
    worst = std::max(worst, centroid.error);
    sum += centroid.error;
    expected = std::max(expected, centroid.expectedSigma);
  }
  // With no star found the mean is printed as 0.0, which avoids dividing 0 by 0; the count of 0 in
  // the same line tells the reader so.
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
  // This image has the size of one frame, unlike the other three, so it goes through the loader
  // that places it on the canvas. After that the same cell index fits all four.
  LoadReferenceOnCanvas(InFolder(folder, "reference.ima"), truth, &single);
  LoadCanvasImage(InFolder(folder, "mask.ima"), truth, &mask);
  LoadCanvasImage(InFolder(folder, "nbmoy.ima"), truth, &weights);
  std::printf("Sample: %zu lights and %zu darks of %d x %d; canvas %d x %d as the shifts require\n",
              truth.lights.size(), truth.darks.size(), truth.frameWidth, truth.frameHeight, truth.canvasWidth,
              truth.canvasHeight);
  // The marked cells must exist before the prediction, which is made over them, and the same set
  // goes into the measurements. Using different cells for the two would compare different mixtures
  // of pixels.
  std::vector<std::uint8_t> usable;
  MarkBackgroundCells(truth, &usable);
  NoisePrediction prediction;
  PredictBackgroundNoise(truth, usable, &prediction);
  PrintNoise(truth, usable, prediction, stack, single);
  PrintLevels(truth, usable, prediction, stack);
  PrintDefects(truth, prediction, stack, single, mask, weights);
  PrintStars(truth, prediction, stack);
}

// Splits at white space, so line breaks are lost, and stops at the end of the file or at the first
// word that does not read as a Value. New values are added behind those already in the vector.
template <typename Value>
void ReadWords(const char* path, std::vector<Value>* values) {
  std::ifstream in(path);
  if (!in) EndWithFailure(FileError::NotFound, path);
  Value value;
  while (in >> value) values->push_back(value);
}

// 3 when the first line holding numbers holds three ("dx dy angle"), else 2.
std::size_t ValuesPerLine(const char* path) {
  // The file is read a second time, line by line, because ReadWords does not keep where a line
  // ended.
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::size_t count = 0;
    // The loop has no body: it only counts the numbers at the start of the line. The count stays 0
    // for a blank line or one that begins with text, and such lines are passed over.
    for (double value = 0; words >> value;) ++count;
    if (count > 0) return count == 3 ? 3 : 2;
  }
  // Reached when no line starts with a number, as in an empty list.
  return 2;
}

// The shift list and the names of the lights it belongs to; without a list
// of the lights kept, the shifts are the lights' in list order.
void ReadShiftList(const SkyTruth& truth, const char* shiftsPath, const char* keptPath, std::vector<double>* shifts,
                   std::size_t* perLight, std::vector<std::string>* names) {
  ReadWords(shiftsPath, shifts);
  *perLight = ValuesPerLine(shiftsPath);
  if (keptPath != nullptr) {
    // The kept list is needed when lights were left out: without it, the shifts after a missing
    // light would be paired with the wrong names.
    ReadWords(keptPath, names);
  } else {
    // Names are added only as far as the list has values. With 24 lights and 46 numbers at 2 a
    // light, k runs from 0 to 22 and gives 23 names; a single number left over would still count
    // as one more light.
    for (std::size_t k = 0; k < truth.lights.size() && *perLight * k < shifts->size(); ++k) {
      names->push_back(truth.lights[k].name);
    }
  }
}

// A night's truth and a shift list of its lights, with the lights' names.
struct ListedShifts {
  SkyTruth truth;
  // The numbers lie one after another, so the values of light k start at perLight x k.
  std::vector<double> shifts;
  // 2 for lines of "dx dy", 3 when an angle follows.
  std::size_t perLight = 2;
  std::vector<std::string> names;
};

void LoadListedShifts(const std::string& folder, const char* shiftsPath, const char* keptPath, ListedShifts* listed) {
  LoadTruth(folder, &listed->truth);
  ReadShiftList(listed->truth, shiftsPath, keptPath, &listed->shifts, &listed->perLight, &listed->names);
}

void ReportRegistration(const std::string& folder, const char* shiftsPath, const char* keptPath) {
  ListedShifts listed;
  LoadListedShifts(folder, shiftsPath, keptPath, &listed);
  const SkyTruth& truth = listed.truth;
  const std::vector<double>& shifts = listed.shifts;
  const std::size_t perLight = listed.perLight;
  const std::vector<std::string>& names = listed.names;
  RegistrationFigures figures;
  // A list that cannot be matched with the truth's lights ends the program here, before any
  // heading is printed.
  if (!MeasureRegistration(truth, names, shifts, perLight, &figures)) EndWithMessage(MessageBadShifts, shiftsPath);
  ShiftBound reference;
  // Takes the light after the reference as the example, or the only light when there is just one.
  // Only its star count is used below; the printed bound is the RMS from the figures.
  LightShiftBound(truth, truth.lights.size() > 1 ? 1 : 0, &reference);
  std::printf("Registration of %d lights after the reference (%d show the field as it is)\n", figures.lights,
              figures.registrable);
  std::printf("  given a shift                              %d of %d\n", figures.registered, figures.registrable);
  std::printf("  shifts given to lights that cannot have one %d\n", figures.wronglyGiven);
  // The counts above are valid even when no light was given a shift, but the errors below would be
  // taken over nothing and the ratio would have no meaning.
  if (figures.registered == 0) return;
  std::printf("  error per coordinate, RMS                  %.4f px\n", figures.rmsError);
  std::printf("  largest error of one light                 %.4f px (%s)\n", figures.largestError,
              figures.largestErrorLight.c_str());
  std::printf("  noise bound per coordinate, RMS            %.4f px (stars in both frames: %d for the second light)\n",
              figures.rmsBound, reference.stars);
  std::printf("  measured / bound                           %.2f\n", figures.rmsError / figures.rmsBound);
  // Angle errors exist only for lists that give an angle, so a list of plain shifts ends with the
  // ratio.
  if (perLight == 3) {
    std::printf("  angle error, RMS                           %.5f degrees\n", figures.rmsAngleError);
    std::printf("  largest angle error of one light           %.5f degrees\n", figures.largestAngleError);
  }
}

const char* KindName(int kind) {
  if (kind == LightFlipped) return "flipped";
  if (kind == LightRotated) return "rotated";
  // Every kind other than flipped and rotated gets this name.
  return "field";
}

// Each light's angle error beside its noise bound, then their RMS, largest
// and mean, and the share of the bound that the reference's noise gives every
// light alike: the mean error of a night's lights stays within a few times
// that share's deviation when the angles err only by the stars' noise.
void ReportAngles(const std::string& folder, const char* shiftsPath, const char* keptPath) {
  ListedShifts listed;
  LoadListedShifts(folder, shiftsPath, keptPath, &listed);
  const SkyTruth& truth = listed.truth;
  const std::vector<double>& shifts = listed.shifts;
  const std::vector<std::string>& names = listed.names;
  // This command works on angles alone, so a list with two numbers a line is refused, unlike in
  // the registration report.
  if (listed.perLight != 3) EndWithMessage(MessageNoAngles, shiftsPath);
  std::vector<LightAngle> angles;
  if (!MeasureAngles(truth, names, shifts, &angles)) EndWithMessage(MessageBadShifts, shiftsPath);
  std::printf("Angles of %zu lights against the reference (degrees)\n", angles.size());
  std::printf("  %-24s %-8s %9s %10s %9s\n", "light", "kind", "true", "error", "bound");
  // Bounds are summed as variances, since variances average and deviations do not. Bounds of 0.003
  // and 0.004 degrees add up to 0.000025, half of which has the root 0.00354.
  double squares = 0, sum = 0, largest = 0, boundSquares = 0, shared = 0;
  std::size_t positive = 0;
  for (const LightAngle& light : angles) {
    std::printf("  %-24s %-8s %9.4f %+10.5f %9.5f\n", light.name.c_str(), KindName(light.kind), light.angle,
                light.error, std::sqrt(light.bound.variance));
    squares += light.error * light.error;
    sum += light.error;
    largest = std::max(largest, std::abs(light.error));
    boundSquares += light.bound.variance;
    shared += light.bound.shared;
    // Errors from noise alone should fall on both sides of zero about equally often, so this count
    // helps to tell a common offset from scatter. An error of exactly 0 is not counted.
    if (light.error > 0) ++positive;
  }
  // Without a light the figures below would divide by zero; only the table's head is printed.
  if (angles.empty()) return;
  const double count = static_cast<double>(angles.size());
  std::printf("  error, RMS                                 %.5f\n", std::sqrt(squares / count));
  std::printf("  largest error of one light                 %.5f\n", largest);
  std::printf("  mean error                                 %+.5f (%zu of %zu positive)\n", sum / count, positive,
              angles.size());
  std::printf("  noise bound, RMS                           %.5f\n", std::sqrt(boundSquares / count));
  // The ratio of the two RMS values: both would be divided by the same count, so it cancels out.
  std::printf("  measured / bound                           %.2f\n", std::sqrt(squares / boundSquares));
  // The part that does not shrink when the errors of many lights are averaged, because the same
  // noise of the reference is in all of them. The mean error should be judged against it.
  std::printf("  of the bound, shared through the reference %.5f\n", std::sqrt(shared / count));
}

// Stars' widths on any canvas, with no truth: the brightest isolated peaks
// of the planes' sum, each window wholly reached by the frames, and the
// FWHM of each from its second moment about its centroid within
// SharpnessRadius, over the median of a ring around it.
constexpr std::int32_t SharpnessRadius = 6;
// Serves three purposes: the outer radius of the background ring, the margin kept from the image's
// edge, and half the least distance between two measured stars.
constexpr std::int32_t SharpnessRing = 10;
constexpr std::size_t SharpnessStars = 30;

// Finds local peaks, takes them from the brightest down, and measures the width of those that
// stand alone until enough are found. The printed figure is the median, so a few odd widths, such
// as a galaxy's, move it little.
void Sharpness(const char* stackPath) {
  SkyImage stack;
  LoadImage(stackPath, &stack);
  // Has no bounds check; the margin in the peak search keeps every later use inside the image.
  auto sum = [&](std::int32_t x, std::int32_t y) {
    return SkySample(stack, 0, x, y) + SkySample(stack, 1, x, y) + SkySample(stack, 2, x, y);
  };
  struct Peak {
    float value;
    std::int32_t x;
    std::int32_t y;
  };
  std::vector<Peak> peaks;
  // A peak needs its whole window of 10 cells to either side, so an image with a side below 21
  // gives none.
  for (std::int32_t y = SharpnessRing; y < stack.height - SharpnessRing; ++y) {
    for (std::int32_t x = SharpnessRing; x < stack.width - SharpnessRing; ++x) {
      const float here = sum(x, y);
      bool highest = true;
      for (std::int32_t j = -2; j <= 2 && highest; ++j) {
        for (std::int32_t i = -2; i <= 2 && highest; ++i) {
          // An equal neighbour is enough to rule a cell out. A clipped star whose top is a flat
          // patch of equal values therefore gives no peak there, and its false width stays out of
          // the median.
          if ((i != 0 || j != 0) && sum(x + i, y + j) >= here) highest = false;
        }
      }
      if (highest) peaks.push_back(Peak{here, x, y});
    }
  }
  // Equal values are ordered by row, then by column. std::sort keeps no order among equals, so
  // without this the choice of stars could differ between libraries.
  std::sort(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) {
    return a.value > b.value || (a.value == b.value && (a.y < b.y || (a.y == b.y && a.x < b.x)));
  });
  std::vector<double> widths;
  std::vector<Peak> kept;
  for (const Peak& peak : peaks) {
    if (widths.size() >= SharpnessStars) break;
    bool crowded = false;
    // Compares with every brighter peak looked at so far, not just with those measured. At under
    // 20 cells the two windows could overlap and one star's light would enter the other's ring.
    for (const Peak& other : kept) crowded = crowded || std::hypot(other.x - peak.x, other.y - peak.y) < 2 * SharpnessRing;
    // Added before the tests below, so a peak that is itself passed over still keeps fainter peaks
    // near it from being measured in its light.
    kept.push_back(peak);
    std::vector<float> ring;
    bool reached = true;
    for (std::int32_t j = -SharpnessRing; j <= SharpnessRing; ++j) {
      for (std::int32_t i = -SharpnessRing; i <= SharpnessRing; ++i) {
        const float value = sum(peak.x + i, peak.y + j);
        // The stacker leaves 0 in a cell that no frame reached, so a single exact 0 in the square
        // marks the window as crossing the edge of the covered area.
        if (value == 0.0f) reached = false;
        const double r = std::hypot(i, j);
        // The ring covers distances above 7 and up to 10 cells, leaving a gap of one cell outside
        // the disc that is measured, so that less of the star's own light enters the background.
        if (r > SharpnessRadius + 1 && r <= SharpnessRing) ring.push_back(value);
      }
    }
    if (crowded || !reached) continue;
    // Only the middle element needs to be in place, so a full sort is not necessary. The median
    // ignores a few bright cells in the ring that a mean would follow.
    std::nth_element(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(ring.size() / 2), ring.end());
    const double background = ring[ring.size() / 2];
    double weight = 0, sx = 0, sy = 0;
    for (std::int32_t j = -SharpnessRadius; j <= SharpnessRadius; ++j) {
      for (std::int32_t i = -SharpnessRadius; i <= SharpnessRadius; ++i) {
        // Cuts the square to a disc, so the sums treat all directions alike. The second pass uses
        // the same cut, as the moment must be divided by the weight of exactly the same cells.
        if (std::hypot(i, j) > SharpnessRadius) continue;
        const double value = sum(peak.x + i, peak.y + j) - background;
        weight += value;
        sx += value * i;
        sy += value * j;
      }
    }
    // The centroid is an offset from the peak's cell. The weight can be zero or negative when the
    // ring is brighter than the disc; no test is needed yet, because the check after the second
    // pass drops such a peak, even if the division gave infinity or NaN.
    const double cx = sx / weight;
    const double cy = sy / weight;
    double moment = 0;
    for (std::int32_t j = -SharpnessRadius; j <= SharpnessRadius; ++j) {
      for (std::int32_t i = -SharpnessRadius; i <= SharpnessRadius; ++i) {
        if (std::hypot(i, j) > SharpnessRadius) continue;
        const double value = sum(peak.x + i, peak.y + j) - background;
        // Distances are taken from the centroid, not from the brightest cell: a star centred
        // between two cells would otherwise come out too wide.
        moment += value * ((i - cx) * (i - cx) + (j - cy) * (j - cy));
      }
    }
    // A peak in a hollow of the sky (a neighbour's halo in the ring) can leave
    // a moment or a weight that is not positive: that is no width.
    if (!(moment > 0 && weight > 0)) continue;
    // The moment adds up both axes, so for a round Gaussian it is 2 sigma^2 times the weight,
    // hence the 2. With a weight of 1000 and a moment of 8000, sigma is sqrt(8000 / 2000) = 2 and
    // the width 4.71 pixels.
    widths.push_back(FwhmPerSigma * std::sqrt(moment / (2.0 * weight)));
  }
  if (widths.empty()) EndWithMessage(MessageNoSky, stackPath);
  // For an even number this takes the upper of the two middle widths: with 30 of them, index 15 is
  // the 16th smallest.
  std::nth_element(widths.begin(), widths.begin() + static_cast<std::ptrdiff_t>(widths.size() / 2), widths.end());
  std::printf("stars %zu\nfwhm_median %.4f\n", widths.size(), widths[widths.size() / 2]);
}

// One figure per line: a name, then its numbers, planes 0, 1, 2 in order.
void Flatness(const std::string& folder, const char* stackPath) {
  SkyTruth truth;
  LoadTruth(folder, &truth);
  SkyImage stack;
  LoadCanvasImage(stackPath, truth, &stack);
  FlatnessFigures figures;
  // Fails when too little clear sky is left in the stack, in which case nothing is printed, so a
  // caller never sees a partial set of lines.
  if (!MeasureFlatness(stack, truth, &figures)) EndWithMessage(MessageNoSky, stackPath);
  const double* level = figures.skyLevel;
  std::printf("blocks %d\n", figures.blocks);
  std::printf("sky_level %.4f %.4f %.4f\n", level[0], level[1], level[2]);
  std::printf("block_deviation_percent %.3f %.3f %.3f\n", figures.blockDeviation[0], figures.blockDeviation[1],
              figures.blockDeviation[2]);
  std::printf("column_deviation_percent %.3f %.3f %.3f\n", figures.columnDeviation[0], figures.columnDeviation[1],
              figures.columnDeviation[2]);
  std::printf("column_at %d %d %d\n", figures.worstColumn[0], figures.worstColumn[1], figures.worstColumn[2]);
  // The levels of the sky alone, without the optics. Used only in ratios below, where a scale
  // common to the planes drops out.
  double truth0 = ExpectedBackgroundLevel(truth, 0);
  double truth1 = ExpectedBackgroundLevel(truth, 1);
  double truth2 = ExpectedBackgroundLevel(truth, 2);
  // The first number is measured and the second is the truth. Dividing by plane 1 removes the
  // overall brightness, so a tint left by the calibration shows as a difference between the two:
  // 0.80 against 0.75 means plane 0 is too strong.
  std::printf("colour_ratio_0_1 %.4f %.4f\n", level[0] / level[1], truth0 / truth1);
  std::printf("colour_ratio_2_1 %.4f %.4f\n", level[2] / level[1], truth2 / truth1);
}

void Outliers(const std::string& folder, const char* stackPath, const char* cleanPath) {
  SkyTruth truth;
  LoadTruth(folder, &truth);
  SkyImage stack;
  SkyImage clean;
  // Both stacks must fit the canvas of this one truth, since they are compared cell by cell. The
  // truth read here has to be that of the night with the outliers, because it lists where they
  // are.
  LoadCanvasImage(stackPath, truth, &stack);
  LoadCanvasImage(cleanPath, truth, &clean);
  OutlierFigures figures;
  // The message names the clean stack, from which the noise that the deviations are measured in is
  // taken.
  if (!MeasureOutliers(stack, clean, truth, &figures)) EndWithMessage(MessageNoSky, cleanPath);
  std::printf("outlier_cells %lld\n", static_cast<long long>(figures.cells));
  std::printf("deviation_max_sigma %.3f\n", figures.largestDeviation);
  std::printf("deviation_mean_sigma %.3f\n", figures.meanDeviation);
  std::printf("clean_noise %.4f %.4f %.4f\n", figures.cleanNoise[0], figures.cleanNoise[1], figures.cleanNoise[2]);
  std::printf("noise_ratio %.4f %.4f %.4f\n", figures.noiseRatio[0], figures.noiseRatio[1], figures.noiseRatio[2]);
  std::printf("deviation_max_sigma_sky %.3f\n", figures.largestSkyDeviation);
  std::printf("deviation_mean %.4f %.4f %.4f\n", figures.meanOffset[0], figures.meanOffset[1], figures.meanOffset[2]);
  std::printf("star_flux_stars %d\n", figures.starFlux.stars);
  std::printf("star_flux_max_percent %.3f\n", figures.starFlux.largestError);
  std::printf("star_flux_mean_percent %.3f\n", figures.starFlux.meanError);
  std::printf("deviation_mean_covered %.4f %.4f %.4f\n", figures.coveredOffset[0], figures.coveredOffset[1],
              figures.coveredOffset[2]);
  std::printf("deviation_mean_covered_sigma %.4f %.4f %.4f\n", figures.coveredOffsetSigma[0],
              figures.coveredOffsetSigma[1], figures.coveredOffsetSigma[2]);
}

void Flux(const std::string& folder, const char* stackPath, const char* referencePath) {
  SkyTruth truth;
  LoadTruth(folder, &truth);
  SkyImage stack;
  SkyImage reference;
  LoadCanvasImage(stackPath, truth, &stack);
  LoadCanvasImage(referencePath, truth, &reference);
  StarFluxFigures figures;
  MeasureStarFluxes(stack, reference, truth, nullptr, &figures);
  std::printf("flux_stars %d\n", figures.stars);
  std::printf("flux_max_percent %.3f\n", figures.largestError);
  std::printf("flux_mean_percent %.3f\n", figures.meanError);
  // The signed mean: errors of +2 and -2 percent give 0 here, so a value away from 0 points to a
  // loss or gain common to the stars.
  std::printf("flux_bias_percent %.3f\n", figures.meanSignedError);
}

void Refused(const char* keptPath, const char* rejectedPath) {
  SkyImage kept;
  SkyImage rejected;
  // No truth is loaded, so the images are not held to a canvas size; the measurement itself
  // refuses a pair whose sizes differ or that holds no weight.
  LoadImage(keptPath, &kept);
  LoadImage(rejectedPath, &rejected);
  RefusedShare share;
  if (!MeasureRefusedShare(kept, rejected, &share)) EndWithMessage(MessageNoWeight, rejectedPath);
  std::printf("refused_percent %.4f %.4f %.4f\n", share.plane[0], share.plane[1], share.plane[2]);
  std::printf("refused_percent_all %.4f\n", share.overall);
}

void Stretch(const char* imagePath, const char* referencePath) {
  SkyImage image;
  SkyImage reference;
  LoadImage(imagePath, &image);
  LoadImage(referencePath, &reference);
  double low = 0;
  double high = 0;
  ChooseDisplayRange(image, reference, &low, &high);
  // Two bare lines, the low value first, with no names: the output is meant to be taken over as
  // values for the converter, so their order matters.
  std::printf("%.2f\n%.2f\n", low, high);
}

}  // namespace

int main(int argc, char** argv) {
  InstallOutOfMemoryExit();
  // argc includes the program and the command, so 3 means one argument. A known command with the
  // wrong number of arguments matches none of these tests and ends at the bottom like an unknown
  // one.
  if (argc == 3 && std::strcmp(argv[1], "report") == 0) {
    Report(argv[2]);
    return 0;
  }
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "stretch") == 0) {
    // Without a reference the image takes that place itself and is simply loaded twice, so Stretch
    // needs no special case.
    Stretch(argv[2], argc == 4 ? argv[3] : argv[2]);
    return 0;
  }
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "registration") == 0) {
    // A null path tells ReadShiftList that no light was left out and that the names come from the
    // truth.
    ReportRegistration(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
    return 0;
  }
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "angles") == 0) {
    ReportAngles(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "flatness") == 0) {
    Flatness(argv[2], argv[3]);
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "sharpness") == 0) {
    Sharpness(argv[2]);
    return 0;
  }
  if (argc == 5 && std::strcmp(argv[1], "outliers") == 0) {
    Outliers(argv[2], argv[3], argv[4]);
    return 0;
  }
  if (argc == 5 && std::strcmp(argv[1], "flux") == 0) {
    Flux(argv[2], argv[3], argv[4]);
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "refused") == 0) {
    Refused(argv[2], argv[3]);
    return 0;
  }
  std::fputs(UsageText, stdout);
  // With no command at all argv[1] is null, which must not reach %s, so an empty text takes its
  // place.
  EndWithMessage(MessageBadCommand, argc > 1 ? argv[1] : "");
}
