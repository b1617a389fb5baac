#include <atomic>

#include "transport/port.h"
#include "transport/transport_impl.h"

namespace {
std::atomic<int32_t> g_transportMode{kBridgeMode};
bool SerialModeNow() { return g_transportMode.load(std::memory_order_relaxed) == kSerialMode; }
}  // namespace

int32_t GetTransportMode() { return g_transportMode.load(std::memory_order_relaxed); }
void SetTransportMode(int32_t mode) { g_transportMode.store(mode, std::memory_order_relaxed); }

int32_t PortOpen(PortHandle* handle, uint32_t baudRate, uint32_t portNumber) {
  if (handle == nullptr) return PORT_ERROR;
  return SerialModeNow() ? SerialPortOpen(handle, baudRate, portNumber) : BridgePortOpen(handle, portNumber);
}

int32_t PortClose(PortHandle* handle) {
  if (handle == nullptr) return PORT_ERROR;
  return SerialModeNow() ? SerialPortClose(handle) : BridgePortClose(handle);
}

int32_t PortSetTimeouts(PortHandle handle, uint32_t readMs, uint32_t writeMs) {
  return SerialModeNow() ? SerialPortSetTimeouts(handle, readMs, writeMs)
                         : BridgePortSetTimeouts(handle, readMs, writeMs);
}

int32_t PortWrite(PortHandle handle, const void* data, uint32_t count) {
  if (data == nullptr && count != 0) return PORT_ERROR;
  return SerialModeNow() ? SerialPortWrite(handle, data, count) : BridgePortWrite(handle, data, count);
}

int32_t PortRead(PortHandle handle, void* buffer, uint32_t count) {
  if (buffer == nullptr && count != 0) return PORT_ERROR;
  return SerialModeNow() ? SerialPortRead(handle, buffer, count) : BridgePortRead(handle, buffer, count);
}

int32_t PortFlush(PortHandle handle) { return SerialModeNow() ? SerialPortFlush(handle) : PORT_OK; }

int32_t PortWriteU8(PortHandle handle, uint32_t value) {
  const uint8_t b = static_cast<uint8_t>(value);
  return PortWrite(handle, &b, 1);
}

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
  if (r == PORT_OK && value != nullptr)
    *value = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
             (static_cast<uint32_t>(b[2]) << 8) | b[3];
  return r;
}
