/*
 * Moves single values and blocks over the port, turns each outcome into true or false, and leaves
 * the reason for a failure in the thread's failure note. The port's answers pass through Sent or
 * Read, which write that note, so a caller only names the item. The Expect helper reads once,
 * while the Wait helpers repeat a read that times out until a SilenceBound runs out. Both kinds of
 * bound scale with the platform's pause setting and are fixed when the wait starts.
 */
#include "protocol/da_wire.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "platform/clock.h"

namespace wire {
namespace {

// "5 s", "30 s", "2.5 s": the bound in force.
struct Seconds {
  char text[24];
  explicit Seconds(uint32_t ms) {
    if (ms % 1000 == 0)
      std::snprintf(text, sizeof text, "%lu s", static_cast<unsigned long>(ms / 1000));
    else
      std::snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
  }
};

// The line's own words for a failed line or write, else what the port's
// answer means. A read that timed out is just that.
const char* Cause(int32_t portResult) {
  // Called before the timeout test, so the line is asked for its words on each path, even where a
  // plain timeout then leaves them unused.
  const char* line = note::TakeLine();
  if (portResult == PORT_TIMEOUT) return "nothing came in time";
  if (line != nullptr) return line;
  return portResult == PORT_NOT_SENT ? "nothing could be sent in time" : "the line failed";
}

bool Sent(int32_t r, const char* what) {
  if (r == PORT_OK) return true;
  NoteWrite(r, what);
  return false;
}

bool Read(int32_t r, const char* what) {
  if (r == PORT_OK) return true;
  NoteRead(r, what);
  return false;
}

}  // namespace

uint32_t SilenceBoundMs() {
  // The 64-bit product cannot overflow for ordinary scales. Scale 100 gives 60000 ms and 50 gives
  // 30000, while 0 gives 0, which the clamp lifts to 5000.
  const uint64_t scaled = uint64_t{kSilenceBoundMs} * static_cast<uint64_t>(platform::PauseScale()) / 100;
  return static_cast<uint32_t>(std::clamp<uint64_t>(scaled, kMinSilenceBoundMs, UINT32_MAX / 2));
}

SilenceBound::SilenceBound() : start_(platform::TickCount()), boundMs_(SilenceBoundMs()) {}
void SilenceBound::Restart() { start_ = platform::TickCount(); }
// With a 32-bit tick count the unsigned difference stays right across a wrap: start 0xFFFFFF00 and
// now 0x100 give 0x200, or 512 ms.
bool SilenceBound::Over() const { return platform::TickCount() - start_ >= boundMs_; }

uint32_t StageBoundMs() {
  // At scale 25 the product is 15000 ms, so the floor of 20000 applies.
  const uint64_t scaled = uint64_t{kStageBoundMs} * static_cast<uint64_t>(platform::PauseScale()) / 100;
  return static_cast<uint32_t>(std::clamp<uint64_t>(scaled, kMinStageBoundMs, UINT32_MAX / 2));
}

StageBound::StageBound() : start_(platform::TickCount()), boundMs_(StageBoundMs()) {}
bool StageBound::Over() const { return platform::TickCount() - start_ >= boundMs_; }

void NoteWrong(const char* what, uint32_t got, uint32_t wanted) {
  // Two digits are used when both values fit in a byte; otherwise both get eight, so 0x100 against
  // 0x5A prints as 0x00000100 and 0x0000005A.
  if (got <= 0xFF && wanted <= 0xFF)
    note::Saw("no %s (got 0x%02X, wanted 0x%02X)", what, static_cast<unsigned>(got), static_cast<unsigned>(wanted));
  else
    note::Saw("no %s (got 0x%08lX, wanted 0x%08lX)", what, static_cast<unsigned long>(got),
              static_cast<unsigned long>(wanted));
}

void NoteRead(int32_t portResult, const char* what) { note::Saw("no %s (%s)", what, Cause(portResult)); }
void NoteWrite(int32_t portResult, const char* what) { note::Saw("%s not sent (%s)", what, Cause(portResult)); }

void NoteSilent(uint32_t boundMs, const char* what) {
  // The temporary Seconds lives until the end of this statement, so its text stays valid during
  // the call.
  note::Saw("silent for %s waiting for the %s", Seconds(boundMs).text, what);
}

void NoteStageBound(uint32_t boundMs, const char* what) { note::Saw("no %s within %s", what, Seconds(boundMs).text); }

bool SendBytes(PortHandle handle, std::initializer_list<uint8_t> bytes, const char* what) {
  for (uint8_t b : bytes) {
    // Stops at the first byte that fails; the bytes before it have already been written.
    if (!Sent(PortWriteU8(handle, b), what)) return false;
  }
  return true;
}

bool SendU8(PortHandle handle, uint32_t value, const char* what) { return Sent(PortWriteU8(handle, value), what); }
bool SendU16(PortHandle handle, uint32_t value, const char* what) { return Sent(PortWriteU16(handle, value), what); }
bool SendU32(PortHandle handle, uint32_t value, const char* what) { return Sent(PortWriteU32(handle, value), what); }

bool SendData(PortHandle handle, const uint8_t* data, uint32_t count, const char* what) {
  return Sent(PortWrite(handle, data, count), what);
}

bool ReadByte(PortHandle handle, uint8_t* value, const char* what) { return Read(PortReadU8(handle, value), what); }
bool ReadU16(PortHandle handle, uint16_t* value, const char* what) { return Read(PortReadU16(handle, value), what); }
bool ReadU32(PortHandle handle, uint32_t* value, const char* what) { return Read(PortReadU32(handle, value), what); }

bool ReadData(PortHandle handle, uint8_t* buffer, uint32_t count, const char* what) {
  return Read(PortRead(handle, buffer, count), what);
}

bool ExpectByte(PortHandle handle, uint8_t expected, const char* what) {
  uint8_t b = 0;
  // ReadByte has already noted its failure, so a second note here would hide the cause.
  if (!ReadByte(handle, &b, what)) return false;
  if (b == expected) return true;
  NoteWrong(what, b, expected);
  return false;
}

bool WaitByte(PortHandle handle, uint8_t* value, const char* what) {
  const SilenceBound silence;
  for (;;) {
    const int32_t r = PortReadU8(handle, value);
    if (r == PORT_OK) return true;
    if (r != PORT_TIMEOUT) return Read(r, what);
    // Tested after a read has timed out, so at least one read is made and the wait can overrun the
    // bound by the length of one read.
    if (silence.Over()) {
      NoteSilent(silence.Ms(), what);
      return false;
    }
  }
}

bool WaitU16(PortHandle handle, uint16_t* value, const char* what) {
  const SilenceBound silence;
  for (;;) {
    const int32_t r = PortReadU16(handle, value);
    if (r == PORT_OK) return true;
    if (r != PORT_TIMEOUT) return Read(r, what);
    if (silence.Over()) {
      NoteSilent(silence.Ms(), what);
      return false;
    }
  }
}

bool WaitForByte(PortHandle handle, uint8_t expected, const char* what) {
  uint8_t b = 0;
  if (!WaitByte(handle, &b, what)) return false;
  if (b == expected) return true;
  NoteWrong(what, b, expected);
  return false;
}

uint16_t Sum16(const uint8_t* data, size_t count) {
  uint32_t sum = 0;
  // The 32-bit sum may wrap without harm, because 65536 divides 2^32. For example, 258 bytes of
  // 0xFF add up to 65790 and give 254.
  for (size_t i = 0; i < count; ++i) sum += data[i];
  return static_cast<uint16_t>(sum);
}

}  // namespace wire
