// The catch-all guard around every export, job operation and call into the
// host: no C++ exception and no hardware fault (access violation, bus error,
// arithmetic fault) raised inside the body reaches the caller.
#pragma once
#include <utility>

namespace platform {

// Runs body(ctx) and returns its result; returns onFault instead when the
// body throws or faults. Guards nest; a fault returns to the innermost one.
int GuardedCall(int (*body)(void*), void* ctx, int onFault) noexcept;

template <class F>
int Guarded(F&& body, int onFault = 0) noexcept {
  return GuardedCall([](void* p) -> int { return (*static_cast<std::remove_reference_t<F>*>(p))(); }, &body, onFault);
}

// True when hardware faults are trapped in this build (not in sanitizer builds).
bool FaultTrapEnabled();

}  // namespace platform
