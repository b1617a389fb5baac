// Fault sweeps over a whole download, in both transports: the link dropped
// after byte k, the agent going silent at each stage, and the phone sending
// one wrong byte at position k. One port per fault, all at once. Each faulty
// phone must end with Download 0 within a port timeout of the fault (a silent
// phone: within the silence bound of its last word, or of its unplugging where
// only that ends the wait), the process must keep no descriptor and no thread
// of it, and afterwards every port must flash a good phone.
//
// A fault inside the watchdog stage is the one documented exception: the
// flash is complete and the watchdog command's answer does not count, so
// Download answers 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "include/zkm410_results.h"
#include "reliability/rel_harness.h"
#include "sim/transcript.h"

namespace rel {
namespace {

using zkmsim::Transport;
using Clock = std::chrono::steady_clock;

constexpr char kWatchdogStage[] = "watchdog";
constexpr int kFaultPorts = 15;                  // port 16 records the good run
constexpr double kPortTimeoutBound = 5.0 + 2.5;  // one 5 s read timeout, plus slack
constexpr double kQuietBeforeUnplug = 1.5;
// A silent step ends after the silence bound (5 s at pause scale 0), at the
// first read timeout past it; two single reads of 5 s that may precede it in
// the Boot ROM stage leave at most two read timeouts without a report.
constexpr double kSilentStepBound = 2 * 5.0 + 2.5;
constexpr int kRoundLimitMs = 90000;

struct TableRowOf {
  int code;
  std::string klass;
  std::string step;
};
std::optional<TableRowOf> TableRow(const std::string& name) {
#define ZKM_SWEEP_ROW(rowName, code, klass, step, meaning, remedy) \
  if (name == #rowName) return TableRowOf{code, klass, step};
  ZKM_RESULT_ROWS(ZKM_SWEEP_ROW)
#undef ZKM_SWEEP_ROW
  return std::nullopt;
}

struct Fault {
  std::string stage;  // where it strikes, in the good run
  zkmsim::PhoneConfig config;
  std::string label;
};

struct Result {
  Outcome outcome;
  zkmsim::PhoneVerdict verdict;
  bool gotVerdict = false;
  bool unplugged = false;
  double settleSeconds = 0;  // from the fault showing (drop) or the unplugging to Download's end
};

// Runs one phone per port at once. A phone whose host has heard nothing for a
// while is unplugged, as an operator would do with a stuck phone.
std::vector<Result> RunRound(std::vector<std::unique_ptr<Port>>& ports, const std::vector<Fault>& faults,
                             bool unplugWhenQuiet) {
  const size_t n = faults.size();
  std::vector<std::unique_ptr<zkmsim::PhoneSimulator>> phones;
  std::vector<Result> results(n);
  std::vector<Clock::time_point> eventAt(n);
  std::vector<bool> event(n, false), done(n, false);
  for (size_t i = 0; i < n; ++i) {
    phones.push_back(PlugPhone(faults[i].config));
    ports[i]->Begin();
  }
  const auto start = Clock::now();
  size_t left = n;
  while (left > 0 && Clock::now() - start < std::chrono::milliseconds(kRoundLimitMs)) {
    for (size_t i = 0; i < n; ++i) {
      if (done[i]) continue;
      if (!results[i].gotVerdict && phones[i]->WaitVerdict(results[i].verdict, 0)) {
        results[i].gotVerdict = true;
        if (!event[i]) eventAt[i] = Clock::now(), event[i] = true;
      }
      if (ports[i]->WaitDone(0)) {
        results[i].outcome = ports[i]->Take();
        results[i].settleSeconds = event[i] ? std::chrono::duration<double>(Clock::now() - eventAt[i]).count() : 0;
        done[i] = true;
        --left;
        continue;
      }
      // Once the phone has started talking, a long silence means it is stuck.
      if (unplugWhenQuiet && !results[i].unplugged && ports[i]->TheHost().Count() > 0 &&
          ports[i]->TheHost().QuietSeconds() > kQuietBeforeUnplug) {
        phones[i]->Stop();
        results[i].unplugged = true;
        eventAt[i] = Clock::now();
        event[i] = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (size_t i = 0; i < n; ++i) {
    EXPECT_TRUE(done[i]) << faults[i].label << ": Connect/Download did not end";
    if (!results[i].gotVerdict) results[i].gotVerdict = phones[i]->WaitVerdict(results[i].verdict, 5000);
  }
  phones.clear();
  return results;
}

// settleBound: how long after the fault a job that was not unplugged may take
// to end (an unplugged one: one port timeout).
void CheckFaulty(const std::vector<Fault>& faults, const std::vector<Result>& results,
                 double settleBound = kPortTimeoutBound) {
  for (size_t i = 0; i < faults.size(); ++i) {
    const Fault& f = faults[i];
    const Result& r = results[i];
    SCOPED_TRACE(f.label + " (stage " + f.stage + ") on port " + std::to_string(i + 1));
    std::fprintf(stderr, "fault: %-40s stage %-12s download %d%s, ended %.2f s after the %s, phone at %s\n",
                 f.label.c_str(), f.stage.c_str(), r.outcome.download, r.unplugged ? " (unplugged)" : "",
                 r.settleSeconds, r.unplugged ? "unplugging" : "fault", r.verdict.lastStage.c_str());
    EXPECT_EQ(r.outcome.connect, 1);
    if (f.stage == kWatchdogStage) {
      EXPECT_EQ(r.outcome.download, 1) << "the flash was complete";
    } else if (r.outcome.download == 1) {
      // A fault the download rode out (a wrong byte in a field nobody reads):
      // then the phone must really be good.
      EXPECT_TRUE(r.gotVerdict && r.verdict.good)
          << "Download reported success for a phone that is not good: " << r.verdict.Summary();
    } else {
      EXPECT_EQ(r.outcome.download, 0);
    }
    EXPECT_LE(r.settleSeconds, r.unplugged ? kPortTimeoutBound : settleBound)
        << "the job went on too long after the fault";
    std::fprintf(stderr, "       %d %s: \"%s\"\n", r.outcome.lastResult, r.outcome.lastName.c_str(),
                 r.outcome.lastDetail.c_str());
    if (r.outcome.download == 0) {
      // The library names the row it raised, one of the code's own, and what
      // was seen; a phone that failed in the Boot ROM stage stays there.
      const auto row = TableRow(r.outcome.lastName);
      ASSERT_TRUE(row.has_value()) << "no row " << r.outcome.lastName;
      EXPECT_EQ(row->code, r.outcome.lastResult) << r.outcome.lastName;
      EXPECT_FALSE(r.outcome.lastDetail.empty()) << r.outcome.lastName;
      // A dropped or silent line is the line's fault wherever it strikes, and
      // each writer names its own row for it.
      const bool lineFault = f.label.rfind("drop", 0) == 0 || f.label.rfind("silent", 0) == 0;
      if (lineFault) {
        EXPECT_EQ(row->klass, "line") << r.outcome.lastName;
        const std::map<std::string, std::set<std::string>> rowsOfStage = {
            {"da-connect", {"DA_CONNECT_FAILED"}},
            {"bootloader", {"BOOTLOADER_FAILED", "BOOTLOADER_CHECKSUM_NOT_SENT"}},
            {"nfb", {"NFB_FAILED"}},
            {"erase", {"FS_WRITE_FAILED"}},
            {"write-block", {"FS_WRITE_FAILED"}},
            {"write-pages", {"FS_WRITE_FAILED"}}};
        if (auto it = rowsOfStage.find(f.stage); it != rowsOfStage.end()) {
          EXPECT_TRUE(it->second.count(r.outcome.lastName)) << r.outcome.lastName;
        }
      }
      if (r.outcome.bootRomResult != 0) {
        EXPECT_EQ(r.outcome.lastResult, r.outcome.bootRomResult);
        EXPECT_EQ(r.outcome.lastName, r.outcome.bootRomName);
        EXPECT_EQ(row->step.rfind("Boot ROM", 0), 0u) << row->step;
      } else {
        EXPECT_EQ(row->step.rfind("Boot ROM", 0), std::string::npos) << "a download's failure in " << row->step;
      }
    }
    const std::vector<std::string> texts = e2e::Messages(r.outcome.reports);
    const bool countdown = std::find(texts.begin(), texts.end(), "Waiting for Reset 80 sec..") != texts.end();
    EXPECT_EQ(countdown, r.outcome.download == 1) << "a countdown follows a good download only";
    if (r.gotVerdict && r.verdict.good) {
      EXPECT_EQ(r.outcome.download, 1) << "a good phone reported failed";
    }
  }
}

void CheckGoodRound(const std::vector<Result>& results) {
  std::vector<e2e::Expected> want = e2e::GoodConnectReports();
  for (const e2e::Expected& e : e2e::GoodDownloadReports()) want.push_back(e);
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE("next phone on port " + std::to_string(i + 1));
    EXPECT_EQ(results[i].outcome.download, 1)
        << results[i].outcome.lastResult << " " << results[i].outcome.lastName << ": " << results[i].outcome.lastDetail;
    EXPECT_EQ(e2e::MatchReports(results[i].outcome.reports, want), "");
    EXPECT_TRUE(results[i].gotVerdict && results[i].verdict.good) << results[i].verdict.Summary();
  }
}

// Faulty phones on ports 1.., then a good phone on each of them; descriptors
// and threads back where they were.
void Sweep(Transport transport, const std::string& serialPattern, const std::vector<Fault>& faults,
           bool unplugWhenQuiet) {
  ASSERT_LE(faults.size(), static_cast<size_t>(kFaultPorts));
  std::vector<std::unique_ptr<Port>> ports;
  for (size_t i = 0; i < faults.size(); ++i) ports.push_back(std::make_unique<Port>(static_cast<int>(i) + 1));
  const Usage before = Now();

  CheckFaulty(faults, RunRound(ports, faults, unplugWhenQuiet));
  std::vector<Fault> good(faults.size());
  for (size_t i = 0; i < good.size(); ++i) {
    good[i].config = PhoneFor(static_cast<int>(i) + 1, transport, serialPattern);
    good[i].label = "good";
  }
  CheckGoodRound(RunRound(ports, good, false));

  const Usage after = SettleTo(before);
  EXPECT_EQ(after.fds, before.fds) << "before: " << Describe(before) << "; after: " << Describe(after);
  EXPECT_EQ(after.threads, before.threads) << "before: " << Describe(before) << "; after: " << Describe(after);
}

class FaultSweep : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    e2e::SetUpHost(e2e::SamplePackagePath(), ModeOf(GetParam()), dir_.SerialPattern());
    goodRun_ = RecordGoodRun(GetParam(), dir_.Path(), Pattern());
    ASSERT_FALSE(goodRun_.stages.empty());
  }
  std::string Pattern() const { return GetParam() == Transport::Serial ? dir_.SerialPattern() : ""; }
  zkmsim::PhoneConfig Config(size_t i) const { return PhoneFor(static_cast<int>(i) + 1, GetParam(), Pattern()); }

  e2e::TempDir dir_;
  GoodRun goodRun_;
  const GoodRun* good_ = &goodRun_;
};

TEST_P(FaultSweep, LinkDroppedAfterByteK) {
  // k: the middle of every stage, quarters of the two long ones, the very
  // first and the very last byte.
  std::set<uint64_t> points = {1, good_->totalBytes - 1};
  for (const StageSpan& s : good_->stages) {
    points.insert(s.firstByte + std::max<uint64_t>(1, s.bytes / 2));
    if (s.stage == "brom" || s.stage == "write-block") {
      points.insert(s.firstByte + s.bytes / 4);
      points.insert(s.firstByte + 3 * s.bytes / 4);
    }
  }
  std::vector<Fault> faults;
  for (uint64_t k : points) {
    if (faults.size() == kFaultPorts) break;
    Fault f;
    f.config = Config(faults.size());
    f.config.faults.dropAfterByte = static_cast<int64_t>(k);
    f.stage = StageAt(*good_, k);
    f.label = "drop after byte " + std::to_string(k) + " of " + std::to_string(good_->totalBytes);
    faults.push_back(f);
  }
  Sweep(GetParam(), Pattern(), faults, false);
}

TEST_P(FaultSweep, AgentSilentAtEachStage) {
  std::vector<Fault> faults;
  for (const std::string& stage : zkmsim::StageNames()) {
    Fault f;
    f.config = Config(faults.size());
    f.config.faults.silentAtStage = stage;
    f.stage = stage;
    f.label = "silent at " + stage;
    faults.push_back(f);
  }
  // While the silent phones are plugged in, the waiting jobs must not spin.
  std::vector<std::unique_ptr<Port>> ports;
  for (size_t i = 0; i < faults.size(); ++i) ports.push_back(std::make_unique<Port>(static_cast<int>(i) + 1));
  const Usage before = Now();
  std::vector<std::unique_ptr<zkmsim::PhoneSimulator>> phones;
  for (size_t i = 0; i < faults.size(); ++i) {
    phones.push_back(PlugPhone(faults[i].config));
    ports[i]->Begin();
  }
  const auto start = Clock::now();
  auto allQuiet = [&] {
    for (auto& p : ports)
      if (!p->WaitDone(0) && (p->TheHost().Count() == 0 || p->TheHost().QuietSeconds() < 1.0)) return false;
    return true;
  };
  while (!allQuiet() && Clock::now() - start < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const Usage quiet0 = Now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const Usage quiet1 = Now();
  EXPECT_LT(quiet1.cpuSeconds - quiet0.cpuSeconds, 0.5)
      << "CPU time used in 2 s while " << faults.size() << " jobs waited on silent phones";
  // Every job then ends by itself once its step has heard nothing for the
  // silence bound, over either transport.
  std::vector<Result> results(faults.size());
  std::vector<bool> done(faults.size(), false);
  size_t left = faults.size();
  while (left > 0 && Clock::now() - start < std::chrono::milliseconds(kRoundLimitMs)) {
    for (size_t i = 0; i < faults.size(); ++i) {
      if (done[i] || !ports[i]->WaitDone(0)) continue;
      results[i].settleSeconds = ports[i]->TheHost().QuietSeconds();
      results[i].outcome = ports[i]->Take();
      done[i] = true;
      --left;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (size_t i = 0; i < faults.size(); ++i) {
    EXPECT_TRUE(done[i]) << faults[i].label << ": Download did not end";
    phones[i]->Stop();
    results[i].gotVerdict = phones[i]->WaitVerdict(results[i].verdict, 5000);
  }
  phones.clear();
  CheckFaulty(faults, results, kSilentStepBound);
  for (size_t i = 0; i < faults.size(); ++i) {
    if (faults[i].stage == "write-pages" || faults[i].stage == kWatchdogStage) continue;
    EXPECT_EQ(results[i].verdict.lastStage, faults[i].stage) << "the phone never reached the stage";
  }
  std::vector<Fault> good(faults.size());
  for (size_t i = 0; i < good.size(); ++i) good[i].config = Config(i), good[i].label = "good";
  CheckGoodRound(RunRound(ports, good, false));
  const Usage after = SettleTo(before);
  EXPECT_EQ(after.fds, before.fds) << "before: " << Describe(before) << "; after: " << Describe(after);
  EXPECT_EQ(after.threads, before.threads) << "before: " << Describe(before) << "; after: " << Describe(after);
}

// The recorded good run played back with one phone byte inverted.
std::string GarbledTranscript(const GoodRun& good, const std::string& path, uint64_t phoneByte) {
  std::vector<zkmsim::TranscriptLine> lines;
  std::string error;
  EXPECT_TRUE(zkmsim::LoadTranscript(good.transcriptPath, lines, error)) << error;
  zkmsim::TranscriptWriter out;
  EXPECT_TRUE(out.Open(path, "good run with phone byte " + std::to_string(phoneByte) + " inverted"));
  uint64_t at = 0;
  std::string stage;
  for (zkmsim::TranscriptLine& line : lines) {
    if (!line.fromHost) {
      if (phoneByte >= at && phoneByte < at + line.bytes.size()) {
        line.bytes[phoneByte - at] ^= 0xFF;
        stage = line.stage;
      }
      at += line.bytes.size();
    }
    out.Record(line.fromHost, line.stage, line.bytes.data(), line.bytes.size());
  }
  out.Close();
  return stage;
}

TEST_P(FaultSweep, OneWrongByteFromThePhone) {
  // j: the middle of the phone's bytes of every stage, and six points spread
  // over all of them (the later FS blocks, the last answers).
  std::set<uint64_t> points;
  for (const StageSpan& s : good_->stages) {
    if (s.phoneBytes != 0) points.insert(s.firstPhoneByte + s.phoneBytes / 2);
  }
  for (uint64_t part = 1; part <= 6; ++part) points.insert(good_->totalPhoneBytes * part / 7);
  points.insert(good_->totalPhoneBytes - 1);
  std::vector<Fault> faults;
  for (uint64_t j : points) {
    if (faults.size() == kFaultPorts) break;
    Fault f;
    f.config = Config(faults.size());
    f.config.packagePath.clear();
    f.config.replayPath = dir_.File("garbled-" + std::to_string(j) + ".transcript");
    f.stage = GarbledTranscript(*good_, f.config.replayPath, j);
    f.label = "phone byte " + std::to_string(j) + " inverted";
    faults.push_back(f);
  }
  // A wrong answer to the watchdog command is ignored by design; the rest of
  // the replay decides.
  for (Fault& f : faults)
    if (f.stage == kWatchdogStage) f.stage += " (answer)";
  Sweep(GetParam(), Pattern(), faults, true);
}

INSTANTIATE_TEST_SUITE_P(Transports, FaultSweep, ::testing::Values(Transport::Bridge, Transport::Serial),
                         [](const auto& info) { return std::string(NameOf(info.param)); });

}  // namespace
}  // namespace rel
