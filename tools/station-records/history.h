// zkm-station history: yields, durations, failure Pareto and packages from a
// station database, as a table, CSV or JSON.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace records {

struct HistoryQuery {
  std::string since;        // ISO UTC lower bound of ended_at (inclusive); empty = all
  std::string until;        // ISO UTC upper bound of ended_at (exclusive); empty = all
  std::string station;      // empty = every station in the file
  std::string package;      // SHA-256 of the package, or the first 6 or more of its hex digits; empty = every package
  bool perHour = false;     // yield per hour instead of per day
  std::vector<int> shifts;  // yield per shift: each shift's local start, minutes after midnight, ascending
  std::string tz;           // the zone of days, hours, shifts and shown times: "" or "UTC", "local", "Europe/Berlin"
  std::vector<int> ports;   // the station's ports: each is listed, with no phones too
  std::string unit;         // --unit: that unit's attempts instead of the summary
  bool rowsOnly = false;    // read every row even where the file keeps roll-ups (the benchmark's "before")
};
// "2026-12-18", "2026-12-18T06:00", "2026-12-18T06:00:00Z" or a span back
// from now: "90m", "12h", "7d". False with a reason naming the text.
bool ParseSince(const std::string& text, std::chrono::system_clock::time_point now, std::string& iso,
                std::string& error);

// Reads the database (read-only) and builds the report as JSON. A file whose
// schema keeps roll-ups is read from them, and from its rows only for the
// edges of the window and a bucket that a period boundary cuts; an older file
// from its rows. False, with the reason, for a file that cannot be read or
// a --package prefix that names more than one package. When the chosen rows
// hold no phone, report["empty"] says why (an unknown station, an unknown
// package, an empty window); else it is null.
bool BuildHistory(const std::string& dbPath, const HistoryQuery& query, nlohmann::json& report, std::string& error);

// The same report for a terminal and as CSV (sections one after another,
// every row starting with its section's name).
std::string HistoryTable(const nlohmann::json& report);
std::string HistoryCsv(const nlohmann::json& report);

// Every attempt of query.unit (oldest first) with its time, station, port,
// package SHA-256, result, code and cause; the same three forms.
bool BuildUnitHistory(const std::string& dbPath, const HistoryQuery& query, nlohmann::json& report, std::string& error);
std::string UnitHistoryTable(const nlohmann::json& report);
std::string UnitHistoryCsv(const nlohmann::json& report);

// history records: every chosen row (the window, station, package and unit
// of the query), every column of the phone record, oldest first, streamed to
// `out` as CSV (a header line, then a line per row) or as a JSON array (an
// object per line). `rows` counts them. False with the reason when the file
// cannot be read.
bool ExportRecords(const std::string& dbPath, const HistoryQuery& query, bool asJson, std::FILE* out, int64_t& rows,
                   std::string& error);
// Why the query chooses no phone (an unknown station, an unknown package, an empty window).
std::string NoPhonesReason(const std::string& dbPath, const HistoryQuery& query);

// Linear interpolation between the closest ranks of sorted values; p in 0..100.
double Percentile(const std::vector<double>& sorted, double p);

}  // namespace records
