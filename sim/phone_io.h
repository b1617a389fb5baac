// The phone's end of every exchange, shared by its Boot ROM and its agent:
// the stages a phone goes through, the ways a session ends early, and the
// line I/O that applies the drop and silence faults and feeds the transcript.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/device.h"

namespace zkmsim {

// ---------------------------------------------------------------------------
// Stage names: the order in which a phone goes through them.

inline constexpr const char* kStageHandshake = "handshake";
inline constexpr const char* kStageBrom = "brom";
inline constexpr const char* kStageDaConnect = "da-connect";
inline constexpr const char* kStageBootloader = "bootloader";
inline constexpr const char* kStageNfb = "nfb";
inline constexpr const char* kStageErase = "erase";
inline constexpr const char* kStageWriteBlock = "write-block";
inline constexpr const char* kStageWritePages = "write-pages";
inline constexpr const char* kStageWatchdog = "watchdog";

// ---------------------------------------------------------------------------

// The phone drops the line (fault), goes silent (fault), or cannot go on.
struct LineDropped {};
struct GoSilent {};
struct DeviceAbort {
  std::string why;
};

uint16_t Sum16(const uint8_t* p, size_t n);
uint16_t XorWords(const uint8_t* p, size_t n);
std::string HexValue(uint32_t v);

// The phone's end of every exchange: stages, the drop fault, the transcript.
class PhoneIo {
 public:
  // The link drops as the phone enters this stage ("" = never).
  void DropAtStage(std::string stage) { dropStage_ = std::move(stage); }
  // Drops the link now (the host sees it close).
  [[noreturn]] void DropNow() { Drop(); }

  PhoneIo(PhoneLink& link, TranscriptWriter* transcript, int64_t dropAfter, const std::string& silentStage,
          SessionReport& report)
      : link_(link), transcript_(transcript), dropAfter_(dropAfter), silentStage_(silentStage), report_(report) {}

  void Enter(const char* stage);

  // A command byte belongs to the stage it starts: it is recorded by the
  // Enter() that follows.
  uint8_t RecvCommand();
  const std::string& Stage() const { return stage_; }

  Bytes Recv(size_t n);
  uint8_t RecvU8() { return Recv(1)[0]; }
  uint16_t RecvU16() { return Be16(Recv(2).data()); }
  uint32_t RecvU32() { return Be32(Recv(4).data()); }

  void Send(const Bytes& b);
  void SendU8(uint8_t v) { Send(Bytes{v}); }
  void SendU16(uint16_t v);
  void SendU32(uint32_t v);

  // Reads one byte that the protocol fixes; a different one is a problem.
  void Expect(uint8_t value, const char* what);
  void ExpectU32(uint32_t value, const char* what);

 private:
  size_t Allowance(size_t n) const;
  void Account(bool fromHost, const uint8_t* data, size_t n);
  void Record(bool fromHost, const uint8_t* data, size_t n);
  [[noreturn]] void Drop();

  PhoneLink& link_;
  TranscriptWriter* transcript_;
  int64_t dropAfter_;
  std::string silentStage_;
  std::string dropStage_;
  SessionReport& report_;
  std::string stage_;
  uint8_t command_ = 0;
  bool hasCommand_ = false;
};

}  // namespace zkmsim
