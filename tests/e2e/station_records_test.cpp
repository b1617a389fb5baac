// No phone without its record: zkm-station with simulated phones whose
// database and report sit on a small disk that fills up under it (a tmpfs of
// the test's own), and one whose database file is removed under it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "e2e/sample.h"
#include "e2e/station_run.h"
#include "support/small_disk.h"
#include "support/wait_for.h"
#include "web/http_client.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr auto kBound = 60s;  // for each condition the test waits on
constexpr int kPorts = 4;

using zkmtest::WaitFor;

size_t LineCount(const std::string& path) {
  const std::string text = ReadWholeFile(path);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The operator page's address, from the station's own line about it.
int PagePort(const StationRun& station) {
  static const std::regex line("operator page at http://[0-9.]+:([0-9]+)/");
  std::smatch m;
  const std::string errors = station.Errors();
  return std::regex_search(errors, m, line) ? std::stoi(m[1]) : 0;
}

// The live state as the operator page reads it.
struct Page {
  std::string address;
  int port = 0;
};
json State(const Page& page) {
  const webtest::Reply r = webtest::Request(page.address, page.port, "GET", "/api/state");
  return r.status == 200 ? json::parse(r.body, nullptr, false) : json();
}

// What a port log says about one port: the phones that ended (passed or
// failed), and any phone whose Boot ROM stage began while records could not
// be saved.
struct PortLogFacts {
  std::set<int> ended;
  int pauses = 0;
  int resumes = 0;
  std::vector<std::string> startedWhilePaused;
};

PortLogFacts ReadPortLog(const std::string& path) {
  PortLogFacts facts;
  std::istringstream lines(ReadWholeFile(path));
  bool paused = false;
  bool cameAsPaused = false;
  static const std::regex end(" phone ([0-9]+): (PASS|FAIL) \\(Download answered");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, end)) facts.ended.insert(std::stoi(m[1]));
    if (line.find("records cannot be saved: ") != std::string::npos &&
        (line.find("; flashing paused") != std::string::npos || line.find("no new one starts") != std::string::npos)) {
      paused = true;
      ++facts.pauses;
    } else if (line.find("records are saved again; flashing resumed") != std::string::npos) {
      paused = false;
      ++facts.resumes;
    } else if (line.find("a phone came as flashing paused") != std::string::npos) {
      // The phone reached the port in the moment its waiting was stopped;
      // the station says so and takes it to its end.
      cameAsPaused = true;
    } else if (paused && line.find("text=\"Connecting to BoorROM\"") != std::string::npos) {
      if (!cameAsPaused) facts.startedWhilePaused.push_back(line);
      cameAsPaused = false;
    }
  }
  return facts;
}

