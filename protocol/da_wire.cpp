#include "protocol/da_wire.h"

#include <algorithm>
#include <cstdint>

#include "platform/clock.h"

namespace wire {

uint32_t SilenceBoundMs() {
  const uint64_t scaled = uint64_t{kSilenceBoundMs} * static_cast<uint64_t>(platform::PauseScale()) / 100;
  return static_cast<uint32_t>(std::clamp<uint64_t>(scaled, kMinSilenceBoundMs, UINT32_MAX / 2));
}

SilenceBound::SilenceBound() : start_(platform::TickCount()), boundMs_(SilenceBoundMs()) {}

void SilenceBound::Restart() { start_ = platform::TickCount(); }

bool SilenceBound::Over() const { return platform::TickCount() - start_ >= boundMs_; }

bool SendBytes(PortHandle handle, std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) {
    if (PortWriteU8(handle, b) != PORT_OK) return false;
  }
  return true;
}

bool SendU8(PortHandle handle, uint32_t value) { return PortWriteU8(handle, value) == PORT_OK; }
bool SendU16(PortHandle handle, uint32_t value) { return PortWriteU16(handle, value) == PORT_OK; }
bool SendU32(PortHandle handle, uint32_t value) { return PortWriteU32(handle, value) == PORT_OK; }

bool SendData(PortHandle handle, const uint8_t* data, uint32_t count) {
  return PortWrite(handle, data, count) == PORT_OK;
}

bool ReadByte(PortHandle handle, uint8_t* value) { return PortReadU8(handle, value) == PORT_OK; }
bool ReadU16(PortHandle handle, uint16_t* value) { return PortReadU16(handle, value) == PORT_OK; }
bool ReadU32(PortHandle handle, uint32_t* value) { return PortReadU32(handle, value) == PORT_OK; }

bool ReadData(PortHandle handle, uint8_t* buffer, uint32_t count) {
  return PortRead(handle, buffer, count) == PORT_OK;
}

bool ExpectByte(PortHandle handle, uint8_t expected) {
  uint8_t b = 0;
  return ReadByte(handle, &b) && b == expected;
}

bool WaitByte(PortHandle handle, uint8_t* value) {
  const SilenceBound silence;
  for (;;) {
    const int32_t r = PortReadU8(handle, value);
    if (r == PORT_OK) return true;
    if (r != PORT_TIMEOUT || silence.Over()) return false;
  }
}

bool WaitU16(PortHandle handle, uint16_t* value) {
  const SilenceBound silence;
  for (;;) {
    const int32_t r = PortReadU16(handle, value);
    if (r == PORT_OK) return true;
    if (r != PORT_TIMEOUT || silence.Over()) return false;
  }
}

bool WaitForByte(PortHandle handle, uint8_t expected) {
  uint8_t b = 0;
  return WaitByte(handle, &b) && b == expected;
}

uint16_t Sum16(const uint8_t* data, size_t count) {
  uint32_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum += data[i];
  return static_cast<uint16_t>(sum);
}

}  // namespace wire
