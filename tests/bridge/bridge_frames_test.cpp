// The bridge's reading of the plug-in's stream, and its watch on the device
// directories, without a process or a line around them.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"
#include "tools/zkm-bridge/device_watch.h"
#include "tools/zkm-bridge/frames.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zkmbridge::FrameDecoder;
using zkmbridge::FramePiece;

// What the decoder made of a stream, with the line bytes of neighbouring
// pieces joined (where a cut falls changes the pieces, not what they carry).
struct Decoded {
  // One entry for an open message, a read request or a joined run of line bytes, such as "open",
  // "read 256" or "line FF".
  std::vector<std::string> events;
  // Empty as long as no malformed message was met.
  std::string error;
  // Lets one EXPECT_EQ compare the events and the error together.
  bool operator==(const Decoded&) const = default;
};

// Two digits for each byte, high half first, with no separator, so texts of neighbouring pieces
// can simply be appended: "A00A" and "5005" give "A00A5005".
std::string HexBytes(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < n; ++i) text += {kDigits[p[i] >> 4], kDigits[p[i] & 15]};
  return text;
}

// Feeds the stream in pieces cut after each of the given positions.
Decoded Decode(const Bytes& stream, const std::vector<size_t>& cuts) {
  // One decoder takes all pieces, so it has to remember a message that a cut has split.
  FrameDecoder decoder;
  Decoded out;
  size_t from = 0;
  // The cuts must ascend and lie within the stream. The stream's end closes the last piece: a cut
  // at 7 in the 35 bytes of kSession feeds 7 bytes, then 28.
  std::vector<size_t> ends = cuts;
  ends.push_back(stream.size());
  for (size_t end : ends) {
    const uint8_t* p = stream.data() + from;
    size_t n = end - from;
    from = end;
    // A call may use only part of its input, so the rest is offered again. An error ends this loop
    // and keeps later pieces from being fed.
    while (n > 0 && out.error.empty()) {
      size_t used = 0;
      const FramePiece piece = decoder.Next(p, n, used);
      EXPECT_LE(used, n);
      p += used;
      n -= used;
      switch (piece.kind) {
        // Asking for more is right only when the whole piece has been used.
        case FramePiece::kNeedMore:
          EXPECT_EQ(n, 0u);
          break;
        case FramePiece::kOpen:
          out.events.push_back("open");
          break;
        case FramePiece::kReadRequest:
          out.events.push_back("read " + std::to_string(piece.count));
          break;
        case FramePiece::kLineBytes:
          EXPECT_GT(piece.size, 0u);
          // Starts a new entry unless the last one already holds line bytes. Writes that follow
          // each other directly are therefore joined too, not only the parts of one write.
          if (out.events.empty() || out.events.back().rfind("line ", 0) != 0) out.events.push_back("line ");
          out.events.back() += HexBytes(piece.bytes, piece.size);
          break;
        case FramePiece::kMalformed: {
          out.error = piece.error;
          // It stays broken: nothing more is taken.
          size_t again = 1;
          // The count starts at 1, so the 0 expected below shows that the decoder set it.
          const FramePiece next = decoder.Next(p, n, again);
          EXPECT_EQ(next.kind, FramePiece::kMalformed);
          EXPECT_EQ(next.error, piece.error);
          EXPECT_EQ(again, 0u);
          break;
        }
      }
    }
  }
  return out;
}

// Reads and writes start with a type byte and a four-byte count, least significant byte first: 00
// 01 00 00 is 256. The read requests between the two filled writes keep their bytes in separate
// events.
const Bytes kSession = {
    0x0B, 0x0A, 0x00, 0x00, 0x00,              // open
    0x01, 0x04, 0x00, 0x00, 0x00, 0xA0, 0x0A,  // write 4 ...
    0x50, 0x05,                                // ... the rest of it
    0x00, 0x04, 0x00, 0x00, 0x00,              // read 4
    0x01, 0x00, 0x00, 0x00, 0x00,              // an empty write
    0x00, 0x00, 0x01, 0x00, 0x00,              // read 256
    0x01, 0x01, 0x00, 0x00, 0x00, 0xFF,        // write 1
};

TEST(BridgeFrames, ASessionDecodesTheSameWhereverTheStreamIsCut) {
  // The empty write leaves no event, not even an empty "line ".
  const Decoded expected{{"open", "line A00A5005", "read 4", "read 256", "line FF"}, ""};
  EXPECT_EQ(Decode(kSession, {}), expected);
  // Cuts 1 to 34 split the stream once at each inner position, within headers as well as within
  // data. The run with every cut then hands over single bytes, so no header ever arrives whole.
  for (size_t cut = 1; cut < kSession.size(); ++cut) EXPECT_EQ(Decode(kSession, {cut}), expected) << "cut " << cut;
  std::vector<size_t> everyByte;
  for (size_t i = 1; i < kSession.size(); ++i) everyByte.push_back(i);
  EXPECT_EQ(Decode(kSession, everyByte), expected);
}

struct BadStream {
  const char* name;
  Bytes afterOpen;  // what follows the open message (without it, when `open` is false)
  bool open;
  // Leaves out the "open" event, which the test adds when the stream starts with an open message.
  std::vector<std::string> before;  // what was decoded before the fault
  const char* error;
};

// GoogleTest finds this overload through the argument's type and prints the name instead of the
// raw bytes.
void PrintTo(const BadStream& c, std::ostream* os) { *os << c.name; }

