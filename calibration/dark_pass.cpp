#include "calibration_workspace.h"
#include "dark_sweeps.h"
#include "listed_frames.h"

// The mask holds the sums of the darks, each at the floor of its shift and in
// list order, then their means, then its own levels.
Failure BuildDarkMask(const CalibrationSettings& settings, const CanvasGeometry& geometry,
                      CalibrationWorkspace* workspace) {
  std::int64_t darkCount = 0;
  const Failure failure = StreamListedFrames(
      settings.darkList, settings.darkShifts, true, geometry, workspace,
      [workspace](PlacedFrame* frames, std::int32_t count) {
        return AddDarkFrames(frames, count, &workspace->scratch, &workspace->darkMask);
      },
      &darkCount);
  if (Failed(failure)) return failure;
  FinishDarkMask(darkCount, settings.veryHotLevel, &workspace->scratch, workspace->pixelFlags.get(),
                 &workspace->darkMask);
  return Failure{};
}
