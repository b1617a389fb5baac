// The library-wide pause scale, the same on every platform.
#include <atomic>

#include "platform/clock.h"

namespace platform {
namespace {
std::atomic<int> g_pauseScale{100};
}

int SetPauseScale(int percent) {
  if (percent < 0) return -1;
  return g_pauseScale.exchange(percent);
}

int PauseScale() { return g_pauseScale.load(); }

}  // namespace platform
