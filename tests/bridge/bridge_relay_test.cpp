// The bridge between a scripted plug-in side (a listener on the slot's TCP
// port) and ptys as the phones' serial devices.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "bridge/bridge_harness.h"

using bridgetest::BridgeProcess;
using bridgetest::Bytes;
using bridgetest::FakeDevice;
using bridgetest::PluginSide;

namespace {

class BridgeRelay : public ::testing::Test {
 protected:
  // Port 41's device and plug-in side are always there; more links may be added.
  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--host", bridgetest::TestLoopback(), "--link", dir_.File("ttyCOM%u") + "=41"};
    args.insert(args.end(), extra.begin(), extra.end());
    bridge_ = std::make_unique<BridgeProcess>(args);
  }

  void TearDown() override {
    if (!bridge_) return;
    EXPECT_EQ(bridge_->Stop(), 0) << bridge_->Log();
    EXPECT_EQ(bridge_->CountLog("stopping"), 1);
  }

  // Accepts the bridge's connection for port 41 and checks the handshake.
  void Connect41() {
    ASSERT_TRUE(plugin_.Accept()) << bridge_->Log();
    EXPECT_EQ(plugin_.OpenAnswer(), (Bytes{0, 0, 0, 0}));
    ASSERT_TRUE(bridge_->WaitLog("port 41 (" + dir_.File("ttyCOM41") + "): connected to the plug-in at " +
                                 bridgetest::TestLoopback() + ":4001"))
        << bridge_->Log();
  }

  bridgetest::TempDir dir_;
  FakeDevice device_{dir_.File("ttyCOM41")};
  PluginSide plugin_{41};
  std::unique_ptr<BridgeProcess> bridge_;
};

TEST_F(BridgeRelay, RelaysFramesAndHonoursReadRequests) {
  Start();
  Connect41();

  plugin_.SendWrite({0xA0, 0x0A, 0x50, 0x05});
  EXPECT_EQ(device_.Read(4), (Bytes{0xA0, 0x0A, 0x50, 0x05}));
  // A frame may arrive cut anywhere, header included.
  plugin_.Send({0x01, 0x03, 0x00});
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  plugin_.Send({0x00, 0x00, 0xAA});
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  plugin_.Send({0xBB, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x00});  // ends with an empty write frame
  EXPECT_EQ(device_.Read(3), (Bytes{0xAA, 0xBB, 0xCC}));

  // The phone's bytes stay on the line until the plug-in asks for them.
  device_.Write({1, 2, 3, 4, 5, 6});
  EXPECT_TRUE(plugin_.Quiet(200));
  plugin_.SendReadRequest(2);
  EXPECT_EQ(plugin_.Read(2), (Bytes{1, 2}));
  EXPECT_TRUE(plugin_.Quiet(200));
  plugin_.SendReadRequest(4);
  EXPECT_EQ(plugin_.Read(4), (Bytes{3, 4, 5, 6}));

  // A read that got part of its bytes asks again for what it still wants:
  // the new count replaces the open one rather than adding to it.
  plugin_.SendReadRequest(4);
  device_.Write({7});
  EXPECT_EQ(plugin_.Read(1), (Bytes{7}));
  plugin_.SendReadRequest(3);
  // Frames are taken in order: once this byte is on the line, so is the request.
  plugin_.SendWrite({0xEE});
  EXPECT_EQ(device_.Read(1), (Bytes{0xEE}));
  device_.Write({8, 9, 10, 11, 12});
  EXPECT_EQ(plugin_.Read(3), (Bytes{8, 9, 10}));
  EXPECT_TRUE(plugin_.Quiet(200));
  plugin_.SendReadRequest(2);
  EXPECT_EQ(plugin_.Read(2), (Bytes{11, 12}));
}

TEST_F(BridgeRelay, LargeTransfersBothWays) {
  Start();
  Connect41();
  const Bytes down = bridgetest::Pattern(300 * 1024, 1);
  const Bytes up = bridgetest::Pattern(200 * 1024, 2);
  Bytes gotDown;
  std::thread phone([&] {
    gotDown = device_.Read(down.size(), 10000);
    device_.Write(up);
  });
  // Two frames, the second one larger than any queue of the bridge.
  plugin_.SendWrite(Bytes(down.begin(), down.begin() + 1000));
  plugin_.SendWrite(Bytes(down.begin() + 1000, down.end()));
  plugin_.SendReadRequest(static_cast<uint32_t>(up.size()));
  const Bytes gotUp = plugin_.Read(up.size(), 10000);
  phone.join();
  EXPECT_TRUE(gotDown == down);
  EXPECT_TRUE(gotUp == up);
}

TEST_F(BridgeRelay, EagerDeliveryNeedsNoRequest) {
  Start({"--delivery", "eager"});
  Connect41();
  device_.Write({0x5F, 0xF5});
  EXPECT_EQ(plugin_.Read(2), (Bytes{0x5F, 0xF5}));
  plugin_.SendReadRequest(1);  // requests are still read, and change nothing
  device_.Write({0xAF});
  EXPECT_EQ(plugin_.Read(1), (Bytes{0xAF}));
}

