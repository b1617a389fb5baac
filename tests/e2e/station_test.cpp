// zkm-station run as a program: simulated phones, its report file, its log
// directory and its exit codes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include <dlfcn.h>
#include <sqlite3.h>

#include "e2e/host_harness.h"
#include "tools/db_probe.h"
#include "tools/station-records/records.h"
#include "e2e/sample.h"
#include "support/child_process.h"


namespace e2e {
namespace {

constexpr int kRunBoundMs = 60000;
constexpr int kPollMs = 100;

struct Outcome {
  int exitCode = -1;
  std::string errors;  // what the station wrote to standard error
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// zkm-station started with args, its standard error going to a file. In its
// own directory: a default database lands there, not in the build tree.
class StationProcess {
 public:
  StationProcess(const std::vector<std::string>& args, const TempDir& dir)
      : process_(WithProgram(args), dir.File("station.stderr"), dir.Path()) {
    if (!process_.Started()) ADD_FAILURE() << "cannot start " << ZKM_E2E_STATION;
  }

  void Signal(int signal) { process_.Signal(signal); }
  // Waits for the end (killed, and the test failed, after kRunBoundMs).
  Outcome Finish() {
    Outcome outcome;
    outcome.exitCode = process_.Wait(kRunBoundMs);
    if (outcome.exitCode < 0) ADD_FAILURE() << "zkm-station did not end within " << kRunBoundMs << " ms";
    outcome.errors = process_.Errors();
    return outcome;
  }

