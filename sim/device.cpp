#include "sim/device.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace zkmsim {
namespace {

// ---------------------------------------------------------------------------
// Stage names: the order in which a phone goes through them.

constexpr const char* kStageHandshake = "handshake";
constexpr const char* kStageBrom = "brom";
constexpr const char* kStageDaConnect = "da-connect";
constexpr const char* kStageBootloader = "bootloader";
constexpr const char* kStageNfb = "nfb";
constexpr const char* kStageErase = "erase";
constexpr const char* kStageWriteBlock = "write-block";
constexpr const char* kStageWritePages = "write-pages";
constexpr const char* kStageWatchdog = "watchdog";

// ---------------------------------------------------------------------------
// Boot ROM.

constexpr uint8_t kSyncSequence[4] = {0xA0, 0x0A, 0x50, 0x05};
constexpr uint8_t kBromWrite = 0xA1;         // write, echoing the data
constexpr uint8_t kBromRead16 = 0xA2;
constexpr uint8_t kBromChecksum = 0xA4;
constexpr uint8_t kBromJump = 0xA8;
constexpr uint8_t kBromWriteNoEcho = 0xAD;
constexpr uint8_t kBromSingleByte = 0xFE;
constexpr uint8_t kBromSingleByteAnswer = 0x00;
constexpr size_t kBromChunkBytes = 1024;
constexpr uint32_t kBromMaxWords = 4u << 20;  // 8 MiB of internal memory

constexpr uint32_t kRegWatchdog = 0x801E0000;
constexpr uint16_t kWatchdogOff = 0x2200;
constexpr uint32_t kRegKeyStatus = 0x800C0000;
constexpr uint16_t kKeyBusy = 0x0040;
constexpr uint32_t kRegKeyLow = 0x800C0050;
constexpr uint32_t kRegKeyHigh = 0x800C0054;
constexpr uint16_t kKeyLowValue = 0xA357;
constexpr uint16_t kKeyHighValue = 0x67D2;
constexpr uint32_t kRegKeyUnlock = 0x800C0068;
constexpr uint16_t kUnlockFirst = 0x586A;
constexpr uint16_t kUnlockSecond = 0x9136;
constexpr uint16_t kKeyLatchValue = 0x430E;
constexpr uint32_t kRegKeyCommit = 0x800C0074;
constexpr uint32_t kKeyBlockFirst = 0x800C0000;
constexpr uint32_t kKeyBlockLast = 0x800C00FF;
constexpr int kBusyReads = 1;  // reads that still show busy after a commit

constexpr uint32_t kDa1Address = 0x40005000;
constexpr uint32_t kDa2Address = 0x00020000;

// ---------------------------------------------------------------------------
// Download Agent.

constexpr uint8_t kAck = 0x5A;
constexpr uint8_t kPacketOk = 0x69;
constexpr uint8_t kRefuse = 0x00;      // answer byte in front of an agent code
constexpr uint8_t kAskAgain = 0x00;    // packet answer: send it again
constexpr uint8_t kStrayByte = 0x00;   // noise before a packet acceptance
constexpr uint8_t kDaReady = 0xC0;
constexpr uint8_t kDaVersion[2] = {0x03, 0x02};
constexpr uint8_t kDaWrongVersion[2] = {0x03, 0x01};
constexpr uint8_t kChipType = 0x85;
constexpr uint8_t kWrongChipType = 0x86;
constexpr uint32_t kNfiAccCon = 0x7007FFFF;
constexpr uint32_t kTable1Record = 36;
constexpr uint32_t kTable2Record = 52;
constexpr uint32_t kMaxTableRecords = 100000;

constexpr uint8_t kCmdBootloader = 0x55;
constexpr uint8_t kBootloaderSub = 0x02;
constexpr uint8_t kBootloaderStart = 0x51;
constexpr uint8_t kCmdNfb = 0x56;
constexpr uint8_t kCmdLayoutQuery = 0x52;
constexpr uint8_t kCmdLayoutSet = 0x53;
constexpr uint8_t kCmdMemoryBlock = 0xDD;
constexpr uint8_t kMemoryBlockTag = 0xA5;
constexpr uint8_t kNfbHeaderTag = 0x01;
constexpr uint8_t kCmdNfbTransfer = 0xDE;
constexpr uint8_t kCmdErase = 0xD4;
constexpr uint8_t kCmdWriteBlock = 0xBD;
constexpr uint8_t kCmdWritePages = 0xC0;
constexpr uint8_t kCmdWatchdog = 0xDB;

constexpr uint32_t kCodeRefusedBlock = 3044;
constexpr uint32_t kCodeNoLayout = 3152;
constexpr uint32_t kCodeBadGeometry = 3001;
constexpr uint32_t kEraseProgress = 7;
constexpr uint32_t kEraseDone = 0;
constexpr uint32_t kTransferPacket = 16896;
constexpr uint32_t kMaxImageBytes = 64u << 20;
constexpr uint32_t kMaxPacketBytes = 1u << 16;
constexpr uint32_t kMaxImages = 8;
constexpr uint32_t kMaxPagesPerBlock = 1024;

// ---------------------------------------------------------------------------

// The phone drops the line (fault), goes silent (fault), or cannot go on.
struct LineDropped {};
struct GoSilent {};
struct DeviceAbort {
  std::string why;
};

uint16_t Sum16(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i < n; ++i) s += p[i];
  return static_cast<uint16_t>(s);
}

