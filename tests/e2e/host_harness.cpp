/*
 * Drives the plug-in library the way a host program does and checks what it reports back. One
 * library instance, loaded on first use, serves the whole process, so the settings SetUpHost makes
 * on it are shared by the ports. Each HostPort gives the library its own recorder; RunPhone then
 * runs Connect and Download and cuts the recorded reports into one list for each. MatchReports
 * compares such a list with the expected sequences built here and answers an empty string when
 * they agree.
 */
#include "e2e/host_harness.h"

#include <dlfcn.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <stdexcept>

namespace e2e {

namespace {
constexpr int kParameterTransportMode = 1;
constexpr int kStopGraceMs = 15000;
// A bridge phone must stay away longer than the plug-in waits for a bridge
// connection (one second), or Connect keeps seeing the old phone.
constexpr uint32_t kBridgeReplugMs = 1500;
constexpr uint32_t kSerialReplugMs = 50;
constexpr int kCountdownSeconds = 80;

Expected Exact(int code, int percent, const std::string& text) { return Expected{false, {code, percent, text}}; }
Expected Message(int percent, const std::string& text) { return Exact(ZKM_HOST_MESSAGE, percent, text); }
Expected Progress(int percent) { return Exact(ZKM_HOST_PROGRESS, percent, ""); }
// Stands for a stretch of progress reports whose number is not fixed. MatchReports checks only
// their count, range and, if rising, their order.
Expected ProgressRun(bool rising, size_t minCount) {
  Expected e;
  e.progressRun = true;
  e.rising = rising;
  e.minCount = minCount;
  return e;
}
}  // namespace

std::string Describe(const Report& r) {
  return "(" + std::to_string(r.code) + ", " + std::to_string(r.percent) + ", \"" + r.text + "\")";
}

// The lock is needed because reports are added and read on different threads. A null text is
// stored as "", since a std::string cannot be made from a null pointer.
int RecordingHost::OnStatus(int code, int percent, const char* text) {
  std::lock_guard<std::mutex> lock(mutex_);
  reports_.push_back({code, percent, text != nullptr ? text : ""});
  return 1;
}

int RecordingHost::OnStatusEx(int code, int percent, const char* text) {
  ADD_FAILURE() << "OnStatusEx called: " << code << " " << percent << " " << (text ? text : "");
  return 1;
}

std::vector<Report> RecordingHost::Reports() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_;
}

size_t RecordingHost::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_.size();
}

station::PluginLibrary& Plugin() {
  static station::PluginLibrary plugin;
  static std::once_flag once;
  static std::string error;
  // Load is tried once per process. After a failure, later calls do not try again but throw the
  // same message, which is why the error text is static too.
  std::call_once(once, [] { plugin.Load(ZKM_E2E_LIBRARY, error); });
  if (!plugin.Loaded()) throw std::runtime_error(error);
  return plugin;
}

namespace {
void* PluginSymbol(const char* name) {
  Plugin();
  // The library is already loaded: this only finds it again.
  void* library = dlopen(ZKM_E2E_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) throw std::runtime_error(std::string("library not loaded: ") + ZKM_E2E_LIBRARY);
  void* symbol = dlsym(library, name);
  // Gives back only the reference taken by the dlopen above. The symbol stays usable as long as
  // Plugin() keeps the library loaded.
  dlclose(library);
  if (symbol == nullptr) throw std::runtime_error(std::string("no export ") + name);
  return symbol;
}
}  // namespace

LastResultFn PluginLastResult() { return reinterpret_cast<LastResultFn>(PluginSymbol("ZkmLastResult")); }
DescribeResultFn PluginDescribeResult() {
  return reinterpret_cast<DescribeResultFn>(PluginSymbol("ZkmDescribeResult"));
}
LastResultNameFn PluginLastResultName() {
  return reinterpret_cast<LastResultNameFn>(PluginSymbol("ZkmLastResultName"));
}
LastResultDetailFn PluginLastResultDetail() {
  return reinterpret_cast<LastResultDetailFn>(PluginSymbol("ZkmLastResultDetail"));
}
PortProblemFn PluginPortProblem() { return reinterpret_cast<PortProblemFn>(PluginSymbol("ZkmPortProblem")); }
SetTraceCallbackFn PluginSetTraceCallback() {
  return reinterpret_cast<SetTraceCallbackFn>(PluginSymbol("ZkmSetTraceCallback"));
}

