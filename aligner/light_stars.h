// The stars of a light frame, read straight from its file a strip of rows at
// a time: each thread reads the stored rows of its strip by positioned reads,
// calibrates them as the stacker does and sums the planes as the rows
// arrive, and searches the strip, so that no frame-sized buffer exists.
#pragma once

#include "image.h"
#include "light_calibration.h"
#include "star_detection.h"
#include "star_matching.h"
#include "stored_image.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

// Room for searching frames up to the canvas's size, allocated once on the
// calling thread (the threads never allocate).
struct LightSearch {
  std::int32_t threadCount = 1;
  std::int32_t width = 0;            // widest frame; 0 when no frame can hold a strip
  std::int32_t stripRows = 0;        // rows of a strip held, per thread
  std::int32_t readRows = 0;         // stored rows of a strip read, per thread
  std::int64_t storedRowBytes = 0;   // longest stored row
  std::int64_t decodingBytes = 0;    // per thread, for FITS rows
  std::vector<StripRoom> rooms;      // per thread
  std::vector<float> storedRows;     // per thread: a strip's stored rows
  std::vector<std::uint8_t> decoding;
  std::vector<float> calibrated;     // per thread: one row's calibrated samples
  std::vector<float> mosaic;         // per thread: demosaicing one row (MosaicScratchFloats)
  std::vector<std::uint8_t> mosaicAccepted;  // per thread: one demosaiced row's accepted pixels
  std::vector<float> values;         // per thread: a strip's summed rows
  std::vector<std::uint8_t> marks;
  std::vector<FrameStrip> strips;
  std::vector<Star> found;           // the strips' stars, a frame's strips one after another (StarSlotsFor)
  std::vector<std::int32_t> counts;  // per strip
  // per thread: a star's window, measuring at places
  std::vector<float> windowValues;  // the window's summed samples
  std::vector<std::uint8_t> windowMarks;
  std::vector<float> windowSpans;           // its stored rows, read by themselves
  std::vector<std::uint8_t> windowScratch;  // decoding a FITS row's few pixels
};

// For frames of at most width x height pixels and stored rows of at most
// storedRowBytes; OutOfMemory when the room cannot be had. What is held is
// bounded by the frame's area, whatever its shape: each thread holds no
// more rows than a strip of such a frame (about 25 bytes per pixel of a
// strip of up to 76 rows, plus its stored rows and their decoding), the
// threads together no more than the frame has (one thread at least), the
// strips' stars room for about 960, or 30 a strip of 64 rows, and a frame
// too narrow or short for a strip, never searched, holds nothing by its
// width or height.
Failure AllocateLightSearch(std::int32_t threadCount, std::int32_t width, std::int32_t height,
                            std::int64_t storedRowBytes, LightSearch* search);
// Adds the bytes AllocateLightSearch and the frames' rows will hold to tally,
// the FITS rows' decoding bounded from tileDecodingBytes (the geometry's).
void CountLightSearch(std::int32_t threadCount, std::int32_t width, std::int32_t height, std::int64_t storedRowBytes,
                      std::int64_t tileDecodingBytes, ByteTally* tally);

// The stars of an open frame, on its calibrated samples; the frame's pixel
// (x, y) takes the master dark and flat at canvas cell (x, y).
// starsWanted: rounds of strips are searched until that many stars are held;
// EveryStar searches the whole frame (the reference). A frame that can no
// longer be read is Truncated.
constexpr std::int32_t EveryStar = std::numeric_limits<std::int32_t>::max();
Failure FindLightStars(const StoredImage& image, const LightCalibration& calibration, std::int32_t starsWanted,
                       LightSearch* search, StarList* stars);

// The stars of an open frame measured at places (frame positions, each with
// the width of the star expected there), in the order of places: each in a
// window of its own, calibrated and fitted as the search's stars are: the
// rows of a strip read once for the places in it, or, where the rows are
// long and the places few, each window's rows by themselves (the same
// samples either way); only the windows' pixels calibrated. Places whose window is not wholly in the frame, and the
// stars the fit refuses, are left out; placesInFrame counts the places whose
// window is. A frame that can no longer be read is Truncated.
Failure MeasureStarsAtPlaces(const StoredImage& image, const LightCalibration& calibration, const StarList& places,
                             LightSearch* search, StarList* measured, std::int32_t* placesInFrame);

// A registered frame's transform refined on every star of the reference,
// measured in the open frame where the transform puts it
// (MeasureStarsAtPlaces, RefineOnMeasuredStars): the few dozen or hundred
// stars of the search set the transform to a fraction of a pixel, and the
// reference's stars, all of them, measure it as their noise allows. A frame
// not registered is left as it is.
Failure RefineOnReferenceStars(const StoredImage& image, const LightCalibration& calibration, const StarList& reference,
                               bool rotations, LightSearch* search, Registration* result);

// The named light against the reference's stars: by the translation's vote
// over the stars of a few strips (StarsWantedPerFrame), then, where that
// fails (a turned frame) and rotations are allowed, by the triangles of the
// brightest stars of more of the frame (StarsWantedTurned); either refined on
// every star of the reference (RefineOnReferenceStars), which also refuses a
// translation that the whole frame shows turned. An unturned frame is thus
// registered at angle 0, with or without rotations.
Failure RegisterLightFrame(const std::string& name, const LightCalibration& calibration, LightSearch* search,
                           bool rotations, const StarList& reference, Registration* result);

// The reference's stars, the whole frame searched (ReferenceStarsPerStrip a
// strip), and its report: Registered with its star count and FWHM, or
// TooFewStars under 3 stars.
Failure MeasureReferenceFrame(const std::string& name, const LightCalibration& calibration, LightSearch* search,
                              StarList* reference, Registration* result);
