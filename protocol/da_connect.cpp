// First exchange with the freshly started Download Agent: version and chip
// checks, settings, the two device tables, the flash report and the wait for
// the agent's flash scan.
#include "protocol/da_connect.h"

#include <cstdio>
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

// Up to `attempts` single-byte reads with a pause after each one that fails
// or brings a byte `accept` refuses. A line that is gone ends the poll at once;
// a line on which nothing at all arrives ends it after the silence bound.
// False with the failure noted.
template <class Accept>
bool PollByte(PortHandle handle, uint32_t attempts, uint8_t* value, const char* what, Accept accept) {
  wire::SilenceBound silence;
  bool heard = false;
  for (uint32_t i = 0; i < attempts; ++i) {
    const int32_t r = PortReadU8(handle, value);
    if (r == PORT_ERROR) {
      wire::NoteRead(r, what);
      return false;
    }
    if (r == PORT_OK && accept(*value)) return true;
    if (r == PORT_OK) {
      heard = true;
      silence.Restart();
    } else if (silence.Over()) {
      wire::NoteSilent(silence.Ms(), what);
      return false;
    }
    platform::Pause(kPollPauseMs);
  }
  if (heard)
    note::Saw("no %s in %lu attempts (the last byte was 0x%02X)", what, static_cast<unsigned long>(attempts), *value);
  else
    note::Saw("no %s in %lu attempts (nothing came)", what, static_cast<unsigned long>(attempts));
  return false;
}

bool PollAnyByte(PortHandle handle, uint32_t attempts, uint8_t* value, const char* what) {
  return PollByte(handle, attempts, value, what, [](uint8_t) { return true; });
}

