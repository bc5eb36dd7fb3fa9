// The night folder's frames: each subfolder's files in name order, the
// readable frames kept, written as the lists that the calibration reads.
#pragma once

#include "file_handles.h"

#include <string>
#include <vector>

// Names relative to the night folder ("lights/light_001.fits"), which is the
// working folder while the run reads them.
struct NightFrames {
  std::vector<std::string> lights;
  std::vector<std::string> darks;
  std::vector<std::string> flats;
  std::vector<std::string> flatDarks;  // flat-darks/
  std::vector<std::string> bias;       // bias/
  std::vector<std::string> warnings;   // files left out, and why
};

// Lists the subfolders of the working folder. Hidden files (a leading dot)
// are passed over silently; a file that is no readable frame, or whose name
// holds white space (which the lists cannot carry), is left out with a warning.
void ListNightFrames(NightFrames* frames);

// Every frame of the night, in the order listed.
std::vector<std::string> AllFrames(const NightFrames& frames);

// Appends names, each after prefix, one a line, to a list being written;
// false when the write fails.
bool AppendNameList(ReplacingFile* list, const std::vector<std::string>& names, const std::string& prefix);

// What the lists put before a frame's name: the working folder's (the night
// folder's) absolute name and a slash, or nothing, with a warning, when that
// name holds white space, which a list cannot carry.
std::string ListedNamePrefix(std::vector<std::string>* warnings);

// The name by which the run reads back a list it is still writing: its own
// temporary file's (the unnamed one through /proc/self/fd), never the list's
// final name, which another run on the same folder may replace meanwhile.
// What is pending is written first; false when that fails.
bool ReadBackName(ReplacingFile* list, std::string* name);
