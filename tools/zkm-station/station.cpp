#include "tools/zkm-station/station.h"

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
#include <utility>

#include "tools/station-records/records.h"
#include "tools/web/prometheus.h"
#include "tools/web/server.h"
#include "tools/web/station/station_page.h"
#include "tools/line-db/pg.h"
#include "tools/line-db/shipper.h"
#include "tools/common/port_list.h"
#include "tools/common/station_name.h"
#include "tools/zkm-station/display.h"
#include "tools/zkm-station/live_state.h"
#include "tools/zkm-station/metrics.h"
#include "tools/zkm-station/outcome_record.h"
#include "tools/zkm-station/package_check.h"
#include "tools/zkm-station/result_names.h"
#include "tools/zkm-station/plugin_library.h"
#include "tools/zkm-station/port_host.h"
#include "tools/zkm-station/process_memory.h"
#include "tools/zkm-station/record_keeper.h"
#include "tools/zkm-station/report_file.h"
#include "tools/zkm-station/simulation.h"
#include "tools/zkm-station/summary.h"
#include "tools/zkm-station/trace_output.h"
#include "tools/zkm-station/unit_scan.h"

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
// At the end the records still held get this long for one more try.
constexpr std::chrono::milliseconds kRecordFlush{3000};
constexpr int kComOffset = 40;         // COM number = port index + 40
constexpr int kBridgePortBase = 4000;  // TCP port = 4000 + port index
constexpr size_t kLibraryVersionHexDigits = 16;
constexpr uint64_t kMiB = 1024 * 1024;
// The library's row for a connection that closed before a single byte of the
// Boot ROM handshake came back: no phone, a port event.
constexpr char kLineClosedRow[] = "BROM_LINE_CLOSED";
// After the second stop signal the cut jobs end within about 100 ms; this is
// how long the station waits for their phones' records before it quits.
constexpr std::chrono::seconds kQuitAfterStopNow{5};
// How long a phone stopped by the operator waits for the simulated phone's verdict.
constexpr int kStoppedVerdictTimeoutMs = 2000;
// A phone answers the Boot ROM handshake at once; a line still in it this
// long after it began has no phone answering (a peer that floods bytes, a
// bridge without a phone), and the first stop signal stops it.
constexpr std::chrono::seconds kHandshakeGrace{2};

void Complain(const std::string& text) { std::fprintf(stderr, "zkm-station: %s\n", text.c_str()); }

// "P03", as the port's line starts.
std::string PortName(int port) {
  char name[16];
  std::snprintf(name, sizeof name, "P%02d", port);
  return name;
}

