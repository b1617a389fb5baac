// zkm-station history over a fixture database whose rows are known.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "support/temp_dir.h"
#include "tools/db_probe.h"
#include "tools/station-records/history.h"
#include "tools/station-records/history_plot.h"
#include "tools/station-records/history_time.h"
#include "tools/station-records/records.h"

namespace {

using nlohmann::json;
using zkmtest::TempDir;

// One phone in compact form. An empty code stands for a failure whose code is unknown, and sha
// holds two characters that MakeFixture expands to a full-length hash.
struct FixtureRow {
  const char* station;
  int port;
  const char* endedAt;
  double seconds;
  bool passed;
  std::optional<int> code;
  const char* stage;
  const char* sha;
};

// Station s1: port 1 passes 10, 20, 30 s and fails once (3055 in FS image 1);
// port 2 passes 40 s and fails three times (3055, 2005, and a phone whose
// code is unknown). Station s2 has one phone of its own.
const FixtureRow kRows[] = {
    {"s1", 1, "2026-12-17T08:10:00.000Z", 10, true, 0, "", "aa"},
    {"s1", 1, "2026-12-17T09:20:00.000Z", 20, true, 0, "", "aa"},
    {"s1", 1, "2026-12-18T10:00:00.000Z", 30, true, 0, "", "bb"},
    {"s1", 1, "2026-12-18T10:30:00.000Z", 5, false, 3055, "FS image 1", "bb"},
    {"s1", 2, "2026-12-18T11:00:00.000Z", 40, true, 0, "", "bb"},
    {"s1", 2, "2026-12-18T11:10:00.000Z", 6, false, 3055, "FS image 2", "bb"},
    {"s1", 2, "2026-12-18T11:20:00.000Z", 1, false, 2005, "Boot ROM", "bb"},
    {"s1", 2, "2026-12-18T11:30:00.000Z", 90, false, std::nullopt, "countdown", "bb"},
    {"s2", 1, "2026-12-18T12:00:00.000Z", 100, true, 0, "", "bb"},
};

// Uses EXPECT rather than ASSERT because the function returns a value. The database object is
// local, so its lifetime ends before a test reads the returned path.
std::string MakeFixture(const TempDir& dir) {
  const std::string path = dir.File("history.db");
  records::RecordsDb db;
  std::string error;
  EXPECT_TRUE(db.Open(path, 1000, error)) << error;
  for (const FixtureRow& f : kRows) {
    records::PhoneRecord row;
    row.recordId = records::NewRecordId();
    row.station = f.station;
    row.port = f.port;
    row.phone = 1;
    // Both times are the fixture's end time, so the durations seen in reports come from durationS
    // and cannot be derived from the timestamps.
    row.startedAt = f.endedAt;
    row.endedAt = f.endedAt;
    row.durationS = f.seconds;
    row.passed = f.passed;
    row.code = f.code;
    // Comparing an empty optional with a number is false, so the phone of unknown code gets no
    // text, and neither does 2005.
    if (f.code == 3055) row.codeText = "FS image writer: out of reserved blocks";
    row.stage = f.stage;
    // The two characters are repeated 32 times each: "bb" becomes 64 b's, the length of a SHA-256
    // in hex.
    row.packageSha256 = std::string(32, f.sha[0]) + std::string(32, f.sha[1]);
    row.packagePath = std::string("/pkg/") + f.sha + ".pkg";
    EXPECT_TRUE(db.Insert(row, error)) << error;
  }
  return path;
}

// An empty since or station means no limit. Fields not set here, such as zone, shifts and ports,
// keep the defaults of HistoryQuery.
records::HistoryQuery Query(std::string since, std::string station, bool perHour = false) {
  records::HistoryQuery q;
  q.since = std::move(since);
  q.station = std::move(station);
  q.perHour = perHour;
  return q;
}

// A failed build is recorded as a test failure and the report is returned as it then stands, so
// the caller's own checks still run.
json Build(const std::string& path, records::HistoryQuery query) {
  json report;
  std::string error;
  EXPECT_TRUE(records::BuildHistory(path, query, report, error)) << error;
  return report;
}

TEST(History, YieldsPercentilesAndParetoOfOneStation) {
  TempDir dir;
  const std::string path = MakeFixture(dir);
  const json r = Build(path, Query("", "s1"));
  EXPECT_EQ(r["overall"]["phones"], 8);
  EXPECT_EQ(r["overall"]["passed"], 4);
  EXPECT_DOUBLE_EQ(r["overall"]["yield"].get<double>(), 0.5);
  ASSERT_EQ(r["ports"].size(), 2u);
  // Port 1 passed three of four, port 2 one of four; s2's phone on its own port 1 would make that
  // 4 of 5 if the station filter leaked.
  EXPECT_DOUBLE_EQ(r["ports"][0]["yield"].get<double>(), 0.75);
  EXPECT_DOUBLE_EQ(r["ports"][1]["yield"].get<double>(), 0.25);
  ASSERT_EQ(r["periods"].size(), 2u);
  EXPECT_EQ(r["periods"][0]["period"], "2026-12-17");
  EXPECT_EQ(r["periods"][0]["phones"], 2);
  EXPECT_EQ(r["periods"][1]["failed"], 4);
  // Passed phones only: 10, 20, 30, 40 s.
  const json& d = r["durations"];
  EXPECT_EQ(d["phones"], 4);
  EXPECT_DOUBLE_EQ(d["min"].get<double>(), 10);
  // Percentiles interpolate between sorted values at position p * (n - 1). For p50 that is 0.5 * 3
  // = 1.5, halfway from 20 to 30, so 25; for p90 it is 2.7, so 30 + 0.7 * 10 = 37.
  EXPECT_DOUBLE_EQ(d["p50"].get<double>(), 25);
  EXPECT_DOUBLE_EQ(d["p90"].get<double>(), 37);
  EXPECT_DOUBLE_EQ(d["max"].get<double>(), 40);
  EXPECT_DOUBLE_EQ(d["mean"].get<double>(), 25);
  const json& codes = r["failures_by_code"];
  ASSERT_EQ(codes.size(), 3u);
  EXPECT_EQ(codes[0]["code"], 3055);
  EXPECT_EQ(codes[0]["count"], 2);
  EXPECT_EQ(codes[0]["code_text"], "FS image writer: out of reserved blocks");
  // Failures are ordered by count: 3055 has two of four, hence 0.5. The two remaining codes add
  // 0.25 each, and the last cumulative share has to reach 1.
  EXPECT_DOUBLE_EQ(codes[0]["cumulative"].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(codes[2]["cumulative"].get<double>(), 1.0);
  // These two codes tie at one failure each, so they are compared as a set and their order is left
  // open. The unknown code appears as null.
  std::set<json> rest = {codes[1]["code"], codes[2]["code"]};
  EXPECT_EQ(rest, (std::set<json>{json(2005), json(nullptr)}));
  const json& stages = r["failures_by_stage"];
  // Stages are counted apart from codes: 3055 occurred in FS image 1 and in FS image 2, so its two
  // failures land in different rows.
  ASSERT_EQ(stages.size(), 4u);
  for (const json& s : stages) EXPECT_EQ(s["count"], 1);
  ASSERT_EQ(r["packages"].size(), 2u);
  int packagePhones = 0;
  for (const json& p : r["packages"]) packagePhones += p["phones"].get<int>();
  EXPECT_EQ(packagePhones, 8);
}

TEST(History, SinceAndPerHourNarrowTheRows) {
  TempDir dir;
  const std::string path = MakeFixture(dir);
  const json all = Build(path, Query("", ""));
  EXPECT_EQ(all["overall"]["phones"], 9);
  // The lower bound equals the end time of the 11:00 phone and includes it. Four phones remain, at
  // 11:00, 11:10, 11:20 and 11:30, which share one hour and one port, so port 1 disappears from
  // the report.
  const json recent = Build(path, Query("2026-12-18T11:00:00.000Z", "s1", true));
  EXPECT_EQ(recent["overall"]["phones"], 4);
  ASSERT_EQ(recent["periods"].size(), 1u);
  EXPECT_EQ(recent["periods"][0]["period"], "2026-12-18T11:00");
  ASSERT_EQ(recent["ports"].size(), 1u);
  EXPECT_EQ(recent["ports"][0]["port"], 2);

  std::string iso, error;
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1797621600));  // 2026-12-18T19:20Z
  // A span such as 12h counts back from the given now, 19:20 to 07:20, while a date with a time is
  // taken as UTC here. Passing now in keeps the result independent of the clock.
  ASSERT_TRUE(records::ParseSince("12h", now, iso, error));
  EXPECT_EQ(iso, "2026-12-18T07:20:00.000Z");
  ASSERT_TRUE(records::ParseSince("2026-12-18T06:00", now, iso, error));
  EXPECT_EQ(iso, "2026-12-18T06:00:00.000Z");
  for (const char* bad : {"yesterday", "2026-13-01", "12x", "-3h", ""}) {
    EXPECT_FALSE(records::ParseSince(bad, now, iso, error)) << bad;
  }
}

