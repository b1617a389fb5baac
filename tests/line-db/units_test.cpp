// Units on the line database: the step that adds them to a database already
// holding phones, and a unit's attempts across stations, shipped by the real
// shipper from real station files into a real PostgreSQL server.
#include <gtest/gtest.h>

#include "line-db/line_fixture.h"
#include "line-db/test_station.h"
#include "support/temp_dir.h"
#include "tools/line-db/fleet.h"
#include "tools/line-db/schema.h"

namespace linetest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A phone of a unit as a station records it, ended `minutesAgo` before now.
records::PhoneRecord UnitPhone(const std::string& station, int port, int phone, const char* unit, bool passed,
                               int minutesAgo) {
  std::mt19937_64 rng(static_cast<unsigned>(port * 100 + phone));
  records::PhoneRecord r = SeededPhone(rng, station, port, phone);
  r.startedAt = IsoNow(-minutesAgo * 60000LL - 30000);
  r.endedAt = IsoNow(-minutesAgo * 60000LL);
  r.passed = passed;
  r.code = passed ? 0 : 3055;
  r.codeName = passed ? "" : "FS_OUT_OF_RESERVE";
  r.codeText = passed ? "" : "FS image: out of reserved blocks";
  r.stage = passed ? "" : "FS image 1";
  r.failure = passed ? "" : "download-failed";
  if (unit != nullptr) r.unitId = unit;
  r.operatorName = "ana";
  r.workOrder = "WO-" + station;
  return r;
}

class UnitsTest : public LineTest {
 protected:
  void Sql(linedb::Connection& db, const std::string& sql) {
    std::string error;
    ASSERT_TRUE(db.Run(sql, {}, error)) << error << "\n" << sql;
  }
};

// A line database of the first version, with phones and their roll-ups in
// it, is brought forward by the first station that ships to it: every row
// stays as it was, and the records shipped after it carry their unit.
TEST_F(UnitsTest, MigrationFromTheFirstVersionKeepsItsRowsAndFillsTheNewColumns) {
  linedb::Connection db;
  Connect(db);
  std::string error;
  ASSERT_TRUE(linedb::MigrateTo(db, 1, error)) << error;
  ASSERT_EQ(linedb::SchemaVersionOf(db, error), 1) << error;
  Sql(db,
      "INSERT INTO phones (record_id, station, port, phone, started_at, ended_at, duration_s, result, code, "
      "code_name, stage, failure) SELECT gen_random_uuid(), 'old', 1 + g % 16, g, now() - interval '2 hours', "
      "now() - interval '2 hours', 30, CASE WHEN g % 4 = 0 THEN 'failed' ELSE 'passed' END, "
      "CASE WHEN g % 4 = 0 THEN 3055 ELSE 0 END, CASE WHEN g % 4 = 0 THEN 'FS_OUT_OF_RESERVE' END, "
      "CASE WHEN g % 4 = 0 THEN 'FS image 1' END, CASE WHEN g % 4 = 0 THEN 'download-failed' END "
      "FROM generate_series(1, 40) g");
  const std::string fingerprint =
      "SELECT md5(string_agg(record_id::text || station || port || phone || ended_at || result || "
      "coalesce(code::text, '-') || coalesce(code_name, '-'), ',' ORDER BY record_id)) FROM phones";
  linedb::Result before;
  ASSERT_TRUE(db.Run(fingerprint, {}, error, &before)) << error;

  zkmtest::TempDir dir("zkm-units");
  Station a(dir.Path(), "station-a", server.Target());  // its shipper migrates on connecting
  a.store.Add(UnitPhone("station-a", 3, 1, "SN-1", false, 1));
  a.store.Add(UnitPhone("station-a", 4, 1, nullptr, true, 1));
  a.shipper->Wake();
  ASSERT_TRUE(WaitFor([&] { return a.Drained(); }, 20s)) << a.shipper->Status().text;

  EXPECT_EQ(linedb::SchemaVersionOf(db, error), linedb::kSchemaVersion);
  linedb::Result after;
  ASSERT_TRUE(db.Run(fingerprint + " WHERE station = 'old'", {}, error, &after)) << error;
  EXPECT_EQ(after.Text(0, 0), before.Text(0, 0)) << "the first version's rows changed";
  EXPECT_EQ(LineCount("SELECT count(*) FROM phones WHERE station = 'old' AND unit_id IS NULL AND operator IS NULL "
                      "AND work_order IS NULL AND retire IS NULL"),
            40);
  // The roll-ups go on counting from where they were.
  EXPECT_EQ(LineCount("SELECT sum(passed + failed) FROM phone_hours"), 42);
  EXPECT_EQ(LineCount("SELECT sum(failures) FROM failure_hours"), 11);
  EXPECT_EQ(LineCount("SELECT count(*) FROM phones WHERE station = 'station-a' AND unit_id = 'SN-1' AND "
                      "operator = 'ana' AND work_order = 'WO-station-a' AND retire = false AND result = 'failed'"),
            1);
  EXPECT_EQ(LineCount("SELECT count(*) FROM phones WHERE station = 'station-a' AND port = 4 AND unit_id IS NULL AND "
                      "retire IS NULL AND operator = 'ana'"),
            1);
  EXPECT_EQ(LineCount("SELECT count(*) FROM pg_indexes WHERE tablename = 'phones' AND indexname = 'phones_unit_id'"),
            1);
}

