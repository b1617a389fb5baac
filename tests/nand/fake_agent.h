// The block agent (fake/block_agent.h) on the phone side of a real line, on
// its own thread, recording what it was asked to do. Block numbers listed in
// refuse are refused (0x00 + 3044) as many times as given.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "support/phone_line.h"
#include "tests/nand/fake/block_agent.h"

namespace nandtest {

class FakeAgent {
 public:
  explicit FakeAgent(zkmtest::PhoneLine& line) : line_(line) {}
  ~FakeAgent() { Stop(); }

  std::map<uint32_t, int> refuse;
  bool wrongChecksum = false;

  void Start();
  // Waits for the agent to finish the exchange in hand; returns its log.
  const std::vector<AgentCommand>& Stop();
  // Whether it saw a byte it could not follow.
  bool Confused() const { return confused_; }

 private:
  void Serve();

  zkmtest::PhoneLine& line_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::optional<BlockAgent> agent_;
  bool confused_ = false;
  std::vector<AgentCommand> log_;
};

}  // namespace nandtest
