#include "rejection.h"

#include "image.h"

#include <algorithm>
#include <cstring>

const char* const RejectionOptionHelp =
    "  --rejection M                  écarte les échantillons aberrants (traînées,\n"
    "                                 rayons cosmiques, obstacles), M parmi sigma,\n"
    "                                 winsorized, linear, percentile, esd, minmax\n"
    "                                 ou none (par défaut)\n"
    "  --kappa K                      écart toléré, en dispersions, des deux côtés\n"
    "                                 (3 par défaut) ; --kappa-low K et --kappa-high K\n"
    "                                 pour chaque côté (sigma, winsorized, linear)\n"
    "  --percentile-low P, --percentile-high P\n"
    "                                 avec percentile, l'écart toléré sous et sur la\n"
    "                                 médiane, en part de celle-ci (0.2 par défaut)\n"
    "  --esd-outliers F               avec esd, la part d'images au plus aberrantes\n"
    "                                 en chaque pixel (0.3 par défaut)\n"
    "  --esd-significance A           avec esd, le seuil du test (0.05 par défaut)\n"
    "  --minmax N                     avec minmax, les N plus hautes et N plus basses\n"
    "                                 images écartées en chaque pixel (1 par défaut)\n"
    "  --normalise none|offset|scale  ramène le fond de chaque image (offset) et sa\n"
    "                                 dispersion (scale) à ceux de la première ;\n"
    "                                 offset par défaut avec --rejection\n"
    "  --weights none|noise           noise : chaque image pèse 1 / bruit du fond²\n"
    "  --memory MIO                   la mémoire que la réjection peut prendre, en Mio\n"
    "                                 (par défaut le quart de la mémoire, au plus 4096)\n";

const std::vector<std::string>& RejectionOptionNames() {
  static const std::vector<std::string> names = {
      "--rejection",        "--kappa",       "--kappa-low",    "--kappa-high", "--percentile-low",
      "--percentile-high",  "--esd-outliers", "--esd-significance", "--minmax", "--normalise",
      "--weights",          "--memory"};
  return names;
}

const char* RejectionMethodName(RejectionMethod method) {
  switch (method) {
    case RejectionMethod::Sigma:
      return "sigma";
    case RejectionMethod::Winsorized:
      return "winsorized";
    case RejectionMethod::LinearFit:
      return "linear";
    case RejectionMethod::Percentile:
      return "percentile";
    case RejectionMethod::Esd:
      return "esd";
    case RejectionMethod::MinMax:
      return "minmax";
    case RejectionMethod::None:
      break;
  }
  return "none";
}