TEST(StationRecords, AFullDiskPausesFlashingAndEveryPhoneKeepsItsRecord) {
  TempDir dir;
  zkmtest::SmallDisk disk(dir.File("small"), 4 * 1024 * 1024);
  if (!disk.Ready()) GTEST_SKIP() << "no small file system to fill on this machine: " << disk.Why();
  const std::string logs = dir.File("logs");
  const std::string db = disk.File("station.db");
  const std::string report = disk.File("report.jsonl");
  StationRun station(
      {"--package", SamplePackagePath(), "--simulate", "--fast", "--mode", "serial", "--ports", "1-4", "--phones", "0",
       "--db", db, "--report", report, "--log-dir", logs, "--http", TestLoopback() + ":0"},
      dir.Path());
  ASSERT_TRUE(WaitFor([&] { return PagePort(station) != 0; })) << station.Errors();
  const Page page{TestLoopback(), PagePort(station)};
  ASSERT_TRUE(WaitFor([&] { return LineCount(report) >= 8; })) << station.Errors();

  // The disk fills: the station says so everywhere and starts no phone.
  ASSERT_TRUE(disk.Fill());
  json state;
  ASSERT_TRUE(WaitFor([&] {
    state = State(page);
    return state.is_object() && state["records"]["state"] == "failing";
  })) << state.dump();
  EXPECT_EQ(state["records"]["text"], "records cannot be saved: disk full; flashing paused") << state.dump();
  EXPECT_EQ(state["records"]["fault"], "disk full");
  // The phones running then finish; then every port waits.
  ASSERT_TRUE(WaitFor([&] {
    state = State(page);
    if (!state.is_object()) return false;
    for (const json& p : state["ports"])
      if (p["state"] != "paused") return false;
    return true;
  })) << state.dump(1);
  for (const json& p : state["ports"]) {
    EXPECT_EQ(p["stage"], "records cannot be saved: disk full; flashing paused") << p.dump();
    EXPECT_EQ(p["notice"], "records cannot be saved: disk full") << p.dump();
  }
  const json held = state["records"]["held"];
  EXPECT_GE(held.get<int>(), 1);
  EXPECT_LE(held.get<int>(), kPorts);
  const long long phonesAtPause = state["totals"]["phones"];
  std::this_thread::sleep_for(1500ms);
  state = State(page);
  EXPECT_EQ(state["totals"]["phones"], phonesAtPause) << "phones ended while flashing was paused";
  EXPECT_EQ(state["records"]["held"], held);

  // Space again: the held records go in, and flashing goes on by itself.
  disk.Free();
  ASSERT_TRUE(WaitFor([&] {
    state = State(page);
    return state.is_object() && state["records"]["state"] == "ok" &&
           state["totals"]["phones"].get<long long>() >= phonesAtPause + 8;
  })) << state.dump();
  EXPECT_EQ(state["records"]["held"], 0);
  station.Signal(SIGINT);
  const StationOutcome run = station.Finish();
  EXPECT_NE(run.errors.find("zkm-station: records cannot be saved: disk full; flashing paused"), std::string::npos)
      << run.errors;
  EXPECT_NE(run.errors.find("zkm-station: records are saved again; flashing resumed"), std::string::npos) << run.errors;
  EXPECT_NE(run.errors.find("record held, not saved yet (records cannot be saved: disk full)"), std::string::npos);
  EXPECT_EQ(run.errors.find("record NOT saved"), std::string::npos) << run.errors;

  // Every phone that ended has its record, once, in the database and the
  // report, whose every line is whole. (A phone may fail on a machine too
  // busy for its time bounds; it is recorded all the same.)
  const json rows = StoredRecords(db);
  const std::vector<json> lines = ReportLines(report);
  std::map<int, std::set<int>> stored;
  std::set<std::string> ids;
  bool anyFailed = false;
  for (const json& row : rows) {
    anyFailed = anyFailed || row.at("result") != "passed";
    stored[row.at("port").get<int>()].insert(row.at("phone").get<int>());
    ids.insert(row.at("record_id").get<std::string>());
  }
  EXPECT_EQ(ids.size(), rows.size());
  std::set<std::string> reported;
  for (const json& line : lines) reported.insert(line.at("record_id").get<std::string>());
  EXPECT_EQ(reported, ids);
  EXPECT_EQ(lines.size(), rows.size());
  EXPECT_EQ(run.exitCode, anyFailed ? 1 : 0) << run.errors;
  size_t endedInLogs = 0;
  for (int port = 1; port <= kPorts; ++port) {
    const PortLogFacts facts = ReadPortLog(logs + "/port-0" + std::to_string(port) + ".log");
    EXPECT_EQ(facts.ended, stored[port]) << "port " << port;
    EXPECT_EQ(facts.pauses, 1) << "port " << port;
    EXPECT_EQ(facts.resumes, 1) << "port " << port;
    EXPECT_TRUE(facts.startedWhilePaused.empty()) << "port " << port << ": " << facts.startedWhilePaused[0];
    endedInLogs += facts.ended.size();
  }
  EXPECT_EQ(endedInLogs, rows.size());
}

// A database file removed under the running station: its records cannot be
// saved, no new phone starts, and what is held at the end is said whole on
// the way out (exit 1), never written into a file nobody would find.
TEST(StationRecords, ADatabaseRemovedUnderTheStationLosesNoPhoneInSilence) {
  TempDir dir;
  const std::string db = dir.File("station.db");
  const std::string report = dir.File("report.jsonl");
  const std::string logs = dir.File("logs");
  StationRun station({"--package", SamplePackagePath(), "--simulate", "--fast", "--mode", "serial", "--ports", "1-2",
                      "--phones", "0", "--db", db, "--report", report, "--log-dir", logs},
                     dir.Path());
  ASSERT_TRUE(WaitFor([&] { return LineCount(report) >= 4; })) << station.Errors();
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db + suffix);
  ASSERT_TRUE(WaitFor([&] {
    return station.Errors().find("records cannot be saved: database file gone; flashing paused") != std::string::npos;
  })) << station.Errors();
  const size_t reportedAtPause = LineCount(report);
  std::this_thread::sleep_for(1s);
  station.Signal(SIGINT);
  const StationOutcome run = station.Finish();
  EXPECT_EQ(run.exitCode, 1) << run.errors;
  EXPECT_FALSE(fs::exists(db)) << "the station made a new, empty database";
  EXPECT_EQ(LineCount(report), reportedAtPause);
  // Each phone that ended is in the report or in a line of its own on the way out.
  std::set<std::string> said;
  static const std::regex unsaved("record NOT saved: (\\{.*\\})");
  std::istringstream errors(run.errors);
  for (std::string line; std::getline(errors, line);) {
    std::smatch m;
    if (std::regex_search(line, m, unsaved)) said.insert(json::parse(m[1].str()).at("record_id"));
  }
  EXPECT_GE(said.size(), 1u) << run.errors;
  EXPECT_NE(run.errors.find(std::to_string(said.size()) + " record(s) could not be saved in " + db), std::string::npos)
      << run.errors;
  size_t ended = 0;
  for (const char* log : {"/port-01.log", "/port-02.log"}) ended += ReadPortLog(logs + log).ended.size();
  EXPECT_EQ(ended, LineCount(report) + said.size());
}

}  // namespace
}  // namespace e2e