TEST(History, TableAndCsvCarryTheSameFigures) {
  TempDir dir;
  const json r = Build(MakeFixture(dir), Query("", "s1"));
  const std::string table = records::HistoryTable(r);
  EXPECT_NE(table.find("Phones 8, passed 4, failed 4, yield 50.0 %"), std::string::npos) << table;
  EXPECT_NE(table.find("P01        4       3       1   75.0 %"), std::string::npos) << table;
  EXPECT_NE(table.find("median 25.00 s, p90 37.00 s"), std::string::npos) << table;
  EXPECT_NE(table.find("3055                    2   50.0%   50.0%  FS image writer: out of reserved blocks"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("FS image 2              1   25.0%"), std::string::npos) << table;

  const std::string csv = records::HistoryCsv(r);
  std::istringstream lines(csv);
  std::map<std::string, std::vector<std::string>> bySection;
  // Groups the CSV lines by the text before their first comma. The repeated header lines start
  // with "section," and are dropped together with the blank separators.
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.rfind("section,", 0) == 0) continue;
    bySection[line.substr(0, line.find(','))].push_back(line);
  }
  EXPECT_EQ(bySection["overall"], (std::vector<std::string>{"overall,8,4,4,0.5"}));
  EXPECT_EQ(bySection["port"], (std::vector<std::string>{"port,1,4,3,1,0.75", "port,2,4,1,3,0.25"}));
  // After the count come min, p50, p90, p95, p99, max and mean. p95 is at position 0.95 * 3 =
  // 2.85, giving 38.5; p99 at 2.97, giving 39.7.
  EXPECT_EQ(bySection["durations"], (std::vector<std::string>{"durations,4,10,25,37,38.5,39.7,40,25"}));
  ASSERT_EQ(bySection["failure_code"].size(), 3u);
  // The empty third field is the code's name, which MakeFixture does not set.
  EXPECT_EQ(bySection["failure_code"][0], "failure_code,3055,,FS image writer: out of reserved blocks,2,0.5,0.5");
  EXPECT_EQ(bySection["failure_stage"].size(), 4u);
  EXPECT_EQ(bySection["package"].size(), 2u);
}

TEST(History, AFileThatIsNoStationDatabaseIsAClearError) {
  TempDir dir;
  const std::string path = dir.File("other.db");
  // The file is a valid SQLite database that lacks the station's tables, so opening it succeeds
  // and the error has to come from looking at its schema.
  ASSERT_TRUE(dbprobe::Exec(path, "CREATE TABLE t (x)"));
  json report;
  std::string error;
  EXPECT_FALSE(records::BuildHistory(path, {}, report, error));
  EXPECT_NE(error.find("not a station database"), std::string::npos) << error;
}

// Units over two stations: U1 passes at once; U2 fails, then passes on its
// retest; U3 fails twice (the second flagged retire); U4 fails once. Two
// phones have no unit: they count as phones only.
struct UnitRow {
  const char* unit;  // null: no unit
  const char* station;
  int port;
  const char* endedAt;
  bool passed;
  bool retire;
};
// Rows are in insertion order, not in time order: U2's retest at 09:00 stands before U3's attempts
// at 08:02 and 08:30. Attempts therefore have to be ordered by end time.
const UnitRow kUnitRows[] = {
    {"U1", "s1", 1, "2026-12-18T08:00:00.000Z", true, false},
    {"U2", "s1", 2, "2026-12-18T08:01:00.000Z", false, false},
    {"U2", "s2", 5, "2026-12-18T09:00:00.000Z", true, false},
    {"U3", "s1", 3, "2026-12-18T08:02:00.000Z", false, false},
    {"U3", "s1", 4, "2026-12-18T08:30:00.000Z", false, true},
    {"U4", "s2", 1, "2026-12-18T10:00:00.000Z", false, false},
    {nullptr, "s1", 1, "2026-12-18T08:40:00.000Z", true, false},
    {nullptr, "s1", 1, "2026-12-18T08:50:00.000Z", false, false},
};

