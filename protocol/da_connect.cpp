// First exchange with the freshly started Download Agent: version and chip
// checks, settings, the two device tables, the flash report and the wait for
// the agent's flash scan.
#include "protocol/da_connect.h"

#include <initializer_list>
#include <vector>

#include "platform/clock.h"
#include "platform/ui.h"
#include "protocol/status_proc.h"
#include "protocol/da_wire.h"

namespace {

constexpr uint8_t kAgentReady = 0xC0;
constexpr uint8_t kVersionMajor = 0x03;
constexpr uint8_t kVersionMinor = 0x02;
constexpr uint8_t kExpectedChip = 0x85;
constexpr uint8_t kSettingsStart = 0xA5;
constexpr std::initializer_list<uint8_t> kBromBootloaderVersion = {0xFF, 0x80};
constexpr std::initializer_list<uint8_t> kChipSelect = {0x00, 0x08, 0x00};
constexpr uint32_t kNfiAccconSetting = 0x7007FFFF;
constexpr uint8_t kClockSetting = 0x02;

constexpr uint32_t kReadyPolls = 50;
constexpr uint32_t kVersionPolls = 50;
constexpr uint32_t kChipPolls = 50;
constexpr uint32_t kNandDetectPolls = 10;
constexpr uint32_t kScanAttempts = 10;
constexpr uint32_t kTableAckPolls = 10;
constexpr uint32_t kRecordAnswerAttempts = 10;
constexpr uint32_t kPollPauseMs = 100;
constexpr uint32_t kBeforeReportPauseMs = 3000;

constexpr uint32_t kTable1RecordBytes = 36;
constexpr uint32_t kTable2RecordBytes = 52;

constexpr const char* kVersionMessage = "com_status == S_FT_DA_VERSION_INCORRECT";
constexpr const char* kMessageCaption = "ZKM410";

void Step(uint32_t port, int32_t percent, const char* text) { SendStatus(port, StatusStep, percent, text); }

// Outcome of a bounded poll.
enum class Poll { Got, UsedUp, LineGone };

// Up to `attempts` single-byte reads with a pause after each one that fails
// or brings a byte `accept` refuses. A line that is gone ends the poll at once;
// a line on which nothing at all arrives ends it after the silence bound.
template <class Accept>
Poll PollByte(PortHandle handle, uint32_t attempts, uint8_t* value, Accept accept) {
  wire::SilenceBound silence;
  for (uint32_t i = 0; i < attempts; ++i) {
    const int32_t r = PortReadU8(handle, value);
    if (r == PORT_ERROR) return Poll::LineGone;
    if (r == PORT_OK && accept(*value)) return Poll::Got;
    if (r == PORT_OK) silence.Restart();
    else if (silence.Over()) return Poll::UsedUp;
    platform::Pause(kPollPauseMs);
  }
  return Poll::UsedUp;
}

Poll PollAnyByte(PortHandle handle, uint32_t attempts, uint8_t* value) {
  return PollByte(handle, attempts, value, [](uint8_t) { return true; });
}

Poll PollData(PortHandle handle, uint32_t attempts, uint8_t* buffer, uint32_t count) {
  const wire::SilenceBound silence;
  for (uint32_t i = 0; i < attempts; ++i) {
    const int32_t r = PortRead(handle, buffer, count);
    if (r == PORT_OK) return Poll::Got;
    if (r == PORT_ERROR) return Poll::LineGone;
    if (silence.Over()) return Poll::UsedUp;
    platform::Pause(kPollPauseMs);
  }
  return Poll::UsedUp;
}

// The flash report: 125 bytes read in a fixed pattern and dropped, group by
// group; a group with a status text sends it (kind 4, percent 80) before its
// first item. Only the split of the last 50 bytes depends on the transport.
struct ReportItem {
  enum Kind { U8, U16, U32, Raw } kind;
  uint32_t bytes = 0;  // for Raw
};

struct ReportGroup {
  const char* what;    // the group, as the agent fills it
  const char* status;  // sent before the group; null for none
  std::vector<ReportItem> items;
};

std::vector<ReportGroup> FlashReportPattern(bool serialMode) {
  using K = ReportItem;
  const ReportItem u8{K::U8}, u16{K::U16}, u32{K::U32}, raw2{K::Raw, 2};
  // "?????" is the status text the host has always been sent before the last
  // group; it stays byte for byte.
  ReportGroup chipId{"chip identification", "?????", {}};
  if (serialMode) {
    chipId.items.assign(22, raw2);
  } else {
    chipId.items.push_back({K::Raw, 42});
  }
  return {
      {"NOR flash", nullptr, {u32, raw2, u16, u32, u16, u16, u16, u16, u32, u32}},
      {"NAND flash", "Nand Flash Report", {u32, u8, u16, u32, u16, u16, u16, u16}},
      {"second NAND flash", "add second NAND info", {u16, u16, u16, u16, u16, u16, u16, raw2}},
      {"internal RAM", "Internal RAM report", {u32, u32}},
      {"external RAM", "External RAM report", {u32, {K::Raw, serialMode ? 2u : 4u}, u32}},
      chipId,
  };
}

bool ReadReportItem(PortHandle handle, const ReportItem& item) {
  uint8_t raw[64];
  uint16_t v16 = 0;
  uint32_t v32 = 0;
  switch (item.kind) {
    case ReportItem::U8: return wire::ReadByte(handle, raw);
    case ReportItem::U16: return wire::ReadU16(handle, &v16);
    case ReportItem::U32: return wire::ReadU32(handle, &v32);
    case ReportItem::Raw: return item.bytes <= sizeof raw && wire::ReadData(handle, raw, item.bytes);
  }
  return false;
}

bool ReadFlashReport(PortHandle handle, uint32_t port) {
  for (const ReportGroup& group : FlashReportPattern(GetTransportMode() == kSerialMode)) {
    if (group.status != nullptr) Step(port, 80, group.status);
    for (const ReportItem& item : group.items) {
      if (!ReadReportItem(handle, item)) return false;
    }
  }
  return true;
}

// Up to 10 attempts, no pause; a byte other than 0x5A fails, and when no byte
// comes at all the connection still goes on.
bool WaitFlashScan(PortHandle handle) {
  for (uint32_t i = 0; i < kScanAttempts; ++i) {
    uint8_t b = 0;
    const int32_t r = PortReadU8(handle, &b);
    if (r == PORT_OK) return b == kAck;
    if (r == PORT_ERROR) return false;
  }
  return true;
}

}  // namespace

