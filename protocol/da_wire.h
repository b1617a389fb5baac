// Small send-and-check helpers shared by the Boot ROM and Download Agent
// exchanges. Each answers true only when the port answered PORT_OK, so a step
// reads as a chain of sends and expected answers that ends with the step's
// own failure code.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "transport/port.h"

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

// Waits for a byte: repeats the read only while it answers PORT_TIMEOUT.
// Anything else (port closed, bridge gone, device unplugged) ends the wait.
bool WaitByte(PortHandle handle, uint8_t* value);
// Waits for a byte that must be `expected`.
bool WaitForByte(PortHandle handle, uint8_t expected);
// Waits for a 16-bit value, on the same terms as WaitByte.
bool WaitU16(PortHandle handle, uint16_t* value);

// Sum of the bytes modulo 65536 (packet and image checksums of the agent).
uint16_t Sum16(const uint8_t* data, size_t count);

// Little-endian fields of image headers.
uint16_t LoadLe16(const uint8_t* p);
uint32_t LoadLe32(const uint8_t* p);

}  // namespace wire
