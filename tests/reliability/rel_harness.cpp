/*
 * Drives a plug-in job against a simulated phone and measures what the process holds before and
 * after. A phone is plugged in first, then Begin runs Connect and Download on a second thread
 * while the job reports into the port's own Host; WaitDone and then Take hand the collected
 * Outcome back to the test thread. Each Host guards its record with its own mutex, while the
 * overlap counters are process-wide atomics, so reports on different ports are measured against
 * each other. The transcript half turns one recorded run into stage positions, which StageAt looks
 * up again from the same file.
 */
#include "reliability/rel_harness.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "sim/transcript.h"

namespace rel {

namespace {

// Answers -1 when the directory can't be opened, so a failed count differs from an empty
// directory. While /proc/self/fd is being read, the descriptor opendir holds is listed too, hence
// the one taken off at the end.
int CountEntries(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  }
  closedir(d);
  return n - (std::strcmp(dir, "/proc/self/fd") == 0 ? 1 : 0);  // the directory's own descriptor
}

long RssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // stol skips the blanks after the six characters of the label and stops at the unit, so
    // "VmRSS:   5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Shared by every Host in the process: the reports inside OnStatus right now, and the highest such
// number since ResetOverlap.
std::atomic<int> g_inRoad{0};
std::atomic<int> g_maxOverlap{0};

// The job's own reports (end of Connect, the reset countdown) do not take the
// registry lock; every other report comes through the library's status road.
bool ThroughStatusRoad(int code, const char* text) {
  if (code == ZKM_HOST_RUN_FINISHED) return false;
  return !(code == ZKM_HOST_MESSAGE && text != nullptr && std::strncmp(text, "Waiting for Reset ", 18) == 0);
}

// How long ~Port waits for a running job after Stop before it ends the whole process.
constexpr int kStopGraceMs = 15000;
constexpr uint32_t kBridgeReplugMs = 1200;  // above the plug-in's one-second wait for the bridge
constexpr uint32_t kSerialReplugMs = 50;

}  // namespace

Usage Now() {
  // The first thread the process starts may bring a runtime thread of its own
  // (ThreadSanitizer's background thread): start one before any count.
  static const bool warm = [] {
    pid_t tid = 0;
    // The join orders the write of tid before the read below, so a plain variable is enough.
    std::thread([&tid] { tid = static_cast<pid_t>(syscall(SYS_gettid)); }).join();
    // A joined thread can stay listed for a moment: wait until it has gone.
    const std::string entry = "/proc/self/task/" + std::to_string(tid);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (::access(entry.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }();
  (void)warm;
  Usage u;
  u.fds = CountEntries("/proc/self/fd");
  u.threads = CountEntries("/proc/self/task");
  u.rssKb = RssKb();
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  // Whole seconds and microseconds are summed apart: 1 s + 2 s and 300000 us + 400000 us give 3.7.
  u.cpuSeconds = static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
                 static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  return u;
}

Usage SettleTo(const Usage& base, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  Usage u = Now();
  // Only counts above the base keep it waiting; fewer descriptors or threads than before are
  // accepted at once. Resident memory is not waited for. The counts are read at least once, even
  // with a timeout of 0.
  while ((u.fds > base.fds || u.threads > base.threads) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    u = Now();
  }
  return u;
}

std::string Describe(const Usage& u) {
  return std::to_string(u.fds) + " descriptors, " + std::to_string(u.threads) + " threads, " + std::to_string(u.rssKb) +
         " kB resident";
}

// ---------------------------------------------------------------------------

int Host::OnStatus(int code, int percent, const char* text) {
  const bool road = ThroughStatusRoad(code, text);
  if (road) {
    const int inside = ++g_inRoad;
    int seen = g_maxOverlap.load();
    // A failed exchange reloads seen, so the loop ends once this thread has stored its number or
    // another has stored one at least as high. With 2 inside and a maximum of 1, the maximum
    // becomes 2.
    while (inside > seen && !g_maxOverlap.compare_exchange_weak(seen, inside)) {
    }
  }
  bool fail = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back({code, percent, text != nullptr ? text : ""});
    last_ = std::chrono::steady_clock::now();
    ++calls_;
    // With ThrowEvery(3), calls 3, 6 and 9 fail; the test for 0 comes first and keeps the
    // remainder from dividing by zero. Clear leaves calls_ alone, so the count runs on from phone
    // to phone.
    fail = throwEvery_ > 0 && calls_ % throwEvery_ == 0;
  }
  if (road) {
    std::this_thread::yield();  // widens the window in which a second delivery would show
    --g_inRoad;
  }
  // Thrown last, after the report is recorded, the mutex released and g_inRoad lowered, so a
  // failing callback still shows in Reports and doesn't upset the overlap count.
  if (fail) throw std::runtime_error("host callback fails");
  return 1;
}

int Host::OnStatusEx(int code, int percent, const char* text) {
  ADD_FAILURE() << "OnStatusEx called: " << code << " " << percent << " " << (text ? text : "");
  return 1;
}

std::vector<e2e::Report> Host::Reports() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_;
}

