#include "night.h"
#include "night_folder.h"
#include "tool_help.h"
#include "tool_options.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

namespace {

const char* const NightHelp = R"(lumnight DOSSIER [--out DOSSIER_RESULTAT] [options]

Empile une nuit entière : calibre les images avec le noir et les flats,
les recale (avec rotation) sur une image de référence et les empile.

  DOSSIER   le dossier de la nuit, avec ses sous-dossiers lights/ (obligatoire),
            darks/, flats/ et flat-darks/ (ou bias/) ; chaque image lisible
            (BMP 24 bits, IMA ou FITS) y est prise, dans l'ordre des noms.
            Les noms valent en majuscules comme en minuscules, au singulier
            comme au pluriel, et aussi darkflats/, flat_darks/, offsets/...

Options, avant ou après le dossier :
  --out DOSSIER_RESULTAT   où écrire les résultats (DOSSIER/resultat par défaut)
  --seuil N                ValeurSeuil ; par défaut la médiane du noir maître
                           plus 10 écarts robustes
  --very-hot N             ValeurVeryHotPixel ; par défaut la médiane du noir
                           maître plus 50 écarts robustes
  --no-rotation            recale par translation seule
  --reference NOM          l'image de référence (un nom de lights/) ; par
                           défaut la première qui montre 3 étoiles
  --keep-best P            n'empile que les P % des images recalées de plus
                           petite FWHM (à FWHM égale, celles de plus d'étoiles) ;
                           leur nombre est arrondi à l'entier supérieur, au
                           moins 1 ; 0 < P <= 100
  --max-fwhm X             écarte les images de FWHM médiane au-dessus de X pixels
  --min-roundness R        écarte les images dont la rondeur médiane des étoiles
                           (petit axe sur grand axe, de 0 à 1) est sous R
  --flat-min F             réponse du flat normalisé au-dessous de laquelle un
                           pixel est refusé (0.2 par défaut)
  --dark-scale K|auto      noir maître = offset + K x (noir - offset), avec les
                           offsets de bias/ ; sans elle, avec bias/, K est le
                           rapport des poses (EXPTIME) des lights et des noirs
                           quand elles diffèrent de plus de 1 %
  --master-dark F          le noir maître F (noir-maitre.fits d'une autre nuit)
                           au lieu des images de darks/
  --master-flat F          le flat maître F (flat-maitre.fits) au lieu des images
                           de flats/ et de leurs noirs
  --master-bias F          l'offset maître F (bias-maitre.fits) au lieu des
                           images de bias/, avec --dark-scale
  --weights noise|none     noise (par défaut) : chaque image pèse la variance du
                           fond de la première empilée sur celle de son fond ;
                           none : toutes pèsent 1
  --                       fin des options : le mot qui suit est le dossier,
                           même s'il commence par --

Écrit dans DOSSIER_RESULTAT : stack.fits, stack.ima, stack.tif (RVB 16 bits),
apercu.png, OffSetImage.txt, ListeRetenue.txt, les listes lues (par leurs noms
complets, pour lumsum lancé d'où que ce soit) avec OffSetDark.txt, rapport.txt,
rapport.json et les maîtres faits des images de la nuit : noir-maitre.fits,
flat-maitre.fits, bias-maitre.fits (avec --dark-scale). Statut 0 pour une pile écrite, 1 pour une ligne de commande
refusée, 2 pour une nuit qui ne peut pas être empilée.
Page de manuel : man lumnight (docs/lumnight.1 dans les sources).
)";

// lumnight's own options, beside the stacker's that it passes through.
const std::vector<std::string> OwnOptionNames = {"--out",       "--seuil",    "--very-hot",
                                                 "--reference", "--keep-best", "--max-fwhm", "--min-roundness"};
const std::vector<std::string> OwnSwitchNames = {"--no-rotation"};
// The stacker's options that the night folder's subfolders decide.
const std::vector<std::string> FolderOptionNames = {"--flats", "--flat-darks", "--bias", "--rotation"};

bool DecidedByFolders(const std::string& name) {
  return std::find(FolderOptionNames.begin(), FolderOptionNames.end(), name) != FolderOptionNames.end();
}

std::vector<std::string> WithPassedThrough(std::vector<std::string> names, const std::vector<std::string>& stacker) {
  for (const std::string& name : stacker) {
    if (!DecidedByFolders(name)) names.push_back(name);
  }
  return names;
}

// A threshold option: a whole number from 1 up.
bool TakeLevel(const GivenOption& option, std::int32_t* level, std::string* problem) {
  double value = 0.0;
  if (!ParseOptionNumber(option.value, 1.0, 2147483647.0, &value) || value != static_cast<std::int32_t>(value)) {
    *problem = std::string(option.name) + " attend un nombre entier positif, pas « " + option.value + " »";
    return false;
  }
  *level = static_cast<std::int32_t>(value);
  return true;
}

// A selection rule's number in [low, high], above low when low is excluded.
bool TakeRuleNumber(const GivenOption& option, double low, double high, bool lowExcluded, const char* expected,
                    double* number, std::string* problem) {
  double value = 0.0;
  if (!ParseOptionNumber(option.value, low, high, &value) || (lowExcluded && value == low)) {
    *problem = std::string(option.name) + " attend " + expected + ", pas « " + option.value + " »";
    return false;
  }
  *number = value;
  return true;
}

bool TakeSelectionOption(const GivenOption& option, SelectionRules* rules, std::string* problem) {
  if (option.name == "--keep-best") {
    return TakeRuleNumber(option, 0.0, 100.0, true, "un pourcentage au-dessus de 0 et jusqu'à 100",
                          &rules->keepBestPercent, problem);
  }
  if (option.name == "--max-fwhm") {
    return TakeRuleNumber(option, 0.0, std::numeric_limits<double>::max(), true, "un nombre de pixels au-dessus de 0",
                          &rules->maxFwhm, problem);
  }
  return TakeRuleNumber(option, 0.0, 1.0, false, "un nombre de 0 à 1", &rules->minRoundness, problem);
}

bool TakeNightOption(const GivenOption& option, NightArguments* parsed, std::string* problem) {
  if (option.name == "--out") {
    parsed->output = option.value;
  } else if (option.name == "--seuil") {
    return TakeLevel(option, &parsed->threshold, problem);
  } else if (option.name == "--very-hot") {
    return TakeLevel(option, &parsed->veryHotLevel, problem);
  } else if (option.name == "--no-rotation") {
    parsed->rotations = false;
  } else if (option.name == "--reference") {
    parsed->referenceName = option.value;
  } else if (option.name == "--keep-best" || option.name == "--max-fwhm" || option.name == "--min-roundness") {
    return TakeSelectionOption(option, &parsed->selection, problem);
  } else {
    if (option.name == "--rejection") parsed->rejectionGiven = true;
    return TakeStackerOption(option, &parsed->stacking, problem);
  }
  return true;
}

std::string TakeNightOptions(const SplitCommandLine& split, NightArguments* parsed) {
  std::string problem;
  for (const GivenOption& option : split.options) {
    if (!TakeNightOption(option, parsed, &problem)) return problem;
  }
  return problem;
}

bool IsFolder(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

// What keeps the folder from being a night: "" when it holds a subfolder of
// lights (lights/, Light/...).
std::string FolderProblem(const std::string& folder) {
  if (!IsFolder(folder)) return "« " + folder + " » n'est pas un dossier";
  if (LightsFolderOf(folder).empty()) return "« " + folder + " » n'a pas de sous-dossier lights/ (les images de la nuit)";
  return "";
}

}  // namespace

bool AnswerNightHelp(int argumentCount, const char* const* arguments, int* exitStatus) {
  return AnswerHelpOrVersion(argumentCount, arguments, "lumnight", NightHelp, exitStatus);
}

bool ParseNightArguments(int argumentCount, const char* const* arguments, NightArguments* parsed) {
  SplitCommandLine split;
  std::string problem = SplitOptions(argumentCount, arguments, WithPassedThrough(OwnOptionNames, StackerOptionNames()),
                                     &split, WithPassedThrough(OwnSwitchNames, CalibrationSwitchNames()),
                                     OptionPlace::Anywhere);
  // Each frame weighs by its background's noise unless --weights none.
  parsed->stacking.rejection.noiseWeights = true;
  if (problem.empty()) problem = TakeNightOptions(split, parsed);
  if (problem.empty() && split.positional.size() != 2) problem = "un seul argument attendu : le dossier de la nuit";
  if (problem.empty()) {
    parsed->folder = split.positional[1];
    problem = FolderProblem(parsed->folder);
  }
  if (!problem.empty()) {
    PrintOptionProblem("lumnight", problem + " (lumnight DOSSIER [--out DOSSIER_RESULTAT] [options] ; lumnight --help)");
    return false;
  }
  if (parsed->output.empty()) parsed->output = parsed->folder + "/resultat";
  return true;
}
