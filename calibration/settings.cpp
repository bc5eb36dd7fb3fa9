#include "calibration.h"
#include "dark_scale.h"
#include "image_lists.h"

#include <cstring>

std::int32_t ThresholdFromArgument(const char* text) {
  const char* next = text;
  while (IsWhiteSpace(static_cast<unsigned char>(*next))) ++next;
  bool negative = false;
  if (*next == '+' || *next == '-') {
    negative = *next == '-';
    ++next;
  }
  const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
  std::int64_t magnitude = 0;
  while (*next >= '0' && *next <= '9') {
    magnitude = magnitude * 10 + (*next - '0');
    if (magnitude > limit) magnitude = limit;
    ++next;
  }
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

const char* const CalibrationOptionHelp =
    "  --flats ListeFlat.txt          les images de plage uniforme (flats) : chaque\n"
    "                                 image est divisée par leur moyenne normalisée\n"
    "  --flat-darks ListeDarkFlat.txt les noirs (ou offsets) pris à la pose des flats,\n"
    "                                 ôtés de chaque flat\n"
    "  --flat-min F                   réponse du flat normalisé au-dessous de laquelle\n"
    "                                 un pixel est refusé (0.2 par défaut)\n"
    "  --bias ListeBias.txt           les images d'offset (bias), avec --dark-scale\n"
    "  --dark-scale K|auto            noir maître = offset + K x (noir - offset), pour\n"
    "                                 des noirs d'une autre pose ; auto choisit K (0 à 4)\n"
    "  --master-dark F                le noir maître F (noir-maitre.fits de lumnight) au\n"
    "                                 lieu des images de ListeDark.txt, qui peut être vide\n"
    "  --master-flat F                le flat maître F (flat-maitre.fits) au lieu des\n"
    "                                 flats et de leurs noirs\n"
    "  --master-bias F                l'offset maître F (bias-maitre.fits) au lieu des\n"
    "                                 images de --bias, avec --dark-scale\n"
    "  --                             fin des options\n";

const std::vector<std::string>& CalibrationOptionNames() {
  static const std::vector<std::string> names = {"--flats",       "--flat-darks",   "--flat-min",
                                                    "--bias",        "--dark-scale",   "--master-dark",
                                                    "--master-flat", "--master-bias"};
  return names;
}

const std::vector<std::string>& CalibrationSwitchNames() {
  static const std::vector<std::string> names = {"--rotation"};
  return names;
}

bool TakeCalibrationOption(const GivenOption& option, CalibrationSettings* settings, std::string* problem) {
  double number = 0.0;
  if (option.name == "--rotation") {
    settings->lightRotations = true;
  } else if (option.name == "--flats") {
    settings->flatList = option.value;
  } else if (option.name == "--flat-darks") {
    settings->flatDarkList = option.value;
  } else if (option.name == "--bias") {
    settings->biasList = option.value;
  } else if (option.name == "--master-dark") {
    settings->masterDark = option.value;
  } else if (option.name == "--master-flat") {
    settings->masterFlat = option.value;
  } else if (option.name == "--master-bias") {
    settings->masterBias = option.value;
  } else if (option.name == "--flat-min") {
    if (!ParseOptionNumber(option.value, 0.0, 1.0, &number)) {
      *problem = "--flat-min attend un nombre de 0 à 1, pas « " + std::string(option.value) + " »";
      return false;
    }
    settings->flatFloor = static_cast<float>(number);
  } else if (option.name == "--dark-scale") {
    settings->darkScaled = true;
    settings->darkScaleChosen = std::strcmp(option.value, "auto") == 0;
    if (!settings->darkScaleChosen && !ParseOptionNumber(option.value, 0.0, LargestChosenDarkScale, &number)) {
      *problem = "--dark-scale attend auto ou un nombre de 0 à 4, pas « " + std::string(option.value) + " »";
      return false;
    }
    settings->darkScale = settings->darkScaleChosen ? 1.0f : static_cast<float>(number);
  }
  return true;
}

std::string CalibrationOptionsProblem(const CalibrationSettings& settings) {
  if (settings.biasList != nullptr && !settings.darkScaled) {
    return "--bias demande --dark-scale : sans elle, le noir maître contient déjà l'offset";
  }
  if (settings.masterBias != nullptr && !settings.darkScaled) {
    return "--master-bias demande --dark-scale : sans elle, le noir maître contient déjà l'offset";
  }
  if (settings.darkScaled && !UsesBias(settings)) return "--dark-scale demande --bias";
  if (settings.flatDarkList != nullptr && settings.flatList == nullptr) return "--flat-darks demande --flats";
  return "";
}

bool OptionListsCanBeRead(const CalibrationSettings& settings) {
  std::vector<const char*> lists;
  for (const char* list : {settings.flatList, settings.flatDarkList, settings.biasList}) {
    if (list != nullptr) lists.push_back(list);
  }
  return lists.empty() || ListsCanBeRead(lists.data(), 0, static_cast<int>(lists.size()) - 1);
}

std::string MasterReplacesNote(const char* option, const char* master, std::int64_t count, const std::string& where) {
  return std::string(option) + " " + master + " : les images de " + where + " ne sont pas lues (" +
         std::to_string(count) + "), le maître les remplace";
}

namespace {

// The list a master replaces, no longer read; its note when it named frames.
void DropReplacedList(const char* option, const char* master, const char** list, std::vector<std::string>* notes) {
  if (master == nullptr || *list == nullptr) return;
  const std::int64_t count = CountListedNames(*list);
  if (count > 0) notes->push_back(MasterReplacesNote(option, master, count, *list));
  *list = nullptr;
}

}  // namespace

std::vector<std::string> TakeMastersOverLists(CalibrationSettings* settings) {
  std::vector<std::string> notes;
  DropReplacedList("--master-dark", settings->masterDark, &settings->darkList, &notes);
  if (settings->masterDark != nullptr) settings->darkShifts = nullptr;
  DropReplacedList("--master-flat", settings->masterFlat, &settings->flatList, &notes);
  DropReplacedList("--master-flat", settings->masterFlat, &settings->flatDarkList, &notes);
  DropReplacedList("--master-bias", settings->masterBias, &settings->biasList, &notes);
  return notes;
}
