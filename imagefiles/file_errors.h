// What can go wrong with a file, carried back as a value to the tool's top
// level, which prints the one message that belongs to it.
#pragma once

#include <new>
#include <string>

enum class FileError {
  None,
  NotFound,        // "Fichier introuvable : NAME"
  NotRegularFile,  // "NAME n'est pas un fichier ordinaire (...)": a FIFO, a device or a socket given as a frame
  NotBmpOrIma,     // "NAME n'est pas un fichier BMP ou IMA"
  UnsupportedBmp,  // "NAME n'est pas un fichier BMP 24 bits non compressé"
  Truncated,       // "NAME : fichier tronqué ou en-tête invalide"
  OutOfMemory,     // "Mémoire insuffisante"
  CannotWrite,     // "Impossible d'écrire NAME"
  InvalidShift,    // "NAME : décalage invalide"
  InvalidValue,    // "Valeur invalide": a typed answer that is not a number
  OtherFrameSize,  // "NAME n'a pas la taille des images": a flat, flat dark or bias frame
  EmptyList,       // "NAME : liste vide": a list of flats, flat darks or bias frames
  PairsUnderRotation,  // "LIST, ligne N : deux nombres (dx dy) ; ...": a shift list read as a rotation list
  FlatWithoutLight,  // "NAME : les flats ne reçoivent pas de lumière": a plane's median response is not above 0
  OtherColourFilter,  // "NAME n'a pas la matrice de Bayer des autres images": raw mosaics mixed with other frames
  FitsNoEnd,             // "NAME : fichier FITS invalide (pas de carte END)"
  FitsHeaderTooLong,     // "NAME : fichier FITS invalide (pas de carte END dans les 3600 premières cartes)"
  FitsMissingCard,       // "NAME : fichier FITS invalide (carte obligatoire absente)"
  FitsBadValue,          // "NAME : fichier FITS invalide (valeur de carte impossible)"
  FitsUnsupportedBitpix, // "NAME n'est pas un fichier FITS pris en charge (BITPIX autre que 8, 16, 32, -32 ou -64)"
  FitsUnsupportedAxes,   // "NAME n'est pas un fichier FITS pris en charge (NAXIS autre que 2 ou 3)"
  FitsUnsupportedPlanes, // "NAME n'est pas un fichier FITS pris en charge (NAXIS3 autre que 3)"
  FitsUnsupportedBayer,  // "NAME n'est pas un fichier FITS pris en charge (matrice de Bayer inconnue ou image Bayer de moins de 2 × 2 pixels)"
  FitsCompressed,        // "NAME : image FITS compressée (fpack) : ...": the image is a tiled table of the first extension
  FitsImageInExtension,  // "NAME : l'image FITS est dans une extension : ...": the primary header holds no image
  OutputIsInput,  // "Impossible d'écrire NAME : même fichier que l'entrée OTHER"
  OutputTwice,    // "Impossible d'écrire NAME : même fichier que la sortie OTHER"
  BudgetTooSmall,  // "Mémoire insuffisante pour écarter les aberrants de NAME images : il faut au moins OTHER Mio (--memory)"
  OtherMasterSize,  // "NAME n'a pas la taille des images : OTHER": a master of --master-dark, --master-flat or --master-bias
  RawNotBayer,     // "NAME : image brute d'appareil photo sans matrice de Bayer 2 × 2 (...)": X-Trans, Foveon, monochrome, linear DNG
  RawUnreadable,   // "NAME : image brute d'appareil photo illisible (...)": truncated, corrupt, impossible sizes
};

struct Failure {
  FileError error = FileError::None;
  std::string name;
  std::string otherName;  // the second file of the messages that name two
};

inline bool Failed(const Failure& failure) { return failure.error != FileError::None; }

inline Failure FailureOf(FileError error, const char* name) { return Failure{error, name, ""}; }

// The printf format of a failure's message: "%s" stands for the name where
// the message has one, the second "%s" for the other name. Empty for None.
const char* FailureMessageFormat(FileError error);

// Prints the failure's message on standard output and flushes it.
void PrintFailure(const Failure& failure);

// Runs step(), which returns its failure; an allocation that fails on the
// way (in the standard library's containers) is OutOfMemory.
template <typename Step>
Failure CatchingOutOfMemory(const Step& step) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return Failure{FileError::OutOfMemory, "", ""};
  }
}
