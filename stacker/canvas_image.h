// The stacker's canvases in memory. A CanvasImage holds its three planes
// pixel after pixel within a row, rows from y = 0 down, which is the order of
// a frame's stored rows and of an IMA file's pixels, so that frames stream in
// and results stream out without turning columns into rows. The weights of
// a stack, equal in all three planes, are kept once: a WeightPlane.
#pragma once

#include "plane_image.h"

#include <cstdint>
#include <memory>

// Sample (p, x, y) at index (y * width + x) * 3 + p.
struct CanvasImage {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::unique_ptr<float[]> samples;
};

// Sample (x, y) at index y * width + x.
struct WeightPlane {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::unique_ptr<float[]> samples;
};

inline std::size_t PixelIndex(std::int32_t width, std::int32_t x, std::int32_t y) {
  return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
}

// The samples are not cleared (the sweeps clear them on every thread). A size
// whose bytes do not fit 64 bits, or memory that cannot be had, ends the run
// with "Mémoire insuffisante".
void AllocateCanvasImage(std::int32_t width, std::int32_t height, CanvasImage* image);
void AllocateWeightPlane(std::int32_t width, std::int32_t height, WeightPlane* plane);

// Copies between a CanvasImage and a PlaneImage of the same size.
void CopyCanvasToPlaneImage(const CanvasImage* canvas, PlaneImage image);
void CopyPlaneImageToCanvas(PlaneImage image, CanvasImage* canvas);

// The IMA file of the image, through the library's replacing writer: the old
// file survives any failure, which ends the run with "Impossible d'écrire".
void WriteCanvasIma(const char* name, const CanvasImage* image);
// The IMA file whose three planes are all the weight plane.
void WriteWeightIma(const char* name, const WeightPlane* plane);
