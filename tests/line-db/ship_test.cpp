// The shipper against a real PostgreSQL server and real station database
// files: every record exactly once through restarts, outages, replays and
// refused passwords, and the ports never held up.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>

#include "line-db/line_fixture.h"
#include "line-db/station_store.h"
#include "line-db/test_station.h"
#include "support/temp_dir.h"
#include "tools/line-db/schema.h"
#include "tools/station-records/phone_record.h"
#include "tools/line-db/shipper.h"

namespace linetest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(LineTarget, ShownWithoutItsPassword) {
  struct Case {
    const char* target;
    const char* shown;
  } cases[] = {
      {"host=/run/pg port=5433 user=line dbname=records password=s3cret", "line@/run/pg:5433/records"},
      {"postgresql://line:s3cret@db.example:5432/records?sslmode=require", "line@db.example:5432/records"},
      {"postgresql://line@db.example/records?password=s3cret", "line@db.example/records"},
      {"postgresql:///records", "localhost/records"},
      {"host=x password='s3cret", "(invalid connection string)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(linedb::RedactTarget(c.target), c.shown) << c.target;
    std::string error;
    if (!linedb::ParseTarget(c.target, error)) {
      EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    }
  }
}

std::vector<json> Union(const std::vector<Station*>& stations) {
  std::map<std::string, json> all;
  for (Station* s : stations)
    for (json& row : s->store.Phones()) all[row["record_id"]] = row;
  std::vector<json> rows;
  for (auto& [id, row] : all) rows.push_back(row);
  return rows;
}

class ShipTest : public LineTest {
 protected:
  // The line database holds exactly the stations' phones, and its hourly
  // roll-ups count each of them once.
  void ExpectExactlyTheStations(const std::vector<Station*>& stations) {
    const std::vector<json> expected = Union(stations);
    const std::vector<json> got = LinePhones();
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "record " << i;
    EXPECT_EQ(LineCount("SELECT sum(passed + failed) FROM phone_hours"), static_cast<long long>(expected.size()));
    EXPECT_EQ(LineCount("SELECT sum(failures) FROM failure_hours"),
              LineCount("SELECT count(*) FROM phones WHERE result = 'failed'"));
  }
};

TEST_F(ShipTest, SchemaIsMigratedOnceWhenStationsStartTogether) {
  std::vector<std::thread> starters;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    starters.emplace_back([&] {
      linedb::Connection db;
      std::string error;
      if (db.Open(server.Target(), 10s, nullptr, error) && linedb::Migrate(db, error))
        ok.fetch_add(1);
      else
        ADD_FAILURE() << error;
    });
  }
  for (std::thread& t : starters) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(LineCount("SELECT count(*) FROM zkm_schema_version"), linedb::kSchemaVersion);

  // The line database's phone columns are the station record's row columns
  // (the shipper ships exactly those), in order, and the time it received
  // each (a column of the first version: later steps add theirs after it).
  linedb::Connection columns;
  Connect(columns);
  linedb::Result names;
  std::string why;
  ASSERT_TRUE(
      columns.Run("SELECT string_agg(column_name, ', ' ORDER BY ordinal_position) FILTER "
                  "(WHERE column_name <> 'received_at'), count(*) FILTER (WHERE column_name = 'received_at') "
                  "FROM information_schema.columns WHERE table_name = 'phones'",
                  {}, why, &names))
      << why;
  EXPECT_EQ(names.Text(0, 0), records::RowColumns());
  EXPECT_EQ(names.Int(0, 1), 1);

  // A database written by a newer build is left alone, with a clear reason.
  linedb::Connection db;
  Connect(db);
  std::string error;
  ASSERT_TRUE(db.Run("INSERT INTO zkm_schema_version (version) VALUES (99)", {}, error)) << error;
  EXPECT_FALSE(linedb::Migrate(db, error));
  EXPECT_NE(error.find("schema version 99"), std::string::npos) << error;
}

TEST_F(ShipTest, ThreeStationsShipEveryRecordExactlyOnce) {
  zkmtest::TempDir dir("zkm-line");
  Station a(dir.Path(), "station-a", server.Target());
  Station b(dir.Path(), "station-b", server.Url(zkmtest::PgServer::Password()));
  Station c(dir.Path(), "station-c", server.Target());
  for (Station* s : {&a, &b, &c}) s->RunPorts(5ms, s == &a ? 1 : s == &b ? 2 : 3, 12);
  for (Station* s : {&a, &b, &c}) s->JoinPorts();
  for (Station* s : {&a, &b, &c}) ASSERT_TRUE(WaitFor([s] { return s->Drained(); }, 20s)) << s->name;
  ExpectExactlyTheStations({&a, &b, &c});
  EXPECT_EQ(LineCount("SELECT count(*) FROM phones"), 3 * 16 * 12);
  ASSERT_TRUE(WaitFor([&] { return a.shipper->Status().waiting == 0; }, 5s));
  EXPECT_EQ(a.shipper->Status().text, "line database: all records shipped");
  EXPECT_EQ(a.shipper->Status().state, "connected");

  // A station that died between the line's commit and its outbox delete
  // ships those records again: the line database keeps its one copy.
  a.store.Exec("INSERT INTO outbox (record_id) SELECT record_id FROM phones");
  a.shipper->Wake();
  ASSERT_TRUE(WaitFor([&] { return a.Drained(); }, 20s));
  ExpectExactlyTheStations({&a, &b, &c});

  // The heartbeats name each station with what it runs.
  EXPECT_EQ(LineCount("SELECT count(*) FROM stations WHERE library_version = '0.1.0' AND package_sha256 = 'ab12' "
                      "AND jsonb_array_length(state->'ports') = 16 AND heartbeat_at > now() - interval '1 minute'"),
            3);
}

