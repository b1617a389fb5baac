// --simulate: a simulated phone on every chosen port, in this process.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/zkm-station/fault_plan.h"

namespace station {

struct SimSettings {
  bool serial = false;
  std::string serialPattern;  // serial mode: where the phones' ptys are published
  std::string packagePath;    // what the phones check their flash against
  uint32_t phones = 0;        // per port, 0 = until stopped
  uint32_t replugDelayMs = 1500;
  std::string bridgeHost = "127.0.0.1";  // where the phones find the listeners
  FaultPlan faults;                      // the same seed gives every port its own sequence of faults
};

struct SimVerdict {
  uint32_t phoneNumber = 0;
  bool completed = false;
  bool good = false;
  std::string lastStage;
  std::vector<std::string> problems;
  std::string summary;
};

class Simulation {
 public:
  Simulation();
  ~Simulation();
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;

  // False when this build has no simulator.
  static bool Available();
  // Plugs in phones on every port (port indexes 1..16).
  bool Start(const SimSettings& settings, const std::vector<int>& ports, std::string& error);
  // The verdict on the port's next phone; false after timeoutMs.
  bool WaitVerdict(int port, SimVerdict& out, int timeoutMs);
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace station
