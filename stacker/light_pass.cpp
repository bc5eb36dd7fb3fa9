#include "band_tiles.h"
#include "frame_sweeps.h"
#include "listed_frames.h"
#include "rotated_sweeps.h"
#include "frame_levels.h"
#include "ima_format.h"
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

// The lights' levels from their backgrounds, measured on a few rows of each.
Failure MeasureLevels(const StackerArguments& arguments, const CanvasGeometry& geometry,
                      const LightCalibration& lights, StackerWorkspace* workspace) {
  CalibrationWorkspace* calibration = &workspace->calibration;
  std::vector<FrameBackground> backgrounds;
  const Failure failure = StreamLevelledLights(arguments, geometry, calibration, &workspace->levels,
                                               [&](PlacedFrame* frames, std::int32_t count, const FrameLevels*) {
                                                 return MeasureFrameBackgrounds(frames, count, lights,
                                                                                &calibration->scratch, &backgrounds);
                                               });
  if (Failed(failure)) return failure;
  LevelsFromBackgrounds(backgrounds, EffectiveNormalisation(arguments.rejection), arguments.rejection.noiseWeights,
                        &workspace->levels);
  return Failure{};
}

// The run's bands of canvas rows (or segments of one row) in turn: each
// band begun, its frames' values gathered by gather(), then every pixel of
// it decided.
template <typename Gather>
Failure ForEachBand(const CanvasGeometry& geometry, const EstimatorSettings& estimator, StackerWorkspace* workspace,
                    const Gather& gather) {
  const BandPlan& plan = workspace->bands;
  for (std::int32_t firstRow = 0; firstRow < geometry.canvasHeight; firstRow += plan.rows) {
    for (std::int32_t firstColumn = 0; firstColumn < geometry.canvasWidth; firstColumn += plan.columns) {
      const CanvasArea band{firstColumn, firstRow, std::min(geometry.canvasWidth - firstColumn, plan.columns) + firstColumn,
                            std::min(geometry.canvasHeight - firstRow, plan.rows) + firstRow};
      BeginBand(band, &workspace->values);
      const Failure failure = gather();
      if (Failed(failure)) return failure;
      DecideBand(estimator, workspace->levels.data(), workspace->values, &workspace->decisions,
                 &workspace->stackImage, &workspace->rejection, &workspace->judgements);
    }
  }
  return Failure{};
}

// The lights a band at a time, the list streamed again for each band: each
// frame's rows for the band read and calibrated into its own cells, then
// every pixel of the band decided over the frames' values.
Failure StackStreamedBands(const StackerArguments& arguments, const CanvasGeometry& geometry,
                           const LightCalibration& lights, const EstimatorSettings& estimator,
                           StackerWorkspace* workspace) {
  CalibrationWorkspace* calibration = &workspace->calibration;
  return ForEachBand(geometry, estimator, workspace, [&] {
    return StreamLevelledLights(arguments, geometry, calibration, &workspace->levels,
                                [&](PlacedFrame* frames, std::int32_t count, const FrameLevels* batchLevels) {
                                  return GatherBandValues(frames, count, batchLevels,
                                                          batchLevels - workspace->levels.data(), lights,
                                                          &calibration->scratch, &workspace->values);
                                });
  });
}

// The same bands over frames that are all open.
Failure StackBandsOfOpenFrames(const PlacedFrame* frames, std::int32_t count, const CanvasGeometry& geometry,
                               const LightCalibration& lights, const EstimatorSettings& estimator,
                               StackerWorkspace* workspace) {
  return ForEachBand(geometry, estimator, workspace, [&] {
    return GatherBandValues(frames, count, workspace->levels.data(), 0, lights, &workspace->calibration.scratch,
                            &workspace->values);
  });
}

// Every light open at once: each thread stacks tiles of rows in bands of
// its own that stay in the processor's cache (band_tiles.h), when their
// room is no more than the run's bands would take; frames beyond those the
// run counted (a list that grew since) have no room.
Failure StackOpenFrames(const StackerArguments& arguments, const CanvasGeometry& geometry,
                        const LightCalibration& lights, const EstimatorSettings& estimator,
                        StackerWorkspace* workspace) {
  CalibrationWorkspace* calibration = &workspace->calibration;
  const std::int64_t frameCount = geometry.lightImageCount;
  const std::size_t batchSize = calibration->batch.size();
  calibration->batch.resize(static_cast<std::size_t>(frameCount));
  const Failure failure = StreamLevelledLights(
      arguments, geometry, calibration, &workspace->levels,
      [&](PlacedFrame* frames, std::int32_t count, const FrameLevels* batchLevels) {
        if (batchLevels != workspace->levels.data()) return Failure{};
        const std::int32_t threads = SweepThreads(geometry);
        const std::int64_t bytes = TileBandBytes(frames, count, threads, geometry.canvasWidth);
        if (count != frameCount || bytes < 0 || bytes > BandValueBytes(workspace->bands, frameCount, threads)) {
          return StackBandsOfOpenFrames(frames, count, geometry, lights, estimator, workspace);
        }
        // The run's band gives its room to the threads' own.
        workspace->values = BandValues{};
        TileBands tiles;
        if (!AllocateTileBands(frames, count, threads, geometry.canvasWidth, &tiles)) {
          return FailureOf(FileError::OutOfMemory, "");
        }
        return StackTileBands(frames, workspace->levels.data(), lights, estimator, geometry.canvasHeight, &tiles,
                              &workspace->decisions, &workspace->stackImage, &workspace->rejection,
                              &workspace->judgements);
      });
  calibration->batch.resize(batchSize);
  return failure;
}

