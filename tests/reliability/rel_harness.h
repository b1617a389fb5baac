// What the reliability tests share: the process's own resource counts, a
// host callback object that can misbehave, a port whose phone runs on a
// thread of its own and can be unplugged by the test, and the shape of one
// good download as the simulated phone records it.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "e2e/host_harness.h"
#include "e2e/sample.h"
#include "sim/phone_sim.h"

namespace rel {

// ---------------------------------------------------------------------------
// The process, from /proc/self.

struct Usage {
  int fds = 0;
  int threads = 0;
  long rssKb = 0;
  double cpuSeconds = 0;  // user + system, all threads
};
Usage Now();
// Threads and descriptors of finished work can take a moment to vanish:
// waits up to timeoutMs for both counts to come down to `base`, and answers
// the counts it saw last.
Usage SettleTo(const Usage& base, int timeoutMs = 3000);
std::string Describe(const Usage& u);

// ---------------------------------------------------------------------------
// A host callback object that records, checks that the library's status road
// delivers one report at a time, and can throw from OnStatus.

class Host : public CHostCallback {
 public:
  int OnStatus(int code, int percent, const char* text) override;
  int OnStatusEx(int code, int percent, const char* text) override;

  // Every n-th report throws (0 = never).
  void ThrowEvery(int n) { throwEvery_ = n; }
  std::vector<e2e::Report> Reports() const;
  size_t Count() const;
  // Forgets what was recorded (each phone starts a fresh record).
  void Clear();
  // Seconds since the last report (or since creation).
  double QuietSeconds() const;

  // Across all hosts: the most library-road reports inside OnStatus at once.
  static int MaxOverlap();
  static void ResetOverlap();

 private:
  mutable std::mutex mutex_;
  std::vector<e2e::Report> reports_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  int throwEvery_ = 0;
  int calls_ = 0;
};

// ---------------------------------------------------------------------------
// One port slot: its job, its host, and the phone it currently serves.

struct Outcome {
  int connect = -1;
  int download = -1;
  // The port's last outcome after Connect (its Boot ROM stage) and after
  // Download: code, row name and detail.
  int bootRomResult = -1;
  std::string bootRomName;
  int lastResult = -1;
  std::string lastName;
  std::string lastDetail;
  std::vector<e2e::Report> reports;  // everything this phone brought
  double seconds = 0;                // Connect + Download
};

class Port {
 public:
  explicit Port(int portIndex);  // NewDll + Initialize
  ~Port();                       // DeleteDll
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  int Index() const { return index_; }
  Host& TheHost() { return host_; }
  CInterfaceTemplate* Job() const { return job_; }

  // Connect, then Download, on a thread of their own.
  void Begin();
  bool Running() const { return run_.valid(); }
  // True once Download has returned (within timeoutMs).
  bool WaitDone(int timeoutMs);
  // The finished run. The caller made sure it is done (WaitDone).
  Outcome Take();

 private:
  int index_;
  Host host_;
  CInterfaceTemplate* job_ = nullptr;
  std::future<Outcome> run_;
};

// One phone on a port: the simulator, started for one phone.
std::unique_ptr<zkmsim::PhoneSimulator> PlugPhone(const zkmsim::PhoneConfig& config);
zkmsim::PhoneConfig PhoneFor(int portIndex, zkmsim::Transport transport, const std::string& serialPattern);

// Runs one phone to the end and expects it flashed well: Download 1, the
// host's reports those of a good phone, and the phone's own verdict good.
void ExpectGoodPhone(Port& port, zkmsim::Transport transport, const std::string& serialPattern);

// ---------------------------------------------------------------------------
// One good download as the phone saw it (recorded once per process).

struct StageSpan {
  std::string stage;
  uint64_t firstByte = 0;  // position of its first byte, both directions counted
  uint64_t bytes = 0;
  uint64_t firstPhoneByte = 0;  // the same, counting only the phone's bytes
  uint64_t phoneBytes = 0;
};
struct GoodRun {
  std::string transcriptPath;
  uint64_t totalBytes = 0;
  uint64_t totalPhoneBytes = 0;
  std::vector<StageSpan> stages;  // in the order first met
};
// Records a good download on port 16 with a transcript; fails the test when
// the phone does not flash well.
GoodRun RecordGoodRun(zkmsim::Transport transport, const std::string& dir, const std::string& serialPattern);

// The stage a byte position (both directions counted) belongs to.
std::string StageAt(const GoodRun& run, uint64_t byte);

int ModeOf(zkmsim::Transport t);
const char* NameOf(zkmsim::Transport t);

}  // namespace rel
