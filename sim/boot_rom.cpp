/*
 * Plays the Boot ROM end of the line: it matches the handshake, then takes one command byte at a
 * time and lets a handler read that command's arguments from the same stream. Written blocks are
 * kept by start address, and a checksum over the full length of one marks it checked. A one-word
 * write goes to the register map instead, where it drives the watchdog and power key state. The
 * jump ends the loop only when both agent blocks are loaded and checked. A write or read length
 * out of range throws DeviceAbort, while an unknown command is noted and the loop goes on.
 */
#include "sim/boot_rom.h"

#include <algorithm>

namespace zkmsim {
namespace {

constexpr uint8_t kSyncSequence[4] = {0xA0, 0x0A, 0x50, 0x05};
constexpr uint8_t kBromWrite = 0xA1;  // write, echoing the data
constexpr uint8_t kBromRead16 = 0xA2;
constexpr uint8_t kBromChecksum = 0xA4;
constexpr uint8_t kBromJump = 0xA8;
constexpr uint8_t kBromWriteNoEcho = 0xAD;
constexpr uint8_t kBromSingleByte = 0xFE;
constexpr uint8_t kBromSingleByteAnswer = 0x00;
// Echoes go out piece by piece: 1500 words are 3000 bytes and travel as 1024, 1024 and 952. The
// size must stay even, or a word would be split between two pieces and miss the byte swap.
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

}  // namespace

BootRom::BootRom(PhoneIo& io, const DeviceSettings& settings, SessionReport& report)
    : io_(io), report_(report), busyForever_(settings.clockBusyForever) {
  // Presets the two key words only; the unlock and latch commits that KeyLatched looks for still
  // have to come from the host.
  if (settings.powerKeyLatched) {
    registers_[kRegKeyLow] = kKeyLowValue;
    registers_[kRegKeyHigh] = kKeyHighValue;
  }
}

void BootRom::Run() {
  io_.Enter(kStageHandshake);
  Synchronise(0);
  io_.Enter(kStageBrom);
  for (;;) {
    const uint8_t command = io_.RecvU8();
    switch (command) {
      case kSyncSequence[0]:  // the host starts the handshake again
        io_.SendU8(static_cast<uint8_t>(~command));
        io_.Enter(kStageHandshake);
        // The first sequence byte was consumed and answered above, so matching resumes at the
        // second.
        Synchronise(1);
        io_.Enter(kStageBrom);
        break;
      case kBromWrite:
        BromWrite(command, true);
        break;
      case kBromWriteNoEcho:
        BromWrite(command, false);
        break;
      case kBromRead16:
        BromRead16();
        break;
      case kBromChecksum:
        BromChecksum();
        break;
      case kBromJump:
        if (BromJump()) return;
        break;
      case kBromSingleByte:
        io_.SendU8(kBromSingleByteAnswer);
        break;
      default:
        // Not a Boot ROM command: nothing comes back, as on the chip.
        report_.Problem("brom: unknown command " + HexValue(command));
        break;
    }
  }
}

// Answers each byte of the sequence with its complement; a byte out of
// sequence is answered unchanged and the sequence starts over.
void BootRom::Synchronise(size_t matched) {
  while (matched < sizeof kSyncSequence) {
    const uint8_t b = io_.RecvU8();
    if (b == kSyncSequence[matched]) {
      io_.SendU8(static_cast<uint8_t>(~b));
      ++matched;
    } else if (b == kSyncSequence[0]) {
      io_.SendU8(static_cast<uint8_t>(~b));
      // The byte that broke the sequence may itself begin a new try, so it counts as one match: A0
      // 0A A0 0A 50 05 succeeds, with the third byte as the new start.
      matched = 1;
    } else {
      io_.SendU8(b);
      matched = 0;
    }
  }
}

uint32_t BootRom::EchoU32() {
  const uint32_t v = io_.RecvU32();
  io_.SendU32(v);
  return v;
}

void BootRom::BromWrite(uint8_t command, bool echoData) {
  io_.SendU8(command);
  const uint32_t address = EchoU32();
  const uint32_t words = EchoU32();
  // Checked before the buffer is allocated, since a 32-bit word count could otherwise ask for
  // almost 8 GiB. Both arguments have already been echoed by then.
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
  // The length alone decides: one word is a register write, and anything longer replaces the block
  // kept under the same start address.
  if (words == 1)
    WriteRegister(address, Le16(memory.data()));
  else
    memory_[address] = std::move(memory);
}

void BootRom::BromRead16() {
  io_.SendU8(kBromRead16);
  const uint32_t address = EchoU32();
  const uint32_t words = EchoU32();
  if (words == 0 || words > 64) throw DeviceAbort{"brom: read of " + std::to_string(words) + " words"};
  // Reads come from the register map, never from loaded blocks, and step two bytes per word: three
  // words from 0x800C0050 are those at 50, 52 and 54.
  for (uint32_t i = 0; i < words; ++i) io_.SendU16(ReadRegister(address + 2 * i));
}

void BootRom::BromChecksum() {
  io_.SendU8(kBromChecksum);
  const uint32_t address = EchoU32();
  const uint32_t words = EchoU32();
  uint16_t sum = 0;
  const auto it = memory_.find(address);
  // The address must be the exact start of a block. A shorter length is summed too but does not
  // mark the block checked. The 64-bit product keeps a count such as 0x80000000 from wrapping to
  // zero bytes.
  if (it != memory_.end() && uint64_t(words) * 2 <= it->second.size()) {
    sum = XorWords(it->second.data(), size_t(words) * 2);
    if (uint64_t(words) * 2 == it->second.size()) checked_[address] = true;
  } else {
    report_.Problem("brom: checksum over memory at " + HexValue(address) + " that was never loaded");
  }
  io_.SendU16(sum);
}

// True when the jump starts the agent.
bool BootRom::BromJump() {
  io_.SendU8(kBromJump);
  const uint32_t address = EchoU32();
  const bool loaded = memory_.count(kDa1Address) && memory_.count(kDa2Address);
  const bool checked = checked_[kDa1Address] && checked_[kDa2Address];
  if (address != kDa1Address || !loaded || !checked) {
    report_.Problem(
        "brom: jump to " + HexValue(address) +
        (loaded ? (checked ? "" : " before both agent stages were checked") : " without both agent stages"));
    return false;
  }
  if (!watchdogOff_) report_.Problem("brom: the agent was started with the watchdog still on");
  if (!KeyLatched()) report_.Problem("brom: the agent was started without the power key latched");
  return true;
}

uint16_t BootRom::ReadRegister(uint32_t address) {
  const uint16_t value = registers_[address];
  if (address != kRegKeyStatus) return value;
  if (busyForever_) return value | kKeyBusy;
  // Each status read uses up one busy read, so with kBusyReads at 1 the first read after a commit
  // shows the bit and the second does not.
  if (keyBusyReads_ > 0) {
    --keyBusyReads_;
    return value | kKeyBusy;
  }
  return static_cast<uint16_t>(value & ~kKeyBusy);
}

void BootRom::WriteRegister(uint32_t address, uint16_t value) {
  // Only status reads bring the count down, so a host that commits and writes on without polling
  // is reported; the write still takes effect.
  if (address >= kKeyBlockFirst && address <= kKeyBlockLast && keyBusyReads_ > 0)
    report_.Problem("brom: power key register " + HexValue(address) + " written while busy");
  registers_[address] = value;
  if (address == kRegWatchdog && value == kWatchdogOff) watchdogOff_ = true;
  // A commit takes what the unlock and status registers hold at this moment, so the host must
  // write those before it writes 1 here.
  if (address == kRegKeyCommit && value == 1) {
    keyBusyReads_ = kBusyReads;
    keyCommits_.push_back(registers_[kRegKeyUnlock]);
    if (registers_[kRegKeyStatus] == kKeyLatchValue) latchCommitted_ = true;
  }
}

// The key is present and both unlock words and the latch value were each
// committed.
bool BootRom::KeyLatched() {
  const bool key = registers_[kRegKeyLow] == kKeyLowValue && registers_[kRegKeyHigh] == kKeyHighValue;
  // Only the presence of both words counts, not their order or how often they were committed.
  const bool first = std::find(keyCommits_.begin(), keyCommits_.end(), kUnlockFirst) != keyCommits_.end();
  const bool second = std::find(keyCommits_.begin(), keyCommits_.end(), kUnlockSecond) != keyCommits_.end();
  return key && first && second && latchCommitted_;
}

}  // namespace zkmsim
