// The flash report over the real bridge: the read requests seen on the wire,
// and a bridge that goes away while the library waits.
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "protocol/da_connect.h"
#include "protocol/scripted_phone.h"

using namespace ptest;
using namespace std::chrono_literals;

namespace {
// A bridge slot away from the one most tests use, so that the bridge tests of
// other build trees on this machine rarely meet it.
constexpr uint32_t kBridgePort = 55;

class FlashReportBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetPauseScale(0);
    RecordStatus();
  }
  Tables tables;
  ImageSlot t1 = tables.s1(), t2 = tables.s2();

  int32_t Connect(Session& s, const ConnectScript& script) {
    s.Play([&](PhoneLine& line) {
      PlayDaConnect(line, script, static_cast<uint32_t>(tables.t1.size()), static_cast<uint32_t>(tables.t2.size()));
    });
    const int32_t r = DaConnect(s.Handle(), &t1, &t2, 1, kBridgePort);
    s.Finish();
    return r;
  }
};

}  // namespace

TEST_F(FlashReportBridgeTest, AsksTheBridgeForFourFourAnd42Bytes) {
  auto bridge = zkmtest::OpenBridgeLine(kBridgePort);
  zkmtest::BridgeLine* line = bridge.get();
  Session s(std::move(bridge));
  PortSetTimeouts(s.Handle(), 2000, 2000);
  ASSERT_EQ(Connect(s, {}), 0);
  // The line counts requests as they arrive; a marker write after the
  // connection is the point by which every earlier request has arrived.
  const uint8_t marker[7] = {};
  ASSERT_EQ(PortWrite(s.Handle(), marker, sizeof marker), PORT_OK);
  ASSERT_TRUE(line->WaitForWriteFrame(sizeof marker));
  // Each read of the report is one request when the bytes are there.
  const std::vector<uint32_t> requests = line->ReadRequests();
  ASSERT_GE(requests.size(), 9u);
  EXPECT_EQ(std::vector<uint32_t>(requests.end() - 9, requests.end()),
            (std::vector<uint32_t>{4, 4, 4, 42, 1, 1, 4, 4, 1}));
}

TEST_F(FlashReportBridgeTest, BridgeGoneWhileWaitingForTheAckEndsWith4004WithinASecond) {
  Session s(zkmtest::OpenBridgeLine(kBridgePort));
  PortSetTimeouts(s.Handle(), 100, 2000);
  ConnectScript script;
  script.hangupAtAck = true;  // the phone drops the line 300 ms into the wait
  std::chrono::milliseconds took{};
  EXPECT_EQ(Timed([&] { return Connect(s, script); }, &took), 4004);
  EXPECT_LT(took, 1300ms);
  EXPECT_EQ(RecordedStatus().back(), (Status{4, 90, "Wait for ACK"}));
}
