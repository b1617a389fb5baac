// DaConnect and DaSendTable against a scripted agent on a pty.
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "protocol/da_connect.h"
#include "protocol/scripted_phone.h"

using namespace ptest;
using namespace std::chrono_literals;

namespace {

// Common setup for the connection and table tests. Pauses are scaled to zero and status recording
// starts before each test body, so a test compares only reports from its own run.
class DaConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetPauseScale(0);
    RecordStatus();
  }
  Tables tables;
};

// Order matters here: a run that ends early must have reported an exact prefix of this list. A row
// added in the middle therefore shifts reportsSent in the cases that end behind it.
const std::vector<Status> kConnectReports = {
    {5, 0, "Start DA Connect"},
    {4, 10, "Get DA Version"},
    {4, 20, "Get BB chip type"},
    {4, 30, "Send BootRom & Bootloader version"},
    {4, 40, "Send Chip Select"},
    {4, 50, "Send NFI_ACCCON setting"},
    {4, 60, "Send Clock setting"},
    {4, 70, "Detect NAND Flash"},
    {4, 80, "Nand Flash Report"},
    {4, 80, "add second NAND info"},
    {4, 80, "Internal RAM report"},
    {4, 80, "External RAM report"},
    {4, 80, "?????"},
    {4, 90, "Wait for DA to scan flash content"},
    {4, 90, "Wait for ACK"},
    {4, 90, "Get download status"},
    {4, 90, "Get boot style"},
    {4, 90, "Get SOC Check result"},
    {5, 100, "DA connect complete"},
};

}  // namespace

TEST_F(DaConnectTest, ConnectsAfterNoiseBeforeTheReadyByteAndReportsEveryStep) {
  // 437 bytes hold 12 records of 36 and 5 bytes over.
  tables.t1.resize(36 * 12 + 5);  // a remainder is not sent
  ConnectScript script;
  // Each of these zeros uses up one polling attempt, far fewer than the fifty that are allowed.
  script.beforeReady = {0x00, 0x00, 0x00};
  script.table1StopAfter = 4;
  auto s = SerialSession();
  s->Play([&](PhoneLine& line) {
    PlayDaConnect(line, script, static_cast<uint32_t>(tables.t1.size()), static_cast<uint32_t>(tables.t2.size()));
    EXPECT_TRUE(line.Read(1, 200).empty()) << "nothing more is sent";
  });
  // The slots are taken after the resize above, so that they describe the enlarged table.
  const ImageSlot t1 = tables.s1(), t2 = tables.s2();
  EXPECT_EQ(DaConnect(s->Handle(), &t1, &t2, 1, kPort), 0);
  s->Finish();
  EXPECT_EQ(RecordedStatus(), kConnectReports);
}

struct ConnectCase {
  const char* name;
  ConnectScript script;
  int32_t expected;
  size_t reportsSent;  // how many of kConnectReports were sent
  // GoogleTest finds this friend by argument lookup and prints the case name in place of the raw
  // bytes of the struct.
  friend void PrintTo(const ConnectCase& c, std::ostream* os) { *os << c.name; }
};

class DaConnectCases : public DaConnectTest, public ::testing::WithParamInterface<ConnectCase> {};

// Starts from a default script and applies f to it, so a case spells out only where its agent
// departs from a normal connection.
ConnectScript With(std::function<void(ConnectScript&)> f) {
  ConnectScript s;
  f(s);
  return s;
}

TEST_P(DaConnectCases, EndsWithItsCode) {
  const ConnectCase& c = GetParam();
  auto s = SerialSession(100);
  s->Play([&](PhoneLine& line) {
    PlayDaConnect(line, c.script, static_cast<uint32_t>(tables.t1.size()), static_cast<uint32_t>(tables.t2.size()));
    // In WrongChip the agent answers 0x86, and the call has to give up without sending another
    // byte.
    if (c.script.chip != 0x85) {
      EXPECT_TRUE(line.Read(1, 300).empty()) << "nothing is sent to the agent";
    }
  });
  const ImageSlot t1 = tables.s1(), t2 = tables.s2();
  testing::internal::CaptureStderr();
  std::chrono::milliseconds took{};
  const int32_t r = Timed([&] { return DaConnect(s->Handle(), &t1, &t2, 1, kPort); }, &took);
  const std::string box = testing::internal::GetCapturedStderr();
  s->Finish();
  // The limit holds for every case and covers the whole call, including the steps before the
  // failure.
  EXPECT_LT(took, 1500ms) << "a dropped line ends the wait within a second";
  EXPECT_EQ(r, c.expected);
  // The comparison is exact, so a report too many fails as well. With reportsSent 15 the last one
  // expected is "Wait for ACK".
  EXPECT_EQ(RecordedStatus(), std::vector<Status>(kConnectReports.begin(), kConnectReports.begin() + c.reportsSent));
  // Checks both directions: the version text must appear when 4003 is expected and must be absent
  // otherwise.
  EXPECT_EQ(box.find("com_status == S_FT_DA_VERSION_INCORRECT") != std::string::npos, c.expected == 4003) << box;
}

