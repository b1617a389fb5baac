// The fleet page's /metrics in the Prometheus text format: whether the line
// database answers, the line's totals, and per station its heartbeat, today's
// phones and the last hour's. One read-only snapshot per scrape, from the
// hourly roll-ups and index ranges; the series are bounded by the stations.
#pragma once
#include <string>

#include "tools/line-db/fleet.h"
#include "tools/line-db/pg.h"

namespace fleet {

// At most this many stations get series of their own (in name order); the
// line's totals count every station.
constexpr int kMetricsMaxStations = 1000;

// `db` is a session on the line database, or null when it could not be
// reached; then the answer says so in zkm_fleet_database_up and carries no
// station.
std::string FleetMetricsText(linedb::Connection* db, const linedb::FleetSettings& settings);

}  // namespace fleet
