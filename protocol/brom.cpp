// Boot ROM stage: synchronise with the chip's Boot ROM, switch the watchdog
// off, latch the power key, load DA1 and DA2 and start DA1.
#include "protocol/brom.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/clock.h"
#include "platform/stop.h"
#include "protocol/status_proc.h"
#include "protocol/da_wire.h"
#include "base/trace.h"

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
// Before the handshake starts again on a serial line, answers still on their
// way are read and dropped until the line is quiet for one read timeout, at
// most this many.
constexpr uint32_t kMaxStaleAnswers = 64;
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

// Reads and drops what arrives until one read brings nothing (the line is
// quiet), at most kMaxStaleAnswers bytes; *dropped counts them (a dropped
// byte is still a byte heard). PORT_ERROR when the line is gone.
int32_t DropStaleAnswers(PortHandle handle, uint32_t* dropped) {
  *dropped = 0;
  for (uint32_t i = 0; i < kMaxStaleAnswers; ++i) {
    uint8_t ignored = 0;
    const int32_t r = PortReadU8(handle, &ignored);
    if (r != PORT_OK) return r == PORT_ERROR ? PORT_ERROR : PORT_OK;
    ++*dropped;
  }
  return PORT_OK;
}

void Report(uint32_t port, const char* text) { SendStatus(port, StatusMessage, 0, text); }

// Waits until the RTC busy flag reads clear. Every attempt is a complete
// 16-bit read: a failing one ends the wait; a clock that stays busy ends it
// at the stage bound.
int32_t WaitRtcReady(PortHandle handle) {
  const wire::StageBound stage;
  for (;;) {
    uint16_t value = 0;
    if (BromRead16(handle, kRtcControl, &value) != 0) return note::Fail(ResultRow::BROM_POWER_KEY_FAILED);
    if ((value & kRtcBusy) == 0) return 0;
    if (stage.Over()) {
      note::Exchange("Boot ROM power key, ready wait on 0x%08X", kRtcControl);
      wire::NoteStageBound(stage.Ms(), "ready clock (busy bit 0x0040 stayed set)");
      return note::Fail(ResultRow::BROM_RTC_BUSY);
    }
  }
}

// One group of register writes, committed by the write trigger and followed
// by a ready wait.
int32_t WriteRtcGroup(PortHandle handle, std::initializer_list<std::pair<uint32_t, uint16_t>> writes) {
  for (const auto& [address, value] : writes) {
    if (BromWrite16(handle, address, value) != 0) return note::Fail(ResultRow::BROM_POWER_KEY_FAILED);
  }
  if (BromWrite16(handle, kRtcWriteTrigger, kRtcWriteTriggerValue) != 0)
    return note::Fail(ResultRow::BROM_POWER_KEY_FAILED);
  return WaitRtcReady(handle);
}

// The value as the failure note names it: "0xA1", "0x801E0000".
struct Hex {
  char text[16];
  Hex(uint32_t value, int digits) {
    std::snprintf(text, sizeof text, "0x%0*lX", digits, static_cast<unsigned long>(value));
  }
};

// Sends the value and reads the same width back.
template <class Send, class Read, class Value>
int32_t Echo(PortHandle handle, uint32_t value, int digits, Send send, Read read, Value sent) {
  const Hex hex(value, digits);
  char echoName[32];
  std::snprintf(echoName, sizeof echoName, "echo of %s", hex.text);
  if (!send(handle, value, hex.text)) return kEchoWriteFailed;
  Value echo = 0;
  if (!read(handle, &echo, echoName)) return kEchoReadFailed;
  if (echo == sent) return kEchoOk;
  wire::NoteWrong(echoName, echo, sent);
  return kEchoMismatch;
}

uint16_t DaChecksum(const uint8_t* data, uint32_t length) {
  uint16_t sum = 0;
  for (uint32_t i = 0; i + 1 < length; i += 2) sum ^= static_cast<uint16_t>(data[i] | (data[i + 1] << 8));
  return sum;
}

