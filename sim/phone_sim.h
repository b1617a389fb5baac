// The simulated phone: the device side of the whole download (Boot ROM,
// Download Agent, NAND), reached over the TCP bridge or a pty, with fault
// injection, transcripts and a verdict on what was written.
//
// It is the library's test peer: written from the device's side, sharing no
// code with the library's protocol, package, NAND or transport code.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zkmsim {

enum class Transport { Bridge, Serial };
// Bridge only: Eager sends the phone's bytes as soon as it has them;
// OnRequest sends only what the plug-in's read requests ask for.
enum class Delivery { Eager, OnRequest };

struct FaultPlan {
  // Blocks the agent refuses with 3044 (physical block numbers).
  std::vector<uint32_t> refusedBlocks;
  // Ask again for every n-th transfer packet (0 = never). Block and page
  // packets are asked for again; bootloader and NFB packets, which the host
  // never sends twice, get a stray byte before their acceptance instead.
  uint32_t resendEveryPacket = 0;
  bool wrongVersion = false;  // agent reports version 03 01
  bool wrongChip = false;     // chip type 0x86
  // Drop the link after this many bytes in both directions together (-1 = never).
  int64_t dropAfterByte = -1;
  // The agent stops answering once it reaches this stage ("" = never); see
  // StageNames().
  std::string silentAtStage;
  // The phone drops the link as it reaches this stage ("" = never): "brom"
  // drops it in the Boot ROM stage after the handshake, "nfb" as the NFB
  // images begin.
  std::string dropAtStage;
  // The phone drops the link when the host's write command for this physical
  // block comes (-1 = never): a drop inside the FS image that holds it.
  int64_t dropAtBlock = -1;
  // The agent reports every erase failed (the closing values end in 0).
  bool refuseErase = false;
  // Random faults: with a seed, each kind is drawn per occasion with its probability.
  uint64_t seed = 0;
  double refuseProbability = 0;
  double resendProbability = 0;
  double dropProbability = 0;        // per phone: drop at a random byte
  double silentProbability = 0;      // per phone: go silent at a random stage
  double wrongAgentProbability = 0;  // per phone: the agent reports the wrong version
};

struct PhoneConfig {
  Transport transport = Transport::Bridge;
  uint32_t portIndex = 1;  // 1..16: TCP port 4000 + index, or COM number index + 40
  std::string bridgeHost = "127.0.0.1";
  std::string serialPattern = "/dev/ttyCOM%u";  // where the pty is published
  Delivery delivery = Delivery::Eager;
  std::string packagePath;  // for the verdict; empty = no verification
  FaultPlan faults;
  std::string transcriptPath;     // every byte both ways, per phone; empty = none
  uint32_t replugDelayMs = 1500;  // time between one phone's reset and the next
  // (bridge mode: keep it above the plug-in's 1-second accept wait)

  // The phone plays this recorded transcript instead of its own Boot ROM and
  // agent, and checks that the host sends the recorded bytes.
  std::string replayPath;
  // Device options.
  bool powerKeyLatched = false;   // the power key registers already hold the key
  bool clockBusyForever = false;  // the clock reports itself busy at every read (a hostile peer)
  // The agent answers 0x5A (stop) to this record of the first device table,
  // counted from 1 (0 = never).
  uint32_t stopTable1After = 0;
  // The agent already knows the NFB layout (the one the package's first NFB
  // image describes) and answers the layout query with it; otherwise it
  // answers with the code 3152 (no layout).
  bool nfbLayoutPreset = false;
};

// The stages a phone goes through, in order, as they appear in transcripts,
// verdicts and FaultPlan::silentAtStage.
const std::vector<std::string>& StageNames();

struct PhoneVerdict {
  uint32_t phoneNumber = 0;        // 1, 2, ... on this port
  bool downloadCompleted = false;  // the agent got the watchdog command
  bool good = false;               // completed and NAND matches the package
  std::string lastStage;           // the stage the phone was in at the end
  std::vector<std::string> problems;
  std::string Summary() const;
};

class PhoneSimulator {
 public:
  explicit PhoneSimulator(PhoneConfig config);
  ~PhoneSimulator();
  PhoneSimulator(const PhoneSimulator&) = delete;
  PhoneSimulator& operator=(const PhoneSimulator&) = delete;

  // Plugs in phones one after another on a thread of its own (0 = until Stop).
  void Start(uint32_t phones);
  void Stop();
  // Waits for the next phone's verdict; false on timeout or when stopped.
  bool WaitVerdict(PhoneVerdict& out, int timeoutMs);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zkmsim