struct PortSlot {
  int port = 0;
  std::unique_ptr<PortHost> host;
  CInterfaceTemplate* job = nullptr;
  std::thread thread;
  // Its waiting Connect was stopped because records cannot be saved: the job
  // is initialised again before its next Connect.
  std::atomic<bool> stoppedForPause{false};
  // The station's stop signal stopped the job: a phone cut by it says so.
  std::atomic<bool> stoppedByOperator{false};
  PortTally tally;  // written by the port's thread, read after it ended
};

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
  ~Station() {
    DeleteJobs();
    if (traceToLogs_) plugin_.SetTraceCallback(nullptr, nullptr);
  }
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
    if (scan_) state["scan"] = scan_->Json();
    if (keeper_) state["records"] = keeper_->StateJson();
    state["memory"] = MemoryJson();
    state["stopping"] = OptionalText(StoppingText());
    return state;
  }
  json PhonesJson(int limit) { return db_.PhonesJson(limit); }
  StationSample MetricsSample() const {
    StationSample sample;
    for (const PortSlot& slot : slots_) sample.ports.push_back(slot.host->View());
    if (shipper_) sample.line = shipper_->Status();
    sample.records.unsaved = unsavedRecords_.load();
    return sample;
  }

 private:
  int SetUp();
  int SetUpLibrary();
  int SetUpPorts();
  void SetUpDisplay();
  int SetUpWeb();
  void Hold();
  void SetUpLine();
  int SetUpScan();
  void NameUnit(PortSlot& slot, PhoneOutcome& outcome);
  void NameCause(PortSlot& slot, PhoneOutcome& outcome);
  void StopConnect(int port);
  void ShowLineState();
  // A port log that stops taking its lines (or takes them again) gets a line of its own.
  void ShowLogChanges() {
    for (PortSlot& slot : slots_) {
      const std::string change = slot.host->TakeLogChange();
      if (!change.empty()) display_->Event("zkm-station: " + PortName(slot.port) + " " + change);
    }
  }
  std::string TraceWhere() const {
    if (options_.logDir.empty()) return "";
    return traceToLogs_ ? ", trace lines in the port logs"
                        : ", trace lines in " + (fs::path(options_.logDir) / "trace.log").string() +
                              " (this library has no trace callback)";
  }
  void RunPorts();
  // A stop signal in the main loop: the first stops the ports without a
  // phone and lets the running downloads finish, the second stops every
  // job, the third quits.
  void OnStopSignal();
  void StopJobs();
  void ShowPortProblems();
  // What the station does about the stop signals; empty while it runs on.
  std::string StoppingText() const;
  void RunPort(PortSlot& slot);
  void FinishPhone(PortSlot& slot, PhoneOutcome& outcome, const std::optional<SimVerdict>& verdict);
  void OnRecords(const RecordKeeper::Event& event);
  void PausePorts(const std::string& text);
  PortSlot* SlotOf(int port) {
    for (PortSlot& slot : slots_) {
      if (slot.port == port) return &slot;
    }
    return nullptr;
  }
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
  std::unique_ptr<RecordKeeper> keeper_;  // before the ports, whose phones it saves
  TraceSink trace_{start_};
  bool traceToLogs_ = false;  // the library hands its trace lines to trace_
  std::vector<PortSlot> slots_;
  Simulation simulation_;
  std::unique_ptr<Display> display_;
  StationMetrics metrics_;  // outlives the page that serves it
  // Both call StateJson: the page goes first, then the shipper, before the ports they report on.
  std::unique_ptr<linedb::Shipper> shipper_;
  // Units scanned in (--scan); the reader ends before the board.
  std::unique_ptr<ScanBoard> scan_;
  std::unique_ptr<ScanReader> scanReader_;
  std::atomic<bool> scanEnded_{false};
  zkmweb::Server web_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stopNow_{false};  // the second stop signal: every job is stopped
  Clock::time_point stopNowAt_;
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
  if (!options_.reportPath.empty() && !report_.Open(options_.reportPath, error)) return Fail(error);
  KeeperSettings keeping;
  keeping.maxHeld = options_.ports.size();
  keeper_ = std::make_unique<RecordKeeper>(db_, report_, keeping,
                                           [this](const RecordKeeper::Event& event) { OnRecords(event); });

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
  if (!trace_.Open(options_.logDir, error)) return Fail(error);

  // Ctrl-C and SIGTERM are taken by the main loop only: every thread started
  // from here on (ports, simulated phones) inherits the blocked mask.
  sigemptyset(&stopSignals_);
  sigaddset(&stopSignals_, SIGINT);
  sigaddset(&stopSignals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals_, nullptr);

  const int library = SetUpLibrary();
  if (library != kExitAllPassed) return library;
  identity_.station = options_.stationName.empty() ? zkmtool::StationNameFromHost(HostName()) : options_.stationName;
  identity_.startedAt = records::IsoUtc(WallClock::now());
  identity_.packagePath = fs::absolute(options_.package).lexically_normal().string();
  identity_.packageSha256 = package_.sha256;
  identity_.operatorName = options_.operatorName;
  identity_.workOrder = options_.workOrder;
  const int ports = SetUpPorts();
  if (ports != kExitAllPassed) return ports;
  SetUpDisplay();
  const int scan = SetUpScan();
  if (scan != kExitAllPassed) return scan;
  // The shipper exists before the page can ask for its state, and starts
  // only once nothing in the set-up can fail any more.
  SetUpLine();
  const int web = SetUpWeb();
  if (web != kExitAllPassed) return web;
  if (shipper_) shipper_->Start();
  return kExitAllPassed;
}

