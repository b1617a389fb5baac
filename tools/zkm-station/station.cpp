#include "tools/zkm-station/station.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "tools/station-records/records.h"
#include "tools/web/server.h"
#include "tools/web/station/station_page.h"
#include "tools/line/pg.h"
#include "tools/line/shipper.h"
#include "tools/zkm-station/display.h"
#include "tools/zkm-station/live_state.h"
#include "tools/zkm-station/package_check.h"
#include "tools/zkm-station/result_names.h"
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
constexpr char kDefaultDbName[] = "zkm-station.db";
// How long the start waits for another program's lock on the database.
constexpr int kDbStartWaitMs = 3000;
// At the end the shipper gets this long to hand over what is still waiting;
// the rest stays in the outbox for the next run.
constexpr std::chrono::milliseconds kLineFlush{3000};
constexpr int kComOffset = 40;         // COM number = port index + 40
constexpr int kBridgePortBase = 4000;  // TCP port = 4000 + port index
constexpr size_t kLibraryVersionHexDigits = 16;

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

struct PortSlot {
  int port = 0;
  std::unique_ptr<PortHost> host;
  CInterfaceTemplate* job = nullptr;
  std::thread thread;
  std::vector<PhoneOutcome> outcomes;  // written by the port's thread, read after it ended
};

json PhoneRecord(int port, const PhoneOutcome& outcome, const std::optional<SimVerdict>& verdict,
                 const std::string& recordId) {
  json record = {{"port", port},
                 {"phone", outcome.phone},
                 {"result", outcome.passed ? "pass" : "fail"},
                 {"download", outcome.download},
                 {"duration_s", outcome.seconds},
                 {"last_stage", outcome.lastStage},
                 {"failure", OptionalText(outcome.failure)},
                 {"record_id", recordId},
                 {"code", outcome.code ? json(*outcome.code) : json(nullptr)},
                 {"code_name", OptionalText(outcome.codeName)},
                 {"code_text", OptionalText(outcome.codeText)},
                 {"stage", OptionalText(outcome.stage)},
                 {"stage_times", outcome.stageTimes}};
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
      else lastFailure = FailureText(o);
      seconds += o.seconds;
    }
    const int n = static_cast<int>(slot.outcomes.size());
    char line[160];
    std::snprintf(line, sizeof line, "P%02d   %6d  %6d  %6d  %6.2f s  ", slot.port, n, ok, n - ok,
                  n > 0 ? seconds / n : 0.0);
    text += line + lastFailure + "\n";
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

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "station";
  return name;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// One station run: set up everything a port needs, run the ports until
// their phones are done or a stop signal, then tear it all down.
class Station {
 public:
  explicit Station(const Options& options) : options_(options) {}
  ~Station() { DeleteJobs(); }
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  int Run() {
    const int setUp = SetUp();
    if (setUp != kExitAllPassed) return setUp;
    RunPorts();
    return TearDown();
  }

  json StateJson() const {
    std::vector<PortView> views;
    for (const PortSlot& slot : slots_) views.push_back(slot.host->View());
    json state = BuildStateJson(identity_, views, std::chrono::duration<double>(Clock::now() - start_).count(),
                                WallClock::now());
    if (shipper_) state["line_db"] = shipper_->StatusJson();
    return state;
  }
  json PhonesJson(int limit) { return db_.PhonesJson(limit); }

 private:
  int SetUp();
  int SetUpLibrary();
  int SetUpPorts();
  void SetUpDisplay();
  int SetUpWeb();
  void Hold();
  void SetUpLine();
  void ShowLineState();
  void RunPorts();
  void RunPort(PortSlot& slot);
  void FinishPhone(PortSlot& slot, PhoneOutcome& outcome, const std::optional<SimVerdict>& verdict);
  int TearDown();
  void DeleteJobs() {
    for (PortSlot& slot : slots_) {
      if (slot.job != nullptr) plugin_.DeleteDll(&slot.job);
    }
  }
  int Fail(const std::string& text) {
    Complain(text);
    return kExitUsage;
  }

