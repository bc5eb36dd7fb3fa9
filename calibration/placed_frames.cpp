/*
 * Opens a listed image and works out where it sits on the canvas before a sweep reads it.
 * OpenPlacedFrame rejects a footprint that leaves the canvas; ClosePlacedFrames later closes the
 * images of the whole batch.
 */
#include "placed_frames.h"

static bool FootprintInside(const StoredLayout& layout, std::int64_t column, std::int64_t row,
                            const CanvasGeometry& geometry) {
  return column >= 0 && row >= 0 && column + layout.width <= geometry.canvasWidth &&
         row + layout.height <= geometry.canvasHeight;
}

Failure OpenPlacedFrame(const char* name, const CanvasGeometry& geometry, const ImageShift& shift,
                       PlacedFrame* frame) {
  const Failure opened = OpenStoredMosaic(name, &frame->image);
  if (Failed(opened)) return opened;
  // Canvas column 0 belongs to the smallest whole shift: with a minimum of -5, a shift of -3
  // starts at column 2 and an unshifted frame at column 5. The subtraction is done in 64 bits so
  // that it cannot overflow before the check.
  const std::int64_t firstColumn = static_cast<std::int64_t>(shift.wholeShiftX) - geometry.minShiftX;
  const std::int64_t firstRow = static_cast<std::int64_t>(shift.wholeShiftY) - geometry.minShiftY;
  const std::int64_t sensorColumn = -static_cast<std::int64_t>(geometry.minShiftX);
  const std::int64_t sensorRow = -static_cast<std::int64_t>(geometry.minShiftY);
  const StoredLayout& layout = frame->image.layout;
  frame->halfTurned = IsHalfTurn(shift.angle);
  frame->turned = shift.angle != 0.0f && !frame->halfTurned;
  if (frame->turned) frame->turn = FrameTurnOf(shift.dx, shift.dy, shift.angle, layout.width, layout.height);
  // A turned frame skips the first test, since its pixels do not fill an upright rectangle at that
  // placement.
  if ((!frame->turned && !FootprintInside(layout, firstColumn, firstRow, geometry)) ||
      !FootprintInside(layout, sensorColumn, sensorRow, geometry)) {
    // On failure the image is closed here, so the caller has nothing to close for this frame.
    CloseStoredImage(&frame->image);
    return FailureOf(FileError::Truncated, name);
  }
  frame->firstColumn = static_cast<std::int32_t>(firstColumn);
  frame->firstRow = static_cast<std::int32_t>(firstRow);
  frame->sensorColumn = static_cast<std::int32_t>(sensorColumn);
  frame->sensorRow = static_cast<std::int32_t>(sensorRow);
  BilinearWeightsFromShift(&shift, &frame->weights);
  return Failure{};
}

void ClosePlacedFrames(PlacedFrame* frames, std::int32_t frameCount) {
  for (std::int32_t f = 0; f < frameCount; ++f) CloseStoredImage(&frames[f].image);
}