bool PollData(PortHandle handle, uint32_t attempts, uint8_t* buffer, uint32_t count, const char* what) {
  const wire::SilenceBound silence;
  for (uint32_t i = 0; i < attempts; ++i) {
    const int32_t r = PortRead(handle, buffer, count);
    if (r == PORT_OK) return true;
    if (r == PORT_ERROR) {
      wire::NoteRead(r, what);
      return false;
    }
    if (silence.Over()) {
      wire::NoteSilent(silence.Ms(), what);
      return false;
    }
    platform::Pause(kPollPauseMs);
  }
  note::Saw("no %s in %lu attempts (nothing came)", what, static_cast<unsigned long>(attempts));
  return false;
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

bool ReadReportItem(PortHandle handle, const ReportItem& item, const char* what) {
  uint8_t raw[64];
  uint16_t v16 = 0;
  uint32_t v32 = 0;
  switch (item.kind) {
    case ReportItem::U8:
      return wire::ReadByte(handle, raw, what);
    case ReportItem::U16:
      return wire::ReadU16(handle, &v16, what);
    case ReportItem::U32:
      return wire::ReadU32(handle, &v32, what);
    case ReportItem::Raw:
      return item.bytes <= sizeof raw && wire::ReadData(handle, raw, item.bytes, what);
  }
  return false;
}

bool ReadFlashReport(PortHandle handle, uint32_t port) {
  char what[64];
  for (const ReportGroup& group : FlashReportPattern(GetTransportMode() == kSerialMode)) {
    if (group.status != nullptr) Step(port, 80, group.status);
    for (size_t i = 0; i < group.items.size(); ++i) {
      std::snprintf(what, sizeof what, "%s item %zu", group.what, i + 1);
      if (!ReadReportItem(handle, group.items[i], what)) return false;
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
    if (r == PORT_OK) {
      if (b != kAck) wire::NoteWrong("end of the flash scan", b, kAck);
      return b == kAck;
    }
    if (r == PORT_ERROR) {
      wire::NoteRead(r, "end of the flash scan");
      return false;
    }
  }
  return true;
}

}  // namespace

int32_t DaSendTable(PortHandle handle, const ImageSlot* table, uint32_t recordSize) {
  const auto failed = [] { return note::Fail(ResultRow::DA_CONNECT_FAILED); };
  if (table == nullptr || recordSize == 0 || (table->data == nullptr && table->length != 0))
    return note::Fail(ResultRow::DA_CONNECT_FAILED, "no device table to send");
  const uint32_t records = table->length / recordSize;
  note::Exchange("DA device table of %lu records", static_cast<unsigned long>(records));
  if (!wire::SendU32(handle, records, "record count")) return failed();

  uint8_t answer = 0;
  if (!PollAnyByte(handle, kTableAckPolls, &answer, "acknowledgement of the record count")) return failed();
  if (answer != kAck) return wire::NoteWrong("acknowledgement of the record count", answer, kAck), failed();

  // The records' answers may time out without ending the table, but a table
  // sent into silence ends at the silence bound.
  wire::SilenceBound silence;
  for (uint32_t i = 0; i < records; ++i) {
    note::Exchange("DA device table, record %lu of %lu", static_cast<unsigned long>(i + 1),
                   static_cast<unsigned long>(records));
    if (!wire::SendData(handle, table->data + static_cast<size_t>(i) * recordSize, recordSize, "record"))
      return failed();
    // When every attempt times out, the answer received last stands.
    for (uint32_t attempt = 0; attempt < kRecordAnswerAttempts; ++attempt) {
      const int32_t r = PortReadU8(handle, &answer);
      if (r == PORT_OK) {
        silence.Restart();
        break;
      }
      if (r != PORT_TIMEOUT) return wire::NoteRead(r, "answer to the record"), failed();
      if (silence.Over()) return wire::NoteSilent(silence.Ms(), "answer to the record"), failed();
    }
    if (answer == kAck) return 0;  // the agent has what it needs
  }
  return 0;
}

int32_t DaConnect(PortHandle handle, const ImageSlot* table1, const ImageSlot* table2, int32_t waitBeforeReport,
                  uint32_t portNumber) {
  const auto failed = [] { return note::Fail(ResultRow::DA_CONNECT_FAILED); };
  SendStatus(portNumber, StatusMessage, 0, "Start DA Connect");

  note::Exchange("DA connect, ready byte");
  uint8_t ready = 0;
  if (!PollByte(handle, kReadyPolls, &ready, "ready byte 0xC0", [](uint8_t b) { return b == kAgentReady; }))
    return failed();

  Step(portNumber, 10, "Get DA Version");
  note::Exchange("DA connect, version");
  uint8_t version[2] = {};
  if (!PollData(handle, kVersionPolls, version, sizeof version, "version")) return failed();
  if (version[0] != kVersionMajor || version[1] != kVersionMinor) {
    platform::ShowMessageBox(kVersionMessage, kMessageCaption);
    return note::Fail(ResultRow::DA_WRONG_VERSION, "version %u.%u, wanted %u.%u", version[0], version[1], kVersionMajor,
                      kVersionMinor);
  }

  Step(portNumber, 20, "Get BB chip type");
  note::Exchange("DA connect, chip type");
  uint8_t chip = 0;
  if (!PollAnyByte(handle, kChipPolls, &chip, "chip type")) return failed();
  if (chip != kExpectedChip)
    return note::Fail(ResultRow::DA_WRONG_CHIP, "chip type 0x%02X, wanted 0x%02X", chip, kExpectedChip);

  note::Exchange("DA connect, settings");
  if (!wire::SendU8(handle, kSettingsStart, "settings start 0xA5")) return failed();
  Step(portNumber, 30, "Send BootRom & Bootloader version");
  if (!wire::SendBytes(handle, kBromBootloaderVersion, "Boot ROM and bootloader version")) return failed();
  Step(portNumber, 40, "Send Chip Select");
  if (!wire::SendBytes(handle, kChipSelect, "chip select")) return failed();
  Step(portNumber, 50, "Send NFI_ACCCON setting");
  if (!wire::SendU32(handle, kNfiAccconSetting, "NFI_ACCCON setting")) return failed();
  Step(portNumber, 60, "Send Clock setting");
  if (!wire::SendU8(handle, kClockSetting, "clock setting")) return failed();

  if (const int32_t r = DaSendTable(handle, table1, kTable1RecordBytes); r != 0) return r;

  Step(portNumber, 70, "Detect NAND Flash");
  note::Exchange("DA connect, NAND detection");
  uint8_t nand = 0;
  if (!PollAnyByte(handle, kNandDetectPolls, &nand, "NAND detection answer")) return failed();
  if (nand == kAck) {
    if (const int32_t r = DaSendTable(handle, table2, kTable2RecordBytes); r != 0) return r;
  }

  if (waitBeforeReport != 0) platform::Pause(kBeforeReportPauseMs);
  note::Exchange("DA flash report");
  if (!ReadFlashReport(handle, portNumber)) return failed();

  Step(portNumber, 90, "Wait for DA to scan flash content");
  note::Exchange("DA connect, flash scan");
  if (!WaitFlashScan(handle)) return failed();

  Step(portNumber, 90, "Wait for ACK");
  if (!wire::WaitForByte(handle, kAck, "acknowledgement after the flash scan")) return failed();

  uint32_t ignored32 = 0;
  uint8_t ignored8 = 0;
  note::Exchange("DA connect, closing status");
  Step(portNumber, 90, "Get download status");
  if (!wire::ReadU32(handle, &ignored32, "download status")) return failed();
  Step(portNumber, 90, "Get boot style");
  if (!wire::ReadU32(handle, &ignored32, "boot style")) return failed();
  Step(portNumber, 90, "Get SOC Check result");
  if (!wire::ReadByte(handle, &ignored8, "SOC check result")) return failed();

  SendStatus(portNumber, StatusMessage, 100, "DA connect complete");
  return 0;
}
