// Time on Windows: Sleep and GetTickCount, with the library-wide pause scale.
#include <windows.h>

#include <atomic>

#include "platform/clock.h"

namespace platform {

void Pause(uint32_t ms) {
  const uint64_t scaled = static_cast<uint64_t>(ms) * static_cast<uint64_t>(PauseScale()) / 100u;
  if (scaled == 0 && ms != 0 && PauseScale() != 0) {
    // Sleep has millisecond steps; a small scale still sleeps, so that a
    // polling loop never turns into a busy loop.
    ::Sleep(1);
    return;
  }
  ::Sleep(scaled > 0xFFFFFFF0u ? 0xFFFFFFF0u : static_cast<DWORD>(scaled));
}

void SleepReal(uint32_t ms) { ::Sleep(ms); }

uint32_t TickCount() { return static_cast<uint32_t>(::GetTickCount()); }

}  // namespace platform
