// Locks standing in for the Win32 critical section roles.
#pragma once
#include <atomic>
#include <mutex>

namespace platform {

#if defined(_WIN32)
// A Win32 critical section, kept behind an opaque block so that this header
// does not bring <windows.h> into every file. Initialised on construction and
// never deleted (see platform/win32/lock.cpp). Re-entrant by nature.
class Win32CriticalSection {
 public:
  static constexpr unsigned kStorageBytes = 6 * sizeof(void*);
  Win32CriticalSection();
  ~Win32CriticalSection();
  Win32CriticalSection(const Win32CriticalSection&) = delete;
  Win32CriticalSection& operator=(const Win32CriticalSection&) = delete;
  void lock();
  void unlock();

 private:
  alignas(void*) unsigned char storage_[kStorageBytes];
};
using PlainSystemLock = Win32CriticalSection;
using ReentrantSystemLock = Win32CriticalSection;
#else
using PlainSystemLock = std::mutex;
using ReentrantSystemLock = std::recursive_mutex;
#endif  // _WIN32

// The module lock role: a plain (non-recursive) critical section that exists
// in two states, not initialised until Init(), then usable for the life of
// the process. Init() on a lock that is already initialised changes nothing,
// so a second initialisation can never disturb a holder.
class CriticalSection {
 public:
  void Init() { initialised_.store(true, std::memory_order_release); }
  bool IsInitialised() const { return initialised_.load(std::memory_order_acquire); }
  void Enter() { lock_.lock(); }
  void Leave() { lock_.unlock(); }
  // BasicLockable, for std::lock_guard.
  void lock() { Enter(); }
  void unlock() { Leave(); }

 private:
  PlainSystemLock lock_;
  std::atomic<bool> initialised_{false};
};

// A re-entrant critical section (the registry lock role).
class RecursiveCriticalSection {
 public:
  void Enter() { lock_.lock(); }
  void Leave() { lock_.unlock(); }
  void lock() { Enter(); }
  void unlock() { Leave(); }

 private:
  ReentrantSystemLock lock_;
};

}  // namespace platform