int Station::SetUpWeb() {
  if (options_.httpAddress.empty()) return kExitAllPassed;
  stationweb::AddStationPage(
      web_, [this] { return StateJson(); }, [this](int limit) { return PhonesJson(limit); });
  web_.AddText(
      "/metrics", [this] { return metrics_.Text(identity_, MetricsSample()); }, zkmweb::kPrometheusContentType);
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
    trace_.ReopenIfMoved();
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
    slot.tally.port = slot.port;
    char where[320];
    if (options_.mode == kModeSerial)
      std::snprintf(where, sizeof where, serialPattern_.c_str(), static_cast<unsigned>(slot.port + kComOffset));
    else
      std::snprintf(where, sizeof where, "bridge port %d", kBridgePortBase + slot.port);
    slot.host->SetWaitingText(std::string("Waiting for phone on ") + where);
    slot.host->SetWaitingPlace(where);
    if (!options_.logDir.empty()) {
      char stem[32];
      std::snprintf(stem, sizeof stem, "port-%02d", slot.port);
      PortLogSettings log;
      log.dir = options_.logDir;
      log.stem = stem;
      log.maxBytes = static_cast<uint64_t>(options_.logMaxMb) * kMiB;
      if (!slot.host->OpenLog(std::move(log), error)) return Fail(error);
    }
  }
  // From here on jobs exist: every way out goes through DeleteDll.
  for (PortSlot& slot : slots_) {
    if (plugin_.NewDll(slot.host.get(), &slot.job, slot.port) != 1 || slot.job == nullptr) {
      slot.job = nullptr;
      return Fail("NewDll refused port " + std::to_string(slot.port));
    }
  }
  // Each port's trace lines into its own log, when the library can hand them over.
  if (!options_.logDir.empty()) {
    for (PortSlot& slot : slots_) trace_.AddPort(slot.host.get());
    traceToLogs_ = plugin_.SetTraceCallback(&TraceSink::Deliver, &trace_);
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
  // The library's message box and the station's own warnings would cut into the block.
  if (terminal) display_->TakeOverOtherWriters();
  for (PortHost* host : hosts) {
    host->SetStageListener([this](int port, const std::string& text) {
      // --scan any: the first report of a phone is where it takes its code.
      if (scan_) {
        for (int other : scan_->PhoneAttached(port)) StopConnect(other);
      }
      display_->StageChanged(port, text);
    });
  }
  display_->Event("zkm-station: " + identity_.libraryPath + " (model " + model_ + "), package " + options_.package +
                  " (sha256 " + package_.sha256.substr(0, 12) + "), " +
                  (options_.mode == kModeSerial ? "serial " + serialPattern_ : std::string("TCP bridge")) + ", ports " +
                  zkmtool::FormatPortList(options_.ports) + ", " +
                  (options_.phones == 0 ? std::string("phones until Ctrl-C")
                                        : std::to_string(options_.phones) + " phone(s) per port") +
                  (options_.simulate ? ", simulated phones" : "") + (options_.simulateFaults ? " with faults" : "") +
                  ", records in " + db_.Path() + TraceWhere());
}

// The line database is optional at every moment: the shipper works from the
// outbox on a thread of its own and never holds up a port.
void Station::SetUpLine() {
  if (options_.lineDb.empty()) return;
  linedb::ShipperSettings settings;
  settings.target = options_.lineDb;
  settings.stationDb = db_.Path();
  settings.station = identity_.station;
  settings.address = HostName();
  settings.heartbeat = std::chrono::seconds(options_.lineHeartbeatS);
  settings.state = [this] { return StateJson(); };
  shipper_ = std::make_unique<linedb::Shipper>(std::move(settings));
  display_->Event("zkm-station: shipping records to the line database " + linedb::RedactTarget(options_.lineDb));
}

