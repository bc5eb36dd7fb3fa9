// Checks shared by the image reader targets: a reader either accepts exactly
// what the reference accepts, with the same size and the same samples, or
// ends with exactly the reference's message and touches nothing.
#pragma once

#include "fuzz_harness.h"
#include "plane_image.h"
#include "reference_layout.h"

#include <cstddef>
#include <cstdint>

// The size readers: the outcome must be the reference's verdict.
void CheckSizeReading(const GuardedRun& run, const ReferenceLayout& expected, const char* name,
                      std::int32_t width, std::int32_t height);

// The first bytes of a placed-reader input: where the image goes and how much
// room the target leaves around it.
struct PlacedReadRequest {
  std::int32_t minShiftX = 0;
  std::int32_t minShiftY = 0;
  std::int32_t wholeShiftX = 0;
  std::int32_t wholeShiftY = 0;
  std::int32_t targetWidth = 0;
  std::int32_t targetHeight = 0;
};

constexpr std::size_t PlacedRequestBytes = 18;

// Splits the input into the request and the file bytes. The target is the
// reference's image size plus two margins of 0 to 255 (or the margins alone
// when the reference refuses the file).
void TakePlacedReadRequest(const std::uint8_t* data, std::size_t size, const ReferenceLayout& expected,
                           PlacedReadRequest* request);

// A target whose every sample holds the same signalling bit pattern.
void AllocateMarkedTarget(std::int32_t width, std::int32_t height, PlaneImage* target);
void FreeMarkedTarget(PlaneImage target, std::int32_t width);

// True when the reference accepts the file and its image placed at
// (offsetX, offsetY) lies inside the target.
bool FootprintFits(const ReferenceLayout& expected, std::int64_t offsetX, std::int64_t offsetY,
                   std::int32_t targetWidth, std::int32_t targetHeight);

// With shouldAccept: the samples the reader must have stored at (offsetX,
// offsetY), every other sample untouched, and the out size the reference's.
// Without: the reference's message (the truncated-file message when the
// reference accepts the file itself) and nothing touched.
void CheckPlacedReading(const GuardedRun& run, const ReferenceLayout& expected, bool shouldAccept, bool isBmp,
                        const std::uint8_t* file, const char* name, std::int64_t offsetX,
                        std::int64_t offsetY, PlaneImage target, std::int32_t targetWidth,
                        std::int32_t targetHeight, std::int32_t width, std::int32_t height);

// One input of each reader target.
void FuzzSizeReader(bool isBmp, const std::uint8_t* data, std::size_t size);
void FuzzPlacedReader(bool isBmp, const std::uint8_t* data, std::size_t size);
void FuzzWholeImaReader(const std::uint8_t* data, std::size_t size);
void FuzzKindProbe(const std::uint8_t* data, std::size_t size);
