// zkm-station run as a program: simulated phones, its report file, its log
// directory and its exit codes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/host_harness.h"
#include "e2e/sample.h"

extern char** environ;

namespace e2e {
namespace {

constexpr int kRunBoundMs = 60000;
constexpr int kPollMs = 100;

struct Outcome {
  int exitCode = -1;
  std::string errors;  // what the station wrote to standard error
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// zkm-station started with args, its standard error going to a file.
class StationProcess {
 public:
  StationProcess(const std::vector<std::string>& args, const TempDir& dir) : errPath_(dir.File("station.stderr")) {
    std::vector<std::string> all = {ZKM_E2E_STATION};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ < 0) {
      ADD_FAILURE() << "cannot start " << ZKM_E2E_STATION;
      return;
    }
    waited_ = std::async(std::launch::async, [pid = pid_] {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return status;
    });
  }
  ~StationProcess() {
    if (pid_ > 0 && waited_.valid()) Finish();
  }

  void Signal(int signal) {
    if (pid_ > 0) kill(pid_, signal);
  }
  // Waits for the end (killed, and the test failed, after kRunBoundMs).
  Outcome Finish() {
    Outcome outcome;
    if (pid_ < 0 || !waited_.valid()) return outcome;
    if (waited_.wait_for(std::chrono::milliseconds(kRunBoundMs)) != std::future_status::ready) {
      ADD_FAILURE() << "zkm-station did not end within " << kRunBoundMs << " ms";
      kill(pid_, SIGKILL);
    }
    const int status = waited_.get();
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    outcome.errors = ReadFile(errPath_);
    return outcome;
  }

 private:
  std::string errPath_;
  pid_t pid_ = -1;
  std::future<int> waited_;
};

Outcome RunStation(const std::vector<std::string>& args, const TempDir& dir) {
  return StationProcess(args, dir).Finish();
}

std::vector<nlohmann::json> ReadReport(const std::string& path) {
  std::vector<nlohmann::json> records;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) records.push_back(nlohmann::json::parse(line));
  }
  return records;
}

