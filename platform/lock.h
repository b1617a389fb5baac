// Locks standing in for the Win32 critical section roles.
#pragma once
#include <atomic>
#include <mutex>

namespace platform {

#if defined(_WIN32)
// A Win32 critical section, kept behind an opaque block so that this header
// does not bring <windows.h> into every file. Initialised on construction and
// never deleted (see platform/win32/lock.cpp).
class Win32CriticalSection {
 public:
  static constexpr unsigned kStorageBytes = 6 * sizeof(void*);
  Win32CriticalSection();
  ~Win32CriticalSection();
  Win32CriticalSection(const Win32CriticalSection&) = delete;
  Win32CriticalSection& operator=(const Win32CriticalSection&) = delete;
  void Enter();
  void Leave();

 private:
  alignas(void*) unsigned char storage_[kStorageBytes];
};

// The module lock role: not initialised until Init(), then usable for the
// life of the process. Init() on a lock that is already initialised changes
// nothing, so a second initialisation can never disturb a holder.
class CriticalSection {
 public:
  void Init() { initialised_.store(true, std::memory_order_release); }
  bool IsInitialised() const { return initialised_.load(std::memory_order_acquire); }
  void Enter() { section_.Enter(); }
  void Leave() { section_.Leave(); }
  void lock() { Enter(); }
  void unlock() { Leave(); }

 private:
  Win32CriticalSection section_;
  std::atomic<bool> initialised_{false};
};

// The registry lock role (a critical section is re-entrant by nature).
class RecursiveCriticalSection {
 public:
  void Enter() { section_.Enter(); }
  void Leave() { section_.Leave(); }
  void lock() { Enter(); }
  void unlock() { Leave(); }

 private:
  Win32CriticalSection section_;
};

#else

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

#endif  // _WIN32

}  // namespace platform
