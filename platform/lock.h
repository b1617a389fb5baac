// Locks standing in for the Win32 critical section roles.
#pragma once
#include <atomic>
#include <mutex>

namespace platform {

// A plain (non-recursive) critical section that exists in two states, like
// the module lock: not initialised until Init(), then usable for the life of
// the process. Init() on a lock that is already initialised changes nothing,
// so a second initialisation can never disturb a holder.
class CriticalSection {
 public:
  void Init() { initialised_.store(true, std::memory_order_release); }
  bool IsInitialised() const { return initialised_.load(std::memory_order_acquire); }
  void Enter() { mutex_.lock(); }
  void Leave() { mutex_.unlock(); }
  // BasicLockable, for std::lock_guard.
  void lock() { Enter(); }
  void unlock() { Leave(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> initialised_{false};
};

// A re-entrant critical section (the registry lock role).
class RecursiveCriticalSection {
 public:
  void Enter() { mutex_.lock(); }
  void Leave() { mutex_.unlock(); }
  void lock() { Enter(); }
  void unlock() { Leave(); }

 private:
  std::recursive_mutex mutex_;
};

}  // namespace platform
