/*
 * Runs one simulated phone per chosen port inside the station's process, turning the station's
 * settings into simulator settings and simulator verdicts into the station's own type. Start fills
 * a map keyed by port, WaitVerdict looks a port up in it, and Stop empties it. Without the
 * simulator library the same class still links, but its Start fails with a message.
 */
#include "tools/zkm-station/simulation.h"

#include <map>

#if ZKM_STATION_HAS_SIM
#  include "sim/phone_sim.h"
#endif

namespace station {

#if ZKM_STATION_HAS_SIM

namespace {
// Ports' seeds lie apart: port 1 of seed 2 is not port 2 of seed 1.
constexpr uint64_t kPortSeedStride = 1000003;
}  // namespace

struct Simulation::Impl {
  std::map<int, std::unique_ptr<zkmsim::PhoneSimulator>> phones;
};

Simulation::Simulation() : impl_(std::make_unique<Impl>()) {}
Simulation::~Simulation() { Stop(); }

bool Simulation::Available() { return true; }

bool Simulation::Start(const SimSettings& settings, const std::vector<int>& ports, std::string& error) {
  for (int port : ports) {
    zkmsim::PhoneConfig config;
    config.transport = settings.serial ? zkmsim::Transport::Serial : zkmsim::Transport::Bridge;
    config.portIndex = static_cast<uint32_t>(port);
    if (settings.serial) config.serialPattern = settings.serialPattern;
    config.bridgeHost = settings.bridgeHost;
    config.packagePath = settings.packagePath;
    config.replugDelayMs = settings.replugDelayMs;
    zkmsim::FaultPlan& plan = config.faults;
    // Seed 2 on port 1 gives 2000007 and seed 1 on port 2 gives 1000005; a plain sum would give 3
    // for both.
    plan.seed = settings.faults.seed * kPortSeedStride + static_cast<uint64_t>(port);
    plan.refuseProbability = settings.faults.refuse;
    plan.resendProbability = settings.faults.resend;
    plan.dropProbability = settings.faults.drop;
    plan.silentProbability = settings.faults.silent;
    plan.wrongAgentProbability = settings.faults.wrongAgent;
    plan.dropAtStage = settings.faults.dropAt;
    plan.dropAtBlock = settings.faults.dropAtBlock;
    plan.silentAtStage = settings.faults.silentAt;
    plan.refuseErase = settings.faults.refuseErase;
    try {
      auto sim = std::make_unique<zkmsim::PhoneSimulator>(config);
      sim->Start(settings.phones);
      impl_->phones[port] = std::move(sim);
    } catch (const std::exception& e) {
      error = "simulated phone on port " + std::to_string(port) + ": " + e.what();
      // Ports started earlier in the loop keep running until Stop or the destructor ends them.
      return false;
    }
  }
  return true;
}

// An unknown port returns false at once, without waiting, and out changes only on success. The map
// is only read here, so port threads may call this together while neither Start nor Stop runs.
bool Simulation::WaitVerdict(int port, SimVerdict& out, int timeoutMs) {
  auto it = impl_->phones.find(port);
  if (it == impl_->phones.end()) return false;
  zkmsim::PhoneVerdict verdict;
  if (!it->second->WaitVerdict(verdict, timeoutMs)) return false;
  out.phoneNumber = verdict.phoneNumber;
  out.completed = verdict.downloadCompleted;
  out.good = verdict.good;
  out.lastStage = verdict.lastStage;
  out.problems = verdict.problems;
  out.summary = verdict.Summary();
  return true;
}

// A second call finds an empty map, so the destructor may follow an explicit Stop.
void Simulation::Stop() {
  for (auto& [port, sim] : impl_->phones) sim->Stop();
  impl_->phones.clear();
}

#else  // no simulator in this build

// Stays empty and impl_ stays null, but unique_ptr needs the complete type to compile the
// destructor.
struct Simulation::Impl {};

Simulation::Simulation() = default;
Simulation::~Simulation() = default;

bool Simulation::Available() { return false; }

bool Simulation::Start(const SimSettings&, const std::vector<int>&, std::string& error) {
  error = "this build of zkm-station has no simulated phone (the zkm_sim library was not built)";
  return false;
}

bool Simulation::WaitVerdict(int, SimVerdict&, int) { return false; }
void Simulation::Stop() {}

#endif

}  // namespace station
