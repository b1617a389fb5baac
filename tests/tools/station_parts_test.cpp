// The station's pieces that need no phone: the stage tracker behind the
// progress bar and the stage times, and the --simulate-faults parser.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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
  EXPECT_FALSE(plan.refuseErase);
  ASSERT_TRUE(station::ParseFaultPlan("drop-at=nfb,drop-at-block=67,silent-at=erase,refuse-erase=1", plan, error))
      << error;
  EXPECT_EQ(plan.dropAt, "nfb");
  EXPECT_EQ(plan.dropAtBlock, 67);
  EXPECT_EQ(plan.silentAt, "erase");
  EXPECT_TRUE(plan.refuseErase);
  EXPECT_TRUE(plan.Any());
  for (const char* bad : {"", "refuse", "refuse=", "refuse=2", "refuse=-0.1", "refuse=0.1x", "melt=0.5", "seed=-1",
                          "seed=abc", "refuse=0.1,", "refuse=nan", "drop-at=fs", "silent-at=", "drop-at-block=-1",
                          "drop-at-block=4294967296", "drop-at-block=6x", "refuse-erase=yes"}) {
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
  station::StationIdentity id{"bench-1", "2026-12-18T08:00:00.000Z", "/p.pkg", std::string(64, 'f'), "/l.so", "v", "",
                              ""};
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
  // The result names its own phone; the run goes on until the port is done.
  EXPECT_EQ(s["ports"][0]["last"]["phone"], 1);
  EXPECT_EQ(s["run"], "running");
  host.MarkFinished(false);
  EXPECT_EQ(state()["run"], "finished");
  std::fclose(out);
  std::free(buffer);
}

