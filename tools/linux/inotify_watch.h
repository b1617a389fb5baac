// One inotify instance: the paths it watches, a descriptor to poll, and the
// events waiting on it read out in one go. Linux only; the bridge's device
// watch, its slot learning and the simulated phone's serial line share it.
#pragma once
#include <sys/inotify.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zkmtool {

// What appears in a folder or goes from it, under any of its names.
constexpr uint32_t kEntryAppeared = IN_CREATE | IN_MOVED_TO;
constexpr uint32_t kEntryGone = IN_DELETE | IN_MOVED_FROM;

class InotifyWatch {
 public:
  struct Event {
    int wd;                 // the watch it came from (-1 for a queue overflow)
    uint32_t mask;          // IN_* bits; IN_IGNORED once the watch has ended
    std::string_view name;  // the entry, for an event on a folder's entry; else empty
  };

  // Opens the instance (non-blocking, closed on exec); on failure Ok() is
  // false and errno says why.
  InotifyWatch();
  ~InotifyWatch();
  InotifyWatch(const InotifyWatch&) = delete;
  InotifyWatch& operator=(const InotifyWatch&) = delete;

  bool Ok() const { return fd_ >= 0; }
  // The descriptor to poll for POLLIN; -1 when not Ok().
  int Fd() const { return fd_; }

  // Watches `path` for `events` (IN_* bits); adding a path watched already
  // replaces its events and gives the same descriptor. The watch descriptor,
  // or -1 (errno says why).
  int Add(const std::string& path, uint32_t events);
  // Ends a watch; its IN_IGNORED event still comes.
  void Remove(int wd);

  // Waits up to timeoutMs for events to read. False on timeout or failure.
  bool Wait(int timeoutMs) const;
  // Reads every event waiting, without blocking, and hands each to `seen` in
  // the order the kernel gave them.
  void Drain(const std::function<void(const Event&)>& seen);

 private:
  int fd_ = -1;
};

}  // namespace zkmtool
