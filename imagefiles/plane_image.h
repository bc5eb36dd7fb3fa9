// In-memory colour images: three planes, element [plane][x][y], x the column
// from the left, y the row from the top. Each plane is one contiguous block of
// width * height samples, column after column; the column pointers point into it.
#pragma once

#include <cstdint>

using PlaneImage = float***;
using BytePlaneImage = std::uint8_t***;

using ImageKind = int;
constexpr ImageKind ImageKindBmp = 0;
constexpr ImageKind ImageKindIma = 1;

constexpr int PlaneCount = 3;

// Width or height 0 gives a valid, empty image. A failed allocation ends the
// run with "Mémoire insuffisante". The samples are not cleared.
void AllocatePlaneImage(std::int32_t width, std::int32_t height, PlaneImage* image);
void FreePlaneImage(PlaneImage image, std::int32_t width);
void AllocateBytePlaneImage(std::int32_t width, std::int32_t height, BytePlaneImage* image);
void FreeBytePlaneImage(BytePlaneImage image, std::int32_t width);

// Bytes of one plane image of width * height samples of sampleBytes each;
// false when that does not fit 64-bit arithmetic or a negative size is given.
bool PlaneImageBytes(std::int64_t width, std::int64_t height, std::int64_t sampleBytes,
                     std::int64_t* bytes);

// Installed memory of the machine, in bytes (0 when it cannot be learned).
std::int64_t PhysicalMemoryBytes();
