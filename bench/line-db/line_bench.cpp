// The line database at the size of a busy line: a million phone records and
// two hundred stations' heartbeats in a real PostgreSQL server. Times each of
// the fleet page's queries (one unit's attempts among them) and one station
// shipping a thousand queued records.
//
//   bench_line_db [records]     (default 1000000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "line-db/station_store.h"
#include "support/pg_server.h"
#include "support/temp_dir.h"
#include "tools/line-db/fleet.h"
#include "tools/line-db/pg.h"
#include "tools/line-db/schema.h"
#include "tools/line-db/shipper.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The SQL in main has this number written out (g % 200, generate_series(0, 199)), so a change here
// has to be made there too.
constexpr int kStations = 200;
// An odd count, so the median is a real run: the 13th of 25 after sorting.
constexpr int kRuns = 25;
constexpr int kQueued = 1000;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_line_db: %s\n", what.c_str());
  std::exit(1);
}

void Sql(linedb::Connection& db, const std::string& sql) {
  std::string error;
  if (!db.Script(sql, error)) Die(error + "\n" + sql);
}

// Median and worst of kRuns runs of one view.
void Time(const char* name, const std::function<bool(std::string&)>& view) {
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    std::string error;
    const auto t0 = Clock::now();
    if (!view(error)) Die(std::string(name) + ": " + error);
    ms.push_back(Ms(Clock::now() - t0));
  }
  std::sort(ms.begin(), ms.end());
  // Three verdicts: the worst run meets the goal, only the median does, or neither. They are
  // printed and do not touch the exit status.
  std::printf("  %-28s median %7.2f ms   worst %7.2f ms   %s\n", name, ms[ms.size() / 2], ms.back(),
              ms.back() < 100           ? "(goal < 100 ms: met)"
              : ms[ms.size() / 2] < 100 ? "(median meets < 100 ms)"
                                        : "(goal < 100 ms: MISSED)");
}

}  // namespace

