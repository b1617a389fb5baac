// A tiny download host for the end-to-end tests: the real libzkm410.so
// opened with dlopen, a recording host callback object per port, and
// Connect/Download of one phone run on a thread of its own with a time bound.
#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "include/zkm410.h"
#include "sim/phone_sim.h"
#include "tools/zkm-station/plugin_library.h"

#include "support/loopback.h"
#include "support/temp_dir.h"

namespace e2e {

struct Report {
  int code = 0;
  int percent = 0;
  std::string text;
  bool operator==(const Report&) const = default;
};
std::string Describe(const Report& r);

class RecordingHost : public CHostCallback {
 public:
  int OnStatus(int code, int percent, const char* text) override;
  int OnStatusEx(int code, int percent, const char* text) override;
  std::vector<Report> Reports() const;
  size_t Count() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Report> reports_;
};

// The plug-in, loaded once per process the way the host loads it.
station::PluginLibrary& Plugin();
// The diagnostic exports, found by name in that same loaded library.
using LastResultFn = int (*)(int portIndex);
using DescribeResultFn = const char* (*)(int code);
LastResultFn PluginLastResult();
DescribeResultFn PluginDescribeResult();
using LastResultNameFn = const char* (*)(int portIndex);
using LastResultDetailFn = int (*)(int portIndex, char* text, int size);
using PortProblemFn = int (*)(int portIndex, char* text, int size);
using SetTraceCallbackFn = int (*)(ZkmTraceProc proc, void* context);
LastResultNameFn PluginLastResultName();
LastResultDetailFn PluginLastResultDetail();
PortProblemFn PluginPortProblem();
SetTraceCallbackFn PluginSetTraceCallback();
// The detail of a port's last outcome ("" when there is none).
std::string LastDetail(int portIndex);

using zkmtest::TestLoopback;

// The host's set-up before its first job: package path, transport mode,
// pause scale 0 and, in serial mode, where the phones' devices appear.
void SetUpHost(const std::string& package, int mode, const std::string& serialPattern = "");

// A test's directory, which in serial mode also holds the phones' devices.
class TempDir : public zkmtest::TempDir {
 public:
  TempDir() : zkmtest::TempDir("zkm-e2e") {}
  std::string SerialPattern() const { return Path() + "/ttyCOM%u"; }
};

// One phone as the host saw it.
struct PhoneRun {
  int connect = -1;
  int download = -1;
  std::vector<Report> connectReports;   // up to and including code 16
  std::vector<Report> downloadReports;  // everything Download sent
  double downloadSeconds = 0;
};

// One port slot: its job and its host callback object.
class HostPort {
 public:
  explicit HostPort(int portIndex);  // NewDll and Initialize
  ~HostPort();                       // DeleteDll
  HostPort(const HostPort&) = delete;
  HostPort& operator=(const HostPort&) = delete;

  int Index() const { return index_; }
  CInterfaceTemplate* Job() const { return job_; }
  // Every report the host callback object has had so far.
  std::vector<Report> Reports() const { return host_.Reports(); }
  // Download alone, on the calling thread (the job's class is known only to
  // the library, so the call goes through here).
  int Download();
  // Connect, then Download, on a thread; fails the test and stops the job
  // when the phone is not done within timeoutMs.
  PhoneRun RunPhone(int timeoutMs = 60000);

 private:
  int index_;
  RecordingHost host_;
  CInterfaceTemplate* job_ = nullptr;
};

// A simulated phone for a port: fast replug, verification against the package.
zkmsim::PhoneConfig PhoneFor(int portIndex, zkmsim::Transport transport, const std::string& package,
                             const std::string& serialPattern = "");

// What the host sees of a good phone, in order. A progress run stands for
// any number (at least minCount) of code-1 reports with empty text.
struct Expected {
  bool progressRun = false;
  Report report;        // exact report when not a progress run
  bool rising = false;  // progress run: percents never fall
  size_t minCount = 0;
};
std::vector<Expected> GoodConnectReports();
std::vector<Expected> GoodDownloadReports(int fsImages = 2);
// "" when the reports match, else where and how they differ.
std::string MatchReports(const std::vector<Report>& got, const std::vector<Expected>& want);

// The texts of the code-2 reports, in order.
std::vector<std::string> Messages(const std::vector<Report>& reports);

}  // namespace e2e
