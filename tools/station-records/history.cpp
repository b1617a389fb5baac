#include "tools/station-records/history.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>

#include "tools/station-records/records.h"

namespace records {

namespace {

using nlohmann::json;

constexpr int kReadWaitMs = 5000;

struct Counts {
  int phones = 0;
  int passed = 0;
  void Add(bool ok) {
    ++phones;
    if (ok) ++passed;
  }
  json Json() const {
    return {{"phones", phones},
            {"passed", passed},
            {"failed", phones - passed},
            {"yield", phones > 0 ? json(double(passed) / phones) : json(nullptr)}};
  }
};

std::string YieldText(const json& yield) {
  if (yield.is_null()) return "-";
  char text[16];
  std::snprintf(text, sizeof text, "%.1f %%", yield.get<double>() * 100);
  return text;
}

std::string Seconds(const json& value) {
  if (value.is_null()) return "-";
  char text[24];
  std::snprintf(text, sizeof text, "%.2f s", value.get<double>());
  return text;
}

std::string CsvField(const json& value) {
  std::string text;
  if (value.is_null()) return "";
  if (value.is_string()) text = value.get<std::string>();
  else if (value.is_number_float()) {
    char number[32];
    std::snprintf(number, sizeof number, "%.6g", value.get<double>());
    text = number;
  } else text = value.dump();
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const double rank = std::clamp(p, 0.0, 100.0) / 100.0 * double(sorted.size() - 1);
  const size_t low = static_cast<size_t>(std::floor(rank));
  const size_t high = std::min(low + 1, sorted.size() - 1);
  return sorted[low] + (sorted[high] - sorted[low]) * (rank - double(low));
}

bool ParseSince(const std::string& text, std::chrono::system_clock::time_point now, std::string& iso,
                std::string& error) {
  static const std::regex span(R"(([0-9]{1,6})([mhd]))");
  static const std::regex date(R"(([0-9]{4})-([0-9]{2})-([0-9]{2})(?:[T ]([0-9]{2}):([0-9]{2})(?::([0-9]{2}))?Z?)?)");
  std::smatch m;
  if (std::regex_match(text, m, span)) {
    const long n = std::stol(m[1]);
    const long unit = m[2] == "m" ? 60 : m[2] == "h" ? 3600 : 86400;
    iso = IsoUtc(now - std::chrono::seconds(n * unit));
    return true;
  }
  if (std::regex_match(text, m, date)) {
    const int month = std::stoi(m[2]);
    const int day = std::stoi(m[3]);
    const int hour = m[4].matched ? std::stoi(m[4]) : 0;
    const int minute = m[5].matched ? std::stoi(m[5]) : 0;
    const int second = m[6].matched ? std::stoi(m[6]) : 0;
    if (month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour < 24 && minute < 60 && second < 60) {
      char out[64];
      std::snprintf(out, sizeof out, "%s-%02d-%02dT%02d:%02d:%02d.000Z", m[1].str().c_str(), month, day, hour, minute,
                    second);
      iso = out;
      return true;
    }
  }
  error = "--since: not a UTC date or time (2026-12-18, 2026-12-18T06:00) nor a span (90m, 12h, 7d): \"" + text +
          "\"";
  return false;
}

// Every figure comes from an aggregate query over the chosen rows; only the
// durations of passed phones are held, for their percentiles.
bool BuildHistory(const std::string& dbPath, const HistoryQuery& query, json& report, std::string& error) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(db, sqlite3_close_v2);
  if (rc != SQLITE_OK) {
    error = "database " + dbPath + ": cannot open: " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    return false;
  }
  sqlite3_busy_timeout(db, kReadWaitMs);
  const std::string where = " FROM phones WHERE (?1 IS NULL OR ended_at >= ?1) AND (?2 IS NULL OR station = ?2)";
  const std::string counts = " count(*), coalesce(sum(result = 'passed'), 0)";
  bool ok = true;
  // Runs one query over the chosen rows, calling `row` for each result row.
  auto each = [&](const std::string& sql, const std::function<void(Statement&)>& row) {
    if (!ok) return;
    Statement s(db, sql.c_str());
    if (!s.Ok()) {
      error = "database " + dbPath + ": not a station database: " + sqlite3_errmsg(db);
      ok = false;
      return;
    }
    s.BindOptional(1, query.since);
    s.BindOptional(2, query.station);
    int step = 0;
    while ((step = s.Step()) == SQLITE_ROW) row(s);
    if (step != SQLITE_DONE) {
      error = "database " + dbPath + ": " + sqlite3_errmsg(db);
      ok = false;
    }
  };
  auto countsOf = [](Statement& s, int first) {
    Counts c;
    c.phones = s.Int(first);
    c.passed = s.Int(first + 1);
    return c.Json();
  };