// With schemaVersion 0 the rows go in through RecordsDb under the current schema. A positive
// version creates that older schema and inserts by plain SQL, naming just the basic columns, so
// units, codes and the retire flag are absent there.
std::string MakeUnitFixture(const TempDir& dir, int schemaVersion = 0) {
  const std::string path = dir.File("units.db");
  if (schemaVersion > 0) {
    sqlite3* db = nullptr;
    std::string error;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_TRUE(records::CreateSchemaAt(db, schemaVersion, error)) << error;
    for (const UnitRow& u : kUnitRows) {
      // Parameter ?4 is used twice, so one bind fills both started_at and ended_at. Phone number 1
      // and the 30 s duration are fixed in the statement.
      sqlite::Statement s(db,
                          "INSERT INTO phones (record_id, station, port, phone, started_at, ended_at, duration_s, "
                          "result) VALUES (?1, ?2, ?3, 1, ?4, ?4, 30, ?5)");
      s.Bind(1, records::NewRecordId());
      s.Bind(2, std::string(u.station));
      s.Bind(3, u.port);
      s.Bind(4, std::string(u.endedAt));
      s.Bind(5, std::string(records::RowResult(u.passed)));
      EXPECT_EQ(s.Step(), SQLITE_DONE);
    }
    sqlite3_close(db);
    return path;
  }
  records::RecordsDb db;
  std::string error;
  EXPECT_TRUE(db.Open(path, 1000, error)) << error;
  for (const UnitRow& u : kUnitRows) {
    records::PhoneRecord row;
    row.recordId = records::NewRecordId();
    row.station = u.station;
    row.port = u.port;
    row.phone = 1;
    row.startedAt = row.endedAt = u.endedAt;
    row.durationS = 30;
    row.passed = u.passed;
    row.code = u.passed ? 0 : 3055;
    if (!u.passed) {
      row.codeName = "FS_OUT_OF_RESERVE";
      row.codeText = "FS image: out of reserved blocks";
      row.stage = "FS image 1";
      row.causeClass = "phone";
      row.remedy = "The phone's flash is worn out: retire the phone.";
    }
    // The second character of the station's name fills the hash, so s1 phones get 64 times '1' and
    // s2 phones 64 times '2'. Later checks rely on this.
    row.packageSha256 = std::string(64, u.station[1]);
    // A null pointer must not be assigned to a string, so phones without a unit leave the field at
    // its default.
    if (u.unit != nullptr) row.unitId = u.unit;
    row.operatorName = "ana";
    row.retire = u.retire;
    EXPECT_TRUE(db.Insert(row, error)) << error;
  }
  return path;
}

TEST(History, FirstPassAndFinalYieldOfTheUnitsBesideThePhoneYield) {
  TempDir dir;
  const std::string path = MakeUnitFixture(dir);
  const json all = Build(path, Query("", ""));
  EXPECT_EQ(all["overall"]["phones"], 8);
  EXPECT_EQ(all["overall"]["passed"], 3);
  const json& u = all["units"];
  // Of four units, U1 passed at its first attempt (0.25) and U1 and U2 at their last (0.5). The
  // phone yield differs because it counts attempts: three passes in eight.
  EXPECT_EQ(u["units"], 4);
  EXPECT_EQ(u["first_pass"], 1);    // U1
  EXPECT_EQ(u["final_passed"], 2);  // U1, U2
  EXPECT_EQ(u["retested"], 2);      // U2, U3
  EXPECT_EQ(u["phones_without_unit"], 2);
  EXPECT_DOUBLE_EQ(u["first_pass_yield"].get<double>(), 0.25);
  EXPECT_DOUBLE_EQ(u["final_yield"].get<double>(), 0.5);
  // One station's rows only: U2's retest on s2 is not there, so s1 never passed it.
  const json s1 = Build(path, Query("", "s1"));
  // On s1 the units are U1, U2 and U3; U4 was only on s2. U2 counts as not passed here because its
  // one attempt on s1 failed.
  EXPECT_EQ(s1["units"]["units"], 3);
  EXPECT_EQ(s1["units"]["final_passed"], 1);
  const json late = Build(path, Query("2026-12-18T08:20:00.000Z", ""));
  EXPECT_EQ(late["units"]["units"], 3);       // U2 (its retest), U3 (its second attempt), U4
  EXPECT_EQ(late["units"]["first_pass"], 1);  // U2's first attempt in the window passed
  // First attempt and retest are judged inside the window. From 08:20 on, each of the three units
  // has a single attempt, so none is a retest although U2 and U3 had earlier failures.
  EXPECT_EQ(late["units"]["retested"], 0);

  const std::string table = records::HistoryTable(all);
  EXPECT_NE(table.find("Units 4: first-pass yield 25.0 %, final yield 50.0 %, 2 retested (2 phones without a unit "
                       "count as phones only)"),
            std::string::npos)
      << table;
  // In order: 4 units, 1 first pass, its yield 0.25, 2 finally passed, their yield 0.5, 2
  // retested, 2 phones without a unit.
  EXPECT_NE(records::HistoryCsv(all).find("\nunits,4,1,0.25,2,0.5,2,2\n"), std::string::npos)
      << records::HistoryCsv(all);
  // A file without units keeps its table as it was.
  TempDir plain;
  // This fixture sets no unit on its phones, and then the units line is left out of the table
  // altogether instead of showing zeros.
  EXPECT_EQ(records::HistoryTable(Build(MakeFixture(plain), Query("", ""))).find("Units"), std::string::npos);
}

TEST(History, EveryAttemptOfOneUnitWithItsPackageStationPortResultAndCause) {
  TempDir dir;
  const std::string path = MakeUnitFixture(dir);
  records::HistoryQuery q = Query("", "");
  q.unit = "U3";
  json r;
  std::string error;
  ASSERT_TRUE(records::BuildUnitHistory(path, q, r, error)) << error;
  ASSERT_EQ(r["attempts"].size(), 2u);
  // Attempts are listed oldest first and numbered from 1, so index 1 is the 08:30 attempt on port
  // 4, the one flagged retire.
  const json& second = r["attempts"][1];
  EXPECT_EQ(second["attempt"], 2);
  EXPECT_EQ(second["station"], "s1");
  EXPECT_EQ(second["port"], 4);
  EXPECT_EQ(second["package_sha256"], std::string(64, '1'));
  EXPECT_EQ(second["result"], "failed");
  EXPECT_EQ(second["code"], 3055);
  // The cause is one line joined from five fields: stage, code, code name, code text and, in
  // brackets, the cause class with its remedy.
  EXPECT_EQ(second["cause"],
            "FS image 1: 3055 FS_OUT_OF_RESERVE: FS image: out of reserved blocks [phone: The phone's flash is worn "
            "out: retire the phone.]");
  EXPECT_EQ(second["cause_class"], "phone");
  EXPECT_EQ(second["retire"], true);
  EXPECT_EQ(r["attempts"][0]["retire"], false);
  EXPECT_EQ(r["summary"]["first_passed"], false);
  EXPECT_EQ(r["summary"]["last_passed"], false);
  const std::string table = records::UnitHistoryTable(r);
  EXPECT_NE(table.find("Unit U3: 2 attempts, passed 0, failed 2; first attempt failed, last attempt failed"),
            std::string::npos)
      << table;
  // The table cuts the package hash to its first 12 characters and appends RETIRE to a flagged
  // attempt.
  EXPECT_NE(table.find("  2  2026-12-18T08:30:00.000Z  s1                P04   111111111111  failed  FS image 1: 3055 "
                       "FS_OUT_OF_RESERVE: FS image: out of reserved blocks [phone: The phone's flash is worn out: "
                       "retire the phone.]  RETIRE"),
            std::string::npos)
      << table;
  const std::string csv = records::UnitHistoryCsv(r);
  // Three newlines are the header and the two attempts.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 3) << csv;
  EXPECT_NE(csv.find("U3,1,2026-12-18T08:02:00.000Z,s1,3,1," + std::string(64, '1') +
                     ",failed,3055,FS_OUT_OF_RESERVE,FS image 1,"),
            std::string::npos)
      << csv;

  // Across the stations of the file, oldest first; narrowed by station.
  q.unit = "U2";
  ASSERT_TRUE(records::BuildUnitHistory(path, q, r, error)) << error;
  // The same json object is passed again; two attempts, not four, shows that each call replaces
  // the earlier report.
  ASSERT_EQ(r["attempts"].size(), 2u);
  EXPECT_EQ(r["attempts"][1]["station"], "s2");
  // A passed attempt has a null cause, not an empty text.
  EXPECT_TRUE(r["attempts"][1]["cause"].is_null());
  EXPECT_EQ(r["summary"]["last_passed"], true);
  q.station = "s2";
  ASSERT_TRUE(records::BuildUnitHistory(path, q, r, error)) << error;
  EXPECT_EQ(r["attempts"].size(), 1u);
  q.unit = "U9";
  // A unit with no attempts is a successful query with an empty list, and the table says so. The
  // station filter s2 from the step before still applies.
  ASSERT_TRUE(records::BuildUnitHistory(path, q, r, error)) << error;
  EXPECT_NE(records::UnitHistoryTable(r).find("Unit U9: no attempts in"), std::string::npos);
}

