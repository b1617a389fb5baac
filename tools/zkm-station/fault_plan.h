// --simulate-faults PLAN: seeded faults on the simulated phones, e.g.
// "seed=7,refuse=0.02,resend=0.01,drop=0.1,silent=0.05,wrong-agent=0.1",
// and fixed faults every phone shows: "drop-at=nfb", "drop-at-block=67",
// "silent-at=erase", "refuse-erase=1".
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace station {

struct FaultPlan {
  uint64_t seed = 1;
  double refuse = 0;         // per block write: the agent refuses the block
  double resend = 0;         // per transfer packet: the agent asks for it again
  double drop = 0;           // per phone: the line drops at a random byte
  double silent = 0;         // per phone: the agent goes silent at a random stage
  double wrongAgent = 0;     // per phone: the agent reports the wrong version
  std::string dropAt;        // the line drops as the phone reaches this stage ("brom", "nfb", ...); "": never
  int64_t dropAtBlock = -1;  // the line drops at the write of this physical block; -1: never
  std::string silentAt;      // the agent goes silent at this stage; "": never
  bool refuseErase = false;  // the agent reports every erase failed
  bool Any() const {
    return refuse > 0 || resend > 0 || drop > 0 || silent > 0 || wrongAgent > 0 || !dropAt.empty() ||
           dropAtBlock >= 0 || !silentAt.empty() || refuseErase;
  }
};

// The simulated phone's stages, in order, as drop-at and silent-at name them.
const std::vector<std::string>& SimulatedStages();

// False with a reason naming the offending item.
bool ParseFaultPlan(const std::string& text, FaultPlan& plan, std::string& error);

}  // namespace station
