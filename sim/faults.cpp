#include "sim/faults.h"

#include <algorithm>

namespace zkmsim {
namespace {

uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace

PhoneFaults::PhoneFaults(const FaultPlan& plan, uint32_t phoneNumber, uint64_t expectedBytes)
    : plan_(plan), rng_(Mix(plan.seed ^ Mix(phoneNumber))) {
  dropAfterByte_ = plan.dropAfterByte;
  silentStage_ = plan.silentAtStage;
  // The per-phone draws come first, in a fixed order, so they do not depend
  // on how the download goes.
  const uint64_t dropDraw = rng_();
  const uint64_t silentDraw = rng_();
  if (dropAfterByte_ < 0 && Draw(plan.dropProbability))
    dropAfterByte_ = static_cast<int64_t>(1 + dropDraw % std::max<uint64_t>(expectedBytes, 1));
  const auto& stages = StageNames();
  if (silentStage_.empty() && Draw(plan.silentProbability)) silentStage_ = stages[silentDraw % stages.size()];
  // Drawn only when asked for, so plans without it keep their earlier draws.
  if (plan.wrongAgentProbability > 0) wrongAgent_ = Draw(plan.wrongAgentProbability);
}

bool PhoneFaults::Draw(double probability) {
  const uint64_t r = rng_();
  if (probability <= 0) return false;
  return static_cast<double>(r >> 11) * (1.0 / 9007199254740992.0) < probability;
}

bool PhoneFaults::RefuseBlock(uint32_t block) {
  const bool listed =
      std::find(plan_.refusedBlocks.begin(), plan_.refusedBlocks.end(), block) != plan_.refusedBlocks.end();
  const bool drawn = Draw(plan_.refuseProbability);
  return listed || drawn;
}

bool PhoneFaults::AskAgain() {
  ++packets_;
  const bool counted = plan_.resendEveryPacket != 0 && packets_ % plan_.resendEveryPacket == 0;
  const bool drawn = Draw(plan_.resendProbability);
  return counted || drawn;
}

}  // namespace zkmsim