TEST(Station, SimulatedPhonesOnTwoPortsAllPass) {
  TempDir dir;
  const std::string report = dir.File("report.jsonl");
  const std::string logs = dir.File("logs");
  const Outcome run = RunStation({"--package", SamplePackagePath(), "--simulate", "--fast", "--ports", "1-2",
                                  "--phones", "1", "--report", report, "--log-dir", logs, "--listen", TestLoopback()},
                                 dir);
  ASSERT_EQ(run.exitCode, 0) << run.errors;

  const std::vector<nlohmann::json> records = ReadReport(report);
  ASSERT_EQ(records.size(), 2u) << ReadFile(report);
  std::set<int> ports;
  for (const nlohmann::json& r : records) {
    ports.insert(r.at("port").get<int>());
    EXPECT_EQ(r.at("result"), "pass") << r.dump();
    EXPECT_EQ(r.at("download"), 1);
    EXPECT_TRUE(r.at("failure").is_null());
    EXPECT_EQ(r.at("last_stage"), "Waiting for Reset 1 sec..");
    EXPECT_TRUE(r.at("verdict").at("good").get<bool>()) << r.dump();
  }
  EXPECT_EQ(ports, (std::set<int>{1, 2}));

  // Every report a port received is in its log, with the phone's result;
  // the library's trace lines went to the trace file, not into the display.
  const std::string port1 = ReadFile(logs + "/port-01.log");
  EXPECT_NE(port1.find("code=2 percent=0 text=\"Connecting to BoorROM\""), std::string::npos);
  EXPECT_NE(port1.find("code=16 percent=0 text=\"\""), std::string::npos);
  EXPECT_NE(port1.find("phone 1: PASS"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(logs + "/port-02.log"));
  EXPECT_NE(ReadFile(logs + "/trace.log").find("Connecting to BootROM..."), std::string::npos);
  EXPECT_EQ(run.errors.find("Connecting to BootROM..."), std::string::npos);
  EXPECT_NE(run.errors.find("P02 phone 1: PASS"), std::string::npos) << run.errors;
}

// Ctrl-C: waiting Connects end, running downloads finish, the run ends cleanly.
TEST(Station, CtrlCEndsAfterTheRunningDownloads) {
  TempDir dir;
  const std::string report = dir.File("report.jsonl");
  const std::string logs = dir.File("logs");
  // Pauses at 2 %: a countdown takes 1.6 s, so a download is likely running at the signal.
  StationProcess station({"--package", SamplePackagePath(), "--simulate", "--pause-scale", "2", "--ports", "1-2",
                          "--phones", "0", "--report", report, "--log-dir", logs, "--listen", TestLoopback()},
                         dir);
  // Until the first phone is done, then a little longer so ports are busy.
  auto phonesDone = [&] {
    const std::string text = ReadFile(report);
    return std::count(text.begin(), text.end(), '\n');
  };
  for (int waited = 0; phonesDone() == 0 && waited < kRunBoundMs; waited += kPollMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  ASSERT_GT(phonesDone(), 0) << "no phone finished";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  station.Signal(SIGINT);
  const Outcome run = station.Finish();
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_NE(run.errors.find("(stopped by signal)"), std::string::npos) << run.errors;
  const std::vector<nlohmann::json> records = ReadReport(report);
  for (const nlohmann::json& r : records) EXPECT_EQ(r.at("result"), "pass") << r.dump();
  // Every phone whose Boot ROM stage began was taken to its end and reported.
  size_t started = 0;
  for (const char* log : {"/port-01.log", "/port-02.log"}) {
    const std::string text = ReadFile(logs + log);
    for (size_t at = text.find("Connecting to BoorROM"); at != std::string::npos;
         at = text.find("Connecting to BoorROM", at + 1)) {
      ++started;
    }
  }
  EXPECT_EQ(records.size(), started);
}

TEST(Station, FailedPhoneMakesExitCodeOne) {
  TempDir dir;
  const std::string package = dir.File("empty.pkg");
  std::ofstream(package) << "not a package";
  const std::string report = dir.File("report.jsonl");
  const Outcome run =
      RunStation({"--package", package, "--simulate", "--fast", "--ports", "3", "--phones", "1", "--report", report,
                  "--listen", TestLoopback()},
                 dir);
  EXPECT_EQ(run.exitCode, 1) << run.errors;
  const std::vector<nlohmann::json> records = ReadReport(report);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("port"), 3);
  EXPECT_EQ(records[0].at("result"), "fail");
  EXPECT_EQ(records[0].at("failure"), "download-failed");
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;  // after --package <sample>, unless noPackage
  bool noPackage = false;
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class StationUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(StationUsage, EndsWithExitCodeTwo) {
  TempDir dir;
  std::vector<std::string> args;
  if (!GetParam().noPackage) args = {"--package", SamplePackagePath()};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const Outcome run = RunStation(args, dir);
  EXPECT_EQ(run.exitCode, 2) << run.errors;
  EXPECT_FALSE(run.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Errors, StationUsage,
    ::testing::Values(UsageCase{"NoPackage", {"--ports", "1"}, true},
                      UsageCase{"MissingPackage", {"--package", "/nonexistent/zkm.pkg"}, true},
                      UsageCase{"PortZero", {"--ports", "0"}}, UsageCase{"PortSeventeen", {"--ports", "1,17"}},
                      UsageCase{"BackwardRange", {"--ports", "5-3"}}, UsageCase{"UnknownMode", {"--mode", "usb"}},
                      UsageCase{"FastWithPauseScale", {"--fast", "--pause-scale", "5"}},
                      UsageCase{"PatternWithoutSerial", {"--serial-pattern", "/tmp/tty%u"}},
                      UsageCase{"MalformedPattern", {"--mode", "serial", "--serial-pattern", "/tmp/tty%s"}},
                      UsageCase{"MissingLibrary", {"--library", "/nonexistent/libzkm410.so"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
