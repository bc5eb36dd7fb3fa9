// The master flat's sweeps over the canvas: the means of the flats and of
// their darks, the flats' responses normalised plane by plane, the
// photosites too dead to correct refused, and the responses turned into the
// gains the lights are multiplied by.
#pragma once

#include "frame_rows.h"
#include "image.h"

#include <cstdint>

// Divides every sample by count; no frame (count 0) leaves the sums as they are.
void TakeMeans(std::int64_t count, SweepScratch* scratch, FloatImage* sums);

// Adds amount to every sample of image.
void AddToSamples(float amount, SweepScratch* scratch, FloatImage* image);

// Takes the samples of subtracted, of the same size, off those of image.
void SubtractMeans(const FloatImage& subtracted, SweepScratch* scratch, FloatImage* image);

// The middle level of each plane over the central third of the area (in each
// direction; of an even count of samples, the lower of the two middle ones):
// the level that a plane's responses are divided by, so that the flat light's
// tint does not change the picture's colours. On a mosaic, a plane's level is
// that of the photosites under its colour. NaN for a plane with no number there.
void CentralMedians(const FloatImage& flat, const CanvasArea& sensor, const ColourFilter& filter,
                    float medians[PlaneCount]);

// Within the sensor's area, each sample divided by its plane's median; 1
// outside it. A pixel whose response is refused in any plane
// (FlatResponseAccepted) is marked in darkMask like a dark's defect, its levels
// raised to DefectMarker. On a mosaic only a photosite's own colour is
// normalised and judged; its other two planes, which hold no sample, become 1.
void NormaliseFlat(const float medians[PlaneCount], float floor, const CanvasArea& sensor, const ColourFilter& filter,
                   SweepScratch* scratch, FloatImage* flat, FloatImage* darkMask);

// Each response becomes its gain, 1 / response, where the pixel is accepted,
// and 1 where it is refused, whose dark-subtracted samples are +0 already.
void TurnFlatIntoGains(const std::uint8_t* accepted, SweepScratch* scratch, FloatImage* flat);
