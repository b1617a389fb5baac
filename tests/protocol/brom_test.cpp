// Boot ROM stage against a scripted Boot ROM on a pty.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "platform/clock.h"
#include "protocol/brom.h"
#include "protocol/scripted_phone.h"

using namespace ptest;
using namespace std::chrono_literals;

namespace {

// Plays the phone's end of the line while the test calls the library's Boot ROM functions at the
// other end. Small cases use a script of their own; longer ones use FakeBootRom, which answers
// each command and logs it as text in events, with the image bytes in loads. Take throws LineGone
// when bytes fail to come, and FakeBootRom catches it to end its script. Tests that examine events
// or loads first set quit and call Finish, because the script fills both while the library call
// runs.
struct LineGone : std::runtime_error {
  LineGone() : std::runtime_error("line gone") {}
};

// Waits up to 3 s and turns a short read into LineGone, so no script goes on with part of a value.
Bytes Take(PhoneLine& line, size_t n) {
  Bytes b = line.Read(n, 3000);
  if (b.size() != n) throw LineGone();
  return b;
}
// Sends the four bytes back as they came and reads them high byte first: 40 00 50 00 gives
// 0x40005000.
uint32_t EchoU32(PhoneLine& line) {
  Bytes b = Take(line, 4);
  line.Write(b);
  return (uint32_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
}

// Formats with a single conversion work too, since snprintf ignores an argument left over.
std::string Hex(const char* fmt, uint32_t a, uint32_t b = 0) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

// Plays the chip's Boot ROM: handshake, 16-bit register reads and writes, the
// two image loads with their checksums, the jump. Records what it was asked.
struct FakeBootRom {
  // When set, the two key registers read A357 and 67D2, the values the library writes to them when
  // the key is not latched.
  bool keyLatched = false;
  int busyReads = 1;         // busy answers of the ready register before it reads clear
  bool busyForever = false;  // ...or busy until the phone hangs up (after 300 ms)
  bool watchdogEchoWrong = false;
  bool watchdogLateBytes = true;  // four bytes follow a wrong watchdog echo (else: hang up)
  bool wrongChecksum = false;
  // Counts bytes of the second image; -1 turns the hang-up off.
  int hangupAfterDa2Bytes = -1;
  std::vector<std::string> events;  // writes, reads, loads, checksum, jump
  std::vector<Bytes> loads;
  std::atomic<bool> quit{false};  // set once the library call has returned
  std::chrono::steady_clock::time_point hungUpAt{};

  void HangUp(PhoneLine& line) {
    // The time is taken before the line drops, so it is set by the time the library can notice,
    // and a delay measured from it is never too short.
    hungUpAt = std::chrono::steady_clock::now();
    line.Hangup();
    throw LineGone();
  }

  // The next command byte; gives up once the test has what it wanted.
  uint8_t NextCommand(PhoneLine& line) {
    // Thirty reads of 100 ms give about 3 s. The quit flag is looked at only after an empty read,
    // so a command already on its way is still served.
    for (int i = 0; i < 30; ++i) {
      Bytes b = line.Read(1, 100);
      if (!b.empty()) return b[0];
      if (quit) break;
    }
    throw LineGone();
  }

  void Run(PhoneLine& line) {
    try {
      Handshake(line);
      Commands(line);
    } catch (const LineGone&) {
    }
  }

  // Register and image commands only, on a synchronised line.
  void Serve(PhoneLine& line) {
    try {
      Commands(line);
    } catch (const LineGone&) {
    }
  }

  void Handshake(PhoneLine& line) {
    const uint8_t seq[4] = {0xA0, 0x0A, 0x50, 0x05};
    size_t next = 0;
    while (next < 4) {
      const uint8_t b = Take(line, 1)[0];
      // A wrong byte starts the sequence over, but A0 counts as its first byte at once: A0 0A A0
      // 0A 50 05 still completes. Each byte, right or wrong, is answered with its complement, as
      // A0 with 5F.
      next = (b == seq[next]) ? next + 1 : (b == 0xA0 ? 1 : 0);
      line.Write({static_cast<uint8_t>(~b)});
    }
  }

  void Commands(PhoneLine& line) {
    int busyLeft = busyReads;
    auto busySince = std::chrono::steady_clock::now();
    for (;;) {
      const uint8_t cmd = NextCommand(line);
      // This byte is answered with zero instead of an echo, has no arguments and leaves no event.
      if (cmd == 0xFE) {
        line.Write({0x00});
        continue;
      }
      line.Write({cmd});
      // The jump carries an address but no count, so it is handled before the two words are read,
      // and it ends the script.
      if (cmd == 0xA8) {
        events.push_back(Hex("JUMP %08X", EchoU32(line)));
        return;
      }
      const uint32_t address = EchoU32(line);
      const uint32_t count = EchoU32(line);
      // Command A1 serves both for a register write and for an image load with echo; a count of 1
      // means the write, so this test must come before the load branch.
      if (cmd == 0xA1 && count == 1) {
        Bytes v = Take(line, 2);
        const uint16_t value = static_cast<uint16_t>((v[0] << 8) | v[1]);
        if (address == 0x801E0000 && watchdogEchoWrong) {
          line.Write({0x00, 0x00});
          // HangUp throws, so in this case the write is not logged in events.
          if (!watchdogLateBytes) HangUp(line);
          line.Write({1, 2, 3, 4});
        } else {
          line.Write(v);
        }
        events.push_back(Hex("W %08X=%04X", address, value));
        // Each trigger write loads the busy count again, so every wait that follows one sees
        // busyReads busy answers before a clear one.
        if (address == 0x800C0074) busyLeft = busyReads;
      } else if (cmd == 0xA2) {
        uint16_t value = 0;
        if (address == 0x800C0000) {
          // The 300 ms run from the start of Commands, so the library has met busy answers for a
          // while before the line drops.
          if (busyForever && std::chrono::steady_clock::now() - busySince > 300ms) HangUp(line);
          if (busyForever || busyLeft > 0) {
            value = 0x0040 | 0x0001;
            --busyLeft;
          }
        }
        if (address == 0x800C0050 && keyLatched) value = 0xA357;
        if (address == 0x800C0054 && keyLatched) value = 0x67D2;
        line.Write(Be16(value));
        events.push_back(Hex("R %08X", address));
      } else if (cmd == 0xAD || cmd == 0xA1) {
        events.push_back(Hex("LOAD %08X %u", address, count));
        Bytes data;
        // The count is in 16-bit words: 72502 words are 145004 bytes, taken as 141 pieces of 1024
        // and a last one of 620.
        while (data.size() < count * 2) {
          const size_t n = std::min<size_t>(1024, count * 2 - data.size());
          // One stored load means that this is the second image. The check stands before each
          // piece, so with 40 * 1024 the line drops after exactly 40 pieces.
          if (hangupAfterDa2Bytes >= 0 && loads.size() == 1 && data.size() >= size_t(hangupAfterDa2Bytes)) HangUp(line);
          Bytes chunk = Take(line, n);
          if (cmd == 0xA1) line.Write(chunk);
          data.insert(data.end(), chunk.begin(), chunk.end());
        }
        loads.push_back(data);
      } else if (cmd == 0xA4) {
        uint16_t sum = 0;
        // Works on the bytes as they came over the line, paired high byte first, and needs an
        // image loaded before it.
        for (size_t i = 0; i + 1 < loads.back().size(); i += 2) sum ^= (loads.back()[i] << 8) | loads.back()[i + 1];
        events.push_back(Hex("SUM %08X %u", address, count));
        // One flipped bit is enough to make the sum wrong.
        line.Write(Be16(wrongChecksum ? static_cast<uint16_t>(sum ^ 1) : sum));
      }
    }
  }
};

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  // 256 steps of 13 come back to the same byte value, so without the i >> 8 term the pattern would
  // repeat every 256 bytes and a misplaced block could go unnoticed.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
  return b;
}

class BromTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With scale 0 the library's own pauses take no time; the read timeouts given to SerialSession
    // are separate.
    platform::SetPauseScale(0);
    RecordStatus();
  }
};

