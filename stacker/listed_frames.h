// Walking an image list with its shift list in lock step, a batch of open
// frames at a time: the dark pass and the light pass differ only in what they
// do with each batch.
#pragma once

#include "image_lists.h"
#include "progress.h"
#include "stack_frames.h"
#include "workspace.h"

#include <cstdint>
#include <cstdio>
#include <string>

// Opens every listed frame, in list order, into the workspace's batch and hands
// each full batch, then the last partial one, to takeBatch(frames, count).
// Returns the number of frames listed.
template <typename TakeBatch>
std::int64_t StreamListedFrames(const char* imageListName, const char* shiftListName, bool darkFrames,
                                std::int32_t minShiftX, std::int32_t minShiftY, StackerWorkspace* workspace,
                                TakeBatch takeBatch) {
  StackFrame* batch = workspace->batch.data();
  const std::int32_t batchSize = static_cast<std::int32_t>(workspace->batch.size());
  const std::int32_t canvasWidth = workspace->darkMask.width;
  const std::int32_t canvasHeight = workspace->darkMask.height;
  std::int32_t batched = 0;
  std::FILE* imageList = OpenListOrEnd(imageListName);
  std::FILE* shiftList = OpenListOrEnd(shiftListName);
  ShiftListReading reading;
  std::string name;
  std::int64_t frameCount = 0;
  while (ReadNextName(imageList, &name)) {
    ImageShift shift;
    NextLockStepShift(shiftList, shiftListName, &reading, &shift);
    ++frameCount;
    if (darkFrames) {
      ShowDarkProgress(frameCount, name.c_str());
    } else {
      ShowLightProgress(frameCount, name.c_str());
    }
    OpenStackFrame(name.c_str(), minShiftX, minShiftY, &shift, canvasWidth, canvasHeight, &batch[batched]);
    if (++batched == batchSize) {
      takeBatch(batch, batched);
      CloseStackFrames(batch, batched);
      batched = 0;
    }
  }
  takeBatch(batch, batched);
  CloseStackFrames(batch, batched);
  std::fclose(shiftList);
  std::fclose(imageList);
  ClearProgressLine();
  return frameCount;
}
