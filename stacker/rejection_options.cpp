#include "rejection.h"

#include <algorithm>
#include <cstring>

const char* const RejectionOptionHelp =
    "  --rejection sigma|winsorized|minmax|none\n"
    "                                 écarte les échantillons aberrants (traînées,\n"
    "                                 rayons cosmiques) : none par défaut\n"
    "  --kappa K                      écart toléré, en dispersions (3 par défaut)\n"
    "  --minmax N                     avec minmax, les N plus hautes et N plus basses\n"
    "                                 images écartées en chaque pixel (1 par défaut)\n"
    "  --normalise none|offset|scale  ramène le fond de chaque image (offset) et sa\n"
    "                                 dispersion (scale) à ceux de la première ;\n"
    "                                 offset par défaut avec --rejection\n"
    "  --weights none|noise           noise : chaque image pèse 1 / bruit du fond²\n";

const std::vector<std::string>& RejectionOptionNames() {
  static const std::vector<std::string> names = {"--rejection", "--kappa", "--minmax", "--normalise", "--weights"};
  return names;
}

const char* RejectionMethodName(RejectionMethod method) {
  switch (method) {
    case RejectionMethod::Sigma:
      return "sigma";
    case RejectionMethod::Winsorized:
      return "winsorized";
    case RejectionMethod::MinMax:
      return "minmax";
    case RejectionMethod::None:
      break;
  }
  return "none";
}

static bool MethodNamed(const char* text, RejectionMethod* method) {
  for (RejectionMethod named : {RejectionMethod::None, RejectionMethod::Sigma, RejectionMethod::Winsorized,
                                RejectionMethod::MinMax}) {
    if (std::strcmp(text, RejectionMethodName(named)) == 0) {
      *method = named;
      return true;
    }
  }
  return false;
}

static bool NormalisationNamed(const char* text, Normalisation* normalisation) {
  if (std::strcmp(text, "none") == 0) {
    *normalisation = Normalisation::None;
  } else if (std::strcmp(text, "offset") == 0) {
    *normalisation = Normalisation::Offset;
  } else if (std::strcmp(text, "scale") == 0) {
    *normalisation = Normalisation::Scale;
  } else {
    return false;
  }
  return true;
}

// The largest kappa taken: beyond it nothing is ever left out.
constexpr double LargestKappa = 1000.0;

bool TakeRejectionOption(const GivenOption& option, RejectionSettings* settings, std::string* problem) {
  // A switch (--rotation) has no value.
  const std::string value = option.value != nullptr ? option.value : "";
  double number = 0.0;
  if (option.name == "--rejection") {
    if (!MethodNamed(option.value, &settings->method)) {
      *problem = "--rejection attend sigma, winsorized, minmax ou none, pas « " + value + " »";
      return false;
    }
  } else if (option.name == "--kappa") {
    if (!ParseOptionNumber(option.value, 0.0, LargestKappa, &number) || number <= 0.0) {
      *problem = "--kappa attend un nombre positif (jusqu'à 1000), pas « " + value + " »";
      return false;
    }
    settings->kappa = static_cast<float>(number);
  } else if (option.name == "--minmax") {
    if (!ParseOptionNumber(option.value, 1.0, MostExtremes, &number) || number != static_cast<std::int32_t>(number)) {
      *problem = "--minmax attend un nombre entier d'images de 1 à 8, pas « " + value + " »";
      return false;
    }
    settings->extremes = static_cast<std::int32_t>(number);
  } else if (option.name == "--normalise") {
    settings->normalisationGiven = true;
    if (!NormalisationNamed(option.value, &settings->normalisation)) {
      *problem = "--normalise attend none, offset ou scale, pas « " + value + " »";
      return false;
    }
  } else if (option.name == "--weights") {
    if (value != "none" && value != "noise") {
      *problem = "--weights attend none ou noise, pas « " + value + " »";
      return false;
    }
    settings->noiseWeights = value == "noise";
  }
  return true;
}

std::string RejectionOptionsProblem(const RejectionSettings& settings, std::int64_t lightCount) {
  if (settings.method != RejectionMethod::MinMax || lightCount < FewestRejectionFrames) return "";
  if (2 * static_cast<std::int64_t>(settings.extremes) < lightCount) return "";
  return "--minmax " + std::to_string(settings.extremes) + " écarterait les " + std::to_string(lightCount) +
         " images en chaque pixel : il n'en resterait aucune";
}

Normalisation EffectiveNormalisation(const RejectionSettings& settings) {
  if (settings.normalisationGiven) return settings.normalisation;
  return settings.method == RejectionMethod::None ? Normalisation::None : Normalisation::Offset;
}

bool RejectionPassesUsed(const RejectionSettings& settings) {
  return settings.method != RejectionMethod::None || EffectiveNormalisation(settings) != Normalisation::None ||
         settings.noiseWeights;
}

// Sigma and winsorized hold the two brightest frames' shares (24 bytes), the
// squared luminances' sums, both frames' squared luminances and the second's
// weight (16), the first's weight (4); minmax the N highest and N lowest
// luminances (8 N); both then the rejected weights in those 4.
std::int64_t RejectionBytesPerPixel(const RejectionSettings& settings, const CanvasGeometry& geometry) {
  const std::int64_t turnedCells = geometry.turnedLightCount > 0 ? 20 : 0;
  // Each canvas row's run of cells with an estimate, 8 bytes, counted as a
  // share of its pixels rounded up.
  const std::int64_t width = std::max<std::int64_t>(geometry.canvasWidth, 1);
  const std::int64_t estimatedRun = (8 + width - 1) / width;
  switch (EffectiveMethod(settings, geometry.lightImageCount)) {
    case RejectionMethod::Sigma:
    case RejectionMethod::Winsorized:
      return 44 + estimatedRun + turnedCells;
    case RejectionMethod::MinMax:
      return 8 * static_cast<std::int64_t>(settings.extremes) + 4 + turnedCells;
    case RejectionMethod::None:
      break;
  }
  return 0;
}

RejectionMethod EffectiveMethod(const RejectionSettings& settings, std::int64_t lightCount) {
  return lightCount < FewestRejectionFrames ? RejectionMethod::None : settings.method;
}
