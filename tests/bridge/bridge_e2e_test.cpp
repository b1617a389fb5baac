// The whole path with a real line in the middle: the plug-in in bridge mode
// (libzkm410.so loaded as the host loads it) <-> zkm-bridge <-> a simulated
// phone on a pty published under the slot's device name.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "bridge/bridge_harness.h"
#include "e2e/host_harness.h"
#include "e2e/sample.h"

namespace {

using zkmsim::PhoneSimulator;
using zkmsim::PhoneVerdict;
using zkmsim::Transport;

constexpr int kVerdictWaitMs = 15000;
constexpr int kPhoneWaitMs = 20000;
// The job's first look at the port accepts any bridge connection within one
// second as the previous phone; a phone is replugged more slowly than that.
constexpr uint32_t kReplugMs = 1500;
// Mid-download: inside the FS image writes of the sample package.
constexpr int64_t kVanishAfterByte = 280000;
// A vanished phone must end the download within one port timeout, plus slack.
constexpr double kDeadLineBoundSeconds = 5.0 + 2.0;

zkmsim::PhoneConfig SerialPhone(const e2e::TempDir& dir) {
  zkmsim::PhoneConfig config = e2e::PhoneFor(1, Transport::Serial, e2e::SamplePackagePath(), dir.SerialPattern());
  config.replugDelayMs = kReplugMs;
  return config;
}

void ExpectGoodPhone(e2e::HostPort& port, PhoneSimulator& phone) {
  const e2e::PhoneRun run = port.RunPhone(kPhoneWaitMs);
  EXPECT_EQ(run.connect, 1);
  EXPECT_EQ(run.download, 1);
  EXPECT_EQ(e2e::MatchReports(run.connectReports, e2e::GoodConnectReports()), "");
  EXPECT_EQ(e2e::MatchReports(run.downloadReports, e2e::GoodDownloadReports()), "");
  PhoneVerdict verdict;
  ASSERT_TRUE(phone.WaitVerdict(verdict, kVerdictWaitMs)) << "no verdict from the phone";
  EXPECT_TRUE(verdict.good) << verdict.Summary();
}

class BridgeEndToEnd : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    e2e::SetUpHost(e2e::SamplePackagePath(), ZKM_MODE_BRIDGE);
    bridge_ = std::make_unique<bridgetest::BridgeProcess>(std::vector<std::string>{
        "--host", e2e::TestLoopback(), "--link", dir_.SerialPattern() + "=41", "--delivery", GetParam()});
  }
  void TearDown() override {
    EXPECT_EQ(bridge_->Stop(), 0);
    if (HasFailure()) std::fprintf(stderr, "bridge log:\n%s", bridge_->Log().c_str());
  }

  e2e::TempDir dir_;
  std::unique_ptr<bridgetest::BridgeProcess> bridge_;
};

TEST_P(BridgeEndToEnd, PhonesFlashAndOneThatVanishesFailsAlone) {
  e2e::HostPort port(1);
  {
    PhoneSimulator phone(SerialPhone(dir_));
    phone.Start(1);
    ExpectGoodPhone(port, phone);
  }
  {
    zkmsim::PhoneConfig config = SerialPhone(dir_);
    config.faults.dropAfterByte = kVanishAfterByte;
    PhoneSimulator phone(config);
    phone.Start(1);
    const e2e::PhoneRun run = port.RunPhone(kPhoneWaitMs);
    EXPECT_EQ(run.connect, 1);
    EXPECT_EQ(run.download, 0);
    EXPECT_LT(run.downloadSeconds, kDeadLineBoundSeconds);
    PhoneVerdict verdict;
    ASSERT_TRUE(phone.WaitVerdict(verdict, kVerdictWaitMs));
    EXPECT_FALSE(verdict.good);
    EXPECT_TRUE(bridge_->WaitLog("disconnected from the plug-in"));
  }
  {
    PhoneSimulator phone(SerialPhone(dir_));
    phone.Start(1);
    ExpectGoodPhone(port, phone);
  }
  // Every session the bridge opened was ended by one side or the other.
  EXPECT_EQ(bridge_->CountLog("connected to the plug-in at " + e2e::TestLoopback() + ":4001"),
            bridge_->CountLog("closed the connection") + bridge_->CountLog("disconnected from the plug-in"));
}

INSTANTIATE_TEST_SUITE_P(Delivery, BridgeEndToEnd, ::testing::Values("on-request", "eager"), [](const auto& info) {
  return info.param[0] == 'e' ? std::string("Eager") : std::string("OnRequest");
});

}  // namespace
