// The download job as the host drives it: operation tables, Connect's two
// waiting phases over a real pty (serial mode) and a real loopback bridge
// (bridge mode), Stop from another thread, and the ports a job holds.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/pty.h"
#include "plugin/download_job.h"
#include "plugin/recording_host.h"
#include "transport/bridge_peer.h"

using zkmtest::ElapsedMs;
using zkmtest::kRunFinished;
using zkmtest::RecordingHost;
using zkmtest::Report;

namespace {

constexpr int kPortIndex = 1;
constexpr uint16_t kTcpPort = 4001;  // port number 41 + 3960

// A pty that stands for the phone's COM port 41 while it is published.
class PhonePort {
 public:
  PhonePort() {
    EXPECT_TRUE(platform::OpenPty(pty_));
    char tmpl[] = "/tmp/zkm-job-XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/ttyCOM41";
    EXPECT_EQ(ZkmSetSerialDevicePattern((dir_ + "/ttyCOM%u").c_str()), 1);
  }
  ~PhonePort() {
    platform::ClosePty(pty_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void Publish() {
    std::filesystem::remove(path_);
    std::filesystem::create_symlink(pty_.slavePath, path_);
  }
  // The port goes away. Its name then stands for a plain file, which no
  // serial open accepts (it is no terminal) but which shows each attempt.
  void Remove() {
    std::filesystem::remove(path_);
    const int fd = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    ::close(fd);
  }
  // Unplugs the phone: the library's reads and writes on the port fail.
  void Hangup() { platform::ClosePty(pty_); }
  int Master() const { return pty_.master; }

  // Waits until the job's Connect has tried to open the port's name (the
  // phone's pty while published, the plain file once removed): the next
  // pass of its polling loop has seen the port as it now is.
  bool WaitForProbe(int timeoutMs = 5000) {
    const std::string target = std::filesystem::is_symlink(path_) ? pty_.slavePath : path_;
    const int in = inotify_init1(IN_CLOEXEC);
    if (in < 0 || inotify_add_watch(in, target.c_str(), IN_OPEN) < 0) {
      if (in >= 0) ::close(in);
      return false;
    }
    pollfd p{in, POLLIN, 0};
    const bool seen = poll(&p, 1, timeoutMs) == 1;
    ::close(in);
    return seen;
  }

 private:
  platform::Pty pty_;
  std::string dir_;
  std::string path_;
};

class DownloadJob : public ::testing::Test {
 protected:
  void SetUp() override {
    ZkmSetPauseScale(1);  // the 10 ms polling passes take 0.1 ms
    ASSERT_EQ(ZkmSetBridgeListenAddress(zkmtest::OwnLoopbackAddress().c_str()), 1);
    ASSERT_EQ(PreviousLoad(""), 1);
  }
  void TearDown() override {
    if (job_ != nullptr) DeleteDll(&job_);
  }

  void Create(int mode) {
    ASSERT_EQ(SetParameter(1, mode), 1);
    ASSERT_EQ(NewDll(&host_, &job_, kPortIndex), 1);
  }
  CBizDownload& Job() { return *static_cast<CBizDownload*>(job_); }
  PortHandle HeldPort() { return Job().Engine().portHandle; }
  std::future<int> ConnectAsync() {
    return std::async(std::launch::async, [this] { return job_->Connect(); });
  }
  // Stops a waiting Connect and answers how long it took to return.
  long StopAndTime(std::future<int>& connect, int limitMs = 3000) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(job_->Stop(), 1);
    EXPECT_EQ(connect.wait_for(std::chrono::milliseconds(limitMs)), std::future_status::ready);
    const long ms = ElapsedMs(start);
    EXPECT_EQ(connect.get(), 1);
    return ms;
  }

  RecordingHost host_;
  CInterfaceTemplate* job_ = nullptr;
};

TEST_F(DownloadJob, OperationTablesAndDownloadWithoutPackage) {
  Create(ZKM_MODE_BRIDGE);
  EXPECT_EQ(Job().PortNumber(), 41);
  for (int type = -1; type <= 5; ++type) {
    SCOPED_TRACE(type);
    EXPECT_EQ(job_->IsSupported(type, 1234), (type == 0 || type == 1 || type == 3) ? 1 : 0);
  }

  const uint32_t before = platform::TickCount();
  EXPECT_EQ(job_->Timer(0), 1);
  EXPECT_TRUE(Job().TimerRunning());
  EXPECT_LE(Job().TimerStart() - before, 1000u);
  EXPECT_EQ(job_->Timer(2), 0);
  EXPECT_EQ(job_->Timer(-1), 0);
  EXPECT_TRUE(Job().TimerRunning());  // a refused action changes nothing
  EXPECT_EQ(job_->Timer(1), 1);
  EXPECT_FALSE(Job().TimerRunning());

  // No package has been loaded (the path is empty): Download refuses before
  // the phone is touched, sends no countdown and closes nothing.
  EXPECT_EQ(job_->Initialize(0), 1);
  EXPECT_EQ(job_->Download(), 0);
  EXPECT_EQ(HeldPort(), kNoPort);
  EXPECT_TRUE(host_.Reports().empty());
  EXPECT_EQ(job_->Stop(), 1);
}

TEST_F(DownloadJob, ConnectOnAJobNeverInitialisedReportsAtOnceWithoutOpening) {
  PhonePort phone;
  phone.Publish();
  Create(ZKM_MODE_SERIAL);
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(job_->Connect(), 1);
  const long ms = ElapsedMs(start);
  const std::string console = testing::internal::GetCapturedStdout();
  EXPECT_LT(ms, 500);
  EXPECT_EQ(console.find("[com] Opening"), std::string::npos) << console;
  EXPECT_EQ(host_.Reports(), std::vector<Report>{kRunFinished});
  EXPECT_EQ(HeldPort(), kNoPort);
}

TEST_F(DownloadJob, StopEndsConnectInEitherPhaseSerial) {
  PhonePort phone;
  phone.Publish();
  Create(ZKM_MODE_SERIAL);

  // Phase A: the previous phone's port is still there.
  ASSERT_EQ(job_->Initialize(0), 1);
  auto connect = ConnectAsync();
  ASSERT_TRUE(phone.WaitForProbe());
  EXPECT_EQ(connect.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_LT(StopAndTime(connect), 500);
  EXPECT_EQ(host_.Reports(), std::vector<Report>{kRunFinished});
  EXPECT_EQ(HeldPort(), kNoPort);

  // A stopped job answers Connect at once.
  EXPECT_EQ(job_->Connect(), 1);
  EXPECT_EQ(host_.Reports().size(), 2u);

  // Phase B: the port has gone and the next phone has not come.
  host_.Clear();
  ASSERT_EQ(job_->Initialize(0), 1);
  connect = ConnectAsync();
  ASSERT_TRUE(phone.WaitForProbe());
  phone.Remove();
  ASSERT_TRUE(phone.WaitForProbe());  // the job has found the port gone
  EXPECT_EQ(connect.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_LT(StopAndTime(connect), 500);
  EXPECT_EQ(host_.Reports(), std::vector<Report>{kRunFinished});
  EXPECT_EQ(HeldPort(), kNoPort);
}

TEST_F(DownloadJob, ConnectAttachesOnlyAfterThePortWentAndCameBack) {
  PhonePort phone;
  phone.Publish();
  Create(ZKM_MODE_SERIAL);
  ASSERT_EQ(job_->Initialize(0), 1);
  auto connect = ConnectAsync();

  ASSERT_TRUE(phone.WaitForProbe());
  ASSERT_TRUE(phone.WaitForProbe());  // a whole pass on the port that was there
  EXPECT_EQ(connect.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_TRUE(host_.Reports().empty());  // the port that was there is not the phone
  phone.Remove();
  ASSERT_TRUE(phone.WaitForProbe());
  ASSERT_TRUE(phone.WaitForProbe());  // a whole pass with the port gone
  EXPECT_TRUE(host_.Reports().empty());
  phone.Publish();

  // The Boot ROM stage now runs on the new port; the phone writes nothing
  // back and is unplugged once the stage has begun, which ends it.
  const auto start = std::chrono::steady_clock::now();
  while (ElapsedMs(start) < 3000 && connect.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    pollfd p{phone.Master(), POLLIN, 0};
    uint8_t b = 0;
    if (poll(&p, 1, 2) == 1 && (p.revents & POLLIN) && ::read(phone.Master(), &b, 1) == 1) break;  // first byte
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  phone.Hangup();
  ASSERT_EQ(connect.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(connect.get(), 1);
  const auto reports = host_.Reports();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), kRunFinished);
  for (size_t i = 0; i + 1 < reports.size(); ++i) EXPECT_EQ(reports[i].code, 2) << reports[i];  // stage messages
  EXPECT_NE(HeldPort(), kNoPort);  // left open for Download
}

// A bridge that connects whenever the library listens, answers the open
// message and waits until the library closes again: the port stays present.
class ReconnectingBridge {
 public:
  ReconnectingBridge()
      : thread_([this] {
          while (!stop_.load()) {
            platform::Socket s = zkmtest::ConnectAsBridge(kTcpPort, 3000, &stop_);
            if (s == platform::kInvalidSocket) continue;
            if (zkmtest::AnswerOpen(s) && zkmtest::DrainUntilClosed(s, 3000)) ++cycles_;
            platform::CloseSocket(s);
          }
        }) {}
  ~ReconnectingBridge() {
    stop_.store(true);
    thread_.join();
  }
  int Cycles() const { return cycles_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> cycles_{0};
  std::thread thread_;
};

TEST_F(DownloadJob, StopEndsConnectInEitherPhaseBridge) {
  Create(ZKM_MODE_BRIDGE);
  {
    // Phase A: a bridge keeps coming back.
    ReconnectingBridge bridge;
    ASSERT_EQ(job_->Initialize(0), 1);
    auto connect = ConnectAsync();
    const auto start = std::chrono::steady_clock::now();
    while (bridge.Cycles() < 3 && ElapsedMs(start) < 5000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(bridge.Cycles(), 3);
    EXPECT_LT(StopAndTime(connect), 2500);
    EXPECT_EQ(host_.Reports(), std::vector<Report>{kRunFinished});
    EXPECT_EQ(HeldPort(), kNoPort);
  }
  // Phase B: no bridge. Phase A's listener gives up after a second; the
  // next listener is phase B's.
  host_.Clear();
  ASSERT_EQ(job_->Initialize(0), 1);
  auto connect = ConnectAsync();
  const zkmtest::Listener phaseA = zkmtest::WaitForListener(kTcpPort);
  ASSERT_NE(phaseA.inode, 0u);
  ASSERT_NE(zkmtest::WaitForListener(kTcpPort, phaseA.inode).inode, 0u);
  EXPECT_LT(StopAndTime(connect), 1600);  // one pass: the 1 s wait for the bridge
  EXPECT_EQ(host_.Reports(), std::vector<Report>{kRunFinished});
  EXPECT_EQ(HeldPort(), kNoPort);
}

// Runs Connect until a bridge attaches in phase B. The bridge stops sending
// (its write side is shut), so the Boot ROM stage's first read fails and
// Connect ends with the connection held. Answers the bridge's socket.
platform::Socket AttachThroughPhaseB(CInterfaceTemplate* job) {
  auto connect = std::async(std::launch::async, [job] { return job->Connect(); });
  const zkmtest::Listener phaseA = zkmtest::WaitForListener(kTcpPort);
  EXPECT_NE(phaseA.inode, 0u);
  EXPECT_NE(zkmtest::WaitForListener(kTcpPort, phaseA.inode).inode, 0u);
  platform::Socket s = zkmtest::ConnectAsBridge(kTcpPort);
  EXPECT_NE(s, platform::kInvalidSocket);
  EXPECT_TRUE(zkmtest::AnswerOpen(s));
  ::shutdown(static_cast<int>(s), SHUT_WR);
  EXPECT_EQ(connect.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(connect.get(), 1);
  return s;
}

TEST_F(DownloadJob, RepeatedConnectClosesTheHeldPortFirst) {
  Create(ZKM_MODE_BRIDGE);
  ASSERT_EQ(job_->Initialize(0), 1);
  platform::Socket bridge = AttachThroughPhaseB(job_);
  ASSERT_NE(HeldPort(), kNoPort);
  EXPECT_EQ(host_.Reports().back(), kRunFinished);

  // Connect again without a Download: the held connection is closed, and
  // the slot waits for a bridge again instead of counting as connected.
  auto again = ConnectAsync();
  EXPECT_TRUE(zkmtest::DrainUntilClosed(bridge, 2000));
  platform::CloseSocket(bridge);
  const zkmtest::Listener listener = zkmtest::WaitForListener(kTcpPort);
  EXPECT_NE(listener.inode, 0u);
  StopAndTime(again);
}

TEST_F(DownloadJob, DestroyedJobClosesItsPortAndFreesTheSlotForTheNextJob) {
  Create(ZKM_MODE_BRIDGE);
  ASSERT_EQ(job_->Initialize(0), 1);
  platform::Socket bridge = AttachThroughPhaseB(job_);
  ASSERT_NE(HeldPort(), kNoPort);

  ASSERT_EQ(DeleteDll(&job_), 1);
  EXPECT_TRUE(zkmtest::DrainUntilClosed(bridge, 2000));  // the held connection was closed
  platform::CloseSocket(bridge);

  // A new job on the same port can listen again and talk to a bridge.
  ASSERT_EQ(NewDll(&host_, &job_, kPortIndex), 1);
  ASSERT_EQ(job_->Initialize(0), 1);
  auto connect = ConnectAsync();
  platform::Socket next = zkmtest::ConnectAsBridge(kTcpPort);
  ASSERT_NE(next, platform::kInvalidSocket);
  EXPECT_TRUE(zkmtest::AnswerOpen(next));
  platform::CloseSocket(next);
  StopAndTime(connect);
}

}  // namespace
