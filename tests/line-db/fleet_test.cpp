// The fleet views against a real PostgreSQL server: known rows give the
// expected counters, yields and Pareto.
#include <gtest/gtest.h>

#include "line-db/line_fixture.h"
#include "tools/line-db/fleet.h"
#include "tools/line-db/schema.h"

namespace linetest {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class FleetTest : public LineTest {
 protected:
  void SetUp() override {
    LineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Connect(db);
    std::string error;
    ASSERT_TRUE(linedb::Migrate(db, error)) << error;
  }
  void Sql(const std::string& sql) {
    std::string error;
    ASSERT_TRUE(db.Run(sql, {}, error)) << error << "\n" << sql;
  }
  linedb::Connection db;
};

TEST_F(FleetTest, ViewsCountWhatTheLineHolds) {
  // A moment that is both today (UTC) and within the last hour.
  const std::string recent = "greatest(date_trunc('day', now(), 'UTC'), now() - interval '20 minutes')";
  auto phones = [&](const char* station, int n, const char* result, const char* code, const char* name,
                    const char* when) {
    // Each row's class as the station records it; none for a failure the library could not name.
    const std::string cls = std::string(name) == "'FS_OUT_OF_RESERVE'"     ? "'phone'"
                            : std::string(name) == "'BROM_SEND_DA_FAILED'" ? "'line'"
                                                                           : "NULL";
    Sql("INSERT INTO phones (record_id, station, port, phone, started_at, ended_at, duration_s, result, code, "
        "code_name, code_text, failure, cause_class, remedy, cause_detail) SELECT gen_random_uuid(), '" +
        std::string(station) + "', 1 + g % 16, g, " + when + ", " + when + ", 30, '" + result + "', " + code + ", " +
        name + ", " + (std::string(name) == "NULL" ? "NULL" : "'text of ' || " + std::string(name)) +
        ", 'download-failed', " + cls + ", " + (cls == "NULL" ? "NULL" : "'remedy of ' || " + std::string(name)) +
        ", " + (cls == "NULL" ? "NULL" : "'detail ' || g") + " FROM generate_series(1, " + std::to_string(n) + ") g");
  };
  phones("a", 30, "passed", "0", "NULL", recent.c_str());
  phones("a", 6, "failed", "3055", "'FS_OUT_OF_RESERVE'", recent.c_str());
  phones("b", 10, "passed", "0", "NULL", recent.c_str());
  phones("b", 2, "failed", "3055", "'FS_OUT_OF_RESERVE'", recent.c_str());
  phones("b", 3, "failed", "NULL", "NULL", recent.c_str());  // the library could not say
  phones("c", 4, "failed", "2004", "'BROM_SEND_DA_FAILED'", recent.c_str());
  phones("c", 50, "passed", "0", "NULL", "now() - interval '3 days'");  // neither today nor in the last day
  const std::string ports =
      R"('{"ports": [{"port": 1, "state": "working"}, {"port": 2, "state": "resetting"}, {"port": 3, "state": "idle"}],
           "line_db": {"state": "connected", "waiting": 0, "text": "line database: all records shipped"}}')";
  Sql("INSERT INTO stations (station, address, heartbeat_at, library_version, state) VALUES "
      "('a', 'a.local', now(), '0.1.0', " +
      ports + "), ('b', 'b.local', now() - interval '5 seconds', '0.1.0', " + ports +
      "), ('c', 'c.local', now() - interval '2 minutes', '0.1.0', '{}')");

