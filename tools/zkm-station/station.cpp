#include "tools/zkm-station/station.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "tools/zkm-station/display.h"
#include "tools/zkm-station/plugin_library.h"
#include "tools/zkm-station/port_host.h"
#include "tools/zkm-station/simulation.h"

namespace station {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kParameterTransportMode = 1;
constexpr int kModeSerial = 1;
constexpr int kPreviousLoadDone = 1;
constexpr int kPreviousLoadSocketsFailed = 3;
constexpr int kTickMs = 200;
constexpr int kVerdictTimeoutMs = 20000;
// Serial phones replug quickly with --fast; a bridge phone must stay away
// longer than the plug-in's one-second wait for a bridge connection, so it
// keeps the simulator's own delay.
constexpr uint32_t kFastSerialReplugMs = 100;
constexpr char kExpectedModel[] = "ZKM410";
constexpr char kAnyAddress[] = "0.0.0.0";

void Complain(const std::string& text) { std::fprintf(stderr, "zkm-station: %s\n", text.c_str()); }

// One JSON object per phone, one per line, flushed at once.
class ReportFile {
 public:
  bool Open(const std::string& path) {
    file_ = std::fopen(path.c_str(), "w");
    return file_ != nullptr;
  }
  ~ReportFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  void Write(const json& record) {
    if (file_ == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(file_, "%s\n", record.dump().c_str());
    std::fflush(file_);
  }

 private:
  std::FILE* file_ = nullptr;
  std::mutex mutex_;
};

struct PortSlot {
  int port = 0;
  std::unique_ptr<PortHost> host;
  CInterfaceTemplate* job = nullptr;
  std::thread thread;
  std::vector<PhoneOutcome> outcomes;  // written by the port's thread, read after it ended
};

struct Shared {
  const Options* options = nullptr;
  Simulation* simulation = nullptr;
  Display* display = nullptr;
  ReportFile* report = nullptr;
  std::atomic<bool> stopping{false};
  std::atomic<int> portsRunning{0};
};

// The library writes its trace lines to standard output: they go to the log
// directory's trace file (or nowhere), never into the display on stderr.
bool RedirectTrace(const std::string& logDir, std::string& error) {
  const std::string path = logDir.empty() ? "/dev/null" : (fs::path(logDir) / "trace.log").string();
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::fflush(stdout);
  const bool ok = dup2(fd, STDOUT_FILENO) >= 0;
  close(fd);
  if (!ok) {
    error = "cannot redirect standard output: " + std::string(std::strerror(errno));
    return false;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return true;
}

std::string PortsText(const std::vector<int>& ports) {
  std::string text;
  for (size_t i = 0; i < ports.size();) {
    size_t j = i;
    while (j + 1 < ports.size() && ports[j + 1] == ports[j] + 1) ++j;
    if (!text.empty()) text += ",";
    text += std::to_string(ports[i]);
    if (j > i) text += "-" + std::to_string(ports[j]);
    i = j + 1;
  }
  return text;
}

json PhoneRecord(int port, const PhoneOutcome& outcome, const std::optional<SimVerdict>& verdict) {
  json record = {{"port", port},
                 {"phone", outcome.phone},
                 {"result", outcome.passed ? "pass" : "fail"},
                 {"download", outcome.download},
                 {"duration_s", outcome.seconds},
                 {"last_stage", outcome.lastStage},
                 {"failure", outcome.failure.empty() ? json(nullptr) : json(outcome.failure)}};
  if (!outcome.detail.empty()) record["detail"] = outcome.detail;
  if (verdict) {
    record["verdict"] = {{"phone", verdict->phoneNumber},
                         {"good", verdict->good},
                         {"completed", verdict->completed},
                         {"last_stage", verdict->lastStage},
                         {"problems", verdict->problems}};
  }
  return record;
}

void RunPort(PortSlot& slot, Shared& shared) {
  const Options& options = *shared.options;
  PortHost& host = *slot.host;
  CInterfaceTemplate* job = slot.job;
  if (job->Initialize(0) != 1) host.Note("Initialize answered 0");
  for (unsigned phone = 1; options.phones == 0 || phone <= options.phones; ++phone) {
    if (shared.stopping.load()) break;
    host.BeginConnect();
    const int connected = job->Connect();
    // No report of a Boot ROM stage: Connect ended without a phone (stopped).
    if (!host.PhoneAttached()) {
      if (connected != 1) host.Note("Connect answered " + std::to_string(connected));
      break;
    }
    PhoneOutcome outcome;
    outcome.phone = static_cast<int>(phone);
    outcome.download = job->Download();
    if (outcome.download != 1) {
      outcome.failure = "download-failed";
      outcome.detail = "Download answered " + std::to_string(outcome.download);
    }
    std::optional<SimVerdict> verdict;
    if (options.simulate) {
      SimVerdict v;
      if (shared.simulation->WaitVerdict(slot.port, v, kVerdictTimeoutMs)) {
        verdict = v;
        if (!v.good && outcome.failure.empty()) {
          outcome.failure = "verdict-bad";
          outcome.detail = v.summary;
        }
      } else if (outcome.failure.empty()) {
        outcome.failure = "no-verdict";
        outcome.detail = "the simulated phone gave no verdict";
      }
    }
    outcome.passed = outcome.failure.empty();
    host.EndPhone(outcome);
    shared.report->Write(PhoneRecord(slot.port, outcome, verdict));
    char line[192];
    std::snprintf(line, sizeof line, "P%02d phone %d: %s in %.2f s", slot.port, outcome.phone,
                  outcome.passed ? "PASS" : "FAIL", outcome.seconds);
    std::string text = line;
    if (!outcome.passed) text += " (" + outcome.failure + ", last stage \"" + outcome.lastStage + "\")";
    shared.display->Event(text);
    slot.outcomes.push_back(std::move(outcome));
  }
  host.MarkFinished();
  shared.portsRunning.fetch_sub(1);
}

std::string Summary(const std::vector<PortSlot>& slots, bool interrupted) {
  std::string text = "\nPort  Phones  Passed  Failed  Avg time  Last failure\n";
  int phones = 0;
  int passed = 0;
  for (const PortSlot& slot : slots) {
    int ok = 0;
    double seconds = 0;
    std::string lastFailure = "-";
    for (const PhoneOutcome& o : slot.outcomes) {
      if (o.passed) ++ok;
      else lastFailure = o.failure + " at \"" + o.lastStage + "\"";
      seconds += o.seconds;
    }
    const int n = static_cast<int>(slot.outcomes.size());
    char line[256];
    std::snprintf(line, sizeof line, "P%02d   %6d  %6d  %6d  %6.2f s  %s\n", slot.port, n, ok, n - ok,
                  n > 0 ? seconds / n : 0.0, lastFailure.c_str());
    text += line;
    phones += n;
    passed += ok;
  }
  char total[128];
  std::snprintf(total, sizeof total, "Total %6d  %6d  %6d%s\n", phones, passed, phones - passed,
                interrupted ? "  (stopped by signal)" : "");
  return text + total;
}

// Removes the simulated phones' temporary device directory at the end.
struct TempDir {
  std::string path;
  ~TempDir() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

int RunStation(const Options& options) {
  const Clock::time_point start = Clock::now();
  std::string error;

  if (!options.logDir.empty()) {
    std::error_code ec;
    fs::create_directories(options.logDir, ec);
    if (ec) {
      Complain("cannot create log directory " + options.logDir + ": " + ec.message());
      return kExitUsage;
    }
  }
  ReportFile report;
  if (!options.reportPath.empty() && !report.Open(options.reportPath)) {
    Complain("cannot write report file " + options.reportPath + ": " + std::strerror(errno));
    return kExitUsage;
  }
  if (options.simulate && !Simulation::Available()) {
    Complain("--simulate: this build has no simulated phone (the zkm_sim library was not built)");
    return kExitUsage;
  }

  std::string serialPattern = options.serialPattern;
  TempDir tempDir;
  if (options.mode == kModeSerial && serialPattern.empty()) {
    if (options.simulate) {
      char dir[] = "/tmp/zkm-station-XXXXXX";
      if (mkdtemp(dir) == nullptr) {
        Complain(std::string("cannot create a directory for the simulated phones: ") + std::strerror(errno));
        return kExitUsage;
      }
      tempDir.path = dir;
      serialPattern = tempDir.path + "/ttyCOM%u";
    } else {
      serialPattern = "/dev/ttyCOM%u";
    }
  }

  if (!RedirectTrace(options.logDir, error)) {
    Complain(error);
    return kExitUsage;
  }

  // Ctrl-C and SIGTERM are taken by the main loop only: every thread started
  // from here on (ports, simulated phones) inherits the blocked mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  PluginLibrary plugin;
  const std::string libraryPath = options.library.empty() ? DefaultLibraryPath() : options.library;
  if (!plugin.Load(libraryPath, error)) {
    Complain(error);
    return kExitUsage;
  }
  const std::string model = plugin.ModelName();
  if (model != kExpectedModel) Complain("warning: the library reports model \"" + model + "\"");

  const int loaded = plugin.PreviousLoad(options.package.c_str());
  if (loaded != kPreviousLoadDone) {
    Complain(loaded == kPreviousLoadSocketsFailed ? "PreviousLoad: sockets failed to start"
                                                  : "PreviousLoad answered " + std::to_string(loaded));
    return kExitUsage;
  }
  plugin.SetParameter(kParameterTransportMode, options.mode);
  if (options.pauseScale >= 0 && plugin.ZkmSetPauseScale(options.pauseScale) < 0) {
    Complain("the library refused pause scale " + std::to_string(options.pauseScale));
    return kExitUsage;
  }
  if (options.mode == kModeSerial && plugin.ZkmSetSerialDevicePattern(serialPattern.c_str()) != 1) {
    Complain("--serial-pattern: the library refused \"" + serialPattern + "\" (one %u and nothing else)");
    return kExitUsage;
  }
  if (!options.listenAddress.empty() && plugin.ZkmSetBridgeListenAddress(options.listenAddress.c_str()) != 1) {
    Complain("--listen: not a dotted IPv4 address: " + options.listenAddress);
    return kExitUsage;
  }

  std::vector<PortSlot> slots(options.ports.size());
  for (size_t i = 0; i < options.ports.size(); ++i) {
    PortSlot& slot = slots[i];
    slot.port = options.ports[i];
    slot.host = std::make_unique<PortHost>(slot.port, start);
    if (!options.logDir.empty()) {
      char name[32];
      std::snprintf(name, sizeof name, "port-%02d.log", slot.port);
      const std::string path = (fs::path(options.logDir) / name).string();
      if (!slot.host->OpenLog(path)) {
        Complain("cannot write log file " + path);
        return kExitUsage;
      }
    }
  }
  // From here on jobs exist: every way out goes through DeleteDll.
  auto deleteJobs = [&] {
    for (PortSlot& slot : slots) {
      if (slot.job != nullptr) plugin.DeleteDll(&slot.job);
    }
  };
  for (PortSlot& slot : slots) {
    if (plugin.NewDll(slot.host.get(), &slot.job, slot.port) != 1 || slot.job == nullptr) {
      Complain("NewDll refused port " + std::to_string(slot.port));
      slot.job = nullptr;
      deleteJobs();
      return kExitUsage;
    }
  }

  Simulation simulation;
  if (options.simulate) {
    SimSettings settings;
    settings.serial = options.mode == kModeSerial;
    settings.serialPattern = serialPattern;
    settings.packagePath = options.package;
    settings.phones = options.phones;
    if (options.fast && settings.serial) settings.replugDelayMs = kFastSerialReplugMs;
    // Listeners on every interface are reached on loopback.
    if (!options.listenAddress.empty() && options.listenAddress != kAnyAddress)
      settings.bridgeHost = options.listenAddress;
    if (!simulation.Start(settings, options.ports, error)) {
      Complain(error);
      simulation.Stop();
      deleteJobs();
      return kExitUsage;
    }
  }

  std::vector<PortHost*> hosts;
  for (PortSlot& slot : slots) hosts.push_back(slot.host.get());
  Display display(stderr, isatty(STDERR_FILENO) == 1, hosts);
  for (PortHost* host : hosts) {
    host->SetStageListener([&display](int port, const std::string& text) { display.StageChanged(port, text); });
  }
  display.Event("zkm-station: " + libraryPath + " (model " + model + "), package " + options.package + ", " +
                (options.mode == kModeSerial ? "serial " + serialPattern : std::string("TCP bridge")) +
                ", ports " + PortsText(options.ports) + ", " +
                (options.phones == 0 ? std::string("phones until Ctrl-C")
                                     : std::to_string(options.phones) + " phone(s) per port") +
                (options.simulate ? ", simulated phones" : ""));

  Shared shared;
  shared.options = &options;
  shared.simulation = &simulation;
  shared.display = &display;
  shared.report = &report;
  shared.portsRunning.store(static_cast<int>(slots.size()));
  for (PortSlot& slot : slots) slot.thread = std::thread([&slot, &shared] { RunPort(slot, shared); });

  bool interrupted = false;
  const timespec tick{0, kTickMs * 1000000L};
  while (shared.portsRunning.load() > 0) {
    const int signal = sigtimedwait(&stopSignals, nullptr, &tick);
    if (signal == SIGINT || signal == SIGTERM) {
      if (interrupted) {
        display.Event("zkm-station: second stop signal, leaving at once");
        std::_Exit(kExitSomeFailed);
      }
      interrupted = true;
      shared.stopping.store(true);
      display.Event("zkm-station: stopping; waiting for the running downloads (again to leave at once)");
    }
    // Repeated on every tick: a port that was still initialising when the
    // signal came would otherwise clear its stop flag again.
    if (interrupted) {
      for (PortSlot& slot : slots) slot.job->Stop();
    }
    display.Redraw();
  }
  for (PortSlot& slot : slots) slot.thread.join();
  simulation.Stop();
  deleteJobs();

  display.Finish(Summary(slots, interrupted));
  for (const PortSlot& slot : slots) {
    for (const PhoneOutcome& o : slot.outcomes) {
      if (!o.passed) return kExitSomeFailed;
    }
  }
  return kExitAllPassed;
}

}  // namespace station
