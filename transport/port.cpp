/*
 * Keeps the process-wide transport mode and builds the 8, 16 and 32-bit integer operations on the
 * raw byte calls. Writers split a value by shifts and readers join it the same way, so the host's
 * own byte order never matters. The result of PortWrite or PortRead is passed back unchanged.
 */
#include <atomic>

#include "transport/port.h"

// What every line shares: the module-wide transport mode and the integer
// operations over PortWrite and PortRead.
namespace {
// Atomic so that threads may set and read it without a lock; relaxed order means it publishes no
// other data.
std::atomic<int32_t> g_transportMode{kBridgeMode};
}  // namespace

int32_t GetTransportMode() { return g_transportMode.load(std::memory_order_relaxed); }
void SetTransportMode(int32_t mode) { g_transportMode.store(mode, std::memory_order_relaxed); }

int32_t PortWriteU8(PortHandle handle, uint32_t value) {
  const uint8_t b = static_cast<uint8_t>(value);
  return PortWrite(handle, &b, 1);
}

// Bits above the low 16 are dropped: 0x12345 goes out as 0x23, 0x45.
int32_t PortWriteU16(PortHandle handle, uint32_t value) {
  const uint8_t b[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return PortWrite(handle, b, 2);
}

int32_t PortWriteU32(PortHandle handle, uint32_t value) {
  const uint8_t b[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                        static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return PortWrite(handle, b, 4);
}

int32_t PortReadU8(PortHandle handle, uint8_t* value) {
  uint8_t b = 0;
  int32_t r = PortRead(handle, &b, 1);
  // A failed read leaves *value as it was; with a null pointer the byte is still consumed.
  if (r == PORT_OK && value != nullptr) *value = b;
  return r;
}

int32_t PortReadU16(PortHandle handle, uint16_t* value) {
  uint8_t b[2] = {};
  int32_t r = PortRead(handle, b, 2);
  if (r == PORT_OK && value != nullptr) *value = static_cast<uint16_t>((b[0] << 8) | b[1]);
  return r;
}

int32_t PortReadU32(PortHandle handle, uint32_t* value) {
  uint8_t b[4] = {};
  int32_t r = PortRead(handle, b, 4);
  // The casts come before the shifts because a byte promotes to signed int, where 0x80 << 24 would
  // not fit.
  if (r == PORT_OK && value != nullptr)
    *value = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
             (static_cast<uint32_t>(b[2]) << 8) | b[3];
  return r;
}
