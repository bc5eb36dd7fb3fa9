// Tells a listed image's format from its first bytes: "BM" or "IMA".
#pragma once

#include "plane_image.h"

// Ends the run on a file that cannot be opened or that is neither kind.
ImageKind ProbeImageKind(const char* name);
