// What the tools run on an image file, checked against the reference reading:
// the header parsers fed from memory, the probe, and the opening and row
// reading of a stored file. A reading either accepts exactly what the
// reference accepts, with the same layout and the same samples, or refuses it
// with the reference's error and the file's name; it prints nothing and
// leaves no handle open.
#pragma once

#include "stored_image.h"

#include <cstddef>
#include <cstdint>

// One input of a header target: the file of the given kind.
void FuzzHeaderAndRows(ImageKind kind, const std::uint8_t* data, std::size_t size);

// One input of the probe target: any file.
void FuzzProbe(const std::uint8_t* data, std::size_t size);