static bool MethodNamed(const char* text, RejectionMethod* method) {
  for (RejectionMethod named : {RejectionMethod::None, RejectionMethod::Sigma, RejectionMethod::Winsorized,
                                RejectionMethod::LinearFit, RejectionMethod::Percentile, RejectionMethod::Esd,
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
// The largest budget taken, in MiB: 1 TiB.
constexpr double LargestBudget = 1048576.0;

// A number in (low, high] into *value, or the problem "OPTION attend WHAT, pas « VALUE »".
static bool TakeNumber(const GivenOption& option, double low, double high, const char* what, float* value,
                       std::string* problem) {
  double number = 0.0;
  if (!ParseOptionNumber(option.value, low, high, &number) || number <= low) {
    *problem = std::string(option.name) + " attend " + what + ", pas « " + option.value + " »";
    return false;
  }
  *value = static_cast<float>(number);
  return true;
}

bool TakeRejectionOption(const GivenOption& option, RejectionSettings* settings, std::string* problem) {
  // A switch (--rotation) has no value.
  const std::string value = option.value != nullptr ? option.value : "";
  double number = 0.0;
  const char* const KappaText = "un nombre positif (jusqu'à 1000)";
  const char* const ShareText = "une part entre 0 et 1";
  if (option.name == "--rejection") {
    if (!MethodNamed(option.value, &settings->method)) {
      *problem = "--rejection attend sigma, winsorized, linear, percentile, esd, minmax ou none, pas « " + value +
                 " »";
      return false;
    }
  } else if (option.name == "--kappa") {
    if (!TakeNumber(option, 0.0, LargestKappa, KappaText, &settings->kappaLow, problem)) return false;
    settings->kappaHigh = settings->kappaLow;
  } else if (option.name == "--kappa-low") {
    return TakeNumber(option, 0.0, LargestKappa, KappaText, &settings->kappaLow, problem);
  } else if (option.name == "--kappa-high") {
    return TakeNumber(option, 0.0, LargestKappa, KappaText, &settings->kappaHigh, problem);
  } else if (option.name == "--percentile-low") {
    return TakeNumber(option, 0.0, 1.0, ShareText, &settings->percentileLow, problem);
  } else if (option.name == "--percentile-high") {
    return TakeNumber(option, 0.0, LargestKappa, "un nombre positif (jusqu'à 1000)", &settings->percentileHigh,
                      problem);
  } else if (option.name == "--esd-outliers") {
    return TakeNumber(option, 0.0, 1.0, ShareText, &settings->esdOutliers, problem);
  } else if (option.name == "--esd-significance") {
    if (!TakeNumber(option, 0.0, 1.0, ShareText, &settings->esdSignificance, problem)) return false;
    if (settings->esdSignificance < 1.0f) return true;
    *problem = "--esd-significance attend une part entre 0 et 1, pas « " + value + " »";
    return false;
  } else if (option.name == "--minmax") {
    if (!ParseOptionNumber(option.value, 1.0, MostExtremes, &number) || number != static_cast<std::int32_t>(number)) {
      *problem = "--minmax attend un nombre entier d'images de 1 à 1000, pas « " + value + " »";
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
  } else if (option.name == "--memory") {
    if (!ParseOptionNumber(option.value, 1.0, LargestBudget, &number) ||
        number != static_cast<std::int64_t>(number)) {
      *problem = "--memory attend un nombre entier de Mio de 1 à 1048576, pas « " + value + " »";
      return false;
    }
    settings->memoryMebibytes = static_cast<std::int64_t>(number);
  }
  return true;
}

std::string RejectionOptionsProblem(const RejectionSettings& settings, std::int64_t lightCount) {
  // A night too small for any method is stacked by the mean, with the run's warning.
  if (settings.method != RejectionMethod::MinMax || lightCount < 3) return "";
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

EstimatorSettings EstimatorSettingsOf(const RejectionSettings& settings, RejectionMethod method, const EsdTable* esd) {
  EstimatorSettings estimator;
  estimator.method = method;
  estimator.kappaLow = settings.kappaLow;
  estimator.kappaHigh = settings.kappaHigh;
  estimator.percentileLow = settings.percentileLow;
  estimator.percentileHigh = settings.percentileHigh;
  estimator.extremes = settings.extremes;
  estimator.esd = esd;
  return estimator;
}

std::int64_t FewestFramesJudged(const RejectionSettings& settings) {
  if (settings.method == RejectionMethod::Esd) {
    // The fewest values whose share of outliers reaches one, and 3 at least.
    EsdTable table;
    table.outlierFraction = settings.esdOutliers;
    EstimatorSettings estimator = EstimatorSettingsOf(settings, settings.method, &table);
    return FewestValuesJudged(estimator);
  }
  return FewestValuesJudged(EstimatorSettingsOf(settings, settings.method, nullptr));
}

RejectionMethod EffectiveMethod(const RejectionSettings& settings, std::int64_t lightCount) {
  if (settings.method == RejectionMethod::None) return RejectionMethod::None;
  return lightCount < FewestFramesJudged(settings) ? RejectionMethod::None : settings.method;
}

std::int64_t MemoryBudgetBytes(const RejectionSettings& settings) {
  constexpr std::int64_t Mebibyte = 1 << 20;
  if (settings.memoryMebibytes > 0) return settings.memoryMebibytes * Mebibyte;
  const std::int64_t quarter = PhysicalMemoryBytes() / 4;
  return std::clamp<std::int64_t>(quarter, 64 * Mebibyte, 4096 * Mebibyte);
}
