// Reading the image lists and the shift lists. Both are plain text: names
// separated by any white space, and decimal numbers (the point as separator)
// taken two at a time, as C's formatted input reads them.
#pragma once

#include "calibration.h"

#include <cstdio>
#include <string>

// White space as the C locale defines it: blank, \t, \n, \v, \f, \r.
bool IsWhiteSpace(int character);

// Opens a list as text; NotFound when it can no longer be opened. A FIFO
// opens without waiting for a writer (one that nobody writes is an empty
// list); a list that comes through a pipe ("lumsum <(ls *.fits) ...") is
// read to its end the first time and its text kept for the run's later
// readings of that name.
Failure OpenList(const char* name, std::FILE** list);

// Opens an image list as text, past the UTF-8 byte-order mark that some
// editors put at the start of a file: it is no part of the first name.
Failure OpenImageList(const char* name, std::FILE** list);

// The command-line check of the lists arguments[first] to arguments[last]:
// each that does not open or cannot be read (a folder) is named in a line
// "LIST: fichier introuvable", in argument order; true when none is.
bool ListsCanBeRead(const char* const* arguments, int first, int last);

// Skips white space and reads the next name, of any length, into *name.
// False when only white space or nothing is left.
bool ReadNextName(std::FILE* list, std::string* name);

// The names in an image list that opens (0 when it no longer does).
std::int64_t CountListedNames(const char* listName);

// The values a shift list has given so far; both start at 0, so a first pair
// that cannot be read, wholly or in part, gives 0 for what is missing.
struct ShiftListReading {
  bool rotations = false;  // a rotation list: three values an entry, "dx dy angle"
  float dx = 0.0f;
  float dy = 0.0f;
  float angle = 0.0f;
  bool ended = false;  // a value could not be read: nothing further is read
  long endOffset = -1;  // once ended, where the conversion that failed began
};

// Reads the next pair (or, for a rotation list, the next three values); a
// value that cannot be read keeps what reading held. False, and the list
// ended, when not even the first value could be read.
bool ReadNextShiftPair(std::FILE* list, ShiftListReading* reading);

// How many numbers the lines of a shift list hold, up to the first text that
// is not a number: the first line (from 1) holding exactly two, 0 if none;
// whether every line holding numbers holds exactly three (and one does).
struct ShiftListShape {
  std::int64_t firstPairLine = 0;
  bool allTriples = false;
};
void FindShiftListShape(std::FILE* list, ShiftListShape* shape);

// For a list whose reading has ended (ReadNextShiftPair returned false), where
// and why, reading the list again from its start; what the pairs read were
// is not changed by it.
void FindShiftListEnd(std::FILE* list, const ShiftListReading& reading, ShiftListEnd* end);

// True when value is finite and its floor fits a signed 32-bit integer.
bool ShiftValueIsValid(float value);
bool ShiftIsValid(float dx, float dy);

// A valid angle: a finite number of degrees.
bool AngleIsValid(float angle);

// The floors (taken in double precision) and the remainders of a valid pair.
// An invalid value gives 0 for its floor and fraction instead of an undefined conversion.
void DeriveImageShift(float dx, float dy, ImageShift* shift);

// Lock-step reading: the next pair of an open shift list (values that cannot be
// read keep the previous ones) as an ImageShift. InvalidShift, with the
// list's name, when a value is not a valid shift.
Failure NextLockStepShift(std::FILE* shiftList, const char* shiftListName, ShiftListReading* reading,
                          ImageShift* shift);
