// zkm-station's ports against what is on them besides phones: a port scan
// (connections that close before the Boot ROM handshake), a bridge port
// another program holds, a serial device that cannot be opened, and a peer
// that floods bytes and never reads when the operator stops the station.
// The station runs as a program on this process's own loopback address; the
// phones are simulated ones the test plugs in itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "e2e/sample.h"
#include "e2e/station_run.h"
#include "support/wait_for.h"
#include "web/http_client.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using zkmsim::PhoneSimulator;
using zkmsim::PhoneVerdict;
using zkmsim::Transport;

constexpr auto kBound = 60s;  // for each condition the test waits on
constexpr int kPhoneBoundMs = 60000;
constexpr uint16_t kBridgePort = 4001;  // port 1's
constexpr int kScanAttempts = 200;
// Before its next phone the port waits until it has seen no peer for a
// second (as a replugged phone stays away); a peer comes after this quiet.
constexpr auto kQuietBeforePeer = 1500ms;
// The station ends this soon after the stop signals (the grace for a line in
// the handshake, a tick, the records' last try), or it hangs.
constexpr double kEndsWithinS = 10.0;

using zkmtest::WaitFor;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The operator page's port, from the station's own line about it.
int PagePort(const StationRun& station) {
  static const std::regex line("operator page at http://[0-9.]+:([0-9]+)/");
  std::smatch m;
  const std::string errors = station.Errors();
  return std::regex_search(errors, m, line) ? std::stoi(m[1]) : 0;
}

// Port 1 of the live state, as the operator page reads it; null when the page does not answer.
json PortState(int pagePort) {
  const webtest::Reply r = webtest::Request(TestLoopback(), pagePort, "GET", "/api/state");
  if (r.status != 200) return json();
  const json state = json::parse(r.body, nullptr, false);
  if (!state.is_object() || !state.contains("ports") || state["ports"].empty()) return json();
  return state["ports"][0];
}

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

sockaddr_in BridgeAddress() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kBridgePort);
  inet_pton(AF_INET, TestLoopback().c_str(), &addr.sin_addr);
  return addr;
}

// One connection of a port scan: connected and closed at once.
void ConnectAndClose() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = BridgeAddress();
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(fd);
}

