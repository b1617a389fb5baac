// RunDownload on both paths and the NOR commands, against a scripted agent on
// a pty.
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "download/download.h"
#include "protocol/scripted_phone.h"

using namespace ptest;
using namespace std::chrono_literals;

namespace {

// Common setup for the download tests: pauses scaled to zero and a fresh status recording before
// each test body.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetPauseScale(0);
    RecordStatus();
  }
};

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  // The term i * 5 repeats every 256 bytes, so on its own it would make all full packets of an
  // image alike. Adding i >> 9 tells them apart: with seed 1, byte 0 is 31 and byte 4096 is 31 + 0
  // + 8 = 39 in the low eight bits.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 5 + (i >> 9));
  return b;
}

// The agent's side of the NOR download. `answers` holds, packet attempt by
// packet attempt, kOk for 0x69 or the agent code to send instead; the first
// `retriesExpected` codes are followed by the resend exchange.
constexpr uint32_t kOk = 0xFFFFFFFF;
// Left at its defaults, the script accepts every packet and every checksum.
struct NorScript {
  std::vector<uint32_t> answers;
  size_t retriesExpected = 0;
  uint8_t checksumAnswer = 0x5A;
};

// Plays the whole exchange in the order the library must keep: command, packet size, the packets
// of all images, then one checksum per image. `finished` is set only on the last line, so it stays
// false when the library gives up on a packet.
void PlayNorDownload(PhoneLine& line, const std::vector<Bytes>& images, const NorScript& s, bool* finished) {
  ExpectSent(line, {0xD5}, "NOR command");
  line.Write({0x5A});
  ExpectSent(line, Concat({{0x00}, Be32(4096)}), "packet size");
  line.Write({0x5A, 0x5A});
  size_t attempt = 0, retries = 0;
  for (const Bytes& img : images) {
    // An empty image never enters this loop and so has no packet. `at` moves only after an
    // acceptance, which makes the script expect the same bytes again on a resend.
    for (size_t at = 0; at < img.size();) {
      const size_t n = std::min<size_t>(4096, img.size() - at);
      // A packet is 0x5A, up to 4096 data bytes and two bytes that are zero whatever the data. An
      // image of 5000 bytes gives packets with 4096 and 904 data bytes.
      ExpectSent(line, Concat({{0x5A}, Bytes(img.begin() + long(at), img.begin() + long(at + n)), {0, 0}}), "packet");
      // Attempts beyond the end of the list are accepted.
      const uint32_t answer = attempt < s.answers.size() ? s.answers[attempt] : kOk;
      // Counts resends too, and runs on across packets and images, so `answers` is indexed by
      // attempt and not by packet.
      ++attempt;
      if (answer == kOk) {
        line.Write({0x69});
        at += n;
        continue;
      }
      // A refusal takes five bytes: a zero, then the code with its high byte first.
      line.Write(Concat({{0x00}, Be32(answer)}));
      if (retries == s.retriesExpected) return;  // the library gives up here
      ++retries;
      // The agent signals with 0x5A that it is ready again, and the library must confirm with 0x69
      // before it repeats the packet.
      line.Write({0x5A});
      ExpectSent(line, {0x69}, "retry");
    }
  }
  // Sent once after the packets of all images, not after each image.
  line.Write({0x5A, 0x5A, 0x5A});
  for (const Bytes& img : images) {
    // Every image has its turn here in the original order, including an empty one that had no
    // packet.
    ExpectSent(line, Concat({{0x5A}, Be16(Sum16(img))}), "image checksum");
    line.Write({s.checksumAnswer});
  }
  *finished = true;
}

// A slot refers to bytes held in `images`, so that vector has to outlive the result.
std::vector<ImageSlot> Slots(const std::vector<Bytes>& images) {
  std::vector<ImageSlot> out;
  for (const Bytes& b : images) out.push_back(Slot(b));
  return out;
}

}  // namespace

// ---- NOR -----------------------------------------------------------------------