// --scan: the terminal (a keyboard-wedge scanner types into it) names the
// unit of each slot's next phone; a slot connects no phone before its code.
int Station::SetUpScan() {
  if (options_.scan == ScanMode::kOff) return kExitAllPassed;
  scan_ = std::make_unique<ScanBoard>(options_.scan, options_.ports);
  scan_->SetListeners(
      [this](int port, const ScanBoard::SlotView& view) {
        for (PortSlot& slot : slots_) {
          if (slot.port == port) slot.host->SetUnitView(view.unit, view.waiting);
        }
      },
      [this](const std::string& prompt) { display_->SetPrompt(prompt); });
  scanReader_ = std::make_unique<ScanReader>(
      *scan_, STDIN_FILENO, [this](const std::string& message) { display_->Event("zkm-station: " + message); },
      [this] {
        display_->Event(
            "zkm-station: standard input ended: no more units can be scanned; stopping after the running downloads");
        scanEnded_.store(true);
        stopping_.store(true);
        scan_->Stop();
      });
  std::string error;
  if (!scanReader_->Start(error)) return Fail(error);
  display_->Event(
      std::string("zkm-station: scan each unit's code before its phone (") +
      (options_.scan == ScanMode::kAny ? "to the next phone that connects on a waiting slot" : "to the slot shown") +
      "; 1 to " + std::to_string(kUnitCodeMax) + " printable characters)");
  return kExitAllPassed;
}

// The ended phone's unit, and the retire flag when that unit failed before.
void Station::NameUnit(PortSlot& slot, PhoneOutcome& outcome) {
  if (!scan_) return;
  outcome.unitId = scan_->TakeUnit(slot.port);
  if (!outcome.unitId) {
    slot.host->Note("phone " + std::to_string(outcome.phone) +
                    " ended before its unit was scanned: no unit in its record");
    return;
  }
  slot.host->Note("phone " + std::to_string(outcome.phone) + " is unit " + *outcome.unitId);
  if (outcome.passed) return;
  std::string error;
  const int before = db_.UnitFailures(*outcome.unitId, error);
  if (before < 0) slot.host->Note("cannot look up unit " + *outcome.unitId + ": " + error);
  outcome.retire = before > 0;
}

// The failed phone's row as the library named it, that row's class, remedy
// and stage; a library that cannot name its row leaves the cause "unknown"
// (the number keeps the library's own text for it).
void Station::NameCause(PortSlot& slot, PhoneOutcome& outcome) {
  std::optional<ResultRow> row;
  if (outcome.code && *outcome.code != 0) {
    row = RowByName(outcome.codeName);
    // A row of another number is no name for this one.
    if (row && row->code != *outcome.code) row.reset();
    if (row) {
      outcome.codeText = row->Text();
      outcome.causeClass = row->causeClass;
      outcome.remedy = row->remedy;
    } else {
      if (outcome.codeName != kUnlistedAgentCode) outcome.codeName = "unknown";
      outcome.codeText = plugin_.DescribeResult(*outcome.code);
      outcome.causeClass = "unknown";
      if (outcome.codeName == kUnlistedAgentCode) outcome.remedy = kUnlistedAgentRemedy;
    }
  } else {
    // The library answered success, or nothing: the phone was found bad afterwards.
    outcome.codeName.clear();
    outcome.causeClass = "unknown";
  }
  outcome.stage = StageOfFailure(row, slot.host->FailedStage());
}

void Station::StopConnect(int port) {
  for (PortSlot& slot : slots_) {
    if (slot.port == port && slot.job != nullptr) slot.job->Stop();
  }
}

// A change of the shipping state gets a line of its own.
void Station::ShowLineState() {
  if (!shipper_) return;
  const linedb::ShipperStatus status = shipper_->Status();
  std::string text = status.text;
  if (status.state != "connected" && !status.error.empty()) text += " (" + status.error + ")";
  // On a terminal the state keeps its line under the ports; each change also stands above them.
  display_->SetLineStatus(text);
  if (status.state == lineState_) return;
  lineState_ = status.state;
  display_->Event("zkm-station: " + text);
}