TEST_F(BridgeRelay, DeviceGoneClosesTheConnectionAndItsReturnReconnects) {
  Start();
  Connect41();
  device_.Unplug();
  EXPECT_TRUE(plugin_.WaitClosed(2000));
  EXPECT_TRUE(bridge_->WaitLog("device gone")) << bridge_->Log();
  EXPECT_TRUE(bridge_->WaitLog("disconnected from the plug-in")) << bridge_->Log();

  device_.Plug();
  ASSERT_TRUE(plugin_.Accept()) << bridge_->Log();
  plugin_.SendWrite({0x42});
  EXPECT_EQ(device_.Read(1), (Bytes{0x42}));
}

TEST_F(BridgeRelay, AfterThePluginClosesTheDeviceMustGoAndComeBack) {
  Start();
  Connect41();
  // What the plug-in wrote before it closed still reaches the phone, even
  // when the line takes it only later (more than a pty buffers).
  const Bytes last = bridgetest::Pattern(60 * 1024, 3);
  plugin_.SendWrite(last);
  plugin_.Close();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(device_.Read(last.size(), 10000) == last);
  // Like a closed COM port, the line is released, and the bridge does not
  // come back while the same device stays.
  EXPECT_TRUE(device_.WaitLineClosed());
  EXPECT_TRUE(bridge_->WaitLog("the plug-in closed the connection")) << bridge_->Log();
  EXPECT_TRUE(plugin_.NoConnectionWithin(800));

  // Unplugged and plugged again faster than the bridge polls: still noticed.
  device_.Unplug();
  device_.Plug();
  ASSERT_TRUE(plugin_.Accept()) << bridge_->Log();
  plugin_.SendWrite({0x99});
  EXPECT_EQ(device_.Read(1), (Bytes{0x99}));
}

TEST_F(BridgeRelay, ConnectsOnceTheDeviceIsThereAndDropsItsEarlierBytes) {
  device_.Unplug();
  Start();
  EXPECT_TRUE(plugin_.NoConnectionWithin(500));
  device_.Plug();
  ASSERT_TRUE(bridge_->WaitLog("device present")) << bridge_->Log();
  // Sent by the phone before the plug-in opened the port: not part of the session.
  device_.Write({0xDE, 0xAD});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Connect41();
  device_.Write({0x01});
  plugin_.SendReadRequest(1);
  EXPECT_EQ(plugin_.Read(1), (Bytes{0x01}));
}

// A malformed stream closes that connection with a log line; the bridge keeps
// serving its other links and the same link after the device's return.
struct BadStream {
  const char* name;
  bool openFirst;
  Bytes bytes;
  const char* logged;
};

void PrintTo(const BadStream& s, std::ostream* os) { *os << s.name; }

class BridgeMalformed : public BridgeRelay, public ::testing::WithParamInterface<BadStream> {};

TEST_P(BridgeMalformed, ClosesThatLinkOnly) {
  FakeDevice device42(dir_.File("ttyCOM42"));
  PluginSide plugin42(42);
  Start({"--link", dir_.File("ttyCOM%u") + "=42"});
  ASSERT_TRUE(plugin42.Accept()) << bridge_->Log();
  ASSERT_TRUE(plugin_.Accept(3000, GetParam().openFirst)) << bridge_->Log();

  plugin_.Send(GetParam().bytes);
  EXPECT_TRUE(plugin_.WaitClosed(2000));
  // The line is released at once, as a closed COM port would be.
  EXPECT_TRUE(device_.WaitLineClosed(1000));
  EXPECT_TRUE(bridge_->WaitLog(std::string("malformed frame from the plug-in: ") + GetParam().logged))
      << bridge_->Log();

  plugin42.SendWrite({0x10, 0x20});
  EXPECT_EQ(device42.Read(2), (Bytes{0x10, 0x20}));
  device42.Write({0x30});
  plugin42.SendReadRequest(1);
  EXPECT_EQ(plugin42.Read(1), (Bytes{0x30}));

  device_.Unplug();
  device_.Plug();
  ASSERT_TRUE(plugin_.Accept()) << bridge_->Log();
  plugin_.SendWrite({0x77});
  EXPECT_EQ(device_.Read(1), (Bytes{0x77}));
}

INSTANTIATE_TEST_SUITE_P(
    Streams, BridgeMalformed,
    ::testing::Values(BadStream{"UnknownType", true, {0x07, 0, 0, 0, 0}, "unknown frame type 0x07"},
                      BadStream{"HugeWrite", true, {0x01, 0x01, 0x00, 0x00, 0x01}, "write frame of 16777217 bytes"},
                      BadStream{"HugeRead", true, {0x00, 0xFF, 0xFF, 0xFF, 0xFF}, "read request for 4294967295"},
                      BadStream{"SecondOpen", true, {0x0B, 0x0A, 0, 0, 0}, "open message 0x0B again"},
                      BadStream{"NoOpenFirst", false, {0x01, 0x01, 0, 0, 0, 0xAA}, "expected the open message"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
