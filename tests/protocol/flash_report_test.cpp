// The flash report's read pattern in both transport modes. The protocol
// code's port reads are observed through link-time wrappers (see
// CMakeLists.txt); over the bridge the read requests are also seen on the wire.
#include <gtest/gtest.h>

#include <mutex>

#include "platform/clock.h"
#include "protocol/da_connect.h"
#include "protocol/scripted_phone.h"

using namespace ptest;
using namespace std::chrono_literals;

namespace {
// A bridge slot away from the one most tests use, so that the bridge tests of
// other build trees on this machine rarely meet it.
constexpr uint32_t kBridgePort = 55;

std::mutex g_readsMutex;
std::vector<std::string> g_reads;
void Note(std::string what) {
  std::lock_guard<std::mutex> lock(g_readsMutex);
  g_reads.push_back(std::move(what));
}
}  // namespace

// The port reads of the protocol code, under their linker names.
extern "C" {
int32_t __real__Z8PortReadlPvj(PortHandle, void*, uint32_t);
int32_t __real__Z10PortReadU8lPh(PortHandle, uint8_t*);
int32_t __real__Z11PortReadU16lPt(PortHandle, uint16_t*);
int32_t __real__Z11PortReadU32lPj(PortHandle, uint32_t*);

int32_t __wrap__Z8PortReadlPvj(PortHandle h, void* b, uint32_t n) {
  Note("raw" + std::to_string(n));
  return __real__Z8PortReadlPvj(h, b, n);
}
int32_t __wrap__Z10PortReadU8lPh(PortHandle h, uint8_t* v) {
  Note("u8");
  return __real__Z10PortReadU8lPh(h, v);
}
int32_t __wrap__Z11PortReadU16lPt(PortHandle h, uint16_t* v) {
  Note("u16");
  return __real__Z11PortReadU16lPt(h, v);
}
int32_t __wrap__Z11PortReadU32lPj(PortHandle h, uint32_t* v) {
  Note("u32");
  return __real__Z11PortReadU32lPj(h, v);
}
}

namespace {

// The flash report as the agent sends it, then the reads up to the SOC check.
std::vector<std::string> ExpectedTail(bool serial) {
  std::vector<std::string> r = {"u32", "raw2", "u16", "u32", "u16", "u16", "u16", "u16", "u32", "u32",  // 28
                                "u32", "u8",   "u16", "u32", "u16", "u16", "u16", "u16",                // 19
                                "u16", "u16",  "u16", "u16", "u16", "u16", "u16", "raw2",               // 16
                                "u32", "u32"};                                                          // 8
  r.insert(r.end(), {"u32", serial ? "raw2" : "raw4", "u32"});
  if (serial) {
    for (int i = 0; i < 22; ++i) r.push_back("raw2");
  } else {
    r.push_back("raw42");
  }
  size_t bytes = 0;
  for (const auto& s : r) bytes += s == "u8" ? 1 : s == "u16" ? 2 : s == "u32" ? 4 : std::stoul(s.substr(3));
  EXPECT_EQ(bytes, 125u);
  r.insert(r.end(), {"u8", "u8", "u32", "u32", "u8"});  // scan, ACK, status, boot style, SOC check
  return r;
}

std::vector<std::string> Tail(size_t n) {
  std::lock_guard<std::mutex> lock(g_readsMutex);
  if (g_reads.size() < n) return g_reads;
  return std::vector<std::string>(g_reads.end() - static_cast<long>(n), g_reads.end());
}

class FlashReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetPauseScale(0);
    RecordStatus();
    std::lock_guard<std::mutex> lock(g_readsMutex);
    g_reads.clear();
  }
  Tables tables;
  ImageSlot t1 = tables.s1(), t2 = tables.s2();

  int32_t Connect(Session& s, const ConnectScript& script, uint32_t port = kPort) {
    s.Play([&](PhoneLine& line) {
      PlayDaConnect(line, script, static_cast<uint32_t>(tables.t1.size()), static_cast<uint32_t>(tables.t2.size()));
    });
    const int32_t r = DaConnect(s.Handle(), &t1, &t2, 1, port);
    s.Finish();
    return r;
  }
};

}  // namespace

TEST_F(FlashReportTest, SerialModeReadsTheLastFiftyBytesAsTwoFourAnd22TimesTwo) {
  auto s = SerialSession();
  ASSERT_EQ(Connect(*s, {}), 0);
  const auto expected = ExpectedTail(true);
  EXPECT_EQ(Tail(expected.size()), expected);
}

TEST_F(FlashReportTest, BridgeModeAsksTheBridgeForFourFourAnd42Bytes) {
  auto bridge = zkmtest::OpenBridgeLine(kBridgePort);
  zkmtest::BridgeLine* line = bridge.get();
  Session s(std::move(bridge));
  PortSetTimeouts(s.Handle(), 2000, 2000);
  ASSERT_EQ(Connect(s, {}, kBridgePort), 0);
  const auto expected = ExpectedTail(false);
  EXPECT_EQ(Tail(expected.size()), expected);
  // Each read of the report is one request when the bytes are there.
  const std::vector<uint32_t> requests = line->ReadRequests();
  ASSERT_GE(requests.size(), 9u);
  EXPECT_EQ(std::vector<uint32_t>(requests.end() - 9, requests.end()),
            (std::vector<uint32_t>{4, 4, 4, 42, 1, 1, 4, 4, 1}));
}

TEST_F(FlashReportTest, BridgeGoneWhileWaitingForTheAckEndsWith4004WithinASecond) {
  Session s(zkmtest::OpenBridgeLine(kBridgePort));
  PortSetTimeouts(s.Handle(), 100, 2000);
  ConnectScript script;
  script.hangupAtAck = true;  // the phone drops the line 300 ms into the wait
  std::chrono::milliseconds took{};
  EXPECT_EQ(Timed([&] { return Connect(s, script, kBridgePort); }, &took), 4004);
  EXPECT_LT(took, 1300ms);
  EXPECT_EQ(RecordedStatus().back(), (Status{4, 90, "Wait for ACK"}));
}