// A file written before units: every phone counts as a phone only, and no unit has attempts.
TEST(History, AFileFromBeforeUnitsCountsPhonesOnly) {
  TempDir dir;
  // Schema version 2 has no unit column, so the fixture's unit names are not stored and its eight
  // phones count as phones without a unit.
  const std::string path = MakeUnitFixture(dir, 2);
  const json r = Build(path, Query("", ""));
  EXPECT_EQ(r["overall"]["phones"], 8);
  EXPECT_EQ(r["units"]["units"], 0);
  // With no units there is nothing to divide by, and the yield is null. A zero would read as if
  // units had been tried and had failed.
  EXPECT_TRUE(r["units"]["first_pass_yield"].is_null());
  EXPECT_EQ(r["units"]["phones_without_unit"], 8);
  records::HistoryQuery q;
  q.unit = "U1";
  json unit;
  std::string error;
  ASSERT_TRUE(records::BuildUnitHistory(path, q, unit, error)) << error;
  EXPECT_TRUE(unit["attempts"].empty());
}

}  // namespace

namespace {

using nlohmann::json;
using zkmtest::TempDir;

// Rows straight into a file through its own connection, in one transaction:
// the roll-up triggers run as they do for the station's inserts.
void InsertRows(const std::string& path, const std::vector<records::PhoneRecord>& rows) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // An older file lacks the newer columns: only those it has are written.
  std::set<std::string> present;
  {
    // Asks the file itself which columns its phones table has, so the same rows can be written to
    // an older schema and to the current one.
    sqlite::Statement info(db, "SELECT name FROM pragma_table_info('phones')");
    ASSERT_TRUE(info.Ok()) << sqlite3_errmsg(db);
    while (info.Step() == SQLITE_ROW) present.insert(info.Text(0));
  }
  // keep runs parallel to the full column list, true where the file has that column. columns and
  // values collect the SQL text for the kept ones.
  std::vector<bool> keep;
  std::string columns, values, error;
  {
    std::stringstream all(records::RowColumns());
    std::string name;
    while (std::getline(all, name, ',')) {
      // The list is split at commas, which leaves a leading space on later names; without removing
      // it they would not match the names in present.
      name.erase(0, name.find_first_not_of(' '));
      keep.push_back(present.count(name) > 0);
      if (!keep.back()) continue;
      // Placeholders are numbered by kept columns, not by position. If the second of three columns
      // is missing, the first and third become ?1 and ?2.
      const std::string at = "?" + std::to_string(std::count(keep.begin(), keep.end(), true));
      columns += (columns.empty() ? "" : ", ") + name;
      values += (values.empty() ? "" : ", ") + at;
    }
  }
  // RowValues is later indexed with the same positions as keep, so the two lists must have equal
  // length.
  ASSERT_EQ(static_cast<int>(keep.size()), records::RowColumnCount());
  // One transaction around the inserts avoids a commit per row, which would make thousands of rows
  // slow.
  ASSERT_TRUE(sqlite::Exec(db, "BEGIN", error)) << error;
  {
    sqlite::Statement s(db, ("INSERT INTO phones (" + columns + ") VALUES (" + values + ")").c_str());
    ASSERT_TRUE(s.Ok()) << sqlite3_errmsg(db);
    for (const records::PhoneRecord& r : rows) {
      // SQLite refuses new bindings on a statement that has been stepped until it is reset, so
      // this comes before the binds of each row.
      s.Reset();
      const std::vector<json> v = records::RowValues(r);
      // at advances with kept values alone and so follows the placeholder numbers, while c walks
      // the full list of values.
      int at = 0;
      for (size_t c = 0; c < v.size(); ++c) {
        if (!keep[c]) continue;
        ++at;
        // The order of these tests matters: is_number is also true for integers, so integers are
        // picked out first and do not turn into doubles. Whatever is neither null, number nor
        // string is stored as its JSON text.
        if (v[c].is_null())
          s.BindNull(at);
        else if (v[c].is_number_integer())
          s.Bind(at, v[c].get<int64_t>());
        else if (v[c].is_number())
          s.Bind(at, v[c].get<double>());
        else if (v[c].is_string())
          s.Bind(at, v[c].get<std::string>());
        else
          s.Bind(at, v[c].dump());
      }
      ASSERT_EQ(s.Step(), SQLITE_DONE) << sqlite3_errmsg(db);
    }
  }
  ASSERT_TRUE(sqlite::Exec(db, "COMMIT", error)) << error;
  sqlite3_close(db);
}

