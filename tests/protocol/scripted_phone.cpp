/*
 * Plays the phone's half of the protocol for the tests and builds the images they send. A Session
 * runs a script on its own thread over a line, while the test thread calls the library on the
 * other end. The Play functions check the library's bytes with ExpectSent and write the agent's
 * answers; a mismatch throws ScriptBroken, which ends the script and is reported as a test
 * failure. Status reports go to one global record under a mutex. Image fields are little-endian,
 * while numbers on the wire are big-endian.
 */
#include "protocol/scripted_phone.h"

#include <algorithm>
#include <stdexcept>

#include "protocol/status_proc.h"

namespace ptest {
namespace {

std::mutex g_statusMutex;
std::vector<Status> g_status;

// The callback gets nothing that leads back to a test, which is why the record is global. A null
// text is stored as an empty string so that it can be compared with an expected Status.
void Record(uint32_t, uint32_t kind, int32_t percent, const char* text) {
  std::lock_guard<std::mutex> lock(g_statusMutex);
  g_status.push_back({kind, percent, text != nullptr ? text : ""});
}

// A script that met something it did not expect stops here.
struct ScriptBroken : std::runtime_error {
  using std::runtime_error::runtime_error;
};

uint32_t Le32(const Bytes& b, size_t at) {
  // The top byte is widened before the shift, because a byte of 0x80 or more moved up by 24 would
  // not fit a signed int. The caller must make sure that four bytes exist at the offset.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t Le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

void PutLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutLe16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Reads the record count, then the records one by one, checking their length but not their
// content. For the test table of 36 * 12 bytes the count is 12.
void PlayTable(PhoneLine& line, uint32_t bytes, uint32_t recordSize, uint32_t stopAfter) {
  const uint32_t records = bytes / recordSize;
  ExpectU32(line, records, "record count");
  line.Write({0x5A});
  for (uint32_t i = 0; i < records; ++i) {
    if (line.Read(recordSize).size() != recordSize) throw ScriptBroken("record missing");
    // stopAfter is a zero-based index and that record is still read: with 2, three records are
    // taken and the third gets 0x5A instead of 0x69. The default of 1000 lies beyond both test
    // tables.
    if (i == stopAfter) {
      line.Write({0x5A});
      return;
    }
    line.Write({0x69});
  }
}

// Sends one image's packets as the library must cut them and accepts each.
void AcceptPackets(PhoneLine& line, const Bytes& image, bool leadingAck, const Bytes& noiseBeforeFirstAccept) {
  for (size_t at = 0; at < image.size(); at += 1024) {
    const size_t n = std::min<size_t>(1024, image.size() - at);
    Bytes packet(image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at + n));
    // The checksum covers the image bytes only, not the leading 0x5A that bootloader packets
    // carry.
    Bytes expected =
        leadingAck ? Concat({Bytes{0x5A}, packet, Be16(Sum16(packet))}) : Concat({packet, Be16(Sum16(packet))});
    ExpectSent(line, expected, "packet");
    if (at == 0) line.Write(noiseBeforeFirstAccept);
    line.Write({0x69});
  }
}

}  // namespace

void PrintTo(const Status& s, std::ostream* os) {
  *os << "{" << s.kind << ", " << s.percent << ", \"" << s.text << "\"}";
}

void RecordStatus() {
  std::lock_guard<std::mutex> lock(g_statusMutex);
  // The record outlives a test, so reports from an earlier one would otherwise show up in the next
  // comparison.
  g_status.clear();
  SetStatusProc(Record);
}

std::vector<Status> RecordedStatus() {
  std::lock_guard<std::mutex> lock(g_statusMutex);
  // Returns a copy made under the lock, so the caller can walk it without holding the mutex.
  return g_status;
}

std::vector<Status> RecordedMessages() {
  std::vector<Status> out;
  for (const Status& s : RecordedStatus())
    if (s.kind != 3) out.push_back(s);
  return out;
}

Session::Session(std::unique_ptr<PhoneLine> line) : line_(std::move(line)) {}

// The thread uses line_, and destroying a joinable std::thread ends the process, so it must be
// joined before the members go.
Session::~Session() { Finish(); }

// Meant for one script per Session: done_ is never reset, and assigning over a thread that is
// still joinable would terminate the process. Only ScriptBroken is caught, so a script must not
// let other exceptions out.
void Session::Play(std::function<void(PhoneLine&)> script) {
  phone_ = std::thread([this, script = std::move(script)] {
    try {
      script(*line_);
    } catch (const ScriptBroken& e) {
      ADD_FAILURE() << "phone script: " << e.what();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, std::chrono::seconds(5), [this] { return done_; })) {
      // Hangup runs without the mutex, so Finish can set done_ in the meantime instead of blocking
      // on it.
      lock.unlock();
      line_->Hangup();
    }
  });
}

