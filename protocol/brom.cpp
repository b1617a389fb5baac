// Boot ROM stage: synchronise with the chip's Boot ROM, switch the watchdog
// off, latch the power key, load DA1 and DA2 and start DA1.
#include "protocol/brom.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "platform/clock.h"
#include "protocol/status_proc.h"
#include "protocol/da_wire.h"

namespace {

// Answers of the echo operations.
constexpr int32_t kEchoOk = 0;
constexpr int32_t kEchoWriteFailed = 1;
constexpr int32_t kEchoReadFailed = 2;
constexpr int32_t kEchoMismatch = 3;

// Boot ROM commands.
constexpr uint8_t kCmdWrite = 0xA1;  // 16-bit write, or write with read-back
constexpr uint8_t kCmdRead16 = 0xA2;
constexpr uint8_t kCmdChecksum = 0xA4;
constexpr uint8_t kCmdJump = 0xA8;
constexpr uint8_t kCmdWriteNoEcho = 0xAD;
constexpr uint8_t kCmdSingleByte = 0xFE;

constexpr std::array<uint8_t, 4> kHandshake = {0xA0, 0x0A, 0x50, 0x05};
constexpr uint32_t kOneWord = 1;  // word count of a 16-bit register access

constexpr uint32_t kStageTimeoutMs = 5000;

// Registers.
constexpr uint32_t kWatchdogControl = 0x801E0000;
constexpr uint16_t kWatchdogOff = 0x2200;
constexpr uint32_t kRtcControl = 0x800C0000;  // bit 0x0040: busy
constexpr uint16_t kRtcBusy = 0x0040;
constexpr uint32_t kRtcReg08 = 0x800C0008;
constexpr uint32_t kRtcReg0C = 0x800C000C;
constexpr uint32_t kRtcReg10 = 0x800C0010;
constexpr uint32_t kPowerKey1 = 0x800C0050;
constexpr uint32_t kPowerKey2 = 0x800C0054;
constexpr uint32_t kRtcKeyLatch = 0x800C0068;
constexpr uint32_t kRtcWriteTrigger = 0x800C0074;
constexpr uint16_t kRtcWriteTriggerValue = 1;
constexpr uint16_t kPowerKey1Value = 0xA357;
constexpr uint16_t kPowerKey2Value = 0x67D2;
constexpr uint16_t kKeyLatchFirst = 0x586A;
constexpr uint16_t kKeyLatchSecond = 0x9136;
constexpr uint16_t kRtcControlValue = 0x430E;

// Download Agent transfer.
constexpr uint32_t kChunkBytes = 1024;
constexpr uint32_t kChunksPerPause = 30;
constexpr uint32_t kChunkPauseMs = 1000;
constexpr uint32_t kChecksumPauseMs = 200;
constexpr uint32_t kAfterJumpPauseMs = 1000;

bool SerialMode() { return GetTransportMode() == kSerialMode; }

void Report(uint32_t port, const char* text) { SendStatus(port, StatusMessage, 0, text); }

// Waits until the RTC busy flag reads clear. No limit on attempts, but every
// attempt is a complete 16-bit read: a failing one ends the wait.
bool WaitRtcReady(PortHandle handle) {
  for (;;) {
    uint16_t value = 0;
    if (BromRead16(handle, kRtcControl, &value) != 0) return false;
    if ((value & kRtcBusy) == 0) return true;
  }
}

// One group of register writes, committed by the write trigger and followed
// by a ready wait.
bool WriteRtcGroup(PortHandle handle, std::initializer_list<std::pair<uint32_t, uint16_t>> writes) {
  for (const auto& [address, value] : writes) {
    if (BromWrite16(handle, address, value) != 0) return false;
  }
  if (BromWrite16(handle, kRtcWriteTrigger, kRtcWriteTriggerValue) != 0) return false;
  return WaitRtcReady(handle);
}

uint16_t DaChecksum(const uint8_t* data, uint32_t length) {
  uint16_t sum = 0;
  for (uint32_t i = 0; i + 1 < length; i += 2) sum ^= static_cast<uint16_t>(data[i] | (data[i + 1] << 8));
  return sum;
}

bool SendDaChunks(PortHandle handle, const ImageSlot& image, int32_t noEcho) {
  uint8_t chunk[kChunkBytes];
  uint8_t readBack[kChunkBytes];
  uint32_t chunksSincePause = 0;
  for (uint32_t offset = 0; offset < image.length; offset += kChunkBytes) {
    const uint32_t n = std::min(kChunkBytes, image.length - offset);
    // Each 16-bit little-endian word goes out most significant byte first.
    for (uint32_t i = 0; i < n; i += 2) {
      chunk[i] = image.data[offset + i + 1];
      chunk[i + 1] = image.data[offset + i];
    }
    if (!wire::SendData(handle, chunk, n)) return false;
    if (noEcho == 0) {
      if (!wire::ReadData(handle, readBack, n)) return false;
      if (std::memcmp(chunk, readBack, n) != 0) return false;
    }
    if (++chunksSincePause == kChunksPerPause) {
      platform::Pause(kChunkPauseMs);
      chunksSincePause = 0;
    }
  }
  return true;
}

}  // namespace