// Records that cannot be saved, as the terminal shows them: a port with a
// phone on it finishes it and says why no new one comes, a port without
// one is paused, a line of the station's own under them; once saved again
// the station's line goes and the block is the ports again.
TEST(PortView, RecordsThatCannotBeSavedOnEveryLineAndInTheState) {
  station::PortHost busy(1, Clock::now());
  station::PortHost idle(2, Clock::now());
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  station::DisplayStyle style;
  style.live = true;
  station::Display display(out, style, {&busy, &idle});
  station::StationIdentity id{"bench-1", "2026-12-18T08:00:00.000Z", "/p.pkg", std::string(64, 'f'), "/l.so", "v", "",
                              ""};
  busy.BeginConnect(1);
  busy.OnStatus(ZKM_HOST_MESSAGE, 0, "Connecting to BoorROM");
  idle.BeginConnect(1);
  const std::string text = "records cannot be saved: disk full";
  EXPECT_FALSE(busy.PauseForRecords(text));  // a phone on it: taken to its end
  EXPECT_TRUE(idle.PauseForRecords(text));   // none: its waiting may be stopped
  display.SetNotice(text + "; flashing paused");
  Drawn(display, out, buffer, size);
  size_t from = size;
  std::string drawn = Drawn(display, out, buffer, size).substr(from);
  EXPECT_EQ(drawn.rfind("\x1b[3A", 0), 0u) << drawn;  // two ports and the station's line
  EXPECT_NE(drawn.find("P01 records cannot be saved: disk full [....................]   0%"), std::string::npos)
      << drawn;
  EXPECT_NE(drawn.find("P02 records cannot be saved: disk full flashing paused"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("zkm-station: records cannot be saved: disk full; flashing paused\n"), std::string::npos)
      << drawn;
  const nlohmann::json s =
      station::BuildStateJson(id, {busy.View(), idle.View()}, 60, std::chrono::system_clock::now());
  EXPECT_EQ(s["ports"][0]["state"], "working");
  EXPECT_EQ(s["ports"][0]["notice"], text);
  EXPECT_EQ(s["ports"][1]["state"], "paused");
  EXPECT_EQ(s["ports"][1]["stage"], text + "; flashing paused");

  // A stop signal meanwhile: its line stands beside the records' line, neither replaces the other.
  const std::string stopping = "stopping after the running downloads";
  display.SetStopNotice(stopping);
  Drawn(display, out, buffer, size);
  from = size;
  drawn = Drawn(display, out, buffer, size).substr(from);
  EXPECT_EQ(drawn.rfind("\x1b[4A", 0), 0u) << drawn;
  EXPECT_NE(drawn.find("zkm-station: records cannot be saved: disk full; flashing paused\n"), std::string::npos)
      << drawn;
  EXPECT_NE(drawn.find("zkm-station: " + stopping + "\n"), std::string::npos) << drawn;
  display.SetStopNotice("");

  busy.ResumeAfterRecords();
  idle.ResumeAfterRecords();
  display.SetNotice("");
  Drawn(display, out, buffer, size);
  from = size;
  drawn = Drawn(display, out, buffer, size).substr(from);
  EXPECT_EQ(drawn.rfind("\x1b[2A", 0), 0u) << drawn;
  EXPECT_EQ(drawn.find("records cannot be saved"), std::string::npos) << drawn;
  EXPECT_TRUE(busy.View().notice.empty());
  std::fclose(out);
  std::free(buffer);
}

// A library's status text is text from outside: on the terminal (live) and
// in plain lines it is shown as text, never as the escape sequences, 8-bit
// controls or broken UTF-8 it may carry, and whole characters of other
// scripts stay whole.
TEST(PortView, TextFromOutsideReachesTheTerminalOnlyAsText) {
  struct Case {
    const char* text;
    const char* shown;
  };
  // Octal escapes where a digit follows: the C1 CSI is \233, U+FFFD is \357\277\275.
  const Case cases[] = {
      {"Start \x1b[2J DA", "Start ?[2J DA"},                                         // an escape sequence
      {"Start \302\23331m DA", "Start ?31m DA"},                                     // the 8-bit CSI, as UTF-8
      {"Start \23331m DA", "Start \357\277\27531m DA"},                              // the 8-bit CSI, a lone byte
      {"Start\tDA\r\nX\a\b", "Start DA??X??"},                                       // tab, line ends, bell, backspace
      {"Start \xe5\xb7\xa5\xe5\xb7", "Start \xe5\xb7\xa5\xef\xbf\xbd\xef\xbf\xbd"},  // a character cut short
  };

  for (const Case& c : cases) {
    for (const bool live : {true, false}) {
      station::PortHost host(1, Clock::now());
      char* buffer = nullptr;
      size_t size = 0;
      std::FILE* out = open_memstream(&buffer, &size);
      station::DisplayStyle style;
      style.live = live;
      station::Display display(out, style, {&host});
      host.SetStageListener([&](int port, const std::string& text) { display.StageChanged(port, text); });
      host.BeginConnect(1);
      host.OnStatus(ZKM_HOST_MESSAGE, 0, c.text);
      display.Event(std::string("zkm-station: ") + c.text);
      display.Redraw();
      std::fflush(out);
      std::string text(buffer, size);
      // The display's own sequences are the only ones: cursor up, erase down.
      for (const char* own : {"\x1b[1A", "\r\x1b[J"}) {
        for (size_t at = text.find(own); at != std::string::npos; at = text.find(own)) text.erase(at, strlen(own));
      }
      for (char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        EXPECT_TRUE(byte >= 0x20 || byte == '\n') << "control byte " << int(byte) << " in " << text;
      }
      EXPECT_NE(text.find("zkm-station: " + std::string(c.shown) + "\n"), std::string::npos) << text;
      EXPECT_NE(text.find(std::string(live ? "P01 Boot ROM: " : "P01 ") + c.shown), std::string::npos) << text;
      std::fclose(out);
      std::free(buffer);
    }
  }
}

// A failed phone's cause where the operator looks: its line on the terminal,
// the port's tile in the state. Three line failures in a row on a port flag
// its slot's cable or fixture (the third phone's outcome carries the flag);
// a failure of another class breaks the row but leaves the flag; a pass
// clears it.
TEST(PortView, ThreeLineFailuresInARowFlagTheSlotUntilAPhonePasses) {
  station::PortHost host(3, Clock::now());
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  station::DisplayStyle style;
  station::Display display(out, style, {&host});
  station::StationIdentity id{"bench-1", "2026-12-18T08:00:00.000Z", "/p.pkg", std::string(64, 'f'), "/l.so", "v", "",
                              ""};
  auto state = [&] { return station::BuildStateJson(id, {host.View()}, 60, std::chrono::system_clock::now()); };
  auto end = [&](int phone, const char* causeClass) {
    host.BeginConnect(phone);
    host.OnStatus(ZKM_HOST_MESSAGE, 0, "Connecting to BoorROM");
    station::PhoneOutcome o;
    o.phone = phone;
    o.passed = causeClass == nullptr;
    o.code = o.passed ? 0 : 4008;
    if (!o.passed) {
      o.failure = "download-failed";
      o.codeName = "FS_WRITE_FAILED";
      o.codeText = "FS image: an erase or a block write failed on the line";
      o.stage = "FS image 1";
      o.causeClass = causeClass;
      o.remedy = "Replug and flash again and check the cable.";
      o.causeDetail = "DA block write, block 67: no acknowledgement of the command (got 0x69, wanted 0x5A)";
    }
    host.EndPhone(o);
    display.PhoneEnded(3, o);
    std::fflush(out);
    return o;
  };
  const std::string flag = "check the cable / fixture of slot 3";

  EXPECT_EQ(end(1, "line").flag, "");
  std::string text(buffer, size);
  EXPECT_NE(text.find("P03 phone 1: FAIL"), std::string::npos) << text;
  EXPECT_NE(text.find("line cause: Replug and flash again and check the cable. [DA block write, block 67: no "
                      "acknowledgement of the command (got 0x69, wanted 0x5A)]"),
            std::string::npos)
      << text;
  nlohmann::json last = state()["ports"][0]["last"];
  EXPECT_EQ(last["code_name"], "FS_WRITE_FAILED");
  EXPECT_EQ(last["cause_class"], "line");
  EXPECT_EQ(last["remedy"], "Replug and flash again and check the cable.");
  EXPECT_EQ(last["cause_detail"],
            "DA block write, block 67: no acknowledgement of the command (got 0x69, wanted 0x5A)");
  EXPECT_TRUE(state()["ports"][0]["flag"].is_null());

  EXPECT_EQ(end(2, "line").flag, "");
  EXPECT_EQ(end(3, "line").flag, flag);
  EXPECT_EQ(state()["ports"][0]["flag"], flag);
  text.assign(buffer, size);
  EXPECT_NE(text.find("FLAG: " + flag), std::string::npos) << text;

  // A phone's own failure breaks the row; the flag stays until a pass.
  EXPECT_EQ(end(4, "phone").flag, "");
  EXPECT_EQ(state()["ports"][0]["flag"], flag);
  end(5, nullptr);
  EXPECT_TRUE(state()["ports"][0]["flag"].is_null());
  // Line failures around a phone failure are no three in a row.
  end(6, "line");
  end(7, "line");
  end(8, "phone");
  EXPECT_EQ(end(9, "line").flag, "");
  EXPECT_TRUE(state()["ports"][0]["flag"].is_null());
  std::fclose(out);
  std::free(buffer);
}

}  // namespace
