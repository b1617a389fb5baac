// The NAND block commands against a scripted agent on a real serial line.
#include <gtest/gtest.h>

#include "base/failure_note.h"

#include "host_call.h"
#include "platform/clock.h"
#include "protocol/block_commands.h"
#include "support/phone_line.h"

using nandtest::HostCall;
using zkmtest::Bytes;

namespace {

// Builds the bytes the host should send: the opcode, then each argument high byte first, so 77
// becomes 00 00 00 4D. Four arguments make the 17 bytes of a write-block command and five make the
// 21 of a write-pages command.
Bytes Command(uint8_t op, std::initializer_list<uint32_t> args) {
  Bytes b{op};
  for (uint32_t a : args)
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(a >> s));
  return b;
}

// One block's page data and spare bytes, patterned so that every page and
// every spare area differ.
struct Block {
  Block(uint32_t pageSize, uint32_t spareSize, uint32_t pages) : pageSize(pageSize), spareSize(spareSize) {
    data.resize(size_t{pageSize} * pages);
    spare.resize(size_t{spareSize} * pages);
    // For these page sizes i * 7 repeats from page to page modulo 256, so i / pageSize is what
    // tells pages apart: with 512-byte pages, page 0 starts with 0 and page 1 with 1.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / pageSize);
    for (size_t i = 0; i < spare.size(); ++i) spare[i] = static_cast<uint8_t>(0x80 + i + i / spareSize);
    // XOR of the page data as little-endian 16-bit words. Spare bytes stay out of it, although
    // they travel in the same packets.
    for (size_t i = 0; i + 1 < data.size(); i += 2) checksum ^= static_cast<uint16_t>(data[i] | (data[i + 1] << 8));
  }
  // 0x5A and the pages first..first+count-1, each data then spare.
  Bytes Packet(uint32_t first, uint32_t count) const {
    Bytes p{0x5A};
    // The range must lie within the block's pages, as nothing here checks first + count against
    // the vectors' sizes.
    for (uint32_t j = first; j < first + count; ++j) {
      p.insert(p.end(), data.begin() + j * pageSize, data.begin() + (j + 1) * pageSize);
      p.insert(p.end(), spare.begin() + j * spareSize, spare.begin() + (j + 1) * spareSize);
    }
    return p;
  }
  uint32_t pageSize, spareSize;
  Bytes data, spare;
  uint16_t checksum = 0;
};

class nand_block_commands : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetPauseScale(0);
    line = zkmtest::OpenSerialLine(41);
    // A fatal failure in SetUp keeps the test body from running, so no script starts on a line
    // without these timeouts.
    ASSERT_EQ(PortSetTimeouts(line->Handle(), 2000, 5000), PORT_OK);
  }
  // Nothing more comes from the host.
  void ExpectSilence() { EXPECT_TRUE(line->Read(1, 150).empty()); }

  // Outlives the HostCall objects, which are locals of the test bodies and hold a reference to it.
  std::unique_ptr<zkmtest::PhoneLine> line;
};

// The packet count follows from the geometry: 2048+64 is 2112 bytes a page, 8 pages fill 16896
// bytes, and 64 pages need 8 packets. checksumFlip is XORed into the sum the phone reports, so 0
// means a match.
struct WholeBlockCase {
  uint32_t pageSize, spareSize, pages, packets;
  uint16_t checksumFlip;
  int32_t expected;
};
void PrintTo(const WholeBlockCase& c, std::ostream* os) {
  *os << c.pageSize << "+" << c.spareSize << " x " << c.pages << (c.checksumFlip ? ", wrong checksum" : "");
}

// Adds only the parameter interface, because TestWithParam would bring in a second ::testing::Test
// beside the one the fixture already has.
class nand_block_commands_whole : public nand_block_commands, public ::testing::WithParamInterface<WholeBlockCase> {};

