// A Download Agent that answers the NAND block commands well on the phone
// side of a real line and records what it was asked to do. Block numbers
// listed in refuse are refused (0x00 + 3044) as many times as given.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <thread>
#include <vector>

#include "support/phone_line.h"

namespace nandtest {

struct AgentCommand {
  uint8_t op = 0;  // 0xD4 erase, 0xBD write block, 0xC0 write pages
  uint32_t block = 0;
  uint32_t start = 0, length = 0;  // erase
  std::vector<uint32_t> pages;     // write pages
  std::vector<uint8_t> pageData;   // write block: the block's page data as received
  bool refused = false;
};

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
  bool Refused(AgentCommand& c);
  void Erase();
  void WriteBlock();
  void WritePages();

  zkmtest::PhoneLine& line_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool confused_ = false;
  std::vector<AgentCommand> log_;
};

// What the tests count: ops of the log, in order.
std::vector<uint8_t> Ops(const std::vector<AgentCommand>& log);

}  // namespace nandtest
