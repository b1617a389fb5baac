// The Download Agent's command bytes and answer bytes, each once. The host
// side of every agent exchange (agent connection, bootloader and NFB writers,
// block commands, the download sequence) sends and expects these; the
// simulated phone keeps its own table under the same names (sim/agent.h).
#pragma once
#include <cstdint>

// Commands.
constexpr uint8_t kCmdPacketSize = 0x51;      // after the bootloader command: the packet size follows
constexpr uint8_t kCmdQueryLayout = 0x52;     // NFB layout query
constexpr uint8_t kCmdSetLayout = 0x53;       // NFB layout set
constexpr uint8_t kCmdBootloader = 0x55;      // bootloader download
constexpr uint8_t kCmdNfbStart = 0x56;        // NFB download
constexpr uint8_t kCmdWriteBlock = 0xBD;      // NAND block write
constexpr uint8_t kCmdWritePages = 0xC0;      // NAND page write
constexpr uint8_t kCmdMemoryMap = 0xD3;       // NOR memory map
constexpr uint8_t kCmdEraseRange = 0xD4;      // NAND erase
constexpr uint8_t kCmdNorDownload = 0xD5;     // NOR image download
constexpr uint8_t kCmdWatchdog = 0xDB;        // watchdog enable, closes the download
constexpr uint8_t kCmdSetMemoryBlock = 0xDD;  // NFB: before the image header blocks
constexpr uint8_t kCmdNfbSendImages = 0xDE;   // NFB: after the header blocks, the images' packet stream

// Answers, the same in every exchange.
constexpr uint8_t kAck = 0x5A;             // accepts a command or ends a phase; also leads a data packet
constexpr uint8_t kPacketAccepted = 0x69;  // accepts a data packet: the next one may follow
constexpr uint8_t kStreamStopA5 = 0xA5;    // stops a packet stream
constexpr uint8_t kStreamStop96 = 0x96;    // stops a packet stream