TEST_F(DownloadTest, MemoryMapMasksTheTopAddressBitsAndEndsEachImageAtItsLastByte) {
  const Bytes img(0x100, 0);
  // The two addresses differ only in their top five bits, and both must arrive as 0x300. The end
  // is inclusive: 0x300 + 0x100 - 1 = 0x3FF.
  const ImageSlot images[2] = {Slot(img, 0xF8000300), Slot(img, 0x00000300)};
  auto s = SerialSession();
  s->Play([&](PhoneLine& line) {
    // The third byte is the number of images that follow.
    ExpectSent(line, {0xD3, 0xA5, 0x02}, "command");
    for (int i = 0; i < 2; ++i) {
      ExpectSent(line, Concat({Be32(0x300), Be32(0x3FF), Be32(1)}), "image");
      line.Write({0x5A});
    }
    line.Write({0x77});  // closing byte, not examined
  });
  EXPECT_EQ(DaSetMemoryMap(s->Handle(), images, 2), 0);
}

TEST_F(DownloadTest, MemoryMapImageNotAcknowledgedEndsWith4007) {
  const Bytes img(0x100, 0);
  const ImageSlot image = Slot(img, 0x300);
  auto s = SerialSession();
  s->Play([&](PhoneLine& line) {
    ExpectSent(line, Concat({{0xD3, 0xA5, 0x01}, Be32(0x300), Be32(0x3FF), Be32(1)}), "image");
    line.Write({0x69});
  });
  EXPECT_EQ(DaSetMemoryMap(s->Handle(), &image, 1), 4007);
}

TEST_F(DownloadTest, NorImageGoesOutIn4096BytePacketsWithATraceBeforeEach) {
  // 0x1800 bytes need two packets and 10 bytes need one, hence three trace lines. The empty image
  // prints none.
  const std::vector<Bytes> images = {Pattern(0x1800, 1), {}, Pattern(10, 2)};  // the empty one: checksum only
  const auto slots = Slots(images);
  bool finished = false;
  auto s = SerialSession();
  s->Play([&](PhoneLine& line) { PlayNorDownload(line, images, {}, &finished); });
  testing::internal::CaptureStdout();
  const int32_t r = DaDownloadNorImages(s->Handle(), slots.data(), 3);
  const std::string out = testing::internal::GetCapturedStdout();
  // The script writes `finished`, so the test waits for its end before reading the flag.
  s->Finish();
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(finished);
  // Each line is printed before its packet goes out, so the count shows what was sent earlier and
  // starts at zero again for the next image.
  EXPECT_EQ(out,
            "ImageLen:0x00001800 num_bytes_sent:0x00000000 \n"
            "ImageLen:0x00001800 num_bytes_sent:0x00001000 \n"
            "ImageLen:0x0000000a num_bytes_sent:0x00000000 \n");
}

struct RetryCase {
  const char* name;
  NorScript script;
  int32_t expected;
  friend void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }
};

class NorRetry : public DownloadTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(NorRetry, FollowsTheAgentsResendRule) {
  const RetryCase& c = GetParam();
  // Two packets, so that a case can have one accepted and then refuse the next.
  const std::vector<Bytes> images = {Pattern(5000, 3)};
  const auto slots = Slots(images);
  bool finished = false;
  auto s = SerialSession();
  s->Play([&](PhoneLine& line) {
    PlayNorDownload(line, images, c.script, &finished);
    EXPECT_TRUE(line.Read(1, 200).empty()) << "nothing after the end";
  });
  EXPECT_EQ(DaDownloadNorImages(s->Handle(), slots.data(), 1), c.expected);
  s->Finish();
  // A refused checksum also counts as finished: with a single image, the script has nothing left
  // to play after that answer.
  EXPECT_EQ(finished, c.expected == 0 || c.expected == 4009);
}