int main(int argc, char** argv) {
  const long long records = argc > 1 ? std::atoll(argv[1]) : 1000000;
  if (records < 1 || records > 100000000) Die("records: 1..100000000");
  if (!zkmtest::PgServerAvailable()) Die("PostgreSQL 15 is not installed (scripts/ensure-deps.sh)");
  // Declared before the connection, so it is destroyed after it: the client closes while the
  // server object still exists.
  zkmtest::PgServer server;
  std::string error;
  if (!server.Start(error)) Die(error);
  linedb::Connection db;
  // The schema is migrated only once the connection is open; either failure leaves its reason in
  // error.
  if (!db.Open(server.Target(), std::chrono::seconds(10), nullptr, error) || !linedb::Migrate(db, error)) Die(error);

  // A million phones over the last 24 hours from 200 stations of 16 ports:
  // about one in twelve fails, with six codes of differing frequency.
  std::printf("loading %lld phone records and %d stations' heartbeats...\n", records, kStations);
  const auto load0 = Clock::now();
  const long long chunk = 100000;
  // Inserts at most 100000 rows per statement, with the last range clipped: 250000 records go in
  // as 1 to 100000, 100001 to 200000 and 200001 to 250000.
  for (long long from = 1; from <= records; from += chunk) {
    const long long to = std::min(records, from + chunk - 1);
    // Every varying column follows from g by integer arithmetic. Row 48000 belongs to station-000,
    // port 1, phone 16; it divides by 12, so it failed, with code 3050 + 4000 % 6 = 3054. Row
    // 48001 leaves 1 and takes the serial SN-48000 too, which gives that unit two attempts. The
    // end times spread evenly over 24 hours, 86.4 ms apart for a million rows; without the cast to
    // float8 the division would give 0 for all rows but the last.
    Sql(db,
        "INSERT INTO phones (record_id, station, port, phone, started_at, ended_at, duration_s, result, code, "
        "code_name, code_text, stage, stage_times, failure, package_path, package_sha256, library_path, "
        "library_version, unit_id) "
        "SELECT gen_random_uuid(), 'station-' || lpad((g % 200)::text, 3, '0'), 1 + (g / 200) % 16, g / 3200 + 1, "
        "t - interval '60 seconds', t, 55 + (g % 13), CASE WHEN g % 12 = 0 THEN 'failed' ELSE 'passed' END, "
        "CASE WHEN g % 12 = 0 THEN 3050 + (g / 12) % 6 ELSE 0 END, "
        "CASE WHEN g % 12 = 0 THEN 'CODE_' || (3050 + (g / 12) % 6) END, "
        "CASE WHEN g % 12 = 0 THEN 'what code ' || (3050 + (g / 12) % 6) || ' means' END, "
        "CASE WHEN g % 12 = 0 THEN 'FS image 1' END, '{\"boot_rom\": 1.5, \"fs1\": 30}', "
        "CASE WHEN g % 12 = 0 THEN 'download-failed' END, '/srv/fw.pkg', 'ab12', '/opt/libzkm410.so', '0.1.0', "
        "'SN-' || CASE WHEN g % 12 = 1 THEN g - 1 ELSE g END "  // the phone after a failure retests its unit
        "FROM generate_series(" +
            std::to_string(from) + ", " + std::to_string(to) +
            ") g, "
            "LATERAL (SELECT now() - (g::float8 / " +
            std::to_string(records) + ") * interval '24 hours' AS t) x");
  }
  // An SQL expression, spliced into the INSERT below: sixteen ports per station, of which 4, 8, 12
  // and 16 are resetting.
  const std::string ports =
      "(SELECT jsonb_agg(jsonb_build_object('port', p, 'state', CASE WHEN p % 4 = 0 THEN 'resetting' ELSE 'working' "
      "END, 'stage', 'FS image 1', 'progress', 40, 'phone', 12, 'passes', 11, 'failures', 1)) "
      "FROM generate_series(1, 16) p)";
  // Heartbeat ages run from 0 to 29 seconds, so the stations do not all look equally fresh.
  Sql(db,
      "INSERT INTO stations (station, address, started_at, heartbeat_at, library_path, library_version, "
      "package_path, package_sha256, state) SELECT 'station-' || lpad(s::text, 3, '0'), 'st' || s || '.line', "
      "now() - interval '8 hours', now() - (s % 30) * interval '1 second', '/opt/libzkm410.so', '0.1.0', "
      "'/srv/fw.pkg', 'ab12', jsonb_build_object('ports', " +
          ports + ") FROM generate_series(0, 199) s");
  const double loadMs = Ms(Clock::now() - load0);
  // PostgreSQL does not allow VACUUM inside a transaction block, so it is sent on its own. The
  // load time was taken before it and does not include it.
  Sql(db, "VACUUM ANALYZE");
  std::printf("  loaded in %.1f s (hourly roll-ups built by the insert trigger)\n", loadMs / 1000);

  // One heartbeat round of all 200 stations, as they write it.
  {
    const auto t0 = Clock::now();
    for (int s = 0; s < kStations; ++s) {
      char name[32];
      // Has to match the zero-padded names that lpad made in the INSERT, station-007 for 7; an
      // UPDATE with another form would change no row and still succeed.
      std::snprintf(name, sizeof name, "station-%03d", s);
      if (!db.Run("UPDATE stations SET heartbeat_at = now(), state = state WHERE station = $1", {std::string(name)},
                  error))
        Die(error);
    }
    std::printf("  200 heartbeats (one connection, one after another): %.1f ms\n", Ms(Clock::now() - t0));
  }

  std::printf("fleet page queries (%d runs each):\n", kRuns);
  linedb::FleetSettings settings;
  json out;
  Time("line totals", [&](std::string& e) { return linedb::TotalsJson(db, settings, out, e); });
  Time("yield per hour (24 h)", [&](std::string& e) { return linedb::YieldJson(db, 24, out, e); });
  Time("failure Pareto (24 h)", [&](std::string& e) { return linedb::ParetoJson(db, 24, 10, out, e); });
  Time("station list (200)", [&](std::string& e) { return linedb::StationsJson(db, settings, out, e); });
  Time("one station's ports",
       [&](std::string& e) { return linedb::StationJson(db, settings, "station-042", 50, out, e); });
  Time("one unit's attempts", [&](std::string& e) { return linedb::UnitJson(db, "SN-48000", out, e); });
  // Makes sure the query timed above had a unit to find. Row 48000 creates it, so a run with fewer
  // records than that ends here.
  if (!linedb::UnitJson(db, "SN-48000", out, error) || out.is_null()) Die("unit SN-48000 not found: " + error);
  std::printf("  (unit SN-48000: %d attempts)\n", out["count"].get<int>());
  if (!linedb::StationsJson(db, settings, out, error)) Die(error);
  long long today = 0;
  for (const json& s : out) today += s["today"]["phones"].get<long long>();
  std::printf("  (station list: %zu stations, %lld phones today, station-000 %lld units/h)\n", out.size(), today,
              out[0]["units_per_hour"].get<long long>());

  // One station ships a thousand records queued while the line was away.
  zkmtest::TempDir dir("zkm-line-bench");
  linetest::StationStore store(dir.File("station.db"));
  std::mt19937_64 rng(1);
  // Spreads the records over ports 1 to 16 with phone numbers counting up from 1; the last, i =
  // 999, is phone 63 on port 8. The generator has a fixed seed.
  for (int i = 0; i < kQueued; ++i) store.Add(linetest::SeededPhone(rng, "bench-station", 1 + i % 16, 1 + i / 16));
  linedb::ShipperSettings s;
  s.target = server.Target();
  s.stationDb = store.Path();
  s.station = "bench-station";
  linedb::Shipper shipper(s);
  // Taken before Start, so connecting to the server is part of the figure.
  const auto ship0 = Clock::now();
  shipper.Start();
  // Shipping goes on in the background while this loop watches the station's own file. The outbox
  // reaching zero marks the end, and the time limit keeps a stalled shipper from hanging the run.
  while (store.Count("SELECT count(*) FROM outbox") > 0) {
    if (Clock::now() - ship0 > std::chrono::seconds(60)) Die("the queued records did not ship within 60 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Read before Stop, so the shutdown is not counted.
  const double shipMs = Ms(Clock::now() - ship0);
  shipper.Stop();
  std::printf("shipping:\n  %d queued records, connect to outbox empty: %.1f ms %s\n", kQueued, shipMs,
              shipMs < 1000 ? "(goal < 1 s: met)" : "(goal < 1 s: MISSED)");
  // Missed goals still end with 0; only Die gives a failing status.
  return 0;
}
