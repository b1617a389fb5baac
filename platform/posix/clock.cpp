#include <atomic>
#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/stop.h"

namespace platform {

void Pause(uint32_t ms) {
  // Microsecond resolution, so that a small scale still sleeps a little.
  const uint64_t us = static_cast<uint64_t>(ms) * static_cast<uint64_t>(PauseScale()) * 10u;
  if (us == 0) {
    std::this_thread::yield();
    return;
  }
  // A job told to stop ends its pause at the next slice.
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
  constexpr auto kSlice = std::chrono::milliseconds(kStopCheckMs);
  for (;;) {
    if (StopRequested()) return;
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    std::this_thread::sleep_for(left < kSlice ? left : std::chrono::steady_clock::duration(kSlice));
  }
}

void SleepReal(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

uint32_t TickCount() {
  using namespace std::chrono;
  return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace platform