  report = json::object();
  report["database"] = dbPath;
  report["since"] = query.since.empty() ? json(nullptr) : json(query.since);
  report["station"] = query.station.empty() ? json(nullptr) : json(query.station);
  each("SELECT" + counts + where, [&](Statement& s) { report["overall"] = countsOf(s, 0); });
  report["ports"] = json::array();
  each("SELECT port," + counts + where + " GROUP BY port ORDER BY port", [&](Statement& s) {
    json entry = countsOf(s, 1);
    entry["port"] = s.Int(0);
    report["ports"].push_back(entry);
  });
  // "2026-12-18T19:20:01.123Z": the day is the first 10 characters, the hour the first 13.
  const std::string period = query.perHour ? "substr(ended_at, 1, 13)" : "substr(ended_at, 1, 10)";
  report["period"] = query.perHour ? "hour" : "day";
  report["periods"] = json::array();
  each("SELECT " + period + "," + counts + where + " GROUP BY 1 ORDER BY 1", [&](Statement& s) {
    json entry = countsOf(s, 1);
    entry["period"] = query.perHour ? s.Text(0) + ":00" : s.Text(0);
    report["periods"].push_back(entry);
  });

  std::vector<double> durations;
  each("SELECT duration_s" + where + " AND result = 'passed' ORDER BY duration_s",
       [&](Statement& s) { durations.push_back(s.Real(0)); });
  json d = {{"phones", durations.size()}};
  for (const auto& [name, p] : std::vector<std::pair<const char*, double>>{
           {"min", 0}, {"p50", 50}, {"p90", 90}, {"p95", 95}, {"p99", 99}, {"max", 100}}) {
    d[name] = durations.empty() ? json(nullptr) : json(Percentile(durations, p));
  }
  double sum = 0;
  for (double v : durations) sum += v;
  d["mean"] = durations.empty() ? json(nullptr) : json(sum / double(durations.size()));
  report["durations"] = d;

