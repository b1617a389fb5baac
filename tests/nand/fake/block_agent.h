// The Download Agent's side of the NAND block commands, as the tests, the
// benchmark and the FS writer's fuzz target play it: it follows the host's
// erase, write-block and write-pages commands byte for byte and answers them
// well. It is fed the host's bytes as they come and hands its answers to a
// sink, so any line can carry it: a pty or bridge line of the tests
// (FakeAgent), a bridge-framed socket (ServeBridgeStream), the in-memory line.
//
// What it may do besides answering well: refuse a block's program command
// (0x00 and code 3044), answer every block with a wrong sum, and keep a log
// of the commands with the page data they carried.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nandtest {

struct AgentCommand {
  uint8_t op = 0;  // 0xD4 erase, 0xBD write block, 0xC0 write pages
  uint32_t block = 0;
  uint32_t start = 0, length = 0;  // erase
  std::vector<uint32_t> pages;     // write pages
  std::vector<uint8_t> pageData;   // write block: the block's page data as received
  bool refused = false;
};

struct AgentPlan {
  // Whether to refuse this block's program command; asked once per command.
  std::function<bool(uint32_t block)> refuse;
  bool wrongChecksum = false;  // every block's sum off by one
  bool record = false;         // keep the log (with every block's page data)
};

class BlockAgent {
 public:
  using Sink = std::function<void(const uint8_t* data, size_t count)>;

  BlockAgent(AgentPlan plan, Sink reply) : plan_(std::move(plan)), reply_(std::move(reply)) {}

  // The host's next bytes, any number at a time. Each answer goes to the
  // sink as soon as the bytes it answers are in. Bytes after a confusion are
  // dropped.
  void OnHostBytes(const uint8_t* data, size_t count);

  // How many bytes the step in hand still waits for.
  size_t Wanted() const { return need_ - pending_.size(); }
  // Whether the agent waits for the host's next command byte.
  bool BetweenCommands() const { return wait_ == Wait::kCommand && pending_.empty(); }

  // A byte it could not follow (or the line went quiet in the middle of a
  // command, GiveUp): the host's fault, or the agent's own.
  bool Confused() const { return !confusion_.empty(); }
  const std::string& Confusion() const { return confusion_; }
  void GiveUp(const std::string& why);

  // The commands seen, when the plan records them: each one once it is done
  // (a refused one at its refusal).
  const std::vector<AgentCommand>& Log() const { return log_; }
  void ClearLog() { log_.clear(); }

 private:
  enum class Wait { kCommand, kEraseArgs, kEraseEnd, kBlockArgs, kBlockGroup, kPagesArgs, kPage, kPageAck };

  void Reply(std::initializer_list<uint8_t> bytes) { reply_(bytes.begin(), bytes.size()); }
  void Expect(Wait what, size_t bytes) {
    wait_ = what;
    need_ = bytes;
  }
  void NextCommand() { Expect(Wait::kCommand, 1); }
  void Unexpected(const char* what, uint8_t byte);
  void Done();
  bool Refused();
  void EndBlock();
  void Step(const uint8_t* b);

  AgentPlan plan_;
  Sink reply_;
  std::vector<uint8_t> pending_, scratch_;  // a step cut across calls, gathered
  Wait wait_ = Wait::kCommand;
  size_t need_ = 1;
  std::string confusion_;
  AgentCommand command_;  // the command in hand
  uint32_t pageSize_ = 0, spare_ = 0, group_ = 0, left_ = 0;
  uint16_t sum_ = 0;
  std::vector<AgentCommand> log_;
};

// What the tests count: ops of the log, in order.
std::vector<uint8_t> Ops(const std::vector<AgentCommand>& log);

}  // namespace nandtest