// The host call runs while the test body plays the phone, so the reads and writes below must
// follow the protocol's order exactly or both sides wait for each other.
TEST_P(nand_block_commands_whole, PagesInterleaveIntoFullPacketsThenTheChecksumDecides) {
  const WholeBlockCase c = GetParam();
  const Block b(c.pageSize, c.spareSize, c.pages);
  HostCall host(*line, [&] {
    return DaWriteBlock(line->Handle(), 77, c.pageSize, c.spareSize, c.pages, b.data.data(), b.spare.data(),
                        0xABCD0000u | b.checksum);  // only the low 16 bits count
  });
  EXPECT_EQ(line->Read(17), Command(0xBD, {77, c.pageSize, c.spareSize, c.pages}));
  line->Write({0x5A});
  const uint32_t group = 16896 / (c.pageSize + c.spareSize);
  for (uint32_t k = 0; k < c.packets; ++k) {
    // An assertion rather than an expectation, since after one bad packet the later reads would be
    // out of step and tell nothing.
    ASSERT_EQ(line->Read(1 + 16896), b.Packet(k * group, group)) << "packet " << k;
    line->Write({0x69});
  }
  // The sum goes out only after the last packet is accepted. A flip of 1 makes it differ from the
  // host's value, and the call ends with 12 although every packet was taken.
  line->WriteU16(b.checksum ^ c.checksumFlip);
  EXPECT_EQ(host.Result(), c.expected);
  ExpectSilence();
}

INSTANTIATE_TEST_SUITE_P(Geometries, nand_block_commands_whole,
                         ::testing::Values(WholeBlockCase{2048, 64, 64, 8, 0, 0}, WholeBlockCase{512, 16, 64, 2, 0, 0},
                                           WholeBlockCase{512, 16, 32, 1, 1, 12}),
                         [](const auto& info) {
                           const WholeBlockCase& c = info.param;
                           return "Page" + std::to_string(c.pageSize) + "x" + std::to_string(c.pages) +
                                  (c.checksumFlip ? "WrongChecksum" : "");
                         });

