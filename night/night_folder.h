// The night folder's frames: each subfolder's files in name order, the
// readable frames kept, written as the lists that the calibration reads.
#pragma once

#include "file_handles.h"

#include <string>
#include <vector>

// What a subfolder of the night holds, told by its name in any letter case:
// light(s), dark(s), flat(s), the flat darks under the names other stacking
// programs give them (flat-darks, flatdarks, flat_darks, darkflats,
// dark-flats, darks-flat and their singulars), bias, biases or offset(s).
enum class FolderKind { Lights, Darks, Flats, FlatDarks, Bias, Unknown };
FolderKind KindOfFolder(const std::string& leaf);

// The night folder's subfolder of lights, as it is named there ("Lights"),
// or "" when it has none.
std::string LightsFolderOf(const std::string& nightFolder);

// Names relative to the night folder ("lights/light_001.fits"), which is the
// working folder while the run reads them; each subfolder keeps its own name.
struct NightFrames {
  std::vector<std::string> lights;
  std::vector<std::string> darks;
  std::vector<std::string> flats;
  std::vector<std::string> flatDarks;  // flat-darks/
  std::vector<std::string> bias;       // bias/
  std::vector<std::string> warnings;   // files and subfolders left out, and why
  std::string lightsFolder;            // the lights' subfolder as named ("lights")
  std::string refusal;                 // two subfolders of one kind: why the night is not read
};

// Lists the subfolders of the working folder, each by its kind. A subfolder
// of no known kind is left out with a warning, unless hidden (a leading dot),
// the result folder (outputFolder, absolute) or one holding it, or
// resultat/; two of one kind refuse the night before any frame is read.
// Hidden files are passed over silently; a file that is no readable frame,
// or whose name holds white space (which the lists cannot carry), is left
// out with a warning.
void ListNightFrames(const std::string& outputFolder, NightFrames* frames);

// The darks, flats, flat darks and bias frames checked against the lights'
// sizes before the run begins anything: "" when each dark has the size of
// some light (a stray smaller light of another camera does not refuse the
// night) and each flat, flat dark and bias frame the widest and tallest
// light's, otherwise why the night is refused, naming the first frame of
// another size, its size and the lights'.
std::string OtherSizedFrame(const NightFrames& frames);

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
