// The fleet page's views of the line database, as JSON: the station list,
// the line's totals, yield per hour and the failure Pareto. Every view reads
// the hourly roll-ups or an index range, never every phone.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

#include "tools/line-db/pg.h"

namespace linedb {

struct FleetSettings {
  double offlineAfterS = 15;  // a station whose last heartbeat is older is offline
  int lastFailures = 5;       // failures listed per station
};

// Each returns false with error set when the database failed.
bool StationsJson(Connection& db, const FleetSettings& settings, nlohmann::json& out, std::string& error);
// One station with its ports (from its heartbeat) and its latest phones; out
// is null when there is no such station.
bool StationJson(Connection& db, const FleetSettings& settings, const std::string& station, int recent,
                 nlohmann::json& out, std::string& error);
bool TotalsJson(Connection& db, const FleetSettings& settings, nlohmann::json& out, std::string& error);
// The last `hours` whole hours up to the current one, oldest first, empty hours included.
bool YieldJson(Connection& db, int hours, nlohmann::json& out, std::string& error);
// Failures of the last `hours` by code across the line, most frequent first.
bool ParetoJson(Connection& db, int hours, int limit, nlohmann::json& out, std::string& error);
// The failures of the last hours by cause class (line, phone, package,
// station, unknown), most first: [{cause_class, failures, share, cumulative}].
bool ParetoByClassJson(Connection& db, int hours, nlohmann::json& out, std::string& error);

// Every attempt of one unit across the line, oldest first (at most
// kUnitAttemptsMax), with the package, station, port, result and cause of
// each; out is null when the line has no record of the unit.
constexpr int kUnitAttemptsMax = 1000;
bool UnitJson(Connection& db, const std::string& unit, nlohmann::json& out, std::string& error);

}  // namespace linedb