uint16_t XorWords(const uint8_t* p, size_t n) {
  uint16_t x = 0;
  for (size_t i = 0; i + 1 < n; i += 2) x ^= Le16(p + i);
  return x;
}

std::string HexValue(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

// The phone's end of every exchange: stages, the drop fault, the transcript.
class PhoneIo {
 public:
  PhoneIo(PhoneLink& link, TranscriptWriter* transcript, int64_t dropAfter, const std::string& silentStage,
          SessionReport& report)
      : link_(link), transcript_(transcript), dropAfter_(dropAfter), silentStage_(silentStage), report_(report) {}

  void Enter(const char* stage) {
    stage_ = stage;
    report_.lastStage = stage;
    if (hasCommand_) {
      hasCommand_ = false;
      Record(true, &command_, 1);
    }
    if (!silentStage_.empty() && silentStage_ == stage) throw GoSilent{};
  }

  // A command byte belongs to the stage it starts: it is recorded by the
  // Enter() that follows.
  uint8_t RecvCommand() {
    if (Allowance(1) == 0) Drop();
    link_.Read(&command_, 1);
    report_.bytes += 1;
    hasCommand_ = true;
    return command_;
  }
  const std::string& Stage() const { return stage_; }

  Bytes Recv(size_t n) {
    Bytes b(n);
    const size_t allowed = Allowance(n);
    if (allowed > 0) link_.Read(b.data(), allowed);
    Account(true, b.data(), allowed);
    if (allowed < n) Drop();
    return b;
  }
  uint8_t RecvU8() { return Recv(1)[0]; }
  uint16_t RecvU16() { return Be16(Recv(2).data()); }
  uint32_t RecvU32() { return Be32(Recv(4).data()); }

  void Send(const Bytes& b) {
    const size_t allowed = Allowance(b.size());
    if (allowed > 0) link_.Write(b.data(), allowed);
    Account(false, b.data(), allowed);
    if (allowed < b.size()) Drop();
  }
  void SendU8(uint8_t v) { Send(Bytes{v}); }
  void SendU16(uint16_t v) {
    Bytes b;
    PutBe16(b, v);
    Send(b);
  }
  void SendU32(uint32_t v) {
    Bytes b;
    PutBe32(b, v);
    Send(b);
  }

  // Reads one byte that the protocol fixes; a different one is a problem.
  void Expect(uint8_t value, const char* what) {
    const uint8_t got = RecvU8();
    if (got != value) report_.Problem(stage_ + ": " + what + " was " + HexValue(got) + ", expected " + HexValue(value));
  }
  void ExpectU32(uint32_t value, const char* what) {
    const uint32_t got = RecvU32();
    if (got != value) report_.Problem(stage_ + ": " + what + " was " + HexValue(got) + ", expected " + HexValue(value));
  }

 private:
  size_t Allowance(size_t n) const {
    if (dropAfter_ < 0) return n;
    const uint64_t left = report_.bytes >= uint64_t(dropAfter_) ? 0 : uint64_t(dropAfter_) - report_.bytes;
    return static_cast<size_t>(std::min<uint64_t>(n, left));
  }
  void Account(bool fromHost, const uint8_t* data, size_t n) {
    report_.bytes += n;
    Record(fromHost, data, n);
  }
  void Record(bool fromHost, const uint8_t* data, size_t n) {
    if (transcript_ != nullptr) transcript_->Record(fromHost, stage_, data, n);
  }
  [[noreturn]] void Drop() {
    report_.dropped = true;
    if (transcript_ != nullptr) transcript_->Comment("the phone drops the line");
    link_.Disconnect();
    throw LineDropped{};
  }

  PhoneLink& link_;
  TranscriptWriter* transcript_;
  int64_t dropAfter_;
  std::string silentStage_;
  SessionReport& report_;
  std::string stage_;
  uint8_t command_ = 0;
  bool hasCommand_ = false;
};

// ---------------------------------------------------------------------------

class Device {
 public:
  Device(PhoneIo& io, const DeviceSettings& settings, PhoneFaults& faults, SessionReport& report)
      : io_(io), faults_(faults), report_(report), layout_(settings.presetLayout), settings_(settings) {
    if (settings.powerKeyLatched) {
      registers_[kRegKeyLow] = kKeyLowValue;
      registers_[kRegKeyHigh] = kKeyHighValue;
    }
  }

  void Run() {
    RunBootRom();
    report_.agentStarted = true;
    RunAgent();
  }

 private:
  // ---- Boot ROM ---------------------------------------------------------

  void RunBootRom() {
    io_.Enter(kStageHandshake);
    Synchronise(0);
    io_.Enter(kStageBrom);
    for (;;) {
      const uint8_t command = io_.RecvU8();
      switch (command) {
        case kSyncSequence[0]:  // the host starts the handshake again
          io_.SendU8(static_cast<uint8_t>(~command));
          io_.Enter(kStageHandshake);
          Synchronise(1);
          io_.Enter(kStageBrom);
          break;
        case kBromWrite: BromWrite(command, true); break;
        case kBromWriteNoEcho: BromWrite(command, false); break;
        case kBromRead16: BromRead16(); break;
        case kBromChecksum: BromChecksum(); break;
        case kBromJump:
          if (BromJump()) return;
          break;
        case kBromSingleByte: io_.SendU8(kBromSingleByteAnswer); break;
        default:
          // Not a Boot ROM command: nothing comes back, as on the chip.
          report_.Problem("brom: unknown command " + HexValue(command));
          break;
      }
    }
  }

  // Answers each byte of the sequence with its complement; a byte out of
  // sequence is answered unchanged and the sequence starts over.
  void Synchronise(size_t matched) {
    while (matched < sizeof kSyncSequence) {
      const uint8_t b = io_.RecvU8();
      if (b == kSyncSequence[matched]) {
        io_.SendU8(static_cast<uint8_t>(~b));
        ++matched;
      } else if (b == kSyncSequence[0]) {
        io_.SendU8(static_cast<uint8_t>(~b));
        matched = 1;
      } else {
        io_.SendU8(b);
        matched = 0;
      }
    }
  }

  uint32_t EchoU32() {
    const uint32_t v = io_.RecvU32();
    io_.SendU32(v);
    return v;
  }

  void BromWrite(uint8_t command, bool echoData) {
    io_.SendU8(command);
    const uint32_t address = EchoU32();
    const uint32_t words = EchoU32();
    if (words == 0 || words > kBromMaxWords) throw DeviceAbort{"brom: write of " + std::to_string(words) + " words"};
    Bytes memory(size_t(words) * 2);
    for (size_t done = 0; done < memory.size();) {
      const size_t n = std::min(kBromChunkBytes, memory.size() - done);
      const Bytes wire = io_.Recv(n);
      if (echoData) io_.Send(wire);
      // Each 16-bit word comes most significant byte first and is kept in
      // memory little-endian.
      for (size_t i = 0; i + 1 < n; i += 2) {
        memory[done + i] = wire[i + 1];
        memory[done + i + 1] = wire[i];
      }
      done += n;
    }
    if (words == 1)
      WriteRegister(address, Le16(memory.data()));
    else
      memory_[address] = std::move(memory);
  }

  void BromRead16() {
    io_.SendU8(kBromRead16);
    const uint32_t address = EchoU32();
    const uint32_t words = EchoU32();
    if (words == 0 || words > 64) throw DeviceAbort{"brom: read of " + std::to_string(words) + " words"};
    for (uint32_t i = 0; i < words; ++i) io_.SendU16(ReadRegister(address + 2 * i));
  }

  void BromChecksum() {
    io_.SendU8(kBromChecksum);
    const uint32_t address = EchoU32();
    const uint32_t words = EchoU32();
    uint16_t sum = 0;
    const auto it = memory_.find(address);
    if (it != memory_.end() && uint64_t(words) * 2 <= it->second.size()) {
      sum = XorWords(it->second.data(), size_t(words) * 2);
      if (uint64_t(words) * 2 == it->second.size()) checked_[address] = true;
    } else {
      report_.Problem("brom: checksum over memory at " + HexValue(address) + " that was never loaded");
    }
    io_.SendU16(sum);
  }

  // True when the jump starts the agent.
  bool BromJump() {
    io_.SendU8(kBromJump);
    const uint32_t address = EchoU32();
    const bool loaded = memory_.count(kDa1Address) && memory_.count(kDa2Address);
    const bool checked = checked_[kDa1Address] && checked_[kDa2Address];
    if (address != kDa1Address || !loaded || !checked) {
      report_.Problem("brom: jump to " + HexValue(address) +
                      (loaded ? (checked ? "" : " before both agent stages were checked") : " without both agent stages"));
      return false;
    }
    if (!watchdogOff_) report_.Problem("brom: the agent was started with the watchdog still on");
    if (!KeyLatched()) report_.Problem("brom: the agent was started without the power key latched");
    return true;
  }

  uint16_t ReadRegister(uint32_t address) {
    const uint16_t value = registers_[address];
    if (address != kRegKeyStatus) return value;
    if (keyBusyReads_ > 0) {
      --keyBusyReads_;
      return value | kKeyBusy;
    }
    return static_cast<uint16_t>(value & ~kKeyBusy);
  }

  void WriteRegister(uint32_t address, uint16_t value) {
    if (address >= kKeyBlockFirst && address <= kKeyBlockLast && keyBusyReads_ > 0)
      report_.Problem("brom: power key register " + HexValue(address) + " written while busy");
    registers_[address] = value;
    if (address == kRegWatchdog && value == kWatchdogOff) watchdogOff_ = true;
    if (address == kRegKeyCommit && value == 1) {
      keyBusyReads_ = kBusyReads;
      keyCommits_.push_back(registers_[kRegKeyUnlock]);
      if (registers_[kRegKeyStatus] == kKeyLatchValue) latchCommitted_ = true;
    }
  }

  // The key is present and both unlock words and the latch value were each
  // committed.
  bool KeyLatched() {
    const bool key = registers_[kRegKeyLow] == kKeyLowValue && registers_[kRegKeyHigh] == kKeyHighValue;
    const bool first = std::find(keyCommits_.begin(), keyCommits_.end(), kUnlockFirst) != keyCommits_.end();
    const bool second = std::find(keyCommits_.begin(), keyCommits_.end(), kUnlockSecond) != keyCommits_.end();
    return key && first && second && latchCommitted_;
  }

  // ---- Download Agent ---------------------------------------------------

  void RunAgent() {
    io_.Enter(kStageDaConnect);
    AnnounceAgent();
    TakeSettings();
    TakeTable(kTable1Record, settings_.stopTable1After);
    io_.SendU8(kAck);  // NAND flash detected
    TakeTable(kTable2Record, 0);
    SendFlashReport();
    io_.SendU8(kAck);  // flash scanned
    io_.SendU8(kAck);  // ready for commands
    io_.SendU32(0);    // download status
    io_.SendU32(0);    // boot style
    io_.SendU8(0);     // SOC check passed
    for (;;) {
      const uint8_t command = io_.RecvCommand();
      switch (command) {
        case kCmdBootloader: io_.Enter(kStageBootloader); WriteBootloader(); break;
        case kCmdNfb: io_.Enter(kStageNfb); io_.SendU8(kAck); break;
        case kCmdLayoutQuery: io_.Enter(kStageNfb); QueryLayout(); break;
        case kCmdLayoutSet: io_.Enter(kStageNfb); SetLayout(); break;
        case kCmdMemoryBlock: io_.Enter(kStageNfb); TakeMemoryBlock(); break;
        case kCmdNfbTransfer: io_.Enter(kStageNfb); TakeNfbImages(); break;
        case kCmdErase: io_.Enter(kStageErase); Erase(); break;
        case kCmdWriteBlock: io_.Enter(kStageWriteBlock); WriteBlock(); break;
        case kCmdWritePages: io_.Enter(kStageWritePages); WritePages(); break;
        case kCmdWatchdog:
          io_.Enter(kStageWatchdog);
          io_.RecvU16();  // the watchdog period
          io_.SendU8(kAck);
          report_.completed = true;
          return;  // the phone resets
        default:
          io_.Enter(kStageDaConnect);
          throw DeviceAbort{"agent: unknown command " + HexValue(command)};
      }
    }
  }

  void AnnounceAgent() {
    io_.SendU8(kDaReady);
    const uint8_t* version = faults_.WrongVersion() ? kDaWrongVersion : kDaVersion;
    io_.Send(Bytes(version, version + 2));
    io_.SendU8(faults_.WrongChip() ? kWrongChipType : kChipType);
  }

  void TakeSettings() {
    io_.Expect(0xA5, "settings start");
    io_.Expect(0xFF, "Boot ROM version");
    io_.Expect(0x80, "bootloader version");
    io_.Expect(0x00, "chip select 1");
    io_.Expect(0x08, "chip select 2");
    io_.Expect(0x00, "chip select 3");
    io_.ExpectU32(kNfiAccCon, "NFI_ACCCON setting");
    io_.Expect(0x02, "clock setting");
  }

  void TakeTable(uint32_t recordSize, uint32_t stopAfter) {
    const uint32_t records = io_.RecvU32();
    if (records > kMaxTableRecords) throw DeviceAbort{"agent: device table of " + std::to_string(records) + " records"};
    io_.SendU8(kAck);
    for (uint32_t i = 1; i <= records; ++i) {
      io_.Recv(recordSize);
      if (i == stopAfter) {
        io_.SendU8(kAck);  // enough records
        return;
      }
      io_.SendU8(kPacketOk);
    }
  }

  // 125 bytes describing the flash and memories, item by item.
  void SendFlashReport() {
    auto u8 = [&](uint8_t v) { io_.SendU8(v); };
    auto u16 = [&](uint16_t v) { io_.SendU16(v); };
    auto u32 = [&](uint32_t v) { io_.SendU32(v); };
    // NOR part: none.
    u32(0); io_.Send({0x00, 0x00}); u16(0); u32(0); u16(0); u16(0); u16(0); u16(0); u32(0); u32(0);
    // NAND: result, id, page size, size, and the like.
    u32(0); u8(0xEC); u16(0x2048); u32(128u << 20); u16(2048); u16(64); u16(64); u16(1024);
    // Second NAND: none.
    for (int i = 0; i < 7; ++i) u16(0);
    io_.Send({0x00, 0x00});
    // Internal RAM.
    u32(0); u32(0x00020000);
    // External RAM.
    u32(0); io_.Send({0x00, 0x00, 0x00, 0x00}); u32(16u << 20);
    // Chip identification, 42 bytes.
    Bytes id(42, 0);
    const char kId[] = "ZKM410-SIM";
    std::copy(kId, kId + sizeof kId - 1, id.begin());
    io_.Send(id);
  }

  // ---- Bootloader -------------------------------------------------------

  void WriteBootloader() {
    io_.Expect(kBootloaderSub, "bootloader sub-command");
    io_.SendU8(kAck);
    io_.Expect(kBootloaderStart, "bootloader start");
    io_.SendU8(kAck);
    const uint32_t packet = TakePacketSize();
    io_.Expect(kBootloaderSub, "bootloader packet mode");
    io_.SendU8(kAck);
    io_.SendU8(kAck);
    const uint32_t count = io_.RecvU32();
    if (count > kMaxImages) throw DeviceAbort{"bootloader: " + std::to_string(count) + " images"};
    std::vector<StreamedImage> images(count);
    for (auto& image : images) {
      io_.Expect(kAck, "bootloader header start");
      io_.Expect(kBootloaderSub, "bootloader header type");
      io_.RecvU16();
      image.startAddress = io_.RecvU32();
      image.endAddress = io_.RecvU32();
      io_.RecvU32();  // boot header word
      io_.RecvU32();
      io_.Expect(0x00, "bootloader header pad");
      io_.RecvU32();
      io_.ExpectU32(0, "bootloader header zero word");
      image.length = TakeImageLength(io_.RecvU32());
      io_.Expect(0x00, "bootloader header end 1");
      io_.Expect(0x00, "bootloader header end 2");
      io_.SendU8(kAck);
    }
    io_.SendU8(kAck);
    io_.SendU8(kAck);
    for (size_t i = 0; i < images.size(); ++i) {
      auto& image = images[i];
      for (uint32_t done = 0; done < image.length;) {
        const uint32_t n = std::min(packet, image.length - done);
        io_.Expect(kAck, "bootloader packet start");
        const Bytes data = io_.Recv(n);
        const uint16_t sum = io_.RecvU16();
        if (sum != Sum16(data.data(), n))
          report_.Problem("bootloader: packet checksum of image " + std::to_string(i + 1) + " at " +
                          std::to_string(done) + " is wrong");
        image.data.insert(image.data.end(), data.begin(), data.end());
        AcceptStreamPacket();
        done += n;
      }
    }
    io_.SendU8(kAck);
    report_.nand.bootloaders = std::move(images);
  }

  uint32_t TakePacketSize() {
    const uint32_t packet = io_.RecvU32();
    if (packet == 0 || packet > kMaxPacketBytes) throw DeviceAbort{io_.Stage() + ": packet size " + std::to_string(packet)};
    return packet;
  }

  uint32_t TakeImageLength(uint32_t length) {
    if (length > kMaxImageBytes) throw DeviceAbort{io_.Stage() + ": image of " + std::to_string(length) + " bytes"};
    return length;
  }

  // Bootloader and NFB packets are never sent twice; the asked-again fault
  // shows there as a stray byte before the acceptance.
  void AcceptStreamPacket() {
    if (faults_.AskAgain()) io_.SendU8(kStrayByte);
    io_.SendU8(kPacketOk);
  }

  // ---- NFB images -------------------------------------------------------

  void QueryLayout() {
    if (!layout_.known) {
      io_.SendU8(kRefuse);
      io_.SendU32(kCodeNoLayout);
      return;
    }
    io_.SendU8(kAck);
    io_.SendU32(1);  // a layout is present
    for (uint32_t v : layout_.values) io_.SendU32(v);
    io_.SendU8(layout_.flag);
    io_.SendU32(layout_.last);
  }

  void SetLayout() {
    NfbLayout layout;
    for (uint32_t& v : layout.values) v = io_.RecvU32();
    layout.flag = io_.RecvU8();
    layout.last = io_.RecvU32();
    layout.known = true;
    layout_ = layout;
    io_.SendU8(kAck);
  }

  void TakeMemoryBlock() {
    io_.Expect(kMemoryBlockTag, "memory block tag 1");
    io_.Expect(kMemoryBlockTag, "memory block tag 2");
    io_.Expect(kMemoryBlockTag, "memory block tag 3");
    io_.RecvU8();
    const uint8_t count = io_.RecvU8();
    if (count > kMaxImages) throw DeviceAbort{"nfb: " + std::to_string(count) + " images"};
    nfbPending_.assign(count, StreamedImage{});
    for (auto& image : nfbPending_) {
      io_.Expect(kNfbHeaderTag, "NFB header tag");
      image.startAddress = io_.RecvU32();
      image.endAddress = io_.RecvU32();
      io_.RecvU32();
      io_.RecvU32();
      image.length = TakeImageLength(image.endAddress - image.startAddress + 1);
      io_.SendU8(kAck);
    }
  }

  void TakeNfbImages() {
    io_.SendU8(kAck);
    const uint32_t packet = TakePacketSize();
    io_.SendU8(kAck);
    for (size_t i = 0; i < nfbPending_.size(); ++i) {
      auto& image = nfbPending_[i];
      for (uint32_t done = 0; done < image.length;) {
        const uint32_t n = std::min(packet, image.length - done);
        const Bytes data = io_.Recv(n);
        if (io_.RecvU16() != Sum16(data.data(), n))
          report_.Problem("nfb: packet checksum of image " + std::to_string(i + 1) + " at " + std::to_string(done) +
                          " is wrong");
        image.data.insert(image.data.end(), data.begin(), data.end());
        AcceptStreamPacket();
        done += n;
      }
    }
    io_.SendU8(kAck);
    for (size_t i = 0; i < nfbPending_.size(); ++i) {
      const auto& image = nfbPending_[i];
      if (io_.RecvU16() != Sum16(image.data.data(), image.data.size()))
        report_.Problem("nfb: checksum of image " + std::to_string(i + 1) + " is wrong");
      io_.SendU8(kAck);
    }
    io_.SendU8(kAck);
    report_.nand.nfbImages = std::move(nfbPending_);
    nfbPending_.clear();
  }

  // ---- NAND block commands ----------------------------------------------

  void Erase() {
    io_.Recv(3);  // erase options
    EraseRange range;
    range.start = io_.RecvU32();
    range.length = io_.RecvU32();
    io_.SendU8(kAck);
    io_.SendU8(kAck);
    io_.SendU32(kEraseProgress);
    io_.SendU32(range.length);
    io_.SendU8(kPacketOk);
    io_.SendU32(kEraseDone);
    io_.SendU8(0x00);
    io_.Expect(kAck, "erase confirmation");
    io_.SendU8(kAck);
    report_.nand.Erase(range);
  }

  static bool GeometryOk(uint32_t pageSize, uint32_t spareSize, uint32_t pagesPerBlock, bool wholeBlock) {
    if (!((pageSize == 512 && spareSize == 16) || (pageSize == 2048 && spareSize == 64))) return false;
    if (pagesPerBlock == 0 || pagesPerBlock > kMaxPagesPerBlock) return false;
    return !wholeBlock || pagesPerBlock % (kTransferPacket / (pageSize + spareSize)) == 0;
  }

  // The answer to a program command: false when the block is refused.
  bool AcceptProgram(ProgramCommand& command) {
    if (!GeometryOk(command.pageSize, command.spareSize, command.pagesPerBlock, command.wholeBlock)) {
      report_.Problem(io_.Stage() + ": block " + std::to_string(command.block) + " with page size " +
                      std::to_string(command.pageSize) + ", spare " + std::to_string(command.spareSize) + ", " +
                      std::to_string(command.pagesPerBlock) + " pages refused");
      io_.SendU8(kRefuse);
      io_.SendU32(kCodeBadGeometry);
      return false;
    }
    if (faults_.RefuseBlock(command.block)) {
      command.refused = true;
      report_.nand.Program(command);
      io_.SendU8(kRefuse);
      io_.SendU32(kCodeRefusedBlock);
      return false;
    }
    io_.SendU8(kAck);
    return true;
  }

  // One transfer packet: 0x5A and the bytes; asked for again when the fault says so.
  Bytes TakeTransferPacket(size_t size) {
    io_.Expect(kAck, "packet start");
    Bytes packet = io_.Recv(size);
    if (faults_.AskAgain()) {
      io_.SendU8(kAskAgain);
      io_.Expect(kAck, "packet start");
      packet = io_.Recv(size);
    }
    io_.SendU8(kPacketOk);
    return packet;
  }

  void WriteBlock() {
    ProgramCommand command;
    command.wholeBlock = true;
    command.block = io_.RecvU32();
    command.pageSize = io_.RecvU32();
    command.spareSize = io_.RecvU32();
    command.pagesPerBlock = io_.RecvU32();
    if (!AcceptProgram(command)) return;
    const uint32_t pageBytes = command.pageSize + command.spareSize;
    const uint32_t pagesPerPacket = kTransferPacket / pageBytes;
    Bytes pageData;
    for (uint32_t page = 0; page < command.pagesPerBlock; page += pagesPerPacket) {
      const Bytes packet = TakeTransferPacket(kTransferPacket);
      for (uint32_t j = 0; j < pagesPerPacket; ++j) {
        const uint8_t* p = packet.data() + size_t(j) * pageBytes;
        PageImage& image = command.pages[page + j];
        image.data.assign(p, p + command.pageSize);
        image.spare.assign(p + command.pageSize, p + pageBytes);
        pageData.insert(pageData.end(), image.data.begin(), image.data.end());
      }
    }
    io_.SendU16(XorWords(pageData.data(), pageData.size()));
    report_.nand.Program(command);
  }

  void WritePages() {
    ProgramCommand command;
    command.block = io_.RecvU32();
    const uint32_t count = io_.RecvU32();
    command.pageSize = io_.RecvU32();
    command.spareSize = io_.RecvU32();
    command.pagesPerBlock = io_.RecvU32();
    if (!AcceptProgram(command)) return;
    if (count > command.pagesPerBlock)
      throw DeviceAbort{"write-pages: " + std::to_string(count) + " pages of a " +
                        std::to_string(command.pagesPerBlock) + "-page block"};
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t index = io_.RecvU32();
      const Bytes packet = TakeTransferPacket(command.pageSize + command.spareSize);
      io_.SendU16(XorWords(packet.data(), command.pageSize));
      io_.Expect(kAck, "page end");
      if (index >= command.pagesPerBlock) {
        report_.Problem("write-pages: page " + std::to_string(index) + " of block " + std::to_string(command.block) +
                        " is outside the block");
        continue;
      }
      if (command.pages.count(index))
        report_.Problem("write-pages: page " + std::to_string(index) + " of block " + std::to_string(command.block) +
                        " sent twice");
      PageImage& image = command.pages[index];
      image.data.assign(packet.begin(), packet.begin() + command.pageSize);
      image.spare.assign(packet.begin() + command.pageSize, packet.end());
    }
    report_.nand.Program(command);
  }

  PhoneIo& io_;
  PhoneFaults& faults_;
  SessionReport& report_;
  NfbLayout layout_;
  DeviceSettings settings_;
  std::map<uint32_t, uint16_t> registers_;
  std::map<uint32_t, Bytes> memory_;
  std::map<uint32_t, bool> checked_;
  std::vector<uint16_t> keyCommits_;
  std::vector<StreamedImage> nfbPending_;
  int keyBusyReads_ = 0;
  bool watchdogOff_ = false;
  bool latchCommitted_ = false;
};

