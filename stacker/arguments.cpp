/*
 * Turns the command line of lumsum into StackerArguments and holds its help and usage texts.
 * ParseStackerArguments first splits options from positional arguments, then has the rejection and
 * calibration modules take the options, and only then reads the positional ones by place. Whatever
 * is refused on the way prints the usage and returns false. The option names and the help are
 * likewise joined from what those two modules supply, so an option they add to their lists needs
 * no change here.
 */
#include "image_lists.h"
#include "rejection.h"
#include "stacker.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// What "lumsum --help" prints: the command line, each argument, each option,
// the manual page.
static const char* const HelpArguments = R"(lumsum [options] ListeImage.txt OffSetImage.txt ListeDark.txt OffSetDark.txt
       ValeurSeuil ValeurVeryHotPixel [-d] ImageFinal.ima

Additionne les images d'une nuit sur un canevas commun, chacune à son décalage,
moins le noir maître fait des images de noir, et écrit leur moyenne pondérée.

  ListeImage.txt      la liste des images (BMP 24 bits, IMA ou FITS) : des noms
                      séparés par des blancs, pris depuis le dossier de travail
  OffSetImage.txt     leurs décalages en pixels, une paire « dx dy » par image,
                      le point comme séparateur décimal ; dx est la colonne d'une
                      étoile dans l'image de référence moins sa colonne dans cette
                      image (en 100.0 dans la référence, en 97.5 ici : dx = 2.5),
                      dy de même avec les lignes
  ListeDark.txt       la liste des images de noir (objectif fermé, même pose et
                      même température que les images)
  OffSetDark.txt      leurs décalages, d'ordinaire « 0 0 » pour chacune
  ValeurSeuil         niveau du noir à partir duquel un pixel est refusé : un
                      pixel ne sert que là où le noir maître, tronqué, est
                      au-dessous dans les trois plans
  ValeurVeryHotPixel  niveau au-dessus duquel un pixel du noir maître est très
                      chaud : le bloc de 7 × 3 pixels autour de lui est refusé
  -d                  écrit aussi le noir maître (mask.ima) et les poids
                      (nbmoy.ima), avec --flats le flat maître (flat.ima),
                      avec --rejection le poids des échantillons écartés
                      (rejet.ima)
  ImageFinal.ima      la pile, une image IMA en flottants

Options, avant les arguments :
  --rotation                     OffSetImage.txt porte une ligne « dx dy angle »
                                 par image (lumalign --rotation) : chaque pixel
                                 est placé tourné de angle degrés autour du centre
                                 de l'image, puis décalé ; le canevas s'agrandit
)";

// Joined after the options' help; the raw string opens with a line break, which sets this text off
// from the last option.
static const char* const HelpEnd = R"(
Une pile écrite finit avec le statut 1 sans rien afficher sur la sortie
standard ; les avertissements (« attention : ... ») vont sur la sortie d'erreur.
Page de manuel : man lumsum (docs/lumsum.1 dans les sources).
)";

const char* StackerHelp() {
  // Built at the first call and kept until the program ends, so the pointer returned stays valid
  // for the caller.
  static const std::string help =
      std::string(HelpArguments) + RejectionOptionHelp + CalibrationOptionHelp + HelpEnd;
  return help.c_str();
}

const std::vector<std::string>& StackerOptionNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all = RejectionOptionNames();
    // The two iterators come from separate calls, which holds only while CalibrationOptionNames
    // returns a reference to one and the same vector.
    all.insert(all.end(), CalibrationOptionNames().begin(), CalibrationOptionNames().end());
    return all;
  }();
  return names;
}

