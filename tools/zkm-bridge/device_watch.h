// Notices at once when a device node, or the link that names it, is created,
// removed or replaced in its directory (inotify), so that a device that goes
// and comes back between two of the bridge's polls is still seen to change.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "tools/linux/inotify_watch.h"

namespace zkmbridge {

class DeviceWatch {
 public:
  // False (errno says why) when the system gives no watch; devices are then
  // noticed by polling only.
  bool Start();
  // The descriptor to poll for changes; -1 without a watch.
  int Fd() const { return watch_ ? watch_->Fd() : -1; }
  // Watches the directory unless it already is. A directory that is not there
  // (yet) is tried again on the next call; one that goes is dropped and
  // watched again once it is back.
  void Watch(const std::string& directory);
  // Reads the changes waiting and tells `changed` each name that was created,
  // removed or moved in a watched directory.
  void TakeChanges(const std::function<void(const std::string& directory, const std::string& name)>& changed);

 private:
  std::optional<zkmtool::InotifyWatch> watch_;
  std::map<int, std::string> watches_;  // watch descriptor -> directory
};

}  // namespace zkmbridge
