#include "run_warnings.h"

#include "pixel_arithmetic.h"
#include "tool_warnings.h"

#include <algorithm>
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

static std::string SizeText(std::int32_t width, std::int32_t height) {
  return std::to_string(width) + " × " + std::to_string(height);
}

std::vector<std::string> ListWarnings(const StackerArguments& arguments, const CanvasGeometry& geometry,
                                      const ListFindings& findings) {
  std::vector<std::string> warnings;
  if (findings.lightShiftsEnd.early) warnings.push_back(ShiftListEndWarning(arguments.calibration.lightShifts, findings.lightShiftsEnd));
  if (findings.darkShiftsEnd.early) warnings.push_back(ShiftListEndWarning(arguments.calibration.darkShifts, findings.darkShiftsEnd));
  if (findings.lightPairs != geometry.lightImageCount) {
    warnings.push_back(
        PairCountWarning(arguments.calibration.lightShifts, findings.lightPairs, arguments.calibration.lightList, geometry.lightImageCount));
  }
  if (findings.darkPairs != geometry.darkImageCount) {
    warnings.push_back(
        PairCountWarning(arguments.calibration.darkShifts, findings.darkPairs, arguments.calibration.darkList, geometry.darkImageCount));
  }
  if (!findings.otherImage.empty()) {
    warnings.push_back(findings.otherImage + " mesure " + SizeText(findings.otherWidth, findings.otherHeight) +
                       " pixels, mais " + findings.firstImage + " " +
                       SizeText(findings.firstWidth, findings.firstHeight) +
                       " : des images de tailles différentes (une image tournée, une autre caméra ?)");
  }
  const std::string ending = OtherEndingWarning(arguments.output, "lumsum", "une image IMA", {".ima"}, false);
  if (!ending.empty()) warnings.push_back(ending);
  if (arguments.rejection.method != EffectiveMethod(arguments.rejection, geometry.lightImageCount)) {
    warnings.push_back("--rejection " + std::string(RejectionMethodName(arguments.rejection.method)) + " : " +
                       std::to_string(geometry.lightImageCount) + (geometry.lightImageCount == 1 ? " image" : " images") +
                       " seulement ; il en faut au moins " + std::to_string(FewestRejectionFrames) +
                       " pour estimer la dispersion : la pile est la moyenne sans réjection");
  }
  return warnings;
}

static std::int64_t Total(const std::vector<std::int64_t>& perThread) {
  return std::accumulate(perThread.begin(), perThread.end(), std::int64_t{0});
}

// The median of the values that are not NaN; NaN when there is none.
static double MedianOf(std::vector<float> values) {
  values.erase(std::remove_if(values.begin(), values.end(), [](float v) { return std::isnan(v); }), values.end());
  if (values.empty()) return std::nan("");
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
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
                       "noir maître : " + LevelText(MedianOf(checks.darkMeans)) +
                       ") : ces pixels sont refusés dans toutes les images");
  } else if (refusedShare > MostPixels) {
    warnings.push_back("ValeurSeuil " + std::to_string(arguments.calibration.threshold) + " refuse " +
                       PercentText(refusedShare) + " des pixels des images (niveau médian du noir maître : " +
                       LevelText(MedianOf(HighestMaskLevels(checks))) +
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

std::string MissingNameWarning(const ListFindings& findings) {
  if (findings.missingName.empty()) return "";
  const std::string& list = findings.missingList;
  const std::string folder = list.substr(0, list.rfind('/') + 1);
  return findings.missingName + " n'est pas dans le dossier de travail, mais " + folder + findings.missingName +
         " existe à côté de la liste " + list +
         " : les noms d'une liste sont pris depuis le dossier de travail (écrivez " + folder + findings.missingName +
         ", ou lancez lumsum depuis " + folder + ")";
}