  const Options& options_;
  const Clock::time_point start_ = Clock::now();
  StationIdentity identity_;
  PackageFacts package_;
  std::string serialPattern_;
  TempDir tempDir_;
  sigset_t stopSignals_{};
  PluginLibrary plugin_;
  std::string model_;
  records::RecordsDb db_;
  ReportFile report_;
  std::vector<PortSlot> slots_;
  Simulation simulation_;
  std::unique_ptr<Display> display_;
  // Both call StateJson: the page goes first, then the shipper, before the ports they report on.
  std::unique_ptr<line::Shipper> shipper_;
  zkmweb::Server web_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> portsRunning_{0};
  std::atomic<int> unsavedRecords_{0};
  bool interrupted_ = false;
  std::string lineState_;  // the shipping state last shown
};

int Station::SetUp() {
  std::string error;
  if (!options_.logDir.empty()) {
    std::error_code ec;
    fs::create_directories(options_.logDir, ec);
    if (ec) return Fail("cannot create log directory " + options_.logDir + ": " + ec.message());
  }
  // The package first: a file the library would reject wakes no phone.
  if (!CheckPackage(options_.package, package_, error)) return Fail(error);
  if (!options_.expectSha256.empty() && Lower(options_.expectSha256) != package_.sha256)
    return Fail("--expect-sha256: package " + options_.package + " is build " + package_.sha256 + ", not " +
                Lower(options_.expectSha256));
  if (options_.simulate && !Simulation::Available())
    return Fail("--simulate: this build has no simulated phone (the zkm_sim library was not built)");

  const std::string dbPath = options_.dbPath.empty() ? DefaultDbPath(options_.logDir) : options_.dbPath;
  if (!db_.Open(dbPath, kDbStartWaitMs, error)) return Fail(error);
  if (!options_.reportPath.empty() && !report_.Open(options_.reportPath))
    return Fail("cannot write report file " + options_.reportPath + ": " + std::strerror(errno));

  serialPattern_ = options_.serialPattern;
  if (options_.mode == kModeSerial && serialPattern_.empty()) {
    if (options_.simulate) {
      char dir[] = "/tmp/zkm-station-XXXXXX";
      if (mkdtemp(dir) == nullptr)
        return Fail(std::string("cannot create a directory for the simulated phones: ") + std::strerror(errno));
      tempDir_.path = dir;
      serialPattern_ = tempDir_.path + "/ttyCOM%u";
    } else {
      serialPattern_ = "/dev/ttyCOM%u";
    }
  }
  if (!RedirectTrace(options_.logDir, error)) return Fail(error);

  // Ctrl-C and SIGTERM are taken by the main loop only: every thread started
  // from here on (ports, simulated phones) inherits the blocked mask.
  sigemptyset(&stopSignals_);
  sigaddset(&stopSignals_, SIGINT);
  sigaddset(&stopSignals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals_, nullptr);

  const int library = SetUpLibrary();
  if (library != kExitAllPassed) return library;
  identity_.station = options_.stationName.empty() ? HostName() : options_.stationName;
  identity_.startedAt = records::IsoUtc(WallClock::now());
  identity_.packagePath = fs::absolute(options_.package).lexically_normal().string();
  identity_.packageSha256 = package_.sha256;
  const int ports = SetUpPorts();
  if (ports != kExitAllPassed) return ports;
  SetUpDisplay();
  const int web = SetUpWeb();
  if (web != kExitAllPassed) return web;
  SetUpLine();
  return kExitAllPassed;
}

int Station::SetUpWeb() {
  if (options_.httpAddress.empty()) return kExitAllPassed;
  stationweb::AddStationPage(
      web_, [this] { return StateJson(); }, [this](int limit) { return PhonesJson(limit); });
  std::string error;
  if (!web_.Start(options_.httpAddress, options_.httpPort, error)) return Fail("--http: " + error);
  display_->Event("zkm-station: operator page at http://" + options_.httpAddress + ":" + std::to_string(web_.Port()) +
                  "/");
  return kExitAllPassed;
}

// Every port has finished: the page stays up, showing the last phones, until
// a stop signal.
void Station::Hold() {
  display_->Event("zkm-station: every port finished; the operator page stays up until Ctrl-C");
  const timespec tick{0, kTickMs * 1000000L};
  for (;;) {
    const int signal = sigtimedwait(&stopSignals_, nullptr, &tick);
    if (signal == SIGINT || signal == SIGTERM) return;
    ShowLineState();
    display_->Redraw();
  }
}