  linedb::FleetSettings settings;
  settings.offlineAfterS = 15;
  std::string error;
  json stations;
  ASSERT_TRUE(linedb::StationsJson(db, settings, stations, error)) << error;
  ASSERT_EQ(stations.size(), 3u);
  struct Want {
    const char* name;
    bool online;
    long long passed, failed, busy, units;
  } want[] = {{"a", true, 30, 6, 2, 36}, {"b", true, 10, 5, 2, 15}, {"c", false, 0, 4, 0, 4}};
  for (size_t i = 0; i < 3; ++i) {
    const json& s = stations[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(s["station"], want[i].name);
    EXPECT_EQ(s["online"], want[i].online);
    EXPECT_EQ(s["today"]["passed"], want[i].passed);
    EXPECT_EQ(s["today"]["failed"], want[i].failed);
    EXPECT_EQ(s["ports_busy"], want[i].busy);
    EXPECT_EQ(s["units_per_hour"], want[i].units);
  }
  EXPECT_DOUBLE_EQ(stations[0]["today"]["yield"].get<double>(), 30.0 / 36.0);
  ASSERT_EQ(stations[0]["last_failures"].size(), 5u);
  EXPECT_EQ(stations[0]["last_failures"][0]["code_name"], "FS_OUT_OF_RESERVE");
  EXPECT_EQ(stations[0]["last_failures"][0]["code_text"], "text of FS_OUT_OF_RESERVE");
  EXPECT_EQ(stations[0]["last_failures"][0]["cause_class"], "phone");
  EXPECT_EQ(stations[0]["last_failures"][0]["remedy"], "remedy of FS_OUT_OF_RESERVE");
  EXPECT_TRUE(stations[0]["last_failures"][0]["cause_detail"].get<std::string>().rfind("detail ", 0) == 0);
  EXPECT_EQ(stations[0]["last_failures"][0]["retire"], false);
  EXPECT_TRUE(stations[0]["last_failures"][0]["flag"].is_null());

  json totals;
  ASSERT_TRUE(linedb::TotalsJson(db, settings, totals, error)) << error;
  EXPECT_EQ(totals["stations"], 3);
  EXPECT_EQ(totals["online"], 2);
  EXPECT_EQ(totals["today"]["passed"], 40);
  EXPECT_EQ(totals["today"]["failed"], 15);
  EXPECT_EQ(totals["units_per_hour"], 55);

  json hours;
  ASSERT_TRUE(linedb::YieldJson(db, 24, hours, error)) << error;
  ASSERT_EQ(hours.size(), 24u);
  long long passed = 0, failed = 0;
  for (const json& h : hours) {
    passed += h["passed"].get<long long>();
    failed += h["failed"].get<long long>();
  }
  EXPECT_EQ(passed, 40);
  EXPECT_EQ(failed, 15);

  json pareto;
  ASSERT_TRUE(linedb::ParetoJson(db, 24, 10, pareto, error)) << error;
  ASSERT_EQ(pareto.size(), 3u);
  EXPECT_EQ(pareto[0]["code"], 3055);
  EXPECT_EQ(pareto[0]["failures"], 8);
  EXPECT_EQ(pareto[0]["code_text"], "text of FS_OUT_OF_RESERVE");
  EXPECT_EQ(pareto[1]["code"], 2004);
  EXPECT_TRUE(pareto[2]["code"].is_null());
  EXPECT_EQ(pareto[2]["label"], "download-failed");
  EXPECT_DOUBLE_EQ(pareto[0]["share"].get<double>(), 8.0 / 15);
  EXPECT_DOUBLE_EQ(pareto[1]["cumulative"].get<double>(), 12.0 / 15);
  EXPECT_DOUBLE_EQ(pareto[2]["cumulative"].get<double>(), 1.0);
  EXPECT_EQ(pareto[0]["cause_class"], "phone");
  EXPECT_EQ(pareto[1]["cause_class"], "line");
  EXPECT_EQ(pareto[2]["cause_class"], "unknown");

  // By class: the phones' 8, the line's 4, the 3 the library could not name.
  json byClass;
  ASSERT_TRUE(linedb::ParetoByClassJson(db, 24, byClass, error)) << error;
  ASSERT_EQ(byClass.size(), 3u) << byClass.dump();
  EXPECT_EQ(byClass[0]["cause_class"], "phone");
  EXPECT_EQ(byClass[0]["failures"], 8);
  EXPECT_EQ(byClass[1]["cause_class"], "line");
  EXPECT_EQ(byClass[1]["failures"], 4);
  EXPECT_EQ(byClass[2]["cause_class"], "unknown");
  EXPECT_EQ(byClass[2]["failures"], 3);
  EXPECT_DOUBLE_EQ(byClass[2]["share"].get<double>(), 3.0 / 15);
  EXPECT_DOUBLE_EQ(byClass[2]["cumulative"].get<double>(), 1.0);
  // The shares are of every failure in the window, not of the entries shown.
  json top;
  ASSERT_TRUE(linedb::ParetoJson(db, 24, 1, top, error)) << error;
  ASSERT_EQ(top.size(), 1u);
  EXPECT_DOUBLE_EQ(top[0]["cumulative"].get<double>(), 8.0 / 15);

  json one;
  ASSERT_TRUE(linedb::StationJson(db, settings, "a", 10, one, error)) << error;
  EXPECT_EQ(one["ports"].size(), 3u);
  EXPECT_EQ(one["recent"].size(), 10u);
  EXPECT_TRUE(one["recent"][0].contains("unit_id"));
  for (const json& p : one["recent"]) {
    if (p["result"] == "failed") {
      EXPECT_EQ(p["cause_class"], "phone") << p.dump();
    }
    EXPECT_TRUE(p.contains("remedy") && p.contains("cause_detail") && p.contains("flag") && p.contains("retire"));
  }
  EXPECT_TRUE(stations[0]["last_failures"][0].contains("unit_id"));
  ASSERT_TRUE(linedb::StationJson(db, settings, "nobody'; DROP TABLE phones; --", 10, one, error)) << error;
  EXPECT_TRUE(one.is_null());
}

// A station that stopped cleanly (its last heartbeat says so) is STOPPED, with
// no port busy, however recent or old that heartbeat; one whose heartbeats
// just ended is online until they are older than the bound, then OFFLINE.
TEST_F(FleetTest, StoppedIsToldFromOffline) {
  const std::string busy = R"({"port": 1, "state": "working"}, {"port": 2, "state": "resetting"})";
  Sql("INSERT INTO stations (station, address, heartbeat_at, library_version, state) VALUES "
      "('stopped-now', 's.local', now(), '0.1.0', '{\"run\": \"stopped\", \"ports\": [" +
      busy +
      "]}'), "
      "('stopped-long-ago', 's.local', now() - interval '2 days', '0.1.0', '{\"run\": \"stopped\"}'), "
      "('finished', 'f.local', now(), '0.1.0', '{\"run\": \"finished\", \"ports\": [" +
      busy +
      "]}'), "
      "('silent', 'x.local', now() - interval '2 minutes', '0.1.0', '{\"ports\": [" +
      busy + "]}')");
  linedb::FleetSettings settings;
  settings.offlineAfterS = 15;
  std::string error;
  json stations;
  ASSERT_TRUE(linedb::StationsJson(db, settings, stations, error)) << error;
  struct Want {
    const char* name;
    const char* state;
    bool online;
    long long busy;
  } want[] = {{"finished", "online", true, 2},
              {"silent", "offline", false, 2},
              {"stopped-long-ago", "stopped", false, 0},
              {"stopped-now", "stopped", false, 0}};
  ASSERT_EQ(stations.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(stations[i]["station"], want[i].name);
    EXPECT_EQ(stations[i]["state"], want[i].state);
    EXPECT_EQ(stations[i]["online"], want[i].online);
    EXPECT_EQ(stations[i]["ports_busy"], want[i].busy);
  }
  json totals;
  ASSERT_TRUE(linedb::TotalsJson(db, settings, totals, error)) << error;
  EXPECT_EQ(totals["stations"], 4);
  EXPECT_EQ(totals["online"], 1);
}

}  // namespace
}  // namespace linetest
