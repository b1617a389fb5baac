#include "tools/zkm-bridge/device_watch.h"

#include <cerrno>

namespace zkmbridge {
namespace {

// Directory changes that mean a device node or its link came or went.
constexpr uint32_t kWatchedChanges = zkmtool::kEntryAppeared | zkmtool::kEntryGone;

}  // namespace

bool DeviceWatch::Start() {
  watch_.emplace();
  if (watch_->Ok()) return true;
  const int error = errno;
  watch_.reset();
  errno = error;
  return false;
}

void DeviceWatch::Watch(const std::string& directory) {
  if (!watch_) return;
  for (const auto& [wd, dir] : watches_)
    if (dir == directory) return;
  const int wd = watch_->Add(directory, kWatchedChanges);
  if (wd >= 0) watches_[wd] = directory;
}

void DeviceWatch::TakeChanges(
    const std::function<void(const std::string& directory, const std::string& name)>& changed) {
  if (!watch_) return;
  watch_->Drain([&](const zkmtool::InotifyWatch::Event& ev) {
    if (ev.mask & IN_IGNORED) {
      watches_.erase(ev.wd);  // the directory went; watched again once it is back
      return;
    }
    auto dir = watches_.find(ev.wd);
    if (dir == watches_.end() || ev.name.empty() || !(ev.mask & kWatchedChanges)) return;
    changed(dir->second, std::string(ev.name));
  });
}

}  // namespace zkmbridge