class BridgeFramesMalformed : public ::testing::TestWithParam<BadStream> {};

TEST_P(BridgeFramesMalformed, EndsTheStreamWithTheReasonAndTakesNothingMore) {
  const BadStream& c = GetParam();
  Bytes stream;
  if (c.open) stream = {0x0B, 0x0A, 0x00, 0x00, 0x00};
  stream.insert(stream.end(), c.afterOpen.begin(), c.afterOpen.end());
  // Whatever comes after the fault is never looked at.
  stream.insert(stream.end(), {0x01, 0x01, 0x00, 0x00, 0x00, 0x77});
  // Events from before the fault must survive it, so they are compared along with the error.
  Decoded expected{c.before, c.error};
  if (c.open) expected.events.insert(expected.events.begin(), "open");
  EXPECT_EQ(Decode(stream, {}), expected);
  // Some cuts fall behind the fault; these must not change the result either.
  for (size_t cut = 1; cut < stream.size(); ++cut) EXPECT_EQ(Decode(stream, {cut}), expected) << "cut " << cut;
}

// The limit is tested from both sides: count bytes 01 00 00 01 make 16777217, one more than 16
// MiB, while 00 00 00 01 make exactly 16777216 and pass. In InsideAWrite the count of 2 covers
// 0x11 and 0x22, so 0x0C is read as the next type. Names become part of the test names and must be
// unique, without blanks.
INSTANTIATE_TEST_SUITE_P(
    Streams, BridgeFramesMalformed,
    ::testing::Values(
        BadStream{"NoOpenFirst",
                  {0x01, 0x01, 0, 0, 0, 0xAA},
                  false,
                  {},
                  "expected the open message 0x0B first, got frame type 0x01"},
        BadStream{"UnknownType", {0x07, 0, 0, 0, 0}, true, {}, "unknown frame type 0x07"},
        BadStream{"SecondOpen", {0x0B, 0x0A, 0, 0, 0}, true, {}, "open message 0x0B again on an open connection"},
        BadStream{
            "HugeWrite", {0x01, 0x01, 0x00, 0x00, 0x01}, true, {}, "write frame of 16777217 bytes (more than 16 MiB)"},
        BadStream{"HugeRead",
                  {0x00, 0xFF, 0xFF, 0xFF, 0xFF},
                  true,
                  {},
                  "read request for 4294967295 bytes (more than 16 MiB)"},
        // The largest counts are still frames; the fault comes after them.
        BadStream{"AfterTheLargestRead",
                  {0x00, 0x00, 0x00, 0x00, 0x01, 0x05, 0, 0, 0, 0},
                  true,
                  {"read 16777216"},
                  "unknown frame type 0x05"},
        BadStream{"InsideAWrite",
                  {0x01, 0x02, 0, 0, 0, 0x11, 0x22, 0x0C, 0, 0, 0, 0},
                  true,
                  {"line 1122"},
                  "unknown frame type 0x0C"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

bool WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // A timeout gives 0 and a failure -1; both count as not readable.
  return ::poll(&p, 1, ms) == 1;
}

std::vector<std::pair<std::string, std::string>> Changes(zkmbridge::DeviceWatch& watch) {
  // Keeps the order and any repeats, which the tests below depend on.
  std::vector<std::pair<std::string, std::string>> out;
  watch.TakeChanges([&](const std::string& dir, const std::string& name) { out.emplace_back(dir, name); });
  return out;
}

void Touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  // A failed assertion leaves only this helper; the calling test goes on.
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

TEST(BridgeDeviceWatch, TellsEachNameThatComesAndGoesAndWatchesADirectoryAgainOnceItIsBack) {
  zkmtest::TempDir root("zkm-watch");
  const std::string dir = root.File("dev");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  zkmbridge::DeviceWatch watch;
  ASSERT_TRUE(watch.Start());
  watch.Watch(dir);
  watch.Watch(dir);  // once is enough

  // The file comes and goes before anything is read, so both changes are waiting together.
  Touch(dir + "/ttyCOM41");
  ASSERT_EQ(::unlink((dir + "/ttyCOM41").c_str()), 0);
  ASSERT_TRUE(WaitReadable(watch.Fd(), 2000));
  using Change = std::pair<std::string, std::string>;
  // The same name appears twice, once for its creation and once for its removal; the pair does not
  // tell which is which.
  EXPECT_EQ(Changes(watch), (std::vector<Change>{{dir, "ttyCOM41"}, {dir, "ttyCOM41"}}));
  // Changes are handed out once.
  EXPECT_TRUE(Changes(watch).empty());

  // The directory goes and comes back: watched again on the next call.
  ASSERT_EQ(::rmdir(dir.c_str()), 0);
  ASSERT_TRUE(WaitReadable(watch.Fd(), 2000));
  // The removal of the directory itself wakes the descriptor but is not told as a changed name.
  EXPECT_TRUE(Changes(watch).empty());
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // Comes before the new file is made, so that the file's arrival happens under the renewed watch.
  watch.Watch(dir);
  Touch(dir + "/ttyCOM42");
  ASSERT_TRUE(WaitReadable(watch.Fd(), 2000));
  EXPECT_EQ(Changes(watch), (std::vector<Change>{{dir, "ttyCOM42"}}));
}

}  // namespace