int32_t BromEchoU8(PortHandle handle, uint32_t value) {
  if (!wire::SendU8(handle, value)) return kEchoWriteFailed;
  if (SerialMode() && PortFlush(handle) != PORT_OK) return kEchoMismatch;
  uint8_t echo = 0;
  if (!wire::ReadByte(handle, &echo)) return kEchoReadFailed;
  return echo == static_cast<uint8_t>(value) ? kEchoOk : kEchoMismatch;
}

int32_t BromEchoU16(PortHandle handle, uint32_t value) {
  if (!wire::SendU16(handle, value)) return kEchoWriteFailed;
  uint16_t echo = 0;
  if (!wire::ReadU16(handle, &echo)) return kEchoReadFailed;
  return echo == static_cast<uint16_t>(value) ? kEchoOk : kEchoMismatch;
}

int32_t BromEchoU32(PortHandle handle, uint32_t value) {
  if (!wire::SendU32(handle, value)) return kEchoWriteFailed;
  uint32_t echo = 0;
  if (!wire::ReadU32(handle, &echo)) return kEchoReadFailed;
  return echo == value ? kEchoOk : kEchoMismatch;
}

// Each handshake byte must come back complemented; a missing or wrong answer
// starts again from the first byte. A silent line (PORT_TIMEOUT) keeps the
// handshake going until nothing at all has arrived for the silence bound; a
// line that is gone (PORT_ERROR) or a failed write ends it at once.
// Over the bridge a read has no limit until the stage sets its timeouts: the
// bridge holds the read request open until the phone answers. The handshake's
// reads wait at most the silence bound, so a phone that never answers ends
// the handshake too; the bridge sees nothing of it (the timeouts are the
// plug-in's own), and a phone that answers is heard as before.
int32_t BromStart(PortHandle handle) {
  wire::SilenceBound silence;
  if (!SerialMode() && PortSetTimeouts(handle, wire::SilenceBoundMs(), 0) != PORT_OK) return BROM_HANDSHAKE_FAILED;
  size_t next = 0;
  while (next < kHandshake.size()) {
    const uint8_t sent = kHandshake[next];
    if (PortWriteU8(handle, sent) != PORT_OK) return BROM_HANDSHAKE_FAILED;
    uint8_t answer = 0;
    const int32_t r = PortReadU8(handle, &answer);
    if (r == PORT_ERROR) return BROM_HANDSHAKE_FAILED;
    if (r == PORT_OK) silence.Restart();  // any byte, right or wrong, ends the silence
    else if (silence.Over()) return BROM_HANDSHAKE_FAILED;
    next = (r == PORT_OK && answer == static_cast<uint8_t>(~sent)) ? next + 1 : 0;
  }
  return 0;
}

int32_t BromSendFE(PortHandle handle) {
  if (!wire::SendU8(handle, kCmdSingleByte)) return kEchoWriteFailed;
  if (SerialMode() && PortFlush(handle) != PORT_OK) return kEchoMismatch;
  uint8_t ignored = 0;
  if (!wire::ReadByte(handle, &ignored)) return kEchoReadFailed;
  return kEchoOk;
}

int32_t BromWrite16(PortHandle handle, uint32_t address, uint16_t value) {
  if (BromEchoU8(handle, kCmdWrite) != kEchoOk) return BROM_WRITE16_FAILED;
  if (BromEchoU32(handle, address) != kEchoOk) return BROM_WRITE16_FAILED;
  if (BromEchoU32(handle, kOneWord) != kEchoOk) return BROM_WRITE16_FAILED;
  if (BromEchoU16(handle, value) != kEchoOk) return BROM_WRITE16_FAILED;
  return 0;
}

int32_t BromRead16(PortHandle handle, uint32_t address, uint16_t* value) {
  if (BromEchoU8(handle, kCmdRead16) != kEchoOk) return BROM_READ16_FAILED;
  if (BromEchoU32(handle, address) != kEchoOk) return BROM_READ16_FAILED;
  if (BromEchoU32(handle, kOneWord) != kEchoOk) return BROM_READ16_FAILED;
  if (!wire::ReadU16(handle, value)) return BROM_READ16_FAILED;
  return 0;
}

int32_t BromDisableWatchdog(PortHandle handle) { return BromWrite16(handle, kWatchdogControl, kWatchdogOff); }