// Two thousand phones from 2026-10-22 to 2026-10-28 (Berlin's clocks go back
// on the 25th), at random milliseconds: two stations, three packages and
// phones without one, durations under a second, on whole seconds, over an
// hour; failures with and without a code or stage; units and retests.
std::vector<records::PhoneRecord> RandomRows(unsigned seed, int count) {
  // The sequence of mt19937 for a given seed is fixed by the standard, so a failing set of rows
  // can be produced again. The record ids do not come from this generator.
  std::mt19937 random(seed);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  std::vector<records::PhoneRecord> rows;
  const records::Millis start = *records::ParseIsoUtc("2026-10-22T00:00:00.000Z");
  // Six days in milliseconds. The LL suffix makes the product 64-bit from its first factor on.
  const records::Millis span = 6LL * 86400 * 1000;
  for (int i = 0; i < count; ++i) {
    records::PhoneRecord r;
    r.recordId = records::NewRecordId();
    r.station = pick(5) == 0 ? "s2" : "s1";
    r.port = 1 + pick(16);
    r.phone = i + 1;
    // A second among the 518400 of the six days, then 0 to 999 ms on top, so the latest possible
    // time is the last millisecond of 2026-10-27.
    const records::Millis ended =
        start + static_cast<records::Millis>(random() % static_cast<unsigned>(span / 1000)) * 1000 + pick(1000);
    r.endedAt = records::IsoMillis(ended);
    r.startedAt = r.endedAt;
    r.passed = pick(4) != 0;
    const int kind = pick(20);
    // One in twenty lasts 0, 0.25, 0.5 or 0.75 s, one in twenty 3600 to 4099 s, and one in twenty
    // exactly 90 s, which gives repeated values for the percentiles. The rest fall between 60 and
    // just under 120 s.
    r.durationS = kind == 0   ? 0.25 * pick(4)
                  : kind == 1 ? 3600 + pick(500)
                  : kind == 2 ? 90
                              : 60 + pick(60000) / 1000.0;
    // Draw 6 leaves the phone without a package. Draws 0 to 5 share three hashes but have six
    // paths: 0 and 3 both hash to a's, so one package is seen under two paths.
    const int package = pick(7);
    if (package < 6) {
      r.packageSha256 = std::string(64, "abc"[package % 3]);
      r.packagePath = "/pkg/" + std::to_string(package) + ".pkg";
    }
    if (!r.passed) {
      // Draws 0 to 3 give codes 3050 to 3053; draw 4 leaves the code unset, the failure of unknown
      // cause. The stage is dropped independently, so the two can be missing together.
      const int code = pick(5);
      if (code < 4) {
        r.code = 3050 + code;
        r.codeName = "CODE_" + std::to_string(3050 + code);
      }
      if (pick(6) != 0) r.stage = "FS image " + std::to_string(1 + pick(2));
    } else {
      r.code = 0;
    }
    // About two thirds get a unit from count / 2 names. For 2000 rows that is some 1300 phones
    // over 1000 names, so repeats and hence retests occur. A count below 2 would make this a
    // remainder by zero.
    if (pick(3) != 0) r.unitId = "U" + std::to_string(pick(count / 2));
    rows.push_back(std::move(r));
  }
  return rows;
}

// The roll-ups' report and the rows' report of one query agree in every
// figure; the mean is a sum in another order.
void ExpectSameReport(const std::string& path, records::HistoryQuery query, const std::string& what) {
  // The query is taken by value, so its rowsOnly flag can be switched between the two builds
  // without touching the caller's.
  json fast, slow;
  std::string error;
  ASSERT_TRUE(records::BuildHistory(path, query, fast, error)) << what << ": " << error;
  query.rowsOnly = true;
  ASSERT_TRUE(records::BuildHistory(path, query, slow, error)) << what << ": " << error;
  // Without this check a report that quietly fell back to the rows would be compared with itself
  // and pass. The count check below rules out two empty reports in the same way.
  ASSERT_EQ(fast["source"], "roll-ups") << what;
  ASSERT_EQ(slow["source"], "rows") << what;
  ASSERT_GT(slow["overall"]["phones"].get<int>(), 0) << what;
  // Floating-point addition depends on order, so the mean is compared with a tolerance. It is null
  // when no passed phone is in the window.
  if (!slow["durations"]["mean"].is_null()) {
    EXPECT_NEAR(fast["durations"]["mean"].get<double>(), slow["durations"]["mean"].get<double>(), 1e-9) << what;
  }
  // The two fields that may differ are removed from both reports, and what is left is compared
  // exactly, as whole JSON values.
  for (json* r : {&fast, &slow}) {
    r->erase("source");
    (*r)["durations"].erase("mean");
  }
  EXPECT_EQ(fast, slow) << what << "\nroll-ups: " << fast.dump(1) << "\nrows: " << slow.dump(1);
}

// Shifts are start times in minutes after local midnight, so 360 is 06:00. An empty zone, bound,
// station or package sets no limit.
struct RollUpCase {
  const char* what;
  const char* tz;
  bool perHour;
  std::vector<int> shifts;
  const char* since;
  const char* until;
  const char* station;
  const char* package;
};

// The cases choose period and window edges that fall off whole UTC hours: offsets of 30 and 45
// minutes, shifts starting at 370 minutes (06:10), bounds with odd milliseconds, and a window that
// lies within a single hour.
const RollUpCase kRollUpCases[] = {
    {"every phone per day, UTC", "", false, {}, "", "", "", ""},
    {"per hour, Europe/Berlin across its clock change", "Europe/Berlin", true, {}, "", "", "", ""},
    {"per day, Europe/Berlin (a day of 25 hours)", "Europe/Berlin", false, {}, "", "", "", ""},
    {"per hour, Asia/Kolkata (+05:30)", "Asia/Kolkata", true, {}, "", "", "", ""},
    {"per hour, Asia/Kathmandu (+05:45)", "Asia/Kathmandu", true, {}, "", "", "", ""},
    {"per day, America/St_Johns (-03:30, -02:30)", "America/St_Johns", false, {}, "", "", "", ""},
    {"shifts 06/14/22, Europe/Berlin", "Europe/Berlin", false, {360, 840, 1320}, "", "", "", ""},
    {"shifts 06:10/14:10/22:10 cut quarters", "UTC", false, {370, 850, 1330}, "", "", "", ""},
    {"ragged window", "", true, {}, "2026-10-23T06:17:23.456Z", "2026-10-26T19:44:01.001Z", "", ""},
    {"window inside one hour", "", true, {}, "2026-10-24T10:05:00.000Z", "2026-10-24T10:55:00.000Z", "", ""},
    {"window open at the end, Kathmandu", "Asia/Kathmandu", true, {}, "2026-10-27T00:00:30.000Z", "", "", ""},
    {"one station", "Europe/Berlin", false, {}, "", "", "s2", ""},
    {"one package by its prefix", "", false, {}, "", "2026-10-27T12:00:00.000Z", "", "bbbbbb"},
    {"station, package and window",
     "Asia/Kolkata",
     false,
     {600},
     "2026-10-23T00:00:00.000Z",
     "",
     "s1",
     "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"},
};

// Ports 1 to 3 are listed as configured for each case, while the random rows use ports 1 to 16, so
// the reports also cover ports outside that list.
records::HistoryQuery QueryOf(const RollUpCase& c) {
  records::HistoryQuery q;
  q.tz = c.tz;
  q.perHour = c.perHour;
  q.shifts = c.shifts;
  q.since = c.since;
  q.until = c.until;
  q.station = c.station;
  q.package = c.package;
  q.ports = {1, 2, 3};
  return q;
}

TEST(HistoryRollUps, EveryReportFromTheRollUpsEqualsTheReportFromTheRows) {
  TempDir dir;
  const std::string path = dir.File("random.db");
  {
    // Opening creates the file with its schema, triggers included. That has to happen before
    // InsertRows, which works on the existing phones table.
    records::RecordsDb db;
    std::string error;
    ASSERT_TRUE(db.Open(path, 1000, error)) << error;
  }
  InsertRows(path, RandomRows(7, 2000));
  for (const RollUpCase& c : kRollUpCases) ExpectSameReport(path, QueryOf(c), c.what);

  // Rows taken away or changed keep the roll-ups right.
  ASSERT_TRUE(dbprobe::Exec(path, "DELETE FROM phones WHERE id % 7 = 0"));
  // The update turns rows into failures and moves them to 01:30Z, half an hour after Berlin's
  // clock change. The roll-ups must lose the old hour's figures and gain the new one's, or the
  // second round of comparisons differs.
  ASSERT_TRUE(dbprobe::Exec(path,
                            "UPDATE phones SET result = 'failed', code = 3999, stage = 'late',"
                            " ended_at = '2026-10-25T01:30:00.000Z' WHERE id % 11 = 0"));
  for (const RollUpCase& c : kRollUpCases) ExpectSameReport(path, QueryOf(c), std::string(c.what) + ", after changes");
}

