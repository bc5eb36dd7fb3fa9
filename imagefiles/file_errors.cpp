/*
 * Turns a failure value into the French line the user reads. One function maps each error code to
 * a printf format, and the other picks the printing call by how many names that format takes:
 * none, one or two. The two must agree, because the formats are chosen at run time and the
 * arguments are fixed by the branch taken. A file that is no known image also gets a warning after
 * its message. Nothing here ends the run; control returns to the caller.
 */
#include "file_errors.h"

#include "tool_warnings.h"

#include <cstdio>

// Each format ends with its own newline, and a literal percent sign in one would have to be
// written twice. The switch has no default label, so a compiler run with -Wswitch can point out an
// enumerator that was given no case.
const char* FailureMessageFormat(FileError error) {
  switch (error) {
    case FileError::None:
      break;
    case FileError::NotFound:
      return "Fichier introuvable : %s\n";
    case FileError::NotRegularFile:
      return "%s n'est pas un fichier ordinaire (tube nommé, périphérique ou socket)\n";
    case FileError::NotBmpOrIma:
      return "%s n'est pas un fichier BMP ou IMA\n";
    case FileError::UnsupportedBmp:
      return "%s n'est pas un fichier BMP 24 bits non compressé\n";
    case FileError::Truncated:
      return "%s : fichier tronqué ou en-tête invalide\n";
    case FileError::OutOfMemory:
      return "Mémoire insuffisante\n";
    case FileError::CannotWrite:
      return "Impossible d'écrire %s\n";
    case FileError::InvalidShift:
      return "%s : décalage invalide\n";
    case FileError::InvalidValue:
      return "Valeur invalide\n";
    case FileError::OtherFrameSize:
      return "%s n'a pas la taille des images\n";
    case FileError::EmptyList:
      return "%s : liste vide\n";
    case FileError::PairsUnderRotation:
      return "%s : deux nombres (dx dy) ; avec --rotation, chaque ligne porte dx dy angle "
             "(la liste qu'écrit lumalign --rotation)\n";
    case FileError::FlatWithoutLight:
      return "%s : les flats ne reçoivent pas de lumière (médiane nulle ou négative au centre)\n";
    case FileError::OtherColourFilter:
      return "%s n'a pas la matrice de Bayer des autres images (images brutes Bayer mêlées à d'autres, ou deux "
             "matrices)\n";
    case FileError::FitsNoEnd:
      return "%s : fichier FITS invalide (pas de carte END)\n";
    case FileError::FitsHeaderTooLong:
      return "%s : fichier FITS invalide (pas de carte END dans les 3600 premières cartes)\n";
    case FileError::FitsMissingCard:
      return "%s : fichier FITS invalide (carte obligatoire absente)\n";
    case FileError::FitsBadValue:
      return "%s : fichier FITS invalide (valeur de carte impossible)\n";
    case FileError::FitsUnsupportedBitpix:
      return "%s n'est pas un fichier FITS pris en charge (BITPIX autre que 8, 16, 32, -32 ou -64)\n";
    case FileError::FitsUnsupportedAxes:
      return "%s n'est pas un fichier FITS pris en charge (NAXIS autre que 2 ou 3)\n";
    case FileError::FitsUnsupportedPlanes:
      return "%s n'est pas un fichier FITS pris en charge (NAXIS3 autre que 3)\n";
    case FileError::FitsUnsupportedBayer:
      return "%s n'est pas un fichier FITS pris en charge (matrice de Bayer inconnue ou image Bayer de moins de "
             "2 × 2 pixels)\n";
    case FileError::FitsCompressed:
      return "%s : image FITS compressée (fpack) : décompressez-la avec funpack, puis donnez le fichier .fits "
             "obtenu\n";
    case FileError::FitsImageInExtension:
      return "%s : l'image FITS est dans une extension, l'en-tête principal n'a pas d'image (NAXIS = 0) : "
             "enregistrez-la comme image principale\n";
    case FileError::OutputIsInput:
      return "Impossible d'écrire %s : même fichier que l'entrée %s\n";
    case FileError::OutputTwice:
      return "Impossible d'écrire %s : même fichier que la sortie %s\n";
    case FileError::BudgetTooSmall:
      // Both places are filled with text, so the numbers arrive already converted: name "40" and
      // otherName "512" give "de 40 images : il faut au moins 512 Mio".
      return "Mémoire insuffisante pour écarter les aberrants de %s images : il faut au moins %s Mio (--memory)\n";
    case FileError::OtherMasterSize:
      return "%s n'a pas la taille des images : %s\n";
    case FileError::RawNotBayer:
      return "%s : image brute d'appareil photo sans matrice de Bayer 2 × 2 (X-Trans, Foveon, monochrome ou DNG "
             "linéaire) : non prise en charge\n";
    case FileError::RawUnreadable:
      return "%s : image brute d'appareil photo illisible (fichier tronqué, endommagé ou de tailles "
             "impossibles)\n";
  }
  // Reached by None, which breaks out of the switch, and by a value outside the enumerators. Being
  // empty rather than null, it can go to printf, which then prints nothing and ignores the name.
  return "";
}

void PrintFailure(const Failure& failure) {
  if (failure.error == FileError::OutOfMemory || failure.error == FileError::InvalidValue) {
    // These two messages hold no name, so they are written as they stand; fputs adds no newline of
    // its own.
    std::fputs(FailureMessageFormat(failure.error), stdout);
  } else if (failure.error == FileError::OutputIsInput || failure.error == FileError::OutputTwice ||
             failure.error == FileError::BudgetTooSmall || failure.error == FileError::OtherMasterSize) {
    // A new message with two "%s" must join this condition: in the last branch its second "%s"
    // would have no argument, which is undefined behaviour.
    std::printf(FailureMessageFormat(failure.error), failure.name.c_str(), failure.otherName.c_str());
  } else {
    std::printf(FailureMessageFormat(failure.error), failure.name.c_str());
  }
  // Standard output to a pipe or a file is usually block-buffered, so without this the message
  // could stay in memory while the run goes on.
  std::fflush(stdout);
  // The message names the two formats of old; the tools read FITS too.
  if (failure.error == FileError::NotBmpOrIma) {
    PrintWarning(failure.name + " n'est pas non plus une image FITS, que les outils lisent aussi");
  }
}
