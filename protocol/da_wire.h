// Small send-and-check helpers shared by the Boot ROM and Download Agent
// exchanges. Each answers true only when the port answered PORT_OK, so a step
// reads as a chain of sends and expected answers that ends with the step's
// own failure code.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "transport/port.h"

// The Download Agent's answer bytes, the same in every exchange.
constexpr uint8_t kAck = 0x5A;             // accepts a command or ends a phase; also leads a data packet
constexpr uint8_t kPacketAccepted = 0x69;  // accepts a data packet: the next one may follow
constexpr uint8_t kStreamStopA5 = 0xA5;    // stops a packet stream
constexpr uint8_t kStreamStop96 = 0x96;    // stops a packet stream

namespace wire {

// Each byte goes out as its own single-byte write, as the agent reads them.
bool SendBytes(PortHandle handle, std::initializer_list<uint8_t> bytes);
bool SendU8(PortHandle handle, uint32_t value);
bool SendU16(PortHandle handle, uint32_t value);
bool SendU32(PortHandle handle, uint32_t value);
bool SendData(PortHandle handle, const uint8_t* data, uint32_t count);

// One read attempt.
bool ReadByte(PortHandle handle, uint8_t* value);
bool ReadU16(PortHandle handle, uint16_t* value);
bool ReadU32(PortHandle handle, uint32_t* value);
bool ReadData(PortHandle handle, uint8_t* buffer, uint32_t count);
// One read attempt that must bring `expected`.
bool ExpectByte(PortHandle handle, uint8_t expected);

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

 private:
  uint32_t start_;
  uint32_t boundMs_;
};

// Waits for a byte: repeats the read only while it answers PORT_TIMEOUT, and
// no longer than the silence bound. Anything else (port closed, bridge gone,
// device unplugged) ends the wait at once.
bool WaitByte(PortHandle handle, uint8_t* value);
// Waits for a byte that must be `expected`.
bool WaitForByte(PortHandle handle, uint8_t expected);
// Waits for a 16-bit value, on the same terms as WaitByte.
bool WaitU16(PortHandle handle, uint16_t* value);

// Sum of the bytes modulo 65536 (packet and image checksums of the agent).
uint16_t Sum16(const uint8_t* data, size_t count);

}  // namespace wire
