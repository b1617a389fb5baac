/*
 * Passes the host's writes on a port's in-memory line to a block agent, whose answers go back over
 * that line until it loses track.
 */
#include "fuzz/nand/agent_line.h"

#include <cstdio>

#include "tests/nand/fake/block_agent.h"
#include "transport/memory_line.h"

namespace fuzzagent {
namespace {

nandtest::AgentPlan Plan() {
  nandtest::AgentPlan plan;
  plan.refuse = [](uint32_t block) { return block % 5 == 3; };
  return plan;
}

}  // namespace

struct AgentOnLine::State {
  explicit State(uint32_t port)
      : port(port), agent(Plan(), [port](const uint8_t* bytes, size_t n) { memline::Send(port, bytes, n); }) {}

  void OnHostBytes(const uint8_t* bytes, size_t n) {
    // Once confused, the agent gets no more bytes, so the report and the hang-up come only once.
    if (agent.Confused()) return;
    agent.OnHostBytes(bytes, n);
    if (!agent.Confused()) return;
    std::fprintf(stderr, "agent: %s; hanging up\n", agent.Confusion().c_str());
    memline::Hangup(port);
  }

  uint32_t port;
  nandtest::BlockAgent agent;
};

AgentOnLine::AgentOnLine(uint32_t portNumber) : state_(std::make_unique<State>(portNumber)) {
  memline::Attach(
      portNumber, [state = state_.get()](const uint8_t* bytes, size_t n) { state->OnHostBytes(bytes, n); }, false);
}

// Detach comes first because the line's callback holds a raw pointer to the State, freed after
// this body.
AgentOnLine::~AgentOnLine() { memline::Detach(state_->port); }

bool AgentOnLine::HungUp() const { return state_->agent.Confused(); }

}  // namespace fuzzagent
