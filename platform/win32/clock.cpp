// Time on Windows: Sleep and GetTickCount, with the library-wide pause scale.
#include <windows.h>

#include <atomic>

#include "platform/clock.h"
#include "platform/stop.h"

namespace platform {

void Pause(uint32_t ms) {
  const uint64_t scaled = static_cast<uint64_t>(ms) * static_cast<uint64_t>(PauseScale()) / 100u;
  if (scaled == 0 && ms != 0 && PauseScale() != 0) {
    // Sleep has millisecond steps; a small scale still sleeps, so that a
    // polling loop never turns into a busy loop.
    ::Sleep(1);
    return;
  }
  // A job told to stop ends its pause at the next slice.
  uint64_t left = scaled;
  while (left > 0 && !StopRequested()) {
    const DWORD slice =
        left < static_cast<uint64_t>(kStopCheckMs) ? static_cast<DWORD>(left) : static_cast<DWORD>(kStopCheckMs);
    ::Sleep(slice);
    left -= slice;
  }
}

void SleepReal(uint32_t ms) { ::Sleep(ms); }

uint32_t TickCount() { return static_cast<uint32_t>(::GetTickCount()); }

}  // namespace platform
