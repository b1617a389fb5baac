// Waiting on the condition a test depends on: polled, within a bound that
// holds on a busy machine, never on a fixed sleep.
#pragma once
#include <chrono>
#include <thread>

namespace zkmtest {

// True once done() is; false when it still is not at the bound.
template <typename Condition>
bool WaitFor(Condition&& done, std::chrono::milliseconds bound = std::chrono::seconds(60),
             std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace zkmtest
