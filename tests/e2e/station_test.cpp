// zkm-station run as a program: simulated phones, its report file, its log
// directory and its exit codes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <regex>
#include <thread>

#include <sqlite3.h>

#include "e2e/host_harness.h"
#include "tools/db_probe.h"
#include "tools/common/station_name.h"
#include "tools/station-records/records.h"
#include "e2e/sample.h"
#include "e2e/station_run.h"
#include "support/child_process.h"

namespace e2e {
namespace {

constexpr int kRunBoundMs = 60000;
constexpr int kPollMs = 100;
// A line the station shows in answer to a scan; the whole test stays within its CTest bound.
constexpr int kLineBoundMs = 20000;

using Outcome = StationOutcome;

// The station in the test's own directory, given up on after kRunBoundMs.
class StationProcess : public StationRun {
 public:
  StationProcess(const std::vector<std::string>& args, const TempDir& dir) : StationRun(args, dir.Path()) {}
  Outcome Finish() { return StationRun::Finish(kRunBoundMs); }
};

Outcome RunStation(const std::vector<std::string>& args, const TempDir& dir) {
  return StationProcess(args, dir).Finish();
}

size_t OutboxCount(const std::string& path) {
  return static_cast<size_t>(std::stoul("0" + dbprobe::Scalar(path, "SELECT count(*) FROM outbox")));
}
std::string IntegrityCheck(const std::string& path) { return dbprobe::Scalar(path, "PRAGMA integrity_check"); }

TEST(Station, SimulatedPhonesOnTwoPortsAllPass) {
  TempDir dir;
  const std::string report = dir.File("report.jsonl");
  const std::string logs = dir.File("logs");
  const Outcome run = RunStation({"--package", SamplePackagePath(), "--simulate", "--fast", "--ports", "1-2",
                                  "--phones", "1", "--report", report, "--log-dir", logs, "--listen", TestLoopback()},
                                 dir);
  ASSERT_EQ(run.exitCode, 0) << run.errors;

  const std::vector<nlohmann::json> records = ReportLines(report);
  ASSERT_EQ(records.size(), 2u) << ReadWholeFile(report);
  std::set<int> ports;
  for (const nlohmann::json& r : records) {
    ports.insert(r.at("port").get<int>());
    EXPECT_EQ(r.at("result"), "pass") << r.dump();
    EXPECT_EQ(r.at("download"), 1);
    EXPECT_TRUE(r.at("failure").is_null());
    EXPECT_EQ(r.at("last_stage"), "Waiting for Reset 1 sec..");
    EXPECT_TRUE(r.at("verdict").at("good").get<bool>()) << r.dump();
  }
  EXPECT_EQ(ports, (std::set<int>{1, 2}));

  // Every report a port received is in its log, with the phone's result;
  // the library's trace lines went to the port's log (a library with the
  // trace callback) or the trace file, not into the display.
  const std::string port1 = ReadWholeFile(logs + "/port-01.log");
  EXPECT_NE(port1.find("code=2 percent=0 text=\"Connecting to BoorROM\""), std::string::npos);
  EXPECT_NE(port1.find("code=16 percent=0 text=\"\""), std::string::npos);
  EXPECT_NE(port1.find("phone 1: PASS"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(logs + "/port-02.log"));
  const char* traced = StationLibraryHas("ZkmSetTraceCallback") ? "/port-01.log" : "/trace.log";
  EXPECT_NE(ReadWholeFile(logs + traced).find("Connecting to BootROM..."), std::string::npos) << traced;
  EXPECT_EQ(run.errors.find("Connecting to BootROM..."), std::string::npos);
  EXPECT_NE(run.errors.find("P02 phone 1: PASS"), std::string::npos) << run.errors;
}

// Ctrl-C: waiting Connects end, running downloads finish, the run ends cleanly.
TEST(Station, CtrlCEndsAfterTheRunningDownloads) {
  TempDir dir;
  const std::string report = dir.File("report.jsonl");
  const std::string logs = dir.File("logs");
  // Pauses at 2 %: a countdown takes 1.6 s, so a download is likely running at the signal.
  StationProcess station({"--package", SamplePackagePath(), "--simulate", "--pause-scale", "2", "--ports", "1-2",
                          "--phones", "0", "--report", report, "--log-dir", logs, "--listen", TestLoopback()},
                         dir);
  // Until the first phone is done, then a little longer so ports are busy.
  auto phonesDone = [&] {
    const std::string text = ReadWholeFile(report);
    return std::count(text.begin(), text.end(), '\n');
  };
  for (int waited = 0; phonesDone() == 0 && waited < kRunBoundMs; waited += kPollMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  ASSERT_GT(phonesDone(), 0) << "no phone finished";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  station.Signal(SIGINT);
  const Outcome run = station.Finish();
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_NE(run.errors.find("(stopped by signal)"), std::string::npos) << run.errors;
  EXPECT_NE(run.errors.find("stopping after the running downloads; press Ctrl-C again to stop them now"),
            std::string::npos)
      << run.errors;
  const std::vector<nlohmann::json> records = ReportLines(report);
  for (const nlohmann::json& r : records) EXPECT_EQ(r.at("result"), "pass") << r.dump();
  // Every phone whose Boot ROM stage began was taken to its end and reported.
  size_t started = 0;
  for (const char* log : {"/port-01.log", "/port-02.log"}) {
    const std::string text = ReadWholeFile(logs + log);
    for (size_t at = text.find("Connecting to BoorROM"); at != std::string::npos;
         at = text.find("Connecting to BoorROM", at + 1)) {
      ++started;
    }
  }
  EXPECT_EQ(records.size(), started);
  // Every phone taken to its end has its row in the database the log directory holds.
  EXPECT_EQ(StoredRecords(logs + "/zkm-station.db").size(), records.size());
}

// Every phone the station reports is one row of its database, with the
// report's fields; a phone that runs out of reserved blocks names the FS image.
TEST(Station, EveryReportedPhoneIsOneRecordWithItsCodeAndStage) {
  TempDir dir;
  const std::string report = dir.File("report.jsonl");
  const std::string db = dir.File("records.db");
  // Every block write refused: the FS writer runs out of reserved blocks.
  const Outcome run = RunStation(
      {"--package", SamplePackagePath(), "--simulate", "--fast", "--ports", "1-2", "--phones", "2", "--report", report,
       "--db", db, "--station", "bench-7", "--simulate-faults", "seed=5,refuse=1", "--listen", TestLoopback()},
      dir);
  EXPECT_EQ(run.exitCode, 1) << run.errors;
  const std::vector<nlohmann::json> records = ReportLines(report);
  ASSERT_EQ(records.size(), 4u) << ReadWholeFile(report);
  const nlohmann::json rows = StoredRecords(db);
  ASSERT_EQ(rows.size(), records.size()) << rows.dump(1);
  const bool libraryKnowsCodes = StationLibraryHas("ZkmLastResult");
  for (const nlohmann::json& r : records) {
    EXPECT_EQ(r.at("result"), "fail") << r.dump();
    EXPECT_EQ(r.at("failure"), "download-failed");
    EXPECT_EQ(r.at("stage"), "FS image 1") << r.dump();
    if (libraryKnowsCodes) {
      EXPECT_EQ(r.at("code"), 3055) << r.dump();
      EXPECT_NE(r.at("code_text").get<std::string>().find("reserve"), std::string::npos) << r.dump();
    }
    const nlohmann::json* row = nullptr;
    for (const nlohmann::json& candidate : rows) {
      if (candidate.at("record_id") == r.at("record_id")) row = &candidate;
    }
    ASSERT_NE(row, nullptr) << "no row for " << r.dump();
    EXPECT_EQ(row->at("station"), "bench-7");
    EXPECT_EQ(row->at("port"), r.at("port"));
    EXPECT_EQ(row->at("phone"), r.at("phone"));
    EXPECT_EQ(row->at("result"), "failed");
    EXPECT_EQ(row->at("code"), r.at("code"));
    EXPECT_EQ(row->at("code_text"), r.at("code_text"));
    EXPECT_EQ(row->at("stage"), "FS image 1");
    EXPECT_EQ(row->at("failure"), "download-failed");
    EXPECT_DOUBLE_EQ(row->at("duration_s").get<double>(), r.at("duration_s").get<double>());
    EXPECT_EQ(row->at("package_sha256").get<std::string>().size(), 64u);
    EXPECT_EQ(row->at("package_path"), std::filesystem::absolute(SamplePackagePath()).lexically_normal().string());
    EXPECT_FALSE(row->at("library_version").get<std::string>().empty());
    EXPECT_FALSE(row->at("verdict").is_null());
    // The stages it went through, up to the failing one.
    const nlohmann::json& times = row->at("stage_times");
    for (const char* stage : {"boot_rom", "agent", "bootloader", "nfb", "fs1"})
      EXPECT_TRUE(times.contains(stage)) << times;
    EXPECT_FALSE(times.contains("countdown")) << times;
    EXPECT_LE(row->at("started_at").get<std::string>(), row->at("ended_at").get<std::string>());
    EXPECT_EQ(row->at("ended_at").get<std::string>().back(), 'Z');
  }
  EXPECT_EQ(OutboxCount(db), records.size());
  // The failure reads with its stage on the phone's line and in the table.
  EXPECT_NE(run.errors.find("P01 phone 1: FAIL"), std::string::npos) << run.errors;
  EXPECT_NE(run.errors.find("(FS image 1: "), std::string::npos) << run.errors;
  if (libraryKnowsCodes) {
    EXPECT_NE(run.errors.find("FS image 1: 3055"), std::string::npos) << run.errors;
  }
}

// A good phone passes with code 0, every stage timed, the countdown included.
TEST(Station, PassedPhoneRecordHasCodeZeroAndEveryStageTime) {
  TempDir dir;
  const std::string db = dir.File("records.db");
  const std::string logs = dir.File("logs");
  const Outcome run = RunStation({"--package", SamplePackagePath(), "--simulate", "--fast", "--mode", "serial",
                                  "--ports", "4", "--phones", "1", "--db", db, "--log-dir", logs},
                                 dir);
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  // In serial mode the port waits for a named device: COM 44 for slot 4.
  EXPECT_NE(ReadWholeFile(logs + "/port-04.log").find("Waiting for phone on /tmp/zkm-station-"), std::string::npos);
  EXPECT_NE(ReadWholeFile(logs + "/port-04.log").find("/ttyCOM44"), std::string::npos);
  const nlohmann::json rows = StoredRecords(db);
  ASSERT_EQ(rows.size(), 1u);
  const nlohmann::json& row = rows[0];
  EXPECT_EQ(row.at("result"), "passed");
  EXPECT_EQ(row.at("code"), 0);
  EXPECT_TRUE(row.at("stage").is_null());
  EXPECT_TRUE(row.at("failure").is_null());
  for (const char* stage : {"boot_rom", "agent", "bootloader", "nfb", "fs1", "fs2", "countdown"})
    EXPECT_TRUE(row.at("stage_times").contains(stage)) << row.dump();
  // Without --station the host name, made to fit the station name rule.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(row.at("station"), zkmtool::StationNameFromHost(host));

  // The history subcommand reads the same file in each of its forms.
  const std::string out = dir.File("history.out");
  auto history = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"history", "--db", db};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string command = std::string(ZKM_E2E_STATION);
    for (const std::string& a : args) command += " '" + a + "'";
    EXPECT_EQ(std::system((command + " > " + out).c_str()), 0) << command;
    return ReadWholeFile(out);
  };
  const nlohmann::json report =
      nlohmann::json::parse(history({"--json", "--station", zkmtool::StationNameFromHost(host)}));
  EXPECT_EQ(report["overall"]["phones"], 1);
  EXPECT_EQ(report["packages"][0]["sha256"], row.at("package_sha256"));
  EXPECT_NE(history({"--csv"}).find("port,4,1,1,0,1\n"), std::string::npos);
  EXPECT_NE(history({}).find("Phones 1, passed 1, failed 0, yield 100.0 %"), std::string::npos);
  // A station the file does not know is said so, with exit status 1, not a report of zeros.
  const std::string command = std::string(ZKM_E2E_STATION) + " history --db '" + db + "' --station elsewhere 2> " + out;
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << command;
  EXPECT_NE(ReadWholeFile(out).find("no station \"elsewhere\" in " + db + " (its stations: " + host + ")"),
            std::string::npos)
      << ReadWholeFile(out);
}

// The package is checked before any port starts: no log, no trace, no phone.
TEST(Station, RejectedPackageEndsTheStationBeforeAnyPort) {
  TempDir dir;
  const std::string package = dir.File("garbage.pkg");
  std::ofstream(package) << "not a package";
  const std::string logs = dir.File("logs");
  const Outcome run = RunStation({"--package", package, "--simulate", "--fast", "--ports", "3", "--phones", "1",
                                  "--log-dir", logs, "--listen", TestLoopback()},
                                 dir);
  EXPECT_EQ(run.exitCode, 2) << run.errors;
  EXPECT_NE(run.errors.find("garbage.pkg"), std::string::npos) << run.errors;
  EXPECT_NE(run.errors.find("shorter than"), std::string::npos) << run.errors;
  EXPECT_FALSE(std::filesystem::exists(logs + "/port-03.log"));
  EXPECT_FALSE(std::filesystem::exists(logs + "/trace.log"));
}

// A pipe named as the package is refused without being opened (opening it
// would wait for a writer that never comes).
// A package the library reads but whose download could not flash it (one FS
// image where the download writes two) stops the station as a rejected one
// does: no phone is woken to be refused with 4100.
TEST(Station, PackageTheDownloadCannotFlashEndsTheStationBeforeAnyPort) {
  TempDir dir;
  zkmpkg::SampleOptions options = SampleOptionsForTests();
  options.rawFs = true;
  zkmpkg::SamplePackage sample = zkmpkg::BuildSamplePackage(options);
  sample.bytes[48 + 16 * 7 + 11] = 9;  // the raw FS image's entry becomes one the reader skips
  const std::string package = dir.File("one-fs.pkg");
  std::ofstream(package, std::ios::binary)
      .write(reinterpret_cast<const char*>(sample.bytes.data()), static_cast<std::streamsize>(sample.bytes.size()));
  const std::string logs = dir.File("logs");
  const Outcome run = RunStation({"--package", package, "--simulate", "--fast", "--ports", "3", "--phones", "1",
                                  "--log-dir", logs, "--listen", TestLoopback()},
                                 dir);
  EXPECT_EQ(run.exitCode, 2) << run.errors;
  EXPECT_NE(run.errors.find("one-fs.pkg cannot be flashed: the download writes two FS images and the package has one"),
            std::string::npos)
      << run.errors;
  EXPECT_FALSE(std::filesystem::exists(logs + "/port-03.log"));
}

TEST(Station, PackageThatIsAPipeIsRefusedAtOnce) {
  TempDir dir;
  const std::string package = dir.File("fifo.pkg");
  ASSERT_EQ(::mkfifo(package.c_str(), 0600), 0);
  const Outcome run = RunStation({"--package", package, "--simulate", "--fast", "--ports", "3", "--phones", "1",
                                  "--log-dir", dir.File("logs"), "--listen", TestLoopback()},
                                 dir);
  EXPECT_EQ(run.exitCode, 2) << run.errors;
  EXPECT_NE(run.errors.find("fifo.pkg: not a regular file"), std::string::npos) << run.errors;
}

TEST(Station, OtherPackageThanExpectedDoesNotStart) {
  TempDir dir;
  const std::string logs = dir.File("logs");
  const std::string other(64, 'a');
  const Outcome run = RunStation({"--package", SamplePackagePath(), "--simulate", "--fast", "--ports", "1",
                                  "--expect-sha256", other, "--log-dir", logs, "--listen", TestLoopback()},
                                 dir);
  EXPECT_EQ(run.exitCode, 2) << run.errors;
  EXPECT_NE(run.errors.find("--expect-sha256"), std::string::npos) << run.errors;
  EXPECT_FALSE(std::filesystem::exists(logs + "/port-01.log"));
}

// A database another program holds locked, or one the station cannot write,
// stops it at the start with a reason, not at the first phone's end.
TEST(Station, LockedOrReadOnlyDatabaseIsAnErrorAtStart) {
  TempDir dir;
  const std::string db = dir.File("held.db");
  {
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "CREATE TABLE x (y); BEGIN EXCLUSIVE; INSERT INTO x VALUES (1);", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    const Outcome run = RunStation({"--package", SamplePackagePath(), "--simulate", "--fast", "--ports", "1", "--db",
                                    db, "--listen", TestLoopback()},
                                   dir);
    EXPECT_EQ(run.exitCode, 2) << run.errors;
    EXPECT_NE(run.errors.find("locked"), std::string::npos) << run.errors;
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
  }
  if (geteuid() != 0) {  // root writes read-only files
    const std::string readOnly = dir.File("ro.db");
    std::ofstream(readOnly).close();
    std::filesystem::permissions(readOnly, std::filesystem::perms::owner_read);
    const Outcome run = RunStation({"--package", SamplePackagePath(), "--simulate", "--fast", "--ports", "1", "--db",
                                    readOnly, "--listen", TestLoopback()},
                                   dir);
    EXPECT_EQ(run.exitCode, 2) << run.errors;
    EXPECT_NE(run.errors.find("read-only"), std::string::npos) << run.errors;
  }
  const std::string notADb = dir.File("text.db");
  std::ofstream(notADb) << "this is not a database file at all, just words to fill a page";
  const Outcome run = RunStation({"--package", SamplePackagePath(), "--simulate", "--fast", "--ports", "1", "--db",
                                  notADb, "--listen", TestLoopback()},
                                 dir);
  EXPECT_EQ(run.exitCode, 2) << run.errors;
  EXPECT_NE(run.errors.find(notADb), std::string::npos) << run.errors;
}

// kill -9 in the middle of a run: every phone the report shows as ended has its row.
TEST(Station, KilledStationKeepsEveryEndedPhonesRecord) {
  TempDir dir;
  const std::string report = dir.File("report.jsonl");
  const std::string db = dir.File("records.db");
  StationProcess station({"--package", SamplePackagePath(), "--simulate", "--pause-scale", "1", "--ports", "1-3",
                          "--phones", "0", "--report", report, "--db", db, "--listen", TestLoopback()},
                         dir);
  auto phonesDone = [&] {
    const std::string text = ReadWholeFile(report);
    return std::count(text.begin(), text.end(), '\n');
  };
  for (int waited = 0; phonesDone() < 4 && waited < kRunBoundMs; waited += kPollMs)
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  ASSERT_GE(phonesDone(), 4) << "too few phones ended";
  station.Signal(SIGKILL);
  const Outcome run = station.Finish();
  EXPECT_EQ(run.exitCode, 128 + SIGKILL);
  const std::vector<nlohmann::json> records = ReportLines(report);
  const nlohmann::json rows = StoredRecords(db);
  std::set<std::string> stored;
  for (const nlohmann::json& row : rows) stored.insert(row.at("record_id").get<std::string>());
  // The row is committed before the report line is written.
  for (const nlohmann::json& r : records) EXPECT_EQ(stored.count(r.at("record_id").get<std::string>()), 1u) << r.dump();
  EXPECT_EQ(IntegrityCheck(db), "ok");
}

// Two stations on one file: both write, neither waits forever, nothing is corrupted.
TEST(Station, TwoStationsShareOneDatabase) {
  TempDir dir;
  const std::string db = dir.File("shared.db");
  const std::string bridgeAddress = TestLoopback();
  // One in bridge mode, one in serial mode: they do not share listeners.
  StationProcess first({"--package", SamplePackagePath(), "--simulate", "--fast", "--ports", "1-2", "--phones", "3",
                        "--db", db, "--station", "a", "--listen", bridgeAddress},
                       dir);
  TempDir other;
  StationProcess second({"--package", SamplePackagePath(), "--simulate", "--fast", "--mode", "serial", "--ports", "1-2",
                         "--phones", "3", "--db", db, "--station", "b"},
                        other);
  const Outcome a = first.Finish();
  const Outcome b = second.Finish();
  EXPECT_EQ(a.exitCode, 0) << a.errors;
  EXPECT_EQ(b.exitCode, 0) << b.errors;
  const nlohmann::json rows = StoredRecords(db);
  EXPECT_EQ(rows.size(), 12u);
  EXPECT_EQ(OutboxCount(db), 12u);
  EXPECT_EQ(IntegrityCheck(db), "ok");
}

// A pseudo-terminal as the station's standard input: a keyboard-wedge
// scanner types each code and Enter into the station's terminal; the test
// types into the other side.
class ScannerTerminal {
 public:
  ScannerTerminal() {
    // Neither end is left open in the station but as its standard input: a
    // master it held itself would keep its terminal from ever going away.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~ScannerTerminal() {
    for (int fd : {slave_, master_}) {
      if (fd >= 0) close(fd);
    }
  }
  ScannerTerminal(const ScannerTerminal&) = delete;
  ScannerTerminal& operator=(const ScannerTerminal&) = delete;
  bool Ok() const { return slave_ >= 0; }

