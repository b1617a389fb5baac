// The phone itself: its Boot ROM, the Download Agent that the host loads
// into it, and the NAND flash that the agent writes. It runs on the phone's
// side of a PhoneLink, answering the host byte by byte.
//
// The pieces: phone_io.h (the line I/O every stage goes through),
// boot_rom.h, agent.h (agent.cpp: connection, bootloader and NFB images;
// agent_nand.cpp: the NAND commands), replay.cpp (playing a transcript).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/faults.h"
#include "sim/link.h"
#include "sim/nand_model.h"
#include "sim/transcript.h"

namespace zkmsim {

// The NFB layout the agent keeps: the values of the layout set command.
struct NfbLayout {
  bool known = false;
  uint32_t values[5] = {};
  uint8_t flag = 0;
  uint32_t last = 0;
};

struct DeviceSettings {
  bool powerKeyLatched = false;
  bool clockBusyForever = false;  // the power key's ready bit never clears
  uint32_t stopTable1After = 0;
  NfbLayout presetLayout;  // known = the agent answers the layout query with it
};

// What happened while one phone was attached.
struct SessionReport {
  bool agentStarted = false;
  bool completed = false;  // the agent took the watchdog command
  bool silent = false;     // the agent went silent (fault)
  bool dropped = false;    // the phone dropped the line (fault)
  std::string lastStage;
  std::vector<std::string> problems;
  NandModel nand;
  uint64_t bytes = 0;  // both directions

  void Problem(const std::string& text);
};

// Runs one phone on the link until it resets after the watchdog command, the
// host goes away, a fault ends it, or the simulator stops. Never throws.
void RunDevice(PhoneLink& link, const DeviceSettings& settings, PhoneFaults& faults, TranscriptWriter* transcript,
               const std::atomic<bool>& stop, SessionReport& report);

// Plays a recorded transcript as the phone: sends its P lines and checks that
// the host sends exactly its H lines. completed = the whole transcript was
// played. Never throws.
void RunReplay(PhoneLink& link, const std::vector<TranscriptLine>& lines, TranscriptWriter* transcript,
               const std::atomic<bool>& stop, SessionReport& report);

}  // namespace zkmsim
