#include "tools/zkm-bridge/learn_slots.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tools/common/tool_cli.h"
#include "tools/common/port_list.h"
#include "tools/linux/inotify_watch.h"
#include "tools/zkm-bridge/slot_files.h"

namespace zkmbridge {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kExitLearned = zkmtool::kExitOk;
constexpr int kExitNotLearned = zkmtool::kExitFault;
constexpr int kExitUsage = zkmtool::kExitUsage;

struct LearnOptions {
  std::vector<int> slots;
  std::string watchDir = "/dev/serial/by-path";
  std::string rulesPath = "/etc/udev/rules.d/70-zkm410-slots.rules";
  std::string configPath = "/etc/zkm410/bridge.conf";
  unsigned timeoutSeconds = 300;
};

// The names in the folder now (none while it does not exist).
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().filename().string());
  return names;
}

// Wakes when a name appears in the watched folder. While the folder does not
// exist (no serial device plugged in yet), the nearest folder above it is
// watched, and the watch moves down as the folders appear.
class FolderWatch {
 public:
  explicit FolderWatch(std::string dir) : dir_(std::move(dir)) {}

  bool Ok() const { return inotify_.Ok(); }

  // Watches the deepest existing folder on the way to the target. Call
  // before listing the folder, so that nothing appears unseen in between.
  bool Arm(std::string& error) {
    std::error_code ec;
    fs::path at = fs::absolute(dir_, ec);
    while (!fs::is_directory(at, ec) && at.has_relative_path()) at = at.parent_path();
    if (at == watched_ && wd_ >= 0) return true;
    inotify_.Remove(wd_);
    wd_ = inotify_.Add(at.string(), zkmtool::kEntryAppeared | IN_DELETE_SELF | IN_MOVE_SELF);
    if (wd_ < 0) {
      error = "cannot watch " + at.string() + ": " + std::strerror(errno);
      return false;
    }
    watched_ = at;
    return true;
  }

  // Waits for an event or the deadline. The names created in the target
  // folder go to `created`, in order, even if they were there before: a
  // quick unplug and replug leaves the folder as it was.
  void Wait(Clock::time_point deadline, std::vector<std::string>& created) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    if (!inotify_.Wait(static_cast<int>(std::min<long long>(left, 60000)))) return;
    std::error_code ec;
    const bool onTarget = fs::equivalent(watched_, dir_, ec);
    bool stale = !onTarget;  // a folder on the way may have come: look again
    bool gone = false;       // the kernel dropped the watch (its folder went)
    inotify_.Drain([&](const zkmtool::InotifyWatch::Event& event) {
      if (onTarget && event.wd == wd_ && !event.name.empty() && (event.mask & zkmtool::kEntryAppeared) != 0)
        created.emplace_back(event.name);
      if ((event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) stale = true;
      if ((event.mask & IN_IGNORED) != 0 && event.wd == wd_) gone = true;
    });
    if (gone) wd_ = -1;
    if (stale || gone) watched_.clear();
  }

 private:
  std::string dir_;
  zkmtool::InotifyWatch inotify_;
  int wd_ = -1;
  fs::path watched_;
};

// Waits for a new by-path name for `slot`. A name that another slot holds is
// refused, unless that slot is still to be learned in this run (`pending`):
// then it loses the name. False on timeout.
bool LearnSlot(const LearnOptions& options, int slot, const std::set<int>& pending, SlotPorts& ports,
               std::string& error) {
  FolderWatch watch(options.watchDir);
  if (!watch.Ok()) {
    error = std::string("inotify: ") + std::strerror(errno);
    return false;
  }
  if (!watch.Arm(error)) return false;
  std::set<std::string> known = Entries(options.watchDir);
  std::printf("Slot %d (%s): plug a phone into slot %d\n", slot, SlotDevice(slot).c_str(), slot);
  std::fflush(stdout);
  const auto deadline = Clock::now() + std::chrono::seconds(options.timeoutSeconds);
  for (;;) {
    std::vector<std::string> candidates;
    watch.Wait(deadline, candidates);
    if (!watch.Arm(error)) return false;
    const std::set<std::string> now = Entries(options.watchDir);
    for (const std::string& name : now)
      if (known.count(name) == 0) candidates.push_back(name);
    known.insert(now.begin(), now.end());
    std::set<std::string> looked;
    for (const std::string& name : candidates) {
      if (now.count(name) == 0 || !looked.insert(name).second) continue;  // gone again, or seen
      if (!IsUsableByPathName(name)) {
        std::printf("  ignoring %s: not a by-path device name\n", name.c_str());
        continue;
      }
      int other = 0;
      for (const auto& [s, byPath] : ports)
        if (byPath == name && s != slot && pending.count(s) == 0) other = s;
      if (other != 0) {
        std::printf("  %s is slot %d's USB port already: plug a phone into slot %d\n", name.c_str(), other, slot);
        std::fflush(stdout);
        continue;
      }
      for (auto it = ports.begin(); it != ports.end();) it = it->second == name ? ports.erase(it) : std::next(it);
      ports[slot] = name;
      std::printf("  slot %d is %s\n", slot, name.c_str());
      std::fflush(stdout);
      return true;
    }
    if (Clock::now() >= deadline) {
      error = "slot " + std::to_string(slot) + ": no new device appeared in " + options.watchDir + " within " +
              std::to_string(options.timeoutSeconds) + " s";
      return false;
    }
  }
}