// A file from before the roll-ups gets them filled from its rows when the station opens it.
TEST(HistoryRollUps, AnOlderFileGetsItsRollUpsFromItsRows) {
  TempDir dir;
  const std::string path = dir.File("old.db");
  {
    sqlite3* db = nullptr;
    std::string error;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // Version 3 is a schema that has no roll-ups yet, so the inserts that follow leave nothing but
    // rows.
    ASSERT_TRUE(records::CreateSchemaAt(db, 3, error)) << error;
    sqlite3_close(db);
  }
  InsertRows(path, RandomRows(11, 800));
  json before;
  std::string error;
  // Reading the old file does not convert it: the report is built from the rows. The second open
  // below, through RecordsDb, fills the roll-ups, and ExpectSameReport then insists on that
  // source.
  ASSERT_TRUE(records::BuildHistory(path, QueryOf(kRollUpCases[1]), before, error)) << error;
  EXPECT_EQ(before["source"], "rows");
  {
    records::RecordsDb db;
    ASSERT_TRUE(db.Open(path, 1000, error)) << error;
  }
  for (const RollUpCase& c : kRollUpCases) ExpectSameReport(path, QueryOf(c), c.what);
}

records::HistoryQuery Zoned(const char* tz) {
  records::HistoryQuery q;
  q.tz = tz;
  return q;
}

// The small fixture in local time, in shifts, in a window with an end, for one
// package, with every port of the station listed.
TEST(History, LocalDaysHoursAndShiftsWithTheirExactFigures) {
  TempDir dir;
  const std::string path = MakeFixture(dir);
  records::HistoryQuery q = Zoned("Asia/Kathmandu");
  q.station = "s1";
  q.perHour = true;
  json r = Build(path, q);
  EXPECT_EQ(r["tz"], "Asia/Kathmandu");
  // 2026-12-18T10:00Z is 15:45 in Kathmandu: its local hour 15:00 began at 09:15Z.
  std::vector<std::string> labels;
  // Label, UTC start and count are joined into one string per period, so one comparison checks the
  // three together.
  for (const json& p : r["periods"])
    labels.push_back(p["period"].get<std::string>() + " " + p["start"].get<std::string>() + " " +
                     std::to_string(p["phones"].get<int>()));
  ASSERT_GE(labels.size(), 3u);
  // The phone ended at 08:10Z, which is 13:55 in Kathmandu. Its local hour starts at 13:00, or
  // 07:15Z, so hours are cut in local time, not at whole UTC hours.
  EXPECT_EQ(labels[0], "2026-12-17T13:00+05:45 2026-12-17T07:15:00.000Z 1");
  EXPECT_EQ(labels[1], "2026-12-17T14:00+05:45 2026-12-17T08:15:00.000Z 0");      // a dead hour is listed
  EXPECT_EQ(labels.back(), "2026-12-18T17:00+05:45 2026-12-18T11:15:00.000Z 2");  // 11:20 and 11:30
  const std::string table = records::HistoryTable(r);
  EXPECT_NE(table.find("Hour (Asia/Kathmandu)   Phones  Passed  Failed   Yield\n"
                       "2026-12-17T13:00+05:45       1       1       0  100.0 %\n"),
            std::string::npos)
      << table;
  // This local hour runs from 10:15Z to 11:15Z and holds the phones of 10:30, 11:00 and 11:10. One
  // of the three passed, 33.3 %.
  EXPECT_NE(table.find("2026-12-18T16:00+05:45       3       1       2   33.3 %\n"), std::string::npos) << table;
  // The packages' times are shown in the zone.
  EXPECT_NE(table.find("2026-12-17T13:55:00+05:45 to 2026-12-17T15:05:00+05:45"), std::string::npos) << table;

  // Shifts 06:00, 14:00, 22:00 in Berlin (UTC+1): the phones of 12-17 08:10Z
  // and 09:20Z are in the early shift; 12-18 10:00Z..12:00Z also, until 13:00Z.
  q = Zoned("Europe/Berlin");
  // The query was replaced just above, so the station filter is gone and s2's phone counts too.
  q.shifts = {360, 840, 1320};
  r = Build(path, q);
  EXPECT_EQ(r["period"], "shift");
  EXPECT_EQ(r["shifts"], "06:00,14:00,22:00");
  ASSERT_FALSE(r["periods"].empty());
  EXPECT_EQ(r["periods"][0]["period"], "2026-12-17 06:00-14:00");
  EXPECT_EQ(r["periods"][0]["phones"], 2);
  EXPECT_EQ(r["periods"][1]["period"], "2026-12-17 14:00-22:00");
  EXPECT_EQ(r["periods"][2]["period"], "2026-12-17 22:00-06:00");  // the night shift runs past midnight
  EXPECT_EQ(r["periods"][2]["end"], "2026-12-18T05:00:00.000Z");
  EXPECT_EQ(r["periods"].back()["period"], "2026-12-18 06:00-14:00");
  // Six phones of s1 and the one of s2, ended between 10:00Z and 12:00Z, inside the shift from
  // 05:00Z to 13:00Z.
  EXPECT_EQ(r["periods"].back()["phones"], 7);
  // Two of the four shifts, the late and the night one of 12-17, have no phones; they are listed
  // so that the time line has no gap.
  EXPECT_EQ(r["periods"].size(), 4u);

  // --until ends the window before 11:00Z; --package keeps one package's
  // phones; every configured port is there, with no phones too.
  q = Zoned("UTC");
  q.until = "2026-12-18T11:00:00.000Z";
  q.package = "bbbbbbbbbbbb";
  q.ports = {1, 2, 3};
  r = Build(path, q);
  // The query named 12 characters; the report gives the full hash they were resolved to.
  EXPECT_EQ(r["package"], std::string(64, 'b'));
  // The upper bound is exclusive, so the phone that ended at exactly 11:00Z is left out.
  EXPECT_EQ(r["overall"]["phones"], 2);  // 10:00 and 10:30, both port 1
  ASSERT_EQ(r["ports"].size(), 3u);
  EXPECT_EQ(r["ports"][0]["phones"], 2);
  EXPECT_EQ(r["ports"][1]["phones"], 0);
  // A port without phones has a null yield, shown as a dash in the table, and so differs from a
  // port where phones failed.
  EXPECT_TRUE(r["ports"][1]["yield"].is_null());
  EXPECT_EQ(r["ports"][2]["port"], 3);
  EXPECT_NE(records::HistoryTable(r).find("P02        0       0       0        -\n"), std::string::npos);
  // Of the two phones only the 30 s one passed, and a single value is its own median.
  EXPECT_EQ(r["durations"]["phones"], 1);
  EXPECT_EQ(r["durations"]["p50"], 30.0);
}