// The register writes of the power-key sequence, in order.
std::vector<std::string> Writes(const std::vector<std::string>& events) {
  // Reads are left out because their number depends on how often the ready register answers busy.
  std::vector<std::string> w;
  for (const auto& e : events)
    if (e[0] == 'W') w.push_back(e);
  return w;
}

// These six writes follow whether or not the key was latched before; only the seven in front of
// them are skipped.
const std::vector<std::string> kLatchTail = {"W 800C0068=586A", "W 800C0074=0001", "W 800C0068=9136",
                                             "W 800C0074=0001", "W 800C0000=430E", "W 800C0074=0001"};

}  // namespace

// ---- handshake ---------------------------------------------------------------

struct HandshakeCase {
  const char* name;
  std::vector<int> answers;  // per byte received: the answer, or -1 for silence
  Bytes expectedSent;
  // Makes a failing case print its name instead of the raw bytes of the struct.
  friend void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }
};

class BromHandshake : public BromTest, public ::testing::WithParamInterface<HandshakeCase> {};

// The script answers from its list whatever it receives, so the bytes the library sent are the
// proof. In SilentSecondAnswer, A0 gets 5F, 0A gets nothing, and after the read timeout the
// library must begin again with A0, which makes six bytes in all.
TEST_P(BromHandshake, RestartsFromTheFirstByteOnAWrongOrMissingAnswer) {
  const HandshakeCase& c = GetParam();
  auto s = SerialSession(50);
  s->Play([&](PhoneLine& line) {
    Bytes got;
    for (int a : c.answers) {
      Bytes b = line.Read(1, 3000);
      if (b.empty()) break;
      got.push_back(b[0]);
      if (a >= 0) line.Write({static_cast<uint8_t>(a)});
    }
    EXPECT_EQ(got, c.expectedSent);
  });
  EXPECT_EQ(BromStart(s->Handle()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BromHandshake,
    ::testing::Values(
        HandshakeCase{"WrongAfterThirdCorrect",
                      {0x5F, 0xF5, 0xAF, 0x00, 0x5F, 0xF5, 0xAF, 0xFA},
                      {0xA0, 0x0A, 0x50, 0x05, 0xA0, 0x0A, 0x50, 0x05}},
        HandshakeCase{"SilentSecondAnswer", {0x5F, -1, 0x5F, 0xF5, 0xAF, 0xFA}, {0xA0, 0x0A, 0xA0, 0x0A, 0x50, 0x05}},
        HandshakeCase{"WrongFirstAnswer", {0xA0, 0x5F, 0xF5, 0xAF, 0xFA}, {0xA0, 0xA0, 0x0A, 0x50, 0x05}}),
    [](const auto& info) { return std::string(info.param.name); });

// A serial line whose answers come late: the first answer after the read
// has timed out (so the host has sent its byte again), every later one well
// within the read timeout but later than the host turns round. The answers
// still on their way are dropped before the handshake starts again, so host
// and phone fall in step, and the first command after it is echoed in step.
TEST_F(BromTest, LateAnswersOnASerialLineNeverKeepTheHandshakeOutOfStep) {
  auto s = SerialSession(200);
  s->Play([](PhoneLine& line) {
    size_t matched = 0;
    bool first = true;
    while (matched < 4) {
      const Bytes b = line.Read(1, 3000);
      if (b.empty()) return;
      // 400 ms is beyond the 200 ms read timeout, so the first answer meets a host that has
      // already sent again; 60 ms is within it.
      std::this_thread::sleep_for(first ? 400ms : 60ms);
      first = false;
      static const uint8_t kSequence[4] = {0xA0, 0x0A, 0x50, 0x05};
      if (b[0] == kSequence[matched])
        ++matched;
      else
        matched = b[0] == kSequence[0] ? 1 : 0;
      line.Write({static_cast<uint8_t>(~b[0])});
    }
    const Bytes command = line.Read(1, 3000);  // echoed, as the Boot ROM does
    if (!command.empty()) line.Write(command);
  });
  std::chrono::milliseconds took{};
  EXPECT_EQ(Timed([&] { return BromStart(s->Handle()); }, &took), 0);
  EXPECT_LT(took, 10s);
  // An old handshake answer still waiting in the line would be read as this echo and give 3.
  EXPECT_EQ(BromEchoU8(s->Handle(), 0xA1), 0) << "the first command's echo is the answer to it";
}

TEST_F(BromTest, HandshakeOnASilentLineEndsWith2005WhenTheLineIsGone) {
  auto s = SerialSession(20);  // a silent line answers PORT_TIMEOUT every 20 ms
  s->Play([](PhoneLine& line) {
    // Fifteen read timeouts of 20 ms fit in here, so silence alone must not end the handshake.
    std::this_thread::sleep_for(300ms);
    line.Hangup();
  });
  std::chrono::milliseconds took{};
  EXPECT_EQ(Timed([&] { return BromStart(s->Handle()); }, &took), 2005);
  // This allows 1 s after the hang-up at 300 ms.
  EXPECT_LT(took, 1300ms);
}

// ---- echoes ------------------------------------------------------------------

struct EchoCase {
  const char* name;
  int width;  // 8, 16, 32
  uint32_t value;
  Bytes sent;  // what must go out
  int answer;  // 0: echo it, 1: wrong echo, 2: silence, 3: line gone before the write
  int32_t expected;
  friend void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }
};

class BromEcho : public BromTest, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(BromEcho, AnswersByWhatCameBack) {
  const EchoCase& c = GetParam();
  auto s = SerialSession(50);
  // The line must be gone before the library call starts, so that the write itself fails rather
  // than the read.
  if (c.answer == 3) s->Line().Hangup();
  s->Play([&](PhoneLine& line) {
    if (c.answer == 3) return;
    Bytes got = line.Read(c.sent.size());
    EXPECT_EQ(got, c.sent);
    if (c.answer == 0) line.Write(got);
    if (c.answer == 1) {
      // Only the lowest bit of the last byte changes, A1 to A0, so a comparison that missed the
      // last byte would show.
      got.back() ^= 0x01;
      line.Write(got);
    }
  });
  const PortHandle h = s->Handle();
  const int32_t r = c.width == 8    ? BromEchoU8(h, c.value)
                    : c.width == 16 ? BromEchoU16(h, c.value)
                                    : BromEchoU32(h, c.value);
  EXPECT_EQ(r, c.expected);
}

// The expected results are 0 for an equal echo, 1 for a failed write, 2 for no answer and 3 for a
// different one. The 16-bit case passes 0x12345678 and sends only 56 78, so the upper half must
// not count in the comparison.
INSTANTIATE_TEST_SUITE_P(Cases, BromEcho,
                         ::testing::Values(EchoCase{"U8Equal", 8, 0xA1, {0xA1}, 0, 0},
                                           EchoCase{"U8Differs", 8, 0xA1, {0xA1}, 1, 3},
                                           EchoCase{"U8NoAnswer", 8, 0xA1, {0xA1}, 2, 2},
                                           EchoCase{"U8WriteFails", 8, 0xA1, {0xA1}, 3, 1},
                                           EchoCase{"U16ComparesLow16Bits", 16, 0x12345678, {0x56, 0x78}, 0, 0},
                                           EchoCase{"U16Differs", 16, 0x5678, {0x56, 0x78}, 1, 3},
                                           EchoCase{"U32Equal", 32, 0x40005000, {0x40, 0x00, 0x50, 0x00}, 0, 0},
                                           EchoCase{"U32Differs", 32, 0x40005000, {0x40, 0x00, 0x50, 0x00}, 1, 3},
                                           EchoCase{"U32NoAnswer", 32, 1, {0, 0, 0, 1}, 2, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Download Agent images --------------------------------------------------------

class BromSendDaMode : public BromTest, public ::testing::WithParamInterface<int> {};

TEST_P(BromSendDaMode, WordsGoOutSwappedWithTheirXorChecksum) {
  const int noEcho = GetParam();
  const Bytes image = {0x11, 0x22, 0x33, 0x44};
  const ImageSlot slot = Slot(image, 0x40005000);
  auto s = SerialSession();
  s->Play([&](PhoneLine& line) {
    // The mode picks the command: AD sends the data without an echo, A1 has it sent back.
    const uint8_t cmd = noEcho ? 0xAD : 0xA1;
    ExpectSent(line, {cmd}, "command");
    line.Write({cmd});
    line.Echo(4);
    line.Echo(4);
    // The two bytes of each word change places: 11 22 33 44 goes out as 22 11 44 33.
    ExpectSent(line, {0x22, 0x11, 0x44, 0x33}, "data");
    if (!noEcho) line.Write({0x22, 0x11, 0x44, 0x33});
    ExpectSent(line, {0xA4}, "checksum command");
    line.Write({0xA4});
    ExpectSent(line, Be32(0x40005000), "checksum address");
    line.Write(Be32(0x40005000));
    // The count is in words, so the four image bytes are announced as 2.
    ExpectSent(line, Be32(2), "checksum word count");
    line.Write(Be32(2));
    line.WriteU16(0x6622);  // 0x2211 ^ 0x4433
  });
  EXPECT_EQ(BromSendDa(s->Handle(), &slot, noEcho), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, BromSendDaMode, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? "NoEcho" : "WithReadBack"; });

TEST_F(BromTest, SendDaAnnouncesHalfTheLengthAndRefusesAWrongChecksumAfterTheWholeImage) {
  for (bool wrong : {false, true}) {
    SCOPED_TRACE(wrong ? "wrong checksum" : "right checksum");
    const Bytes da2 = Pattern(145004, 5);
    const ImageSlot slot = Slot(da2, 0x20000);
    FakeBootRom rom;
    rom.wrongChecksum = wrong;
    auto s = SerialSession();
    s->Play([&](PhoneLine& line) { rom.Serve(line); });
    EXPECT_EQ(BromSendDa(s->Handle(), &slot, 1), wrong ? 2004 : 0);
    rom.quit = true;
    s->Finish();
    // Both runs log the same two events, so the wrong sum is met only after the full image has
    // gone out.
    EXPECT_EQ(rom.events, (std::vector<std::string>{"LOAD 00020000 72502", "SUM 00020000 72502"}));
    ASSERT_EQ(rom.loads.size(), 1u);
    EXPECT_EQ(rom.loads[0].size(), da2.size());
  }
}

TEST_F(BromTest, SendDaWithoutAnImageAnswers1002) {
  auto s = SerialSession();
  EXPECT_EQ(BromSendDa(s->Handle(), nullptr, 1), 1002);
  // Nothing may reach the line when there is no image, not even the command byte.
  EXPECT_TRUE(s->Line().Read(1, 100).empty());
}

// ---- power key ------------------------------------------------------------------------

TEST_F(BromTest, PowerKeyIsWrittenOnlyWhenNotAlreadyLatched) {
  for (bool latched : {false, true}) {
    SCOPED_TRACE(latched ? "latched" : "not latched");
    FakeBootRom rom;
    rom.keyLatched = latched;
    rom.busyReads = 2;
    auto s = SerialSession();
    s->Play([&](PhoneLine& line) { rom.Serve(line); });
    EXPECT_EQ(BromLatchPowerKey(s->Handle()), 0);
    rom.quit = true;
    s->Finish();
    std::vector<std::string> expected;
    if (!latched)
      expected = {"W 800C0010=0000", "W 800C0008=0000", "W 800C000C=0000", "W 800C0074=0001",
                  "W 800C0050=A357", "W 800C0054=67D2", "W 800C0074=0001"};
    expected.insert(expected.end(), kLatchTail.begin(), kLatchTail.end());
    EXPECT_EQ(Writes(rom.events), expected);
    // Every trigger write is followed by a ready wait that reads busy twice, then clear.
    for (size_t i = 0; i < rom.events.size(); ++i) {
      if (rom.events[i] != "W 800C0074=0001") continue;
      // Keeps the three look-ahead reads below inside the list.
      ASSERT_LT(i + 3, rom.events.size());
      for (size_t k = 1; k <= 3; ++k) EXPECT_EQ(rom.events[i + k], "R 800C0000") << i;
    }
  }
}

TEST_F(BromTest, ReadyWaitEndsWith2026WhenTheLineIsGone) {
  FakeBootRom rom;
  rom.busyForever = true;
  auto s = SerialSession();
  s->Play([&](PhoneLine& line) { rom.Serve(line); });
  EXPECT_EQ(BromLatchPowerKey(s->Handle()), 2026);
  // The script may still be running, but hungUpAt was set before the line dropped, and only that
  // drop ends the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - rom.hungUpAt, 1s);
}

// ---- the whole stage -------------------------------------------------------------

class BromStageTest : public BromTest {
 protected:
  Bytes da1 = Pattern(952, 1);
  Bytes da2 = Pattern(145004, 2);
  // Members are initialised in the order they are declared, so the images must stay above the
  // slots built from them.
  ImageSlot s1 = Slot(da1, 0x40005000);
  ImageSlot s2 = Slot(da2, 0x20000);

  int32_t Run(FakeBootRom& rom) {
    auto s = SerialSession(50);
    s->Play([&](PhoneLine& line) { rom.Run(line); });
    const int32_t r = BromStage(s->Handle(), &s1, &s2, 1, 1, kPort);
    // Taken before Finish, so time spent waiting for the script does not count as the library's.
    returnedAt = std::chrono::steady_clock::now();
    rom.quit = true;
    s->Finish();
    return r;
  }
  std::chrono::steady_clock::time_point returnedAt{};
};

TEST_F(BromStageTest, RunsEveryStepInOrderAndReportsEach) {
  FakeBootRom rom;
  rom.watchdogEchoWrong = true;  // tolerated: four more bytes arrive
  EXPECT_EQ(Run(rom), 0);
  // With busyReads at 1 the ready register is read twice, busy and then clear, and both key
  // registers are read before any of them is written.
  std::vector<std::string> expected = {"W 801E0000=2200", "R 800C0000", "R 800C0000", "R 800C0050", "R 800C0054"};
  EXPECT_EQ(std::vector<std::string>(rom.events.begin(), rom.events.begin() + 5), expected);
  const std::vector<std::string> tail(rom.events.end() - 5, rom.events.end());
  // 952 bytes are 476 words; the jump goes to the address of the first image, not the second.
  EXPECT_EQ(tail, (std::vector<std::string>{"LOAD 40005000 476", "SUM 40005000 476", "LOAD 00020000 72502",
                                            "SUM 00020000 72502", "JUMP 40005000"}));
  ASSERT_EQ(rom.loads.size(), 2u);
  // The first word arrives with its bytes swapped, so byte 0 on the line is byte 1 of the image.
  EXPECT_EQ(rom.loads[0][0], da1[1]);
  EXPECT_EQ(rom.loads[0][1], da1[0]);
  EXPECT_EQ(RecordedStatus(), (std::vector<Status>{{5, 0, "Connecting to BoorROM"},
                                                   {5, 0, "Disabling watchdog"},
                                                   {5, 0, "Latching powerkey"},
                                                   {5, 0, "Sending DA1"},
                                                   {5, 0, "Sending DA2"},
                                                   {5, 0, "Transferring control to DA"},
                                                   {5, 0, "Complete Bootrom Stage"}}));
}

TEST_F(BromStageTest, AWatchdogWriteWithoutFollowingBytesEndsTheStageWith2009) {
  FakeBootRom rom;
  rom.watchdogEchoWrong = true;
  rom.watchdogLateBytes = false;
  EXPECT_EQ(Run(rom), 2009);
  // The last report names the step that failed, since each step is reported as it starts and no
  // later one was reached.
  EXPECT_EQ(RecordedStatus().back(), (Status{5, 0, "Disabling watchdog"}));
}

TEST_F(BromStageTest, ALineDroppedDuringDa2EndsTheStageWith2004WithinASecond) {
  FakeBootRom rom;
  rom.hangupAfterDa2Bytes = 40 * 1024;
  // A line lost in the middle of an image gives the same code as a wrong checksum.
  EXPECT_EQ(Run(rom), 2004);
  EXPECT_LT(returnedAt - rom.hungUpAt, 1s);
  EXPECT_EQ(RecordedStatus().back(), (Status{5, 0, "Sending DA2"}));
}
