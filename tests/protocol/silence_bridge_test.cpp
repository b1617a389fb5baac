// The bound on silence over the TCP bridge, where a read has no limit of its
// own until the Boot ROM stage sets its timeouts: a phone that never answers
// the handshake ends it with 2005 at the bound, and the bridge sees no more
// of it than before: the first handshake byte and one request for its answer.
#include <gtest/gtest.h>

#include "include/zkm410_results.h"
#include "platform/clock.h"
#include "protocol/brom.h"
#include "protocol/da_wire.h"
#include "protocol/scripted_phone.h"

using namespace ptest;
using namespace std::chrono_literals;

namespace {
constexpr uint32_t kBridgePort = 54;
constexpr auto kBound = std::chrono::milliseconds(wire::kMinSilenceBoundMs);
constexpr auto kSlack = 2500ms;
constexpr auto kBoundAtLeast = kBound - 1ms;  // whole tick-count milliseconds, seen on another clock
}  // namespace

TEST(SilenceOverTheBridge, AHandshakeWithASilentBootRomEndsWith2005AndAsksTheBridgeOnce) {
  const int previous = platform::SetPauseScale(0);
  auto line = zkmtest::OpenBridgeLine(kBridgePort);
  std::chrono::milliseconds took{};
  EXPECT_EQ(Timed([&] { return BromStart(line->Handle()); }, &took), BROM_HANDSHAKE_FAILED);
  EXPECT_GE(took, kBoundAtLeast);
  EXPECT_LT(took, kBound + kSlack);
  // Frames arrive in order: once the marker is seen, so is all that came before.
  const uint8_t marker[7] = {};
  ASSERT_EQ(PortWrite(line->Handle(), marker, sizeof marker), PORT_OK);
  ASSERT_TRUE(line->WaitForWriteFrame(sizeof marker));
  EXPECT_EQ(line->ReadRequests(), (std::vector<uint32_t>{1}));
  EXPECT_EQ(line->WriteFrames(), (std::vector<uint32_t>{1, sizeof marker}));
  EXPECT_EQ(line->Read(1, 1000), (zkmtest::Bytes{0xA0}));
  platform::SetPauseScale(previous);
}