TEST(History, AnUnknownStationPackageOrAnEmptyWindowSaysWhy) {
  TempDir dir;
  const std::string path = MakeFixture(dir);
  struct Case {
    const char* station;
    const char* package;
    const char* since;
    const char* until;
    std::string says;
  };
  // In the last case the window holds two phones of s1 but none of s2, so the reason has to name
  // the station as well as the dates.
  const Case cases[] = {
      {"nosuch", "", "", "", "no station \"nosuch\" in " + path + " (its stations: s1, s2)"},
      {"", "dddddd", "", "", "no phones of package dddddd in " + path},
      {"", "", "2026-12-19T00:00:00.000Z", "", "no phones ended since 2026-12-19T00:00:00.000Z in " + path},
      {"s2", "", "2026-12-17T00:00:00.000Z", "2026-12-18T00:00:00.000Z",
       "no phones ended from 2026-12-17T00:00:00.000Z to 2026-12-18T00:00:00.000Z in " + path + " of station \"s2\""},
  };
  for (const Case& c : cases) {
    records::HistoryQuery q;
    q.station = c.station;
    q.package = c.package;
    q.since = c.since;
    q.until = c.until;
    const json r = Build(path, q);
    EXPECT_EQ(r["overall"]["phones"], 0);
    // The report's own reason and NoPhonesReason must give the same text, since both describe the
    // same query.
    EXPECT_EQ(r["empty"], c.says);
    EXPECT_EQ(records::NoPhonesReason(path, q), c.says);
  }
  EXPECT_TRUE(Build(path, {})["empty"].is_null());
  // A prefix of two packages names neither.
  TempDir two;
  const std::string mixed = two.File("mixed.db");
  {
    records::RecordsDb db;
    std::string error;
    ASSERT_TRUE(db.Open(mixed, 1000, error)) << error;
  }
  std::vector<records::PhoneRecord> rows = RandomRows(3, 20);
  // Two hashes that agree in their first six characters and differ in the seventh; 7 + 57
  // characters make the full 64.
  rows[0].packageSha256 = "abcdef1" + std::string(57, '0');
  rows[1].packageSha256 = "abcdef2" + std::string(57, '0');
  InsertRows(mixed, rows);
  records::HistoryQuery q;
  // Typed in capitals on purpose: the prefix is matched in lower case, which is also how the
  // message repeats it.
  q.package = "ABCDEF";
  json r;
  std::string error;
  EXPECT_FALSE(records::BuildHistory(mixed, q, r, error));
  EXPECT_NE(error.find("--package: abcdef is the start of more than one package's SHA-256: abcdef1"), std::string::npos)
      << error;
  // The seventh character settles which of the two is meant, so the query succeeds and finds its
  // single phone.
  q.package = "abcdef2";
  ASSERT_TRUE(records::BuildHistory(mixed, q, r, error)) << error;
  EXPECT_EQ(r["overall"]["phones"], 1);
  q.package = "not-hex";
  EXPECT_FALSE(records::BuildHistory(mixed, q, r, error));
}

// Berlin's clocks go back on 2026-10-25: that day has 25 hours, and its
// local hour 02:00 comes twice, once at +02:00 and once at +01:00.
TEST(HistoryTime, DaysAndHoursOfAZoneAcrossItsClockChange) {
  records::Zone berlin;
  std::string error;
  ASSERT_TRUE(records::FindZone("Europe/Berlin", berlin, error)) << error;
  const records::PeriodClock hours(berlin, records::PeriodKind::kHour, {});
  // 00:30Z is 02:30 in Berlin at +02:00. The clocks go back at 01:00Z, so 01:30Z is 02:30 again,
  // now at +01:00.
  const int64_t t0 = *records::ParseIsoUtc("2026-10-25T00:30:00Z") / 1000;
  const records::Period a = hours.Of(t0), b = hours.Of(t0 + 3600);
  EXPECT_EQ(a.label, "2026-10-25T02:00+02:00");
  EXPECT_EQ(b.label, "2026-10-25T02:00+01:00");
  // The repeated hour makes two periods that meet without a gap or an overlap, so a phone belongs
  // to exactly one of them. The offset in the label tells them apart.
  EXPECT_EQ(a.end, b.start);
  const records::PeriodClock days(berlin, records::PeriodKind::kDay, {});
  const records::Period d = days.Of(t0);
  EXPECT_EQ(d.label, "2026-10-25");
  EXPECT_EQ(d.end - d.start, 25 * 3600);
  // The day begins at local midnight while the offset is still +02:00, and that is 22:00Z of the
  // day before.
  EXPECT_EQ(records::IsoMillis(d.start * 1000), "2026-10-24T22:00:00.000Z");

  // Window bounds in the zone's time, in an offset of their own, or back from now.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1797621600));  // 2026-12-18T19:20Z
  struct Bound {
    const char* text;
    const char* iso;  // null: refused
  };
  // A bound without an offset is read in Berlin's time, one hour ahead of UTC in December; a Z or
  // +05:45 in the text overrides that. Refused are a day that does not exist, hour 24, plain
  // words, a negative span and empty text.
  const Bound bounds[] = {
      {"2026-12-18", "2026-12-17T23:00:00.000Z"},
      {"2026-12-18T06:00", "2026-12-18T05:00:00.000Z"},
      {"2026-12-18 06:00:30.5", "2026-12-18T05:00:30.500Z"},
      {"2026-12-18T06:00Z", "2026-12-18T06:00:00.000Z"},
      {"2026-12-18T06:00+05:45", "2026-12-18T00:15:00.000Z"},
      {"2026-03-29T02:30", "2026-03-29T01:00:00.000Z"},  // skipped by the clock: the jump
      {"12h", "2026-12-18T07:20:00.000Z"},
      {"2026-02-30", nullptr},
      {"2026-12-18T24:00", nullptr},
      {"yesterday", nullptr},
      {"-3h", nullptr},
      {"", nullptr},
  };
  for (const Bound& b : bounds) {
    records::Millis t = 0;
    // The first argument is the option's name, which has to appear at the front of the error so
    // that the user knows which bound was wrong.
    const bool ok = records::ParseBound("--until", b.text, now, berlin, t, error);
    EXPECT_EQ(ok, b.iso != nullptr) << b.text;
    if (ok && b.iso != nullptr) {
      EXPECT_EQ(records::IsoMillis(t), b.iso) << b.text;
    }
    if (!ok) {
      EXPECT_NE(error.find("--until: "), std::string::npos) << error;
    }
  }
  std::vector<int> shifts;
  ASSERT_TRUE(records::ParseShifts("22:00,06:00,14:00", shifts, error)) << error;
  // Shifts come back sorted and in minutes after midnight, whatever order they were typed in.
  EXPECT_EQ(shifts, (std::vector<int>{360, 840, 1320}));
  for (const char* bad : {"", "6", "06:00,,14:00", "25:00", "06:60", "06:00,06:00"})
    EXPECT_FALSE(records::ParseShifts(bad, shifts, error)) << bad;
  records::Zone zone;
  EXPECT_FALSE(records::FindZone("Mars/Olympus", zone, error));
  EXPECT_NE(error.find("--tz: no such time zone"), std::string::npos) << error;
  // A zone name is no free file path: one that climbs out with .. is refused even when such a file
  // exists.
  EXPECT_FALSE(records::FindZone("../../etc/passwd", zone, error));
}