std::string LastDetail(int portIndex) {
  char text[512] = {};
  return PluginLastResultDetail()(portIndex, text, sizeof text) >= 0 ? text : "";
}

// A failed ASSERT leaves only this function; the calling test goes on unless it checks for fatal
// failures itself.
void SetUpHost(const std::string& package, int mode, const std::string& serialPattern) {
  station::PluginLibrary& plugin = Plugin();
  ASSERT_EQ(plugin.PreviousLoad(package.c_str()), 1);
  ASSERT_EQ(plugin.SetParameter(kParameterTransportMode, mode), 1);
  ASSERT_GE(plugin.ZkmSetPauseScale(0), 0);
  // Must be the address PhoneFor gives the simulated phones, or they would connect elsewhere.
  ASSERT_EQ(plugin.ZkmSetBridgeListenAddress(TestLoopback().c_str()), 1);
  if (mode == ZKM_MODE_SERIAL) {
    ASSERT_EQ(plugin.ZkmSetSerialDevicePattern(serialPattern.c_str()), 1);
  }
}

HostPort::HostPort(int portIndex) : index_(portIndex) {
  station::PluginLibrary& plugin = Plugin();
  if (plugin.NewDll(&host_, &job_, portIndex) != 1 || job_ == nullptr)
    throw std::runtime_error("NewDll refused port " + std::to_string(portIndex));
  if (job_->Initialize(0) != 1) throw std::runtime_error("Initialize answered 0");
}

// Runs before the members are destroyed, so the recorder still exists while the library deletes
// the job that reports to it.
HostPort::~HostPort() {
  if (job_ != nullptr) Plugin().DeleteDll(&job_);
}

int HostPort::Download() { return job_->Download(); }

// The recorder keeps the reports of every phone run on this port, so the new ones are found by
// position. If 120 are there already and Connect adds 8, the connect list is 120 to 127 and the
// download list starts at 128.
PhoneRun HostPort::RunPhone(int timeoutMs) {
  const size_t before = host_.Count();
  auto phone = std::async(std::launch::async, [this, before] {
    PhoneRun run;
    run.connect = job_->Connect();
    std::vector<Report> all = host_.Reports();
    const size_t afterConnect = all.size();
    run.connectReports.assign(all.begin() + static_cast<long>(before), all.end());
    const auto start = std::chrono::steady_clock::now();
    // Runs even when Connect failed, so tests can see how Download answers then.
    run.download = job_->Download();
    run.downloadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    all = host_.Reports();
    run.downloadReports.assign(all.begin() + static_cast<long>(afterConnect), all.end());
    return run;
  });
  if (phone.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready) {
    ADD_FAILURE() << "port " << index_ << ": the phone was not done within " << timeoutMs << " ms";
    job_->Stop();  // ends a Connect still waiting for the phone
    if (phone.wait_for(std::chrono::milliseconds(kStopGraceMs)) != std::future_status::ready) {
      // Returning is no way out: the destructor of a std::async future waits for its task, so the
      // test would hang. _Exit ends the process without running destructors.
      std::fprintf(stderr, "port %d: Connect/Download did not end after Stop; giving up\n", index_);
      std::_Exit(1);
    }
  }
  return phone.get();
}

zkmsim::PhoneConfig PhoneFor(int portIndex, zkmsim::Transport transport, const std::string& package,
                             const std::string& serialPattern) {
  zkmsim::PhoneConfig config;
  config.transport = transport;
  config.portIndex = static_cast<uint32_t>(portIndex);
  config.packagePath = package;
  if (!serialPattern.empty()) config.serialPattern = serialPattern;
  config.replugDelayMs = transport == zkmsim::Transport::Serial ? kSerialReplugMs : kBridgeReplugMs;
  config.bridgeHost = TestLoopback();
  return config;
}

std::vector<Expected> GoodConnectReports() {
  return {Message(0, "Connecting to BoorROM"),
          Message(0, "Disabling watchdog"),
          Message(0, "Latching powerkey"),
          Message(0, "Sending DA1"),
          Message(0, "Sending DA2"),
          Message(0, "Transferring control to DA"),
          Message(0, "Complete Bootrom Stage"),
          Exact(ZKM_HOST_RUN_FINISHED, 0, "")};
}

