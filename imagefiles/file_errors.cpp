#include "file_errors.h"

#include <cstdio>

static const char* MessageFormat(FileError error) {
  switch (error) {
    case FileError::None:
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
  }
  return "";
}

void PrintFailure(const Failure& failure) {
  if (failure.error == FileError::OutOfMemory || failure.error == FileError::InvalidValue) {
    std::fputs(MessageFormat(failure.error), stdout);
  } else {
    std::printf(MessageFormat(failure.error), failure.name.c_str());
  }
  std::fflush(stdout);
}
