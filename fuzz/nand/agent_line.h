// The NAND tests' block agent (tests/nand/fake) on the in-memory line, for
// one input of the FS writer's fuzz target. It answers every block command
// well and refuses every block whose number ends in 3 or 8 (3044), so that
// the reserve paths run too. An exchange it cannot follow is reported on
// stderr and it hangs up, so the writer's next read fails at once.
// Built without the fuzzer's coverage instrumentation: its branches follow
// the input too, but they are the harness's, not findings.
#pragma once
#include <cstdint>
#include <memory>

namespace fuzzagent {

class AgentOnLine {
 public:
  // Attaches to the in-memory line of the port; the agent answers each of
  // the host's writes in the same call.
  explicit AgentOnLine(uint32_t portNumber);
  ~AgentOnLine();  // detaches
  AgentOnLine(const AgentOnLine&) = delete;
  AgentOnLine& operator=(const AgentOnLine&) = delete;

  bool HungUp() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace fuzzagent