int Station::SetUpLibrary() {
  std::string error;
  identity_.libraryPath = options_.library.empty() ? DefaultLibraryPath() : options_.library;
  if (!plugin_.Load(identity_.libraryPath, error)) return Fail(error);
  model_ = plugin_.ModelName();
  if (model_ != kExpectedModel) Complain("warning: the library reports model \"" + model_ + "\"");
  // The library has no version export: its build is named by its content.
  identity_.libraryVersion =
      model_ + " sha256:" + FileSha256(identity_.libraryPath).substr(0, kLibraryVersionHexDigits);

  const int loaded = plugin_.PreviousLoad(options_.package.c_str());
  if (loaded != kPreviousLoadDone)
    return Fail(loaded == kPreviousLoadSocketsFailed ? "PreviousLoad: sockets failed to start"
                                                     : "PreviousLoad answered " + std::to_string(loaded));
  plugin_.SetParameter(kParameterTransportMode, options_.mode);
  if (options_.pauseScale >= 0 && plugin_.ZkmSetPauseScale(options_.pauseScale) < 0)
    return Fail("the library refused pause scale " + std::to_string(options_.pauseScale));
  if (options_.mode == kModeSerial && plugin_.ZkmSetSerialDevicePattern(serialPattern_.c_str()) != 1)
    return Fail("--serial-pattern: the library refused \"" + serialPattern_ + "\" (one %u and nothing else)");
  if (!options_.listenAddress.empty() && plugin_.ZkmSetBridgeListenAddress(options_.listenAddress.c_str()) != 1)
    return Fail("--listen: not a dotted IPv4 address: " + options_.listenAddress);
  return kExitAllPassed;
}

int Station::SetUpPorts() {
  std::string error;
  slots_ = std::vector<PortSlot>(options_.ports.size());
  for (size_t i = 0; i < options_.ports.size(); ++i) {
    PortSlot& slot = slots_[i];
    slot.port = options_.ports[i];
    slot.host = std::make_unique<PortHost>(slot.port, start_, package_.weights);
    char where[320];
    if (options_.mode == kModeSerial)
      std::snprintf(where, sizeof where, serialPattern_.c_str(), static_cast<unsigned>(slot.port + kComOffset));
    else
      std::snprintf(where, sizeof where, "bridge port %d", kBridgePortBase + slot.port);
    slot.host->SetWaitingText(std::string("Waiting for phone on ") + where);
    if (!options_.logDir.empty()) {
      char name[32];
      std::snprintf(name, sizeof name, "port-%02d.log", slot.port);
      const std::string path = (fs::path(options_.logDir) / name).string();
      if (!slot.host->OpenLog(path)) return Fail("cannot write log file " + path);
    }
  }
  // From here on jobs exist: every way out goes through DeleteDll.
  for (PortSlot& slot : slots_) {
    if (plugin_.NewDll(slot.host.get(), &slot.job, slot.port) != 1 || slot.job == nullptr) {
      slot.job = nullptr;
      return Fail("NewDll refused port " + std::to_string(slot.port));
    }
  }
  if (!options_.simulate) return kExitAllPassed;
  SimSettings settings;
  settings.serial = options_.mode == kModeSerial;
  settings.serialPattern = serialPattern_;
  settings.packagePath = options_.package;
  settings.phones = options_.phones;
  settings.faults = options_.faults;
  if (options_.fast && settings.serial) settings.replugDelayMs = kFastSerialReplugMs;
  // Listeners on every interface are reached on loopback.
  if (!options_.listenAddress.empty() && options_.listenAddress != kAnyAddress)
    settings.bridgeHost = options_.listenAddress;
  if (!simulation_.Start(settings, options_.ports, error)) {
    simulation_.Stop();
    return Fail(error);
  }
  return kExitAllPassed;
}

