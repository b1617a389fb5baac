/*
 * A per-thread pointer names the watched flag; scopes save and restore it, so they must end in
 * reverse order on their own thread.
 */
#include "platform/stop.h"

namespace platform {
namespace {
thread_local const std::atomic<int32_t>* t_stopFlag = nullptr;
}

StopScope::StopScope(const std::atomic<int32_t>* flag) : previous_(t_stopFlag) { t_stopFlag = flag; }
StopScope::~StopScope() { t_stopFlag = previous_; }

bool StopRequested() {
  const std::atomic<int32_t>* flag = t_stopFlag;
  return flag != nullptr && flag->load() != 0;
}

bool StopWatched() { return t_stopFlag != nullptr; }

}  // namespace platform
