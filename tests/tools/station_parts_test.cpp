// The station's pieces that need no phone: the stage tracker behind the
// progress bar and the stage times, and the --simulate-faults parser.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "tools/zkm-station/display.h"
#include "tools/zkm-station/fault_plan.h"
#include "tools/zkm-station/live_state.h"
#include "tools/zkm-station/phone_stages.h"

namespace {

using station::Clock;
using station::PhoneStages;

// One phone's reports as the library sends them (code 2 messages and code 1 progress).
TEST(PhoneStages, ProgressCoversTheWholePhoneAndTheCountdownIsItsOwnState) {
  station::PackageWeights weights;
  weights.bootloaderBytes = 1000;
  weights.nfbBytes = 1000;
  weights.fsBytes = {1000, 6000};
  PhoneStages stages(weights);
  const Clock::time_point t0 = Clock::now();
  auto at = [&](int ms) { return t0 + std::chrono::milliseconds(ms); };
  std::vector<int> seen;
  stages.OnMessage("Connecting to BoorROM", 0, at(0));
  EXPECT_EQ(stages.StageName(), "Boot ROM");
  for (const char* m : {"Disabling watchdog", "Latching powerkey", "Sending DA1", "Sending DA2",
                        "Transferring control to DA", "Complete Bootrom Stage"})
    stages.OnMessage(m, 0, at(100));
  EXPECT_EQ(stages.Progress(), 4);
  stages.OnMessage("Start DA Connect", 0, at(1000));
  stages.OnMessage("Get DA Version", 50, at(1100));
  EXPECT_EQ(stages.StageName(), "agent");
  EXPECT_EQ(stages.Progress(), 7);
  stages.OnMessage("DA connect complete", 100, at(3000));
  stages.OnMessage("Start Write Bootloader", 0, at(3000));
  stages.OnProgress(100);
  stages.OnMessage("Write Bootloader Complete", 100, at(3500));
  EXPECT_EQ(stages.Progress(), 10 + 10);
  stages.OnMessage("Start Write NFB Image", 0, at(3500));
  stages.OnProgress(50);
  EXPECT_EQ(stages.StageName(), "NFB");
  EXPECT_EQ(stages.Progress(), 25);
  stages.OnMessage("Start Write FS Image", 0, at(4000));
  stages.OnProgress(100);
  EXPECT_EQ(stages.StageName(), "FS image 1");
  EXPECT_EQ(stages.Progress(), 40);
  // The second FS image restarts its own percent, not the bar.
  stages.OnMessage("Start Write FS Image", 0, at(5000));
  stages.OnProgress(0);
  EXPECT_EQ(stages.StageName(), "FS image 2");
  EXPECT_EQ(stages.Progress(), 40);
  stages.OnProgress(50);
  EXPECT_EQ(stages.Progress(), 70);
  EXPECT_FALSE(stages.CountdownSeconds());
  stages.OnMessage("Waiting for Reset 80 sec..", 100, at(9000));
  stages.OnMessage("Waiting for Reset 63 sec..", 100, at(9017));
  EXPECT_EQ(stages.StageName(), "countdown");
  EXPECT_EQ(stages.CountdownSeconds(), 63);
  EXPECT_EQ(stages.Progress(), 100);
  const nlohmann::json times = stages.StageTimes(at(9080));
  EXPECT_DOUBLE_EQ(times.at("boot_rom").get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(times.at("agent").get<double>(), 2.0);
  EXPECT_DOUBLE_EQ(times.at("bootloader").get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(times.at("nfb").get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(times.at("fs1").get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(times.at("fs2").get<double>(), 4.0);
  EXPECT_DOUBLE_EQ(times.at("countdown").get<double>(), 0.08);

  stages.Reset();
  EXPECT_EQ(stages.StageName(), "");
  EXPECT_EQ(stages.Progress(), 0);
  EXPECT_TRUE(stages.StageTimes(at(0)).empty());
}

TEST(FaultPlan, ParsesEveryFaultAndRejectsWhatIsNotOne) {
  station::FaultPlan plan;
  std::string error;
  ASSERT_TRUE(station::ParseFaultPlan("seed=7,refuse=0.02,resend=0.01,drop=0.1,silent=0.05,wrong-agent=1", plan, error))
      << error;
  EXPECT_EQ(plan.seed, 7u);
  EXPECT_DOUBLE_EQ(plan.refuse, 0.02);
  EXPECT_DOUBLE_EQ(plan.resend, 0.01);
  EXPECT_DOUBLE_EQ(plan.drop, 0.1);
  EXPECT_DOUBLE_EQ(plan.silent, 0.05);
  EXPECT_DOUBLE_EQ(plan.wrongAgent, 1);
  for (const char* bad : {"", "refuse", "refuse=", "refuse=2", "refuse=-0.1", "refuse=0.1x", "melt=0.5", "seed=-1",
                          "seed=abc", "refuse=0.1,", "refuse=nan"}) {
    station::FaultPlan s;
    EXPECT_FALSE(station::ParseFaultPlan(bad, s, error)) << bad;
    EXPECT_NE(error.find("--simulate-faults"), std::string::npos) << error;
  }
}

}  // namespace

namespace {

std::string Drawn(station::Display& display, std::FILE* out, char*& buffer, size_t& size) {
  display.Redraw();
  std::fflush(out);
  return std::string(buffer, size);
}

// A port as the operator sees it, on the terminal and in the state JSON,
// from the library's reports to the host callback.
TEST(PortView, WorkingResettingAndPassedOnTheTerminalAndInTheState) {
  station::PortHost host(3, Clock::now(), station::PackageWeights{0, 0, {1000}});
  host.SetWaitingText("Waiting for phone on /dev/ttyCOM43");
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  station::DisplayStyle style;
  style.live = true;
  style.color = true;
  station::Display display(out, style, {&host});
  station::StationIdentity id{"bench-1", "2026-12-18T08:00:00.000Z", "/p.pkg", std::string(64, 'f'), "/l.so", "v"};
  auto state = [&] { return station::BuildStateJson(id, {host.View()}, 1800, std::chrono::system_clock::now()); };

  host.BeginConnect(1);
  EXPECT_NE(Drawn(display, out, buffer, size).find("Waiting for phone on /dev/ttyCOM43"), std::string::npos);
  EXPECT_EQ(state()["ports"][0]["state"], "waiting");

  host.OnStatus(ZKM_HOST_MESSAGE, 0, "Connecting to BoorROM");
  host.OnStatus(ZKM_HOST_MESSAGE, 0, "Start DA Connect");
  host.OnStatus(ZKM_HOST_MESSAGE, 0, "Start Write Bootloader");
  host.OnStatus(ZKM_HOST_MESSAGE, 0, "Start Write NFB Image");
  host.OnStatus(ZKM_HOST_MESSAGE, 0, "Start Write FS Image");
  host.OnStatus(ZKM_HOST_PROGRESS, 50, "");
  std::string text = Drawn(display, out, buffer, size);
  EXPECT_NE(text.find("FS image 1: Start Write FS Image"), std::string::npos) << text;
  EXPECT_NE(text.find("[###########.........]  55%"), std::string::npos) << text;
  nlohmann::json s = state();
  EXPECT_EQ(s["ports"][0]["state"], "working");
  EXPECT_EQ(s["ports"][0]["progress"], 55);
  EXPECT_EQ(s["ports"][0]["phone"], 1);
  EXPECT_TRUE(s["ports"][0]["countdown_s"].is_null());

  host.OnStatus(ZKM_HOST_MESSAGE, 100, "Waiting for Reset 63 sec..");
  text = Drawn(display, out, buffer, size);
  EXPECT_NE(text.find("resetting 63 s"), std::string::npos) << text;
  s = state();
  EXPECT_EQ(s["ports"][0]["state"], "resetting");
  EXPECT_EQ(s["ports"][0]["countdown_s"], 63);

  station::PhoneOutcome outcome;
  outcome.phone = 1;
  outcome.passed = true;
  outcome.code = 0;
  host.EndPhone(outcome);
  display.PhoneEnded(3, outcome);
  text = Drawn(display, out, buffer, size);
  EXPECT_NE(text.find("P03 phone 1: \x1b[32mPASS\x1b[0m"), std::string::npos) << text;
  s = state();
  EXPECT_EQ(s["station"], "bench-1");
  EXPECT_EQ(s["package"]["sha256"], std::string(64, 'f'));
  EXPECT_EQ(s["ports"][0]["state"], "passed");
  EXPECT_EQ(s["ports"][0]["passes"], 1);
  EXPECT_EQ(s["ports"][0]["last"]["result"], "passed");
  EXPECT_EQ(s["ports"][0]["last"]["code"], 0);
  EXPECT_EQ(s["totals"]["phones"], 1);
  EXPECT_DOUBLE_EQ(s["totals"]["yield"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ(s["totals"]["units_per_hour"].get<double>(), 2.0);  // one phone in half an hour
  std::fclose(out);
  std::free(buffer);
}

}  // namespace
