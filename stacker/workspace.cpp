#include "workspace.h"

#include "frame_sweeps.h"

#include <algorithm>
#include <climits>

// What a stack pass's calibration holds: its whole workspace; or beside an
// earlier pass's masters, which stay held all through the stack, that pass's
// workspace as counted on its own canvas, and of the pass's own only the
// sweeps' rows when it takes those masters over (its whole workspace when
// they do not serve).
static void CountStackCalibration(const CanvasGeometry& geometry, const BuiltMasters* earlier, ByteTally* held) {
  if (earlier != nullptr) CountCalibrationWorkspace(earlier->geometry, held);
  if (earlier != nullptr && MastersServe(earlier->geometry, geometry)) {
    CountSweepRoom(geometry, held);
  } else {
    CountCalibrationWorkspace(geometry, held);
  }
}

void CountStackPass(const CanvasGeometry& geometry, const BuiltMasters* earlier, std::int64_t extraBytesPerPixel,
                    std::int64_t extraBytes, ByteTally* held) {
  constexpr std::int64_t StackPerPixel = 12 + 4;
  AddBytes(held, std::int64_t{geometry.canvasWidth} * geometry.canvasHeight, StackPerPixel + extraBytesPerPixel);
  CountStackCalibration(geometry, earlier, held);
  AddBytes(held, 1, extraBytes);
}

// A run is refused when what it holds (CountStackPass), or the limit earlier
// versions set (four canvases of 12 bytes per pixel and 24 bytes per column
// each, and the masters' canvases, kept so that no canvas they refused is
// accepted), passes the machine's memory.
Failure CheckCanvasMemory(const CanvasGeometry& geometry, std::int64_t extraBytesPerPixel, std::int64_t extraBytes,
                          const BuiltMasters* earlier) {
  constexpr std::int64_t CanvasBytesPerPixel = 12;
  const std::int64_t width = geometry.canvasWidth;
  const std::int64_t height = geometry.canvasHeight;
  const std::int64_t masters = CanvasBytesPerPixel * geometry.calibrationCanvases;
  ByteTally held;
  CountStackPass(geometry, earlier, extraBytesPerPixel, extraBytes, &held);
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

Failure CheckStackerMemory(const RejectionSettings& rejection, const CanvasGeometry& geometry,
                           const BuiltMasters* earlier) {
  if (EffectiveMethod(rejection, geometry.lightImageCount) == RejectionMethod::None) {
    return CheckCanvasMemory(geometry, 0, 0, earlier);
  }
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
  return CheckCanvasMemory(geometry, RejectionBytesPerPixel, extra.bytes, earlier);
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
