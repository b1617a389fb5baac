// The fleet page's /metrics against a real PostgreSQL server: stations
// shipping into the line database show with the database's own counts, a
// station that stops goes offline, and a database that goes away is what
// zkm_fleet_database_up says until it is back.
#include <gtest/gtest.h>

#include "line-db/line_fixture.h"
#include "line-db/test_station.h"
#include "metrics/exposition.h"
#include "support/loopback.h"
#include "support/temp_dir.h"
#include "tools/line-db/schema.h"
#include "tools/zkm-fleet/fleet_server.h"
#include "web/http_client.h"

namespace linetest {
namespace {

using namespace std::chrono_literals;
using metricstest::Exposition;

class FleetMetricsTest : public LineTest {
 protected:
  Exposition Scrape() {
    const webtest::Reply r = webtest::Request(zkmtest::TestLoopback(), fleet->Port(), "GET", "/metrics");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    last = r.body;
    Exposition e = metricstest::ParseExposition(r.body);
    EXPECT_EQ(e.error, "") << r.body;
    return e;
  }
  void StartFleet(double offlineAfterS) {
    fleet::ServerSettings s;
    s.target = server.Target();
    s.address = zkmtest::TestLoopback();
    s.port = 0;
    s.views.offlineAfterS = offlineAfterS;
    fleet = std::make_unique<fleet::FleetServer>(s);
    std::string error;
    ASSERT_TRUE(fleet->Start(error)) << error;
  }
  long long Today(const std::string& station, const std::string& result) {
    return LineCount("SELECT count(*) FROM phones WHERE station = '" + station + "' AND result = '" + result +
                     "' AND ended_at >= date_trunc('day', now(), 'UTC')");
  }

  std::unique_ptr<fleet::FleetServer> fleet;
  std::string last;
};

TEST_F(FleetMetricsTest, StationsAndLineAsTheDatabaseHoldsThem) {
  zkmtest::TempDir dir("zkm-fleet-metrics");
  Station a(dir.Path(), "station-a", server.Target());
  Station b(dir.Path(), "station-b", server.Target());
  a.RunPorts(2ms, 31, 5);
  b.RunPorts(2ms, 32, 3);
  for (Station* s : {&a, &b}) s->JoinPorts();
  for (Station* s : {&a, &b}) ASSERT_TRUE(WaitFor([s] { return s->Drained(); }, 20s)) << s->name;
  // A station whose last heartbeat is old, with a backlog it had not shipped, and a name a label must escape.
  const std::string odd = "line \"3\" \\ old";
  {
    linedb::Connection db;
    Connect(db);
    std::string error;
    ASSERT_TRUE(
        db.Run("INSERT INTO stations (station, heartbeat_at, state) VALUES ($1, now() - interval '2 minutes', "
               "'{\"ports\": [{\"port\": 1, \"state\": \"working\"}], \"line_db\": {\"waiting\": 37}}')",
               {odd}, error))
        << error;
    // One that stopped cleanly a moment ago: its last heartbeat says so, with a port it had been busy on.
    ASSERT_TRUE(
        db.Run("INSERT INTO stations (station, heartbeat_at, state) VALUES ('stopped', now(), "
               "'{\"run\": \"stopped\", \"ports\": [{\"port\": 1, \"state\": \"working\"}]}')",
               {}, error))
        << error;
  }
  StartFleet(5);

  Exposition e = Scrape();
  EXPECT_EQ(e.Sum("zkm_fleet_database_up"), 1);
  EXPECT_EQ(e.Sum("zkm_fleet_stations"), 4);
  EXPECT_EQ(e.Sum("zkm_fleet_stations_online"), 2);
  for (const char* result : {"passed", "failed"}) {
    SCOPED_TRACE(result);
    long long line = 0;
    for (const std::string station : {"station-a", "station-b"}) {
      const long long n = Today(station, result);
      EXPECT_EQ(e.Sum("zkm_fleet_station_phones_today", {{"station", station}, {"result", result}}), n) << station;
      line += n;
    }
    EXPECT_EQ(e.Sum("zkm_fleet_phones_today", {{"result", result}}), line);
  }
  EXPECT_EQ(e.Sum("zkm_fleet_station_units_per_hour", {{"station", "station-a"}}), 16 * 5);
  EXPECT_EQ(e.Sum("zkm_fleet_units_per_hour"), 16 * 5 + 16 * 3);
  EXPECT_EQ(e.Sum("zkm_fleet_station_ports", {{"station", "station-b"}}), 16);
  EXPECT_EQ(e.Sum("zkm_fleet_station_online", {{"station", "station-a"}}), 1);
  EXPECT_EQ(e.Sum("zkm_fleet_station_online", {{"station", odd}}), 0);
  EXPECT_GT(e.Sum("zkm_fleet_station_heartbeat_age_seconds", {{"station", odd}}), 100);
  EXPECT_EQ(e.Sum("zkm_fleet_station_records_waiting", {{"station", odd}}), 37);
  EXPECT_EQ(e.Sum("zkm_fleet_station_ports_busy", {{"station", odd}}), 1);
  EXPECT_EQ(e.Sum("zkm_fleet_station_online", {{"station", "stopped"}}), 0);
  EXPECT_EQ(e.Sum("zkm_fleet_station_stopped", {{"station", "stopped"}}), 1);
  EXPECT_EQ(e.Sum("zkm_fleet_station_stopped", {{"station", odd}}), 0);
  EXPECT_EQ(e.Sum("zkm_fleet_station_ports_busy", {{"station", "stopped"}}), 0);
  EXPECT_EQ(last.find(zkmtest::PgServer::Password()), std::string::npos);
  std::string lint;
  const int promtool = metricstest::PromtoolCheck(last, lint);
  if (promtool >= 0) {
    EXPECT_EQ(promtool, 0) << lint << "\n" << last;
  }

  // Station b stops: its heartbeats end and it goes offline.
  b.shipper->Stop(0ms);
  ASSERT_TRUE(WaitFor(
      [&] {
        return Scrape().Sum("zkm_fleet_station_online", {{"station", "station-b"}}) == 0;
      },
      30s))
      << last;
  EXPECT_EQ(Scrape().Sum("zkm_fleet_stations_online"), 1);

  // The database goes away: the page still answers, and says so without a station.
  std::string error;
  ASSERT_TRUE(server.Stop(error)) << error;
  e = Scrape();
  EXPECT_EQ(e.Sum("zkm_fleet_database_up"), 0) << last;
  EXPECT_TRUE(e.Find("zkm_fleet_station_online").empty()) << last;
  ASSERT_TRUE(server.Start(error)) << error;
  EXPECT_TRUE(WaitFor([&] { return Scrape().Sum("zkm_fleet_database_up") == 1; }, 30s)) << last;
  EXPECT_EQ(Scrape().Sum("zkm_fleet_stations"), 4);
}

}  // namespace
}  // namespace linetest