// A silent phone keeps the line but answers nothing until the host lets go.
void StaySilent(PhoneLink& link, const std::atomic<bool>& stop) {
  while (!stop && !link.WaitHostClose(1000)) {
  }
}

}  // namespace

const std::vector<std::string>& StageNames() {
  static const std::vector<std::string> kNames = {kStageHandshake, kStageBrom,       kStageDaConnect,
                                                  kStageBootloader, kStageNfb,       kStageErase,
                                                  kStageWriteBlock, kStageWritePages, kStageWatchdog};
  return kNames;
}

void SessionReport::Problem(const std::string& text) {
  constexpr size_t kMaxProblems = 40;
  if (problems.size() < kMaxProblems)
    problems.push_back(text);
  else if (problems.size() == kMaxProblems)
    problems.push_back("... more problems");
}

void RunDevice(PhoneLink& link, const DeviceSettings& settings, PhoneFaults& faults, TranscriptWriter* transcript,
               const std::atomic<bool>& stop, SessionReport& report) {
  PhoneIo io(link, transcript, faults.DropAfterByte(), faults.SilentStage(), report);
  try {
    Device device(io, settings, faults, report);
    device.Run();
  } catch (const GoSilent&) {
    report.silent = true;
    if (transcript != nullptr) transcript->Comment("the agent goes silent");
    StaySilent(link, stop);
  } catch (const LineDropped&) {
  } catch (const DeviceAbort& e) {
    report.Problem(e.why);
    link.Disconnect();
  } catch (const LinkClosed&) {
  } catch (const SimStopped&) {
  }
}

void RunReplay(PhoneLink& link, const std::vector<TranscriptLine>& lines, TranscriptWriter* transcript,
               const std::atomic<bool>& stop, SessionReport& report) {
  PhoneIo io(link, transcript, -1, "", report);
  size_t index = 0;
  try {
    for (; index < lines.size(); ++index) {
      const TranscriptLine& line = lines[index];
      report.lastStage = line.stage;
      if (!line.fromHost) {
        io.Send(line.bytes);
        continue;
      }
      const Bytes got = io.Recv(line.bytes.size());
      if (got != line.bytes) {
        size_t at = 0;
        while (got[at] == line.bytes[at]) ++at;
        report.Problem("replay line " + std::to_string(index + 1) + " (" + line.stage + "): byte " +
                       std::to_string(at) + " was " + HexValue(got[at]) + ", recorded " + HexValue(line.bytes[at]));
      }
    }
    report.completed = true;
  } catch (const LinkClosed&) {
    report.Problem("replay: the host stopped at line " + std::to_string(index + 1) + " of " +
                   std::to_string(lines.size()));
  } catch (const SimStopped&) {
  } catch (const LineDropped&) {
  }
  (void)stop;
}

}  // namespace zkmsim