void Station::SetUpDisplay() {
  std::vector<PortHost*> hosts;
  for (PortSlot& slot : slots_) hosts.push_back(slot.host.get());
  const bool terminal = isatty(STDERR_FILENO) == 1;
  const char* noColor = std::getenv("NO_COLOR");
  DisplayStyle style;
  style.live = terminal;
  style.color = terminal && (noColor == nullptr || noColor[0] == '\0');
  style.bell = options_.bell;
  display_ = std::make_unique<Display>(stderr, style, hosts);
  for (PortHost* host : hosts) {
    host->SetStageListener([this](int port, const std::string& text) { display_->StageChanged(port, text); });
  }
  display_->Event("zkm-station: " + identity_.libraryPath + " (model " + model_ + "), package " + options_.package +
                  " (sha256 " + package_.sha256.substr(0, 12) + "), " +
                  (options_.mode == kModeSerial ? "serial " + serialPattern_ : std::string("TCP bridge")) +
                  ", ports " + PortsText(options_.ports) + ", " +
                  (options_.phones == 0 ? std::string("phones until Ctrl-C")
                                        : std::to_string(options_.phones) + " phone(s) per port") +
                  (options_.simulate ? ", simulated phones" : "") +
                  (options_.simulateFaults ? " with faults" : "") + ", records in " + db_.Path());
}

// The line database is optional at every moment: the shipper works from the
// outbox on a thread of its own and never holds up a port.
void Station::SetUpLine() {
  if (options_.lineDb.empty()) return;
  line::ShipperSettings settings;
  settings.target = options_.lineDb;
  settings.stationDb = db_.Path();
  settings.station = identity_.station;
  settings.address = HostName();
  settings.heartbeat = std::chrono::seconds(options_.lineHeartbeatS);
  settings.state = [this] { return StateJson(); };
  shipper_ = std::make_unique<line::Shipper>(std::move(settings));
  display_->Event("zkm-station: shipping records to the line database " + line::RedactTarget(options_.lineDb));
  shipper_->Start();
}

// A change of the shipping state gets a line of its own.
void Station::ShowLineState() {
  if (!shipper_) return;
  const line::ShipperStatus status = shipper_->Status();
  if (status.state == lineState_) return;
  lineState_ = status.state;
  std::string text = "zkm-station: " + status.text;
  if (status.state != "connected" && !status.error.empty()) text += " (" + status.error + ")";
  display_->Event(text);
}

void Station::RunPorts() {
  portsRunning_.store(static_cast<int>(slots_.size()));
  for (PortSlot& slot : slots_) slot.thread = std::thread([this, &slot] { RunPort(slot); });

  const timespec tick{0, kTickMs * 1000000L};
  while (portsRunning_.load() > 0) {
    const int signal = sigtimedwait(&stopSignals_, nullptr, &tick);
    if (signal == SIGINT || signal == SIGTERM) {
      if (interrupted_) {
        display_->Event("zkm-station: second stop signal, quitting now");
        std::_Exit(kExitSomeFailed);
      }
      interrupted_ = true;
      stopping_.store(true);
      display_->Event("zkm-station: stopping after the running downloads; press Ctrl-C again to quit now");
    }
    // Repeated on every tick: a port that was still initialising when the
    // signal came would otherwise clear its stop flag again.
    if (interrupted_) {
      for (PortSlot& slot : slots_) slot.job->Stop();
    }
    ShowLineState();
    display_->Redraw();
  }
  if (options_.hold && !interrupted_) Hold();
}

