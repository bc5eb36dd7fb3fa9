// What can go wrong with a file, carried back as a value to the tool's top
// level, which prints the one message that belongs to it.
#pragma once

#include <string>

enum class FileError {
  None,
  NotFound,        // "Fichier introuvable : NAME"
  NotBmpOrIma,     // "NAME n'est pas un fichier BMP ou IMA"
  UnsupportedBmp,  // "NAME n'est pas un fichier BMP 24 bits non compressé"
  Truncated,       // "NAME : fichier tronqué ou en-tête invalide"
  OutOfMemory,     // "Mémoire insuffisante"
  CannotWrite,     // "Impossible d'écrire NAME"
  InvalidShift,    // "NAME : décalage invalide"
  InvalidValue,    // "Valeur invalide": a typed answer that is not a number
};

struct Failure {
  FileError error = FileError::None;
  std::string name;
};

inline bool Failed(const Failure& failure) { return failure.error != FileError::None; }

inline Failure FailureOf(FileError error, const char* name) { return Failure{error, name}; }

// Prints the failure's message on standard output and flushes it.
void PrintFailure(const Failure& failure);
