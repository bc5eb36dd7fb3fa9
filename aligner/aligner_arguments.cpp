/*
 * Turns the command line into an AlignerArguments, or prints why it is refused and returns false.
 * Options are split from the positional arguments and applied first, the positions then fill the
 * levels and file names, and the lists and the reference's name are checked last. The structure is
 * filled as parsing goes, so its content counts only after a return of true. It keeps pointers,
 * not copies, so the strings behind them must outlive it.
 */
#include "aligner.h"
#include "image_lists.h"
#include "tool_help.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Ends inside the options' section, because AnswerAlignerHelp appends the calibration's own
// options right after it.
const char* const HelpArguments =
    "lumalign [options] ListeImage.txt ListeDark.txt ValeurSeuil ValeurVeryHotPixel OffSetImage.txt\n"
    "         [ListeRetenue.txt]\n"
    "\n"
    "Mesure le décalage de chaque image par rapport à la première, sur ses étoiles.\n"
    "\n"
    "  ListeImage.txt      liste des images (BMP, IMA ou FITS) ; la première est la référence\n"
    "  ListeDark.txt       liste des noirs (vide : pas de soustraction)\n"
    "  ValeurSeuil         un pixel dont le noir atteint ce niveau est ignoré, comme dans lumsum\n"
    "  ValeurVeryHotPixel  au-dessus de ce niveau, le bloc de 7 x 3 pixels autour est ignoré\n"
    "  OffSetImage.txt     écrit : une ligne \"dx dy\" par image recalée, pour lumsum\n"
    "  ListeRetenue.txt    écrit : les images recalées ; sans lui, une image\n"
    "                      impossible à recaler arrête tout\n"
    "\n"
    "Options, avant les arguments (les étoiles sont cherchées sur les images\n"
    "corrigées comme lumsum les corrige) :\n"
    "  --rotation                     mesure aussi l'angle de chaque image (retournement\n"
    "                                 au méridien, rotation de champ) : une ligne\n"
    "                                 \"dx dy angle\" par image, pour lumsum --rotation\n"
    "  --reference NOM                l'image de référence (la première par défaut)\n";

// The 255 is what a POSIX shell shows of the -1 that RunAligner returns, since an exit status
// keeps only its low 8 bits.
const char* const HelpEnd =
    "\n"
    "Code de sortie : 0 si les fichiers sont écrits, 1 pour une ligne de commande\n"
    "refusée, 255 après un message d'erreur.\n"
    "Manuel : man lumalign (docs/lumalign.1)\n";

// The two forms printed match the two argument counts that ParseAlignerArguments accepts, without
// and with the kept list.
void PrintUsage() {
  std::fputs("\nlumalign [ListeImage.txt] [ListeDark.txt] [ValeurSeuil] [ValeurVeryHotPixel] [OffSetImage.txt]\n",
             stdout);
  std::fputs("\n ou \n\n", stdout);
  std::fputs(
      "lumalign [ListeImage.txt] [ListeDark.txt] [ValeurSeuil] [ValeurVeryHotPixel] [OffSetImage.txt] "
      "[ListeRetenue.txt]\n",
      stdout);
  std::fputs("\n Format d'image: BMP, IMA ou FITS \n\n", stdout);
}

// The options, taken in order; the problem with the first that cannot be
// used, or with all of them together; "" when there is none.
std::string TakeAlignerOptions(const SplitCommandLine& split, AlignerArguments* parsed) {
  std::string problem;
  for (const GivenOption& option : split.options) {
    if (option.name == "--reference") {
      parsed->referenceName = option.value;
    } else if (!TakeCalibrationOption(option, &parsed->calibration, &problem)) {
      return problem;
    }
  }
  // Options are judged together only once the loop has applied them all, so the order they were
  // given in does not change this answer.
  return CalibrationOptionsProblem(parsed->calibration);
}

// Built once, on the first call, and returned by reference. A name added here also needs its
// branch in TakeAlignerOptions, or it is handed to the calibration's options.
const std::vector<std::string>& AlignerOptionNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all = CalibrationOptionNames();
    all.push_back("--reference");
    return all;
  }();
  return names;
}

// Whether the light list names the reference; an unreadable list is
// reported by the lists' own check.
bool ListNames(const char* listName, const char* name) {
  std::FILE* list = nullptr;
  if (Failed(OpenImageList(listName, &list))) return true;
  std::string listed;
  // The comparison is on the exact text: a frame listed as ./a.fits is not found under a.fits.
  bool found = false;
  while (!found && ReadNextName(list, &listed)) found = listed == name;
  std::fclose(list);
  return found;
}

}  // namespace

bool AnswerAlignerHelp(int argumentCount, const char* const* arguments, int* exitStatus) {
  static const std::string help = std::string(HelpArguments) + CalibrationOptionHelp + HelpEnd;
  return AnswerHelpOrVersion(argumentCount, arguments, "lumalign", help.c_str(), exitStatus);
}

bool ParseAlignerArguments(int commandLineCount, const char* const* commandLine, AlignerArguments* parsed) {
  SplitCommandLine split;
  std::string problem =
      SplitOptions(commandLineCount, commandLine, AlignerOptionNames(), &split, CalibrationSwitchNames());
  // Options are applied only when the split found no problem, so the first problem met is the one
  // printed.
  if (problem.empty()) problem = TakeAlignerOptions(split, parsed);
  if (!problem.empty()) {
    PrintUsage();
    PrintOptionProblem("lumalign", problem);
    return false;
  }
  // The count includes the program's name in slot 0, so five arguments give 6, and 7 means that
  // the kept list was named too.
  const int argumentCount = static_cast<int>(split.positional.size());
  const char* const* arguments = split.positional.data();
  if (argumentCount != 6 && argumentCount != 7) {
    PrintUsage();
    return false;
  }
  CalibrationSettings* calibration = &parsed->calibration;
  calibration->lightList = arguments[1];
  calibration->darkList = arguments[2];
  calibration->threshold = ThresholdFromArgument(arguments[3]);
  calibration->veryHotLevel = ThresholdFromArgument(arguments[4]);
  parsed->shiftsOutput = arguments[5];
  parsed->keptOutput = argumentCount == 7 ? arguments[6] : nullptr;
  // A level of 0 refuses the line. The two list checks below still run after a refusal, so one
  // attempt reports everything they find.
  bool accepted = calibration->threshold != 0 && calibration->veryHotLevel != 0;
  if (!ListsCanBeRead(arguments, 1, 2)) accepted = false;
  if (!OptionListsCanBeRead(*calibration)) accepted = false;
  if (!accepted) {
    PrintUsage();
    return false;
  }
  // Comes after the lists' checks because ListNames answers true for a list it cannot open,
  // leaving that problem to them.
  if (parsed->referenceName != nullptr && !ListNames(calibration->lightList, parsed->referenceName)) {
    PrintUsage();
    PrintOptionProblem("lumalign", std::string("--reference ") + parsed->referenceName + " : cette image n'est pas dans " +
                                       calibration->lightList);
    return false;
  }
  return true;
}