// The station, one bridge port on this process's loopback address, its page and its logs.
struct StationDir {
  TempDir dir;
  std::string report = dir.File("report.jsonl");
  std::string logs = dir.File("logs");
  std::vector<std::string> Args(std::vector<std::string> more) const {
    std::vector<std::string> args = {
        "--package", SamplePackagePath(),   "--ports",  "1",    "--listen",  TestLoopback(),
        "--http",    TestLoopback() + ":0", "--report", report, "--log-dir", logs};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  std::string PortLog() const { return ReadWholeFile(logs + "/port-01.log"); }
};

// A phone of the test's own on port 1, flashed to its end: its verdict.
PhoneVerdict FlashOnePhone(Transport transport, const std::string& serialPattern = "") {
  PhoneSimulator phone(PhoneFor(1, transport, SamplePackagePath(), serialPattern));
  phone.Start(1);
  PhoneVerdict verdict;
  if (!phone.WaitVerdict(verdict, kPhoneBoundMs)) ADD_FAILURE() << "the phone got no verdict";
  phone.Stop();
  return verdict;
}

// A port scan on the station's bridge port is no phone: no record, no phone
// number used up, no failure; the port log has each one and the state counts
// them. The phone that comes after it is phone 1 and passes.
TEST(StationPorts, APortScanIsNoPhoneAndThePhoneAfterItPasses) {
  StationDir run;
  StationRun station(run.Args({"--fast", "--phones", "1"}), run.dir.Path());
  int page = 0;
  ASSERT_TRUE(WaitFor([&] { return (page = PagePort(station)) != 0; })) << station.Errors();
  ASSERT_TRUE(WaitFor([&] { return PortState(page).value("state", "") == "waiting"; })) << station.Errors();

  for (int i = 0; i < kScanAttempts; ++i) ConnectAndClose();
  // A burst meets the listener while it makes sure the last phone has gone
  // (no peer for a second); the scan goes on slower until one reached the
  // handshake.
  int events = 0;
  Clock::time_point last = Clock::now();
  ASSERT_TRUE(WaitFor([&] {
    events = PortState(page).value("port_events", 0);
    if (events == 0 && Clock::now() - last > kQuietBeforePeer) {
      ConnectAndClose();
      last = Clock::now();
    }
    return events > 0;
  })) << station.Errors();
  const json waiting = PortState(page);
  EXPECT_EQ(waiting["phone"], 1) << waiting.dump();
  EXPECT_EQ(waiting["failures"], 0) << waiting.dump();
  EXPECT_TRUE(waiting["problem"].is_null()) << waiting.dump();

  const PhoneVerdict verdict = FlashOnePhone(Transport::Bridge);
  EXPECT_TRUE(verdict.good) << verdict.Summary();
  const StationOutcome end = station.Finish();
  EXPECT_EQ(end.exitCode, 0) << end.errors;

  const std::vector<json> records = ReportLines(run.report);
  ASSERT_EQ(records.size(), 1u) << end.errors;
  EXPECT_EQ(records[0]["result"], "pass") << records[0].dump();
  EXPECT_EQ(records[0]["phone"], 1) << records[0].dump();
  EXPECT_EQ(StoredRecords(run.logs + "/zkm-station.db").size(), 1u);
  EXPECT_EQ(end.errors.find("FAIL"), std::string::npos) << end.errors;
  const std::string log = run.PortLog();
  EXPECT_GE(CountOf(log, "port event: connection closed before the handshake ("), events) << log;
  EXPECT_EQ(CountOf(log, "phone 1: PASS"), 1) << log;
}

// A port that cannot work says why on its line and in the state while it
// waits, within a few seconds, and works again by itself once it can: the
// phone that comes then passes.
struct BlockedPort {
  const char* name;
  bool serial;
  // Blocks port 1 in `dir`; answers the text the port shows. Unblock frees it.
  std::function<std::string(const TempDir& dir)> block;
  std::function<void(const TempDir& dir)> unblock;
};

int g_listener = -1;  // the program that holds the bridge port

const BlockedPort kBlockedPorts[] = {
    {"BridgePortHeldByAnotherProgram", false,
     [](const TempDir&) {
       g_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
       // The connections of the tests before may linger on the port (TIME_WAIT).
       const int one = 1;
       ::setsockopt(g_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
       sockaddr_in addr = BridgeAddress();
       EXPECT_EQ(::bind(g_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
       EXPECT_EQ(::listen(g_listener, 1), 0);
       return std::string("bridge port 4001 is used by another program");
     },
     [](const TempDir&) {
       ::close(g_listener);
       g_listener = -1;
     }},
    // A device path that exists but is no device: the library cannot open it (as root too).
    {"SerialDeviceThatCannotBeOpened", true,
     [](const TempDir& dir) {
       fs::create_directory(dir.File("ttyCOM41"));
       return dir.File("ttyCOM41") + " cannot be opened";
     },
     [](const TempDir& dir) { fs::remove(dir.File("ttyCOM41")); }},
};

class StationBlockedPort : public ::testing::TestWithParam<BlockedPort> {};

TEST_P(StationBlockedPort, SaysWhyWhileItWaitsAndWorksAgainByItself) {
  const BlockedPort& c = GetParam();
  StationDir run;
  const std::string text = c.block(run.dir);
  std::vector<std::string> more = {"--fast", "--phones", "1"};
  if (c.serial) more.insert(more.end(), {"--mode", "serial", "--serial-pattern", run.dir.SerialPattern()});
  StationRun station(run.Args(more), run.dir.Path());
  int page = 0;
  ASSERT_TRUE(WaitFor([&] { return (page = PagePort(station)) != 0; })) << station.Errors();

  json port;
  EXPECT_TRUE(WaitFor([&] {
    port = PortState(page);
    return port.value("problem", json()) == text;
  })) << port.dump();
  EXPECT_EQ(port["stage"], text) << "the port's line says it";
  EXPECT_EQ(port["state"], "waiting");

  c.unblock(run.dir);
  EXPECT_TRUE(WaitFor([&] {
    port = PortState(page);
    return port.is_object() && port["problem"].is_null();
  })) << port.dump();
  EXPECT_NE(port["stage"], text);

  const PhoneVerdict verdict = FlashOnePhone(c.serial ? Transport::Serial : Transport::Bridge, run.dir.SerialPattern());
  EXPECT_TRUE(verdict.good) << verdict.Summary();
  const StationOutcome end = station.Finish();
  EXPECT_EQ(end.exitCode, 0) << end.errors;
  EXPECT_NE(end.errors.find("P01 cannot work: " + text), std::string::npos) << end.errors;
  EXPECT_NE(end.errors.find("P01 works again"), std::string::npos) << end.errors;
  const std::vector<json> records = ReportLines(run.report);
  ASSERT_EQ(records.size(), 1u) << end.errors;
  EXPECT_EQ(records[0]["result"], "pass") << records[0].dump();
  const std::string log = run.PortLog();
  EXPECT_NE(log.find("port problem: " + text), std::string::npos) << log;
  EXPECT_NE(log.find("port problem over: " + text), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Ports, StationBlockedPort, ::testing::ValuesIn(kBlockedPorts),
                         [](const ::testing::TestParamInfo<BlockedPort>& info) { return info.param.name; });

// A bridge peer that answers the open message, then floods bytes and never
// reads: no phone answers the handshake. Ctrl-C ends the station within a
// few seconds, and the attempt is recorded as failed in the Boot ROM stage,
// stopped by the operator.
TEST(StationStop, CtrlCEndsAPortWhosePeerFloodsAndNeverReads) {
  StationDir run;
  StationRun station(run.Args({"--fast", "--phones", "0"}), run.dir.Path());
  int page = 0;
  ASSERT_TRUE(WaitFor([&] { return (page = PagePort(station)) != 0; })) << station.Errors();

  std::atomic<bool> quit{false};
  std::atomic<bool> flooding{false};
  // It comes back whenever the station drops it (the listener first makes
  // sure the last phone has gone, and drops what comes meanwhile).
  std::thread peer([&] {
    const std::vector<uint8_t> junk(16384, 0x55);
    while (!quit.load()) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      sockaddr_in addr = BridgeAddress();
      uint8_t open[5];
      pollfd p{fd, POLLIN, 0};
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::poll(&p, 1, 2000) == 1 &&
          ::recv(fd, open, sizeof open, MSG_WAITALL) == static_cast<ssize_t>(sizeof open)) {
        flooding.store(true);
        while (!quit.load()) {
          if (::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) break;
          std::this_thread::sleep_for(1ms);
        }
      }
      ::close(fd);
      std::this_thread::sleep_for(kQuietBeforePeer);
    }
  });
  const bool inHandshake = WaitFor([&] {
    const json port = PortState(page);
    return flooding.load() && port.value("stage", "").find("Connecting to BoorROM") != std::string::npos;
  });
  if (inHandshake) {
    const Clock::time_point signalled = Clock::now();
    station.Signal(SIGINT);
    const StationOutcome end = station.Finish();
    EXPECT_LT(Since(signalled), kEndsWithinS) << end.errors;
    EXPECT_EQ(end.exitCode, 1) << end.errors;
    EXPECT_NE(end.errors.find("stopping after the running downloads; press Ctrl-C again to stop them now"),
              std::string::npos)
        << end.errors;
    const std::vector<json> records = ReportLines(run.report);
    ASSERT_EQ(records.size(), 1u) << end.errors;
    EXPECT_EQ(records[0]["result"], "fail") << records[0].dump();
    EXPECT_EQ(records[0]["stage"], "Boot ROM") << records[0].dump();
    EXPECT_NE(records[0]["detail"].get<std::string>().find("stopped by the operator"), std::string::npos)
        << records[0].dump();
  }
  quit.store(true);
  peer.join();
  ASSERT_TRUE(inHandshake) << station.Errors();
}

// The second Ctrl-C stops the running downloads at once: each cut phone is
// recorded as failed in its stage, stopped by the operator, and the station
// ends within a few seconds; every phone whose Boot ROM stage began has its record.
TEST(StationStop, SecondCtrlCStopsTheRunningDownloadsAndRecordsEach) {
  StationDir run;
  // Pauses at 30 %: the bootloader's write takes more than a second.
  StationRun station(run.Args({"--simulate", "--pause-scale", "30", "--phones", "0"}), run.dir.Path());
  int page = 0;
  ASSERT_TRUE(WaitFor([&] { return (page = PagePort(station)) != 0; })) << station.Errors();
  ASSERT_TRUE(WaitFor([&] { return PortState(page).value("stage", "").rfind("bootloader:", 0) == 0; }))
      << station.Errors();
  station.Signal(SIGINT);
  std::this_thread::sleep_for(100ms);
  const Clock::time_point signalled = Clock::now();
  station.Signal(SIGINT);
  const StationOutcome end = station.Finish();
  EXPECT_LT(Since(signalled), kEndsWithinS) << end.errors;
  EXPECT_EQ(end.exitCode, 1) << end.errors;
  EXPECT_NE(end.errors.find("second stop signal: stopping the running downloads now"), std::string::npos) << end.errors;

  const std::vector<json> records = ReportLines(run.report);
  ASSERT_FALSE(records.empty()) << end.errors;
  const json& cut = records.back();
  EXPECT_EQ(cut["result"], "fail") << cut.dump();
  EXPECT_EQ(cut["stage"], "bootloader") << cut.dump();
  EXPECT_NE(cut["detail"].get<std::string>().find("stopped by the operator"), std::string::npos) << cut.dump();
  EXPECT_EQ(static_cast<size_t>(CountOf(run.PortLog(), "Connecting to BoorROM\"")), records.size());
  EXPECT_EQ(StoredRecords(run.logs + "/zkm-station.db").size(), records.size());
}

}  // namespace
}  // namespace e2e
