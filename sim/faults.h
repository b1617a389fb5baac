// The faults one phone shows, resolved from the FaultPlan: fixed points from
// the plan, and random draws from the plan's seed (mixed with the phone's
// number, so the same seed gives the same faults phone by phone).
#pragma once
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sim/phone_sim.h"

namespace zkmsim {

class PhoneFaults {
 public:
  // expectedBytes bounds the random drop point (the bytes of a whole download).
  PhoneFaults(const FaultPlan& plan, uint32_t phoneNumber, uint64_t expectedBytes);

  // Drawn per block write command.
  bool RefuseBlock(uint32_t block);
  // Drawn per transfer packet.
  bool AskAgain();
  int64_t DropAfterByte() const { return dropAfterByte_; }
  const std::string& SilentStage() const { return silentStage_; }
  const std::string& DropStage() const { return plan_.dropAtStage; }
  bool RefuseErase() const { return plan_.refuseErase; }
  bool DropAtBlock(uint32_t block) const { return plan_.dropAtBlock >= 0 && uint64_t(plan_.dropAtBlock) == block; }
  bool WrongVersion() const { return plan_.wrongVersion || wrongAgent_; }
  bool WrongChip() const { return plan_.wrongChip; }

 private:
  bool Draw(double probability);

  FaultPlan plan_;
  std::mt19937_64 rng_;
  uint64_t packets_ = 0;
  int64_t dropAfterByte_ = -1;
  std::string silentStage_;
  bool wrongAgent_ = false;
};

}  // namespace zkmsim
