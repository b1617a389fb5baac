// The flash report's read pattern in both transport modes, over the line in
// memory: it records the size of every read the protocol code makes.
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "protocol/da_connect.h"
#include "protocol/scripted_phone.h"
#include "support/memory_phone_line.h"

using namespace ptest;

namespace {

// The flash report as the agent sends it, then the reads up to the SOC check.
std::vector<uint32_t> ExpectedReads(bool serial) {
  std::vector<uint32_t> r = {4, 2, 2, 4, 2, 2, 2, 2, 4, 4,  // 28
                             4, 1, 2, 4, 2, 2, 2, 2,        // 19
                             2, 2, 2, 2, 2, 2, 2, 2,        // 16
                             4, 4};                         // 8
  r.insert(r.end(), {4, serial ? 2u : 4u, 4});
  if (serial) {
    r.insert(r.end(), 22, 2);
  } else {
    r.push_back(42);
  }
  size_t bytes = 0;
  for (uint32_t n : r) bytes += n;
  EXPECT_EQ(bytes, 125u);
  r.insert(r.end(), {1, 1, 4, 4, 1});  // scan, ACK, status, boot style, SOC check
  return r;
}

std::vector<uint32_t> Tail(const std::vector<uint32_t>& reads, size_t n) {
  if (reads.size() < n) return reads;
  return std::vector<uint32_t>(reads.end() - static_cast<long>(n), reads.end());
}

class FlashReportTest : public ::testing::TestWithParam<int32_t> {};

TEST_P(FlashReportTest, ReadsTheReportInTheTransportsPattern) {
  platform::SetPauseScale(0);
  RecordStatus();
  const bool serial = GetParam() == kSerialMode;
  SetTransportMode(GetParam());
  auto memory = zkmtest::OpenMemoryLine(kPort);
  zkmtest::MemoryPhoneLine* line = memory.get();
  Session s(std::move(memory));
  PortSetTimeouts(s.Handle(), 2000, 2000);
  Tables tables;
  const ImageSlot t1 = tables.s1(), t2 = tables.s2();
  s.Play([&](PhoneLine& l) {
    PlayDaConnect(l, {}, static_cast<uint32_t>(tables.t1.size()), static_cast<uint32_t>(tables.t2.size()));
  });
  ASSERT_EQ(DaConnect(s.Handle(), &t1, &t2, 1, kPort), 0);
  s.Finish();
  const std::vector<uint32_t> expected = ExpectedReads(serial);
  EXPECT_EQ(Tail(line->Reads(), expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(Modes, FlashReportTest, ::testing::Values(kSerialMode, kBridgeMode),
                         [](const auto& info) { return info.param == kSerialMode ? "Serial" : "Bridge"; });

}  // namespace