TEST_F(ShipTest, AnOutageMidRunLosesNothingAndNeverHoldsThePorts) {
  zkmtest::TempDir dir("zkm-line");
  Station a(dir.Path(), "station-a", server.Target());
  Station b(dir.Path(), "station-b", server.Target());
  Station c(dir.Path(), "station-c", server.Target());
  const std::vector<Station*> stations = {&a, &b, &c};
  for (size_t i = 0; i < stations.size(); ++i) stations[i]->RunPorts(60ms, static_cast<unsigned>(10 + i));

  std::this_thread::sleep_for(1500ms);
  std::string error;
  ASSERT_TRUE(server.Stop(error)) << error;
  ASSERT_TRUE(WaitFor([&] { return a.shipper->Status().state == "retrying"; }, 10s)) << a.shipper->Status().text;
  std::vector<std::array<long long, 17>> atDown;
  for (Station* s : stations) atDown.push_back(s->EndedByPort());
  std::this_thread::sleep_for(1500ms);
  std::vector<std::array<long long, 17>> beforeUp;
  for (Station* s : stations) beforeUp.push_back(s->EndedByPort());
  const linedb::ShipperStatus during = a.shipper->Status();
  EXPECT_GT(during.waiting, 0);
  EXPECT_EQ(during.text.rfind("line database: " + std::to_string(during.waiting) + " record", 0), 0u) << during.text;
  EXPECT_NE(during.text.find(" waiting, retrying"), std::string::npos) << during.text;
  ASSERT_TRUE(server.Start(error)) << error;
  std::this_thread::sleep_for(1000ms);
  for (Station* s : stations) s->StopPorts();

  // Every port of every station went on ending phones while the server was
  // down: a port the shipper held would end none, or only the one it had in
  // hand (a pace of 60 ms gives each about 25 in the 1.5 s).
  for (size_t i = 0; i < stations.size(); ++i) {
    for (int port = 1; port <= 16; ++port) {
      EXPECT_GE(beforeUp[i][port] - atDown[i][port], 2)
          << stations[i]->name << " port " << port << " was held while the line database was down";
    }
  }
  for (Station* s : stations) ASSERT_TRUE(WaitFor([s] { return s->Drained(); }, 30s)) << s->name;
  ExpectExactlyTheStations(stations);
}

// A stop in the middle of a long pause between tries, with the line
// database back by then: the stop tries at once and ships everything, the
// last heartbeat too, instead of giving up because the next try lay beyond
// its budget.
TEST_F(ShipTest, AStopShipsWhatWaitsThoughTheNextTryWasFarOff) {
  std::string error;
  {
    // The schema is in place: the stop's budget goes to the records alone.
    linedb::Connection db;
    Connect(db);
    ASSERT_TRUE(linedb::Migrate(db, error)) << error;
  }
  ASSERT_TRUE(server.Stop(error)) << error;
  zkmtest::TempDir dir("zkm-line");
  Station a(dir.Path(), "station-a", server.Target(), "", nullptr, 60s);
  ASSERT_TRUE(WaitFor([&] { return a.shipper->Status().state == "retrying"; }, 10s)) << a.shipper->Status().text;
  a.RunPorts(1ms, 21, 1);
  a.JoinPorts();
  ASSERT_TRUE(server.Start(error)) << error;
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(a.shipper->Status().state, "retrying") << "the next try was to be a minute away";

  const auto stopAt = std::chrono::steady_clock::now();
  a.shipper->Stop(3s);
  EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 4s);
  EXPECT_TRUE(a.Drained()) << a.shipper->Status().text;
  EXPECT_EQ(LineCount("SELECT count(*) FROM phones"), 16);
  EXPECT_EQ(LineCount("SELECT count(*) FROM stations WHERE station = 'station-a' AND state->>'run' = 'stopped'"), 1);
}

TEST_F(ShipTest, ServerAbsentAtStartThenShipsWhenItComes) {
  std::string error;
  ASSERT_TRUE(server.Stop(error)) << error;
  zkmtest::TempDir dir("zkm-line");
  Station a(dir.Path(), "station-a", server.Target());
  a.RunPorts(1ms, 7, 5);
  a.JoinPorts();
  ASSERT_TRUE(WaitFor([&] { return a.shipper->Status().state == "retrying"; }, 10s));
  ASSERT_TRUE(WaitFor([&] { return a.shipper->Status().waiting == 80; }, 5s));
  EXPECT_EQ(a.shipper->Status().text, "line database: 80 records waiting, retrying");
  ASSERT_TRUE(server.Start(error)) << error;
  ASSERT_TRUE(WaitFor([&] { return a.Drained(); }, 20s)) << a.shipper->Status().text;
  ExpectExactlyTheStations({&a});
}

