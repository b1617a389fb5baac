// Time for the whole library: every protocol pause goes through Pause(), so a
// test (or the station's --fast mode) can scale them all at once. Port
// timeouts are real time and never scaled.
#pragma once
#include <cstdint>

namespace platform {

// Scale for every Pause(): 100 = real time (default), 0 = no pause.
// Returns the previous value; a negative percent is refused with -1.
int SetPauseScale(int percent);
int PauseScale();

// Sleeps ms milliseconds scaled by the pause scale (the Win32 Sleep role).
void Pause(uint32_t ms);

// Sleeps exactly ms milliseconds, whatever the pause scale.
void SleepReal(uint32_t ms);

// Milliseconds since an arbitrary start, wrapping at 2^32 (the GetTickCount role).
uint32_t TickCount();

}  // namespace platform
