/*
 * Turns a failure carried back as a value into its French message on standard output. PrintFailure
 * gets the format from FailureMessageFormat and decides by the error whether the name is passed
 * along, so the two must agree on which messages have a "%s".
 */
#include "file_errors.h"

#include <cstdio>

const char* FailureMessageFormat(FileError error) {
  switch (error) {
    case FileError::None:
      // Leaves the switch for the empty format at the end, so that printing None prints nothing.
      break;
    case FileError::NotFound:
      return "Fichier introuvable : %s\n";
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
    case FileError::FlatWithoutLight:
      return "%s : les flats ne reçoivent pas de lumière (médiane nulle ou négative au centre)\n";
    case FileError::FitsNoEnd:
      return "%s : fichier FITS invalide (pas de carte END)\n";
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
  }
  return "";
}

void PrintFailure(const Failure& failure) {
  // These two messages hold no "%s" and go out as they are, without the name.
  if (failure.error == FileError::OutOfMemory || failure.error == FileError::InvalidValue) {
    std::fputs(FailureMessageFormat(failure.error), stdout);
  } else {
    // The format is chosen at run time, so the compiler cannot check it: a message may hold one
    // "%s" at most, and a literal percent sign would have to be doubled.
    std::printf(FailureMessageFormat(failure.error), failure.name.c_str());
  }
  std::fflush(stdout);
}
