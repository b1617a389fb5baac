// Small send-and-check helpers shared by the Boot ROM and Download Agent
// exchanges. Each answers true only when the port answered PORT_OK (and,
// for an expectation, the right value came), so a step reads as a chain of
// sends and expected answers that ends with the step's own failure code.
//
// Every helper names the item it moves ("acknowledgement", "block number").
// When it fails it writes down in the thread's failure note what went wrong
// with that item: not sent, nothing came, the wrong value, the line's own
// words ("line closed by the bridge") or the bound that ran out. The step's
// exit then stamps its row (base/failure_note.h).
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "base/failure_note.h"
#include "protocol/agent_bytes.h"
#include "transport/port.h"

namespace wire {

// Each byte goes out as its own single-byte write, as the agent reads them.
bool SendBytes(PortHandle handle, std::initializer_list<uint8_t> bytes, const char* what);
bool SendU8(PortHandle handle, uint32_t value, const char* what);
bool SendU16(PortHandle handle, uint32_t value, const char* what);
bool SendU32(PortHandle handle, uint32_t value, const char* what);
bool SendData(PortHandle handle, const uint8_t* data, uint32_t count, const char* what);

// One read attempt.
bool ReadByte(PortHandle handle, uint8_t* value, const char* what);
bool ReadU16(PortHandle handle, uint16_t* value, const char* what);
bool ReadU32(PortHandle handle, uint32_t* value, const char* what);
bool ReadData(PortHandle handle, uint8_t* buffer, uint32_t count, const char* what);
// One read attempt that must bring `expected`.
bool ExpectByte(PortHandle handle, uint8_t expected, const char* what);

// How long a wait that repeats reads until a byte arrives keeps trying when
// nothing at all arrives: 60 s (a healthy agent answers within milliseconds,
// and a long erase keeps sending its progress status). The bound follows the
// pause scale like the pauses do, but never drops below 5 s, so at pause
// scale 0 a silent peer still gets one whole 5 s read timeout.
constexpr uint32_t kSilenceBoundMs = 60000;
constexpr uint32_t kMinSilenceBoundMs = 5000;
uint32_t SilenceBoundMs();

// Measures one wait's silence from its start.
class SilenceBound {
 public:
  SilenceBound();
  // Something arrived: the silence starts again.
  void Restart();
  // True once nothing has arrived for the whole bound.
  bool Over() const;
  uint32_t Ms() const { return boundMs_; }

 private:
  uint32_t start_;
  uint32_t boundMs_;
};

// The stage bound: how long a wait that is answered, but never with what it
// needs, keeps going (the handshake against noise, the power key's ready
// wait against a clock that stays busy, a packet asked for again and again).
// 60 s following the pause scale like the silence bound, measured from the
// wait's start and never restarted by a byte, but never under 20 s: a
// handshake that starts with a backlog of answers on a slow, loaded line
// needs a while to fall in step even when pauses are off.
constexpr uint32_t kStageBoundMs = 60000;
constexpr uint32_t kMinStageBoundMs = 20000;
uint32_t StageBoundMs();

class StageBound {
 public:
  StageBound();
  bool Over() const;
  uint32_t Ms() const { return boundMs_; }

 private:
  uint32_t start_;
  uint32_t boundMs_;
};

// Waits for a byte: repeats the read only while it answers PORT_TIMEOUT, and
// no longer than the silence bound. Anything else (port closed, bridge gone,
// device unplugged) ends the wait at once.
bool WaitByte(PortHandle handle, uint8_t* value, const char* what);
// Waits for a byte that must be `expected`.
bool WaitForByte(PortHandle handle, uint8_t expected, const char* what);
// Waits for a 16-bit value, on the same terms as WaitByte.
bool WaitU16(PortHandle handle, uint16_t* value, const char* what);

// Notes for a step's own checks and loops.
void NoteWrong(const char* what, uint32_t got, uint32_t wanted);  // "no <what> (got 0x.., wanted 0x..)"
void NoteRead(int32_t portResult, const char* what);              // a read that failed
void NoteWrite(int32_t portResult, const char* what);             // a write that failed
void NoteSilent(uint32_t boundMs, const char* what);              // the silence bound ran out
void NoteStageBound(uint32_t boundMs, const char* what);          // the stage bound ran out

// Sum of the bytes modulo 65536 (packet and image checksums of the agent).
uint16_t Sum16(const uint8_t* data, size_t count);

}  // namespace wire
