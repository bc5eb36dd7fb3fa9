// The stars of one colour frame whose master dark has already been
// subtracted. The three planes are summed, and the frame is searched a strip
// of rows at a time, each strip on its own: a robust background and noise in
// tiles of the strip, local peaks of a matched-filter image, and a small
// Gaussian fit on the summed samples of each of the strip's brightest peaks.
// A strip needs only its own rows, so a frame can be read, a strip at a time,
// straight from its file, and only as many strips as give enough stars.
#pragma once

#include "image.h"

#include <cstdint>
#include <vector>

struct Star {
  double x = 0;      // column of the centre, pixel centres at whole numbers
  double y = 0;      // row of the centre, row 0 the top
  double flux = 0;   // fitted signal of the three planes together, ADU
  double sigma = 0;  // fitted Gaussian sigma, pixels
  double error = 0;  // standard error of x and of y, pixels, from the fit's residuals
  double roundness = 0;  // minor over major axis, from the second moments; NaN when they show no ellipse
};

struct StarList {
  std::vector<Star> stars;  // brightest (by fitted flux) first
  double medianFwhm = 0;    // of the stars kept, pixels; 0 without stars
  double medianRoundness = 0;  // of the brightest third of the stars kept whose roundness was measured; 0 without any
};

// What a pixel of a strip may be used for, besides 0 (anything).
constexpr std::uint8_t UnusablePixel = 1;  // refused or not finite: the background stands in for it
constexpr std::uint8_t ClippedPixel = 2;   // may be clipped: filtered as it is, never measured

// A strip looks for star centres in at most StripPeakRows rows and holds StripMargin
// rows more on either side, for the filter and the fitting windows; it keeps
// at most StarsPerStrip stars, its brightest peaks that the fit accepts.
constexpr std::int32_t StripPeakRows = 64;
constexpr std::int32_t StripMargin = 5;
constexpr std::int32_t StarsPerStrip = 30;

// The reference, searched whole, offers about ReferenceStarsWanted stars to
// be measured in every frame whatever its size, for the shift's error rests
// on their number, not on the frame's: a short frame's strips each keep more,
// never fewer than StarsPerStrip nor more than MostStarsPerStrip.
constexpr std::int32_t ReferenceStarsWanted = 960;
constexpr std::int32_t MostStarsPerStrip = 160;
std::int32_t ReferenceStarsPerStrip(std::int32_t height);

// Room for the stars that the strips of any frame of at most height rows
// hold together, each strip ReferenceStarsPerStrip of its frame's height
// (never fewer than StarsPerStrip): about ReferenceStarsWanted for a short
// frame, StarsPerStrip a strip for a tall one, so that it grows with the
// frame's rows as they do, not by MostStarsPerStrip a strip. 0 without strips.
std::int64_t StarSlotsFor(std::int32_t height);

// A star is measured in a window of 2 StarWindowRadius + 1 pixels a side.
constexpr std::int32_t StarWindowRadius = 5;
constexpr std::int32_t StarWindowSide = 2 * StarWindowRadius + 1;

// A search over the strips stops once it holds this many stars, after a
// whole round of strips, so that what it finds does not depend on threads:
// enough for a translation, which the reference's stars measured in the
// frame then refine; triangles of turned frames need more of the frame.
constexpr std::int32_t StarsWantedPerFrame = 60;
constexpr std::int32_t StarsWantedTurned = 240;
constexpr std::int32_t StripsPerRound = 2;

struct FrameStrip {
  std::int32_t firstRow = 0;  // the first frame row held
  std::int32_t rowCount = 0;  // rows held
  std::int32_t peakFirst = 0;  // frame rows in which centres are looked for
  std::int32_t peakEnd = 0;
};

// The strips of a frame, of nearly equal heights, in the order they are
// searched: from the middle rows outward, alternately below and above, so that a search stopped early
// covers the middle of the frame, which a shift moves least out of another
// frame. None for a frame too small to hold a fitting window.
void PlanStrips(std::int32_t width, std::int32_t height, std::vector<FrameStrip>* strips);

// Whether a frame of width x height pixels holds a fitting window, and so
// strips: a narrower or shorter frame is not searched.
bool FrameHoldsStrips(std::int32_t width, std::int32_t height);

// The strips of a frame of height rows (PlanStrips' count, when it holds
// strips), and the most peak rows a strip of a frame of at most height rows
// holds; both 0 for a frame too short to hold a fitting window.
std::int32_t StripCountFor(std::int32_t height);
std::int32_t LongestStripPeakRows(std::int32_t height);

// One thread's room for searching strips of frames up to width columns and
// strips of up to peakRows peak rows.
struct StripRoom {
  std::vector<float> tileValues;
  std::vector<float> tileLevel;
  std::vector<float> tileNoise;
  std::vector<float> tileThreshold;
  std::vector<float> filled;
  std::vector<float> vertical;
  std::vector<float> filtered;
  std::vector<std::uint8_t> above;
  std::vector<std::uint8_t> candidates;  // raw room for the candidates of a strip
};
// False when the room cannot be had.
bool AllocateStripRoom(std::int32_t width, std::int32_t peakRows, StripRoom* room);
// The bytes AllocateStripRoom holds.
void CountStripRoom(std::int32_t width, std::int32_t peakRows, ByteTally* tally);

// values and marks: the strip's rowCount rows of width pixels, row
// strip.firstRow first, the planes summed. A star is dropped when its
// measuring window holds an unusable or clipped pixel, or a sample the fit
// cannot explain (a defect or a dead column), and when it is sharper than a
// star can be. correlatedNoise (a demosaiced mosaic): the detection level
// comes from the filtered image's own noise, not from the samples'. Writes
// up to mostStars stars (at most MostStarsPerStrip) and returns their count.
// Does not allocate.
std::int32_t FindStarsInStrip(const FrameStrip& strip, const float* values, const std::uint8_t* marks,
                              std::int32_t width, bool correlatedNoise, std::int32_t mostStars, StripRoom* room,
                              Star* stars);

// The stars of the strips searched, each strip's at found + starsPerStrip *
// strip with its count, as one list, brightest first, their median FWHM and
// the median roundness of their brightest third.
void CollectStars(const Star* found, const std::int32_t* counts, std::int32_t stripCount, std::int32_t starsPerStrip,
                  StarList* stars);

// The mark of a pixel whose three dark-subtracted planes sum to sum; clipped
// when one of its samples may have been clipped.
// Without branches, so that the row loops computing it are vectorised.
inline std::uint8_t PixelMark(float sum, bool clipped) {
  const std::uint32_t unusable = static_cast<std::uint32_t>(!(sum - sum == 0.0f));
  const std::uint32_t clip = static_cast<std::uint32_t>(clipped) * ClippedPixel;
  return static_cast<std::uint8_t>((unusable * UnusablePixel) | (clip & (unusable - 1u)));
}

// The star expected at expected's place and width, in a window of
// StarWindowSide x StarWindowSide summed samples and their marks, row after
// row, whose centre pixel is that place rounded: fitted as a found star is,
// from that place, the background and noise taken from the window's border
// (the median and median absolute deviation of its outer samples). False as
// for a found star: a marked pixel, a fit that fails or leaves the window, a
// width no star has, or a sample the fit cannot explain.
bool MeasureStarInWindow(const float* values, const std::uint8_t* marks, const Star& expected, Star* star);
