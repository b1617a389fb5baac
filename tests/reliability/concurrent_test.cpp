// Many ports at once: Stop while sixteen Connects wait, and status reports
// of sixteen downloads reaching hosts whose callbacks throw. Run under
// ThreadSanitizer too (label "concurrent").
#include <gtest/gtest.h>

#include <thread>

#include "reliability/rel_harness.h"

namespace rel {
namespace {

using zkmsim::Transport;
using Clock = std::chrono::steady_clock;

constexpr int kPorts = 16;
// One polling pass of Connect: in bridge mode the one-second wait for the
// bridge, plus the 10 ms pause; plus slack for a loaded machine.
constexpr int kOnePassMs = 1000 + 10 + 1500;

std::vector<std::unique_ptr<Port>> MakePorts() {
  std::vector<std::unique_ptr<Port>> ports;
  for (int p = 1; p <= kPorts; ++p) ports.push_back(std::make_unique<Port>(p));
  return ports;
}

class ManyPorts : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override { e2e::SetUpHost(e2e::SamplePackagePath(), ModeOf(GetParam()), dir_.SerialPattern()); }
  std::string Pattern() const { return GetParam() == Transport::Serial ? dir_.SerialPattern() : ""; }
  e2e::TempDir dir_;
};

// Sixteen jobs wait for phones that never come; Stop from other threads, at
// staggered moments, ends each Connect within one polling pass with the one
// report (16, 0, ""), and the failed Download that follows sends nothing. The
// jobs can be initialised again and flash good phones.
TEST_P(ManyPorts, StopEndsEveryWaitingConnect) {
  std::vector<std::unique_ptr<Port>> ports = MakePorts();
  const Usage before = Now();
  for (auto& p : ports) p->Begin();
  std::vector<std::thread> stoppers;
  std::vector<Clock::time_point> stoppedAt(kPorts);
  for (int i = 0; i < kPorts; ++i) {
    stoppers.emplace_back([&, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + 37 * i));
      stoppedAt[i] = Clock::now();
      EXPECT_EQ(ports[i]->Job()->Stop(), 1);
    });
  }
  for (auto& t : stoppers) t.join();
  for (int i = 0; i < kPorts; ++i) {
    SCOPED_TRACE("port " + std::to_string(i + 1));
    ASSERT_TRUE(ports[i]->WaitDone(kOnePassMs));
    const Outcome o = ports[i]->Take();
    EXPECT_EQ(o.connect, 1);
    EXPECT_EQ(o.download, 0);
    ASSERT_EQ(o.reports.size(), 1u);
    EXPECT_EQ(o.reports[0], (e2e::Report{ZKM_HOST_RUN_FINISHED, 0, ""}));
  }
  Usage after = SettleTo(before);
  EXPECT_EQ(after.fds, before.fds) << Describe(before) << " / " << Describe(after);
  EXPECT_EQ(after.threads, before.threads) << Describe(before) << " / " << Describe(after);

  // Initialised again, the same jobs flash a phone each, all at once.
  std::vector<std::unique_ptr<zkmsim::PhoneSimulator>> phones;
  for (int i = 0; i < kPorts; ++i) {
    ASSERT_EQ(ports[i]->Job()->Initialize(0), 1);
    phones.push_back(PlugPhone(PhoneFor(i + 1, GetParam(), Pattern())));
    ports[i]->Begin();
  }
  for (int i = 0; i < kPorts; ++i) {
    SCOPED_TRACE("port " + std::to_string(i + 1));
    ASSERT_TRUE(ports[i]->WaitDone(90000));
    EXPECT_EQ(ports[i]->Take().download, 1);
    zkmsim::PhoneVerdict v;
    ASSERT_TRUE(phones[i]->WaitVerdict(v, 15000));
    EXPECT_TRUE(v.good) << v.Summary();
  }
  phones.clear();
  after = SettleTo(before);
  EXPECT_EQ(after.fds, before.fds) << Describe(before) << " / " << Describe(after);
  EXPECT_EQ(after.threads, before.threads) << Describe(before) << " / " << Describe(after);
}

// Sixteen downloads report at once. The library's status road hands the
// hosts one report at a time; every host gets exactly its own port's reports
// in order; a host callback that throws on every seventh report changes
// nothing for the download.
TEST_P(ManyPorts, StatusFromSixteenDownloadsReachesThrowingHostsOneAtATime) {
  std::vector<std::unique_ptr<Port>> ports = MakePorts();
  for (auto& p : ports) p->TheHost().ThrowEvery(7);
  Host::ResetOverlap();
  std::vector<std::unique_ptr<zkmsim::PhoneSimulator>> phones;
  for (int i = 0; i < kPorts; ++i) {
    phones.push_back(PlugPhone(PhoneFor(i + 1, GetParam(), Pattern())));
    ports[i]->Begin();
  }
  std::vector<e2e::Expected> want = e2e::GoodConnectReports();
  for (const e2e::Expected& e : e2e::GoodDownloadReports()) want.push_back(e);
  for (int i = 0; i < kPorts; ++i) {
    SCOPED_TRACE("port " + std::to_string(i + 1));
    ASSERT_TRUE(ports[i]->WaitDone(90000));
    const Outcome o = ports[i]->Take();
    EXPECT_EQ(o.connect, 1);
    EXPECT_EQ(o.download, 1);
    EXPECT_EQ(e2e::MatchReports(o.reports, want), "");
    zkmsim::PhoneVerdict v;
    ASSERT_TRUE(phones[i]->WaitVerdict(v, 15000));
    EXPECT_TRUE(v.good) << v.Summary();
  }
  EXPECT_EQ(Host::MaxOverlap(), 1) << "two status reports were inside host callbacks at once";
}

INSTANTIATE_TEST_SUITE_P(Transports, ManyPorts, ::testing::Values(Transport::Bridge, Transport::Serial),
                         [](const auto& info) { return std::string(NameOf(info.param)); });

}  // namespace
}  // namespace rel