int32_t BromLatchPowerKey(PortHandle handle) {
  if (!WaitRtcReady(handle)) return BROM_POWER_KEY_FAILED;
  uint16_t key1 = 0;
  uint16_t key2 = 0;
  if (BromRead16(handle, kPowerKey1, &key1) != 0) return BROM_POWER_KEY_FAILED;
  if (BromRead16(handle, kPowerKey2, &key2) != 0) return BROM_POWER_KEY_FAILED;
  if (key1 != kPowerKey1Value || key2 != kPowerKey2Value) {  // the key is not there yet
    if (!WriteRtcGroup(handle, {{kRtcReg10, 0}, {kRtcReg08, 0}, {kRtcReg0C, 0}})) return BROM_POWER_KEY_FAILED;
    if (!WriteRtcGroup(handle, {{kPowerKey1, kPowerKey1Value}, {kPowerKey2, kPowerKey2Value}}))
      return BROM_POWER_KEY_FAILED;
  }
  if (!WriteRtcGroup(handle, {{kRtcKeyLatch, kKeyLatchFirst}})) return BROM_POWER_KEY_FAILED;
  if (!WriteRtcGroup(handle, {{kRtcKeyLatch, kKeyLatchSecond}})) return BROM_POWER_KEY_FAILED;
  if (!WriteRtcGroup(handle, {{kRtcControl, kRtcControlValue}})) return BROM_POWER_KEY_FAILED;
  return 0;
}

int32_t BromSendDa(PortHandle handle, const ImageSlot* image, int32_t noEcho) {
  if (image == nullptr || (image->data == nullptr && image->length != 0)) return BROM_NO_IMAGE;
  // The Boot ROM counts whole 16-bit words; an odd byte cannot be announced.
  if (image->length % 2 != 0) return BROM_SEND_DA_FAILED;
  const uint32_t words = image->length / 2;
  if (BromEchoU8(handle, noEcho != 0 ? kCmdWriteNoEcho : kCmdWrite) != kEchoOk) return BROM_SEND_DA_FAILED;
  if (BromEchoU32(handle, image->address) != kEchoOk) return BROM_SEND_DA_FAILED;
  if (BromEchoU32(handle, words) != kEchoOk) return BROM_SEND_DA_FAILED;
  if (!SendDaChunks(handle, *image, noEcho)) return BROM_SEND_DA_FAILED;
  const uint16_t expected = DaChecksum(image->data, image->length);
  if (BromEchoU8(handle, kCmdChecksum) != kEchoOk) return BROM_SEND_DA_FAILED;
  if (BromEchoU32(handle, image->address) != kEchoOk) return BROM_SEND_DA_FAILED;
  if (BromEchoU32(handle, words) != kEchoOk) return BROM_SEND_DA_FAILED;
  platform::Pause(kChecksumPauseMs);
  uint16_t checksum = 0;
  if (!wire::ReadU16(handle, &checksum)) return BROM_SEND_DA_FAILED;
  if (checksum != expected) return BROM_SEND_DA_FAILED;
  return 0;
}

int32_t BromJumpDa(PortHandle handle, const ImageSlot* image) {
  if (image == nullptr) return BROM_JUMP_FAILED;
  if (BromEchoU8(handle, kCmdJump) != kEchoOk) return BROM_JUMP_FAILED;
  if (BromEchoU32(handle, image->address) != kEchoOk) return BROM_JUMP_FAILED;
  return 0;
}

int32_t BromStage(PortHandle handle, const ImageSlot* da1, const ImageSlot* da2, int32_t noEcho,
                  int32_t /*ignoredFlag*/, uint32_t portNumber) {
  // "BoorROM" is the status text the host has always been sent; the trace
  // line below spells it right. Both stay byte for byte.
  Report(portNumber, "Connecting to BoorROM");
  ConsoleLog("Connecting to BootROM...\n");
  if (const int32_t r = BromStart(handle); r != 0) return r;
  if (PortSetTimeouts(handle, kStageTimeoutMs, kStageTimeoutMs) != PORT_OK) return BROM_SET_TIMEOUTS_FAILED;
  BromSendFE(handle);  // the answer is not examined

  // Two dots here, three on the other trace lines: the system's own output.
  ConsoleLog("Disabling watchdog..\n");
  Report(portNumber, "Disabling watchdog");
  if (const int32_t r = BromDisableWatchdog(handle); r != 0) {
    // Tolerated once: four more bytes on the line count as the write done.
    uint32_t late = 0;
    if (!wire::ReadU32(handle, &late)) return r;
  }

  ConsoleLog("Latching powerkey...\n");
  Report(portNumber, "Latching powerkey");
  if (const int32_t r = BromLatchPowerKey(handle); r != 0) return r;

  ConsoleLog("Sending DA1...\n");
  Report(portNumber, "Sending DA1");
  if (const int32_t r = BromSendDa(handle, da1, noEcho); r != 0) return r;

  ConsoleLog("Sending DA2...\n");
  Report(portNumber, "Sending DA2");
  if (const int32_t r = BromSendDa(handle, da2, noEcho); r != 0) return r;

  ConsoleLog("Transferring control to DA...\n");
  Report(portNumber, "Transferring control to DA");
  if (const int32_t r = BromJumpDa(handle, da1); r != 0) return r;

  Report(portNumber, "Complete Bootrom Stage");
  platform::Pause(kAfterJumpPauseMs);
  return 0;
}
