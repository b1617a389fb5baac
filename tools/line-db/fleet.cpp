/*
 * Reads the line database and shapes the rows into JSON for the fleet page. Each view sends its
 * SQL through Connection::Run with the values as bound parameters, returns false when that fails,
 * and then fills `out` by column number. The select lists and the numbers that read them must
 * therefore change together. Days and hours are cut in UTC, and times leave as UTC text. The
 * station list and the single-station view share their SQL and StationRow, so both show a station
 * alike.
 */
#include "tools/line-db/fleet.h"

#include <algorithm>

namespace linedb {

namespace {

using nlohmann::json;

// A macro, so that the pieces join into one string literal at compile time; x must itself be a
// literal. AT TIME ZONE converts to UTC before formatting, so the session's time zone does not
// change the text.
#define ISO(x) "to_char((" x ") AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')"
// The third argument fixes the cut to UTC, so "today" starts at midnight UTC whatever the
// session's time zone is.
#define TODAY "date_trunc('day', now(), 'UTC')"
#define THIS_HOUR "date_trunc('hour', now(), 'UTC')"

// A port is busy while a phone is on it. A station whose last heartbeat said
// it stopped (a clean stop) is "stopped" however old that heartbeat is; one
// whose heartbeats ended without it is "offline" once they are older than
// offlineAfterS.
constexpr char kStationColumns[] =
    "SELECT s.station, s.address, " ISO("s.heartbeat_at") ", extract(epoch FROM now() - s.heartbeat_at)::float8, "
    "s.library_path, s.library_version, s.package_path, s.package_sha256, "
    "(SELECT count(*) FROM jsonb_array_elements(CASE WHEN jsonb_typeof(s.state->'ports') = 'array' "
    "   THEN s.state->'ports' ELSE '[]'::jsonb END) e WHERE e->>'state' IN ('working', 'resetting')), "
    "CASE WHEN jsonb_typeof(s.state->'ports') = 'array' THEN jsonb_array_length(s.state->'ports') ELSE 0 END, "
    "(s.state->'line_db')::text, coalesce(t.passed, 0), coalesce(t.failed, 0), u.units, f.failures::text, "
    "(s.state->'records')::text, coalesce(s.state->>'run' = 'stopped', false) ";
// The joins keep exactly one row per station. The LEFT JOIN keeps stations without a phone today,
// whose NULL sums the column list turns into 0. Both LATERAL parts aggregate without GROUP BY, so
// they give one row even when no phone matches. $1 is the number of failures listed; the newest
// are picked by timestamp and then ordered by their fixed-width UTC text, which sorts the same
// way.
constexpr char kStationJoins[] =
    "FROM stations s "
    "LEFT JOIN (SELECT station, sum(passed) AS passed, sum(failed) AS failed FROM phone_hours "
    "           WHERE hour >= " TODAY " GROUP BY station) t ON t.station = s.station "
    "CROSS JOIN LATERAL (SELECT count(*) AS units FROM phones p "
    "                    WHERE p.station = s.station AND p.ended_at > now() - interval '1 hour') u "
    "CROSS JOIN LATERAL (SELECT coalesce(json_agg(x ORDER BY x.ended_at DESC), '[]'::json) AS failures FROM "
    "  (SELECT p.port, p.phone, " ISO("p.ended_at") " AS ended_at, p.code, p.code_name, p.code_text, p.stage, "
    "          p.failure, p.detail, p.unit_id, p.cause_class, p.remedy, p.cause_detail, coalesce(p.retire, false) "
    "          AS retire, p.flag FROM phones p WHERE p.station = s.station AND p.result = 'failed' "
    "   ORDER BY p.ended_at DESC LIMIT $1::integer) x) f ";

// Null, not 0, when no phone finished, so an idle hour differs from one where every phone failed.
// 47 passed and 3 failed give 0.94.
json Yield(long long passed, long long failed) {
  const long long n = passed + failed;
  return n > 0 ? json(static_cast<double>(passed) / static_cast<double>(n)) : json(nullptr);
}

// The final false turns off exceptions: text that does not parse gives a discarded value, which
// becomes null here instead of reaching the output.
json ParsedOrNull(const Result& r, int row, int col) {
  if (r.Null(row, col)) return nullptr;
  json j = json::parse(r.Text(row, col), nullptr, false);
  return j.is_discarded() ? json(nullptr) : j;
}

// Result::Text gives the same empty string for SQL NULL and for an empty value, so NULL has to be
// tested separately.
json TextOrNull(const Result& r, int row, int col) { return r.Null(row, col) ? json(nullptr) : json(r.Text(row, col)); }

// Expects columns 0 to 16 in the order of kStationColumns. The age comes from the database's
// clock, so the clock of the host running this code does not matter. With offlineAfterS at 15, an
// age of exactly 15 is still online; at 40 the station is "offline", or "stopped" if its last
// heartbeat said so.
json StationRow(const Result& r, int i, const FleetSettings& settings) {
  const double age = r.Real(i, 3);
  // "t" is PostgreSQL's text for true. A stopped station also reports 0 busy ports below, even if
  // its last state still lists a port as working.
  const bool stopped = r.Text(i, 16) == "t";
  const bool online = !stopped && age <= settings.offlineAfterS;
  const long long passed = r.Int(i, 11);
  const long long failed = r.Int(i, 12);
  // The json library makes an object of a braced list only if every entry is a pair starting with
  // a string. One entry of another shape would turn the whole row into an array.
  return {{"station", r.Text(i, 0)},
          {"address", TextOrNull(r, i, 1)},
          {"heartbeat_at", r.Text(i, 2)},
          {"heartbeat_age_s", age},
          {"online", online},
          {"state", stopped  ? "stopped"
                    : online ? "online"
                             : "offline"},
          {"library", {{"path", TextOrNull(r, i, 4)}, {"version", TextOrNull(r, i, 5)}}},
          {"package", {{"path", TextOrNull(r, i, 6)}, {"sha256", TextOrNull(r, i, 7)}}},
          {"ports_busy", stopped ? 0 : r.Int(i, 8)},
          {"ports_total", r.Int(i, 9)},
          {"line_db", ParsedOrNull(r, i, 10)},
          {"today",
           {{"passed", passed}, {"failed", failed}, {"phones", passed + failed}, {"yield", Yield(passed, failed)}}},
          {"units_per_hour", r.Int(i, 13)},
          {"last_failures", ParsedOrNull(r, i, 14)},
          {"records", ParsedOrNull(r, i, 15)}};
}

// Each Pareto entry's share of all failures in the window (`total`), and
// the running share down the list.
void AddShares(json& entries, double total) {
  // For failures 6, 3 and 1 with a total of 10 the shares are 0.6, 0.3 and 0.1, and the running
  // share is 0.6, 0.9 and 1.0. The entries must already be sorted, most failures first.
  double cumulative = 0;
  for (json& entry : entries) {
    const double share = total > 0 ? entry["failures"].get<double>() / total : 0;
    cumulative += share;
    entry["share"] = share;
    // Adding rounded doubles can end slightly above 1, so the running share is capped.
    entry["cumulative"] = std::min(cumulative, 1.0);
  }
}

}  // namespace

bool StationsJson(Connection& db, const FleetSettings& settings, json& out, std::string& error) {
  Result r;
  if (!db.Run(std::string(kStationColumns) + kStationJoins + "ORDER BY s.station",
              {std::to_string(settings.lastFailures)}, error, &r))
    return false;
  // Set to an array first, so that an empty table gives [] and not null. After a failed query
  // `out` keeps its earlier value.
  out = json::array();
  for (int i = 0; i < r.Rows(); ++i) out.push_back(StationRow(r, i, settings));
  return true;
}

// Runs two queries: the station's row, then its latest phones. If the second fails, `out` already
// holds the station without "recent", so callers may use it only when the result is true.
bool StationJson(Connection& db, const FleetSettings& settings, const std::string& station, int recent, json& out,
                 std::string& error) {
  Result r;
  // The extra column goes in between the shared columns and the joins and becomes column 17, after
  // the 17 that StationRow reads. The station name is $2 because the joins already use $1.
  if (!db.Run(std::string(kStationColumns) + ", s.state::text " + kStationJoins + "WHERE s.station = $2",
              {std::to_string(settings.lastFailures), station}, error, &r))
    return false;
  if (r.Rows() == 0) {
    out = nullptr;
    return true;
  }
  out = StationRow(r, 0, settings);
  // The state may be null or hold something other than an object, and indexing such a value would
  // throw or insert a key. The checks below run first, and give [] for the ports and null for the
  // totals.
  json state = ParsedOrNull(r, 0, 17);
  out["ports"] =
      state.is_object() && state.contains("ports") && state["ports"].is_array() ? state["ports"] : json::array();
  out["totals"] = state.is_object() && state.contains("totals") ? state["totals"] : json(nullptr);

  Result p;
  // `recent` is held to 0 to 1000: 5000 reads 1000 rows and 0 gives an empty list. PostgreSQL
  // rejects a negative LIMIT, so the lower bound matters too.
  if (!db.Run("SELECT record_id::text, port, phone, " ISO("started_at") ", " ISO(
                  "ended_at") ", duration_s, result, "
                              "code, code_name, code_text, stage, failure, detail, unit_id, cause_class, remedy, "
                              "cause_detail, coalesce(retire, false), flag FROM phones WHERE station = $1 "
                              "ORDER BY ended_at DESC LIMIT $2::integer",
              {station, std::to_string(std::clamp(recent, 0, 1000))}, error, &p))
    return false;
  json phones = json::array();
  for (int i = 0; i < p.Rows(); ++i) {
    // Result::Int answers 0 for NULL, so the code is tested for NULL first; otherwise a phone
    // without a code would seem to have code 0.
    phones.push_back({{"record_id", p.Text(i, 0)},
                      {"port", p.Int(i, 1)},
                      {"phone", p.Int(i, 2)},
                      {"started_at", p.Text(i, 3)},
                      {"ended_at", p.Text(i, 4)},
                      {"duration_s", p.Real(i, 5)},
                      {"result", p.Text(i, 6)},
                      {"code", p.Null(i, 7) ? json(nullptr) : json(p.Int(i, 7))},
                      {"code_name", TextOrNull(p, i, 8)},
                      {"code_text", TextOrNull(p, i, 9)},
                      {"stage", TextOrNull(p, i, 10)},
                      {"failure", TextOrNull(p, i, 11)},
                      {"detail", TextOrNull(p, i, 12)},
                      {"unit_id", TextOrNull(p, i, 13)},
                      {"cause_class", TextOrNull(p, i, 14)},
                      {"remedy", TextOrNull(p, i, 15)},
                      {"cause_detail", TextOrNull(p, i, 16)},
                      {"retire", p.Text(i, 17) == "t"},
                      {"flag", TextOrNull(p, i, 18)}});
  }
  out["recent"] = std::move(phones);
  return true;
}

// Counts a station as online by the same rule as StationRow: not stopped, and a heartbeat no older
// than offlineAfterS. Change both together, or the total and the list will disagree. The coalesce
// on 'run' matters, because NULL <> 'stopped' is NULL and would leave out stations whose state has
// no such key.
bool TotalsJson(Connection& db, const FleetSettings& settings, json& out, std::string& error) {
  Result r;
  if (!db.Run("SELECT (SELECT count(*) FROM stations), "
              "(SELECT count(*) FROM stations WHERE heartbeat_at >= now() - make_interval(secs => $1::float8) "
              "   AND coalesce(state->>'run', '') <> 'stopped'), "
              "(SELECT coalesce(sum(passed), 0) FROM phone_hours WHERE hour >= " TODAY "), "
              "(SELECT coalesce(sum(failed), 0) FROM phone_hours WHERE hour >= " TODAY "), "
              "(SELECT count(*) FROM phones WHERE ended_at > now() - interval '1 hour'), " ISO("now()"),
              {std::to_string(settings.offlineAfterS)}, error, &r))
    return false;
  // A SELECT made only of scalar subqueries returns exactly one row, so row 0 is there even with
  // empty tables.
  const long long passed = r.Int(0, 2);
  const long long failed = r.Int(0, 3);
  out = {{"stations", r.Int(0, 0)},
         {"online", r.Int(0, 1)},
         {"today",
          {{"passed", passed}, {"failed", failed}, {"phones", passed + failed}, {"yield", Yield(passed, failed)}}},
         {"units_per_hour", r.Int(0, 4)},
         {"now", r.Text(0, 5)}};
  return true;
}

// generate_series supplies the hours and the LEFT JOIN adds the counts, so an hour without phones
// still gets a row, with zeros and a null yield. Both ends of the series count: 24 hours run from
// 23 hours back to the current hour. The join is by equality, so phone_hours.hour must hold the
// start of a whole hour. `hours` is held to 1 to 744.
bool YieldJson(Connection& db, int hours, json& out, std::string& error) {
  Result r;
  if (!db.Run("SELECT " ISO("g.hour") ", coalesce(sum(h.passed), 0), coalesce(sum(h.failed), 0) "
                                      "FROM generate_series(" THIS_HOUR
                                      " - make_interval(hours => $1::integer - 1), " THIS_HOUR
                                      ", interval '1 hour') AS g(hour) LEFT JOIN phone_hours h ON h.hour = g.hour "
                                      "GROUP BY g.hour ORDER BY g.hour",
              {std::to_string(std::clamp(hours, 1, 24 * 31))}, error, &r))
    return false;
  out = json::array();
  for (int i = 0; i < r.Rows(); ++i) {
    const long long passed = r.Int(i, 1);
    const long long failed = r.Int(i, 2);
    out.push_back({{"hour", r.Text(i, 0)}, {"passed", passed}, {"failed", failed}, {"yield", Yield(passed, failed)}});
  }
  return true;
}

// The window is the same as in YieldJson: the comparison is strict, so with hours at 1 only the
// current hour counts.
bool ParetoJson(Connection& db, int hours, int limit, json& out, std::string& error) {
  Result r;
  // The window sum is taken after grouping but before LIMIT, so every row carries the total of all
  // codes, even those cut off. Groups of 50, 30 and 20 with a limit of 2 give shares 0.5 and 0.3,
  // and the running share ends at 0.8. max() skips NULL, so a text or class found in any row of
  // the group is used. Code and label break ties, which keeps the order stable.
  if (!db.Run("SELECT code, label, max(code_text), sum(failures) AS n, sum(sum(failures)) OVER (), max(cause_class) "
              "FROM failure_hours WHERE hour > " THIS_HOUR " - make_interval(hours => $1::integer) "
              "GROUP BY code, label ORDER BY n DESC, code, label LIMIT $2::integer",
              {std::to_string(std::clamp(hours, 1, 24 * 31)), std::to_string(std::clamp(limit, 1, 100))}, error, &r))
    return false;
  out = json::array();
  for (int i = 0; i < r.Rows(); ++i) {
    const long long code = r.Int(i, 0);
    // A code below zero is given as null, so it is not shown as a number.
    out.push_back({{"code", code < 0 ? json(nullptr) : json(code)},
                   {"label", r.Text(i, 1)},
                   {"code_text", TextOrNull(r, i, 2)},
                   {"cause_class", r.Null(i, 5) ? json("unknown") : json(r.Text(i, 5))},
                   {"failures", r.Int(i, 3)}});
  }
  // The total is repeated in every row, so row 0 is enough; an empty result has no row 0 to read.
  AddShares(out, r.Rows() > 0 ? r.Real(0, 4) : 0);
  return true;
}

// Missing classes are named before grouping, so they share one group with rows stored as
// 'unknown'. There is no LIMIT, so the running share reaches 1 at the last class, up to rounding.
bool ParetoByClassJson(Connection& db, int hours, json& out, std::string& error) {
  Result r;
  if (!db.Run("SELECT coalesce(cause_class, 'unknown') AS c, sum(failures) AS n, sum(sum(failures)) OVER () "
              "FROM failure_hours WHERE hour > " THIS_HOUR " - make_interval(hours => $1::integer) "
              "GROUP BY c ORDER BY n DESC, c",
              {std::to_string(std::clamp(hours, 1, 24 * 31))}, error, &r))
    return false;
  out = json::array();
  for (int i = 0; i < r.Rows(); ++i) out.push_back({{"cause_class", r.Text(i, 0)}, {"failures", r.Int(i, 1)}});
  AddShares(out, r.Rows() > 0 ? r.Real(0, 2) : 0);
  return true;
}

// record_id breaks ties between equal end times, which keeps attempt numbers the same from call to
// call. The counts cover the rows read here. A unit that failed twice and then passed gives count
// 3, passed 1, first_passed false and last_passed true.
bool UnitJson(Connection& db, const std::string& unit, json& out, std::string& error) {
  Result r;
  if (!db.Run("SELECT record_id::text, station, port, phone, " ISO("started_at") ", " ISO(
                  "ended_at") ", "
                              "duration_s, result, code, code_name, code_text, stage, failure, detail, package_path, "
                              "package_sha256, "
                              "library_version, operator, work_order, retire, cause_class, remedy, cause_detail, flag "
                              "FROM phones WHERE unit_id = $1 "
                              "ORDER BY ended_at, record_id LIMIT $2::integer",
              {unit, std::to_string(kUnitAttemptsMax)}, error, &r))
    return false;
  // An unknown unit is an answer, not a database failure. Returning here also guarantees that rows
  // 0 and n - 1 exist below.
  if (r.Rows() == 0) {
    out = nullptr;
    return true;
  }
  json attempts = json::array();
  int passed = 0;
  for (int i = 0; i < r.Rows(); ++i) {
    const bool ok = r.Text(i, 7) == "passed";
    passed += ok ? 1 : 0;
    attempts.push_back({{"attempt", i + 1},
                        {"record_id", r.Text(i, 0)},
                        {"station", r.Text(i, 1)},
                        {"port", r.Int(i, 2)},
                        {"phone", r.Int(i, 3)},
                        {"started_at", r.Text(i, 4)},
                        {"ended_at", r.Text(i, 5)},
                        {"duration_s", r.Real(i, 6)},
                        {"result", r.Text(i, 7)},
                        {"code", r.Null(i, 8) ? json(nullptr) : json(r.Int(i, 8))},
                        {"code_name", TextOrNull(r, i, 9)},
                        {"code_text", TextOrNull(r, i, 10)},
                        {"stage", TextOrNull(r, i, 11)},
                        {"failure", TextOrNull(r, i, 12)},
                        {"detail", TextOrNull(r, i, 13)},
                        {"package", {{"path", TextOrNull(r, i, 14)}, {"sha256", TextOrNull(r, i, 15)}}},
                        {"library_version", TextOrNull(r, i, 16)},
                        {"operator", TextOrNull(r, i, 17)},
                        {"work_order", TextOrNull(r, i, 18)},
                        {"retire", !r.Null(i, 19) && r.Text(i, 19) == "t"},
                        {"cause_class", TextOrNull(r, i, 20)},
                        {"remedy", TextOrNull(r, i, 21)},
                        {"cause_detail", TextOrNull(r, i, 22)},
                        {"flag", TextOrNull(r, i, 23)}});
  }
  // The size is taken before `attempts` is moved into `out`, since the moved-from value no longer
  // holds the rows.
  const int n = static_cast<int>(attempts.size());
  out = {{"unit_id", unit},
         {"attempts", std::move(attempts)},
         {"count", n},
         {"passed", passed},
         {"first_passed", r.Text(0, 7) == "passed"},
         {"last_passed", r.Text(n - 1, 7) == "passed"},
         {"truncated", n == kUnitAttemptsMax}};
  return true;
}

}  // namespace linedb