// Shows the two positional forms only, without and with -d; the options are described in
// StackerHelp.
static void PrintUsage() {
  std::fputs(
      "\nlumsum [ListeImage.txt] [OffSetImage.txt] [ListeDark.txt] [OffSetDark.txt] [ValeurSeuil] "
      "[ValeurVeryHotPixel] [ImageFinal.ima]\n",
      stdout);
  std::fputs("\n ou \n\n", stdout);
  std::fputs(
      "lumsum [ListeImage.txt] [OffSetImage.txt] [ListeDark.txt] [OffSetDark.txt] [ValeurSeuil] "
      "[ValeurVeryHotPixel] -d [ImageFinal.ima]\n",
      stdout);
  std::fputs("\n Format d'image: BMP ou IMA \n\n", stdout);
}

bool TakeStackerOption(const GivenOption& option, StackerArguments* parsed, std::string* problem) {
  // The calibration side sees an option only after the rejection side has returned true, so each
  // must answer true for an option that belongs to the other. The first refusal stops the chain
  // with its problem in place.
  return TakeRejectionOption(option, &parsed->rejection, problem) &&
         TakeCalibrationOption(option, &parsed->calibration, problem);
}

// The options, taken in order; the problem with the first that cannot be
// used, or with all of them together; "" when there is none.
static std::string TakeStackerOptions(const SplitCommandLine& split, StackerArguments* parsed) {
  std::string problem;
  for (const GivenOption& option : split.options) {
    if (!TakeStackerOption(option, parsed, &problem)) return problem;
  }
  // Checked after the loop because it judges the options together, whatever their order. The
  // rejection options get their joint check in ParseStackerArguments, since it needs the number of
  // images.
  return CalibrationOptionsProblem(parsed->calibration);
}

// The options are stored in parsed before the positional arguments are checked, so after a false
// return it may be partly filled and is not to be used.
bool ParseStackerArguments(int commandLineCount, const char* const* commandLine, StackerArguments* parsed) {
  SplitCommandLine split;
  std::string problem =
      SplitOptions(commandLineCount, commandLine, StackerOptionNames(), &split, CalibrationSwitchNames());
  if (problem.empty()) problem = TakeStackerOptions(split, parsed);
  if (!problem.empty()) {
    PrintUsage();
    PrintOptionProblem("lumsum", problem);
    return false;
  }
  const int argumentCount = static_cast<int>(split.positional.size());
  const char* const* arguments = split.positional.data();
  // The program's name counts as entry 0: seven arguments make 8 entries, and -d makes 9.
  bool accepted = argumentCount == 8 || argumentCount == 9;
  // With 9 entries the extra one must be -d, just before the output: entry 7 is -d and entry 8 the
  // image to write. With 8, entry 7 is the output itself.
  if (argumentCount == 9 && std::strcmp(arguments[7], "-d") != 0) accepted = false;
  if (!accepted) {
    PrintUsage();
    return false;
  }
  CalibrationSettings* calibration = &parsed->calibration;
  calibration->lightList = arguments[1];
  calibration->lightShifts = arguments[2];
  calibration->darkList = arguments[3];
  calibration->darkShifts = arguments[4];
  calibration->threshold = ThresholdFromArgument(arguments[5]);
  calibration->veryHotLevel = ThresholdFromArgument(arguments[6]);
  parsed->diagnostics = argumentCount == 9;
  parsed->output = arguments[argumentCount - 1];
  // A level of 0 is refused for either threshold. This check and the two on the lists each run
  // even when an earlier one has failed, and share one usage message.
  if (calibration->threshold == 0 || calibration->veryHotLevel == 0) accepted = false;
  if (!ListsCanBeRead(arguments, 1, 4)) accepted = false;
  if (!OptionListsCanBeRead(*calibration)) accepted = false;
  if (!accepted) {
    PrintUsage();
    return false;
  }
  // Has to come after the lists are known to be readable, because it counts the names in the light
  // list to judge whether the rejection settings suit that many images.
  problem = RejectionOptionsProblem(parsed->rejection, CountListedNames(calibration->lightList));
  if (!problem.empty()) {
    PrintUsage();
    PrintOptionProblem("lumsum", problem);
    return false;
  }
  return true;
}
