// zkm-station history over a fixture database whose rows are known.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <set>
#include <sstream>

#include "support/temp_dir.h"
#include "tools/db_probe.h"
#include "tools/station-records/history.h"
#include "tools/station-records/records.h"

namespace {

using nlohmann::json;
using zkmtest::TempDir;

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

std::string MakeFixture(const TempDir& dir) {
  const std::string path = dir.File("history.db");
  records::RecordsDb db;
  std::string error;
  EXPECT_TRUE(db.Open(path, 1000, error)) << error;
  for (const FixtureRow& f : kRows) {
    records::PhoneRow row;
    row.recordId = records::NewRecordId();
    row.station = f.station;
    row.port = f.port;
    row.phone = 1;
    row.startedAt = f.endedAt;
    row.endedAt = f.endedAt;
    row.durationS = f.seconds;
    row.passed = f.passed;
    row.code = f.code;
    if (f.code == 3055) row.codeText = "FS image writer: out of reserved blocks";
    row.stage = f.stage;
    row.packageSha256 = std::string(32, f.sha[0]) + std::string(32, f.sha[1]);
    row.packagePath = std::string("/pkg/") + f.sha + ".pkg";
    EXPECT_TRUE(db.Insert(row, error)) << error;
  }
  return path;
}

records::HistoryQuery Query(std::string since, std::string station, bool perHour = false) {
  records::HistoryQuery q;
  q.since = std::move(since);
  q.station = std::move(station);
  q.perHour = perHour;
  return q;
}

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
  EXPECT_DOUBLE_EQ(d["p50"].get<double>(), 25);
  EXPECT_DOUBLE_EQ(d["p90"].get<double>(), 37);
  EXPECT_DOUBLE_EQ(d["max"].get<double>(), 40);
  EXPECT_DOUBLE_EQ(d["mean"].get<double>(), 25);
  const json& codes = r["failures_by_code"];
  ASSERT_EQ(codes.size(), 3u);
  EXPECT_EQ(codes[0]["code"], 3055);
  EXPECT_EQ(codes[0]["count"], 2);
  EXPECT_EQ(codes[0]["code_text"], "FS image writer: out of reserved blocks");
  EXPECT_DOUBLE_EQ(codes[0]["cumulative"].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(codes[2]["cumulative"].get<double>(), 1.0);
  std::set<json> rest = {codes[1]["code"], codes[2]["code"]};
  EXPECT_EQ(rest, (std::set<json>{json(2005), json(nullptr)}));
  const json& stages = r["failures_by_stage"];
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
  const json recent = Build(path, Query("2026-12-18T11:00:00.000Z", "s1", true));
  EXPECT_EQ(recent["overall"]["phones"], 4);
  ASSERT_EQ(recent["periods"].size(), 1u);
  EXPECT_EQ(recent["periods"][0]["period"], "2026-12-18T11:00");
  ASSERT_EQ(recent["ports"].size(), 1u);
  EXPECT_EQ(recent["ports"][0]["port"], 2);

  std::string iso, error;
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1797621600));  // 2026-12-18T19:20Z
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
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.rfind("section,", 0) == 0) continue;
    bySection[line.substr(0, line.find(','))].push_back(line);
  }
  EXPECT_EQ(bySection["overall"], (std::vector<std::string>{"overall,8,4,4,0.5"}));
  EXPECT_EQ(bySection["port"], (std::vector<std::string>{"port,1,4,3,1,0.75", "port,2,4,1,3,0.25"}));
  EXPECT_EQ(bySection["durations"], (std::vector<std::string>{"durations,4,10,25,37,38.5,39.7,40,25"}));
  ASSERT_EQ(bySection["failure_code"].size(), 3u);
  EXPECT_EQ(bySection["failure_code"][0], "failure_code,3055,,FS image writer: out of reserved blocks,2,0.5,0.5");
  EXPECT_EQ(bySection["failure_stage"].size(), 4u);
  EXPECT_EQ(bySection["package"].size(), 2u);
}

TEST(History, AFileThatIsNoStationDatabaseIsAClearError) {
  TempDir dir;
  const std::string path = dir.File("other.db");
  ASSERT_TRUE(dbprobe::Exec(path, "CREATE TABLE t (x)"));
  json report;
  std::string error;
  EXPECT_FALSE(records::BuildHistory(path, {}, report, error));
  EXPECT_NE(error.find("not a station database"), std::string::npos) << error;
}

}  // namespace