void Station::RunPorts() {
  keeper_->Start();
  portsRunning_.store(static_cast<int>(slots_.size()));
  for (PortSlot& slot : slots_) slot.thread = std::thread([this, &slot] { RunPort(slot); });

  const timespec tick{0, kTickMs * 1000000L};
  while (portsRunning_.load() > 0) {
    const int signal = sigtimedwait(&stopSignals_, nullptr, &tick);
    if (signal == SIGINT || signal == SIGTERM) OnStopSignal();
    if (stopNow_.load() && Clock::now() - stopNowAt_ > kQuitAfterStopNow) {
      display_->Event("zkm-station: the stopped jobs did not end within " + std::to_string(kQuitAfterStopNow.count()) +
                      " s; quitting now");
      if (scanReader_) scanReader_->RestoreTerminal();
      std::_Exit(kExitSomeFailed);
    }
    // Repeated on every tick as well: a port that was initialising again
    // when the records failed would otherwise wait for its next phone.
    if (!interrupted_ && keeper_->Failing()) PausePorts(keeper_->FailureText());
    // Repeated on every tick: a port that was still initialising when the
    // signal came would otherwise clear its stop flag again, and a port
    // whose phone connects after it is stopped before the phone answers.
    if (interrupted_ || scanEnded_.load()) StopJobs();
    ShowPortProblems();
    ShowLineState();
    ShowLogChanges();
    trace_.ReopenIfMoved();
    display_->Redraw();
  }
  if (options_.hold && !interrupted_) Hold();
}

void Station::OnStopSignal() {
  if (stopNow_.load()) {
    display_->Event("zkm-station: third stop signal; quitting now");
    if (scanReader_) scanReader_->RestoreTerminal();
    std::_Exit(kExitSomeFailed);
  }
  if (interrupted_) {
    stopNowAt_ = Clock::now();
    stopNow_.store(true);
    StopJobs();
    display_->SetStopNotice(StoppingText());
    display_->Event(
        "zkm-station: second stop signal: stopping the running downloads now (each is recorded as "
        "failed, stopped by the operator); press Ctrl-C again to quit at once");
    return;
  }
  interrupted_ = true;
  stopping_.store(true);
  if (scan_) scan_->Stop();
  keeper_->Interrupt();
  StopJobs();
  display_->SetStopNotice(StoppingText());
  display_->Event("zkm-station: stopping after the running downloads; press Ctrl-C again to stop them now");
}

void Station::StopJobs() {
  for (PortSlot& slot : slots_) {
    if (stopNow_.load()) {
      slot.stoppedByOperator.store(true);
      slot.job->Stop();
    } else if (slot.host->StopIfNoPhone(slot.job, kHandshakeGrace) && interrupted_) {
      // A phone past the Boot ROM handshake finishes; a port without one, or
      // with a line that has not answered yet, stops.
      slot.stoppedByOperator.store(true);
    }
  }
}

std::string Station::StoppingText() const {
  if (stopNow_.load()) return "stopping the running downloads now; Ctrl-C again quits at once";
  if (stopping_.load() && !scanEnded_.load())
    return "stopping after the running downloads; Ctrl-C again stops them now";
  if (scanEnded_.load()) return "no more units can be scanned; stopping after the running downloads";
  return "";
}

// A port that cannot work says why (and when it works again) while it waits.
void Station::ShowPortProblems() {
  for (PortSlot& slot : slots_) {
    const std::string problem = plugin_.PortProblemOf(slot.port).text;
    std::string before;
    if (!slot.host->SetProblem(problem, before)) continue;
    if (!problem.empty())
      display_->Event("zkm-station: " + PortName(slot.port) + " cannot work: " + problem +
                      "; it is tried again until it works");
    else
      display_->Event("zkm-station: " + PortName(slot.port) + " works again; it was: " + before);
  }
}