// A list of 29 fixed items, 4 for each FS image and 80 countdown messages: 117 for two images. The
// reports can be more, as one run item covers several.
std::vector<Expected> GoodDownloadReports(int fsImages) {
  std::vector<Expected> want = {
      Message(0, "Start DA Connect"),
      Message(10, "Get DA Version"),
      Message(20, "Get BB chip type"),
      Message(30, "Send BootRom & Bootloader version"),
      Message(40, "Send Chip Select"),
      Message(50, "Send NFI_ACCCON setting"),
      Message(60, "Send Clock setting"),
      Message(70, "Detect NAND Flash"),
      Message(80, "Nand Flash Report"),
      Message(80, "add second NAND info"),
      Message(80, "Internal RAM report"),
      Message(80, "External RAM report"),
      Message(80, "?????"),
      Message(90, "Wait for DA to scan flash content"),
      Message(90, "Wait for ACK"),
      Message(90, "Get download status"),
      Message(90, "Get boot style"),
      Message(90, "Get SOC Check result"),
      Message(100, "DA connect complete"),
      Message(0, "Start Write Bootloader"),
      Progress(100),
      Message(100, "Write Bootloader Complete"),
      Message(0, "Start Write NFB Image"),
      Message(0, "Download MAUI"),
      Message(0, "Set Memory Block"),
      Message(0, "Send ROM Image"),
      ProgressRun(false, 3),  // one per packet; each image starts again from 0
      Progress(100),
      Message(100, "Write NFB Image Complete"),
  };
  for (int i = 0; i < fsImages; ++i) {
    want.push_back(Message(0, "Start Write FS Image"));
    want.push_back(Message(0, "Write Data Blocks"));
    want.push_back(ProgressRun(true, 1));  // one before each data block
    want.push_back(Progress(100));
  }
  char text[64];
  for (int n = kCountdownSeconds; n >= 1; --n) {
    std::snprintf(text, sizeof text, "Waiting for Reset %d sec..", n);
    want.push_back(Message(100, text));
  }
  return want;
}

std::string MatchReports(const std::vector<Report>& got, const std::vector<Expected>& want) {
  size_t i = 0;
  auto at = [&](size_t k) { return k < got.size() ? "report " + std::to_string(k) + " " + Describe(got[k]) : "end"; };
  for (size_t w = 0; w < want.size(); ++w) {
    const Expected& e = want[w];
    if (!e.progressRun) {
      if (i >= got.size() || !(got[i] == e.report))
        return "expected " + Describe(e.report) + " (item " + std::to_string(w) + "), got " + at(i);
      ++i;
      continue;
    }
    // Takes all progress reports in a row, then gives the last one back if an exact progress item
    // follows. From 0, 50, 100 before Progress(100), the run keeps 0 and 50. A lone 100 leaves the
    // run empty, which fails a minimum of 1.
    size_t n = 0;
    while (i + n < got.size() && got[i + n].code == ZKM_HOST_PROGRESS) ++n;
    // A closing exact progress report that follows the run is not part of it.
    if (w + 1 < want.size() && !want[w + 1].progressRun && want[w + 1].report.code == ZKM_HOST_PROGRESS && n > 0) --n;
    if (n < e.minCount)
      return "expected at least " + std::to_string(e.minCount) + " progress reports (item " + std::to_string(w) +
             "), got " + std::to_string(n) + " before " + at(i + n);
    for (size_t k = i; k < i + n; ++k) {
      const Report& r = got[k];
      if (!r.text.empty() || r.percent < 0 || r.percent > 100) return "bad progress " + at(k);
      // Compared only within the run, so an image may start at 0 after the last one ended at 100.
      // Equal neighbours pass.
      if (e.rising && k > i && r.percent < got[k - 1].percent) return "falling progress at " + at(k);
    }
    i += n;
  }
  if (i != got.size()) return "unexpected reports from " + at(i);
  return "";
}

// Drops progress and run-finished reports, so back() of the result is the last stage the host
// heard of.
std::vector<std::string> Messages(const std::vector<Report>& reports) {
  std::vector<std::string> texts;
  for (const Report& r : reports) {
    if (r.code == ZKM_HOST_MESSAGE) texts.push_back(r.text);
  }
  return texts;
}

}  // namespace e2e