void Station::RunPort(PortSlot& slot) {
  PortHost& host = *slot.host;
  CInterfaceTemplate* job = slot.job;
  if (job->Initialize(0) != 1) host.Note("Initialize answered 0");
  for (unsigned phone = 1; options_.phones == 0 || phone <= options_.phones; ++phone) {
    if (stopping_.load()) break;
    host.BeginConnect(static_cast<int>(phone));
    const int connected = job->Connect();
    // No report of a Boot ROM stage: Connect ended without a phone (stopped).
    if (!host.PhoneAttached()) {
      if (connected != 1) host.Note("Connect answered " + std::to_string(connected));
      break;
    }
    const std::optional<int> connectCode = plugin_.LastResult(slot.port);
    PhoneOutcome outcome;
    outcome.phone = static_cast<int>(phone);
    outcome.download = job->Download();
    std::optional<int> code = plugin_.LastResult(slot.port);
    if (outcome.download != 1) {
      outcome.failure = "download-failed";
      outcome.detail = "Download answered " + std::to_string(outcome.download);
      // A Boot ROM stage that failed in Connect leaves Download only its refusal.
      if (connected != 1 && connectCode && *connectCode != 0) code = connectCode;
    }
    std::optional<SimVerdict> verdict;
    if (options_.simulate) {
      SimVerdict v;
      if (simulation_.WaitVerdict(slot.port, v, kVerdictTimeoutMs)) {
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
    // The library's 0 after a good download says nothing of a phone found bad afterwards.
    if (outcome.passed) outcome.code = 0;
    else if (code && *code != 0) outcome.code = code;
    FinishPhone(slot, outcome, verdict);
  }
  host.MarkFinished(stopping_.load());
  portsRunning_.fetch_sub(1);
}

void Station::FinishPhone(PortSlot& slot, PhoneOutcome& outcome, const std::optional<SimVerdict>& verdict) {
  if (!outcome.passed) outcome.stage = slot.host->FailedStage();
  if (outcome.code && *outcome.code != 0) {
    // The row of the code's table for the stage it failed in; else the library's text for the number.
    const ResultWords words = WordsForResult(*outcome.code, outcome.stage);
    outcome.codeName = words.name;
    outcome.codeText = words.text.empty() ? plugin_.DescribeResult(*outcome.code) : words.text;
  }
  slot.host->EndPhone(outcome);
  records::PhoneRow row;
  row.recordId = records::NewRecordId();
  row.station = identity_.station;
  row.port = slot.port;
  row.phone = outcome.phone;
  row.startedAt = records::IsoUtc(outcome.startedAt);
  row.endedAt = records::IsoUtc(outcome.endedAt);
  row.durationS = outcome.seconds;
  row.passed = outcome.passed;
  row.code = outcome.code;
  row.codeName = outcome.codeName;
  row.codeText = outcome.codeText;
  row.stage = outcome.stage;
  row.stageTimes = outcome.stageTimes;
  row.failure = outcome.failure;
  row.detail = outcome.detail;
  row.packagePath = identity_.packagePath;
  row.packageSha256 = identity_.packageSha256;
  row.libraryPath = identity_.libraryPath;
  row.libraryVersion = identity_.libraryVersion;
  if (verdict) row.verdict = verdict->summary;
  std::string error;
  if (!db_.Insert(row, error)) {
    // Never a silent loss: the operator sees it; the port log and the report keep the phone.
    unsavedRecords_.fetch_add(1);
    slot.host->Note("record not saved: " + error);
    display_->Event("zkm-station: P" + std::to_string(slot.port) + " phone " + std::to_string(outcome.phone) +
                    ": record NOT saved: " + error);
  } else if (shipper_) {
    shipper_->Wake();
  }
  report_.Write(PhoneRecord(slot.port, outcome, verdict, row.recordId));
  display_->PhoneEnded(slot.port, outcome);
  slot.outcomes.push_back(outcome);
}

int Station::TearDown() {
  for (PortSlot& slot : slots_) slot.thread.join();
  web_.Stop();
  simulation_.Stop();
  DeleteJobs();

  std::string summary = Summary(slots_, interrupted_);
  if (shipper_) {
    shipper_->Stop(kLineFlush);
    summary += shipper_->Status().text + "\n";
  }
  const int unsaved = unsavedRecords_.load();
  if (unsaved > 0) summary += std::to_string(unsaved) + " record(s) could not be saved in " + db_.Path() + "\n";
  display_->Finish(summary);
  if (unsaved > 0) return kExitSomeFailed;
  for (const PortSlot& slot : slots_) {
    for (const PhoneOutcome& o : slot.outcomes) {
      if (!o.passed) return kExitSomeFailed;
    }
  }
  return kExitAllPassed;
}

}  // namespace

std::string DefaultDbPath(const std::string& logDir) {
  return logDir.empty() ? std::string(kDefaultDbName) : (fs::path(logDir) / kDefaultDbName).string();
}

int RunStation(const Options& options) { return Station(options).Run(); }

}  // namespace station