// Does not interrupt the script; done_ only ends the wait that follows it. The flag is set under
// the mutex so the wakeup cannot fall between the check and the sleep. A second call, such as the
// destructor's, finds no joinable thread and returns.
void Session::Finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
  if (phone_.joinable()) phone_.join();
}

// Belongs in a script run by Play, which catches the throw. Too few bytes and wrong bytes both end
// the script, since later answers would no longer match what the library is doing. Up to 64 bytes
// are printed in full on a mismatch.
void ExpectSent(PhoneLine& line, const Bytes& expected, const char* what) {
  Bytes got = line.Read(expected.size(), 3000);
  if (got.size() != expected.size()) throw ScriptBroken(std::string("nothing came: ") + what);
  if (got != expected) {
    if (expected.size() <= 64) {
      EXPECT_EQ(got, expected) << what;
    } else {
      ADD_FAILURE() << what << ": " << expected.size() << " bytes differ";
    }
    throw ScriptBroken(std::string("unexpected bytes: ") + what);
  }
}

void ExpectU32(PhoneLine& line, uint32_t expected, const char* what) { ExpectSent(line, Be32(expected), what); }
void ExpectU16(PhoneLine& line, uint16_t expected, const char* what) { ExpectSent(line, Be16(expected), what); }

Bytes Be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
Bytes Be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

uint16_t Sum16(const Bytes& b, size_t from, size_t n) {
  uint32_t s = 0;
  // Comparing i - from with n avoids from + n, which could overflow with the default SIZE_MAX. The
  // sum keeps its low 16 bits: 1024 bytes of 0xFF add up to 0x3FC00 and give 0xFC00.
  for (size_t i = from; i < b.size() && i - from < n; ++i) s += b[i];
  return static_cast<uint16_t>(s);
}

Bytes MakeImage(uint32_t length, const HeaderFields& f, std::vector<SubHeader> chain) {
  Bytes b(length);
  for (uint32_t i = 0; i < length; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  // Too short for a header, so the bytes stay plain pattern; the refusal tests can ask for such
  // lengths.
  if (length < 56) return b;
  PutLe16(b, 24, f.field24);
  PutLe32(b, 28, f.start);
  PutLe32(b, 32, length);
  PutLe32(b, 36, f.field36);
  PutLe32(b, 40, f.field40);
  for (const SubHeader& s : chain) {
    PutLe32(b, s.offset, s.word0);
    // Size fills the low half and type the high half: size 32 with type 0x020E becomes 0x020E0020.
    // These first two words are written unchecked, so offset + 8 must lie within the image.
    PutLe32(b, s.offset + 4, s.size | (static_cast<uint32_t>(s.type) << 16));
    if (s.offset + 16 <= length) {
      PutLe32(b, s.offset + 8, s.word8);
      PutLe32(b, s.offset + 12, s.word12);
    }
  }
  return b;
}

Bytes BootloaderImage(uint32_t length, const HeaderFields& f, uint32_t subWord0) {
  return MakeImage(length, f, {{0, 56, 0, 0xB0071D00}, {56, 16, 1, subWord0}});
}

Bytes Nfb1Image(uint32_t length, const HeaderFields& f, const Layout& l) {
  return MakeImage(length, f, {{0, 56, 0, 0x4E464231}, {56, 32, 0x020E, l.word0, l.word8, l.word12}});
}

Bytes NfbImage(uint32_t length, const HeaderFields& f) { return MakeImage(length, f, {{0, 56, 3, 0x4E464232}}); }

ImageSlot Slot(const Bytes& b, uint32_t address) {
  // The slot does not own the bytes, so the image must outlive it and must not be resized or
  // reassigned meanwhile.
  return ImageSlot{b.empty() ? nullptr : b.data(), static_cast<uint32_t>(b.size()), address};
}

Bytes FlashReportAndTail(const ConnectScript& s) {
  Bytes out(125);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0xC5 ^ i);
  out.push_back(s.scanByte);
  // For the hangup case the data stops after the scan byte, at 126 bytes, which leaves the library
  // waiting for the ACK. Otherwise 10 more bytes follow: the ACK, two words and the SOC check
  // result.
  if (!s.hangupAtAck) {
    out.push_back(s.ackByte);
    out = Concat({out, Be32(0), Be32(1), Bytes{0x00}});
  }
  return out;
}

