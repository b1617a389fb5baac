#include "line-db/line_fixture.h"

namespace linetest {

void LineTest::SetUp() {
  if (!zkmtest::PgServerAvailable()) GTEST_SKIP() << "PostgreSQL 15 is not installed (scripts/ensure-deps.sh)";
  std::string error;
  ASSERT_TRUE(server.Start(error)) << error;
}

void LineTest::Connect(linedb::Connection& db) {
  std::string error;
  ASSERT_TRUE(db.Open(server.Target(), std::chrono::seconds(10), nullptr, error)) << error;
}

std::vector<nlohmann::json> LineTest::LinePhones() {
  linedb::Connection db;
  Connect(db);
  linedb::Result r;
  std::string error;
  EXPECT_TRUE(
      db.Run("SELECT record_id::text, station, port, phone, "
             "to_char(started_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), "
             "to_char(ended_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), duration_s, result, "
             "code, code_name, code_text, stage, failure, detail FROM phones ORDER BY record_id",
             {}, error, &r))
      << error;
  static const char* kNames[] = {"record_id", "station",    "port",    "phone", "started_at",
                                 "ended_at",  "duration_s", "result",  "code",  "code_name",
                                 "code_text", "stage",      "failure", "detail"};
  std::vector<nlohmann::json> rows;
  for (int i = 0; i < r.Rows(); ++i) {
    nlohmann::json row;
    for (int c = 0; c < 14; ++c) {
      if (r.Null(i, c))
        row[kNames[c]] = nullptr;
      else if (c == 2 || c == 3 || c == 8)
        row[kNames[c]] = r.Int(i, c);
      else if (c == 6)
        row[kNames[c]] = r.Real(i, c);
      else
        row[kNames[c]] = r.Text(i, c);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

long long LineTest::LineCount(const std::string& sql) {
  linedb::Connection db;
  Connect(db);
  linedb::Result r;
  std::string error;
  EXPECT_TRUE(db.Run(sql, {}, error, &r)) << error;
  return r.Rows() > 0 ? r.Int(0, 0) : -1;
}

}  // namespace linetest