 private:
  static std::vector<std::string> WithProgram(const std::vector<std::string>& args) {
    std::vector<std::string> all = {ZKM_E2E_STATION};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  zkmtest::ChildProcess process_;
};

Outcome RunStation(const std::vector<std::string>& args, const TempDir& dir) {
  return StationProcess(args, dir).Finish();
}

// Every phones row, read as the web page reads them.
nlohmann::json RecordRows(const std::string& path) {
  records::RecordsDb db;
  std::string error;
  if (!db.Open(path, 5000, error)) {
    ADD_FAILURE() << error;
    return nlohmann::json::array();
  }
  return db.PhonesJson(100000);
}

size_t OutboxCount(const std::string& path) {
  return static_cast<size_t>(std::stoul("0" + dbprobe::Scalar(path, "SELECT count(*) FROM outbox")));
}
std::string IntegrityCheck(const std::string& path) { return dbprobe::Scalar(path, "PRAGMA integrity_check"); }

bool LibraryHasExport(const char* name) {
  void* handle = dlopen(ZKM_E2E_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  const bool found = handle != nullptr && dlsym(handle, name) != nullptr;
  if (handle != nullptr) dlclose(handle);
  return found;
}

std::vector<nlohmann::json> ReadReport(const std::string& path) {
  std::vector<nlohmann::json> records;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) records.push_back(nlohmann::json::parse(line));
  }
  return records;
}

TEST(Station, SimulatedPhonesOnTwoPortsAllPass) {
  TempDir dir;
  const std::string report = dir.File("report.jsonl");
  const std::string logs = dir.File("logs");
  const Outcome run = RunStation({"--package", SamplePackagePath(), "--simulate", "--fast", "--ports", "1-2",
                                  "--phones", "1", "--report", report, "--log-dir", logs, "--listen", TestLoopback()},
                                 dir);
  ASSERT_EQ(run.exitCode, 0) << run.errors;

  const std::vector<nlohmann::json> records = ReadReport(report);
  ASSERT_EQ(records.size(), 2u) << ReadFile(report);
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
  // the library's trace lines went to the trace file, not into the display.
  const std::string port1 = ReadFile(logs + "/port-01.log");
  EXPECT_NE(port1.find("code=2 percent=0 text=\"Connecting to BoorROM\""), std::string::npos);
  EXPECT_NE(port1.find("code=16 percent=0 text=\"\""), std::string::npos);
  EXPECT_NE(port1.find("phone 1: PASS"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(logs + "/port-02.log"));
  EXPECT_NE(ReadFile(logs + "/trace.log").find("Connecting to BootROM..."), std::string::npos);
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
    const std::string text = ReadFile(report);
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
  EXPECT_NE(run.errors.find("stopping after the running downloads; press Ctrl-C again to quit now"), std::string::npos)
      << run.errors;
  const std::vector<nlohmann::json> records = ReadReport(report);
  for (const nlohmann::json& r : records) EXPECT_EQ(r.at("result"), "pass") << r.dump();
  // Every phone whose Boot ROM stage began was taken to its end and reported.
  size_t started = 0;
  for (const char* log : {"/port-01.log", "/port-02.log"}) {
    const std::string text = ReadFile(logs + log);
    for (size_t at = text.find("Connecting to BoorROM"); at != std::string::npos;
         at = text.find("Connecting to BoorROM", at + 1)) {
      ++started;
    }
  }
  EXPECT_EQ(records.size(), started);
  // Every phone taken to its end has its row in the database the log directory holds.
  EXPECT_EQ(RecordRows(logs + "/zkm-station.db").size(), records.size());
}

// Every phone the station reports is one row of its database, with the
// report's fields; a phone that runs out of reserved blocks names the FS image.
TEST(Station, EveryReportedPhoneIsOneRecordWithItsCodeAndStage) {
  TempDir dir;
  const std::string report = dir.File("report.jsonl");
  const std::string db = dir.File("records.db");
  // Every block write refused: the FS writer runs out of reserved blocks.
  const Outcome run = RunStation({"--package", SamplePackagePath(), "--simulate", "--fast", "--ports", "1-2",
                                  "--phones", "2", "--report", report, "--db", db, "--station", "bench-7",
                                  "--simulate-faults", "seed=5,refuse=1", "--listen", TestLoopback()},
                                 dir);
  EXPECT_EQ(run.exitCode, 1) << run.errors;
  const std::vector<nlohmann::json> records = ReadReport(report);
  ASSERT_EQ(records.size(), 4u) << ReadFile(report);
  const nlohmann::json rows = RecordRows(db);
  ASSERT_EQ(rows.size(), records.size()) << rows.dump(1);
  const bool libraryKnowsCodes = LibraryHasExport("ZkmLastResult");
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
    for (const char* stage : {"boot_rom", "agent", "bootloader", "nfb", "fs1"}) EXPECT_TRUE(times.contains(stage)) << times;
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
  EXPECT_NE(ReadFile(logs + "/port-04.log").find("Waiting for phone on /tmp/zkm-station-"), std::string::npos);
  EXPECT_NE(ReadFile(logs + "/port-04.log").find("/ttyCOM44"), std::string::npos);
  const nlohmann::json rows = RecordRows(db);
  ASSERT_EQ(rows.size(), 1u);
  const nlohmann::json& row = rows[0];
  EXPECT_EQ(row.at("result"), "passed");
  EXPECT_EQ(row.at("code"), 0);
  EXPECT_TRUE(row.at("stage").is_null());
  EXPECT_TRUE(row.at("failure").is_null());
  for (const char* stage : {"boot_rom", "agent", "bootloader", "nfb", "fs1", "fs2", "countdown"})
    EXPECT_TRUE(row.at("stage_times").contains(stage)) << row.dump();
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(row.at("station"), host);

  // The history subcommand reads the same file in each of its forms.
  const std::string out = dir.File("history.out");
  auto history = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"history", "--db", db};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string command = std::string(ZKM_E2E_STATION);
    for (const std::string& a : args) command += " '" + a + "'";
    EXPECT_EQ(std::system((command + " > " + out).c_str()), 0) << command;
    return ReadFile(out);
  };
  const nlohmann::json report = nlohmann::json::parse(history({"--json", "--station", host}));
  EXPECT_EQ(report["overall"]["phones"], 1);
  EXPECT_EQ(report["packages"][0]["sha256"], row.at("package_sha256"));
  EXPECT_NE(history({"--csv"}).find("port,4,1,1,0,1\n"), std::string::npos);
  EXPECT_NE(history({}).find("Phones 1, passed 1, failed 0, yield 100.0 %"), std::string::npos);
  EXPECT_NE(history({"--station", "elsewhere"}).find("Phones 0"), std::string::npos);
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
TEST(Station, PackageThatIsAPipeIsRefusedAtOnce) {
  TempDir dir;
  const std::string package = dir.File("fifo.pkg");
  ASSERT_EQ(::mkfifo(package.c_str(), 0600), 0);
  const Outcome run = RunStation({"--package", package, "--simulate", "--fast", "--ports", "3", "--phones", "1",
                                  "--log-dir", dir.File("logs"), "--listen", TestLoopback()},
                                 dir);
  EXPECT_EQ(run.exitCode, 2) << run.errors;
  EXPECT_NE(run.errors.find("fifo.pkg is not a regular file"), std::string::npos) << run.errors;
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
    const Outcome run = RunStation({"--package", SamplePackagePath(), "--simulate", "--fast", "--ports", "1",
                                    "--db", db, "--listen", TestLoopback()},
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
    const Outcome run = RunStation({"--package", SamplePackagePath(), "--simulate", "--fast", "--ports", "1",
                                    "--db", readOnly, "--listen", TestLoopback()},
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
    const std::string text = ReadFile(report);
    return std::count(text.begin(), text.end(), '\n');
  };
  for (int waited = 0; phonesDone() < 4 && waited < kRunBoundMs; waited += kPollMs)
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  ASSERT_GE(phonesDone(), 4) << "too few phones ended";
  station.Signal(SIGKILL);
  const Outcome run = station.Finish();
  EXPECT_EQ(run.exitCode, 128 + SIGKILL);
  const std::vector<nlohmann::json> records = ReadReport(report);
  const nlohmann::json rows = RecordRows(db);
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
  StationProcess second({"--package", SamplePackagePath(), "--simulate", "--fast", "--mode", "serial", "--ports",
                         "1-2", "--phones", "3", "--db", db, "--station", "b"},
                        other);
  const Outcome a = first.Finish();
  const Outcome b = second.Finish();
  EXPECT_EQ(a.exitCode, 0) << a.errors;
  EXPECT_EQ(b.exitCode, 0) << b.errors;
  const nlohmann::json rows = RecordRows(db);
  EXPECT_EQ(rows.size(), 12u);
  EXPECT_EQ(OutboxCount(db), 12u);
  EXPECT_EQ(IntegrityCheck(db), "ok");
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;  // after --package <sample>, unless noPackage
  bool noPackage = false;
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
}

INSTANTIATE_TEST_SUITE_P(
    Errors, StationUsage,
    ::testing::Values(UsageCase{"NoPackage", {"--ports", "1"}, true},
                      UsageCase{"MissingPackage", {"--package", "/nonexistent/zkm.pkg"}, true},
                      UsageCase{"PortZero", {"--ports", "0"}}, UsageCase{"PortSeventeen", {"--ports", "1,17"}},
                      UsageCase{"BackwardRange", {"--ports", "5-3"}}, UsageCase{"UnknownMode", {"--mode", "usb"}},
                      UsageCase{"FastWithPauseScale", {"--fast", "--pause-scale", "5"}},
                      UsageCase{"PatternWithoutSerial", {"--serial-pattern", "/tmp/tty%u"}},
                      UsageCase{"MalformedPattern", {"--mode", "serial", "--serial-pattern", "/tmp/tty%s"}},
                      UsageCase{"MissingLibrary", {"--library", "/nonexistent/libzkm410.so"}},
                      UsageCase{"PackageIsADirectory", {"--package", "/tmp"}, true},
                      UsageCase{"FaultsWithoutSimulate", {"--simulate-faults", "refuse=0.1"}},
                      UsageCase{"FaultProbabilityAboveOne", {"--simulate", "--simulate-faults", "drop=1.5"}},
                      UsageCase{"UnknownFault", {"--simulate", "--simulate-faults", "seed=1,melt=0.1"}},
                      UsageCase{"ShortSha256", {"--expect-sha256", "abc123"}},
                      UsageCase{"HistoryOfMissingFile", {"history", "--db", "/nonexistent/zkm.db"}, true},
                      UsageCase{"HistoryBadSince", {"history", "--since", "yesterday"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
