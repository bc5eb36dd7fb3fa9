// Fatal reports. Every message goes to standard output; the run then ends with
// exit status -1. EndFatalRun is defined apart (fatal_exit.cpp) so that a fuzz
// build can link its own version that returns control to the fuzzer instead.
#pragma once

#include <cstdio>

inline constexpr const char* MessageFileNotFound = "Fichier introuvable : %s\n";
inline constexpr const char* MessageNotBmpOrIma = "%s n'est pas un fichier BMP ou IMA\n";
inline constexpr const char* MessageUnsupportedBmp = "%s n'est pas un fichier BMP 24 bits non compressé\n";
inline constexpr const char* MessageTruncated = "%s : fichier tronqué ou en-tête invalide\n";
inline constexpr const char* MessageOutOfMemory = "Mémoire insuffisante\n";
inline constexpr const char* MessageCannotWrite = "Impossible d'écrire %s\n";

[[noreturn]] void EndFatalRun();

// Prints format with name in place of its "%s", flushes, ends the run.
[[noreturn]] void ReportFatal(const char* format, const char* name);
[[noreturn]] void ReportOutOfMemory();

// Makes every failed allocation, in the tools' own code and in the standard
// library, end with "Mémoire insuffisante" instead of an abort.
void InstallOutOfMemoryHandler();
