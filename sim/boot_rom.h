// The phone's Boot ROM: the handshake, its memory and register commands, the
// power key and watchdog registers, and the jump into the Download Agent.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "sim/phone_io.h"

namespace zkmsim {

class BootRom {
 public:
  BootRom(PhoneIo& io, const DeviceSettings& settings, SessionReport& report);

  // Answers the host until it jumps into a loaded and checked agent.
  void Run();

 private:
  void Synchronise(size_t matched);
  uint32_t EchoU32();
  void BromWrite(uint8_t command, bool echoData);
  void BromRead16();
  void BromChecksum();
  bool BromJump();
  uint16_t ReadRegister(uint32_t address);
  void WriteRegister(uint32_t address, uint16_t value);
  bool KeyLatched();

  PhoneIo& io_;
  SessionReport& report_;
  std::map<uint32_t, uint16_t> registers_;
  std::map<uint32_t, Bytes> memory_;
  std::map<uint32_t, bool> checked_;
  std::vector<uint16_t> keyCommits_;
  int keyBusyReads_ = 0;
  bool busyForever_ = false;
  bool watchdogOff_ = false;
  bool latchCommitted_ = false;
};

}  // namespace zkmsim