// The report count separates failures that share a code: a wrong scan byte and a wrong ACK both
// give 4004, but after 14 and 15 reports. A NAND answer of 0x69 is no failure, and all 19 reports
// still come. The names become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Cases, DaConnectCases,
                         ::testing::Values(ConnectCase{"WrongVersion", With([](auto& s) {
                                                         s.version = {0x03, 0x01};
                                                       }),
                                                       4003, 2},
                                           ConnectCase{"WrongChip", With([](auto& s) { s.chip = 0x86; }), 1016, 3},
                                           ConnectCase{"NoSecondTableWhenNandAnswerIsNot5A",
                                                       With([](auto& s) { s.nandAnswer = 0x69; }), 0, 19},
                                           ConnectCase{"ScanAnsweredWithAnotherByte",
                                                       With([](auto& s) { s.scanByte = 0x33; }), 4004, 14},
                                           ConnectCase{"WrongAck", With([](auto& s) { s.ackByte = 0xA5; }), 4004, 15},
                                           ConnectCase{"LineDroppedWhileWaitingForAck",
                                                       With([](auto& s) { s.hangupAtAck = true; }), 4004, 15}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DaConnectTest, NoReadyByteWithinFiftyAttemptsEndsWith4004) {
  auto s = SerialSession(10);
  // Ten bytes more than the attempts allowed, so the call ends by its count and not for want of
  // input.
  s->Play([](PhoneLine& line) { line.Write(Bytes(60, 0x00)); });
  const ImageSlot t1 = tables.s1(), t2 = tables.s2();
  EXPECT_EQ(DaConnect(s->Handle(), &t1, &t2, 1, kPort), 4004);
  s->Finish();
  // Exactly 50 of the 60 bytes were taken as attempts.
  Bytes rest;
  // The assignment gives rest its ten bytes before data() is taken. A fifty-first attempt would
  // leave only nine bytes for this read.
  ASSERT_EQ(PortRead(s->Handle(), (rest = Bytes(10)).data(), 10), PORT_OK);
  EXPECT_EQ(RecordedStatus().size(), 1u);
}

TEST_F(DaConnectTest, ALineDroppedWhilePollingForTheReadyByteEndsAtOnce) {
  auto s = SerialSession(20);
  std::chrono::steady_clock::time_point hungUpAt;
  s->Play([&](PhoneLine& line) {
    // Gives DaConnect time to be polling when the line drops.
    std::this_thread::sleep_for(200ms);
    hungUpAt = std::chrono::steady_clock::now();
    line.Hangup();
  });
  const ImageSlot t1 = tables.s1(), t2 = tables.s2();
  EXPECT_EQ(DaConnect(s->Handle(), &t1, &t2, 1, kPort), 4004);
  // Measured from the hang-up, so the 200 ms sleep before it does not count.
  EXPECT_LT(std::chrono::steady_clock::now() - hungUpAt, 1s);
}

// ---- device tables ----------------------------------------------------------

TEST_F(DaConnectTest, SendTableStopsAtTheAgentsFirst5A) {
  Bytes table(8856);
  // Each byte holds the index of its record, so a skipped, repeated or shifted record shows up in
  // the comparison. The highest index is 8855 / 36 = 245, which still fits a byte.
  for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>(i / 36);
  const ImageSlot slot = Slot(table);
  auto s = SerialSession();
  s->Play([&](PhoneLine& line) {
    ExpectU32(line, 246, "record count");
    line.Write({0x5A});
    // 0x69 asks for another record and 0x5A ends the transfer. Records 0 to 10 go out, and the
    // other 235 of the 246 announced do not.
    for (int i = 0; i <= 10; ++i) {
      ExpectSent(line, Bytes(36, static_cast<uint8_t>(i)), "record");
      line.Write({static_cast<uint8_t>(i == 10 ? 0x5A : 0x69)});
    }
    EXPECT_TRUE(line.Read(1, 200).empty()) << "no record after the 0x5A";
  });
  EXPECT_EQ(DaSendTable(s->Handle(), &slot, 36), 0);
}

TEST_F(DaConnectTest, SendTableTakesTheLastAnswerWhenTheAgentStaysSilent) {
  // Silence after the first record: the 0x5A of the count stands as its answer.
  const ImageSlot slot = tables.s2();
  auto s = SerialSession(10);
  s->Play([&](PhoneLine& line) {
    ExpectU32(line, 3, "record count");
    line.Write({0x5A});
    ExpectSent(line, Bytes(52, 0x22), "record");
    // Three records were announced, but the remaining two must not follow.
    EXPECT_TRUE(line.Read(1, 300).empty());
  });
  EXPECT_EQ(DaSendTable(s->Handle(), &slot, 52), 0);
}

TEST_F(DaConnectTest, SendTableRefusedCountEndsWith4004) {
  const ImageSlot slot = tables.s2();
  auto s = SerialSession();
  s->Play([&](PhoneLine& line) {
    ExpectU32(line, 3, "record count");
    // After a record this byte means "go on", but as the answer to the count it is a refusal.
    line.Write({0x69});
  });
  EXPECT_EQ(DaSendTable(s->Handle(), &slot, 52), 4004);
}
