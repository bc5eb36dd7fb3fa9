#include "workspace.h"

#include "frame_sweeps.h"

#include <algorithm>
#include <climits>

// What AllocateStackerWorkspace and the passes hold at once, besides a few
// kilobytes of records: the stack (12 bytes per canvas pixel) and the weights
// (4), and what calibration holds (CountCalibrationWorkspace: the dark mask,
// the pixel flags, the masters' canvases and each sweeping thread's rows). A
// run is refused when that, or the limit earlier versions set (four canvases
// of 12 bytes per pixel and 24 bytes per column each, and the masters'
// canvases, kept so that no canvas they refused is accepted), passes the
// machine's memory. A rejecting run holds extraBytesPerPixel more per pixel
// and extraBytes more in all.
Failure CheckCanvasMemory(const CanvasGeometry& geometry, std::int64_t extraBytesPerPixel, std::int64_t extraBytes) {
  constexpr std::int64_t StackPerPixel = 12 + 4;
  constexpr std::int64_t CanvasBytesPerPixel = 12;
  const std::int64_t width = geometry.canvasWidth;
  const std::int64_t height = geometry.canvasHeight;
  const std::int64_t masters = CanvasBytesPerPixel * geometry.calibrationCanvases;
  ByteTally held;
  AddBytes(&held, width * height, StackPerPixel + extraBytesPerPixel);
  CountCalibrationWorkspace(geometry, &held);
  AddBytes(&held, 1, extraBytes);
  ByteTally earlierLimit;
  AddBytes(&earlierLimit, width * height, 4 * CanvasBytesPerPixel + masters + extraBytesPerPixel);
  AddBytes(&earlierLimit, width, 4 * 24);
  if (!FitsPhysicalMemory(held) || !FitsPhysicalMemory(earlierLimit)) return FailureOf(FileError::OutOfMemory, "");
  return Failure{};
}

// The most a band takes (larger bands hold more pages for little gain),
// unless it holds fewer rows than BandRowsWanted.
constexpr std::int64_t LargestBandBytes = std::int64_t{256} << 20;
constexpr std::int64_t BandRowsWanted = 64;

bool PlanRejectionBands(const RejectionSettings& rejection, const CanvasGeometry& geometry, BandPlan* plan,
                        std::int64_t* neededBytes) {
  const std::int64_t frames = std::max<std::int64_t>(geometry.lightImageCount, 1);
  const std::int64_t rooms = DecisionRoomBytes(frames, SweepThreads(geometry));
  const std::int64_t budget = MemoryBudgetBytes(rejection);
  const std::int64_t fewestBand = FewestBandCells * BandBytesPerFrameCell * frames;
  *neededBytes = rooms < 0 ? -1 : rooms + fewestBand;
  if (rooms < 0 || budget - rooms < fewestBand) return false;
  // Bands of BandRowsWanted rows where the budget holds them, even beyond
  // the largest band: every band opens every frame again, and a band of part
  // of a row reads the frames' rows once for each part.
  const std::int64_t wholeRow = BandBytesPerFrameCell * frames * (std::int64_t{geometry.canvasWidth} + SweepSegmentColumns);
  return PlanBands(geometry.canvasWidth, geometry.canvasHeight, frames,
                   std::min(budget - rooms, std::max(LargestBandBytes, BandRowsWanted * wholeRow)), plan);
}

// A rejecting run's kept and left weights, three planes each.
constexpr std::int64_t RejectionBytesPerPixel = 24;

Failure CheckStackerMemory(const RejectionSettings& rejection, const CanvasGeometry& geometry) {
  if (EffectiveMethod(rejection, geometry.lightImageCount) == RejectionMethod::None) return CheckCanvasMemory(geometry);
  BandPlan plan;
  std::int64_t needed = 0;
  if (!PlanRejectionBands(rejection, geometry, &plan, &needed)) {
    if (needed < 0) return FailureOf(FileError::OutOfMemory, "");
    constexpr std::int64_t Mebibyte = 1 << 20;
    Failure failure = FailureOf(FileError::BudgetTooSmall, std::to_string(geometry.lightImageCount).c_str());
    failure.otherName = std::to_string((needed + Mebibyte - 1) / Mebibyte);
    return failure;
  }
  ByteTally extra;
  AddBytes(&extra, 1, BandValueBytes(plan, geometry.lightImageCount, SweepThreads(geometry)));
  AddBytes(&extra, 1, DecisionRoomBytes(geometry.lightImageCount, SweepThreads(geometry)));
  if (extra.overflowed) return FailureOf(FileError::OutOfMemory, "");
  return CheckCanvasMemory(geometry, RejectionBytesPerPixel, extra.bytes);
}

// The stack, the weights and the rejection's canvases, bands and rooms, the stack and weights cleared.
static Failure AllocateStackCanvases(const CanvasGeometry& geometry, const RejectionSettings& rejection,
                                     StackerWorkspace* workspace) {
  if (!AllocateImage(geometry.canvasWidth, geometry.canvasHeight, &workspace->stackImage) ||
      !AllocateWeightPlane(geometry.canvasWidth, geometry.canvasHeight, &workspace->weights)) {
    return FailureOf(FileError::OutOfMemory, "");
  }
  workspace->method = EffectiveMethod(rejection, geometry.lightImageCount);
  if (workspace->method != RejectionMethod::None) {
    std::int64_t needed = 0;
    const std::int64_t frames = geometry.lightImageCount;
    if (!PlanRejectionBands(rejection, geometry, &workspace->bands, &needed) ||
        !AllocateImage(geometry.canvasWidth, geometry.canvasHeight, &workspace->rejection.keptWeights) ||
        !AllocateImage(geometry.canvasWidth, geometry.canvasHeight, &workspace->rejection.rejectedWeights) ||
        !AllocateBandValues(workspace->bands, frames, SweepThreads(geometry), &workspace->values) ||
        (workspace->method == RejectionMethod::Esd &&
         !BuildEsdTable(static_cast<std::int32_t>(std::min<std::int64_t>(frames, INT32_MAX)), rejection.esdOutliers,
                        rejection.esdSignificance, &workspace->esd))) {
      return FailureOf(FileError::OutOfMemory, "");
    }
    AllocateDecisionRoom(frames, SweepThreads(geometry), &workspace->decisions);
  }
  ClearStack(&workspace->calibration.scratch, &workspace->stackImage, &workspace->weights);
  return Failure{};
}

Failure AllocateStackerWorkspace(const CanvasGeometry& geometry, const RejectionSettings& rejection,
                                 StackerWorkspace* workspace) {
  const Failure failure = AllocateCalibrationWorkspace(geometry, &workspace->calibration);
  if (Failed(failure)) return failure;
  return AllocateStackCanvases(geometry, rejection, workspace);
}

Failure AllocateStackerWorkspaceBesideMasters(const CanvasGeometry& geometry, const RejectionSettings& rejection,
                                              StackerWorkspace* workspace) {
  AllocateSweepRoom(geometry, &workspace->calibration);
  return AllocateStackCanvases(geometry, rejection, workspace);
}
