// The night folder's frames: each subfolder's files in name order, the
// readable frames kept, written as the lists that the calibration reads.
#pragma once

#include "file_errors.h"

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

// Writes names, one a line, as the list named path (replacing an older one).
Failure WriteNameList(const std::string& path, const std::vector<std::string>& names);