void PlayDaConnect(PhoneLine& line, const ConnectScript& s, uint32_t table1Bytes, uint32_t table2Bytes) {
  line.Write(Concat({s.beforeReady, Bytes{0xC0}, s.version, Bytes{s.chip}}));
  if (s.version != Bytes{0x03, 0x02} || s.chip != 0x85) return;
  ExpectSent(line, Concat({{0xA5, 0xFF, 0x80, 0x00, 0x08, 0x00}, Be32(0x7007FFFF), {0x02}}), "settings");
  PlayTable(line, table1Bytes, 36, s.table1StopAfter);
  line.Write({s.nandAnswer});
  // With any other answer the second table is skipped and the flash report follows at once.
  if (s.nandAnswer == 0x5A) PlayTable(line, table2Bytes, 52, s.table2StopAfter);
  line.Write(FlashReportAndTail(s));
  if (s.hangupAtAck) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    line.Hangup();
  }
}

void PlayBootloader(PhoneLine& line, const Bytes& a, const Bytes& b, uint32_t subWordA, uint32_t subWordB) {
  ExpectSent(line, {0x55, 0x02}, "bootloader command");
  line.Write({0x5A});
  ExpectSent(line, {0x51}, "packet size command");
  line.Write({0x5A});
  ExpectSent(line, Concat({Be32(1024), {0x02}}), "packet size");
  line.Write({0x5A, 0x69});
  ExpectU32(line, 2, "image count");
  const Bytes* images[2] = {&a, &b};
  const uint32_t subWords[2] = {subWordA, subWordB};
  for (int i = 0; i < 2; ++i) {
    const Bytes& img = *images[i];
    const uint32_t start = Le32(img, 28), len = Le32(img, 32), f36 = Le32(img, 36);
    // Same rule as the writer must apply: 0xFFFFFFFF in field 36 means the end comes from the
    // length. Here the end is the address just past the range, unlike in PlayNfb.
    const uint32_t end = f36 == 0xFFFFFFFF ? start + len : start + f36;
    ExpectSent(line,
               Concat({{0x5A, 0x02},
                       Be16(Le16(img, 24)),
                       Be32(start),
                       Be32(end),
                       Be32(subWords[i]),
                       Be32(f36),
                       {0x00},
                       Be32(Le32(img, 40)),
                       Be32(0),
                       Be32(len),
                       {0x00, 0x00}}),
               "bootloader header block");
    line.Write({0x5A});
  }
  line.Write({0x5A, 0x5A});
  AcceptPackets(line, a, true, {});
  AcceptPackets(line, b, true, {});
  line.Write({0x5A});
}

void PlayNfb(PhoneLine& line, const Bytes& n1, const Bytes& n2, const Bytes& n3, const Layout& layout,
             const NfbScript& s) {
  ExpectSent(line, {0x56}, "NFB command");
  line.Write({0x5A});
  ExpectSent(line, {0x52}, "layout query");
  // The id is the top byte of word0, so 0x07000000 gives 7.
  const uint32_t id = layout.word0 >> 24;
  if (s.layoutKnown) {
    line.Write(Concat(
        {{0x5A}, Be32(1), Be32(layout.word8), Be32(3), Be32(layout.word12), Be32(5), Be32(6), {0x07}, Be32(id)}));
  } else {
    line.Write(Concat({{0x00}, Be32(3152)}));
    // Without expectSet the script goes straight on to the memory block, so an unwanted 0x53 fails
    // there as a wrong byte.
    if (s.expectSet) {
      ExpectSent(line,
                 Concat({{0x53},
                         Be32(layout.word8),
                         Be32(0),
                         Be32(layout.word12),
                         Be32(layout.word12),
                         Be32(16),
                         {0x00},
                         Be32(id)}),
                 "layout set");
      line.Write({0x5A});
    }
  }
  // This command gets no answer of its own; the first 0x5A comes after the first header block.
  ExpectSent(line, {0xDD, 0xA5, 0xA5, 0xA5, 0x03, 0x03}, "memory block");
  const Bytes* images[3] = {&n1, &n2, &n3};
  for (const Bytes* img : images) {
    const uint32_t start = Le32(*img, 28), len = Le32(*img, 32);
    // The end is the last byte's address: 0x00200000 with 2048 bytes ends at 0x002007FF.
    ExpectSent(line, Concat({{0x01}, Be32(start), Be32(start + len - 1), Be32(Le32(*img, 36)), Be32(Le16(*img, 24))}),
               "NFB header block");
    line.Write({0x5A});
  }
  ExpectSent(line, {0xDE}, "images done");
  line.Write({0x5A});
  ExpectU32(line, 1024, "packet size");
  line.Write({0x5A});
  // The two stray bytes come before the first acceptance of each image, so the writer has to read
  // past them to reach 0x69.
  for (const Bytes* img : images) AcceptPackets(line, *img, false, {0x00, 0x13});
  line.Write({0x5A});
  // After all packets the library sends one checksum per image, taken over the whole image rather
  // than a packet. Each is answered separately, and a last 0x5A closes the exchange.
  for (const Bytes* img : images) {
    ExpectU16(line, Sum16(*img), "image checksum");
    line.Write({0x5A});
  }
  line.Write({0x5A});
}

}  // namespace ptest
