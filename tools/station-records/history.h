// zkm-station history: yields, durations, failure Pareto and packages from a
// station database, as a table, CSV or JSON.
#pragma once
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

namespace records {

struct HistoryQuery {
  std::string since;    // ISO UTC lower bound of ended_at; empty = all
  std::string station;  // empty = every station in the file
  bool perHour = false; // yield per hour instead of per day
};

// "2026-12-18", "2026-12-18T06:00", "2026-12-18T06:00:00Z" or a span back
// from now: "90m", "12h", "7d". False with a reason naming the text.
bool ParseSince(const std::string& text, std::chrono::system_clock::time_point now, std::string& iso,
                std::string& error);

// Reads the database (read-only) and builds the report as JSON.
bool BuildHistory(const std::string& dbPath, const HistoryQuery& query, nlohmann::json& report, std::string& error);

// The same report for a terminal and as CSV (sections one after another,
// every row starting with its section's name).
std::string HistoryTable(const nlohmann::json& report);
std::string HistoryCsv(const nlohmann::json& report);

// Linear interpolation between the closest ranks of sorted values; p in 0..100.
double Percentile(const std::vector<double>& sorted, double p);

}  // namespace records