bool SendDaChunks(PortHandle handle, const ImageSlot& image, int32_t noEcho) {
  char what[48];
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
    std::snprintf(what, sizeof what, "image bytes at offset %lu", static_cast<unsigned long>(offset));
    if (!wire::SendData(handle, chunk, n, what)) return false;
    if (noEcho == 0) {
      if (!wire::ReadData(handle, readBack, n, what)) return false;
      if (std::memcmp(chunk, readBack, n) != 0) {
        note::Saw("the read-back of the %s differs", what);
        return false;
      }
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
  const Hex hex(value & 0xFF, 2);
  if (!wire::SendU8(handle, value, hex.text)) return kEchoWriteFailed;
  if (SerialMode() && PortFlush(handle) != PORT_OK) {
    note::Saw("%s not sent (the serial line could not be flushed)", hex.text);
    return kEchoMismatch;
  }
  char echoName[32];
  std::snprintf(echoName, sizeof echoName, "echo of %s", hex.text);
  uint8_t echo = 0;
  if (!wire::ReadByte(handle, &echo, echoName)) return kEchoReadFailed;
  if (echo == static_cast<uint8_t>(value)) return kEchoOk;
  wire::NoteWrong(echoName, echo, static_cast<uint8_t>(value));
  return kEchoMismatch;
}

int32_t BromEchoU16(PortHandle handle, uint32_t value) {
  return Echo(handle, value & 0xFFFF, 4, wire::SendU16, wire::ReadU16, static_cast<uint16_t>(value));
}

int32_t BromEchoU32(PortHandle handle, uint32_t value) {
  return Echo(handle, value, 8, wire::SendU32, wire::ReadU32, value);
}

// Each handshake byte must come back complemented; a missing or wrong answer
// starts again from the first byte (on a serial line once the answers still
// on their way are dropped). A silent line (PORT_TIMEOUT) keeps the
// handshake going until nothing at all has arrived for the silence bound, a
// noisy one (bytes, but never the answers in order) until the stage bound; a
// line that is gone (PORT_ERROR) or a failed write ends it at once. A line
// that closes before a single byte came back is no phone at all (a port scan,
// a bridge restarting), and says so.
// Over the bridge a read has no limit until the stage sets its timeouts: the
// bridge holds the read request open until the phone answers. The handshake's
// reads and writes wait at most the silence bound, so a phone that never
// answers, or a peer that never reads, ends the handshake too; the bridge
// sees nothing of it (the timeouts are the plug-in's own), and a phone that
// answers is heard as before.
int32_t BromStart(PortHandle handle) {
  note::Exchange("Boot ROM handshake");
  wire::SilenceBound silence;
  const wire::StageBound stage;
  if (!SerialMode() && PortSetTimeouts(handle, silence.Ms(), silence.Ms()) != PORT_OK)
    return note::Fail(ResultRow::BROM_HANDSHAKE_FAILED, "the port's timeouts could not be set");
  bool heard = false;  // any byte at all came back
  const auto lineFailed = [&](int32_t r) {
    const bool closed = r == PORT_ERROR && !heard && !platform::StopRequested();
    return note::Fail(closed ? ResultRow::BROM_LINE_CLOSED : ResultRow::BROM_HANDSHAKE_FAILED);
  };
  size_t next = 0;
  while (next < kHandshake.size()) {
    const uint8_t sent = kHandshake[next];
    const Hex hex(sent, 2);
    if (const int32_t w = PortWriteU8(handle, sent); w != PORT_OK) {
      wire::NoteWrite(w, hex.text);
      return lineFailed(w);
    }
    uint8_t answer = 0;
    const int32_t r = PortReadU8(handle, &answer);
    if (r == PORT_ERROR) {
      wire::NoteRead(r, "answer to the handshake");
      return lineFailed(r);
    }
    if (r == PORT_OK) {
      heard = true;
      silence.Restart();  // any byte, right or wrong, ends the silence
    } else if (silence.Over()) {
      wire::NoteSilent(silence.Ms(), "answer to the handshake");
      return note::Fail(ResultRow::BROM_HANDSHAKE_SILENT);
    }
    if (stage.Over()) {
      wire::NoteStageBound(stage.Ms(), "complete handshake (answers came, never all four in order)");
      return note::Fail(ResultRow::BROM_HANDSHAKE_NO_SYNC);
    }
    if (r == PORT_OK && answer == static_cast<uint8_t>(~sent)) {
      ++next;
      continue;
    }
    next = 0;
    // A serial line with more delay than the host's turnaround would keep
    // every answer one byte late: the answer read would always be the one to
    // the byte before, and the handshake could never fall in step. The late
    // answers are dropped before it starts again.
    if (SerialMode()) {
      uint32_t dropped = 0;
      if (const int32_t d = DropStaleAnswers(handle, &dropped); d == PORT_ERROR) {
        wire::NoteRead(d, "answer to the handshake");
        return lineFailed(d);
      }
      if (dropped > 0) {
        heard = true;
        silence.Restart();
      }
    }
  }
  return 0;
}

int32_t BromSendFE(PortHandle handle) {
  note::Exchange("Boot ROM single byte 0xFE");
  if (!wire::SendU8(handle, kCmdSingleByte, "0xFE")) return kEchoWriteFailed;
  if (SerialMode() && PortFlush(handle) != PORT_OK) return kEchoMismatch;
  uint8_t ignored = 0;
  if (!wire::ReadByte(handle, &ignored, "answer to 0xFE")) return kEchoReadFailed;
  return kEchoOk;
}

int32_t BromWrite16(PortHandle handle, uint32_t address, uint16_t value) {
  note::Exchange("Boot ROM 16-bit write of 0x%04X to 0x%08X", value, address);
  const auto failed = [] { return note::Fail(ResultRow::BROM_WRITE16_FAILED); };
  if (BromEchoU8(handle, kCmdWrite) != kEchoOk) return failed();
  if (BromEchoU32(handle, address) != kEchoOk) return failed();
  if (BromEchoU32(handle, kOneWord) != kEchoOk) return failed();
  if (BromEchoU16(handle, value) != kEchoOk) return failed();
  return 0;
}

int32_t BromRead16(PortHandle handle, uint32_t address, uint16_t* value) {
  note::Exchange("Boot ROM 16-bit read of 0x%08X", address);
  const auto failed = [] { return note::Fail(ResultRow::BROM_READ16_FAILED); };
  if (BromEchoU8(handle, kCmdRead16) != kEchoOk) return failed();
  if (BromEchoU32(handle, address) != kEchoOk) return failed();
  if (BromEchoU32(handle, kOneWord) != kEchoOk) return failed();
  if (!wire::ReadU16(handle, value, "register value")) return failed();
  return 0;
}

int32_t BromDisableWatchdog(PortHandle handle) { return BromWrite16(handle, kWatchdogControl, kWatchdogOff); }

int32_t BromLatchPowerKey(PortHandle handle) {
  const auto failed = [] { return note::Fail(ResultRow::BROM_POWER_KEY_FAILED); };
  if (const int32_t r = WaitRtcReady(handle); r != 0) return r;
  uint16_t key1 = 0;
  uint16_t key2 = 0;
  if (BromRead16(handle, kPowerKey1, &key1) != 0) return failed();
  if (BromRead16(handle, kPowerKey2, &key2) != 0) return failed();
  if (key1 != kPowerKey1Value || key2 != kPowerKey2Value) {  // the key is not there yet
    if (const int32_t r = WriteRtcGroup(handle, {{kRtcReg10, 0}, {kRtcReg08, 0}, {kRtcReg0C, 0}}); r != 0) return r;
    if (const int32_t r = WriteRtcGroup(handle, {{kPowerKey1, kPowerKey1Value}, {kPowerKey2, kPowerKey2Value}}); r != 0)
      return r;
  }
  if (const int32_t r = WriteRtcGroup(handle, {{kRtcKeyLatch, kKeyLatchFirst}}); r != 0) return r;
  if (const int32_t r = WriteRtcGroup(handle, {{kRtcKeyLatch, kKeyLatchSecond}}); r != 0) return r;
  if (const int32_t r = WriteRtcGroup(handle, {{kRtcControl, kRtcControlValue}}); r != 0) return r;
  return 0;
}

int32_t BromSendDa(PortHandle handle, const ImageSlot* image, int32_t noEcho) {
  if (image == nullptr || (image->data == nullptr && image->length != 0))
    return note::Fail(ResultRow::BROM_NO_IMAGE, "no Download Agent image to send");
  note::Exchange("Boot ROM load of the Download Agent at 0x%08lX", static_cast<unsigned long>(image->address));
  // The Boot ROM counts whole 16-bit words; an odd byte cannot be announced.
  if (image->length % 2 != 0)
    return note::Fail(ResultRow::BROM_DA_IMAGE_UNSENDABLE, "the image is %lu bytes, not whole 16-bit words",
                      static_cast<unsigned long>(image->length));
  const auto failed = [] { return note::Fail(ResultRow::BROM_SEND_DA_FAILED); };
  const uint32_t words = image->length / 2;
  if (BromEchoU8(handle, noEcho != 0 ? kCmdWriteNoEcho : kCmdWrite) != kEchoOk) return failed();
  if (BromEchoU32(handle, image->address) != kEchoOk) return failed();
  if (BromEchoU32(handle, words) != kEchoOk) return failed();
  if (!SendDaChunks(handle, *image, noEcho)) return failed();
  const uint16_t expected = DaChecksum(image->data, image->length);
  if (BromEchoU8(handle, kCmdChecksum) != kEchoOk) return failed();
  if (BromEchoU32(handle, image->address) != kEchoOk) return failed();
  if (BromEchoU32(handle, words) != kEchoOk) return failed();
  platform::Pause(kChecksumPauseMs);
  uint16_t checksum = 0;
  if (!wire::ReadU16(handle, &checksum, "checksum")) return failed();
  if (checksum != expected)
    return note::Fail(ResultRow::BROM_DA_CHECKSUM_MISMATCH, "the Boot ROM's checksum 0x%04X, the image's 0x%04X",
                      checksum, expected);
  return 0;
}

int32_t BromJumpDa(PortHandle handle, const ImageSlot* image) {
  if (image == nullptr) return note::Fail(ResultRow::BROM_JUMP_FAILED, "no Download Agent image to jump to");
  note::Exchange("Boot ROM jump to 0x%08lX", static_cast<unsigned long>(image->address));
  if (BromEchoU8(handle, kCmdJump) != kEchoOk) return note::Fail(ResultRow::BROM_JUMP_FAILED);
  if (BromEchoU32(handle, image->address) != kEchoOk) return note::Fail(ResultRow::BROM_JUMP_FAILED);
  return 0;
}

int32_t BromStage(PortHandle handle, const ImageSlot* da1, const ImageSlot* da2, int32_t noEcho,
                  int32_t /*ignoredFlag*/, uint32_t portNumber) {
  // "BoorROM" is the status text the host has always been sent; the trace
  // line below spells it right. Both stay byte for byte.
  Report(portNumber, "Connecting to BoorROM");
  ConsoleLog("Connecting to BootROM...\n");
  if (const int32_t r = BromStart(handle); r != 0) return r;
  if (PortSetTimeouts(handle, kStageTimeoutMs, kStageTimeoutMs) != PORT_OK)
    return note::Fail(ResultRow::BROM_SET_TIMEOUTS_FAILED, "the port's timeouts could not be set");
  BromSendFE(handle);  // the answer is not examined

  // Two dots here, three on the other trace lines: the system's own output.
  ConsoleLog("Disabling watchdog..\n");
  Report(portNumber, "Disabling watchdog");
  if (const int32_t r = BromDisableWatchdog(handle); r != 0) {
    // Tolerated once: four more bytes on the line count as the write done.
    // The note keeps what went wrong with the write.
    uint32_t late = 0;
    if (PortReadU32(handle, &late) != PORT_OK) return note::Fail(ResultRow::BROM_WRITE16_FAILED);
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
