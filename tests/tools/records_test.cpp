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

records::PhoneRow SampleRow(int port, bool passed) {
  records::PhoneRow row;
  row.recordId = records::NewRecordId();
  row.station = "bench";
  row.port = port;
  row.phone = 1;
  row.startedAt = "2026-12-18T10:00:00.000Z";
  row.endedAt = "2026-12-18T10:00:42.500Z";
  row.durationS = 42.5;
  row.passed = passed;
  row.code = passed ? 0 : 3055;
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
    ASSERT_TRUE(records::CreateSchemaAt(db, 1, error)) << error;
    ASSERT_TRUE(records::Exec(db,
                              "INSERT INTO phones (record_id, station, port, phone, started_at, ended_at, duration_s,"
                              " result) VALUES ('old-1', 'bench', 2, 1, '2026-01-01T00:00:00.000Z',"
                              " '2026-01-01T00:01:00.000Z', 60, 'passed');"
                              "INSERT INTO outbox VALUES ('old-1');",
                              error))
        << error;
    sqlite3_close(db);
  }
  ASSERT_EQ(Scalar(path, "PRAGMA user_version"), "1");
  records::RecordsDb db;
  std::string error;
  ASSERT_TRUE(db.Open(path, 1000, error)) << error;
  EXPECT_EQ(Scalar(path, "PRAGMA user_version"), std::to_string(records::LatestSchemaVersion()));
  EXPECT_EQ(Scalar(path, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(Scalar(path, "SELECT count(*) FROM sqlite_master WHERE name = 'phones_ended_at'"), "1");
  ASSERT_TRUE(db.Insert(SampleRow(3, false), error)) << error;
  const nlohmann::json rows = db.PhonesJson(10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].at("record_id"), "old-1");
  EXPECT_TRUE(rows[1].at("code").is_null());
  EXPECT_EQ(rows[0].at("code"), 3055);
  EXPECT_EQ(rows[0].at("stage"), "FS image 1");
  EXPECT_EQ(rows[0].at("stage_times").at("agent"), 3.0);
  EXPECT_EQ(Scalar(path, "SELECT count(*) FROM outbox"), "2");
}

TEST(Records, NewerSchemaThanThisStationIsRefused) {
  TempDir dir;
  const std::string path = dir.File("future.db");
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
  const nlohmann::json rows = db.PhonesJson(3);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("port"), 5);
  EXPECT_EQ(rows[2].at("port"), 3);
  EXPECT_EQ(rows[1].at("result"), "passed");
  EXPECT_TRUE(rows[1].at("stage").is_null());
  EXPECT_TRUE(rows[0].at("verdict").is_null());
  // A record id is never stored twice: the outbox and the line database rely on it.
  records::PhoneRow again = SampleRow(1, true);
  again.recordId = rows[0].at("record_id");
  EXPECT_FALSE(db.Insert(again, error));
  EXPECT_EQ(db.PhonesJson(100).size(), 5u);
}

TEST(Records, IdsAreVersionFourUuidsAndTimesAreUtcMilliseconds) {
  const std::string id = records::NewRecordId();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(id, records::NewRecordId());
  const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797621601123LL));
  EXPECT_EQ(records::IsoUtc(when), "2026-12-18T19:20:01.123Z");
}

}  // namespace
