// The fleet views against a real PostgreSQL server: known rows give the
// expected counters, yields and Pareto.
#include <gtest/gtest.h>

#include "line/line_fixture.h"
#include "tools/line/fleet.h"
#include "tools/line/schema.h"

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
    ASSERT_TRUE(line::Migrate(db, error)) << error;
  }
  void Sql(const std::string& sql) {
    std::string error;
    ASSERT_TRUE(db.Run(sql, {}, error)) << error << "\n" << sql;
  }
  line::Connection db;
};

TEST_F(FleetTest, ViewsCountWhatTheLineHolds) {
  // A moment that is both today (UTC) and within the last hour.
  const std::string recent = "greatest(date_trunc('day', now(), 'UTC'), now() - interval '20 minutes')";
  auto phones = [&](const char* station, int n, const char* result, const char* code, const char* name,
                    const char* when) {
    Sql("INSERT INTO phones (record_id, station, port, phone, started_at, ended_at, duration_s, result, code, "
        "code_name, code_text, failure) SELECT gen_random_uuid(), '" + std::string(station) + "', 1 + g % 16, g, " +
        when + ", " + when + ", 30, '" + result + "', " + code + ", " + name + ", " +
        (std::string(name) == "NULL" ? "NULL" : "'text of ' || " + std::string(name)) +
        ", 'download-failed' FROM generate_series(1, " + std::to_string(n) + ") g");
  };
  phones("a", 30, "passed", "0", "NULL", recent.c_str());
  phones("a", 6, "failed", "3055", "'kOutOfReservedBlocks'", recent.c_str());
  phones("b", 10, "passed", "0", "NULL", recent.c_str());
  phones("b", 2, "failed", "3055", "'kOutOfReservedBlocks'", recent.c_str());
  phones("b", 3, "failed", "NULL", "NULL", recent.c_str());  // the library could not say
  phones("c", 4, "failed", "2004", "'kBootRomNoAnswer'", recent.c_str());
  phones("c", 50, "passed", "0", "NULL", "now() - interval '3 days'");  // neither today nor in the last day
  const std::string ports =
      R"('{"ports": [{"port": 1, "state": "working"}, {"port": 2, "state": "resetting"}, {"port": 3, "state": "idle"}],
           "line_db": {"state": "connected", "waiting": 0, "text": "line database: all records shipped"}}')";
  Sql("INSERT INTO stations (station, address, heartbeat_at, library_version, state) VALUES "
      "('a', 'a.local', now(), '0.1.0', " + ports + "), ('b', 'b.local', now() - interval '5 seconds', '0.1.0', " +
      ports + "), ('c', 'c.local', now() - interval '2 minutes', '0.1.0', '{}')");

  line::FleetSettings settings;
  settings.offlineAfterS = 15;
  std::string error;
  json stations;
  ASSERT_TRUE(line::StationsJson(db, settings, stations, error)) << error;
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
  EXPECT_EQ(stations[0]["last_failures"][0]["code_name"], "kOutOfReservedBlocks");
  EXPECT_EQ(stations[0]["last_failures"][0]["code_text"], "text of kOutOfReservedBlocks");

  json totals;
  ASSERT_TRUE(line::TotalsJson(db, settings, totals, error)) << error;
  EXPECT_EQ(totals["stations"], 3);
  EXPECT_EQ(totals["online"], 2);
  EXPECT_EQ(totals["today"]["passed"], 40);
  EXPECT_EQ(totals["today"]["failed"], 15);
  EXPECT_EQ(totals["units_per_hour"], 55);

  json hours;
  ASSERT_TRUE(line::YieldJson(db, 24, hours, error)) << error;
  ASSERT_EQ(hours.size(), 24u);
  long long passed = 0, failed = 0;
  for (const json& h : hours) {
    passed += h["passed"].get<long long>();
    failed += h["failed"].get<long long>();
  }
  EXPECT_EQ(passed, 40);
  EXPECT_EQ(failed, 15);

  json pareto;
  ASSERT_TRUE(line::ParetoJson(db, 24, 10, pareto, error)) << error;
  ASSERT_EQ(pareto.size(), 3u);
  EXPECT_EQ(pareto[0]["code"], 3055);
  EXPECT_EQ(pareto[0]["failures"], 8);
  EXPECT_EQ(pareto[0]["code_text"], "text of kOutOfReservedBlocks");
  EXPECT_EQ(pareto[1]["code"], 2004);
  EXPECT_TRUE(pareto[2]["code"].is_null());
  EXPECT_EQ(pareto[2]["label"], "download-failed");
  EXPECT_DOUBLE_EQ(pareto[2]["cumulative"].get<double>(), 1.0);

  json one;
  ASSERT_TRUE(line::StationJson(db, settings, "a", 10, one, error)) << error;
  EXPECT_EQ(one["ports"].size(), 3u);
  EXPECT_EQ(one["recent"].size(), 10u);
  ASSERT_TRUE(line::StationJson(db, settings, "nobody'; DROP TABLE phones; --", 10, one, error)) << error;
  EXPECT_TRUE(one.is_null());
}

}  // namespace
}  // namespace linetest
