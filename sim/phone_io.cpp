/*
 * Carries the phone's bytes to and from the host while applying the drop and silence faults. Each
 * transfer asks Allowance how much may still pass, moves and counts that much, and drops the line
 * if it falls short. Faults leave as the exceptions LineDropped and GoSilent, so code after a
 * failed call does not run.
 */
#include "sim/phone_io.h"

#include <algorithm>
#include <cstdio>

namespace zkmsim {

const std::vector<std::string>& StageNames() {
  static const std::vector<std::string> kNames = {kStageHandshake,  kStageBrom,       kStageDaConnect,
                                                  kStageBootloader, kStageNfb,        kStageErase,
                                                  kStageWriteBlock, kStageWritePages, kStageWatchdog};
  return kNames;
}

uint16_t Sum16(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i < n; ++i) s += p[i];
  return static_cast<uint16_t>(s);
}

uint16_t XorWords(const uint8_t* p, size_t n) {
  uint16_t x = 0;
  // Takes little-endian 16-bit words; an odd last byte is left out.
  for (size_t i = 0; i + 1 < n; i += 2) x ^= Le16(p + i);
  return x;
}

std::string HexValue(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", v);
  return text;
}

void PhoneIo::Enter(const char* stage) {
  // The stage is set first because Record labels bytes with it, and the held command byte is
  // recorded before either fault can throw.
  stage_ = stage;
  report_.lastStage = stage;
  if (hasCommand_) {
    hasCommand_ = false;
    Record(true, &command_, 1);
  }
  if (!dropStage_.empty() && dropStage_ == stage) Drop();
  if (!silentStage_.empty() && silentStage_ == stage) throw GoSilent{};
}

// The byte counts towards the drop limit at once but reaches the transcript only in the next
// Enter.
uint8_t PhoneIo::RecvCommand() {
  if (Allowance(1) == 0) Drop();
  link_.Read(&command_, 1);
  report_.bytes += 1;
  hasCommand_ = true;
  return command_;
}

Bytes PhoneIo::Recv(size_t n) {
  Bytes b(n);
  // With a limit of 10 and 8 bytes already counted, a request for 4 reads 2, records them and then
  // drops the line.
  const size_t allowed = Allowance(n);
  if (allowed > 0) link_.Read(b.data(), allowed);
  Account(true, b.data(), allowed);
  if (allowed < n) Drop();
  return b;
}

void PhoneIo::Send(const Bytes& b) {
  const size_t allowed = Allowance(b.size());
  if (allowed > 0) link_.Write(b.data(), allowed);
  Account(false, b.data(), allowed);
  if (allowed < b.size()) Drop();
}

void PhoneIo::SendU16(uint16_t v) {
  Bytes b;
  PutBe16(b, v);
  Send(b);
}

void PhoneIo::SendU32(uint32_t v) {
  Bytes b;
  PutBe32(b, v);
  Send(b);
}

void PhoneIo::Expect(uint8_t value, const char* what) {
  const uint8_t got = RecvU8();
  if (got != value) report_.Problem(stage_ + ": " + what + " was " + HexValue(got) + ", expected " + HexValue(value));
}

void PhoneIo::ExpectU32(uint32_t value, const char* what) {
  const uint32_t got = RecvU32();
  if (got != value) report_.Problem(stage_ + ": " + what + " was " + HexValue(got) + ", expected " + HexValue(value));
}

size_t PhoneIo::Allowance(size_t n) const {
  if (dropAfter_ < 0) return n;
  // The comparison keeps the unsigned difference from wrapping once the limit is passed.
  const uint64_t left = report_.bytes >= uint64_t(dropAfter_) ? 0 : uint64_t(dropAfter_) - report_.bytes;
  return static_cast<size_t>(std::min<uint64_t>(n, left));
}

void PhoneIo::Account(bool fromHost, const uint8_t* data, size_t n) {
  report_.bytes += n;
  Record(fromHost, data, n);
}

void PhoneIo::Record(bool fromHost, const uint8_t* data, size_t n) {
  if (transcript_ != nullptr) transcript_->Record(fromHost, stage_, data, n);
}

void PhoneIo::Drop() {
  report_.dropped = true;
  if (transcript_ != nullptr) transcript_->Comment("the phone drops the line");
  link_.Disconnect();
  throw LineDropped{};
}

}  // namespace zkmsim