// Codes 3061 to 3065 lead to a resend, at most three in a row for one packet, and a fourth is
// returned to the caller. 3060 is returned at once. In CountRestartsAfterAcceptance the first
// packet uses three resends and the second another three, which gives the 6. Code zero must not
// pass for success and becomes 4008.
INSTANTIATE_TEST_SUITE_P(
    Cases, NorRetry,
    ::testing::Values(RetryCase{"ThreeResendsThenAccepted", {{3062, 3062, 3062, kOk}, 3}, 0},
                      RetryCase{"FourthResendFails", {{3062, 3062, 3062, 3062}, 3}, 3062},
                      // The count starts again after an accepted packet.
                      RetryCase{"CountRestartsAfterAcceptance", {{3061, 3065, 3063, kOk, 3064, 3064, 3064, kOk}, 6}, 0},
                      RetryCase{"CodeOutsideTheRangeFailsAtOnce", {{3060}, 0}, 3060},
                      RetryCase{"CodeZeroIsNoSuccess", {{0}, 0}, 4008},
                      RetryCase{"ChecksumRefused", {{}, 0, 0xA5}, 4009}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadTest, ALineDroppedWhileWaitingForANorPacketAnswerEndsWithin1s) {
  const std::vector<Bytes> images = {Pattern(100, 4)};
  const auto slots = Slots(images);
  auto s = SerialSession(20);
  std::chrono::steady_clock::time_point hungUpAt;
  s->Play([&](PhoneLine& line) {
    line.Write({0x5A});
    // The command byte and the five bytes of the packet size. The answer to the command is already
    // waiting on the line.
    line.Read(1 + 5);
    line.Write({0x5A, 0x5A});
    // Once these 103 bytes are in, the library has sent its whole packet and can only wait for the
    // answer.
    line.Read(1 + 100 + 2);
    std::this_thread::sleep_for(200ms);
    hungUpAt = std::chrono::steady_clock::now();
    line.Hangup();
  });
  EXPECT_EQ(DaDownloadNorImages(s->Handle(), slots.data(), 1), 4008);
  // The clock starts at the hang-up, so the sleep before it is left out.
  EXPECT_LT(std::chrono::steady_clock::now() - hungUpAt, 1s);
}

TEST_F(DownloadTest, WatchdogAnswerOtherThan5AIs4012) {
  auto s = SerialSession();
  s->Play([](PhoneLine& line) {
    // The argument 64 travels as two bytes, high byte first: 0x00, 0x40.
    ExpectSent(line, {0xDB, 0x00, 0x40}, "watchdog");
    line.Write({0xA5});
  });
  EXPECT_EQ(DaEnableWatchdog(s->Handle(), 64), 4012);
}

// ---- RunDownload -----------------------------------------------------------------

class RunDownloadTest : public DownloadTest {
 protected:
  // Members are initialised in the order they are declared. The tables, layout and images must
  // stay above the slots and images made from them.
  Tables tables;
  ImageSlot t1 = tables.s1(), t2 = tables.s2();
  Layout layout;
  Bytes bl1 = BootloaderImage(1100, HeaderFields{}, 0x01);
  Bytes bl2 = BootloaderImage(200, HeaderFields{}, 0x02);
  Bytes n1 = Nfb1Image(1024, HeaderFields{}, layout);
  Bytes n2 = NfbImage(100, HeaderFields{});
  Bytes n3 = NfbImage(60, HeaderFields{});
  ImageSlot b1 = Slot(bl1), b2 = Slot(bl2), f1 = Slot(n1), f2 = Slot(n2), f3 = Slot(n3);

  // Plays the stages of the NAND path in order and stops where the first FS image would start, so
  // that each test scripts the rest itself.
  void PlayUpToFsImages(PhoneLine& line) {
    PlayDaConnect(line, ConnectScript{}, static_cast<uint32_t>(tables.t1.size()),
                  static_cast<uint32_t>(tables.t2.size()));
    PlayBootloader(line, bl1, bl2, 0x01, 0x02);
    PlayNfb(line, n1, n2, n3, layout, {});
  }
  // A nonzero nandPath selects the NAND path and 0 the NOR path. On the NOR path, fs carries the
  // images to be streamed.
  int32_t Run(ptest::Session& s, const ImageSlot* fs, uint32_t fsCount, int32_t nandPath) {
    return RunDownload(s.Handle(), &t1, &t2, &b1, &b2, &f1, &f2, &f3, fs, fsCount, 1, nandPath, kPort);
  }
};

TEST_F(RunDownloadTest, NandPathRunsEveryStageAndIgnoresTheWatchdogAnswer) {
  auto s = SerialSession();
  s->Play([&](PhoneLine& line) {
    PlayUpToFsImages(line);
    ExpectSent(line, {0xDB, 0x00, 0x40}, "watchdog");
    // DaEnableWatchdog alone returns 4012 for this answer, yet the whole run must still end with
    // 0.
    line.Write({0xA5});
  });
  testing::internal::CaptureStdout();
  const int32_t r = Run(*s, nullptr, 0, 1);
  const std::string out = testing::internal::GetCapturedStdout();
  s->Finish();
  EXPECT_EQ(r, 0);
  EXPECT_EQ(out,
            "Connecting to DA...\nWrite Boot loader...\nWrite NFB images...\n"
            "...Write FS images...\n"
            "Enable Watch Dog...\n");
  std::vector<std::string> stages;
  // Keeps only the stage messages of kind 5. Of the 19 reports of a connection, that leaves the
  // first and the last.
  for (const Status& st : RecordedMessages())
    if (st.kind == 5) stages.push_back(st.text);
  EXPECT_EQ(stages, (std::vector<std::string>{"Start DA Connect", "DA connect complete", "Start Write Bootloader",
                                              "Write Bootloader Complete", "Start Write NFB Image", "Download MAUI",
                                              "Set Memory Block", "Send ROM Image", "Write NFB Image Complete"}));
}

TEST_F(RunDownloadTest, AFailingFsImageEndsTheSequenceWithoutTheWatchdogCommand) {
  const ImageSlot fs[2] = {{nullptr, 0, 0}, {nullptr, 0, 0}};  // no image the writer could take
  auto s = SerialSession();
  s->Play([&](PhoneLine& line) {
    PlayUpToFsImages(line);
    EXPECT_TRUE(line.Read(1, 300).empty()) << "no watchdog command";
  });
  testing::internal::CaptureStdout();
  const int32_t r = Run(*s, fs, 2, 1);
  const std::string out = testing::internal::GetCapturedStdout();
  s->Finish();
  // Only failure is required here, not a particular code.
  EXPECT_NE(r, 0);
  EXPECT_NE(out.find("Write FS images...\nWrite FS images...\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Enable Watch Dog"), std::string::npos);
}

TEST_F(RunDownloadTest, AFailedConnectionEndsTheSequenceWithItsCode) {
  ConnectScript script;
  script.chip = 0x86;
  auto s = SerialSession();
  s->Play([&](PhoneLine& line) {
    // The table sizes can be zero because the run ends at the chip answer, before any table is
    // sent.
    PlayDaConnect(line, script, 0, 0);
    EXPECT_TRUE(line.Read(1, 300).empty());
  });
  // The code of DaConnect must come through unchanged.
  EXPECT_EQ(Run(*s, nullptr, 0, 1), 1016);
}

TEST_F(RunDownloadTest, NorPathMapsAndStreamsTheImagesThenEnablesTheWatchdog) {
  const std::vector<Bytes> images = {Pattern(300, 9)};
  std::vector<ImageSlot> slots = Slots(images);
  // The mapped range leaves out the top bits: 0x08001000 becomes 0x1000, and 300 bytes end at
  // 0x1000 + 299 = 0x112B.
  slots[0].address = 0x08001000;
  bool finished = false;
  auto s = SerialSession();
  s->Play([&](PhoneLine& line) {
    // On this path the memory map follows the connection directly, with no bootloader or NFB stage
    // between them.
    PlayDaConnect(line, ConnectScript{}, static_cast<uint32_t>(tables.t1.size()),
                  static_cast<uint32_t>(tables.t2.size()));
    ExpectSent(line, Concat({{0xD3, 0xA5, 0x01}, Be32(0x1000), Be32(0x1000 + 299), Be32(1)}), "memory map");
    // 0x5A acknowledges the one image, and the second byte is the closing byte, whose value does
    // not matter.
    line.Write({0x5A, 0x00});
    PlayNorDownload(line, images, {}, &finished);
    ExpectSent(line, {0xDB, 0x00, 0x40}, "watchdog");
    line.Write({0x5A});
  });
  testing::internal::CaptureStdout();
  const int32_t r = Run(*s, slots.data(), 1, 0);
  const std::string out = testing::internal::GetCapturedStdout();
  s->Finish();
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(finished);
  EXPECT_NE(out.find("Configuring memory map...\nDownloading images...\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Enable Watch Dog...\n"), std::string::npos);
}
