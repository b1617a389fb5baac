// The bound on silence: a wait that repeats reads until a byte arrives ends
// with its step's failure once nothing at all has arrived for the bound
// (60 s at real time, following the pause scale, never under 5 s), while a
// line that keeps sending something is waited on as before.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>

#include "base/failure_note.h"
#include "include/zkm410_results.h"
#include "platform/clock.h"
#include "protocol/brom.h"
#include "protocol/da_connect.h"
#include "protocol/da_wire.h"
#include "protocol/scripted_phone.h"

using namespace ptest;
using namespace std::chrono_literals;

namespace {

// The bound at pause scale 0, and what a wait may take beyond it: the read
// under way when the bound runs out, plus a loaded machine.
constexpr auto kBound = std::chrono::milliseconds(wire::kMinSilenceBoundMs);
constexpr auto kSlack = 2500ms;
// The bound counts whole milliseconds of the tick count, which a wait
// measured on another clock may see as up to a millisecond less.
constexpr auto kBoundAtLeast = kBound - 1ms;

class Silence : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = platform::SetPauseScale(0); }
  void TearDown() override {
    quit_.store(true);
    platform::SetPauseScale(previous_);
  }
  // A phone that stays on the line, saying nothing, until the test is done.
  void StayOnTheLine(PhoneLine&) {
    for (int i = 0; i < 200 && !quit_.load(); ++i) std::this_thread::sleep_for(50ms);
  }
  // The call under test has returned: the phone may go.
  void LetThePhoneGo() { quit_.store(true); }
  std::atomic<bool> quit_{false};
  int previous_ = 100;
};

TEST(StageBound, FollowsThePauseScaleWithAHigherFloor) {
  const int previous = platform::SetPauseScale(100);
  for (const auto& [scale, boundMs] : {std::pair{0, 20000u}, {10, 20000u}, {50, 30000u}, {100, 60000u}}) {
    platform::SetPauseScale(scale);
    EXPECT_EQ(wire::StageBoundMs(), boundMs) << "pause scale " << scale;
  }
  platform::SetPauseScale(previous);
}

TEST(SilenceBound, FollowsThePauseScaleWithAFloor) {
  const int previous = platform::SetPauseScale(100);
  struct Case {
    int scale;
    uint32_t boundMs;
  };
  for (const Case c :
       {Case{0, 5000}, Case{1, 5000}, Case{10, 6000}, Case{50, 30000}, Case{100, 60000}, Case{300, 180000}}) {
    platform::SetPauseScale(c.scale);
    EXPECT_EQ(wire::SilenceBoundMs(), c.boundMs) << "pause scale " << c.scale;
  }
  platform::SetPauseScale(previous);
}

TEST_F(Silence, AWaitForAByteEndsOnceNothingArrivedForTheBound) {
  auto s = SerialSession(20);  // a silent line answers PORT_TIMEOUT every 20 ms
  s->Play([&](PhoneLine& line) { StayOnTheLine(line); });
  std::chrono::milliseconds took{};
  uint8_t b = 0;
  EXPECT_FALSE(Timed([&] { return wire::WaitByte(s->Handle(), &b, "byte"); }, &took));
  EXPECT_GE(took, kBoundAtLeast);
  EXPECT_LT(took, kBound + kSlack);
  uint16_t v = 0;
  EXPECT_FALSE(Timed([&] { return wire::WaitU16(s->Handle(), &v, "value"); }, &took));
  EXPECT_GE(took, kBoundAtLeast);
  EXPECT_LT(took, kBound + kSlack);
  LetThePhoneGo();
}

TEST_F(Silence, AHandshakeWithASilentBootRomEndsWith2005) {
  auto s = SerialSession(20);
  s->Play([&](PhoneLine& line) { StayOnTheLine(line); });
  std::chrono::milliseconds took{};
  EXPECT_EQ(Timed([&] { return BromStart(s->Handle()); }, &took), BROM_HANDSHAKE_FAILED);
  EXPECT_EQ(RowInfo(note::Row()).name, std::string("BROM_HANDSHAKE_SILENT")) << note::Detail();
  EXPECT_NE(std::string(note::Detail()).find("silent for 5 s"), std::string::npos) << note::Detail();
  EXPECT_GE(took, kBoundAtLeast);
  EXPECT_LT(took, kBound + kSlack);
  LetThePhoneGo();
}

TEST_F(Silence, AHandshakeThatHearsWrongBytesKeepsGoingPastTheBound) {
  // A wrong answer every 2 s for longer than the bound: each one restarts the
  // handshake and the silence; then the Boot ROM answers.
  auto s = SerialSession(1000);
  s->Play([&](PhoneLine& line) {
    const auto until = std::chrono::steady_clock::now() + kBound + 2s;
    while (std::chrono::steady_clock::now() < until && !quit_.load()) {
      std::this_thread::sleep_for(2s);
      line.Read(4096, 0);  // drop the handshake bytes sent meanwhile
      line.Write({0x00});
    }
    // Answer the byte the host sent last (the one it waits on) with its
    // complement, as the Boot ROM does.
    while (!quit_.load()) {
      Bytes b = line.Read(1, 200);
      if (b.empty()) continue;
      const Bytes more = line.Read(4096, 20);
      const uint8_t last = more.empty() ? b[0] : more.back();
      line.Write({static_cast<uint8_t>(~last)});
    }
  });
  std::chrono::milliseconds took{};
  EXPECT_EQ(Timed([&] { return BromStart(s->Handle()); }, &took), 0);
  EXPECT_GT(took, kBound) << "the wrong bytes kept the handshake going";
  LetThePhoneGo();
}

// Wrong bytes restart the handshake and the silence, but not the stage bound:
// a line that keeps bringing them ends the handshake at that bound.
TEST_F(Silence, AHandshakeThatOnlyHearsWrongBytesEndsAtTheStageBound) {
  constexpr auto kStageBound = std::chrono::milliseconds(wire::kMinStageBoundMs);
  auto s = SerialSession(1000);
  s->Play([&](PhoneLine& line) {
    while (!quit_.load()) {
      for (int i = 0; i < 20 && !quit_.load(); ++i) std::this_thread::sleep_for(100ms);
      line.Read(4096, 0);
      line.Write({0x00});
    }
  });
  std::chrono::milliseconds took{};
  EXPECT_EQ(Timed([&] { return BromStart(s->Handle()); }, &took), BROM_HANDSHAKE_FAILED);
  EXPECT_EQ(RowInfo(note::Row()).name, std::string("BROM_HANDSHAKE_NO_SYNC")) << note::Detail();
  EXPECT_NE(std::string(note::Detail()).find("within 20 s"), std::string::npos) << note::Detail();
  EXPECT_GE(took, kStageBound - 1ms);
  EXPECT_LT(took, kStageBound + kSlack);
  LetThePhoneGo();
}

TEST_F(Silence, TheAgentsReadyPollEndsAtTheBoundNotAfterFiftyReadTimeouts) {
  auto s = SerialSession(1000);  // 50 attempts would take 50 s
  s->Play([&](PhoneLine& line) { StayOnTheLine(line); });
  const ImageSlot none{};
  std::chrono::milliseconds took{};
  EXPECT_EQ(Timed([&] { return DaConnect(s->Handle(), &none, &none, 0, kPort); }, &took), DA_CONNECT_FAILED);
  EXPECT_GE(took, kBoundAtLeast);
  EXPECT_LT(took, kBound + kSlack);
  LetThePhoneGo();
}

}  // namespace