  // Starts the station with the terminal as its standard input (it inherits this process's).
  std::unique_ptr<StationProcess> Start(const std::vector<std::string>& args, const TempDir& dir) {
    const int saved = dup(STDIN_FILENO);
    dup2(slave_, STDIN_FILENO);
    auto station = std::make_unique<StationProcess>(args, dir);
    dup2(saved, STDIN_FILENO);
    close(saved);
    return station;
  }
  // The terminal goes away (the scanner's session ended).
  void Hangup() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }
  void Type(const std::string& text) {
    ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// Waits until the station's standard error holds `count` matches of the pattern; the last match.
std::smatch WaitForLine(StationProcess& station, const std::string& pattern, size_t count = 1) {
  const std::regex re(pattern);
  static std::string text;  // the smatch points into it
  for (int waited = 0; waited < kLineBoundMs; waited += 20) {
    text = station.Errors();
    std::vector<std::smatch> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
      found.push_back(*it);
    if (found.size() >= count) return found[count - 1];
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "no " << count << " x \"" << pattern << "\" in:\n" << text;
  return std::smatch();
}

const nlohmann::json* RowOfPort(const nlohmann::json& rows, int port) {
  for (const nlohmann::json& row : rows) {
    if (row.at("port") == port) return &row;
  }
  return nullptr;
}

// --scan: each slot waits for its unit, in the order the slots began to
// wait, and connects no phone before it; a code still in a slot, an empty
// line and codes that are no codes are refused with their reasons; the unit,
// operator and work order reach the records and the report.
TEST(StationScan, EachSlotTakesTheScannedCodeItIsShownAndWaitsForIt) {
  ScannerTerminal terminal;
  ASSERT_TRUE(terminal.Ok()) << std::strerror(errno);
  TempDir dir;
  const std::string db = dir.File("records.db");
  const std::string report = dir.File("report.jsonl");
  // Pauses at 2 %: a phone stays in its slot for its 1.6 s countdown.
  auto station = terminal.Start(
      {"--package", SamplePackagePath(), "--simulate", "--pause-scale", "2",     "--ports", "1-2", "--phones", "1",
       "--scan",    "--operator",        "ana m.",     "--work-order",  "WO-17", "--db",    db,    "--report", report,
       "--listen",  TestLoopback()},
      dir);
  const std::smatch first = WaitForLine(*station, "zkm-station: scan unit for P0([12])\n");
  ASSERT_FALSE(first.empty());
  const int x = std::stoi(first[1]);
  const int y = 3 - x;
  terminal.Type("U-1\n");
  WaitForLine(*station, "zkm-station: P0" + std::to_string(x) + ": unit U-1\n");
  struct Refused {
    std::string typed;
    std::string shown;
  } refused[] = {
      {"U-1\n", "unit U-1 is already in P0" + std::to_string(x)},
      {"\n", "an empty code"},
      {std::string(70, 'x') + "\n", "a code of 70 characters \\(at most 64\\)"},
      {"U\x1b[2J\n", "a code with a character that is not printable \\(0x1b at position 2\\)"},
  };
  for (const Refused& r : refused) {
    terminal.Type(r.typed);
    WaitForLine(*station, "zkm-station: scan refused: " + r.shown + "\n");
  }
  // The other slot has waited all along; its phone starts only after its scan.
  WaitForLine(*station, "zkm-station: scan unit for P0" + std::to_string(y) + "\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string beforeScan = records::IsoUtc(std::chrono::system_clock::now());
  terminal.Type("  U-2 \n");
  WaitForLine(*station, "zkm-station: P0" + std::to_string(y) + ": unit U-2\n");
  const Outcome run = station->Finish();
  ASSERT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_NE(run.errors.find("P0" + std::to_string(x) + " phone 1 unit U-1: PASS"), std::string::npos) << run.errors;

  const nlohmann::json rows = StoredRecords(db);
  ASSERT_EQ(rows.size(), 2u) << rows.dump(1);
  const nlohmann::json* rx = RowOfPort(rows, x);
  const nlohmann::json* ry = RowOfPort(rows, y);
  ASSERT_TRUE(rx != nullptr && ry != nullptr) << rows.dump(1);
  EXPECT_EQ(rx->at("unit_id"), "U-1");
  EXPECT_EQ(ry->at("unit_id"), "U-2");
  for (const nlohmann::json* row : {rx, ry}) {
    EXPECT_EQ(row->at("operator"), "ana m.");
    EXPECT_EQ(row->at("work_order"), "WO-17");
    EXPECT_EQ(row->at("retire"), 0);
  }
  EXPECT_GE(ry->at("started_at").get<std::string>(), beforeScan) << "a phone started before its unit was scanned";
  const std::vector<nlohmann::json> lines = ReportLines(report);
  ASSERT_EQ(lines.size(), 2u);
  for (const nlohmann::json& line : lines) {
    EXPECT_EQ(line.at("unit_id"), line.at("port") == x ? "U-1" : "U-2") << line.dump();
    EXPECT_EQ(line.at("work_order"), "WO-17");
    EXPECT_FALSE(line.contains("retire"));
  }
}

// --scan any: the code goes to the phone that connects; the same unit
// failing a second time is flagged "retire" on its line, its record and the
// report; Ctrl-C while every slot waits for a scan ends the station at once.
TEST(StationScan, AUnitThatFailsTwiceIsFlaggedRetireAndCtrlCEndsTheWaitForAScan) {
  ScannerTerminal terminal;
  ASSERT_TRUE(terminal.Ok()) << std::strerror(errno);
  TempDir dir;
  const std::string db = dir.File("records.db");
  const std::string report = dir.File("report.jsonl");
  // Every block write refused: each phone fails in FS image 1.
  auto station = terminal.Start(
      {"--package", SamplePackagePath(), "--simulate", "--fast", "--ports", "1-2", "--phones", "0", "--scan", "any",
       "--simulate-faults", "seed=5,refuse=1", "--db", db, "--report", report, "--listen", TestLoopback()},
      dir);
  const std::string waiting = "zkm-station: scan unit for any waiting slot \\(P01 P02\\)\n";
  WaitForLine(*station, waiting);
  terminal.Type("U-7\n");
  WaitForLine(*station, "P0[12] phone [0-9]+ unit U-7: FAIL[^\n]*\n");
  terminal.Type("U-7\n");
  const std::smatch second = WaitForLine(*station, "P0[12] phone [0-9]+ unit U-7: FAIL[^\n]*\n", 2);
  EXPECT_NE(second.str().find("RETIRE: this unit failed before"), std::string::npos) << second.str();
  // Both slots wait for a scan again; the stop ends their wait at once.
  WaitForLine(*station, waiting, 2);
  const auto signalled = std::chrono::steady_clock::now();
  station->Signal(SIGINT);
  const Outcome run = station->Finish();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  EXPECT_EQ(run.exitCode, 1) << run.errors;
  EXPECT_LT(took, 10.0) << "the station kept waiting for a scan after Ctrl-C";
  EXPECT_NE(run.errors.find("(stopped by signal)"), std::string::npos) << run.errors;
  EXPECT_EQ(run.errors.find("RETIRE"), run.errors.rfind("RETIRE")) << run.errors;

  nlohmann::json rows = StoredRecords(db);
  ASSERT_EQ(rows.size(), 2u) << rows.dump(1);
  std::sort(rows.begin(), rows.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return a.at("ended_at").get<std::string>() < b.at("ended_at").get<std::string>();
  });
  EXPECT_EQ(rows[0].at("unit_id"), "U-7");
  EXPECT_EQ(rows[1].at("unit_id"), "U-7");
  EXPECT_EQ(rows[0].at("retire"), 0);
  EXPECT_EQ(rows[1].at("retire"), 1);
  EXPECT_TRUE(rows[0].at("operator").is_null());
  const std::vector<nlohmann::json> lines = ReportLines(report);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].count("retire") + lines[1].count("retire"), 1u);

  // history --unit answers every attempt of the unit.
  const std::string out = dir.File("unit.json");
  const std::string command = std::string(ZKM_E2E_STATION) + " history --db '" + db + "' --unit U-7 --json > " + out;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const nlohmann::json unit = nlohmann::json::parse(ReadWholeFile(out));
  ASSERT_EQ(unit.at("attempts").size(), 2u) << unit.dump(1);
  EXPECT_EQ(unit.at("attempts")[1].at("retire"), true);
  EXPECT_EQ(unit.at("attempts")[0].at("package_sha256"), rows[0].at("package_sha256"));
}

// With --scan the station needs its input: when the terminal goes away
// (or standard input is not there at all) the waits end, the station says
// why and stops with exit code 2 instead of waiting for a scan forever.
TEST(StationScan, TheEndOfStandardInputEndsTheStation) {
  ScannerTerminal terminal;
  ASSERT_TRUE(terminal.Ok()) << std::strerror(errno);
  TempDir dir;
  auto station = terminal.Start({"--package", SamplePackagePath(), "--simulate", "--fast", "--ports", "1-2", "--phones",
                                 "0", "--scan", "--db", dir.File("records.db"), "--listen", TestLoopback()},
                                dir);
  WaitForLine(*station, "zkm-station: scan unit for P0[12]\n");
  terminal.Hangup();
  const Outcome run = station->Finish();
  EXPECT_EQ(run.exitCode, 2) << run.errors;
  EXPECT_NE(run.errors.find("standard input ended: no more units can be scanned"), std::string::npos) << run.errors;
  EXPECT_TRUE(StoredRecords(dir.File("records.db")).empty());
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;  // after --package <sample>, unless noPackage
  bool noPackage = false;
  const char* says = "";  // in the error output
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class StationUsage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(StationUsage, EndsWithExitCodeTwo) {
  TempDir dir;
  std::vector<std::string> args;
  if (!GetParam().noPackage) args = {"--package", SamplePackagePath()};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const Outcome run = RunStation(args, dir);
  EXPECT_EQ(run.exitCode, 2) << run.errors;
  EXPECT_FALSE(run.errors.empty());
  EXPECT_NE(run.errors.find(GetParam().says), std::string::npos) << run.errors;
}

INSTANTIATE_TEST_SUITE_P(
    Errors, StationUsage,
    ::testing::Values(
        UsageCase{"NoPackage", {"--ports", "1"}, true},
        UsageCase{"MissingPackage", {"--package", "/nonexistent/zkm.pkg"}, true, "/nonexistent/zkm.pkg: no such file"},
        UsageCase{"PortZero", {"--ports", "0"}}, UsageCase{"PortSeventeen", {"--ports", "1,17"}},
        UsageCase{"BackwardRange", {"--ports", "5-3"}}, UsageCase{"UnknownMode", {"--mode", "usb"}},
        UsageCase{"FastWithPauseScale", {"--fast", "--pause-scale", "5"}},
        UsageCase{"PatternWithoutSerial", {"--serial-pattern", "/tmp/tty%u"}},
        UsageCase{"MalformedPattern", {"--mode", "serial", "--serial-pattern", "/tmp/tty%s"}},
        UsageCase{"MissingLibrary",
                  {"--library", "/nonexistent/libzkm410.so"},
                  false,
                  "/nonexistent/libzkm410.so: no such file"},
        UsageCase{"PackageIsADirectory", {"--package", "/tmp"}, true, "--package: /tmp: is a directory"},
        UsageCase{"UnknownOption", {"--bogus"}, false, "not expected: --bogus"},
        UsageCase{"FaultsWithoutSimulate", {"--simulate-faults", "refuse=0.1"}},
        UsageCase{"FaultProbabilityAboveOne", {"--simulate", "--simulate-faults", "drop=1.5"}},
        UsageCase{"UnknownFault", {"--simulate", "--simulate-faults", "seed=1,melt=0.1"}},
        UsageCase{"ShortSha256", {"--expect-sha256", "abc123"}},
        UsageCase{"HistoryOfMissingFile",
                  {"history", "--db", "/nonexistent/zkm.db"},
                  true,
                  "--db: /nonexistent/zkm.db: no such file"},
        UsageCase{"HistoryOfADirectory", {"history", "--db", "/tmp"}, true, "--db: /tmp: is a directory"},
        UsageCase{"HistoryBadSince", {"history", "--since", "yesterday"}, true},
        UsageCase{"ScanModeUnknown", {"--scan", "every"}},
        UsageCase{"OperatorTooLong", {"--operator", std::string(65, 'o')}},
        UsageCase{"WorkOrderNotPrintable", {"--work-order", "WO\x1b"}},
        UsageCase{"HistoryUnitEmpty", {"history", "--unit", ""}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The station name rule, with the name and the rule in the message.
INSTANTIATE_TEST_SUITE_P(
    StationNames, StationUsage,
    ::testing::Values(UsageCase{"WithSlash",
                                {"--station", "line/3"},
                                false,
                                "--station: \"line/3\" is not a station name (1 to 64 characters"},
                      UsageCase{"TooLong", {"--station", std::string(65, 's')}, false, "is not a station name"},
                      UsageCase{"StartingWithADot", {"--station=.st"}, false, "\".st\" is not a station name"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