// Two ways to end before any data: the agent refuses with 0x00 and a code, or it accepts with 0x5A
// and the host itself stops because it cannot send that page size.
struct RefusalCase {
  const char* name;
  bool pages;  // DaWritePages rather than DaWriteBlock
  uint32_t pageSize;
  Bytes answer;
  int32_t expected;
  const char* row;  // the row the command raised
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class nand_block_commands_refused : public nand_block_commands, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(nand_block_commands_refused, EndsAfterTheCommandExchangeWithoutData) {
  const RefusalCase c = GetParam();
  // Keeps the ratio of the sizes that do work (16 to 512, 64 to 2048), so in the geometry cases
  // only the page size is out of the ordinary.
  const uint32_t spare = c.pageSize / 32;
  const Block b(c.pageSize, spare, 32);
  const uint32_t list[2] = {1, 2};
  std::string row;
  HostCall host(*line, [&] {
    const int32_t r =
        c.pages ? DaWritePages(line->Handle(), 9, 2, list, c.pageSize, spare, 32, b.data.data(), b.spare.data(), 0)
                : DaWriteBlock(line->Handle(), 9, c.pageSize, spare, 32, b.data.data(), b.spare.data(), 0);
    // Taken inside the call, straight after the command returns. The test reads the string only
    // once Result() has come back, so the two sides don't touch it together.
    row = RowInfo(note::Row()).name;
    return r;
  });
  // Only the length matters here, but the whole command has to be consumed, or its rest would show
  // up in ExpectSilence.
  EXPECT_EQ(line->Read(c.pages ? 21 : 17).size(), c.pages ? 21u : 17u);
  line->Write(c.answer);
  EXPECT_EQ(host.Result(), c.expected);
  EXPECT_EQ(row, c.row);
  ExpectSilence();
}

// The refusal's last four bytes are the code, high byte first: 0x0BE4 is 3044, which the command
// returns unchanged. The 4007 cases answer 0x5A, so the host's own check is what ends them.
INSTANTIATE_TEST_SUITE_P(
    Cases, nand_block_commands_refused,
    ::testing::Values(RefusalCase{"BlockRefused", false, 2048, {0x00, 0, 0, 0x0B, 0xE4}, 3044, "AGENT_BLOCK_REFUSED"},
                      RefusalCase{"PagesRefused", true, 512, {0x00, 0, 0, 0x0B, 0xE4}, 3044, "AGENT_BLOCK_REFUSED"},
                      RefusalCase{"BlockPageSize4096", false, 4096, {0x5A}, 4007, "BLOCK_GEOMETRY_UNSENDABLE"},
                      RefusalCase{"PagesPageSize1024", true, 1024, {0x5A}, 4007, "BLOCK_GEOMETRY_UNSENDABLE"}),
    [](const auto& info) { return std::string(info.param.name); });

// 32 pages of 528 bytes fill exactly one packet, so the second read can only be a repeat and not
// the next group.
TEST_F(nand_block_commands, PacketAskedForAgainIsSentAgainUnchanged) {
  const Block b(512, 16, 32);
  HostCall host(
      *line, [&] { return DaWriteBlock(line->Handle(), 3, 512, 16, 32, b.data.data(), b.spare.data(), b.checksum); });
  line->Read(17);
  line->Write({0x5A});
  EXPECT_EQ(line->Read(1 + 16896), b.Packet(0, 32));
  // Anything but acceptance is tested with 0x00 here; after the repeat is accepted the command
  // goes on to the checksum as usual.
  line->Write({0x00});
  EXPECT_EQ(line->Read(1 + 16896), b.Packet(0, 32));
  line->Write({0x69});
  line->WriteU16(b.checksum);
  EXPECT_EQ(host.Result(), 0);
}

TEST_F(nand_block_commands, ListedPagesGoOutOneByOneWithTheirSpareBytes) {
  const Block b(512, 16, 32);
  // Pages with a gap between them show that the number sent and the data picked both come from the
  // list, not from a running count.
  const uint32_t list[2] = {5, 9};
  HostCall host(*line, [&] {
    return DaWritePages(line->Handle(), 12, 2, list, 512, 16, 32, b.data.data(), b.spare.data(), 0xFFFF);
  });
  EXPECT_EQ(line->Read(21), Command(0xC0, {12, 2, 512, 16, 32}));
  line->Write({0x5A});
  for (uint32_t p : list) {
    // Each page is its own exchange: number, then 0x5A with data and spare, then the phone's 0x69
    // and sum, then the host's acknowledgement. The next page must not start before that.
    EXPECT_EQ(line->ReadU32(), p);
    EXPECT_EQ(line->Read(1 + 528), b.Packet(p, 1));
    line->Write({0x69});
    line->WriteU16(0x1234);  // not examined
    EXPECT_EQ(line->ReadU8(), 0x5A);
  }
  EXPECT_EQ(host.Result(), 0);
  ExpectSilence();
}

// With a count of 0 the null list is acceptable, and the accepted command alone counts as success.
TEST_F(nand_block_commands, EmptyPageListExchangesOnlyTheCommand) {
  const Block b(2048, 64, 64);
  HostCall host(*line, [&] {
    return DaWritePages(line->Handle(), 4, 0, nullptr, 2048, 64, 64, b.data.data(), b.spare.data(), 0);
  });
  EXPECT_EQ(line->Read(21), Command(0xC0, {4, 0, 2048, 64, 64}));
  line->Write({0x5A});
  EXPECT_EQ(host.Result(), 0);
  ExpectSilence();
}

TEST_F(nand_block_commands, ShortLastPacketIsPaddedAndCarriesItsSum) {
  const Bytes data{1, 2, 3, 4, 5};
  HostCall host(*line, [&] { return DaSendPackets(line->Handle(), data.data(), 5, 4, 1); });
  // Seven bytes are the 0x5A, four of data and a 16-bit sum, high byte first: 1+2+3+4 is 0x000A.
  // The leading 0x5A is not added in, and the zero padding of the next packet leaves its sum at 5.
  EXPECT_EQ(line->Read(7), (Bytes{0x5A, 1, 2, 3, 4, 0x00, 0x0A}));
  line->Write({0x69});
  EXPECT_EQ(line->Read(7), (Bytes{0x5A, 5, 0, 0, 0, 0x00, 0x05}));
  line->Write({0x69});
  EXPECT_EQ(host.Result(), 0);
}

TEST_F(nand_block_commands, StopByteEndsTheStreamAsSuccess) {
  const Bytes data(12, 0x33);
  HostCall host(*line, [&] { return DaSendPackets(line->Handle(), data.data(), 12, 4, 0); });
  EXPECT_EQ(line->Read(5).size(), 5u);
  // Sent after the first of three packets. The remaining eight bytes must stay unsent, and the
  // result is still 0.
  line->Write({0x96});
  EXPECT_EQ(host.Result(), 0);
  ExpectSilence();
}

// Erase: the status sequence 7, 3021, 0, then one of the closings.
struct EraseCase {
  const char* name;
  // Any value but 0x5A ends the command before the status loop starts.
  Bytes secondAck;
  // Either a lone 0x5A, or 0x00 followed by five 32-bit values, of which the fifth decides the
  // result.
  Bytes closing;
  int32_t expected;
};
void PrintTo(const EraseCase& c, std::ostream* os) { *os << c.name; }

class nand_block_commands_erase : public nand_block_commands, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(nand_block_commands_erase, FollowsTheStatusLoop) {
  const EraseCase c = GetParam();
  HostCall host(*line, [&] { return DaEraseRange(line->Handle(), 1, 1, 0, 0x00280000, 0x00060000); });
  EXPECT_EQ(line->Read(12), (Bytes{0xD4, 1, 1, 0, 0x00, 0x28, 0, 0, 0x00, 0x06, 0, 0}));
  line->Write({0x5A});
  line->Write(c.secondAck);
  if (c.secondAck != Bytes{0x5A}) {
    EXPECT_EQ(host.Result(), c.expected);
    return;
  }
  // Status 7 brings a word and a byte and gets no answer. If the host did answer, the extra byte
  // would be left over for ExpectSilence at the end. The statuses 3021 and 0 bring one byte each
  // and are acknowledged.
  line->WriteU32(7);
  line->WriteU32(0x11111111);
  line->Write({0x69});
  line->WriteU32(3021);
  line->Write({0x01});
  EXPECT_EQ(line->ReadU8(), 0x5A);
  line->WriteU32(0);
  line->Write({0x02});
  EXPECT_EQ(line->ReadU8(), 0x5A);
  line->Write(c.closing);
  // The host acknowledges the five values even when the fifth is zero and the command fails; a
  // lone 0x5A gets no reply.
  if (c.closing.size() > 1) {
    EXPECT_EQ(line->ReadU8(), 0x5A);
  }
  EXPECT_EQ(host.Result(), c.expected);
  ExpectSilence();
}

INSTANTIATE_TEST_SUITE_P(
    Closings, nand_block_commands_erase,
    ::testing::Values(
        EraseCase{"Ack", {0x5A}, {0x5A}, 0},
        EraseCase{"FifthValueSet", {0x5A}, {0x00, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5}, 0},
        EraseCase{"FifthValueZero", {0x5A}, {0x00, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 0}, 3019},
        EraseCase{"WrongSecondAck", {0x69}, {}, 3019}),
    [](const auto& info) { return std::string(info.param.name); });

// An unplugged phone ends every wait with the step's own code.
struct HangupCase {
  // Also selects the script: the test compares it to decide which command runs and where the line
  // drops, so a renamed case needs the same change there.
  const char* name;
  int32_t expected;
};
void PrintTo(const HangupCase& c, std::ostream* os) { *os << c.name; }

class nand_block_commands_hangup : public nand_block_commands, public ::testing::WithParamInterface<HangupCase> {};

TEST_P(nand_block_commands_hangup, PortErrorEndsTheCommand) {
  const std::string which = GetParam().name;
  const Block b(512, 16, 32);
  const uint32_t list[1] = {3};
  HostCall host(*line, [&] {
    const PortHandle h = line->Handle();
    if (which == "EraseAcks") return DaEraseRange(h, 1, 1, 0, 0, 16384);
    if (which == "PagesAnswer") return DaWritePages(h, 2, 1, list, 512, 16, 32, b.data.data(), b.spare.data(), 0);
    return DaWriteBlock(h, 2, 512, 16, 32, b.data.data(), b.spare.data(), b.checksum);
  });
  // Each branch reads all the host sends up to the wait under test, so that the hangup meets the
  // host in exactly that wait. PacketAnswer has no branch of its own and drops the line right
  // after the first packet.
  if (which == "EraseAcks") {
    line->Read(12);
    line->Write({0x5A});
  } else if (which == "BlockCommandAnswer") {
    line->Read(17);
  } else if (which == "PagesAnswer") {
    line->Read(21);
    line->Write({0x5A});
    line->Read(4 + 1 + 528);
  } else {
    line->Read(17);
    line->Write({0x5A});
    line->Read(1 + 16896);
    if (which == "Resend") {
      line->Write({0x00});
      line->Read(1 + 16896);
    } else if (which == "Checksum") {
      // If the line dropped before this answer was taken, the call would end with 9, as in
      // PacketAnswer, instead of the checksum step's 4007.
      line->Write({0x69});
      platform::SleepReal(100);  // let the host take the answer before the line drops
    }
  }
  line->Hangup();
  EXPECT_EQ(host.Result(5000), GetParam().expected);
  // Tells a command that ended by itself from one that was still waiting when the 5000 limit ran
  // out.
  EXPECT_FALSE(host.TimedOut());
}

INSTANTIATE_TEST_SUITE_P(Steps, nand_block_commands_hangup,
                         ::testing::Values(HangupCase{"BlockCommandAnswer", 4007}, HangupCase{"PacketAnswer", 9},
                                           HangupCase{"Resend", 9}, HangupCase{"Checksum", 4007},
                                           HangupCase{"PagesAnswer", 9}, HangupCase{"EraseAcks", 3019}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
