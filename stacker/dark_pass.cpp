#include "frame_sweeps.h"
#include "listed_frames.h"
#include "stacker.h"
#include "ima_format.h"
#include "workspace.h"

// The mask holds the sums of the darks, each at the floor of its shift and in
// list order, then their means, then its own levels.
Failure BuildDarkMask(const StackerArguments& arguments, const CanvasGeometry& geometry,
                      StackerWorkspace* workspace) {
  std::int64_t darkCount = 0;
  const Failure failure = StreamListedFrames(
      arguments.darkList, arguments.darkShifts, true, geometry, workspace,
      [workspace](StackFrame* frames, std::int32_t count) {
        return AddDarkFrames(frames, count, &workspace->scratch, &workspace->darkMask);
      },
      &darkCount);
  if (Failed(failure)) return failure;
  FinishDarkMask(darkCount, arguments.veryHotLevel, &workspace->scratch, workspace->pixelFlags.get(),
                 &workspace->darkMask);
  if (arguments.diagnostics && !AppendImaImage(workspace->darkMask, workspace->outputs.mask)) {
    return FailureOf(FileError::CannotWrite, "mask.ima");
  }
  return Failure{};
}
