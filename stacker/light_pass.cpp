/*
 * Adds up the light frames into the workspace's stack and weight planes, then divides the stack by
 * the weights. Without rejection passes, one stream over the list feeds each batch to a plain or a
 * turned gather. With them, StackRejecting streams the same list two or three times: to measure
 * backgrounds, to build an estimate when a method is set, and to add the frames using levels and
 * estimate. Those passes share the workspace's levels and judgements, matched to frames by list
 * position, so each must see the list in the same order. A failure ends the work before
 * normalisation.
 */
#include "frame_sweeps.h"
#include "listed_frames.h"
#include "rotated_sweeps.h"
#include "rejection_sweeps.h"
#include "stacker.h"
#include "weight_plane.h"
#include "workspace.h"

#include <vector>

namespace {

// Streams the lights to takeBatch(frames, count, levels of the first of them),
// the levels of frames beyond those measured (a list that grew since) being
// left unchanged.
template <typename TakeBatch>
Failure StreamLevelledLights(const StackerArguments& arguments, const CanvasGeometry& geometry,
                             CalibrationWorkspace* calibration, std::vector<FrameLevels>* levels,
                             TakeBatch takeBatch) {
  // Frames handed over so far in this pass. It starts at 0 on each call, so a frame meets the same
  // entry of levels in every pass over the list.
  std::int64_t done = 0;
  std::int64_t lightCount = 0;
  return StreamListedFrames(
      arguments.calibration.lightList, arguments.calibration.lightShifts,
      ListProgress{"images", geometry.lightImageCount}, geometry, calibration,
      [&](PlacedFrame* frames, std::int32_t count) {
        // Growing may move the vector's storage, so room is made before the batch's pointer is
        // taken. With 8 frames done and a batch of 5, levels grows to at least 13 entries and the
        // batch receives the address of entry 8.
        if (static_cast<std::int64_t>(levels->size()) < done + count) {
          levels->resize(static_cast<std::size_t>(done + count));
        }
        const Failure failure = takeBatch(frames, count, levels->data() + done);
        done += count;
        return failure;
      },
      &lightCount, arguments.calibration.lightRotations);
}

// The lights measured, then, with a rejection method, a sweep for the
// estimate; then the sweep that rejects and averages.
Failure StackRejecting(const StackerArguments& arguments, const CanvasGeometry& geometry,
                       const LightCalibration& lights, StackerWorkspace* workspace) {
  CalibrationWorkspace* calibration = &workspace->calibration;
  SweepScratch* scratch = &calibration->scratch;
  RejectionCanvases* canvases = &workspace->rejection;
  std::vector<FrameBackground> backgrounds;
  std::vector<FrameLevels>& levels = workspace->levels;
  // This pass ignores the levels it is handed, since they are derived from the backgrounds
  // gathered here. They can be computed only once the whole list has been measured.
  Failure failure = StreamLevelledLights(arguments, geometry, calibration, &levels,
                                         [&](PlacedFrame* frames, std::int32_t count, const FrameLevels*) {
                                           return MeasureFrameBackgrounds(frames, count, lights,
                                                                          scratch, &backgrounds);
                                         });
  if (Failed(failure)) return failure;
  LevelsFromBackgrounds(backgrounds, EffectiveNormalisation(arguments.rejection), arguments.rejection.noiseWeights,
                        &levels);
  // With method None the estimate is skipped and the lights are streamed twice instead of three
  // times; the levels still apply in the last pass.
  if (canvases->method != RejectionMethod::None) {
    PrepareEstimateSweep(scratch, canvases);
    failure = StreamLevelledLights(arguments, geometry, calibration, &levels,
                                   [&](PlacedFrame* frames, std::int32_t count, const FrameLevels* batchLevels) {
                                     return GatherEstimateFrames(frames, count, batchLevels, lights,
                                                                 scratch, canvases, &workspace->stackImage,
                                                                 &workspace->weights);
                                   });
    if (Failed(failure)) return failure;
    // An empty list leaves no first background to index, so a default one stands in.
    FinishEstimate(arguments.rejection.kappa, backgrounds.empty() ? FrameBackground{} : backgrounds[0], scratch, canvases, &workspace->stackImage,
                   &workspace->weights);
  }
  std::vector<FrameJudgement>& judgements = workspace->judgements;
  return StreamLevelledLights(arguments, geometry, calibration, &levels,
                              [&](PlacedFrame* frames, std::int32_t count, const FrameLevels* batchLevels) {
                                // The batch's position in the list, recovered from its levels
                                // pointer, which points into this same vector. If 8 frames came
                                // before, first is 8, and a batch of 5 needs 13 judgements. The
                                // resize comes before data() is taken because it may move them.
                                const std::size_t first = static_cast<std::size_t>(batchLevels - levels.data());
                                if (judgements.size() < first + count) judgements.resize(first + count);
                                return AddFramesRejecting(frames, count, batchLevels, lights,
                                                          arguments.diagnostics, scratch, canvases,
                                                          &workspace->stackImage, &workspace->weights,
                                                          judgements.data() + first);
                              });
}

}  // namespace

// The lights are added in list order, a batch of frames at a time.
Failure StackImages(const StackerArguments& arguments, const CanvasGeometry& geometry, const LightCalibration& lights,
                    StackerWorkspace* workspace) {
  CalibrationWorkspace* calibration = &workspace->calibration;
  Failure failure;
  if (RejectionPassesUsed(arguments.rejection)) {
    failure = StackRejecting(arguments, geometry, lights, workspace);
  } else {
    std::int64_t lightCount = 0;
    failure = StreamListedFrames(
        arguments.calibration.lightList, arguments.calibration.lightShifts,
        ListProgress{"images", geometry.lightImageCount}, geometry, calibration,
        [workspace, calibration, &lights, &arguments](PlacedFrame* frames, std::int32_t count) {
          // Both gathers add weighted sums to the same two planes, so the normalisation below
          // serves either.
          if (arguments.calibration.lightRotations) {
            return AddTurnedLightFrames(frames, count, lights, &calibration->scratch, &workspace->stackImage,
                                        &workspace->weights);
          }
          return AddLightFrames(frames, count, lights, &calibration->scratch, &workspace->stackImage,
                                &workspace->weights);
        },
        &lightCount, arguments.calibration.lightRotations);
  }
  if (Failed(failure)) return failure;
  // Must run once, after the last batch: it replaces the sums in place, so a cell holding 30 with
  // weight 2.5 becomes 12, and frames added later would mix sums with means. The weights stay as
  // they were and can still be written out below.
  NormaliseStack(&workspace->weights, &calibration->scratch, &workspace->stackImage);
  if (arguments.diagnostics && !AppendWeightIma(workspace->weights, workspace->outputs.weights)) {
    return FailureOf(FileError::CannotWrite, "nbmoy.ima");
  }
  if (arguments.diagnostics && workspace->rejection.method != RejectionMethod::None &&
      !AppendWeightIma(workspace->rejection.rejected, workspace->outputs.rejected)) {
    return FailureOf(FileError::CannotWrite, "rejet.ima");
  }
  return Failure{};
}
