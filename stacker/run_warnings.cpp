#include "run_warnings.h"

#include "list_warnings.h"
#include "pixel_arithmetic.h"
#include "robust_statistics.h"
#include "tool_warnings.h"

#include <cmath>
#include <cstdio>
#include <numeric>

static std::string Counted(std::int64_t count, const char* singular, const char* plural) {
  return std::to_string(count) + " " + (count > 1 ? plural : singular);
}

static std::string ShiftListEndWarning(const char* listName, const ShiftListEnd& end) {
  std::string text = std::string(listName) + ", ligne " + std::to_string(end.line) +
                     " : la lecture des décalages s'arrête ";
  if (end.byteOrderMark) {
    text += "à la marque d'ordre des octets (BOM) qui ouvre le fichier";
  } else {
    text += "à « " + end.stopText + " »";
    if (end.stopText != end.lineText) text += " (ligne « " + end.lineText + " »)";
  }
  text += " et ignore la suite du fichier";
  if (end.byteOrderMark) text += " ; enregistrez la liste sans BOM";
  if (end.decimalComma) text += " ; une virgule décimale ? Le séparateur décimal est le point";
  return text;
}

static std::string PairCountWarning(const char* shiftList, std::int64_t pairs, const char* imageList,
                                    std::int64_t images) {
  std::string text = std::string(shiftList) + " : " + Counted(pairs, "paire", "paires") + " de décalages pour " +
                     Counted(images, "image", "images") + " dans " + imageList;
  if (pairs < images) {
    text += " ; les images sans paire prennent la dernière paire lue (0 0 s'il n'y en a aucune)";
  } else {
    text += " ; les paires en trop ne servent à aucune image mais élargissent quand même le canevas";
  }
  return text;
}

std::vector<std::string> ListWarnings(const StackerArguments& arguments, const CanvasGeometry& geometry,
                                      const ListFindings& findings) {
  std::vector<std::string> warnings;
  if (geometry.lightImageCount == 0) {
    warnings.push_back(std::string(arguments.calibration.lightList) + " ne nomme aucune image : " + arguments.output +
                       " est une pile vide (que des zéros)");
  }
  if (findings.lightShiftsEnd.early) warnings.push_back(ShiftListEndWarning(arguments.calibration.lightShifts, findings.lightShiftsEnd));
  if (!arguments.calibration.lightRotations && findings.lightShiftsAllTriples) {
    warnings.push_back(std::string(arguments.calibration.lightShifts) +
                       " : chaque ligne porte trois nombres (dx dy angle ?) ; sans --rotation, ils sont lus deux par "
                       "deux comme des décalages ; une liste de lumalign --rotation demande lumsum --rotation");
  }
  if (findings.darkShiftsEnd.early) warnings.push_back(ShiftListEndWarning(arguments.calibration.darkShifts, findings.darkShiftsEnd));
  if (findings.lightPairs != geometry.lightImageCount) {
    warnings.push_back(
        PairCountWarning(arguments.calibration.lightShifts, findings.lightPairs, arguments.calibration.lightList, geometry.lightImageCount));
  }
  if (findings.darkPairs != geometry.darkImageCount) {
    warnings.push_back(
        PairCountWarning(arguments.calibration.darkShifts, findings.darkPairs, arguments.calibration.darkList, geometry.darkImageCount));
  }
  const std::string otherSize = OtherSizeWarning(findings);
  if (!otherSize.empty()) warnings.push_back(otherSize);
  const std::string ending = OtherEndingWarning(arguments.output, "lumsum", "une image IMA", {".ima"}, false);
  if (!ending.empty()) warnings.push_back(ending);
  if (arguments.rejection.method != EffectiveMethod(arguments.rejection, geometry.lightImageCount)) {
    warnings.push_back("--rejection " + std::string(RejectionMethodName(arguments.rejection.method)) + " : " +
                       std::to_string(geometry.lightImageCount) + (geometry.lightImageCount == 1 ? " image" : " images") +
                       " seulement ; il en faut au moins " + std::to_string(FewestFramesJudged(arguments.rejection)) +
                       " pour estimer la dispersion : la pile est la moyenne sans réjection");
  }
  return warnings;
}

static std::int64_t Total(const std::vector<std::int64_t>& perThread) {
  return std::accumulate(perThread.begin(), perThread.end(), std::int64_t{0});
}

// The median of the values that are not NaN; NaN when there is none, which
// the warning then prints as it is.
static double MedianOfNumbers(std::vector<float> values) {
  std::erase_if(values, [](float v) { return std::isnan(v); });
  return MedianOf(values.data(), values.size());
}

static std::string PercentText(double share) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f %%", share * 100.0);
  return text;
}

static std::string LevelText(double level) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", level);
  return text;
}

// The highest of each grid pixel's three levels.
static std::vector<float> HighestMaskLevels(const SweepChecks& checks) {
  std::vector<float> highest(checks.maskLevels.size() / PlaneCount);
  for (std::size_t i = 0; i < highest.size(); ++i) {
    const float* cell = checks.maskLevels.data() + i * PlaneCount;
    highest[i] = std::fmax(cell[0], std::fmax(cell[1], cell[2]));
  }
  return highest;
}