// Where a station's credentials come from: the connection string, PGPASSWORD
// or a password file. A wrong one is a clear state, and no password is ever
// part of what the station shows.
TEST_F(ShipTest, CredentialsFromEachSourceAndAWrongPasswordShownClearly) {
  zkmtest::TempDir dir("zkm-line");
  const std::string pgpass = dir.File("pgpass");
  {
    std::ofstream(pgpass) << "*:*:*:zkm:" << zkmtest::PgServer::Password() << "\n";
    chmod(pgpass.c_str(), 0600);
  }
  {
    Station wrong(dir.Path(), "wrong", server.Target("not-the-password"));
    wrong.RunPorts(1ms, 3, 2);
    wrong.JoinPorts();
    EXPECT_EQ(wrong.Ended(), 32) << "flashing went on";
    ASSERT_TRUE(WaitFor([&] { return wrong.shipper->Status().state == "auth-failed"; }, 10s))
        << wrong.shipper->Status().text;
    ASSERT_TRUE(WaitFor([&] { return wrong.shipper->Status().waiting == 32; }, 5s));
    const json status = wrong.shipper->StatusJson();
    EXPECT_EQ(status["text"], "line database: 32 records waiting, password or user refused, retrying");
    EXPECT_EQ(status.dump().find("not-the-password"), std::string::npos) << status.dump();
    EXPECT_EQ(status.dump().find(zkmtest::PgServer::Password()), std::string::npos);
  }
  struct Source {
    const char* name;
    const char* env;
    std::string value;
  } sources[] = {{"PGPASSWORD", "PGPASSWORD", zkmtest::PgServer::Password()}, {"password file", "PGPASSFILE", pgpass}};
  unsigned seed = 4;
  for (const Source& source : sources) {
    setenv(source.env, source.value.c_str(), 1);
    Station s(dir.Path(), std::string("from-") + source.env, server.Target(""));
    s.RunPorts(1ms, seed++, 1);
    s.JoinPorts();
    EXPECT_TRUE(WaitFor([&] { return s.Drained(); }, 20s)) << source.name << ": " << s.shipper->Status().text;
    unsetenv(source.env);
  }
  EXPECT_EQ(LineCount("SELECT count(*) FROM phones"), 32);
}

TEST_F(ShipTest, MalformedRecordsStayInTheOutboxAndTheRestShips) {
  zkmtest::TempDir dir("zkm-line");
  Station a(dir.Path(), "station-a", server.Target());
  a.shipper->Stop(0ms);  // fill the file first, then ship
  std::mt19937_64 rng(5);
  for (int phone = 1; phone <= 10; ++phone) a.store.Add(SeededPhone(rng, "station-a", 1, phone));
  records::PhoneRecord longDetail = SeededPhone(rng, "station-a", 2, 1);
  longDetail.detail = std::string(10000, 'x');
  a.store.Add(longDetail);
  a.store.Exec("UPDATE phones SET stage_times = '{not json' WHERE port = 1 AND phone = 1");
  // Four rows no line database can take, as a damaged file or another
  // program might hold them (past the station's own checks).
  const char* damage[] = {"PRAGMA ignore_check_constraints = ON",
                          "UPDATE phones SET record_id = 'not-a-uuid' WHERE port = 1 AND phone = 2",
                          "UPDATE phones SET port = 99 WHERE port = 1 AND phone = 3",
                          "UPDATE phones SET result = 'maybe' WHERE port = 1 AND phone = 4",
                          "UPDATE phones SET ended_at = 'yesterday' WHERE port = 1 AND phone = 5"};
  for (const char* sql : damage) a.store.Exec(sql);
  a.store.Exec("UPDATE outbox SET record_id = 'not-a-uuid' WHERE record_id NOT IN (SELECT record_id FROM phones)");

  linedb::ShipperSettings s;
  s.target = server.Target();
  s.stationDb = a.store.Path();
  s.station = "station-a";
  linedb::Shipper shipper(s);
  shipper.Start();
  ASSERT_TRUE(WaitFor([&] { return shipper.Status().rejected == 4 && shipper.Status().waiting == 4; }, 20s))
      << shipper.Status().text;
  EXPECT_EQ(shipper.Status().text, "line database: 4 records waiting, shipping (4 records refused as malformed)");
  EXPECT_EQ(LineCount("SELECT count(*) FROM phones"), 7);
  EXPECT_EQ(LineCount("SELECT count(*) FROM phones WHERE port = 1 AND phone = 1 AND stage_times IS NULL"), 1);
  EXPECT_EQ(LineCount("SELECT max(length(detail)) FROM phones"), 4096);
  EXPECT_EQ(a.store.Count("SELECT count(*) FROM outbox"), 4);
}

}  // namespace
}  // namespace linetest