  const int failures = ok ? report["overall"]["failed"].get<int>() : 0;
  auto share = [&](json& entry, int count, int& running) {
    running += count;
    entry["count"] = count;
    entry["share"] = double(count) / failures;
    entry["cumulative"] = double(running) / failures;
  };
  int running = 0;
  report["failures_by_code"] = json::array();
  each("SELECT code, max(code_name), max(code_text), count(*)" + where +
           " AND result = 'failed' GROUP BY code ORDER BY 4 DESC, code",
       [&](Statement& s) {
         json entry = {{"code", s.IsNull(0) ? json(nullptr) : json(s.Int(0))},
                       {"code_name", s.IsNull(1) ? json(nullptr) : json(s.Text(1))},
                       {"code_text", s.IsNull(2) ? json(nullptr) : json(s.Text(2))}};
         share(entry, s.Int(3), running);
         report["failures_by_code"].push_back(entry);
       });
  running = 0;
  report["failures_by_stage"] = json::array();
  each("SELECT coalesce(stage, 'unknown'), count(*)" + where + " AND result = 'failed' GROUP BY 1 ORDER BY 2 DESC, 1",
       [&](Statement& s) {
         json entry = {{"stage", s.Text(0)}};
         share(entry, s.Int(1), running);
         report["failures_by_stage"].push_back(entry);
       });
  report["packages"] = json::array();
  each("SELECT package_sha256, max(package_path)," + counts + ", min(ended_at), max(ended_at)" + where +
           " GROUP BY package_sha256 ORDER BY min(ended_at)",
       [&](Statement& s) {
         json entry = countsOf(s, 2);
         entry["sha256"] = s.IsNull(0) ? json(nullptr) : json(s.Text(0));
         entry["path"] = s.IsNull(1) ? json(nullptr) : json(s.Text(1));
         entry["first"] = s.Text(4);
         entry["last"] = s.Text(5);
         report["packages"].push_back(entry);
       });
  return ok;
}

std::string HistoryTable(const json& report) {
  std::string out;
  char line[512];
  auto add = [&](const char* format, auto... args) {
    std::snprintf(line, sizeof line, format, args...);
    out += line;
  };
  const json& all = report["overall"];
  add("Phones %d, passed %d, failed %d, yield %s\n", all["phones"].get<int>(), all["passed"].get<int>(),
      all["failed"].get<int>(), YieldText(all["yield"]).c_str());
  if (all["phones"].get<int>() == 0) return out;

  out += "\nPort  Phones  Passed  Failed   Yield\n";
  for (const json& p : report["ports"])
    add("P%02d   %6d  %6d  %6d  %7s\n", p["port"].get<int>(), p["phones"].get<int>(), p["passed"].get<int>(),
        p["failed"].get<int>(), YieldText(p["yield"]).c_str());

  add("\n%-16s  Phones  Passed  Failed   Yield\n", report["period"].get<std::string>() == "hour" ? "Hour (UTC)" : "Day (UTC)");
  for (const json& p : report["periods"])
    add("%-16s  %6d  %6d  %6d  %7s\n", p["period"].get<std::string>().c_str(), p["phones"].get<int>(),
        p["passed"].get<int>(), p["failed"].get<int>(), YieldText(p["yield"]).c_str());

  const json& d = report["durations"];
  add("\nDuration of %d passed phones: min %s, median %s, p90 %s, p95 %s, p99 %s, max %s, mean %s\n",
      d["phones"].get<int>(), Seconds(d["min"]).c_str(), Seconds(d["p50"]).c_str(), Seconds(d["p90"]).c_str(),
      Seconds(d["p95"]).c_str(), Seconds(d["p99"]).c_str(), Seconds(d["max"]).c_str(), Seconds(d["mean"]).c_str());

  if (!report["failures_by_code"].empty()) {
    out += "\nFailures by code      Count   Share  Cumul.\n";
    for (const json& f : report["failures_by_code"]) {
      std::string what = f["code_name"].is_null() ? "" : f["code_name"].get<std::string>();
      if (!f["code_text"].is_null()) what += (what.empty() ? "" : ": ") + f["code_text"].get<std::string>();
      add("  %-18s %6d  %5.1f%%  %5.1f%%  %s\n", f["code"].is_null() ? "unknown" : std::to_string(f["code"].get<int>()).c_str(),
          f["count"].get<int>(), f["share"].get<double>() * 100, f["cumulative"].get<double>() * 100, what.c_str());
    }
    out += "\nFailures by stage     Count   Share  Cumul.\n";
    for (const json& f : report["failures_by_stage"])
      add("  %-18s %6d  %5.1f%%  %5.1f%%\n", f["stage"].get<std::string>().c_str(), f["count"].get<int>(),
          f["share"].get<double>() * 100, f["cumulative"].get<double>() * 100);
  }

  out += "\nPackages\n";
  for (const json& p : report["packages"])
    add("  %s  %d phones, yield %s, %s to %s  %s\n", p["sha256"].is_null() ? "(no SHA-256)" : p["sha256"].get<std::string>().c_str(),
        p["phones"].get<int>(), YieldText(p["yield"]).c_str(), p["first"].get<std::string>().c_str(),
        p["last"].get<std::string>().c_str(), p["path"].is_null() ? "" : p["path"].get<std::string>().c_str());
  return out;
}

std::string HistoryCsv(const json& report) {
  std::string out;
  auto section = [&](const char* name, const std::vector<std::string>& columns, const json& rows) {
    if (!out.empty()) out += "\n";
    out += "section";
    for (const std::string& c : columns) out += "," + c;
    out += "\n";
    for (const json& row : rows) {
      out += name;
      for (const std::string& c : columns) out += "," + CsvField(row.contains(c) ? row[c] : json(nullptr));
      out += "\n";
    }
  };
  const std::vector<std::string> counts = {"phones", "passed", "failed", "yield"};
  auto with = [&](std::string first) {
    std::vector<std::string> c = {std::move(first)};
    c.insert(c.end(), counts.begin(), counts.end());
    return c;
  };
  section("overall", counts, json::array({report["overall"]}));
  section("port", with("port"), report["ports"]);
  section(report["period"].get<std::string>().c_str(), with("period"), report["periods"]);
  section("durations", {"phones", "min", "p50", "p90", "p95", "p99", "max", "mean"}, json::array({report["durations"]}));
  section("failure_code", {"code", "code_name", "code_text", "count", "share", "cumulative"}, report["failures_by_code"]);
  section("failure_stage", {"stage", "count", "share", "cumulative"}, report["failures_by_stage"]);
  section("package", {"sha256", "path", "phones", "passed", "failed", "yield", "first", "last"}, report["packages"]);
  return out;
}

}  // namespace records