// The mean dark level of the sampled pixels that the threshold lets in (0 without any).
static double AcceptedDarkMean(std::int32_t threshold, const SweepChecks& checks) {
  double sum = 0.0;
  std::int64_t count = 0;
  for (std::size_t i = 0; i + PlaneCount <= checks.maskLevels.size(); i += PlaneCount) {
    const float* cell = checks.maskLevels.data() + i;
    if (!PixelAccepted(cell[0], cell[1], cell[2], threshold)) continue;
    sum += (static_cast<double>(cell[0]) + cell[1] + cell[2]) / PlaneCount;
    ++count;
  }
  return count > 0 ? sum / static_cast<double>(count) : 0.0;
}

// The mean over the sampled rows of the lights less the master dark, per
// plane and unit of weight; false when no weight reached those rows.
static bool MeanLightLessDark(const SweepChecks& checks, double* mean) {
  double sum = 0.0;
  double weight = 0.0;
  for (std::size_t k = 0; k < checks.stackSums.size(); ++k) {
    sum += checks.stackSums[k];
    weight += checks.weightSums[k];
  }
  if (!(weight > 0.0)) return false;
  *mean = sum / (PlaneCount * weight);
  return true;
}

std::vector<std::string> PassWarnings(const StackerArguments& arguments, const CanvasGeometry& geometry,
                                      const SweepChecks& checks) {
  std::vector<std::string> warnings;
  if (checks.gridRows == 0) return warnings;
  const double areaPixels = static_cast<double>(checks.area.endColumn - checks.area.firstColumn) *
                            static_cast<double>(checks.area.endRow - checks.area.firstRow);
  const double veryHotShare = static_cast<double>(Total(checks.veryHotMarked)) / areaPixels;
  const double refusedShare = static_cast<double>(Total(checks.refused)) / areaPixels;
  if (veryHotShare > MostPixels) {
    warnings.push_back("ValeurVeryHotPixel " + std::to_string(arguments.calibration.veryHotLevel) + " marque " +
                       PercentText(veryHotShare) +
                       " du noir maître comme très chaud avec les blocs de 7 × 3 pixels autour (niveau médian du "
                       "noir maître : " + LevelText(MedianOfNumbers(checks.darkMeans)) +
                       ") : ces pixels sont refusés dans toutes les images");
  } else if (refusedShare > MostPixels) {
    warnings.push_back("ValeurSeuil " + std::to_string(arguments.calibration.threshold) + " refuse " +
                       PercentText(refusedShare) + " des pixels des images (niveau médian du noir maître : " +
                       LevelText(MedianOfNumbers(HighestMaskLevels(checks))) +
                       ") : un pixel ne sert que là où le noir maître, tronqué, est sous ValeurSeuil");
  }
  double lightLessDark = 0.0;
  if (geometry.darkImageCount > 0 && MeanLightLessDark(checks, &lightLessDark) && lightLessDark < 0.0 &&
      -lightLessDark > 1e-3 * std::fabs(AcceptedDarkMean(arguments.calibration.threshold, checks))) {
    warnings.push_back(std::string("le noir maître (") + arguments.calibration.darkList +
                       ") est en moyenne plus lumineux que les images (" + arguments.calibration.lightList +
                       ") : les images moins le noir valent " + LevelText(lightLessDark) +
                       " en moyenne ; les deux listes seraient-elles inversées ?");
  }
  return warnings;
}

static std::int64_t RefusedInArea(const CanvasArea& area, std::int32_t canvasWidth, const std::uint8_t* accepted) {
  std::int64_t refused = 0;
  for (std::int32_t y = area.firstRow; y < area.endRow; ++y) {
    const std::uint8_t* row = accepted + PixelIndex(canvasWidth, 0, y);
    for (std::int32_t x = area.firstColumn; x < area.endColumn; ++x) refused += row[x] == 0 ? 1 : 0;
  }
  return refused;
}

std::string UnditheredWarning(const StackerArguments& arguments, const CanvasGeometry& geometry,
                              const ListFindings& findings, const CalibrationWorkspace& calibration) {
  if (geometry.lightImageCount < 2 || !findings.lightShiftsAllSame) return "";
  const CanvasArea area = SensorArea(geometry);
  const double areaPixels = static_cast<double>(area.endColumn - area.firstColumn) *
                            static_cast<double>(area.endRow - area.firstRow);
  const std::int64_t refused = RefusedInArea(area, geometry.canvasWidth, calibration.pixelFlags.get());
  if (refused == 0 || static_cast<double>(refused) / areaPixels > MostPixels) return "";
  return "les " + std::to_string(geometry.lightImageCount) + " images de " + arguments.calibration.lightList +
         " ont toutes le même décalage : " + Counted(refused, "pixel refusé reste", "pixels refusés restent") +
         " à zéro dans la pile (un bloc de 7 × 3 par pixel très chaud) ; décaler le cadrage de quelques pixels "
         "entre les poses (dithering) comble ces trous, comme le fera lumnight, un outil à venir";
}
