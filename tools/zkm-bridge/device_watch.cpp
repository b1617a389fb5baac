#include "tools/zkm-bridge/device_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

namespace zkmbridge {
namespace {

// Directory changes that mean a device node or its link came or went.
constexpr uint32_t kWatchedChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

}  // namespace

DeviceWatch::~DeviceWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool DeviceWatch::Start() {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  return fd_ >= 0;
}

void DeviceWatch::Watch(const std::string& directory) {
  if (fd_ < 0) return;
  for (const auto& [wd, dir] : watches_)
    if (dir == directory) return;
  const int wd = ::inotify_add_watch(fd_, directory.c_str(), kWatchedChanges);
  if (wd >= 0) watches_[wd] = directory;
}

void DeviceWatch::TakeChanges(
    const std::function<void(const std::string& directory, const std::string& name)>& changed) {
  if (fd_ < 0) return;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_IGNORED) {
        watches_.erase(ev->wd);  // the directory went; watched again once it is back
        continue;
      }
      auto dir = watches_.find(ev->wd);
      if (dir == watches_.end() || ev->len == 0 || !(ev->mask & kWatchedChanges)) continue;
      changed(dir->second, ev->name);
    }
  }
}

}  // namespace zkmbridge
