// The plug-in's own bridge transport (PortOpen, PortWrite, PortRead ...) on
// one side of zkm-bridge, a pty as the phone's device on the other: the way
// the download job waits for a phone, reads split by the line, the pending
// request after a timed-out read, and an unplugged phone.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bridge/bridge_harness.h"
#include "platform/net.h"
#include "transport/port.h"

using bridgetest::Bytes;

namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

TEST(BridgeWithPluginTransport, ProbeThenPhoneThenUnplug) {
  SetTransportMode(kBridgeMode);
  ASSERT_TRUE(platform::SetListenAddress(bridgetest::TestLoopback().c_str()));
  BridgeSlotInit(41);
  bridgetest::TempDir dir;
  bridgetest::FakeDevice device(dir.File("ttyCOM41"));
  bridgetest::BridgeProcess bridge({"--host", bridgetest::TestLoopback(), "--link", dir.File("ttyCOM41") + "=41"});

  // The job's first look: the port is there (the bridge connects), it closes it again.
  PortHandle h = kNoPort;
  ASSERT_EQ(PortOpen(&h, 19200, 41), PORT_OK) << bridge.Log();
  PortClose(&h);
  // The same phone is still plugged: the bridge stays away, the open fails.
  h = kNoPort;
  EXPECT_EQ(PortOpen(&h, 19200, 41), PORT_ERROR);
  PortClose(&h);

  // The next phone: its device goes and comes back.
  device.Unplug();
  device.Plug();
  int32_t opened = PORT_ERROR;
  for (int attempt = 0; attempt < 5 && opened != PORT_OK; ++attempt) {
    h = kNoPort;
    opened = PortOpen(&h, 19200, 41);
    if (opened != PORT_OK) PortClose(&h);
  }
  ASSERT_EQ(opened, PORT_OK) << bridge.Log();

  ASSERT_EQ(PortWriteU32(h, 0x40005000), PORT_OK);
  EXPECT_EQ(device.Read(4), (Bytes{0x40, 0x00, 0x50, 0x00}));

  // Bytes that come in pieces make one read.
  std::thread phone([&] {
    device.Write({0x12});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    device.Write({0x34, 0x56, 0x78});
  });
  uint32_t value = 0;
  EXPECT_EQ(PortReadU32(h, &value), PORT_OK);
  EXPECT_EQ(value, 0x12345678u);
  phone.join();

  // A read that times out leaves its request open at the bridge; the next
  // read sends none and is served by it.
  ASSERT_EQ(PortSetTimeouts(h, 300, 300), PORT_OK);
  uint8_t byte = 0;
  EXPECT_EQ(PortReadU8(h, &byte), PORT_TIMEOUT);
  device.Write({0x5A});
  EXPECT_EQ(PortReadU8(h, &byte), PORT_OK);
  EXPECT_EQ(byte, 0x5A);

  // An unplugged phone ends a waiting read with an error, not a timeout.
  ASSERT_EQ(PortSetTimeouts(h, 5000, 5000), PORT_OK);
  std::thread unplug([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    device.Unplug();
  });
  const auto start = Clock::now();
  EXPECT_EQ(PortReadU8(h, &byte), PORT_ERROR);
  EXPECT_LT(MsSince(start), 2000);
  unplug.join();
  PortClose(&h);
  EXPECT_TRUE(bridge.WaitLog("disconnected from the plug-in")) << bridge.Log();
  EXPECT_EQ(bridge.Stop(), 0);
  BridgeSlotReset(41);
}

}  // namespace
