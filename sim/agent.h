// The phone's Download Agent, from the moment the Boot ROM jumps into it: the
// connection (version, settings, device tables, flash report), the
// bootloader and NFB images it streams into the flash, and the NAND block
// commands. It keeps what it wrote in the session report's NandModel.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/phone_io.h"

namespace zkmsim {

// ---------------------------------------------------------------------------
// The agent's bytes.

inline constexpr uint8_t kAck = 0x5A;
inline constexpr uint8_t kPacketOk = 0x69;
inline constexpr uint8_t kRefuse = 0x00;     // answer byte in front of an agent code
inline constexpr uint8_t kAskAgain = 0x00;   // packet answer: send it again
inline constexpr uint8_t kStrayByte = 0x00;  // noise before a packet acceptance
inline constexpr uint8_t kDaReady = 0xC0;
inline constexpr uint8_t kDaVersion[2] = {0x03, 0x02};
inline constexpr uint8_t kDaWrongVersion[2] = {0x03, 0x01};
inline constexpr uint8_t kChipType = 0x85;
inline constexpr uint8_t kWrongChipType = 0x86;
inline constexpr uint32_t kNfiAccCon = 0x7007FFFF;
inline constexpr uint32_t kTable1Record = 36;
inline constexpr uint32_t kTable2Record = 52;
inline constexpr uint32_t kMaxTableRecords = 100000;

// The agent's commands, under the names the plug-in uses for them. The phone
// keeps its own table: it is the plug-in's peer, not a user of its code.
inline constexpr uint8_t kCmdPacketSize = 0x51;
inline constexpr uint8_t kCmdQueryLayout = 0x52;
inline constexpr uint8_t kCmdSetLayout = 0x53;
inline constexpr uint8_t kCmdBootloader = 0x55;
inline constexpr uint8_t kCmdNfbStart = 0x56;
inline constexpr uint8_t kCmdWriteBlock = 0xBD;
inline constexpr uint8_t kCmdWritePages = 0xC0;
inline constexpr uint8_t kCmdEraseRange = 0xD4;
inline constexpr uint8_t kCmdWatchdog = 0xDB;
inline constexpr uint8_t kCmdSetMemoryBlock = 0xDD;
inline constexpr uint8_t kCmdNfbSendImages = 0xDE;
inline constexpr uint8_t kBootloaderSub = 0x02;
inline constexpr uint8_t kMemoryBlockTag = 0xA5;
inline constexpr uint8_t kNfbHeaderTag = 0x01;

inline constexpr uint32_t kCodeRefusedBlock = 3044;
inline constexpr uint32_t kCodeNoLayout = 3152;
inline constexpr uint32_t kCodeBadGeometry = 3001;
inline constexpr uint32_t kEraseProgress = 7;
inline constexpr uint32_t kEraseDone = 0;
inline constexpr uint32_t kTransferPacket = 16896;
inline constexpr uint32_t kMaxImageBytes = 64u << 20;
inline constexpr uint32_t kMaxPacketBytes = 1u << 16;
inline constexpr uint32_t kMaxImages = 8;
inline constexpr uint32_t kMaxPagesPerBlock = 1024;

// ---------------------------------------------------------------------------

class Agent {
 public:
  Agent(PhoneIo& io, const DeviceSettings& settings, PhoneFaults& faults, SessionReport& report);

  // Answers the host until the watchdog command (the phone then resets).
  void Run();

 private:
  // The connection (agent.cpp).
  void AnnounceAgent();
  void TakeSettings();
  void TakeTable(uint32_t recordSize, uint32_t stopAfter);
  void SendFlashReport();

  // Bootloader and NFB images (agent.cpp).
  void WriteBootloader();
  uint32_t TakePacketSize();
  uint32_t TakeImageLength(uint32_t length);
  void AcceptStreamPacket();
  void QueryLayout();
  void SetLayout();
  void TakeMemoryBlock();
  void TakeNfbImages();

  // NAND block commands (agent_nand.cpp).
  void Erase();
  bool AcceptProgram(ProgramCommand& command);
  Bytes TakeTransferPacket(size_t size);
  void WriteBlock();
  void WritePages();

  PhoneIo& io_;
  PhoneFaults& faults_;
  SessionReport& report_;
  NfbLayout layout_;
  DeviceSettings settings_;
  std::vector<StreamedImage> nfbPending_;
};

}  // namespace zkmsim