void Station::RunPort(PortSlot& slot) {
  PortHost& host = *slot.host;
  CInterfaceTemplate* job = slot.job;
  if (job->Initialize(0) != 1) host.Note("Initialize answered 0");
  // After a port event the slot's scanned unit is still the next phone's.
  bool keepUnit = false;
  for (unsigned phone = 1; options_.phones == 0 || phone <= options_.phones;) {
    if (stopping_.load()) break;
    // No new phone while a record cannot be saved.
    if (keeper_->Failing()) host.PauseForRecords(keeper_->FailureText());
    if (!keeper_->WaitUntilWorking(stopping_)) break;
    if (slot.stoppedForPause.exchange(false) && job->Initialize(0) != 1) host.Note("Initialize answered 0");
    if (scan_ && !std::exchange(keepUnit, false) && !scan_->AwaitUnit(slot.port)) break;
    host.BeginConnect(static_cast<int>(phone));
    // Failing again just now: the stop may have come before Initialize.
    if (keeper_->Failing()) continue;
    const int connected = job->Connect();
    // No report of a Boot ROM stage: Connect ended without a phone (stopped).
    if (!host.PhoneAttached()) {
      if (!stopping_.load() && slot.stoppedForPause.load()) continue;  // paused: wait, then this phone again
      if (connected != 1) host.Note("Connect answered " + std::to_string(connected));
      // --scan any: another slot's phone took the last code; this one waits again.
      if (scan_ && scan_->Mode() == ScanMode::kAny && !stopping_.load()) {
        scan_->ConnectEnded(slot.port);
        job->Initialize(0);
        --phone;
        continue;
      }
      break;
    }
    // A connection that closed before a single byte of the handshake came
    // back is no phone: no record, no phone number, no failure; the port
    // log has it and the port counts it.
    if (plugin_.LastResultName(slot.port) == kLineClosedRow) {
      job->Download();  // ends the job's hold on the line, as after any failed Boot ROM stage
      host.PortEvent(plugin_.LastResultDetail(slot.port));
      if (scan_) keepUnit = scan_->NoPhone(slot.port);
      continue;
    }
    // --scan any: a phone that connected when no code was left waits for the next scan before its download.
    if (scan_ && !scan_->AwaitHeldUnit(slot.port)) {
      host.Note("phone " + std::to_string(phone) + " not flashed: the station stopped before its unit was scanned");
      break;
    }
    const std::optional<int> connectCode = plugin_.LastResult(slot.port);
    const std::string connectName = plugin_.LastResultName(slot.port);
    const std::string connectDetail = plugin_.LastResultDetail(slot.port);
    PhoneOutcome outcome;
    outcome.phone = static_cast<int>(phone);
    outcome.download = job->Download();
    std::optional<int> code = plugin_.LastResult(slot.port);
    std::string name = plugin_.LastResultName(slot.port);
    std::string detail = plugin_.LastResultDetail(slot.port);
    if (outcome.download != 1) {
      outcome.failure = "download-failed";
      outcome.detail = "Download answered " + std::to_string(outcome.download);
      // A Boot ROM stage that failed in Connect: its row is the phone's, whatever Download answered after it.
      if (connected != 1 && connectCode && *connectCode != 0) {
        code = connectCode;
        name = connectName;
        detail = connectDetail;
      }
    }
    const bool stoppedByOperator = outcome.download != 1 && slot.stoppedByOperator.load();
    if (stoppedByOperator) outcome.detail = "stopped by the operator; " + outcome.detail;
    std::optional<SimVerdict> verdict;
    if (options_.simulate) {
      SimVerdict v;
      if (simulation_.WaitVerdict(slot.port, v, stoppedByOperator ? kStoppedVerdictTimeoutMs : kVerdictTimeoutMs)) {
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
    if (outcome.passed) {
      outcome.code = 0;
    } else if (code && *code != 0) {
      outcome.code = code;
      outcome.codeName = name;
      outcome.causeDetail = detail;
    }
    FinishPhone(slot, outcome, verdict);
    ++phone;
  }
  host.MarkFinished(stopping_.load());
  portsRunning_.fetch_sub(1);
}

void Station::FinishPhone(PortSlot& slot, PhoneOutcome& outcome, const std::optional<SimVerdict>& verdict) {
  if (!outcome.passed) NameCause(slot, outcome);
  NameUnit(slot, outcome);
  slot.host->EndPhone(outcome);
  metrics_.PhoneEnded(outcome);
  const records::PhoneRecord record = RecordOf(records::NewRecordId(), slot.port, outcome, identity_, verdict);
  std::string error;
  std::string said;
  switch (keeper_->Commit(record, error)) {
    case RecordKeeper::Result::kSaved:
      if (shipper_) shipper_->Wake();
      break;
    case RecordKeeper::Result::kHeld:
      // Held in memory until the store takes it: not saved, and not said to be.
      said = "record held, not saved yet (" + error + ")";
      slot.host->Note("phone " + std::to_string(outcome.phone) + ": " + said);
      break;
    case RecordKeeper::Result::kLost:
      // Never a silent loss: the operator sees it; the port log and the report keep the phone.
      unsavedRecords_.fetch_add(1);
      said = "record NOT saved: " + error;
      slot.host->Note("record not saved: " + error);
      break;
  }
  display_->PhoneEnded(slot.port, outcome, said);
  slot.tally.Add(outcome);
}

void Station::PausePorts(const std::string& text) {
  for (PortSlot& slot : slots_) {
    // A port waiting for its phone stops waiting; one with a phone finishes it.
    if (slot.host->PauseForRecords(text)) {
      slot.stoppedForPause.store(true);
      slot.job->Stop();
    }
  }
}

void Station::OnRecords(const RecordKeeper::Event& event) {
  using Kind = RecordKeeper::Event::Kind;
  const std::string phone = event.record.recordId.empty()
                                ? std::string()
                                : PortName(event.record.port) + " phone " + std::to_string(event.record.phone) + ": ";
  switch (event.kind) {
    case Kind::kFailing:
      PausePorts(event.text);
      display_->SetNotice(event.text + "; flashing paused");
      display_->Event("zkm-station: " + event.text + "; flashing paused (" + event.error +
                      "); the running phones finish, their records are held and tried again");
      break;
    case Kind::kWorking:
      for (PortSlot& slot : slots_) slot.host->ResumeAfterRecords();
      display_->SetNotice("");
      display_->Event("zkm-station: records are saved again; flashing resumed");
      break;
    case Kind::kSavedLate: {
      char held[32];
      std::snprintf(held, sizeof held, "%.1f", event.heldSeconds);
      if (PortSlot* slot = SlotOf(event.record.port))
        slot->host->Note("phone " + std::to_string(event.record.phone) + ": record saved (held " + held + " s)");
      display_->Event("zkm-station: " + phone + "record saved (held " + held + " s)");
      if (shipper_) shipper_->Wake();
      break;
    }
    case Kind::kLost:
      unsavedRecords_.fetch_add(1);
      if (PortSlot* slot = SlotOf(event.record.port)) slot->host->Note("record not saved: " + event.error);
      display_->Event("zkm-station: " + phone + "record NOT saved: " + event.error);
      break;
  }
}

int Station::TearDown() {
  for (PortSlot& slot : slots_) slot.thread.join();
  if (scanReader_) scanReader_->Stop();
  // What is still held gets its last try; what is left then is said, whole.
  for (const records::PhoneRecord& record : keeper_->Stop(kRecordFlush)) {
    unsavedRecords_.fetch_add(1);
    display_->Event("zkm-station: " + PortName(record.port) + " phone " + std::to_string(record.phone) +
                    ": record NOT saved: " +
                    records::ReportLine(record).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  web_.Stop();
  simulation_.Stop();
  DeleteJobs();
  if (traceToLogs_) plugin_.SetTraceCallback(nullptr, nullptr);
  traceToLogs_ = false;

  std::vector<PortTally> tallies;
  for (const PortSlot& slot : slots_) tallies.push_back(slot.tally);
  std::string summary = Summary(tallies, interrupted_);
  if (shipper_) {
    shipper_->Stop(kLineFlush);
    summary += shipper_->Status().text + "\n";
  }
  const int unsaved = unsavedRecords_.load();
  if (unsaved > 0) summary += std::to_string(unsaved) + " record(s) could not be saved in " + db_.Path() + "\n";
  display_->Finish(summary);
  // --scan with nothing left to scan from: the run could not go on as asked.
  if (scanEnded_.load() && !interrupted_) return kExitUsage;
  if (unsaved > 0) return kExitSomeFailed;
  for (const PortSlot& slot : slots_) {
    if (slot.tally.Failed() > 0) return kExitSomeFailed;
  }
  return kExitAllPassed;
}

}  // namespace

std::string DefaultDbPath(const std::string& logDir) {
  return logDir.empty() ? std::string(kDefaultDbName) : (fs::path(logDir) / kDefaultDbName).string();
}

int RunStation(const Options& options) { return Station(options).Run(); }

}  // namespace station