void Host::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Swapping with an empty vector gives the storage back, which clear() would keep; old reports
  // then don't weigh on the resident size.
  std::vector<e2e::Report>().swap(reports_);
  last_ = std::chrono::steady_clock::now();
}

size_t Host::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_.size();
}

double Host::QuietSeconds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - last_).count();
}

int Host::MaxOverlap() { return g_maxOverlap.load(); }
void Host::ResetOverlap() { g_maxOverlap = 0; }

// ---------------------------------------------------------------------------

Port::Port(int portIndex) : index_(portIndex) {
  station::PluginLibrary& plugin = e2e::Plugin();
  if (plugin.NewDll(&host_, &job_, portIndex) != 1 || job_ == nullptr)
    throw std::runtime_error("NewDll refused port " + std::to_string(portIndex));
  if (job_->Initialize(0) != 1) throw std::runtime_error("Initialize answered 0");
}

Port::~Port() {
  // Valid only when a run was begun and never taken. Such a run still uses job_ and host_, so it
  // has to end before the job is deleted.
  if (run_.valid()) {
    job_->Stop();
    if (run_.wait_for(std::chrono::milliseconds(kStopGraceMs)) != std::future_status::ready) {
      std::fprintf(stderr, "port %d: the job did not end; giving up\n", index_);
      // Returning is no way out here: the future comes from std::async, and its destructor would
      // block until the thread ends.
      std::_Exit(1);
    }
    run_.get();
  }
  // Done in the destructor's body, while host_, whose address NewDll was given, still exists.
  if (job_ != nullptr) e2e::Plugin().DeleteDll(&job_);
}

// Take the previous run before calling this again: the new thread starts before the assignment
// waits for the old one, so both would use the same job and host.
void Port::Begin() {
  host_.Clear();
  run_ = std::async(std::launch::async, [this] {
    Outcome o;
    const auto start = std::chrono::steady_clock::now();
    o.connect = job_->Connect();
    // Copied before Download starts, because the same per-port getters are read again after it for
    // the final result. Download is called whatever Connect answered.
    o.bootRomResult = e2e::PluginLastResult()(index_);
    o.bootRomName = e2e::PluginLastResultName()(index_);
    o.download = job_->Download();
    o.lastResult = e2e::PluginLastResult()(index_);
    o.lastName = e2e::PluginLastResultName()(index_);
    o.lastDetail = e2e::LastDetail(index_);
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    o.reports = host_.Reports();
    return o;
  });
}

bool Port::WaitDone(int timeoutMs) {
  // False as well when there is no run, either before Begin or after Take.
  return run_.valid() && run_.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
}

// Empties run_, so Running turns false and a second Take needs a new Begin. It blocks if the run
// is not done, and rethrows an exception that left the run's thread.
Outcome Port::Take() { return run_.get(); }

std::unique_ptr<zkmsim::PhoneSimulator> PlugPhone(const zkmsim::PhoneConfig& config) {
  auto phone = std::make_unique<zkmsim::PhoneSimulator>(config);
  phone->Start(1);
  return phone;
}

zkmsim::PhoneConfig PhoneFor(int portIndex, zkmsim::Transport transport, const std::string& serialPattern) {
  zkmsim::PhoneConfig config = e2e::PhoneFor(portIndex, transport, e2e::SamplePackagePath(), serialPattern);
  // Replaces the delay from the end-to-end configuration with the one for this transport.
  config.replugDelayMs = transport == zkmsim::Transport::Serial ? kSerialReplugMs : kBridgeReplugMs;
  return config;
}