Failure StackRejecting(const StackerArguments& arguments, const CanvasGeometry& geometry,
                       const LightCalibration& lights, StackerWorkspace* workspace) {
  const EstimatorSettings estimator = EstimatorSettingsOf(arguments.rejection, workspace->method, &workspace->esd);
  workspace->judgements.assign(static_cast<std::size_t>(geometry.lightImageCount), FrameJudgement{});
  // Turned frames, more frames than the process may hold open or than the
  // threads' bands suit are streamed band by band.
  if (arguments.calibration.lightRotations || geometry.lightImageCount <= 0 ||
      !TileBandsSuit(geometry.lightImageCount) || !FramesMayStayOpen(geometry.lightImageCount)) {
    return StackStreamedBands(arguments, geometry, lights, estimator, workspace);
  }
  return StackOpenFrames(arguments, geometry, lights, estimator, workspace);
}

// Each light's levels and weight put on its samples, added as the mean adds them.
Failure StackLevelled(const StackerArguments& arguments, const CanvasGeometry& geometry,
                      const LightCalibration& lights, StackerWorkspace* workspace) {
  CalibrationWorkspace* calibration = &workspace->calibration;
  return StreamLevelledLights(arguments, geometry, calibration, &workspace->levels,
                              [&](PlacedFrame* frames, std::int32_t count, const FrameLevels* batchLevels) {
                                return AddTurnedLightFrames(frames, count, batchLevels, lights,
                                                            &calibration->scratch, &workspace->stackImage,
                                                            &workspace->weights);
                              });
}

}  // namespace

// The lights are added in list order, a batch of frames at a time.
Failure StackImages(const StackerArguments& arguments, const CanvasGeometry& geometry, const LightCalibration& lights,
                    StackerWorkspace* workspace) {
  CalibrationWorkspace* calibration = &workspace->calibration;
  Failure failure;
  const bool rejecting = workspace->method != RejectionMethod::None;
  if (RejectionPassesUsed(arguments.rejection)) {
    failure = MeasureLevels(arguments, geometry, lights, workspace);
    if (!Failed(failure)) {
      failure = rejecting ? StackRejecting(arguments, geometry, lights, workspace)
                          : StackLevelled(arguments, geometry, lights, workspace);
    }
  } else {
    std::int64_t lightCount = 0;
    failure = StreamListedFrames(
        arguments.calibration.lightList, arguments.calibration.lightShifts,
        ListProgress{"images", geometry.lightImageCount}, geometry, calibration,
        [workspace, calibration, &lights, &arguments](PlacedFrame* frames, std::int32_t count) {
          if (arguments.calibration.lightRotations) {
            return AddTurnedLightFrames(frames, count, nullptr, lights, &calibration->scratch,
                                        &workspace->stackImage, &workspace->weights);
          }
          return AddLightFrames(frames, count, nullptr, lights, &calibration->scratch, &workspace->stackImage,
                                &workspace->weights);
        },
        &lightCount, arguments.calibration.lightRotations);
  }
  if (Failed(failure)) return failure;
  // A rejecting stack's kept weights differ from plane to plane.
  if (rejecting) {
    NormaliseStack(workspace->rejection.keptWeights.samples.get(), PlaneCount, &calibration->scratch,
                   &workspace->stackImage);
  } else {
    NormaliseStack(workspace->weights.samples.get(), 1, &calibration->scratch, &workspace->stackImage);
  }
  if (arguments.diagnostics &&
      !(rejecting ? AppendImaImage(workspace->rejection.keptWeights, workspace->outputs.weights)
                  : AppendWeightIma(workspace->weights, workspace->outputs.weights))) {
    return FailureOf(FileError::CannotWrite, "nbmoy.ima");
  }
  if (arguments.diagnostics && rejecting &&
      !AppendImaImage(workspace->rejection.rejectedWeights, workspace->outputs.rejected)) {
    return FailureOf(FileError::CannotWrite, "rejet.ima");
  }
  return Failure{};
}