int32_t DaSendTable(PortHandle handle, const ImageSlot* table, uint32_t recordSize) {
  if (table == nullptr || recordSize == 0) return DA_CONNECT_FAILED;
  if (table->data == nullptr && table->length != 0) return DA_CONNECT_FAILED;
  const uint32_t records = table->length / recordSize;
  if (!wire::SendU32(handle, records)) return DA_CONNECT_FAILED;

  uint8_t answer = 0;
  if (PollAnyByte(handle, kTableAckPolls, &answer) != Poll::Got) return DA_CONNECT_FAILED;
  if (answer != kAck) return DA_CONNECT_FAILED;

  for (uint32_t i = 0; i < records; ++i) {
    if (!wire::SendData(handle, table->data + static_cast<size_t>(i) * recordSize, recordSize))
      return DA_CONNECT_FAILED;
    // When every attempt times out, the answer received last stands.
    for (uint32_t attempt = 0; attempt < kRecordAnswerAttempts; ++attempt) {
      const int32_t r = PortReadU8(handle, &answer);
      if (r == PORT_OK) break;
      if (r != PORT_TIMEOUT) return DA_CONNECT_FAILED;
    }
    if (answer == kAck) return 0;  // the agent has what it needs
  }
  return 0;
}

int32_t DaConnect(PortHandle handle, const ImageSlot* table1, const ImageSlot* table2, int32_t waitBeforeReport,
                  uint32_t portNumber) {
  SendStatus(portNumber, StatusMessage, 0, "Start DA Connect");

  uint8_t ready = 0;
  if (PollByte(handle, kReadyPolls, &ready, [](uint8_t b) { return b == kAgentReady; }) != Poll::Got)
    return DA_CONNECT_FAILED;

  Step(portNumber, 10, "Get DA Version");
  uint8_t version[2] = {};
  if (PollData(handle, kVersionPolls, version, sizeof version) != Poll::Got) return DA_CONNECT_FAILED;
  if (version[0] != kVersionMajor || version[1] != kVersionMinor) {
    platform::ShowMessageBox(kVersionMessage, kMessageCaption);
    return DA_WRONG_VERSION;
  }

  Step(portNumber, 20, "Get BB chip type");
  uint8_t chip = 0;
  if (PollAnyByte(handle, kChipPolls, &chip) != Poll::Got) return DA_CONNECT_FAILED;
  if (chip != kExpectedChip) return DA_WRONG_CHIP;

  if (!wire::SendU8(handle, kSettingsStart)) return DA_CONNECT_FAILED;
  Step(portNumber, 30, "Send BootRom & Bootloader version");
  if (!wire::SendBytes(handle, kBromBootloaderVersion)) return DA_CONNECT_FAILED;
  Step(portNumber, 40, "Send Chip Select");
  if (!wire::SendBytes(handle, kChipSelect)) return DA_CONNECT_FAILED;
  Step(portNumber, 50, "Send NFI_ACCCON setting");
  if (!wire::SendU32(handle, kNfiAccconSetting)) return DA_CONNECT_FAILED;
  Step(portNumber, 60, "Send Clock setting");
  if (!wire::SendU8(handle, kClockSetting)) return DA_CONNECT_FAILED;

  if (const int32_t r = DaSendTable(handle, table1, kTable1RecordBytes); r != 0) return r;

  Step(portNumber, 70, "Detect NAND Flash");
  uint8_t nand = 0;
  if (PollAnyByte(handle, kNandDetectPolls, &nand) != Poll::Got) return DA_CONNECT_FAILED;
  if (nand == kAck) {
    if (const int32_t r = DaSendTable(handle, table2, kTable2RecordBytes); r != 0) return r;
  }

  if (waitBeforeReport != 0) platform::Pause(kBeforeReportPauseMs);
  if (!ReadFlashReport(handle, portNumber)) return DA_CONNECT_FAILED;

  Step(portNumber, 90, "Wait for DA to scan flash content");
  if (!WaitFlashScan(handle)) return DA_CONNECT_FAILED;

  Step(portNumber, 90, "Wait for ACK");
  if (!wire::WaitForByte(handle, kAck)) return DA_CONNECT_FAILED;

  uint32_t ignored32 = 0;
  uint8_t ignored8 = 0;
  Step(portNumber, 90, "Get download status");
  if (!wire::ReadU32(handle, &ignored32)) return DA_CONNECT_FAILED;
  Step(portNumber, 90, "Get boot style");
  if (!wire::ReadU32(handle, &ignored32)) return DA_CONNECT_FAILED;
  Step(portNumber, 90, "Get SOC Check result");
  if (!wire::ReadByte(handle, &ignored8)) return DA_CONNECT_FAILED;

  SendStatus(portNumber, StatusMessage, 100, "DA connect complete");
  return 0;
}