// The rules hold every slot; the bridge configuration changes only for the
// slots learned in this run.
bool WriteSlotFiles(const LearnOptions& options, const SlotPorts& ports, const SlotPorts& learned, std::string& error) {
  std::string config;
  return BridgeConfigText(options.configPath, learned, config, error) &&
         WriteFileAtomically(options.rulesPath, RulesFileText(ports), error) &&
         WriteFileAtomically(options.configPath, config, error);
}

}  // namespace

int RunLearnSlots(int argc, char** argv) {
  LearnOptions options;
  std::string slots = "1-16";
  CLI::App app{
      "zkm-bridge learn-slots - learns which USB port each station slot is: for every slot it asks for a phone,\n"
      "waits for its USB serial device to appear under /dev/serial/by-path and then writes the udev rules that\n"
      "name the slot /dev/ttyCOM<40+slot> and the bridge configuration that links it to its plug-in port.\n"
      "Slots not named keep what was learned before. Run it as root, with the phones unplugged.",
      "zkm-bridge learn-slots"};
  zkmtool::SetUpTool(
      app, "zkm-bridge learn-slots", "every slot learned", "a slot was not (the slots before it are written)",
      "Then: udevadm control --reload && udevadm trigger --subsystem-match=tty && systemctl restart zkm-bridge");
  app.add_option("--slots", slots, "the slots to learn: lists and ranges of 1..16, e.g. 3 or 1,5-8")
      ->capture_default_str();
  app.add_option("--watch-dir", options.watchDir, "where the USB serial devices appear")->capture_default_str();
  app.add_option("--rules", options.rulesPath, "the udev rules file to write")
      ->capture_default_str()
      ->check(zkmtool::OutputFile());
  app.add_option("--config", options.configPath, "the bridge configuration to write")
      ->capture_default_str()
      ->check(zkmtool::OutputFile());
  app.add_option("--timeout", options.timeoutSeconds, "seconds to wait for each slot's phone")
      ->check(CLI::Range(1u, 86400u))
      ->capture_default_str();
  if (const auto done = zkmtool::ParseCommandLine(app, argc, argv)) return *done;
  std::string error;
  if (!zkmtool::ParsePortList(slots, options.slots, error)) {
    std::fprintf(stderr, "zkm-bridge learn-slots: error: --slots: %s\n", error.c_str());
    return kExitUsage;
  }
  // Both files are read first: a damaged one stops before anyone plugs a phone.
  SlotPorts ports;
  std::string config;
  if (!ReadRulesFile(options.rulesPath, ports, error) || !BridgeConfigText(options.configPath, {}, config, error)) {
    std::fprintf(stderr, "zkm-bridge learn-slots: error: %s\n", error.c_str());
    return kExitUsage;
  }
  std::set<int> pending(options.slots.begin(), options.slots.end());
  SlotPorts learned;
  for (int slot : options.slots) {
    pending.erase(slot);
    const bool ok = LearnSlot(options, slot, pending, ports, error);
    if (ok) learned[slot] = ports[slot];
    if (!ok || !WriteSlotFiles(options, ports, learned, error)) {
      std::fprintf(stderr, "zkm-bridge learn-slots: error: %s\n", error.c_str());
      return kExitNotLearned;
    }
  }
  std::printf("Learned %zu slot(s). Wrote %s and %s.\n", options.slots.size(), options.rulesPath.c_str(),
              options.configPath.c_str());
  return kExitLearned;
}

}  // namespace zkmbridge
