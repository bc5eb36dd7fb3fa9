// A second, deliberately plain reading of the two formats' rules, written apart
// from the image library, against which the fuzz targets check what the
// library accepted, refused and stored.
#pragma once

#include <cstddef>
#include <cstdint>

enum ReferenceVerdict { VerdictAccepted, VerdictTruncated, VerdictUnsupported };

struct ReferenceLayout {
  ReferenceVerdict verdict = VerdictTruncated;
  std::int32_t width = 0;
  std::int32_t height = 0;   // always positive when accepted
  std::int64_t pixelOffset = 0;
  std::int64_t rowBytes = 0;
  bool topDown = false;
};

void ReferenceImaLayout(const std::uint8_t* file, std::size_t size, ReferenceLayout* layout);
void ReferenceBmpLayout(const std::uint8_t* file, std::size_t size, ReferenceLayout* layout);

// The message format the library must print for a refused layout.
const char* ReferenceMessage(ReferenceVerdict verdict);

// Bits of the float the readers must store for plane p of pixel (x, y).
std::uint32_t ReferenceImaSampleBits(const std::uint8_t* file, const ReferenceLayout& layout, int p,
                                     std::int32_t x, std::int32_t y);
std::uint32_t ReferenceBmpSampleBits(const std::uint8_t* file, const ReferenceLayout& layout, int p,
                                     std::int32_t x, std::int32_t y);

// What the probe must answer: 0 BMP, 1 IMA, -1 neither.
int ReferenceKind(const std::uint8_t* file, std::size_t size);

std::uint32_t FloatBits(float value);