void ExpectGoodPhone(Port& port, zkmsim::Transport transport, const std::string& serialPattern) {
  SCOPED_TRACE("good phone on port " + std::to_string(port.Index()));
  auto phone = PlugPhone(PhoneFor(port.Index(), transport, serialPattern));
  port.Begin();
  // A failed ASSERT leaves only this function; the run then stays with the port, and ~Port stops
  // it.
  ASSERT_TRUE(port.WaitDone(60000)) << "the good phone was not done within 60 s";
  const Outcome o = port.Take();
  EXPECT_EQ(o.connect, 1);
  EXPECT_EQ(o.download, 1);
  // The outcome holds the reports of both calls in one list, so the expected ones are joined in
  // the same order, Connect first.
  std::vector<e2e::Expected> want = e2e::GoodConnectReports();
  for (const e2e::Expected& e : e2e::GoodDownloadReports()) want.push_back(e);
  EXPECT_EQ(e2e::MatchReports(o.reports, want), "");
  zkmsim::PhoneVerdict verdict;
  ASSERT_TRUE(phone->WaitVerdict(verdict, 15000)) << "no verdict from the phone";
  EXPECT_TRUE(verdict.good) << verdict.Summary();
}

// ---------------------------------------------------------------------------

GoodRun RecordGoodRun(zkmsim::Transport transport, const std::string& dir, const std::string& serialPattern) {
  GoodRun run;
  run.transcriptPath = dir + "/good.transcript";
  {
    // The inner block destroys the phone and then the port before the transcript is loaded. The
    // checks are EXPECTs because ASSERT can't be used in a function that returns a value.
    Port port(16);
    zkmsim::PhoneConfig config = PhoneFor(16, transport, serialPattern);
    config.transcriptPath = run.transcriptPath;
    auto phone = PlugPhone(config);
    port.Begin();
    EXPECT_TRUE(port.WaitDone(60000));
    const Outcome o = port.Take();
    EXPECT_EQ(o.download, 1);
    zkmsim::PhoneVerdict verdict;
    EXPECT_TRUE(phone->WaitVerdict(verdict, 15000));
    EXPECT_TRUE(verdict.good) << verdict.Summary();
  }
  std::vector<zkmsim::TranscriptLine> lines;
  std::string error;
  if (!zkmsim::LoadTranscript(run.transcriptPath, lines, error)) {
    ADD_FAILURE() << "transcript: " << error;
    return run;
  }
  // Running positions: at counts both directions, phoneAt the phone's bytes alone.
  uint64_t at = 0, phoneAt = 0;
  std::map<std::string, size_t> index;
  std::string open;  // the stage whose first stretch is still running
  for (const zkmsim::TranscriptLine& line : lines) {
    if (index.count(line.stage) == 0) {
      index[line.stage] = run.stages.size();
      run.stages.push_back({line.stage, at, 0, phoneAt, 0});
      open = line.stage;
    } else if (line.stage != open) {
      // A known stage has come back after another one, so no span grows until a new stage appears.
      // For A 10 bytes, B 4, A 6, the span of A stays at 10 bytes from 0 and B has 4 from 10,
      // while the total is 20.
      open.clear();
    }
    if (line.stage == open) {
      StageSpan& span = run.stages[index[line.stage]];
      span.bytes += line.bytes.size();
      if (!line.fromHost) span.phoneBytes += line.bytes.size();
    }
    at += line.bytes.size();
    if (!line.fromHost) phoneAt += line.bytes.size();
  }
  run.totalBytes = at;
  run.totalPhoneBytes = phoneAt;
  return run;
}

// Reads the transcript anew on each call, so the file must still be there. Unlike the spans, it
// also places bytes of a stage's later stretches. An unreadable file or a position at or past the
// total gives an empty string.
std::string StageAt(const GoodRun& run, uint64_t byte) {
  std::vector<zkmsim::TranscriptLine> lines;
  std::string error;
  if (!zkmsim::LoadTranscript(run.transcriptPath, lines, error)) return "";
  uint64_t at = 0;
  for (const zkmsim::TranscriptLine& line : lines) {
    at += line.bytes.size();
    // at is already the end of this line, so a position equal to it belongs to the next: after
    // lines of 10 and 4 bytes, byte 9 is in the first and byte 10 in the second.
    if (byte < at) return line.stage;
  }
  return "";
}

// Any transport other than Serial is treated as the bridge, here and in NameOf.
int ModeOf(zkmsim::Transport t) { return t == zkmsim::Transport::Serial ? ZKM_MODE_SERIAL : ZKM_MODE_BRIDGE; }
const char* NameOf(zkmsim::Transport t) { return t == zkmsim::Transport::Serial ? "Serial" : "Bridge"; }

}  // namespace rel
