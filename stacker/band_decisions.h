// The rejection's decisions over a band: at every pixel and plane, the values
// of the frames that reach it (their sums over their weights) judged by the
// method, and the kept frames' sums and weights, each times the frame's
// weight in the stack, added in list order.
#pragma once

#include "band_values.h"
#include "gather_rows.h"
#include "image.h"
#include "rejection_estimators.h"

#include <cstdint>
#include <vector>

// What the rejecting sweep left of one frame: the pixel planes it reached
// that were kept and left out, as whole counts, so that they do not depend
// on the number of threads.
struct FrameJudgement {
  std::int64_t kept = 0;
  std::int64_t left = 0;
};

// The rejecting stack's canvases: per pixel and plane the kept frames'
// weighted sums (divided by the kept weight once every band is decided),
// the kept weight and the weight left out.
struct RejectionCanvases {
  FloatImage keptWeights;
  FloatImage rejectedWeights;
};

// One step of a sorting network: the lower of the values at places low and
// high goes to low, the higher to high.
struct Comparator {
  std::int32_t low = 0;
  std::int32_t high = 0;
};

// The steps that sort count values (places beyond the values hold +inf).
void SortingNetwork(std::int64_t count, std::vector<Comparator>* network);

// Each thread's room: a lane of pixels' values in frame order and sorted,
// per plane, and its counts of every frame's judgement; the network that sorts them.
struct DecisionRoom {
  std::int64_t frameCount = 0;
  std::int32_t threadCount = 0;
  std::vector<float> values;
  std::vector<std::uint32_t> present;
  std::vector<FrameJudgement> judgements;
  std::vector<Comparator> network;
};

// The bytes a DecisionRoom holds for frameCount frames on threadCount threads.
std::int64_t DecisionRoomBytes(std::int64_t frameCount, std::int32_t threadCount);
void AllocateDecisionRoom(std::int64_t frameCount, std::int32_t threadCount, DecisionRoom* room);

// Decides every cell of the band: stack receives the kept weighted sums,
// canvases the kept and left weights, judgements (one per frame, added to)
// what each frame kept and left. A value that is not a finite number is
// always left out; below the method's fewest values, the finite ones are kept.
void DecideBand(const EstimatorSettings& settings, const FrameLevels* levels, const BandValues& values,
                DecisionRoom* room, FloatImage* stack, RejectionCanvases* canvases,
                std::vector<FrameJudgement>* judgements);

// The same on the calling thread, in thread worker's room: the frames'
// judgements are counted there, from ClearRoomJudgements on, and added to
// the run's by AddRoomJudgements (whole counts: in any order the same).
void DecideBandOnWorker(const EstimatorSettings& settings, const FrameLevels* levels, const BandValues& values,
                        std::int32_t worker, DecisionRoom* room, FloatImage* stack, RejectionCanvases* canvases);
void ClearRoomJudgements(DecisionRoom* room);
void AddRoomJudgements(const DecisionRoom& room, std::vector<FrameJudgement>* judgements);
