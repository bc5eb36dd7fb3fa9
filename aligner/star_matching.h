// The translation that carries a frame's stars onto the reference's: a vote
// over the differences of positions finds the shift to the pixel, a weighted
// mean over the matched pairs refines it, and the pairs must agree with a pure
// translation, well above what chance coincidences could give. Or, for frames
// turned by any angle, the rotation and translation: triangles of bright
// stars, whose sides do not depend on the angle, propose correspondences,
// and the same pairing and weighted means refine the angle and the shift.
#pragma once

#include <cstdint>

#include "file_errors.h"
#include "star_detection.h"

enum class RegistrationOutcome {
  Registered,
  TooFewStars,      // fewer than 3 stars in the frame or in the reference
  NoCommonStars,    // no shift gathers clearly more pairs than chance would
  Ambiguous,        // two different shifts gather about as many pairs
  TooFewMatched,    // fewer than 3 pairs agree with the shift
  NotATranslation,  // the pairs need a rotation or a change of scale
  EveryPixelRefused,  // the threshold refuses every pixel of the sensor: no star can be seen
  OtherScale,       // the pairs need a change of scale (rotations allowed)
};

struct Registration {
  RegistrationOutcome outcome = RegistrationOutcome::TooFewStars;
  // The reference's column of a star minus this frame's column of it; dy
  // likewise with rows, row 0 the top. 0 unless registered.
  float dx = 0;
  float dy = 0;
  // With rotations: a frame pixel at (x, y) lies on the reference at
  // R(angle) ((x, y) - c) + c + (dx, dy), c the frame's centre, R turning
  // by angle degrees from the x axis toward the y axis; -180 < angle <= 180.
  float angle = 0;
  std::int32_t starsFound = 0;  // stars of the frame
  std::int32_t matched = 0;     // pairs the shift rests on
  double residual = 0;          // RMS distance of the matched pairs after the shift, pixels
  double medianFwhm = 0;        // the frame's stars', pixels
  double medianRoundness = 0;   // the frame's stars', minor over major axis
};

// width and height: the frames' size (both frames are of the same size).
// Shifts of up to 0.3 of the width and of the height are searched. Fails only
// for lack of memory.
Failure MatchTranslation(const StarList& reference, const StarList& frame, std::int32_t width, std::int32_t height,
                         Registration* result);

// The rotation and translation at scale 1, whatever the angle; the frame
// needs 3 stars that triangles of the brightest ones pair with the
// reference's, and a pairing well above chance. Fails only for lack of memory.
Failure MatchRotation(const StarList& reference, const StarList& frame, std::int32_t width, std::int32_t height,
                      Registration* result);

// The reference's stars where the registration puts them in the frame (the
// transform undone), each with its flux and width.
StarList ReferenceStarsInFrame(const StarList& reference, const Registration& registration, std::int32_t width,
                               std::int32_t height);

// A registered frame's transform refined on its stars measured where the
// registration puts the reference's (measured; placesInFrame of those places
// lie in the frame): the same pairing, weighted means and, with rotations,
// the angle's refit, started from the result's transform. The result takes
// the new transform, pairs and residual when they rest on more pairs than it
// did. A registration whose pairs are fewer than a quarter of the places is
// refused (NoCommonStars): chance, not the field, gave it; one that the
// pairs over the whole frame show turned, or of another scale, is refused as
// the search refuses it. Fails only for lack of memory.
Failure RefineOnMeasuredStars(const StarList& reference, const StarList& measured, std::int32_t placesInFrame,
                              std::int32_t width, std::int32_t height, bool rotations, Registration* result);
