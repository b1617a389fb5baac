// Bootloader and NFB writers against a scripted agent on a pty.
#include <gtest/gtest.h>

#include "base/failure_note.h"

#include "platform/clock.h"
#include "protocol/nand_images.h"
#include "protocol/scripted_phone.h"

using namespace ptest;
using namespace std::chrono_literals;

namespace {

// Runs the bootloader and NFB writers on the test thread while a script on a second thread plays
// the phone's agent, and checks return codes, status reports and the bytes on the wire. The
// fixture sets the pause scale to 0 and clears the status record before a test starts. Images come
// from the builders in scripted_phone and reach the writers as slots that point at the bytes.
// Successful runs use the full scripts PlayBootloader and PlayNfb, while the failing ones have a
// short script or none. The last test drops the line while a packet waits for its answer.
class NandImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetPauseScale(0);
    RecordStatus();
  }
};

HeaderFields Fields(uint32_t start, uint32_t field36, uint16_t field24 = 0x0102) {
  HeaderFields f;
  f.start = start;
  f.field36 = field36;
  f.field24 = field24;
  return f;
}

// The agent's 30-byte answer to 0x52, in the field order PlayNfb uses: v1 stands where the
// layout's word8 goes, v3 where word12 goes and last where the layout id goes. The remaining
// fields are zero.
Bytes Query(uint32_t v1, uint32_t v3, uint32_t last) {
  return Concat({{0x5A}, Be32(0), Be32(v1), Be32(0), Be32(v3), Be32(0), Be32(0), {0}, Be32(last)});
}

// Call it once the writer has returned and no script is reading, because it takes a byte from the
// phone side itself.
void ExpectNothingSent(ptest::Session& s) { EXPECT_TRUE(s.Line().Read(1, 200).empty()) << "nothing was sent"; }

}  // namespace

// ---- bootloader ------------------------------------------------------------

TEST_F(NandImagesTest, BootloaderAnnouncesBothEndAddressRulesAndStreamsPackets) {
  // A: field 36 = 0xFFFFFFFF, so its end is start + length; B: start + field 36.
  const Bytes a = BootloaderImage(1500, Fields(0x1000, 0xFFFFFFFF), 0x11110001);
  const Bytes b = BootloaderImage(300, Fields(0x8000, 0x00000800), 0x22220001);
  const ImageSlot sa = Slot(a), sb = Slot(b);
  auto s = SerialSession();
  // With these fields A is announced as 0x1000 to 0x15DC (1500 is 0x5DC) and B as 0x8000 to
  // 0x8800. A goes out as packets of 1024 and 476 bytes, B as a single one of 300.
  s->Play([&](PhoneLine& line) { PlayBootloader(line, a, b, 0x11110001, 0x22220001); });
  EXPECT_EQ(DaWriteBootloader(s->Handle(), &sa, &sb, kPort), 0);
  // Joining the script here lets it check the last bytes and report its failures before the status
  // list is compared.
  s->Finish();
  EXPECT_EQ(
      RecordedStatus(),
      (std::vector<Status>{{5, 0, "Start Write Bootloader"}, {3, 100, ""}, {5, 100, "Write Bootloader Complete"}}));
}

struct MissingCase {
  const char* name;
  Bytes a;
  // Needed beside an empty image: NoSlot passes a null slot pointer, while NoData passes a real
  // slot whose data pointer is null and whose size is 0.
  bool nullA;
  // GoogleTest finds this by argument lookup and prints the case name instead of the image bytes.
  friend void PrintTo(const MissingCase& c, std::ostream* os) { *os << c.name; }
};

class BootloaderRefused : public NandImagesTest, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(BootloaderRefused, BeforeAnythingIsSentWith4014) {
  const MissingCase& c = GetParam();
  const Bytes b = BootloaderImage(300, Fields(0x8000, 0x800), 1);
  const ImageSlot sa = Slot(c.a), sb = Slot(b);
  auto s = SerialSession();
  EXPECT_EQ(DaWriteBootloader(s->Handle(), c.nullA ? nullptr : &sa, &sb, kPort), 4014);
  ExpectNothingSent(*s);
}

