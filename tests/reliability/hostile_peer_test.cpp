// Hostile peers on a bridge port, against the real library loaded as the host
// loads it. Each peer of the table gets a job's Connect to its port: the job
// must end by itself within the peer's bound, in the Boot ROM stage, with the
// row docs/faults.md names for it and a detail that states the bound in
// force; the Download that follows must not talk to an agent that was never
// started. And whatever the peer does, Stop ends the job within 3 s.
//
// Pause scale 0: every bound is at its floor, 5 s for silence, 20 s for a
// wait that is answered but never gets what it needs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <random>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/host_harness.h"
#include "e2e/sample.h"
#include "include/zkm410_results.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPortIndex = 1;
constexpr uint16_t kTcpPort = 4000 + kPortIndex;
constexpr double kBound = 5.0;        // the silence bound at pause scale 0
constexpr double kStageBound = 20.0;  // the stage bound at pause scale 0
constexpr double kSlack = 2.5;        // a read or write under way when a bound runs out, a loaded machine
constexpr double kStopWithin = 3.0;   // what Stop promises
constexpr auto kHostileBeforeStop = 1500ms;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---------------------------------------------------------------------------
// The peer's side of a bridge connection: a raw TCP client.

class PeerSocket {
 public:
  ~PeerSocket() { Close(); }
  int Fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Connects to the job's bridge port once Connect listens for the phone and
  // has its open message (a connection the listener drops in between is made
  // again). A small receive buffer, when asked for, makes a peer that
  // never reads fill up the job's writes quickly.
  bool ConnectToJob(const std::atomic<bool>& quit, int receiveBuffer = 0) {
    // Connect first makes sure the previous phone has gone: it sees no peer
    // for a second (as a replugged phone stays away), then waits for one.
    std::this_thread::sleep_for(1500ms);
    const auto until = Clock::now() + 20s;
    while (!quit.load() && Clock::now() < until) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(kTcpPort);
      inet_pton(AF_INET, TestLoopback().c_str(), &addr.sin_addr);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        uint8_t open[5];
        if (ReadExactly(open, sizeof open, 1500)) return true;
      }
      Close();
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  bool ReadExactly(uint8_t* out, size_t n, int timeoutMs) {
    size_t got = 0;
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      const ssize_t r = ::recv(fd_, out + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  // Sends without waiting; false once the job has gone.
  bool Give(const std::vector<uint8_t>& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0 || errno == EAGAIN;
  }

  // Reads one frame of the job's (write or read request); false once gone.
  struct Frame {
    uint8_t type = 0;
    std::vector<uint8_t> data;
    uint32_t wanted = 0;
  };
  bool NextFrame(Frame& f, const std::atomic<bool>& quit) {
    uint8_t header[5];
    while (!quit.load()) {
      if (ReadExactly(header, 5, 100)) break;
      if (!Alive()) return false;
    }
    if (quit.load()) return false;
    const uint32_t count = header[1] | (header[2] << 8) | (header[3] << 16) | (uint32_t{header[4]} << 24);
    f.type = header[0];
    f.wanted = f.type == 0x00 ? count : 0;
    f.data.assign(f.type == 0x01 ? count : 0, 0);
    return f.data.empty() || ReadExactly(f.data.data(), f.data.size(), 2000);
  }

  bool Alive() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
  }

  // Drops whatever the job sent; false once it closed the connection.
  bool Drain() {
    uint8_t buffer[65536];
    for (;;) {
      const ssize_t r = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (r > 0) continue;
      return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

 private:
  int fd_ = -1;
};

// Bytes that are never the Boot ROM's first answer (0x5F), so a handshake
// can never line up by chance.
std::vector<uint8_t> Garbage(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> bytes(n);
  for (uint8_t& b : bytes) {
    b = static_cast<uint8_t>(rng());
    if (b == 0x5F) b = 0x00;
  }
  return bytes;
}

// ---------------------------------------------------------------------------
// The peers. Each plays until `quit`; `hostile` is set once it has begun.

struct Peer {
  const char* name;
  // Plays the peer; `hostile` is set when its hostile part begins.
  void (*play)(std::atomic<bool>& quit, std::atomic<bool>& hostile, std::atomic<double>& hostileAt,
               Clock::time_point t0);
  // What the job may end with (each a 2005 or 2026 row), with a piece of
  // the detail text that ending must show.
  std::map<std::string, std::string> endings;
  int code;
  double atLeast;  // seconds after the hostile part began
  double within;
  bool simulated = false;  // the simulated phone plays it
};

void MarkHostile(std::atomic<bool>& hostile, std::atomic<double>& at, Clock::time_point t0) {
  at.store(Since(t0));
  hostile.store(true);
}

// Floods random bytes and reads everything the job sends.
void FloodAndRead(std::atomic<bool>& quit, std::atomic<bool>& hostile, std::atomic<double>& at, Clock::time_point t0) {
  PeerSocket s;
  if (!s.ConnectToJob(quit)) return;
  MarkHostile(hostile, at, t0);
  std::mt19937 rng(1);
  while (!quit.load()) {
    if (!s.Give(Garbage(rng, 4096)) || !s.Drain()) return;
    std::this_thread::sleep_for(1ms);
  }
}

// Floods random bytes and never reads: the job's writes fill up.
void FloodWithoutReading(std::atomic<bool>& quit, std::atomic<bool>& hostile, std::atomic<double>& at,
                         Clock::time_point t0) {
  PeerSocket s;
  if (!s.ConnectToJob(quit, 4096)) return;
  MarkHostile(hostile, at, t0);
  std::mt19937 rng(2);
  while (!quit.load()) {
    if (!s.Give(Garbage(rng, 4096)) || !s.Alive()) return;
    std::this_thread::sleep_for(1ms);
  }
}

// Answers every read request like a Boot ROM would, but one answer of the
// four is always wrong: bytes shaped like the handshake that never complete it.
void FrameShapedGarbage(std::atomic<bool>& quit, std::atomic<bool>& hostile, std::atomic<double>& at,
                        Clock::time_point t0) {
  PeerSocket s;
  if (!s.ConnectToJob(quit)) return;
  s.Give({0, 0, 0, 0});  // the open answer
  MarkHostile(hostile, at, t0);
  uint8_t last = 0;
  PeerSocket::Frame f;
  while (s.NextFrame(f, quit)) {
    if (f.type == 0x01 && !f.data.empty()) last = f.data.back();
    if (f.type == 0x00) {
      const uint8_t answer = last == 0x05 ? 0xFB : static_cast<uint8_t>(~last);
      if (!s.Give(std::vector<uint8_t>(f.wanted, answer))) return;
    }
  }
}

// One wrong byte every 2 s: never silent for the bound, never in step.
void WrongByteEveryTwoSeconds(std::atomic<bool>& quit, std::atomic<bool>& hostile, std::atomic<double>& at,
                              Clock::time_point t0) {
  PeerSocket s;
  if (!s.ConnectToJob(quit)) return;
  s.Give({0, 0, 0, 0});
  MarkHostile(hostile, at, t0);
  while (!quit.load()) {
    for (int i = 0; i < 20 && !quit.load(); ++i) {
      std::this_thread::sleep_for(100ms);
      if (!s.Drain()) return;
    }
    if (!s.Give({0x00})) return;
  }
}

// Half the open message's answer, then silence.
void HalfAnOpenAnswer(std::atomic<bool>& quit, std::atomic<bool>& hostile, std::atomic<double>& at,
                      Clock::time_point t0) {
  PeerSocket s;
  if (!s.ConnectToJob(quit)) return;
  s.Give({0, 0});
  MarkHostile(hostile, at, t0);
  while (!quit.load() && s.Drain()) std::this_thread::sleep_for(20ms);
}

// Connects and closes at once, as a port scan or a restarting bridge does.
void ConnectAndClose(std::atomic<bool>& quit, std::atomic<bool>& hostile, std::atomic<double>& at,
                     Clock::time_point t0) {
  PeerSocket s;
  if (!s.ConnectToJob(quit)) return;
  MarkHostile(hostile, at, t0);
  s.Close();
}

const Peer kPeers[] = {
    {"FloodAndRead",
     FloodAndRead,
     {{"BROM_HANDSHAKE_NO_SYNC", "within 20 s"}},
     2005,
     kStageBound,
     kStageBound + kSlack},
    // Three honest endings, depending on how much of the flood the machine
    // lets through: the job's writes fill up and one the peer takes nothing
    // of ends at the silence bound; or the peer's own socket is full, its
    // sends are refused and nothing reaches the job for the silence bound;
    // or bytes keep coming but never in step until the stage bound, with
    // one write's wait under way.
    {"FloodWithoutReading",
     FloodWithoutReading,
     {{"BROM_HANDSHAKE_FAILED", "(the bridge took nothing in time)"},
      {"BROM_HANDSHAKE_SILENT", "silent for 5 s"},
      {"BROM_HANDSHAKE_NO_SYNC", "within 20 s"}},
     2005,
     kBound - 0.5,
     kStageBound + kBound + kSlack},
    {"FrameShapedGarbage",
     FrameShapedGarbage,
     {{"BROM_HANDSHAKE_NO_SYNC", "within 20 s"}},
     2005,
     kStageBound,
     kStageBound + kSlack},
    {"WrongByteEveryTwoSeconds",
     WrongByteEveryTwoSeconds,
     {{"BROM_HANDSHAKE_NO_SYNC", "within 20 s"}},
     2005,
     kStageBound,
     kStageBound + kSlack},
    {"HalfAnOpenAnswerThenSilence",
     HalfAnOpenAnswer,
     {{"BROM_HANDSHAKE_SILENT", "silent for 5 s"}},
     2005,
     kBound,
     kBound + kSlack},
    {"ConnectAndClose", ConnectAndClose, {{"BROM_LINE_CLOSED", "line closed by the bridge"}}, 2005, 0, 1.5},
    {"BusyClockForEver", nullptr, {{"BROM_RTC_BUSY", "within 20 s"}}, 2026, kStageBound, kStageBound + kSlack, true},
};

void PrintTo(const Peer& p, std::ostream* os) { *os << p.name; }

// What one job did against one peer.
struct JobRun {
  double connectEnded = 0;  // seconds from the start
  double hostileAt = -1;    // when the peer's hostile part began (-1: never)
  double stopCalled = -1;
  int download = -1;
  double downloadSeconds = 0;
  size_t downloadReports = 0;
  int code = 0;
  std::string name;
  std::string detail;
};

// Runs Connect against the peer, and Stop after the peer has been hostile
// for a while when asked for; then Download.
JobRun RunAgainst(const Peer& peer, bool stop) {
  SetUpHost(SamplePackagePath(), ZKM_MODE_BRIDGE);
  HostPort port(kPortIndex);
  std::atomic<bool> quit{false}, hostile{false};
  std::atomic<double> hostileAt{-1};
  const auto t0 = Clock::now();

  std::unique_ptr<zkmsim::PhoneSimulator> phone;
  std::thread player;
  if (peer.simulated) {
    zkmsim::PhoneConfig config = PhoneFor(kPortIndex, zkmsim::Transport::Bridge, SamplePackagePath());
    config.clockBusyForever = true;
    phone = std::make_unique<zkmsim::PhoneSimulator>(config);
    phone->Start(1);
  } else {
    player = std::thread([&] { peer.play(quit, hostile, hostileAt, t0); });
  }

  JobRun run;
  auto connect = std::async(std::launch::async, [&] { return port.Job()->Connect(); });
  const auto until = Clock::now() + 45s;
  while (connect.wait_for(10ms) != std::future_status::ready && Clock::now() < until) {
    // The simulated phone plays the Boot ROM well up to its clock.
    if (peer.simulated && !hostile.load()) {
      const std::vector<std::string> messages = Messages(port.Reports());
      if (!messages.empty() && messages.back() == "Latching powerkey") MarkHostile(hostile, hostileAt, t0);
    }
    if (stop && run.stopCalled < 0 && hostile.load() && Since(t0) - hostileAt.load() >= 1.5) {
      run.stopCalled = Since(t0);
      port.Job()->Stop();
    }
  }
  const bool ended = connect.wait_for(0s) == std::future_status::ready;
  run.connectEnded = Since(t0);
  if (!ended) {
    ADD_FAILURE() << peer.name << ": Connect did not end within 45 s";
    port.Job()->Stop();
    if (connect.wait_for(10s) != std::future_status::ready) std::_Exit(1);
  }
  EXPECT_EQ(connect.get(), 1);
  run.hostileAt = hostileAt.load();
  run.code = PluginLastResult()(kPortIndex);
  run.name = PluginLastResultName()(kPortIndex);
  run.detail = LastDetail(kPortIndex);

  const size_t before = port.Reports().size();
  const auto d0 = Clock::now();
  run.download = port.Job()->Download();
  run.downloadSeconds = Since(d0);
  run.downloadReports = port.Reports().size() - before;

  quit.store(true);
  if (player.joinable()) player.join();
  phone.reset();
  return run;
}

// The peers whose job is still under way when a Stop comes.
std::vector<Peer> StoppablePeers() {
  std::vector<Peer> peers;
  for (const Peer& p : kPeers)
    if (p.within > kHostileBeforeStop.count() / 1000.0 + 1) peers.push_back(p);
  return peers;
}

class HostilePeer : public ::testing::TestWithParam<Peer> {};
class StoppedHostilePeer : public ::testing::TestWithParam<Peer> {};

TEST_P(HostilePeer, EndsByItselfAtItsBoundInTheBootRomStage) {
  const Peer& peer = GetParam();
  const JobRun run = RunAgainst(peer, false);
  ASSERT_GE(run.hostileAt, 0) << "the peer never reached the job";
  const double hostileFor = run.connectEnded - run.hostileAt;
  std::fprintf(stderr, "peer %-28s ended %.2f s after turning hostile: %d %s, \"%s\"\n", peer.name, hostileFor,
               run.code, run.name.c_str(), run.detail.c_str());
  // Polled every 10 ms for the simulated phone.
  EXPECT_GE(hostileFor, peer.atLeast - (peer.simulated ? 0.1 : 0.05));
  EXPECT_LE(hostileFor, peer.within);
  EXPECT_EQ(run.code, peer.code);
  const auto ending = peer.endings.find(run.name);
  ASSERT_NE(ending, peer.endings.end()) << run.name << ": " << run.detail;
  EXPECT_NE(run.detail.find("Boot ROM"), std::string::npos) << run.detail;
  EXPECT_NE(run.detail.find(ending->second), std::string::npos) << run.detail;
  // The phone stays recorded in the Boot ROM stage: Download sends nothing
  // and ends at once.
  EXPECT_EQ(run.download, 0);
  EXPECT_LT(run.downloadSeconds, 1.0);
  EXPECT_EQ(run.downloadReports, 0u);
  EXPECT_EQ(PluginLastResult()(kPortIndex), peer.code);
  EXPECT_EQ(PluginLastResultName()(kPortIndex), run.name);
}

TEST_P(StoppedHostilePeer, StopEndsTheJobWithinThreeSeconds) {
  const Peer& peer = GetParam();
  const JobRun run = RunAgainst(peer, true);
  const double afterStop = run.connectEnded - run.stopCalled;
  std::fprintf(stderr, "peer %-28s stopped: Connect ended %.3f s after Stop: %d %s, \"%s\"\n", peer.name, afterStop,
               run.code, run.name.c_str(), run.detail.c_str());
  ASSERT_GE(run.stopCalled, 0);
  EXPECT_LE(afterStop, kStopWithin);
  EXPECT_EQ(run.code, peer.code) << run.name << ": " << run.detail;
  EXPECT_NE(run.detail.find("stopped by the host"), std::string::npos) << run.detail;
  EXPECT_EQ(run.download, 0);
  EXPECT_LT(run.downloadSeconds, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Peers, HostilePeer, ::testing::ValuesIn(kPeers),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Peers, StoppedHostilePeer, ::testing::ValuesIn(StoppablePeers()),
                         [](const auto& info) { return std::string(info.param.name); });

// A bridge port another program holds: the port says so within a few
// seconds while Connect waits, and the job takes the port by itself once it
// is free and flashes the phone that comes.
TEST(PortProblem, ABridgePortUsedByAnotherProgramShowsAndClearsByItself) {
  SetUpHost(SamplePackagePath(), ZKM_MODE_BRIDGE);
  const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kTcpPort);
  inet_pton(AF_INET, TestLoopback().c_str(), &addr.sin_addr);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(other, 1), 0);

  HostPort port(kPortIndex);
  char text[256] = {};
  EXPECT_EQ(PluginPortProblem()(kPortIndex, text, sizeof text), 0) << text;
  auto connect = std::async(std::launch::async, [&] { return port.Job()->Connect(); });
  int kind = 0;
  const auto until = Clock::now() + 5s;
  while (kind == 0 && Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    kind = PluginPortProblem()(kPortIndex, text, sizeof text);
  }
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(std::string(text), "bridge port " + std::to_string(kTcpPort) + " is used by another program");
  char shortText[8] = {};
  EXPECT_EQ(PluginPortProblem()(kPortIndex, shortText, sizeof shortText), 1);
  EXPECT_EQ(std::string(shortText), "bridge ");
  EXPECT_EQ(PluginPortProblem()(kPortIndex + 1, text, sizeof text), 0) << "another port is untouched";

  ::close(other);  // the other program lets go
  zkmsim::PhoneSimulator phone(PhoneFor(kPortIndex, zkmsim::Transport::Bridge, SamplePackagePath()));
  phone.Start(1);
  ASSERT_EQ(connect.wait_for(30s), std::future_status::ready) << "Connect never took the freed port";
  EXPECT_EQ(connect.get(), 1);
  EXPECT_EQ(PluginPortProblem()(kPortIndex, text, sizeof text), 0) << text;
  EXPECT_EQ(port.Job()->Download(), 1);
  zkmsim::PhoneVerdict verdict;
  ASSERT_TRUE(phone.WaitVerdict(verdict, 10000));
  EXPECT_TRUE(verdict.good) << verdict.Summary();
}

}  // namespace
}  // namespace e2e
