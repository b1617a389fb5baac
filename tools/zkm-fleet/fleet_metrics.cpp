/*
 * Produces the answer to one scrape: Snapshot reads the line's totals and the station rows in a
 * single transaction, Declare announces the metrics, and FleetMetricsText adds the samples. Build
 * information and the database's state are written either way; everything else appears only after
 * the whole snapshot has succeeded, so a failed scrape carries no partial figures. The station
 * samples are picked by column position, which ties the last loop to the order of the SELECT list.
 */
#include "tools/zkm-fleet/fleet_metrics.h"

#include <nlohmann/json.hpp>

#include "tools/common/tool_version.h"
#include "tools/web/prometheus.h"

namespace fleet {

namespace {

using nlohmann::json;
using zkmweb::PrometheusText;

// Today (UTC) from the hourly roll-ups, the last hour from the phones'
// (station, ended_at) index, the ports and the records waiting from the
// station's last heartbeat (which says "run": "stopped" when the station
// stopped cleanly: then it is not online and no port is busy).
constexpr char kStationsSql[] =
    "SELECT s.station, extract(epoch FROM now() - s.heartbeat_at)::float8, coalesce(t.passed, 0), "
    "coalesce(t.failed, 0), u.units, "
    "(SELECT count(*) FROM jsonb_array_elements(CASE WHEN jsonb_typeof(s.state->'ports') = 'array' "
    "   THEN s.state->'ports' ELSE '[]'::jsonb END) e WHERE e->>'state' IN ('working', 'resetting')), "
    "CASE WHEN jsonb_typeof(s.state->'ports') = 'array' THEN jsonb_array_length(s.state->'ports') ELSE 0 END, "
    "CASE WHEN jsonb_typeof(s.state->'line_db'->'waiting') = 'number' "
    "   THEN (s.state->'line_db'->>'waiting')::float8 END, "
    "coalesce(s.state->>'run' = 'stopped', false) "
    "FROM stations s "
    "LEFT JOIN (SELECT station, sum(passed) AS passed, sum(failed) AS failed FROM phone_hours "
    "           WHERE hour >= date_trunc('day', now(), 'UTC') GROUP BY station) t ON t.station = s.station "
    "CROSS JOIN LATERAL (SELECT count(*) AS units FROM phones p "
    "                    WHERE p.station = s.station AND p.ended_at > now() - interval '1 hour') u "
    "ORDER BY s.station LIMIT $1::integer";

// Called only once the snapshot has succeeded, so without a database these metrics are absent
// altogether and not announced without samples. The names must match those used in the Add calls
// below.
void Declare(PrometheusText& out) {
  out.Gauge("zkm_fleet_stations", "Stations that ever sent a heartbeat to the line database.");
  out.Gauge("zkm_fleet_stations_online",
            "Stations whose last heartbeat is recent enough to count as online and did not say they stopped.");
  out.Gauge("zkm_fleet_phones_today", "Phones the line ended today (UTC), by result.");
  out.Gauge("zkm_fleet_units_per_hour", "Phones the line ended in the last hour.");
  out.Gauge("zkm_fleet_station_online",
            "1 while the station's last heartbeat is recent enough and did not say it stopped, else 0.");
  out.Gauge("zkm_fleet_station_stopped", "1 when the station's last heartbeat said it stopped cleanly, else 0.");
  out.Gauge("zkm_fleet_station_heartbeat_age_seconds", "Seconds since the station's last heartbeat.");
  out.Gauge("zkm_fleet_station_phones_today", "Phones the station ended today (UTC), by result.");
  out.Gauge("zkm_fleet_station_units_per_hour", "Phones the station ended in the last hour.");
  out.Gauge("zkm_fleet_station_ports", "Ports in the station's last heartbeat.");
  out.Gauge("zkm_fleet_station_ports_busy", "Ports with a phone on them (working or resetting) at the last heartbeat.");
  out.Gauge("zkm_fleet_station_records_waiting",
            "Records the station had not yet shipped to the line database at its last heartbeat.");
}

// Both views in one read-only snapshot, so the line's totals and the
// stations' rows are counted at the same moment.
bool Snapshot(linedb::Connection& db, const linedb::FleetSettings& settings, json& totals, linedb::Result& stations,
              std::string& error) {
  // In PostgreSQL, REPEATABLE READ lets every statement of the transaction see the same data, and
  // now() stays at the transaction's start. Under the default level a phone that ended between the
  // two queries could count in a station's row but not in the totals.
  if (!db.Run("BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY", {}, error)) return false;
  // The second query is skipped when the first fails. Its limit travels as text and is cast by
  // $1::integer in the SQL; the totals come from a query of their own and are not cut by it.
  const bool ok = linedb::TotalsJson(db, settings, totals, error) &&
                  db.Run(kStationsSql, {std::to_string(kMetricsMaxStations)}, error, &stations);
  std::string ignored;
  if (!ok) {
    // Ends the failed transaction so that the session can be used again. It is pointless on a lost
    // connection, and its own message goes to `ignored` to leave the first error in place.
    if (db.Connected()) db.Run("ROLLBACK", {}, ignored);
    return false;
  }
  return db.Run("COMMIT", {}, error);
}

}  // namespace

// Borrows the session; returning it remains the caller's task.
std::string FleetMetricsText(linedb::Connection* db, const linedb::FleetSettings& settings) {
  PrometheusText out;
  out.Gauge("zkm_fleet_build_info", "Always 1: the fleet page's version.");
  out.Add("zkm_fleet_build_info", {{"version", zkmtool::ProjectVersion()}, {"revision", zkmtool::GitRevision()}}, 1);
  out.Gauge("zkm_fleet_database_up", "1 when the line database answered this scrape's queries, else 0.");

  json totals;
  linedb::Result r;
  std::string error;
  // The null test comes first, so the session is dereferenced only when there is one. A failed
  // query and a missing session lead to the same answer.
  if (db == nullptr || !Snapshot(*db, settings, totals, r, error)) {
    out.Add("zkm_fleet_database_up", 0);
    return out.Text();
  }
  out.Add("zkm_fleet_database_up", 1);
  Declare(out);
  const json& today = totals["today"];
  out.Add("zkm_fleet_stations", totals["stations"].get<double>());
  out.Add("zkm_fleet_stations_online", totals["online"].get<double>());
  out.Add("zkm_fleet_phones_today", {{"result", "passed"}}, today["passed"].get<double>());
  out.Add("zkm_fleet_phones_today", {{"result", "failed"}}, today["failed"].get<double>());
  out.Add("zkm_fleet_units_per_hour", totals["units_per_hour"].get<double>());
  // Columns of kStationsSql: 0 station, 1 heartbeat age, 2 passed, 3 failed, 4 units in the last
  // hour, 5 busy ports, 6 ports, 7 records waiting, 8 stopped. A column inserted into the SELECT
  // shifts all that follow it.
  for (int i = 0; i < r.Rows(); ++i) {
    const zkmweb::MetricLabels station = {{"station", r.Text(i, 0)}};
    // Works on a copy of the station label, so the "passed" and "failed" series both start from
    // the same base.
    auto with = [&](const char* name, const char* value) {
      zkmweb::MetricLabels labels = station;
      labels.emplace_back(name, value);
      return labels;
    };
    const double age = r.Real(i, 1);
    // PostgreSQL's text format gives a boolean as "t" or "f"; the query's coalesce turns a
    // heartbeat without "run" into false.
    const bool stopped = r.Text(i, 8) == "t";
    // The limit itself still counts as online: with 60 seconds allowed, an age of 60 gives 1 and
    // 61 gives 0. A station that said it stopped gives 0 at any age.
    out.Add("zkm_fleet_station_online", station, !stopped && age <= settings.offlineAfterS ? 1 : 0);
    out.Add("zkm_fleet_station_stopped", station, stopped ? 1 : 0);
    out.Add("zkm_fleet_station_heartbeat_age_seconds", station, age);
    out.Add("zkm_fleet_station_phones_today", with("result", "passed"), static_cast<double>(r.Int(i, 2)));
    out.Add("zkm_fleet_station_phones_today", with("result", "failed"), static_cast<double>(r.Int(i, 3)));
    out.Add("zkm_fleet_station_units_per_hour", station, static_cast<double>(r.Int(i, 4)));
    // The last heartbeat may still list ports as working, so the count is forced to 0 for a
    // stopped station; the number of ports is reported as it was.
    out.Add("zkm_fleet_station_ports_busy", station, stopped ? 0.0 : static_cast<double>(r.Int(i, 5)));
    out.Add("zkm_fleet_station_ports", station, static_cast<double>(r.Int(i, 6)));
    // Null when the heartbeat held no numeric count. Leaving the sample out avoids reporting 0,
    // which would claim that nothing is waiting.
    if (!r.Null(i, 7)) out.Add("zkm_fleet_station_records_waiting", station, r.Real(i, 7));
  }
  return out.Text();
}

}  // namespace fleet