// A unit that failed on one station and was retested on another: the line
// answers every attempt, oldest first, with package, station, port, result
// and cause.
TEST_F(UnitsTest, AUnitsAttemptsAcrossStations) {
  zkmtest::TempDir dir("zkm-units");
  Station a(dir.Path(), "station-a", server.Target());
  Station b(dir.Path(), "station-b", server.Target());
  records::PhoneRecord retest = UnitPhone("station-b", 7, 1, "SN-42", false, 20);
  retest.retire = true;
  retest.packageSha256 = std::string(64, 'e');
  a.store.Add(UnitPhone("station-a", 2, 1, "SN-42", false, 30));
  b.store.Add(retest);
  a.store.Add(UnitPhone("station-a", 2, 2, "SN-42", true, 10));
  a.store.Add(UnitPhone("station-a", 3, 1, "SN-43", true, 5));
  a.store.Add(UnitPhone("station-a", 5, 1, "SN-420", false, 5));
  for (Station* s : {&a, &b}) {
    s->shipper->Wake();
    ASSERT_TRUE(WaitFor([s] { return s->Drained(); }, 20s)) << s->name;
  }
  linedb::Connection db;
  Connect(db);
  std::string error;
  json unit;
  ASSERT_TRUE(linedb::UnitJson(db, "SN-42", unit, error)) << error;
  ASSERT_EQ(unit["count"], 3) << unit.dump(1);
  EXPECT_EQ(unit["passed"], 1);
  EXPECT_EQ(unit["first_passed"], false);
  EXPECT_EQ(unit["last_passed"], true);
  const json& at = unit["attempts"];
  const std::vector<std::string> stations = {at[0]["station"], at[1]["station"], at[2]["station"]};
  EXPECT_EQ(stations, (std::vector<std::string>{"station-a", "station-b", "station-a"}));
  EXPECT_EQ(at[0]["port"], 2);
  EXPECT_EQ(at[1]["port"], 7);
  EXPECT_EQ(at[0]["result"], "failed");
  EXPECT_EQ(at[0]["code"], 3055);
  EXPECT_EQ(at[0]["code_name"], "FS_OUT_OF_RESERVE");
  EXPECT_EQ(at[0]["stage"], "FS image 1");
  EXPECT_EQ(at[0]["retire"], false);
  EXPECT_EQ(at[1]["retire"], true);
  EXPECT_EQ(at[1]["package"]["sha256"], std::string(64, 'e'));
  EXPECT_EQ(at[0]["package"]["sha256"], "ab12");
  EXPECT_EQ(at[2]["result"], "passed");
  EXPECT_TRUE(at[2]["code_name"].is_null());
  EXPECT_EQ(at[2]["operator"], "ana");
  EXPECT_EQ(at[1]["work_order"], "WO-station-b");
  EXPECT_LT(at[0]["ended_at"].get<std::string>(), at[1]["ended_at"].get<std::string>());

  for (const char* nobody : {"SN-4", "sn-42", "SN-42' OR 'x'='x", ""}) {
    ASSERT_TRUE(linedb::UnitJson(db, nobody, unit, error)) << error;
    EXPECT_TRUE(unit.is_null()) << nobody;
  }
}

}  // namespace
}  // namespace linetest
