// Port transport: bytes and big-endian integers to and from the phone, over a
// serial COM port (transport mode 1) or the TCP bridge (mode 2, the default).
// Every operation reads the transport mode at each call.
#pragma once
#include <cstdint>

// The port's answers PORT_OK, PORT_TIMEOUT, PORT_NOT_SENT and PORT_ERROR
// (0 to 3) stand with every other result code in the one table.
#include "include/zkm410_results.h"

using PortHandle = std::intptr_t;
constexpr PortHandle kNoPort = -1;

enum TransportMode : int32_t {
  kSerialMode = 1,
  kBridgeMode = 2,
};

// The module-wide transport mode (2 until set).
int32_t GetTransportMode();
void SetTransportMode(int32_t mode);

int32_t PortOpen(PortHandle* handle, uint32_t baudRate, uint32_t portNumber);
int32_t PortClose(PortHandle* handle);
int32_t PortSetTimeouts(PortHandle handle, uint32_t readMs, uint32_t writeMs);
int32_t PortWrite(PortHandle handle, const void* data, uint32_t count);
int32_t PortRead(PortHandle handle, void* buffer, uint32_t count);

// Serial mode only: waits until the driver has sent everything written
// (the extra flush of the Boot ROM single-byte exchanges). 0 or 3; bridge
// mode answers 0 and does nothing.
int32_t PortFlush(PortHandle handle);

// Integers go most significant byte first, each value in one write or read.
int32_t PortWriteU8(PortHandle handle, uint32_t value);
int32_t PortWriteU16(PortHandle handle, uint32_t value);
int32_t PortWriteU32(PortHandle handle, uint32_t value);
int32_t PortReadU8(PortHandle handle, uint8_t* value);
int32_t PortReadU16(PortHandle handle, uint16_t* value);
int32_t PortReadU32(PortHandle handle, uint32_t* value);

// Bridge slots of the port numbers 41..56: back to their initial values,
// closing nothing. 3 for a port number outside 41..56.
int32_t BridgeSlotInit(uint32_t portNumber);
int32_t BridgeSlotReset(uint32_t portNumber);

// Closes whatever sockets the slot still holds, then resets it (a job that is
// destroyed while its port is open releases its listener and connection).
int32_t BridgeSlotRelease(uint32_t portNumber);