// The picture's bars carry the report's own figures; it is well-formed XML.
TEST(HistoryPlot, EveryBarCarriesTheReportsFigures) {
  TempDir dir;
  records::HistoryQuery q = Query("", "s1");
  const json r = Build(MakeFixture(dir), q);
  const std::string svg = records::PlotSvg(r);
  // Reads the bars of one series back from the SVG, one map of data attributes per rectangle. The
  // series ends at the first closing g tag, so this works as long as its group holds no nested
  // group.
  auto bars = [&](const std::string& series) {
    const size_t from = svg.find("<g id=\"" + series + "\"");
    const size_t to = svg.find("</g>", from);
    std::vector<std::map<std::string, std::string>> out;
    // The attribute pattern contains a closing parenthesis followed by a quote, which would end a
    // plain raw string; hence the re delimiter.
    static const std::regex bar(R"(<rect class="bar"[^>]*>)"), attr(R"re(data-([a-z]+)="([^"]*)")re");
    const std::string part = svg.substr(from, to - from);
    for (auto b = std::sregex_iterator(part.begin(), part.end(), bar); b != std::sregex_iterator(); ++b) {
      std::map<std::string, std::string> values;
      // The inner regex iterator keeps pointers into the text it searches, so the match is held in
      // a named string for the length of the loop.
      const std::string text = b->str();
      for (auto a = std::sregex_iterator(text.begin(), text.end(), attr); a != std::sregex_iterator(); ++a)
        values[(*a)[1]] = (*a)[2];
      out.push_back(values);
    }
    return out;
  };
  const auto yield = bars("yield");
  ASSERT_EQ(yield.size(), r["periods"].size());
  EXPECT_EQ(yield[0].at("period"), "2026-12-17");
  EXPECT_EQ(yield[0].at("phones"), "2");
  EXPECT_EQ(yield[1].at("phones"), "6");
  // On 12-18 two of s1's six phones passed, 33.3333 %. The attribute is a percentage, whereas the
  // report's yield is a fraction.
  EXPECT_EQ(yield[1].at("yield"), "33.3333");
  const auto durations = bars("durations");
  int64_t phones = 0;
  // There is one bar per histogram bin, with the same lower edge in seconds. The bins together
  // hold the passed phones and no others.
  ASSERT_EQ(durations.size(), r["durations"]["histogram"].size());
  for (size_t i = 0; i < durations.size(); ++i) {
    EXPECT_EQ(durations[i].at("from"), std::to_string(r["durations"]["histogram"][i]["from_s"].get<int>()));
    phones += std::stoll(durations[i].at("phones"));
  }
  EXPECT_EQ(phones, 4);  // the four passed phones
  const auto pareto = bars("pareto");
  ASSERT_EQ(pareto.size(), 3u);
  EXPECT_EQ(pareto[0].at("code"), "3055");
  EXPECT_EQ(pareto[0].at("count"), "2");
  EXPECT_EQ(pareto[2].at("cumulative"), "1.000000");
  EXPECT_NE(svg.find("<polyline id=\"cumulative\""), std::string::npos);

  const std::string file = dir.File("history.svg");
  std::string error;
  ASSERT_TRUE(records::WritePlot(r, file, error)) << error;
  // Needs xmllint on the machine. A missing program also gives a nonzero status and so fails here
  // with the same message.
  EXPECT_EQ(std::system(("xmllint --noout '" + file + "'").c_str()), 0) << "not well-formed XML";
  // The kind of picture follows from the file name's ending, and pdf is not among the supported
  // ones.
  EXPECT_FALSE(records::WritePlot(r, dir.File("history.pdf"), error));
}

// history records: the rows as they are, every column, filtered like the report.
TEST(HistoryRecords, EveryColumnOfTheChosenRowsAsCsvAndJson) {
  TempDir dir;
  const std::string path = MakeFixture(dir);
  records::HistoryQuery q;
  q.station = "s1";
  q.since = "2026-12-18T10:30:00.000Z";
  q.until = "2026-12-18T11:30:00.000Z";
  const std::string csvPath = dir.File("rows.csv"), jsonPath = dir.File("rows.json");
  std::string error;
  int64_t rows = 0;
  // The same query is exported twice, as CSV and then as JSON. rows is checked in both rounds, so
  // the count has to be set anew, not added to.
  for (const auto& [file, asJson] : {std::pair{csvPath, false}, std::pair{jsonPath, true}}) {
    std::FILE* out = std::fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(records::ExportRecords(path, q, asJson, out, rows, error)) << error;
    // Closing flushes the buffered rows; the files are read back below through separate streams.
    std::fclose(out);
    EXPECT_EQ(rows, 4);  // 10:30, 11:00, 11:10, 11:20; 11:30 is the end
  }
  std::ifstream csv(csvPath);
  std::string header, first;
  std::getline(csv, header);
  std::getline(csv, first);
  std::string columns;
  // The expected header is built from the field table, so a new column flagged inRows is covered
  // without editing this test.
  for (const records::PhoneField& f : records::PhoneFields())
    if (f.inRows) columns += (columns.empty() ? "" : ",") + std::string(f.name);
  EXPECT_EQ(header, columns);
  // The match starts after the record id, which is generated anew for each row. The empty field
  // after 3055 is the code name, and {} stands for the stage times, which the fixture leaves
  // empty.
  EXPECT_NE(first.find(",s1,1,1,2026-12-18T10:30:00.000Z,2026-12-18T10:30:00.000Z,5.0,failed,3055,,"
                       "FS image writer: out of reserved blocks,FS image 1,{},"),
            std::string::npos)
      << first;
  // Kept as raw text because the order of keys can be checked there alone: nlohmann::json sorts an
  // object's keys once parsed. The six line breaks are four rows and the two brackets.
  const std::string text = [&] {
    std::ifstream in(jsonPath);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }();
  // One row a line, its keys in the record's order.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6) << text;
  EXPECT_LT(text.find("\"record_id\""), text.find("\"station\"")) << text;
  // The end time precedes the duration in the record but would follow it alphabetically, so this
  // pair tells the two orders apart.
  EXPECT_LT(text.find("\"ended_at\""), text.find("\"duration_s\"")) << text;
  const json all = json::parse(text, nullptr, false);
  ASSERT_TRUE(all.is_array());
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1]["ended_at"], "2026-12-18T11:00:00.000Z");
  EXPECT_EQ(all[1]["duration_s"], 40.0);
  EXPECT_TRUE(all[1]["stage_times"].is_object());
  EXPECT_EQ(all[3]["code"], 2005);
  EXPECT_EQ(all[3]["package_sha256"], std::string(64, 'b'));
  // A row carries the full set of columns, including those with no value in this phone.
  EXPECT_EQ(all[0].size(), static_cast<size_t>(records::RowColumnCount()));
}

}  // namespace
