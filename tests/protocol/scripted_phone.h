// Shared pieces of the protocol tests: a status recorder, a phone session
// that plays a script on its own thread over a real line, image builders and
// the agent's side of the connection, bootloader and NFB exchanges.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/image_slot.h"
#include "support/phone_line.h"

namespace ptest {

using zkmtest::Bytes;
using zkmtest::PhoneLine;

constexpr uint32_t kPort = 41;

// ---- status ----------------------------------------------------------------

struct Status {
  uint32_t kind;
  int32_t percent;
  std::string text;
  bool operator==(const Status& o) const { return kind == o.kind && percent == o.percent && text == o.text; }
};
void PrintTo(const Status& s, std::ostream* os);

// Installs a recording StatusProc and clears the record.
void RecordStatus();
std::vector<Status> RecordedStatus();
// The recorded reports without the kind-3 progress reports.
std::vector<Status> RecordedMessages();

// ---- session ---------------------------------------------------------------

// Plays the phone's script on a thread. Once the script is done the phone
// stays on the line until the test finishes, but at most a few seconds: then
// it hangs up, so a library stuck waiting can never hang the test.
class Session {
 public:
  explicit Session(std::unique_ptr<PhoneLine> line);
  ~Session();
  PortHandle Handle() const { return line_->Handle(); }
  PhoneLine& Line() { return *line_; }
  void Play(std::function<void(PhoneLine&)> script);
  // Waits for the script; the line stays open.
  void Finish();

 private:
  std::unique_ptr<PhoneLine> line_;
  std::thread phone_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
};

std::unique_ptr<Session> SerialSession(uint32_t readTimeoutMs = 1000);

// Measures how long a call takes.
template <class F>
auto Timed(F&& f, std::chrono::milliseconds* took) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = f();
  *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  return r;
}

// ---- phone-side reading ------------------------------------------------------

// Reads what the library sent and compares it.
void ExpectSent(PhoneLine& line, const Bytes& expected, const char* what);
void ExpectU32(PhoneLine& line, uint32_t expected, const char* what);
void ExpectU16(PhoneLine& line, uint16_t expected, const char* what);
Bytes Be32(uint32_t v);
Bytes Be16(uint16_t v);
Bytes Concat(std::initializer_list<Bytes> parts);
uint16_t Sum16(const Bytes& b, size_t from = 0, size_t n = SIZE_MAX);

// ---- images ------------------------------------------------------------------

struct SubHeader {
  uint32_t offset;  // where it starts in the image
  uint16_t size;
  uint16_t type;
  uint32_t word0;  // its first word
  uint32_t word8 = 0;
  uint32_t word12 = 0;
};

struct HeaderFields {
  uint16_t field24 = 0x1234;
  uint32_t start = 0x00100000;
  uint32_t field36 = 0x00000800;
  uint32_t field40 = 0xCAFEF00D;
};

// An image of `length` bytes (field 32 = length) with a 56-byte header whose
// own size/type word is set from `first` (offset 0), further sub-headers at
// their offsets, and patterned bytes elsewhere.
Bytes MakeImage(uint32_t length, const HeaderFields& f, std::vector<SubHeader> chain);
// A bootloader image: header of size 56 / type 0, a type-1 sub-header at 56.
Bytes BootloaderImage(uint32_t length, const HeaderFields& f, uint32_t subWord0);
// NFB images: nfb1 carries the 0x020E layout sub-header at 56.
struct Layout {
  uint32_t word0 = 0x07000000;  // top byte: layout id
  uint32_t word8 = 0x40;
  uint32_t word12 = 0x20;
};
Bytes Nfb1Image(uint32_t length, const HeaderFields& f, const Layout& layout);
Bytes NfbImage(uint32_t length, const HeaderFields& f);
ImageSlot Slot(const Bytes& b, uint32_t address = 0);

// ---- the agent's side ------------------------------------------------------------

struct ConnectScript {
  Bytes beforeReady;  // bytes before 0xC0
  Bytes version = {0x03, 0x02};
  uint8_t chip = 0x85;
  uint8_t nandAnswer = 0x5A;        // 0x5A asks for the second table
  uint32_t table1StopAfter = 1000;  // answer 0x5A after this record
  uint32_t table2StopAfter = 1000;
  uint8_t scanByte = 0x5A;
  uint8_t ackByte = 0x5A;
  bool hangupAtAck = false;  // line dropped while the library waits for the ACK
};

// The agent's side of DaConnect for the two tables of the given sizes. With a
// wrong version or chip the script ends after sending them.
void PlayDaConnect(PhoneLine& line, const ConnectScript& s, uint32_t table1Bytes, uint32_t table2Bytes);
// The 125 flash report bytes and what follows up to the SOC check result.
Bytes FlashReportAndTail(const ConnectScript& s);

// Two small device tables for the tests.
struct Tables {
  Bytes t1 = Bytes(36 * 12, 0x11);
  Bytes t2 = Bytes(52 * 3, 0x22);
  ImageSlot s1() const { return Slot(t1); }
  ImageSlot s2() const { return Slot(t2); }
};

// The agent's side of DaWriteBootloader, checking every byte.
void PlayBootloader(PhoneLine& line, const Bytes& a, const Bytes& b, uint32_t subWordA, uint32_t subWordB);

struct NfbScript {
  bool layoutKnown = true;  // query answers 0x5A with matching values; else 3152
  bool expectSet = false;   // with layoutKnown false: a 0x53 follows
};
void PlayNfb(PhoneLine& line, const Bytes& n1, const Bytes& n2, const Bytes& n3, const Layout& layout,
             const NfbScript& s);

}  // namespace ptest
