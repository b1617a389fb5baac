// The simulated phone against a scripted host on the TCP bridge.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "scripted_host.h"
#include "sim/phone_sim.h"
#include "support/loopback.h"

namespace {

using simtest::BridgeHost;
using simtest::Bytes;
using simtest::Cat;
using simtest::U16;
using simtest::U32;
using Clock = std::chrono::steady_clock;

// High port indexes: the low ones are the usual choice of other tests on a
// shared machine.
constexpr uint32_t kPort = 15;

zkmsim::PhoneConfig Config(zkmsim::Delivery delivery = zkmsim::Delivery::Eager) {
  zkmsim::PhoneConfig c;
  c.portIndex = kPort;
  c.bridgeHost = zkmtest::TestLoopback();
  c.delivery = delivery;
  c.replugDelayMs = 300;
  return c;
}

zkmsim::PhoneVerdict Verdict(zkmsim::PhoneSimulator& sim) {
  zkmsim::PhoneVerdict v;
  EXPECT_TRUE(sim.WaitVerdict(v, 5000)) << "no verdict";
  return v;
}

std::string Problems(const zkmsim::PhoneVerdict& v) {
  std::string s;
  for (const auto& p : v.problems) s += p + "\n";
  return s;
}

void Watchdog(BridgeHost& h) { EXPECT_EQ(h.Exchange(Cat({{0xDB}, U16(64)}), 1), Bytes{0x5A}); }

TEST(PhoneSim, HandshakeAnswersComplementsAndStartsOverOnAnyOtherByte) {
  BridgeHost host(kPort);
  zkmsim::PhoneSimulator sim(Config());
  sim.Start(1);
  ASSERT_TRUE(host.Accept());
  EXPECT_EQ(host.OpenAnswer().size(), 4u);
  EXPECT_EQ(host.Exchange({0xA0}, 1), Bytes{0x5F});
  EXPECT_EQ(host.Exchange({0x0A}, 1), Bytes{0xF5});
  EXPECT_EQ(host.Exchange({0x33}, 1), Bytes{0x33}) << "out of sequence: no complement";
  EXPECT_EQ(host.Exchange({0x50}, 1), Bytes{0x50}) << "the sequence started over";
  // A restart after three good answers is taken up at once.
  for (uint8_t b : {0xA0, 0x0A, 0x50}) EXPECT_EQ(host.Exchange({b}, 1), Bytes{uint8_t(~b)});
  for (uint8_t b : {0xA0, 0x0A, 0x50, 0x05}) EXPECT_EQ(host.Exchange({b}, 1), Bytes{uint8_t(~b)});
  // Now in command mode: a 16-bit write is echoed item by item.
  EXPECT_EQ(host.Exchange({0xA1}, 1), Bytes{0xA1});
  EXPECT_EQ(host.Exchange(U32(0x801E0000), 4), U32(0x801E0000));
  EXPECT_EQ(host.Exchange(U32(1), 4), U32(1));
  EXPECT_EQ(host.Exchange(U16(0x2200), 2), U16(0x2200));
  EXPECT_EQ(host.Exchange({0xFE}, 1).size(), 1u) << "0xFE gets one byte";
  host.Close();
  const auto v = Verdict(sim);
  EXPECT_FALSE(v.downloadCompleted);
  EXPECT_EQ(v.lastStage, "brom");
}

TEST(PhoneSim, JumpWithoutCheckedStagesDoesNotStartTheAgent) {
  BridgeHost host(kPort);
  zkmsim::PhoneSimulator sim(Config());
  sim.Start(1);
  ASSERT_TRUE(host.Accept());
  for (uint8_t b : {0xA0, 0x0A, 0x50, 0x05}) host.Exchange({b}, 1);
  EXPECT_EQ(host.Exchange({0xA8}, 1), Bytes{0xA8});
  EXPECT_EQ(host.Exchange(U32(0x40005000), 4), U32(0x40005000));
  EXPECT_TRUE(host.Read(1, 300).empty()) << "no agent ready byte";
  host.Close();
  const auto v = Verdict(sim);
  EXPECT_EQ(v.lastStage, "brom");
  ASSERT_FALSE(v.problems.empty());
  EXPECT_NE(v.problems[0].find("without both agent stages"), std::string::npos) << Problems(v);
}

// The agent's NAND commands, with a refused block and a packet asked for again.
TEST(PhoneSim, AgentCommandsWithRefusedBlockAndResentPacket) {
  BridgeHost host(kPort);
  auto config = Config();
  config.faults.refusedBlocks = {7};
  config.faults.resendEveryPacket = 1;  // every first send of a packet
  zkmsim::PhoneSimulator sim(config);
  sim.Start(1);
  ASSERT_TRUE(host.Accept());
  simtest::BootToAgent(host);
  simtest::ConnectToAgent(host);

  // Erase: 5A 5A, a progress status, the final status 0, then 5A.
  host.Send(Cat({{0xD4, 1, 1, 0}, U32(5 * 16384), U32(2 * 16384)}));
  EXPECT_EQ(host.Read(2 + 4 + 4 + 1), Cat({{0x5A, 0x5A}, U32(7), U32(2 * 16384), {0x69}}));
  EXPECT_EQ(host.Read(4), U32(0)) << "erase done";
  host.Read(1);
  EXPECT_EQ(host.Exchange({0x5A}, 1), Bytes{0x5A});

  // A refused block: 0x00 and the code 3044, no data.
  EXPECT_EQ(host.Exchange(Cat({{0xBD}, U32(7), U32(512), U32(16), U32(32)}), 5), Cat({{0x00}, U32(3044)}));

  // A whole block: one 16896-byte packet, asked for again once, then the XOR
  // of the page data's little-endian words.
  Bytes packet(16896);
  uint16_t x = 0;
  for (size_t p = 0; p < 32; ++p)
    for (size_t i = 0; i < 528; ++i) packet[p * 528 + i] = static_cast<uint8_t>(p * 31 + i * 3 + (i >= 512 ? 0x80 : 0));
  for (size_t p = 0; p < 32; ++p)
    for (size_t i = 0; i < 512; i += 2)
      x ^= static_cast<uint16_t>(packet[p * 528 + i] | (packet[p * 528 + i + 1] << 8));
  EXPECT_EQ(host.Exchange(Cat({{0xBD}, U32(8), U32(512), U32(16), U32(32)}), 1), Bytes{0x5A});
  EXPECT_EQ(host.Exchange(Cat({{0x5A}, packet}), 1), Bytes{0x00}) << "asked for again";
  EXPECT_EQ(host.Exchange(Cat({{0x5A}, packet}), 1), Bytes{0x69});
  EXPECT_EQ(host.Read(2), U16(x));

  // Listed pages: index, packet, 16-bit answer, closing 0x5A.
  EXPECT_EQ(host.Exchange(Cat({{0xC0}, U32(9), U32(1), U32(512), U32(16), U32(32)}), 1), Bytes{0x5A});
  host.Send(U32(5));
  EXPECT_EQ(host.Exchange(Cat({{0x5A}, Bytes(528, 0x11)}), 1), Bytes{0x00});
  EXPECT_EQ(host.Exchange(Cat({{0x5A}, Bytes(528, 0x11)}), 1), Bytes{0x69});
  EXPECT_EQ(host.Read(2).size(), 2u);
  host.Send({0x5A});

  Watchdog(host);
  EXPECT_TRUE(host.PeerClosed(2000)) << "the phone resets after the watchdog command";
  const auto v = Verdict(sim);
  EXPECT_TRUE(v.downloadCompleted);
  EXPECT_TRUE(v.good) << Problems(v);
  EXPECT_EQ(v.lastStage, "watchdog");
}

struct AgentFault {
  const char* name;
  bool wrongVersion, wrongChip;
  Bytes announce;
};

void PrintTo(const AgentFault& f, std::ostream* os) { *os << f.name; }

class AgentFaults : public ::testing::TestWithParam<AgentFault> {};

TEST_P(AgentFaults, AnnounceShowsTheFault) {
  BridgeHost host(kPort);
  auto config = Config();
  config.faults.wrongVersion = GetParam().wrongVersion;
  config.faults.wrongChip = GetParam().wrongChip;
  zkmsim::PhoneSimulator sim(config);
  sim.Start(1);
  ASSERT_TRUE(host.Accept());
  simtest::BootToAgent(host);
  EXPECT_EQ(host.Read(4), GetParam().announce);
  host.Close();  // the host gives up
  const auto v = Verdict(sim);
  EXPECT_FALSE(v.good);
  EXPECT_EQ(v.lastStage, "da-connect");
}

INSTANTIATE_TEST_SUITE_P(Announce, AgentFaults,
                         ::testing::Values(AgentFault{"Version", true, false, {0xC0, 0x03, 0x01, 0x85}},
                                           AgentFault{"Chip", false, true, {0xC0, 0x03, 0x02, 0x86}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PhoneSim, FirstTableStopsEarlyWhenConfigured) {
  BridgeHost host(kPort);
  auto config = Config();
  config.stopTable1After = 2;
  zkmsim::PhoneSimulator sim(config);
  sim.Start(1);
  ASSERT_TRUE(host.Accept());
  simtest::BootToAgent(host);
  EXPECT_EQ(host.Read(4), (Bytes{0xC0, 0x03, 0x02, 0x85}));
  host.Send(Cat({{0xA5, 0xFF, 0x80, 0x00, 0x08, 0x00}, U32(0x7007FFFF), {0x02}, U32(246)}));
  EXPECT_EQ(host.Read(1), Bytes{0x5A});
  EXPECT_EQ(host.Exchange(Bytes(36, 1), 1), Bytes{0x69});
  EXPECT_EQ(host.Exchange(Bytes(36, 2), 1), Bytes{0x5A}) << "enough records";
  EXPECT_EQ(host.Read(1), Bytes{0x5A}) << "NAND detection follows at once";
  host.Close();
  Verdict(sim);
}

// OnRequest: bytes go out only against an open read request; a request left
// open (the plug-in's read timed out) still brings the next bytes.
TEST(PhoneSim, OnRequestDeliversOnlyWhatIsAskedFor) {
  BridgeHost host(kPort);
  zkmsim::PhoneSimulator sim(Config(zkmsim::Delivery::OnRequest));
  sim.Start(1);
  ASSERT_TRUE(host.Accept());
  host.Send({0xA0});
  EXPECT_TRUE(host.Recv(1, 300).empty()) << "nothing without a request";
  host.Request(1);
  EXPECT_EQ(host.Recv(1), Bytes{0x5F});
  host.Request(4);  // stays open: only one byte will come for it now
  host.Send({0x0A});
  EXPECT_EQ(host.Recv(1), Bytes{0xF5});
  host.Send({0x50});
  host.Send({0x05});
  EXPECT_EQ(host.Recv(2), (Bytes{0xAF, 0xFA})) << "the open request carries them";
  host.Send({0xA1});
  EXPECT_EQ(host.Recv(1), Bytes{0xA1}) << "the last byte of the open request";
  host.Send(U32(0x801E0000));
  EXPECT_TRUE(host.Recv(1, 300).empty()) << "the request is used up";
  host.Request(3);
  EXPECT_EQ(host.Recv(4, 300), (Bytes{0x80, 0x1E, 0x00})) << "three of the four echo bytes";
  host.Close();
  Verdict(sim);
}

TEST(PhoneSim, EagerDeliveryNeedsNoRequest) {
  BridgeHost host(kPort);
  zkmsim::PhoneSimulator sim(Config());
  sim.Start(1);
  ASSERT_TRUE(host.Accept());
  host.Send({0xA0, 0x0A});
  EXPECT_EQ(host.Recv(2), (Bytes{0x5F, 0xF5}));
  host.Close();
  Verdict(sim);
}

TEST(PhoneSim, SilentAgentKeepsTheLineButAnswersNothing) {
  BridgeHost host(kPort);
  auto config = Config();
  config.faults.silentAtStage = "erase";
  zkmsim::PhoneSimulator sim(config);
  sim.Start(1);
  ASSERT_TRUE(host.Accept());
  simtest::BootToAgent(host);
  simtest::ConnectToAgent(host);
  host.Send(Cat({{0xD4, 1, 1, 0}, U32(0), U32(16384)}));
  EXPECT_TRUE(host.Read(1, 500).empty());
  EXPECT_FALSE(host.PeerClosed(200)) << "a silent phone stays connected";
  host.Close();
  const auto v = Verdict(sim);
  EXPECT_FALSE(v.downloadCompleted);
  EXPECT_EQ(v.lastStage, "erase");
}

TEST(PhoneSim, DropAfterTheKthByteCountsBothDirections) {
  BridgeHost host(kPort);
  auto config = Config();
  config.faults.dropAfterByte = 5;  // A0 5F 0A F5 50 | AF never comes
  zkmsim::PhoneSimulator sim(config);
  sim.Start(1);
  ASSERT_TRUE(host.Accept());
  EXPECT_EQ(host.Exchange({0xA0}, 1), Bytes{0x5F});
  EXPECT_EQ(host.Exchange({0x0A}, 1), Bytes{0xF5});
  host.Send({0x50});
  EXPECT_TRUE(host.PeerClosed(2000));
  const auto v = Verdict(sim);
  EXPECT_FALSE(v.downloadCompleted);
  ASSERT_FALSE(v.problems.empty());
  EXPECT_NE(Problems(v).find("after 5 bytes"), std::string::npos) << Problems(v);
}

// A connection closed before any protocol byte is the plug-in's check that
// the phone is still there: the phone unplugs and comes back after the delay.
// After the watchdog command it resets and the next phone comes the same way.
TEST(PhoneSim, ProbeAndResetBothUnplugForTheReplugDelay) {
  BridgeHost host(kPort);
  auto config = Config();
  config.replugDelayMs = 600;
  zkmsim::PhoneSimulator sim(config);
  sim.Start(2);
  ASSERT_TRUE(host.Accept());
  host.Close();  // the probe
  auto t0 = Clock::now();
  ASSERT_TRUE(host.Accept());
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(550));
  simtest::BootToAgent(host);
  simtest::ConnectToAgent(host);
  Watchdog(host);
  EXPECT_TRUE(host.PeerClosed(2000));
  t0 = Clock::now();
  host.Close();
  const auto first = Verdict(sim);
  EXPECT_EQ(first.phoneNumber, 1u);
  EXPECT_TRUE(first.good) << Problems(first);
  ASSERT_TRUE(host.Accept());
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(550));
  EXPECT_EQ(host.Exchange({0xA0}, 1), Bytes{0x5F}) << "a fresh Boot ROM";
  host.Close();
  EXPECT_EQ(Verdict(sim).phoneNumber, 2u);
}

// A recorded transcript replayed as the phone: the same host passes, a host
// that sends one different byte is caught.
TEST(PhoneSim, ReplayedTranscriptChecksTheHostsBytes) {
  const std::string path = ::testing::TempDir() + "/sim-replay-" + std::to_string(::getpid()) + ".txt";
  auto script = [](BridgeHost& h, uint16_t watchdogValue) {
    simtest::BootToAgent(h);
    simtest::ConnectToAgent(h);
    EXPECT_EQ(h.Exchange(Cat({{0xDB}, U16(watchdogValue)}), 1), Bytes{0x5A});
    h.PeerClosed(2000);
    h.Close();
  };
  {
    BridgeHost host(kPort);
    auto config = Config();
    config.transcriptPath = path;
    zkmsim::PhoneSimulator sim(config);
    sim.Start(1);
    ASSERT_TRUE(host.Accept());
    script(host, 64);
    ASSERT_TRUE(Verdict(sim).good);
  }
  std::ifstream in(path);
  std::string firstLine;
  std::getline(in, firstLine);
  std::getline(in, firstLine);
  EXPECT_EQ(firstLine.substr(firstLine.find(' ')), " H handshake a0");

  for (uint16_t value : {64, 65}) {
    BridgeHost host(kPort);
    auto config = Config();
    config.replayPath = path;
    zkmsim::PhoneSimulator sim(config);
    sim.Start(1);
    ASSERT_TRUE(host.Accept());
    script(host, value);
    const auto v = Verdict(sim);
    EXPECT_TRUE(v.downloadCompleted);
    if (value == 64) {
      EXPECT_TRUE(v.good) << Problems(v);
    } else {
      ASSERT_EQ(v.problems.size(), 1u) << Problems(v);
      EXPECT_NE(v.problems[0].find("(watchdog): byte 1 was 0x41, recorded 0x40"), std::string::npos) << v.problems[0];
    }
  }
  std::remove(path.c_str());
}

}  // namespace