// Each image breaks one precondition. 55 bytes is one short of the 56-byte header, the chain with
// type 2 at offset 56 offers no type 1, and a sub-header of size 0 gives no distance to the next
// one.
INSTANTIATE_TEST_SUITE_P(
    Cases, BootloaderRefused,
    ::testing::Values(MissingCase{"NoSlot", {}, true}, MissingCase{"NoData", {}, false},
                      MissingCase{"ShorterThanItsHeader", Bytes(55, 0), false},
                      MissingCase{"NoType1SubHeader", MakeImage(300, HeaderFields{}, {{0, 56, 0, 0}, {56, 16, 2, 0}}),
                                  false},
                      MissingCase{"SubHeaderOfSizeZero", MakeImage(300, HeaderFields{}, {{0, 0, 0, 0}}), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NandImagesTest, BootloaderPacketStoppedByTheAgentEndsWith4014) {
  const Bytes a = BootloaderImage(300, Fields(0x1000, 0x200), 1);
  const ImageSlot sa = Slot(a);
  auto s = SerialSession();
  s->Play([&](PhoneLine& line) {
    ExpectSent(line, {0x55, 0x02}, "command");
    line.Write({0x5A});
    ExpectSent(line, {0x51}, "packet size command");
    line.Write({0x5A});
    ExpectSent(line, Concat({Be32(1024), {0x02}}), "packet size");
    line.Write({0x5A, 0x5A});
    ExpectU32(line, 2, "count");
    for (int i = 0; i < 2; ++i) {
      // A header block is 35 bytes, as built in PlayBootloader. It is only consumed here, since
      // this test is about the packet that follows.
      line.Read(35);
      line.Write({0x5A});
    }
    line.Write({0x5A, 0x5A});
    // The packet is a leading 0x5A, the 300 image bytes and a 2-byte checksum. The reply after it
    // starts with 0x00 where an accepted packet would get 0x69.
    line.Read(1 + 300 + 2);
    line.Write({0x00, 0x96});
  });
  EXPECT_EQ(DaWriteBootloader(s->Handle(), &sa, &sa, kPort), 4014);
}

// ---- NFB -----------------------------------------------------------------------

class NfbTest : public NandImagesTest {
 protected:
  // Declaration order matters: n1 is built from layout and the slots point into the images. A test
  // that changes layout or n1 must build n1 again and then renew s1, or the slot keeps the old
  // address and size.
  Layout layout;
  Bytes n1 = Nfb1Image(2048, Fields(0x00200000, 0x33), layout);
  Bytes n2 = NfbImage(1500, Fields(0x00300000, 0x44));
  Bytes n3 = NfbImage(100, Fields(0x00400000, 0x55));
  ImageSlot s1 = Slot(n1), s2 = Slot(n2), s3 = Slot(n3);

  int32_t Write(ptest::Session& s) { return DaWriteNfbImages(s.Handle(), &s1, &s2, &s3, kPort); }
};

TEST_F(NfbTest, WritesAllThreeImagesWithProgressPerPacket) {
  auto s = SerialSession();
  s->Play([&](PhoneLine& line) { PlayNfb(line, n1, n2, n3, layout, {}); });  // also skips noise before 0x69
  EXPECT_EQ(Write(*s), 0);
  s->Finish();
  // Progress is the share of the image sent before each packet, starting again at 0 for each
  // image. The 100-byte image fits one packet, so it adds only a 0, and the closing 100 comes
  // after it.
  EXPECT_EQ(RecordedStatus(), (std::vector<Status>{{5, 0, "Start Write NFB Image"},
                                                   {5, 0, "Download MAUI"},
                                                   {5, 0, "Set Memory Block"},
                                                   {5, 0, "Send ROM Image"},
                                                   {3, 0, ""},  // 2048-byte image: 0 and 50
                                                   {3, 50, ""},
                                                   {3, 0, ""},  // 1500 bytes: 1024 * 100 / 1500 = 68.27
                                                   {3, 68, ""},
                                                   {3, 0, ""},
                                                   {3, 100, ""},
                                                   {5, 100, "Write NFB Image Complete"}}));
}

TEST_F(NfbTest, UnknownLayoutIsSetFromTheLayoutRecordOnlyWhenItsWord8IsNotZero) {
  for (uint32_t word8 : {0x40u, 0u}) {
    SCOPED_TRACE(word8);
    layout.word8 = word8;
    n1 = Nfb1Image(2048, Fields(0x00200000, 0x33), layout);
    s1 = Slot(n1);
    auto s = SerialSession();
    NfbScript script;
    script.layoutKnown = false;
    // With word8 at 0x40 the script wants a 0x53 record after the 3152 answer.
    script.expectSet = word8 != 0;  // with 0 the script sees DD next, or fails
    s->Play([&](PhoneLine& line) { PlayNfb(line, n1, n2, n3, layout, script); });
    EXPECT_EQ(Write(*s), 0);
  }
}

TEST_F(NfbTest, LayoutSubHeaderIsFoundThirdInTheChain) {
  // The chain is walked by size: 0 + 56 = 56, then 56 + 40 = 96, where the 0x020E record sits. The
  // middle entry has another size than 32, so a fixed step would miss it.
  n1 = MakeImage(2048, Fields(0x00200000, 0x33),
                 {{0, 56, 0, 0}, {56, 40, 7, 0}, {96, 32, 0x020E, layout.word0, layout.word8, layout.word12}});
  s1 = Slot(n1);
  auto s = SerialSession();
  s->Play([&](PhoneLine& line) { PlayNfb(line, n1, n2, n3, layout, {}); });
  EXPECT_EQ(Write(*s), 0);
}

std::vector<SubHeader> TenWithoutLayout() {
  std::vector<SubHeader> chain = {{0, 56, 0, 0}};
  // Entries 1 to 9 lie at 56, 88 and so on up to 312, so the layout record lands at 56 + 9 * 32 =
  // 344. That is well inside the 1024-byte image, which leaves its place in the chain as the
  // reason for the refusal.
  for (uint32_t i = 1; i < 10; ++i) chain.push_back({56 + (i - 1) * 32, 32, 7, 0});
  chain.push_back({56 + 9 * 32, 32, 0x020E, 0x07000000, 0x40, 0x20});  // the eleventh
  return chain;
}

struct NfbRefusal {
  const char* name;
  Bytes image1;
  friend void PrintTo(const NfbRefusal& c, std::ostream* os) { *os << c.name; }
};

class NfbRefused : public NfbTest, public ::testing::WithParamInterface<NfbRefusal> {};

TEST_P(NfbRefused, BeforeAnythingIsSentWith4008) {
  n1 = GetParam().image1;
  s1 = Slot(n1);
  auto s = SerialSession();
  EXPECT_EQ(Write(*s), 4008);
  // The package's fault, not the line's: its own row under the same number.
  EXPECT_STREQ(RowInfo(note::Row()).name, "NFB_IMAGE_UNUSABLE") << note::Detail();
  // 4008 is also what a dropped line gives, so the number alone would not prove that the image was
  // refused.
  EXPECT_STREQ(RowInfo(note::Row()).klass, "package");
  ExpectNothingSent(*s);
}

// In the last case the record starts at 56 and claims 32 bytes, so it ends at 88 in an image of
// 80. Its four words, up to offset 72, still fit; it is the stated size that runs over.
INSTANTIATE_TEST_SUITE_P(
    Cases, NfbRefused,
    ::testing::Values(
        NfbRefusal{"ZeroLengthImage", {}}, NfbRefusal{"ShorterThanItsHeader", Bytes(40, 0)},
        NfbRefusal{"LayoutIsTheEleventhSubHeader", MakeImage(1024, HeaderFields{}, TenWithoutLayout())},
        NfbRefusal{"SubHeaderOfSizeZero", MakeImage(1024, HeaderFields{}, {{0, 56, 0, 0}, {56, 0, 7, 0}})},
        NfbRefusal{"LayoutRecordPastTheImageEnd", MakeImage(80, HeaderFields{}, {{0, 56, 0, 0}, {56, 32, 0x020E, 0}})}),
    [](const auto& info) { return std::string(info.param.name); });

struct QueryCase {
  const char* name;
  Bytes answer;  // the agent's answer to 0x52
  int32_t expected;
  friend void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }
};

class NfbQuery : public NfbTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(NfbQuery, ALayoutThatDoesNotMatchEndsTheWriter) {
  auto s = SerialSession();
  s->Play([&](PhoneLine& line) {
    ExpectSent(line, {0x56}, "NFB command");
    // The writer must go on to 0x52 even after this refusal, or the script fails at the next step.
    line.Write(Concat({{0x00}, Be32(1234)}));  // a refusal whose code is dropped
    ExpectSent(line, {0x52}, "query");
    line.Write(GetParam().answer);
  });
  EXPECT_EQ(Write(*s), GetParam().expected);
  // The script's last act was the answer, so its thread no longer reads and this check has the
  // line to itself.
  ExpectNothingSent(*s);
}

// The fixture's layout has id 7, word8 0x40 and word12 0x20, and each of the first three answers
// changes one of them. The last two are refusals with a code other than 3152, the one PlayNfb
// sends for an unknown layout.
INSTANTIATE_TEST_SUITE_P(Cases, NfbQuery,
                         ::testing::Values(QueryCase{"OtherLayoutId", Query(0x40, 0x20, 0x08), 3166},
                                           QueryCase{"OtherWord8", Query(0x41, 0x20, 0x07), 3158},
                                           QueryCase{"OtherWord12", Query(0x40, 0x21, 0x07), 3158},
                                           QueryCase{"AgentCodeOtherThan3152", Concat({{0x00}, Be32(3000)}), 4007},
                                           QueryCase{"AgentCodeZero", Concat({{0x00}, Be32(0)}), 4007}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- dropped line while waiting for a packet's answer -----------------------------

TEST_F(NfbTest, ALineDroppedWhileWaitingForAPacketAnswerEndsEachWriterWithinASecond) {
  for (bool bootloader : {true, false}) {
    SCOPED_TRACE(bootloader ? "bootloader" : "NFB");
    const Bytes a = BootloaderImage(300, Fields(0x1000, 0x200), 1);
    const ImageSlot sa = Slot(a);
    auto s = SerialSession(20);  // the wait goes on through read timeouts
    std::chrono::steady_clock::time_point hungUpAt;
    s->Play([&](PhoneLine& line) {
      if (bootloader) {
        // Eight answers: one for each of the two commands, two for the packet size, one per header
        // block and two after the blocks. Sending them ahead is enough because the script then
        // only has to count bytes.
        line.Write(Bytes(8, 0x5A));  // every answer up to the first packet
        line.Read(2 + 1 + 5 + 4 + 2 * 35 + 1 + 300 + 2);
      } else {
        ExpectSent(line, {0x56}, "NFB command");
        line.Write({0x5A});
        ExpectSent(line, {0x52}, "query");
        line.Write(Query(0x40, 0x20, 0x07));
        line.Write(Bytes(5, 0x5A));  // header blocks, 0xDE, packet size
        // The sum covers the memory block command (6), three header blocks of 17, 0xDE, the packet
        // size word and the first packet of 1024 bytes with its checksum. Once it is read, the
        // writer has nothing left but to wait.
        line.Read(6 + 3 * 17 + 1 + 4 + 1024 + 2);
      }
      // 200 ms is about ten read timeouts of 20 ms, so the writer has to survive plain timeouts
      // before the line really goes.
      std::this_thread::sleep_for(200ms);
      // Taken before the hangup, so that the measured time includes all of the writer's reaction.
      hungUpAt = std::chrono::steady_clock::now();
      line.Hangup();
    });
    const int32_t r = bootloader ? DaWriteBootloader(s->Handle(), &sa, &sa, kPort) : Write(*s);
    EXPECT_EQ(r, bootloader ? 4014 : 4008);
    // The line's fault: the writer's own line row, the exchange and the cause.
    EXPECT_STREQ(RowInfo(note::Row()).name, bootloader ? "BOOTLOADER_FAILED" : "NFB_FAILED");
    EXPECT_NE(std::string(note::Detail()).find("packet at offset 0: no packet's acceptance (the serial device is gone"),
              std::string::npos)
        << note::Detail();
    EXPECT_LT(std::chrono::steady_clock::now() - hungUpAt, 1s);
  }
}
