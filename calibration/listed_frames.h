// Walking an image list with its shift list in lock step, a batch of open
// frames at a time: the dark pass and the light pass differ only in what they
// do with each batch.
#pragma once

#include "image_lists.h"
#include "progress.h"
#include "placed_frames.h"
#include "calibration_workspace.h"

#include <cstdint>
#include <cstdio>
#include <string>

// What the progress line calls a list's frames, and how many it holds.
struct ListProgress {
  const char* label = "";
  std::int64_t total = 0;
};

// Opens every listed frame, in list order, into the workspace's batch and hands
// each full batch, then the last partial one, to takeBatch(frames, count),
// which returns its failure. *frameCount receives the number of frames listed.
// Without a shift list (shiftListName nullptr) every frame is at shift 0.
// Every list and frame is closed again, on failure too.
template <typename TakeBatch>
Failure StreamListedFrames(const char* imageListName, const char* shiftListName, const ListProgress& progress,
                           const CanvasGeometry& geometry, CalibrationWorkspace* workspace, TakeBatch takeBatch,
                           std::int64_t* frameCount) {
  PlacedFrame* batch = workspace->batch.data();
  const std::int32_t batchSize = static_cast<std::int32_t>(workspace->batch.size());
  std::int32_t batched = 0;
  std::FILE* imageList = nullptr;
  std::FILE* shiftList = nullptr;
  Failure failure = OpenList(imageListName, &imageList);
  if (!Failed(failure) && shiftListName != nullptr) failure = OpenList(shiftListName, &shiftList);
  ShiftListReading reading;
  std::string name;
  *frameCount = 0;
  while (!Failed(failure) && ReadNextName(imageList, &name)) {
    ImageShift shift;
    if (shiftList != nullptr) failure = NextLockStepShift(shiftList, shiftListName, &reading, &shift);
    if (Failed(failure)) break;
    ++*frameCount;
    ShowFrameProgress(progress.label, *frameCount, progress.total, name.c_str());
    failure = OpenPlacedFrame(name.c_str(), geometry, shift, &batch[batched]);
    if (Failed(failure)) break;
    if (++batched == batchSize) {
      failure = takeBatch(batch, batched);
      ClosePlacedFrames(batch, batched);
      batched = 0;
    }
  }
  if (!Failed(failure)) failure = takeBatch(batch, batched);
  ClosePlacedFrames(batch, batched);
  if (shiftList != nullptr) std::fclose(shiftList);
  if (imageList != nullptr) std::fclose(imageList);
  if (!Failed(failure)) ClearProgressLine();
  return failure;
}
