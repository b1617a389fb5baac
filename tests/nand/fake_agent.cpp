#include "fake_agent.h"

namespace nandtest {
namespace {
constexpr int kIdlePollMs = 50;
}  // namespace

void FakeAgent::Start() {
  stop_ = false;
  confused_ = false;
  log_.clear();
  AgentPlan plan;
  plan.record = true;
  plan.wrongChecksum = wrongChecksum;
  plan.refuse = [this](uint32_t block) {
    auto it = refuse.find(block);
    if (it == refuse.end() || it->second == 0) return false;
    --it->second;
    return true;
  };
  agent_.emplace(std::move(plan),
                 [this](const uint8_t* data, size_t n) { line_.Write(zkmtest::Bytes(data, data + n)); });
  thread_ = std::thread([this] { Serve(); });
}

const std::vector<AgentCommand>& FakeAgent::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (agent_) {
    confused_ = agent_->Confused();
    log_ = agent_->Log();
    agent_.reset();
  }
  return log_;
}

// Between commands the line is polled briefly, so that Stop() ends the
// thread soon; in the middle of one, a line that stays quiet for the read's
// time limit confuses the agent.
void FakeAgent::Serve() {
  while (!agent_->Confused()) {
    const bool idle = agent_->BetweenCommands();
    const size_t wanted = agent_->Wanted();
    const zkmtest::Bytes bytes = idle ? line_.Read(wanted, kIdlePollMs) : line_.Read(wanted);
    if (bytes.size() == wanted) {
      agent_->OnHostBytes(bytes.data(), bytes.size());
    } else if (!idle) {
      agent_->GiveUp("the host went quiet in the middle of a command");
    } else if (stop_) {
      return;
    }
  }
}

}  // namespace nandtest
