// The station database: schema, migrations, one row and its outbox entry per phone.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "tools/db_probe.h"
#include "tools/station-records/records.h"

namespace {

using zkmtest::TempDir;

using dbprobe::Scalar;

// Every call draws a fresh record id, so equal arguments still give rows that can both be
// inserted. The times are fixed, so they cannot tell two sample rows apart when a test checks
// their order.
records::PhoneRecord SampleRow(int port, bool passed) {
  records::PhoneRecord row;
  row.recordId = records::NewRecordId();
  row.station = "bench";
  row.port = port;
  row.phone = 1;
  row.startedAt = "2026-12-18T10:00:00.000Z";
  row.endedAt = "2026-12-18T10:00:42.500Z";
  row.durationS = 42.5;
  row.passed = passed;
  row.code = passed ? 0 : 3055;
  // A passed row leaves these three unset, which the tests below rely on to see null in the
  // database row and in the report line.
  if (!passed) {
    row.codeText = "FS image writer: out of reserved blocks";
    row.stage = "FS image 1";
    row.failure = "download-failed";
  }
  row.stageTimes = {{"boot_rom", 1.5}, {"agent", 3.0}};
  row.packageSha256 = std::string(64, 'c');
  return row;
}

TEST(Records, MigratesAFirstVersionFileKeepingItsRows) {
  TempDir dir;
  const std::string path = dir.File("v1.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string error;
    // The schema stops at version 1 here, so that opening the file through RecordsDb has real
    // steps to run. The INSERT names its columns, and whatever it leaves out must read back as
    // null later.
    ASSERT_TRUE(records::CreateSchemaAt(db, 1, error)) << error;
    ASSERT_TRUE(sqlite::Exec(db,
                             "INSERT INTO phones (record_id, station, port, phone, started_at, ended_at, duration_s,"
                             " result) VALUES ('old-1', 'bench', 2, 1, '2026-01-01T00:00:00.000Z',"
                             " '2026-01-01T00:01:00.000Z', 60, 'passed');"
                             "INSERT INTO outbox VALUES ('old-1');",
                             error))
        << error;
    sqlite3_close(db);
  }
  // Guards the test itself: if the file were already at the latest version, the checks after Open
  // would pass without any migration having run.
  ASSERT_EQ(Scalar(path, "PRAGMA user_version"), "1");
  records::RecordsDb db;
  std::string error;
  ASSERT_TRUE(db.Open(path, 1000, error)) << error;
  EXPECT_EQ(Scalar(path, "PRAGMA user_version"), std::to_string(records::LatestSchemaVersion()));
  EXPECT_EQ(Scalar(path, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(Scalar(path, "SELECT count(*) FROM sqlite_master WHERE name = 'phones_ended_at'"), "1");
  ASSERT_TRUE(db.Insert(SampleRow(3, false), error)) << error;
  const nlohmann::json rows = db.PhonesJson(10);
  // Newest first puts the inserted failure at 0 and the migrated row at 1. The old row's code is
  // null, not 0, since 0 is what a passed phone stores.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].at("record_id"), "old-1");
  EXPECT_TRUE(rows[1].at("code").is_null());
  EXPECT_TRUE(rows[1].at("log_file").is_null());
  EXPECT_EQ(rows[0].at("code"), 3055);
  EXPECT_EQ(rows[0].at("stage"), "FS image 1");
  EXPECT_EQ(rows[0].at("stage_times").at("agent"), 3.0);
  // One entry came from the raw SQL and one from db.Insert, so 2 shows both that the upgrade kept
  // the outbox and that Insert adds its own entry along with the row.
  EXPECT_EQ(Scalar(path, "SELECT count(*) FROM outbox"), "2");
}

TEST(Records, NewerSchemaThanThisStationIsRefused) {
  TempDir dir;
  const std::string path = dir.File("future.db");
  // The test puts nothing but the version number into this file, so that number is what Open has
  // to refuse it for, before any missing table could matter.
  ASSERT_TRUE(dbprobe::Exec(path, "PRAGMA user_version = 99"));
  records::RecordsDb db;
  std::string error;
  EXPECT_FALSE(db.Open(path, 1000, error));
  EXPECT_NE(error.find("newer"), std::string::npos) << error;
  EXPECT_NE(error.find(path), std::string::npos) << error;
}

TEST(Records, PhonesJsonIsNewestFirstAndBounded) {
  TempDir dir;
  records::RecordsDb db;
  std::string error;
  ASSERT_TRUE(db.Open(dir.File("r.db"), 1000, error)) << error;
  for (int port = 1; port <= 5; ++port) ASSERT_TRUE(db.Insert(SampleRow(port, port % 2 == 0), error)) << error;
  // Ports 5, 4 and 3 were inserted last, so the limit of 3 drops 1 and 2. The middle row is port
  // 4, an even port and therefore passed, which is why its stage is null.
  const nlohmann::json rows = db.PhonesJson(3);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("port"), 5);
  EXPECT_EQ(rows[2].at("port"), 3);
  EXPECT_EQ(rows[1].at("result"), "passed");
  EXPECT_TRUE(rows[1].at("stage").is_null());
  EXPECT_TRUE(rows[0].at("verdict").is_null());
  // A record id is never stored twice: the outbox and the line database rely on it.
  records::PhoneRecord again = SampleRow(1, true);
  // Port and result differ from the stored row of port 5, so the shared id alone must make the
  // insert fail. The limit of 100 below exceeds the row count, so 5 means the refused record added
  // nothing.
  again.recordId = rows[0].at("record_id");
  EXPECT_FALSE(db.Insert(again, error));
  EXPECT_EQ(db.PhonesJson(100).size(), 5u);
}

// The file's phone columns are the record's row columns, in order, after the
// row id: a field added to the record without its schema step shows here.
TEST(Records, TheFileHoldsEveryRowColumnOfTheRecord) {
  TempDir dir;
  const std::string path = dir.File("columns.db");
  records::RecordsDb db;
  std::string error;
  ASSERT_TRUE(db.Open(path, 1000, error)) << error;
  sqlite::Db file;
  ASSERT_TRUE(file.Open(path, SQLITE_OPEN_READONLY, error)) << error;
  // SQLite numbers columns from 0, so cid > 0 leaves out the first one, the row id. The joined
  // text is compared as a whole, so a changed order or separator fails as surely as a missing
  // column.
  sqlite::Statement info(file, "SELECT group_concat(name, ', ') FROM pragma_table_info('phones') WHERE cid > 0");
  ASSERT_EQ(info.Step(), SQLITE_ROW);
  EXPECT_EQ(info.Text(0), records::RowColumns());
}

// The report line keeps the keys and values it has always had: "pass" and
// "fail", detail and verdict only where there is one.
TEST(Records, ReportLineKeepsItsKeysAndValues) {
  records::PhoneRecord passed = SampleRow(1, true);
  passed.download = 1;
  passed.lastStage = "Waiting for Reset 0 sec..";
  records::PhoneRecord failed = SampleRow(2, false);
  failed.detail = "Download answered 0";
  failed.verdict = "bad: FS image 1 not read back";
  failed.verdictReport = {{"phone", 7}, {"good", false}};
  const nlohmann::json a = records::ReportLine(passed);
  const nlohmann::json b = records::ReportLine(failed);
  // Comparing the whole object also catches an extra key, which single look-ups would miss. Keys
  // such as failure and stage stay present as null, while detail and verdict are absent
  // altogether.
  EXPECT_EQ(a, (nlohmann::json{{"port", 1},
                               {"phone", 1},
                               {"result", "pass"},
                               {"download", 1},
                               {"duration_s", 42.5},
                               {"last_stage", "Waiting for Reset 0 sec.."},
                               {"failure", nullptr},
                               {"record_id", passed.recordId},
                               {"code", 0},
                               {"code_name", nullptr},
                               {"code_text", nullptr},
                               {"stage", nullptr},
                               {"stage_times", {{"boot_rom", 1.5}, {"agent", 3.0}}}}));
  EXPECT_EQ(b.at("result"), "fail");
  EXPECT_EQ(b.at("code"), 3055);
  EXPECT_EQ(b.at("stage"), "FS image 1");
  EXPECT_EQ(b.at("detail"), "Download answered 0");
  // The verdict key carries the structured verdictReport, not the sentence in failed.verdict. The
  // two extra keys counted next are detail and this one.
  EXPECT_EQ(b.at("verdict"), failed.verdictReport);
  EXPECT_EQ(b.size(), a.size() + 2);
}

// A file from before units (version 2) keeps its rows, which name no unit;
// the rows written after the step carry the unit, operator, order and flag.
TEST(Records, UnitColumnsAreAddedToAnOlderFileAndFilledForNewRecords) {
  TempDir dir;
  const std::string path = dir.File("v2.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    std::string error;
    // Building the file at version 2 makes Open start from the middle of the migrations, not from
    // the first step as in the version 1 test.
    ASSERT_TRUE(records::CreateSchemaAt(db, 2, error)) << error;
    ASSERT_TRUE(sqlite::Exec(db,
                             "INSERT INTO phones (record_id, station, port, phone, started_at, ended_at, duration_s,"
                             " result) VALUES ('old-1', 'bench', 2, 1, '2026-01-01T00:00:00.000Z',"
                             " '2026-01-01T00:01:00.000Z', 60, 'failed');",
                             error))
        << error;
    sqlite3_close(db);
  }
  records::RecordsDb db;
  std::string error;
  ASSERT_TRUE(db.Open(path, 1000, error)) << error;
  EXPECT_EQ(Scalar(path, "SELECT count(*) FROM sqlite_master WHERE name = 'phones_unit_id'"), "1");
  records::PhoneRecord scanned = SampleRow(3, false);
  scanned.unitId = "SN-0042";
  scanned.operatorName = "ana";
  scanned.workOrder = "WO-7";
  scanned.retire = true;
  ASSERT_TRUE(db.Insert(scanned, error)) << error;
  ASSERT_TRUE(db.Insert(SampleRow(4, true), error)) << error;
  const nlohmann::json rows = db.PhonesJson(10);
  // Newest first again: 0 is port 4 without a unit, 1 is the scanned port 3, and 2 is the row
  // written before the upgrade.
  ASSERT_EQ(rows.size(), 3u);
  for (const char* column : {"unit_id", "operator", "work_order", "retire"}) {
    EXPECT_TRUE(rows[2].at(column).is_null()) << column;  // the old row
    EXPECT_TRUE(rows[0].at(column).is_null()) << column;  // a phone without --scan
  }
  EXPECT_EQ(rows[1].at("unit_id"), "SN-0042");
  EXPECT_EQ(rows[1].at("operator"), "ana");
  EXPECT_EQ(rows[1].at("work_order"), "WO-7");
  // The database gives the flag back as the number 1, whereas the report line holds a JSON true.
  // When it is not raised the column is null, not 0.
  EXPECT_EQ(rows[1].at("retire"), 1);
}

// The retire question: how often this unit, and only this unit, failed before.
TEST(Records, UnitFailuresCountsThatUnitsFailedPhonesOnly) {
  TempDir dir;
  records::RecordsDb db;
  std::string error;
  ASSERT_TRUE(db.Open(dir.File("u.db"), 1000, error)) << error;
  struct Row {
    const char* unit;
    bool passed;
  } rows[] = {{"A", false}, {"A", true}, {"A", false}, {"B", true}, {"AB", false}, {nullptr, false}};
  for (const Row& r : rows) {
    records::PhoneRecord record = SampleRow(1, r.passed);
    // A null name leaves the unit unset; making a string from a null pointer would be undefined.
    if (r.unit != nullptr) record.unitId = r.unit;
    ASSERT_TRUE(db.Insert(record, error)) << error;
  }
  EXPECT_EQ(db.UnitFailures("A", error), 2);
  EXPECT_EQ(db.UnitFailures("B", error), 0);
  EXPECT_EQ(db.UnitFailures("C", error), 0);
  EXPECT_EQ(db.UnitFailures("a", error), 0);  // codes are compared exactly
  // The quotes must be taken as part of an ordinary unit name, which no row has. Pasted into the
  // SQL text, they would change the condition and could count other units' failures.
  EXPECT_EQ(db.UnitFailures("A' OR '1'='1", error), 0);
}

// A scanned unit's report line names it, who flashed it and the order; the
// retire flag is there only when it is raised.
TEST(Records, ReportLineNamesTheUnitWhenThereIsOne) {
  records::PhoneRecord failed = SampleRow(2, false);
  failed.unitId = "SN-0042";
  failed.operatorName = "ana";
  failed.workOrder = "WO-7";
  nlohmann::json line = records::ReportLine(failed);
  EXPECT_EQ(line.at("unit_id"), "SN-0042");
  EXPECT_EQ(line.at("operator"), "ana");
  EXPECT_EQ(line.at("work_order"), "WO-7");
  // The key is missing rather than false while the flag is down. Raising it on the same record
  // below shows that the flag alone brings the key in.
  EXPECT_FALSE(line.contains("retire"));
  failed.retire = true;
  line = records::ReportLine(failed);
  EXPECT_EQ(line.at("retire"), true);
}

// Where the phone's lines are in its port log reaches the row and the report
// line alike, an offset past 4 GiB included; without a log neither has it.
TEST(Records, TheLogPlaceTravelsWithTheRecord) {
  TempDir dir;
  records::RecordsDb db;
  std::string error;
  ASSERT_TRUE(db.Open(dir.File("r.db"), 1000, error)) << error;
  records::PhoneRecord logged = SampleRow(3, true);
  logged.logFile = "/var/log/zkm410/port-03.2026-12-18.log";
  // This is above 4294967296, so an offset squeezed into 32 bits on its way to the row or the
  // report line would come out as 705032827.
  logged.logOffset = 5000000123LL;
  ASSERT_TRUE(db.Insert(logged, error)) << error;
  ASSERT_TRUE(db.Insert(SampleRow(4, true), error)) << error;
  const nlohmann::json rows = db.PhonesJson(2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].at("log_file"), logged.logFile);
  EXPECT_EQ(rows[1].at("log_offset"), 5000000123LL);
  // The later record has no log: its database row still has both columns, as null, while its
  // report line leaves out the log_file key.
  EXPECT_TRUE(rows[0].at("log_file").is_null());
  EXPECT_TRUE(rows[0].at("log_offset").is_null());
  const nlohmann::json line = records::ReportLine(logged);
  EXPECT_EQ(line.at("log_file"), logged.logFile);
  EXPECT_EQ(line.at("log_offset"), 5000000123LL);
  EXPECT_FALSE(records::ReportLine(SampleRow(4, true)).contains("log_file"));
}

TEST(Records, IdsAreVersionFourUuidsAndTimesAreUtcMilliseconds) {
  const std::string id = records::NewRecordId();
  // 32 hex digits and 4 hyphens make 36 characters. Index 14 opens the third group and holds the
  // version; index 19 opens the fourth, where the variant allows only 8, 9, a or b.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(id, records::NewRecordId());
  // 1797621601 seconds are 20805 whole days and 69601 seconds, which is 19:20:01; the remaining
  // 123 ms become the fraction. A conversion to local time would fail here on a machine not set to
  // UTC.
  const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797621601123LL));
  EXPECT_EQ(records::IsoUtc(when), "2026-12-18T19:20:01.123Z");
}

}  // namespace
