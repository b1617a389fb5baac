/*
 * Runs one phone's session: the Boot ROM and then the agent share one PhoneIo, so the agent goes
 * on in the stream where the jump left it, and the exceptions that end a session are turned into
 * report entries or a plain return.
 */
#include "sim/device.h"

#include "sim/agent.h"
#include "sim/boot_rom.h"
#include "sim/phone_io.h"

namespace zkmsim {
namespace {

// A silent phone keeps the line but answers nothing until the host lets go.
void StaySilent(PhoneLink& link, const std::atomic<bool>& stop) {
  while (!stop && !link.WaitHostClose(1000)) {
  }
}

}  // namespace

void SessionReport::Problem(const std::string& text) {
  constexpr size_t kMaxProblems = 40;
  // Keeps 40 texts, then one closing note as entry 41, and drops the rest, so a host that repeats
  // a mistake cannot grow the report without end.
  if (problems.size() < kMaxProblems)
    problems.push_back(text);
  else if (problems.size() == kMaxProblems)
    problems.push_back("... more problems");
}

void RunDevice(PhoneLink& link, const DeviceSettings& settings, PhoneFaults& faults, TranscriptWriter* transcript,
               const std::atomic<bool>& stop, SessionReport& report) {
  PhoneIo io(link, transcript, faults.DropAfterByte(), faults.SilentStage(), report);
  io.DropAtStage(faults.DropStage());
  try {
    BootRom bootRom(io, settings, report);
    bootRom.Run();
    report.agentStarted = true;
    Agent agent(io, settings, faults, report);
    agent.Run();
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

}  // namespace zkmsim
