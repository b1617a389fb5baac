// zkm-phone-sim: simulated phones for the ZKM410 plug-in, one per port, phone
// after phone, each answered by its own Boot ROM and Download Agent and
// checked against the package when the download ends.
#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

#include "sim/phone_sim.h"
#include "tools/common/tool_cli.h"

namespace {

// The signal handler does nothing but set this flag. The verdict loop in Run polls it, so the
// simulators are stopped from ordinary code and not from inside the handler.
std::atomic<bool> g_interrupted{false};

void OnSignal(int) { g_interrupted = true; }

// Keeps the transcripts of several ports apart: with ports 1 and 3, "t.log" becomes "t.log.port1"
// and "t.log.port3". A single port keeps the path as given. An empty path stays empty, so that a
// suffix does not turn "no transcript" into a file name.
std::string PerPort(const std::string& path, uint32_t port, bool several) {
  if (path.empty() || !several) return path;
  return path + ".port" + std::to_string(port);
}

constexpr char kTool[] = "zkm-phone-sim";

int Run(int argc, char** argv) {
  CLI::App app{"zkm-phone-sim: simulated phones for the ZKM410 download plug-in", kTool};
  zkmtool::SetUpTool(app, kTool, "every phone's download was checked good",
                     "a phone's download was not good (or a port could not go on)");
  std::vector<uint32_t> ports{1};
  std::string transport = "bridge", delivery = "eager";
  uint32_t phones = 1;
  zkmsim::PhoneConfig base;
  // A reference into `base`: the fault options below write straight into the configuration that is
  // later copied for each port.
  zkmsim::FaultPlan& f = base.faults;
  std::string stages;
  for (const auto& s : zkmsim::StageNames()) stages += (stages.empty() ? "" : ", ") + s;

  // The options are bound to the variables by reference. Their values are in place only after the
  // parse, so nothing may be derived from them before it.
  app.add_option("-p,--ports", ports, "Port indexes 1..16 (TCP port 4000 + index, or COM index + 40)")
      ->check(CLI::Range(1, 16))
      ->delimiter(',');
  app.add_option("-t,--transport", transport, "bridge or serial")->check(CLI::IsMember({"bridge", "serial"}));
  app.add_option("-d,--delivery", delivery, "bridge delivery: eager or on-request")
      ->check(CLI::IsMember({"eager", "on-request"}));
  app.add_option("-n,--phones", phones, "Phones per port, one after another (0 = until interrupted)");
  app.add_option("--package", base.packagePath, "Firmware package to verify each download against")
      ->check(zkmtool::InputFile());
  app.add_option("--transcript", base.transcriptPath,
                 "Transcript file (a %u takes the phone number; several ports add .port<N>)")
      ->check(zkmtool::OutputFile());
  // No port suffix is added to this path, unlike the transcript's: with several ports, each one
  // gets the same replay file.
  app.add_option("--replay", base.replayPath, "Play this transcript as the phone and check the host's bytes")
      ->check(zkmtool::InputFile());
  app.add_option("--replug-ms", base.replugDelayMs, "Time between a reset and the next phone (bridge: over 1000)");
  app.add_option("--serial-pattern", base.serialPattern, "Where the pty is published (one %u: the COM number)");
  app.add_option("--bridge-host", base.bridgeHost, "Address of the plug-in's bridge listeners");
  app.add_flag("--key-latched", base.powerKeyLatched, "The phone comes with the power key latched");
  app.add_flag("--nfb-layout-preset", base.nfbLayoutPreset, "The agent already knows the package's NFB layout");
  app.add_option("--stop-table1-after", base.stopTable1After, "Stop the first device table after this record");
  app.add_option("--seed", f.seed, "Seed of the random faults");
  app.add_option("--refuse-blocks", f.refusedBlocks, "Physical blocks the agent refuses (3044)")->delimiter(',');
  app.add_option("--refuse-prob", f.refuseProbability, "Probability of refusing a block write")
      ->check(CLI::Range(0.0, 1.0));
  app.add_option("--resend-every", f.resendEveryPacket, "Ask again for every n-th transfer packet");
  app.add_option("--resend-prob", f.resendProbability, "Probability of asking again for a packet")
      ->check(CLI::Range(0.0, 1.0));
  app.add_flag("--wrong-version", f.wrongVersion, "The agent reports version 03 01");
  app.add_flag("--wrong-chip", f.wrongChip, "The chip reports type 0x86");
  app.add_option("--drop-after", f.dropAfterByte, "Drop the line after this many bytes (both ways)");
  app.add_option("--drop-prob", f.dropProbability, "Probability per phone of dropping the line")
      ->check(CLI::Range(0.0, 1.0));
  app.add_option("--silent-at", f.silentAtStage, "The agent goes silent at this stage: " + stages)
      ->check(CLI::IsMember(zkmsim::StageNames()));
  app.add_option("--silent-prob", f.silentProbability, "Probability per phone of going silent")
      ->check(CLI::Range(0.0, 1.0));
  app.add_option("--wrong-agent-prob", f.wrongAgentProbability,
                 "Probability per phone of the agent reporting the wrong version")
      ->check(CLI::Range(0.0, 1.0));
  // A value means the run ends here with that exit code. No simulator has been started yet.
  if (const auto done = zkmtool::ParseCommandLine(app, argc, argv)) return *done;

  // The IsMember checks let only two words through for each option, so the other branch can only
  // mean the default word.
  base.transport = transport == "serial" ? zkmsim::Transport::Serial : zkmsim::Transport::Bridge;
  base.delivery = delivery == "on-request" ? zkmsim::Delivery::OnRequest : zkmsim::Delivery::Eager;
  // Installed before the first Start, so that a signal arriving while ports are being started
  // still leads through the Stop calls below.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  // Held by pointer, so that a growing vector does not move a simulator that has already been
  // started.
  std::vector<std::unique_ptr<zkmsim::PhoneSimulator>> sims;
  const bool several = ports.size() > 1;
  for (uint32_t port : ports) {
    // Each port works from its own copy; only the index and the transcript path differ. The fault
    // plan, seed included, is the same for them all.
    zkmsim::PhoneConfig c = base;
    c.portIndex = port;
    c.transcriptPath = PerPort(base.transcriptPath, port, several);
    sims.push_back(std::make_unique<zkmsim::PhoneSimulator>(c));
    sims.back()->Start(phones);
    std::printf("port %u: %s%s, waiting for the plug-in\n", port, transport.c_str(),
                base.transport == zkmsim::Transport::Bridge ? (" " + delivery).c_str() : "");
  }
  // Standard output is buffered when it goes to a pipe or a file; without the flush a script
  // waiting for the "waiting" lines would not see them in time.
  std::fflush(stdout);

  bool allGood = true;
  // Verdicts counted per port, at the same index as `ports` and `sims`.
  std::vector<uint32_t> seen(ports.size(), 0);
  // With `phones` 0 this stays false, and only a signal ends the loop. Otherwise the slowest port
  // decides.
  auto done = [&] {
    if (phones == 0) return false;
    for (uint32_t s : seen)
      if (s < phones) return false;
    return true;
  };
  while (!g_interrupted && !done()) {
    bool any = false;
    // At most one verdict is taken from a port per round, so a port that delivers quickly does not
    // hold up the output of the others.
    for (size_t i = 0; i < sims.size(); ++i) {
      zkmsim::PhoneVerdict v;
      if (!sims[i]->WaitVerdict(v, 50)) continue;
      any = true;
      ++seen[i];
      // One bad phone settles the result; later good ones do not restore it.
      allGood = allGood && v.good;
      std::printf("port %u %s\n", ports[i], v.Summary().c_str());
      std::fflush(stdout);
      // Phone number 0 marks the port's last verdict. Raising the count to the target lets done()
      // become true without the phones that will not come: with -n 5, a port that stops after two
      // phones goes from 3 to 5.
      if (v.phoneNumber == 0) seen[i] = phones;  // this port cannot go on
    }
    // Pauses only after a round without any verdict, so that waits which return at once do not
    // turn the loop into a busy one.
    if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto& s : sims) s->Stop();
  // Good verdicts alone are not enough: with -n 3 and an interrupt after two good phones, done()
  // is still false and the exit code is kExitFault.
  return allGood && done() ? zkmtool::kExitOk : zkmtool::kExitFault;
}

}  // namespace

int main(int argc, char** argv) {
  return zkmtool::RunGuarded(kTool, [&] { return Run(argc, argv); });
}
