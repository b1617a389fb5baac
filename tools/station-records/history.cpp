/*
 * Turns a station's SQLite file into reports and exports. BuildHistory opens the file read only,
 * resolves the package, and has a Reader add phones to a Tally: from the roll-up tables for the
 * whole UTC hours, from single rows for the rest. It then derives periods, percentiles, failure
 * lists and unit yields into one JSON report, which HistoryTable and HistoryCsv turn into text.
 * One unit's attempts go the same way through BuildUnitHistory and its two formatters, while
 * ExportRecords streams the rows themselves. The functions that take an error text return false
 * when they fail and put the reason there.
 */
#include "tools/station-records/history.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <regex>

#include "tools/station-records/history_time.h"
#include "tools/station-records/records.h"

namespace records {

namespace {

using nlohmann::json;
using sqlite::Statement;

// How long, in milliseconds, SQLite keeps retrying a locked file before a call gives up with a
// busy error.
constexpr int kReadWaitMs = 5000;
constexpr int64_t kQuarterS = 900;
constexpr int64_t kHourS = 3600;
constexpr int kLastDurationBin = 3600;  // the roll-ups' last one-second bin: 3600 s and over
// A report lists its periods without gaps up to this many; a longer span per
// hour lists only the periods that had phones.
constexpr size_t kMaxFilledPeriods = 100000;

// Failures are not stored but derived as phones minus passed, so the three figures cannot drift
// apart. The yield is null, not 0, when there are no phones, which readers of the report must be
// ready for.
struct Counts {
  int phones = 0;
  int passed = 0;
  void Add(int n, int p) {
    phones += n;
    passed += p;
  }
  json Json() const {
    return {{"phones", phones},
            {"passed", passed},
            {"failed", phones - passed},
            {"yield", phones > 0 ? json(double(passed) / phones) : json(nullptr)}};
  }
};

// The larger of two optional texts (SQL's max(): a missing one counts for nothing).
void KeepMax(std::optional<std::string>& into, const std::optional<std::string>& v) {
  if (v && (!into || *v > *into)) into = v;
}
// The smaller of two optional texts. A missing value never wins, so a package whose first time is
// not yet known takes the first one it meets. Used on ISO UTC times, which sort as text in time
// order.
void KeepMin(std::optional<std::string>& into, const std::optional<std::string>& v) {
  if (v && (!into || *v < *into)) into = v;
}

// One failure code's share of the tally. Rows of the same code may carry different names or texts;
// the greatest text wins, so the result does not depend on the order in which rows and roll-ups
// are read.
struct Failure {
  int count = 0;
  std::optional<std::string> name, text;
};

struct Package {
  Counts counts;
  std::optional<std::string> path, first, last;
};

// Everything a report counts, from roll-ups and rows alike.
struct Tally {
  Counts overall;
  // Phones that carry a unit id. AddUnitYields skips its query when this is 0 and reports the
  // difference to overall.phones as the phones without a unit.
  int withUnit = 0;
  std::map<int, Counts> ports;
  std::map<int64_t, Counts> periods;                  // by the period's start (Unix seconds)
  // The flag keeps a failure without a code apart from a failure whose code really is 0: the keys
  // are (false, 0) and (true, 0).
  std::map<std::pair<bool, int64_t>, Failure> codes;  // (has a code, the code)
  std::map<std::string, int> stages;
  std::map<std::string, Package> packages;         // "" for no package
  // Empty bins must not be added: DisplayHistogram takes the first and the last key as the
  // shortest and the longest duration.
  std::map<int, std::pair<int64_t, double>> bins;  // one-second duration bin: passed phones, their seconds
  std::vector<double> durations;                   // every passed phone's duration, when read from the rows alone
};

std::optional<std::string> OptText(Statement& s, int c) {
  return s.IsNull(c) ? std::nullopt : std::optional<std::string>(s.Text(c));
}

// The test is written as a negation so that NaN, like negative and sub-second values, lands in bin
// 0 instead of reaching the cast. 42.9 gives bin 42; 3600 and 9000 both give the last bin.
// BinValues has to use the same bounds.
int DurationBin(double seconds) {
  if (!(seconds >= 1)) return 0;
  if (seconds >= kLastDurationBin) return kLastDurationBin;
  return static_cast<int>(seconds);
}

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

// One report value as a CSV field. Null becomes an empty field, and text with a comma, quote or
// line break is quoted with its inner quotes doubled: say "hi" becomes "say ""hi""".
std::string CsvField(const json& value) {
  std::string text;
  if (value.is_null()) return "";
  if (value.is_string())
    text = value.get<std::string>();
  else if (value.is_number_float()) {
    // Six significant digits: a yield of 20/21 is written as 0.952381.
    char number[32];
    std::snprintf(number, sizeof number, "%.6g", value.get<double>());
    text = number;
  } else
    text = value.dump();
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// The most attempts that BuildUnitHistory reads for one unit; the summary's "truncated" is true
// once this number is reached.
constexpr int kUnitAttemptsMax = 10000;

bool HasColumn(sqlite3* db, const char* table, const char* column) {
  Statement s(db, "SELECT count(*) FROM pragma_table_info(?1) WHERE name = ?2");
  if (!s.Ok()) return false;
  s.Bind(1, std::string(table));
  s.Bind(2, std::string(column));
  return s.Step() == SQLITE_ROW && s.Int(0) == 1;
}

// Files from before units have no unit column: every phone there counts as a phone only.
bool HasUnitColumn(sqlite3* db) { return HasColumn(db, "phones", "unit_id"); }

// Files from before the roll-ups are read from their rows.
bool HasRollUps(sqlite3* db) {
  // All four objects must be there, three tables and one index. The index counts too, because
  // BinValues names it with INDEXED BY, and SQLite refuses to prepare such a statement when the
  // index is missing.
  Statement s(db,
              "SELECT count(*) FROM sqlite_master WHERE (type = 'table' AND name IN ('phone_quarters', "
              "'failure_hours', 'duration_hours')) OR (type = 'index' AND name = 'phones_passed_duration')");
  return s.Ok() && s.Step() == SQLITE_ROW && s.Int(0) == 4;
}

// The rows' filter: ?1 since, ?2 until (ISO UTC), ?3 station, ?4 package;
// only the conditions given are in the SQL, so that SQLite ranges over the
// index of the end time instead of reading every row.
struct RowFilter {
  std::optional<std::string> from, to;
  std::string station, package;
  // Starts with a bare 1 so that every condition can begin with AND and an empty filter is still
  // valid SQL after WHERE. The parameter numbers are fixed, whichever conditions are present;
  // queries that add parameters of their own start at ?5.
  std::string Sql() const {
    std::string sql = " 1";
    if (from) sql += " AND ended_at >= ?1";
    if (to) sql += " AND ended_at < ?2";
    if (!station.empty()) sql += " AND station = ?3";
    if (!package.empty()) sql += " AND package_sha256 = ?4";
    return sql;
  }
  // Must test the same conditions as Sql(): a value is bound only where its parameter stands in
  // the statement.
  void Bind(Statement& s) const {
    if (from) s.Bind(1, *from);
    if (to) s.Bind(2, *to);
    if (!station.empty()) s.Bind(3, station);
    if (!package.empty()) s.Bind(4, package);
  }
};

// Takes the package separately because query.package may be only the first digits of a hash; the
// filter compares for equality and needs the one ResolvePackage settled on. Empty bounds become
// open ones.
RowFilter WindowOf(const HistoryQuery& query, const std::string& package) {
  RowFilter f;
  if (!query.since.empty()) f.from = query.since;
  if (!query.until.empty()) f.to = query.until;
  f.station = query.station;
  f.package = package;
  return f;
}

// First-pass yield: units whose first attempt passed, of the units seen;
// final yield: units whose last attempt passed. Phones without a unit id
// are counted as phones only (in the phone figures, not here).
bool AddUnitYields(sqlite3* db, const std::string& dbPath, const HistoryQuery& query, const std::string& package,
                   const Tally& tally, json& report, std::string& error) {
  int units = 0, firstPassed = 0, lastPassed = 0, retested = 0;
  if (HasUnitColumn(db) && tally.withUnit > 0) {
    // Each unit's attempts in order, from the index that holds them so.
    const bool attemptsIndex = [&] {
      // INDEXED BY turns a missing index into a failed prepare, so the index is looked up first
      // and the hint left out when it is not there.
      Statement s(db, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'phones_unit_attempts'");
      return s.Ok() && s.Step() == SQLITE_ROW && s.Int(0) == 1;
    }();
    // A window or station that holds a small part of the file (a few per
    // cent: each of its rows is a look-up) is read by its own index and
    // sorted; a larger part by the units' index, which holds all it needs.
    const char* index = attemptsIndex ? " INDEXED BY phones_unit_attempts" : "";
    if (attemptsIndex && (!query.station.empty() || !query.since.empty() || !query.until.empty())) {
      // The highest id stands in for the number of rows in the file.
      Statement size(db, "SELECT max(id) FROM phones");
      const int64_t rows = size.Ok() && size.Step() == SQLITE_ROW ? size.Int64(0) : 0;
      // True below one phone in 25, or 4 per cent: with 100000 rows, 3000 phones give 75000 and
      // take the window's index, while 5000 give 125000 and stay with the units' index.
      if (int64_t(tally.overall.phones) * 25 < rows)
        index = !query.station.empty() ? " INDEXED BY phones_station_ended_at" : " INDEXED BY phones_ended_at";
    }
    // The loop below needs a unit's rows next to each other and oldest first. The id settles
    // attempts that ended at the same time, so first and last attempt are well defined.
    const std::string sql = std::string("SELECT unit_id, result = 'passed' FROM phones") + index +
                            " WHERE unit_id IS NOT NULL AND" + WindowOf(query, package).Sql() +
                            " ORDER BY unit_id, ended_at, id";
    Statement s(db, sql.c_str());
    if (!s.Ok()) {
      error = "database " + dbPath + ": " + sqlite3_errmsg(db);
      return false;
    }
    WindowOf(query, package).Bind(s);
    std::string unit;
    int attempts = 0;
    bool last = false;
    // Settles the unit just finished. A unit's last result and its number of attempts are known
    // only when the next unit begins or the rows run out, so this runs at each change and once
    // more after the loop. The first change has no unit before it, hence the test for 0 attempts.
    auto endUnit = [&] {
      if (attempts == 0) return;
      lastPassed += last ? 1 : 0;
      retested += attempts > 1 ? 1 : 0;
    };
    int step = 0;
    while ((step = s.Step()) == SQLITE_ROW) {
      const bool passed = s.Int(1) == 1;
      // The test for 0 attempts makes the first row open a unit even when its id is an empty text,
      // which would equal the initial value of unit. For one unit that failed and then passed,
      // units becomes 1, firstPassed stays 0, and endUnit adds 1 to lastPassed and to retested.
      if (attempts == 0 || s.TextView(0) != unit) {
        endUnit();
        unit = s.TextView(0);
        attempts = 0;
        ++units;
        firstPassed += passed ? 1 : 0;
      }
      ++attempts;
      last = passed;
    }
    endUnit();
    if (step != SQLITE_DONE) {
      error = "database " + dbPath + ": " + sqlite3_errmsg(db);
      return false;
    }
  }
  // With no units the yields are null rather than a division by zero; the counts are still written
  // as 0, so the report has the same keys either way.
  auto share = [&](int n) { return units > 0 ? json(double(n) / units) : json(nullptr); };
  report["units"] = {{"units", units},
                     {"first_pass", firstPassed},
                     {"first_pass_yield", share(firstPassed)},
                     {"final_passed", lastPassed},
                     {"final_yield", share(lastPassed)},
                     {"retested", retested},
                     {"phones_without_unit", tally.overall.phones - tally.withUnit}};
  return true;
}

// "FS image 1: 3055 FS_OUT_OF_RESERVE: ... [phone: The phone's flash is worn out: retire the phone.]" or
// "FS image 1: download-failed (Download answered 0)".
std::string CauseText(const json& a) {
  // Builds the cause from an attempt as BuildUnitHistory fills it, so "result" and "code" must
  // already be set. A passed attempt has an empty cause.
  if (a["result"] == RowResult(true)) return "";
  // A key that is absent, null or not a string reads as empty, which lets the steps below test for
  // missing parts in one way.
  auto text = [&](const char* key) {
    const auto it = a.find(key);
    return it != a.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string cause = text("stage").empty() ? "" : text("stage") + ": ";
  if (a["code"].is_number_integer()) {
    cause += std::to_string(a["code"].get<int>());
    if (!text("code_name").empty()) cause += " " + text("code_name");
    // The separator depends on what came before: with a name the text follows a colon, without one
    // it follows the number directly after a space.
    if (!text("code_text").empty()) cause += (text("code_name").empty() ? " " : ": ") + text("code_text");
  } else {
    cause += text("failure").empty() ? "code unknown" : text("failure");
    if (!text("detail").empty()) cause += " (" + text("detail") + ")";
  }
  // Where the cause lies and what to do, as the station recorded it.
  if (!text("cause_class").empty()) {
    cause += " [" + text("cause_class");
    if (!text("remedy").empty()) cause += ": " + text("remedy");
    cause += "]";
  }
  return cause;
}

// Division rounding down, where C++ rounds towards zero. FloorDiv(-1, 1000) is -1 while -1 / 1000
// is 0, so times before 1970 still fall into the second or hour that contains them.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// One report's reading of a file.
class Reader {
 public:
  Reader(sqlite3* db, const std::string& path, const HistoryQuery& query, const std::string& package,
         const PeriodClock& clock, Tally& tally)
      : db_(db), path_(path), query_(query), package_(package), clock_(clock), tally_(tally) {}

  const std::string& Error() const { return error_; }

  // Every row ended in [from, to) (ISO UTC; either open), into every figure,
  // or into the periods alone. `keepDurations` also keeps each passed phone's duration.
  bool Rows(const std::optional<std::string>& from, const std::optional<std::string>& to, bool periodsOnly,
            bool keepDurations) {
    const std::string sql = std::string(
                                "SELECT ended_at, port, result = 'passed', duration_s, code, code_name, code_text,"
                                " stage, package_sha256, package_path, ") +
                            (HasUnitColumn(db_) ? "unit_id IS NOT NULL" : "0") + " FROM phones WHERE";
    // The stretch comes from the arguments, not from the query, because BuildHistory reads the two
    // edges of a window separately. Station and package hold for every stretch.
    const RowFilter filter{from, to, query_.station, package_};
    Statement s(db_, (sql + filter.Sql()).c_str());
    if (!s.Ok()) return Fail("not a station database: " + std::string(sqlite3_errmsg(db_)));
    filter.Bind(s);
    // Starts after it ends, so it contains no time and the first row fetches its period from the
    // clock. After that the clock is asked only when a row leaves the cached period.
    Period cached{1, 0, ""};
    int step = 0;
    while ((step = s.Step()) == SQLITE_ROW) {
      const std::string ended = s.Text(0);
      const bool passed = s.Int(2) == 1;
      // From milliseconds to whole seconds, the unit the periods use. An end time that does not
      // parse counts as 0, the start of 1970.
      const int64_t t = FloorDiv(ParseIsoUtc(ended).value_or(0), 1000);
      if (t < cached.start || t >= cached.end) cached = clock_.Of(t);
      tally_.periods[cached.start].Add(1, passed ? 1 : 0);
      // RollUps uses this for quarters whose other figures it has already taken from the roll-up;
      // going on here would count those phones a second time.
      if (periodsOnly) continue;
      tally_.overall.Add(1, passed ? 1 : 0);
      tally_.withUnit += s.Int(10);
      tally_.ports[s.Int(1)].Add(1, passed ? 1 : 0);
      // Phones without a package share the key "", the key the roll-ups use for them as well, so
      // both sources add to the same entry.
      Package& p = tally_.packages[s.IsNull(8) ? "" : s.Text(8)];
      p.counts.Add(1, passed ? 1 : 0);
      KeepMax(p.path, OptText(s, 9));
      KeepMin(p.first, ended);
      KeepMax(p.last, ended);
      if (passed) {
        const double d = s.Real(3);
        // A passed phone goes into its duration bin and a failed one into the codes and stages, so
        // the durations describe passed phones only.
        auto& bin = tally_.bins[DurationBin(d)];
        ++bin.first;
        bin.second += d;
        if (keepDurations) tally_.durations.push_back(d);
      } else {
        Failure& f = tally_.codes[{!s.IsNull(4), s.IsNull(4) ? 0 : s.Int64(4)}];
        ++f.count;
        KeepMax(f.name, OptText(s, 5));
        KeepMax(f.text, OptText(s, 6));
        const std::string stage = s.IsNull(7) ? "" : s.Text(7);
        ++tally_.stages[stage.empty() ? "unknown" : stage];
      }
    }
    if (step != SQLITE_DONE) return Fail(sqlite3_errmsg(db_));
    return true;
  }

  // The roll-ups of the whole UTC hours [h0, h1) (either open).
  bool RollUps(std::optional<int64_t> h0, std::optional<int64_t> h1) {
    // Shared by the queries run through each(). A bound or filter that was not given has no
    // parameter in the SQL, so the conditions here must match those in quarters, hours and rest.
    auto bind = [&](Statement& s) {
      if (h0) s.Bind(1, *h0);
      if (h1) s.Bind(2, *h1);
      if (!query_.station.empty()) s.Bind(3, query_.station);
      if (!package_.empty()) s.Bind(4, package_);
    };
    // Only the conditions given, so that the buckets are a range of the key.
    std::string rest;
    if (!query_.station.empty()) rest += " AND station = ?3";
    if (!package_.empty()) rest += " AND package_sha256 = ?4";
    // Four quarters to the hour, both counted from the start of 1970: hour 480000 begins with
    // quarter 1920000.
    const std::string quarters = " FROM phone_quarters WHERE phones > 0" +
                                 std::string(h0 ? " AND quarter >= ?1 * 4" : "") + (h1 ? " AND quarter < ?2 * 4" : "") +
                                 rest;
    const std::string hours =
        " WHERE 1" + std::string(h0 ? " AND hour >= ?1" : "") + (h1 ? " AND hour < ?2" : "") + rest;
    bool ok = true;
    // Runs one query and hands over its rows. Once a query has failed, later calls do nothing, so
    // the steps below can follow one another without checks and the first error is the one
    // reported.
    auto each = [&](const std::string& sql, const std::function<void(Statement&)>& row) {
      if (!ok) return;
      Statement s(db_, sql.c_str());
      if (!s.Ok()) {
        ok = Fail(sqlite3_errmsg(db_));
        return;
      }
      bind(s);
      int step = 0;
      while ((step = s.Step()) == SQLITE_ROW) row(s);
      if (step != SQLITE_DONE) ok = Fail(sqlite3_errmsg(db_));
    };
    // One pass over the quarters in key order: the ports, the packages and
    // each quarter into its period. A quarter that a period boundary cuts
    // (a shift starting at 06:10) is counted into the periods from its rows.
    std::vector<int64_t> cut;
    std::map<std::string, std::pair<int64_t, int64_t>> spans;  // a package's first and last quarter
    Period cached{1, 0, ""};
    // A value that no quarter has, so the first row counts as a new quarter.
    int64_t quarter = std::numeric_limits<int64_t>::min();
    bool quarterCut = false;
    std::string sha;
    Package* package = nullptr;
    std::pair<int64_t, int64_t>* span = nullptr;
    each("SELECT quarter, port, package_sha256, phones, passed, with_unit, package_path" + quarters, [&](Statement& s) {
      const int phones = s.Int(3), passed = s.Int(4);
      tally_.ports[s.Int(1)].Add(phones, passed);
      tally_.overall.Add(phones, passed);
      tally_.withUnit += s.Int(5);
      // Looks the package up only when the hash changes from one row to the next. Both pointers
      // stay good while more packages are added, because std::map never moves its entries.
      if (package == nullptr || s.TextView(2) != sha) {
        sha = s.TextView(2);
        package = &tally_.packages[sha];
        span = &spans.try_emplace(sha, s.Int64(0), s.Int64(0)).first->second;
      }
      package->counts.Add(phones, passed);
      // Compares in place and copies the path only when it is greater, which gives the same result
      // as KeepMax without making a string for every row.
      if (!s.IsNull(6) && (!package->path || s.TextView(6) > *package->path)) package->path = s.Text(6);
      span->second = std::max(span->second, s.Int64(0));
      span->first = std::min(span->first, s.Int64(0));
      // Period and cut are worked out once per quarter and hold for its other ports and packages.
      // Rows of one quarter must therefore come together: a cut quarter met a second time would be
      // listed twice and its phones counted twice in the periods.
      if (s.Int64(0) != quarter) {
        quarter = s.Int64(0);
        const int64_t a = quarter * kQuarterS;
        if (a < cached.start || a >= cached.end) cached = clock_.Of(a);
        // With a shift ending at 06:10, the quarter from 06:00 to 06:15 is cut, since 06:10 lies
        // before 06:15. A shift ending at 06:15 cuts nothing, because the quarter then ends with
        // it.
        quarterCut = cached.end < a + kQuarterS;
        if (quarterCut) cut.push_back(a);
      }
      if (!quarterCut) tally_.periods[cached.start].Add(phones, passed);
    });
    for (int64_t a : cut) {
      if (!ok) break;
      // Periods only: the ports, packages and totals of this quarter were added in the pass above,
      // whether it was cut or not.
      ok = Rows(IsoMillis(a * 1000), IsoMillis((a + kQuarterS) * 1000), true, false);
    }
    // A package's first and last phone: the rows of its first and last quarter.
    for (const auto& [sha, span] : spans) {
      if (!ok) break;
      Package& p = tally_.packages[sha];
      // Only quarters with phones were read, so the package's earliest end lies in its first
      // quarter and its latest in its last. Two short ranges of rows replace a search through all
      // of the package's phones.
      for (const auto& [quarter, sql] : {std::pair{span.first, "min"}, std::pair{span.second, "max"}}) {
        Statement s(db_,
                    (std::string("SELECT ") + sql + "(ended_at) FROM phones WHERE ended_at >= ?1 AND ended_at < ?2" +
                     (query_.station.empty() ? "" : " AND station = ?3") + " AND coalesce(package_sha256, '') = ?4")
                        .c_str());
        if (!s.Ok()) return Fail(sqlite3_errmsg(db_));
        // Quarter q covers the seconds from q * 900 up to but not including (q + 1) * 900; the
        // bounds are written as the ISO text that ended_at is compared with.
        s.Bind(1, IsoMillis(quarter * kQuarterS * 1000));
        s.Bind(2, IsoMillis((quarter + 1) * kQuarterS * 1000));
        if (!query_.station.empty()) s.Bind(3, query_.station);
        s.Bind(4, sha);
        if (s.Step() != SQLITE_ROW) return Fail(sqlite3_errmsg(db_));
        // Merged rather than assigned, since the rows at the window's edges may already have given
        // an earlier first or a later last. A null answer changes nothing.
        KeepMin(p.first, OptText(s, 0));
        KeepMax(p.last, OptText(s, 0));
      }
    }
    each("SELECT has_code, code, max(code_name), max(code_text), sum(failures) FROM failure_hours" + hours +
             " GROUP BY has_code, code",
         [&](Statement& s) {
           // Must be the key that Rows() uses, so that a code met both in an edge and in the whole
           // hours ends up as one entry.
           Failure& f = tally_.codes[{s.Int(0) == 1, s.Int64(1)}];
           f.count += s.Int(4);
           KeepMax(f.name, OptText(s, 2));
           KeepMax(f.text, OptText(s, 3));
         });
    // The same table a second time, grouped by stage: codes and stages are two separate breakdowns
    // of the same failures. An empty stage is called "unknown", as in Rows().
    each("SELECT stage, sum(failures) FROM failure_hours" + hours + " GROUP BY stage", [&](Statement& s) {
      const std::string stage = s.Text(0);
      tally_.stages[stage.empty() ? "unknown" : stage] += s.Int(1);
    });
    // One slot per second from 0 to 3600, so 3601. The hours are summed in this flat array first,
    // which spares a map look-up for each row read.
    std::vector<std::pair<int64_t, double>> bins(kLastDurationBin + 1);
    each("SELECT second, phones, total_s FROM duration_hours" + hours, [&](Statement& s) {
      // Clamped so that a second outside the range goes into the nearest bin instead of beyond the
      // array.
      auto& bin = bins[static_cast<size_t>(std::clamp(s.Int(0), 0, kLastDurationBin))];
      bin.first += s.Int64(1);
      bin.second += s.Real(2);
    });
    for (size_t i = 0; i < bins.size(); ++i) {
      // Skipped so that the tally gets no empty bins, which would stretch the histogram.
      if (bins[i].first == 0) continue;
      auto& bin = tally_.bins[static_cast<int>(i)];
      bin.first += bins[i].first;
      bin.second += bins[i].second;
    }
    return ok;
  }

  // The passed phones' durations of one bin in the window, ascending, from their index.
  bool BinValues(int bin, std::vector<double>& out) {
    Statement s(db_, (std::string("SELECT duration_s FROM phones INDEXED BY phones_passed_duration"
                                  " WHERE result = 'passed' AND duration_s >= ?5 AND duration_s < ?6 AND") +
                      WindowOf(query_, package_).Sql() + " ORDER BY duration_s")
                         .c_str());
    if (!s.Ok()) return Fail(sqlite3_errmsg(db_));
    WindowOf(query_, package_).Bind(s);
    // The bounds mirror DurationBin: bin 42 is 42 up to but not including 43, bin 0 also takes
    // everything below it, and the last bin is open upwards.
    s.Bind(5, bin == 0 ? -std::numeric_limits<double>::max() : double(bin));
    s.Bind(6, bin == kLastDurationBin ? std::numeric_limits<double>::max() : double(bin + 1));
    int step = 0;
    while ((step = s.Step()) == SQLITE_ROW) out.push_back(s.Real(0));
    if (step != SQLITE_DONE) return Fail(sqlite3_errmsg(db_));
    return true;
  }

 private:
  // Always returns false, so callers can return or assign its result directly.
  bool Fail(const std::string& why) {
    error_ = "database " + path_ + ": " + why;
    return false;
  }
  sqlite3* db_;
  const std::string& path_;
  const HistoryQuery& query_;
  const std::string& package_;
  const PeriodClock& clock_;
  Tally& tally_;
  std::string error_;
};

// The percentiles of the report under their key names. HistoryTable, HistoryCsv and the histogram
// look them up by these names, so a rename has to be made there as well.
const std::vector<std::pair<const char*, double>>& PercentileNames() {
  static const std::vector<std::pair<const char*, double>> names = {{"min", 0},  {"p50", 50}, {"p90", 90},
                                                                    {"p95", 95}, {"p99", 99}, {"max", 100}};
  return names;
}

// A display histogram of the passed phones' durations: at most about 30 bars
// of a round width, from the shortest to the longest (a few far outliers
// beyond 1.5 times p99 go into a last bar "and over").
json DisplayHistogram(const std::map<int, std::pair<int64_t, double>>& bins, double p99) {
  json out = json::array();
  if (bins.empty()) return out;
  const int lo = bins.begin()->first;
  int hi = bins.rbegin()->first + 1;
  int overFrom = -1;
  // With a p99 of 40.2 s and a longest bin of 300, hi is 301 and the limit 1.5 * 40.2 + 10 = 70.3;
  // hi and overFrom both become 42. The extra 10 s keep short runs from getting an overflow bar
  // for a second or two.
  if (hi > 1.5 * p99 + 10) overFrom = hi = static_cast<int>(std::ceil(p99)) + 1;
  int width = 1;
  // Takes the first width that needs 30 bars or fewer. From 42 to 131 there are 89 seconds: width
  // 1 needs 89 bars, 2 needs 45, and 5 needs 18, so 5 is taken.
  for (int w : {1, 2, 5, 10, 15, 20, 30, 60, 120, 300, 600, 900, 1800, 3600}) {
    width = w;
    if ((hi - lo + w - 1) / w <= 30) break;
  }
  // Starts at a multiple of the width, so that the bars begin at round numbers. In the same
  // example the first bar starts at 40 and the count becomes (131 - 40 + 4) / 5 = 19, one more
  // than the loop found; that is why 30 is only approximate.
  const int first = lo / width * width;
  const int count = (hi - first + width - 1) / width;
  std::vector<int64_t> phones(static_cast<size_t>(std::max(count, 1)) + (overFrom >= 0 ? 1 : 0), 0);
  for (const auto& [second, v] : bins) {
    size_t i =
        (overFrom >= 0 && second >= overFrom) ? phones.size() - 1 : static_cast<size_t>((second - first) / width);
    if (i >= phones.size()) i = phones.size() - 1;
    phones[i] += v.first;
  }
  for (size_t i = 0; i < phones.size(); ++i) {
    const bool over = overFrom >= 0 && i == phones.size() - 1;
    const int from = over ? first + count * width : first + static_cast<int>(i) * width;
    // The overflow bar has no upper end and gives null for it; the others cover from_s up to but
    // not including to_s.
    out.push_back({{"from_s", from}, {"to_s", over ? json(nullptr) : json(from + width)}, {"phones", phones[i]}});
  }
  return out;
}

// A --package value: the whole SHA-256 or its first digits, naming one package of the file.
bool ResolvePackage(sqlite3* db, const std::string& dbPath, const std::string& given, bool rollUps, std::string& sha,
                    std::string& error) {
  std::string prefix = given;
  // Lower case first: the hex check below accepts only lower-case digits, and the look-up compares
  // text exactly.
  std::transform(prefix.begin(), prefix.end(), prefix.begin(), [](unsigned char c) { return std::tolower(c); });
  if (prefix.size() < 6 || prefix.size() > 64 || prefix.find_first_not_of("0123456789abcdef") != std::string::npos) {
    error = "--package: not a SHA-256 nor its first 6 or more hex digits: \"" + given + "\"";
    return false;
  }
  // A complete hash is taken as it is, without asking whether the file holds it; if it does not,
  // the report comes out empty and EmptyReason says so.
  if (prefix.size() == 64) {
    sha = prefix;
    return true;
  }
  const std::string sql = std::string("SELECT DISTINCT package_sha256 FROM ") +
                          (rollUps ? "phone_quarters" : "phones") +
                          " WHERE package_sha256 >= ?1 AND package_sha256 < ?2 ORDER BY 1 LIMIT 5";
  Statement s(db, sql.c_str());
  if (!s.Ok()) {
    error = "database " + dbPath + ": not a station database: " + sqlite3_errmsg(db);
    return false;
  }
  s.Bind(1, prefix);
  // "g" sorts right after the last hex digit, so the range from "ab12cd" up to "ab12cdg" holds
  // exactly the hashes that begin with ab12cd. Written as a range, the condition can use an index.
  s.Bind(2, prefix + "g");
  std::vector<std::string> found;
  while (s.Step() == SQLITE_ROW) found.push_back(s.Text(0));
  // The query stops at five hashes, so five found means there may be more, and the message ends
  // its list with dots.
  if (found.size() > 1) {
    error = "--package: " + prefix + " is the start of more than one package's SHA-256:";
    for (const std::string& f : found) error += " " + f;
    error += found.size() == 5 ? " ...; give more digits" : "; give more digits";
    return false;
  }
  // No match is not an error: the prefix itself becomes the package, matches no row, and leads to
  // a report without phones.
  sha = found.empty() ? prefix : found[0];
  return true;
}

// Why the chosen rows hold no phone: the station or the package is not in
// the file at all, or the window is empty.
std::string EmptyReason(sqlite3* db, const std::string& dbPath, const HistoryQuery& query, const std::string& package,
                        const Zone& zone) {
  // True when at least one row matches; LIMIT 1 lets SQLite stop there. A statement that cannot be
  // prepared counts as no match.
  auto any = [&](const char* sql, const std::string& value) {
    Statement s(db, sql);
    if (!s.Ok()) return false;
    s.Bind(1, value);
    return s.Step() == SQLITE_ROW;
  };
  // The checks go from the plainest cause to the mildest: an unknown station, an unknown package,
  // an empty file or station, and last a window in which nothing ended. The first that applies is
  // reported.
  if (!query.station.empty() && !any("SELECT 1 FROM phones WHERE station = ?1 LIMIT 1", query.station)) {
    std::string known;
    Statement s(db, "SELECT DISTINCT station FROM phones ORDER BY 1 LIMIT 11");
    // Eleven stations are asked for but ten are named; an eleventh only turns into the dots that
    // show there are more.
    for (int n = 0; s.Ok() && s.Step() == SQLITE_ROW; ++n)
      known += (n == 0 ? "" : ", ") + (n >= 10 ? "..." : s.Text(0));
    return "no station \"" + query.station + "\" in " + dbPath +
           (known.empty() ? " (it holds no phones)" : " (its stations: " + known + ")");
  }
  if (!package.empty() && !any("SELECT 1 FROM phones WHERE package_sha256 = ?1 LIMIT 1", package))
    return "no phones of package " + package + " in " + dbPath;
  if (query.since.empty() && query.until.empty())
    return "no phones in " + dbPath + (query.station.empty() ? "" : " of station \"" + query.station + "\"");
  auto shown = [&](const std::string& iso) { return LocalText(iso, zone); };
  std::string window = !query.since.empty() && !query.until.empty()
                           ? "from " + shown(query.since) + " to " + shown(query.until)
                       : !query.since.empty() ? "since " + shown(query.since)
                                              : "before " + shown(query.until);
  return "no phones ended " + window + " in " + dbPath +
         (query.station.empty() ? "" : " of station \"" + query.station + "\"") +
         (package.empty() ? "" : " of package " + package.substr(0, 12));
}

// Shift starts in minutes after midnight as clock times: 370 becomes 06:10, from 370 / 60 = 6 and
// 370 % 60 = 10.
std::string ShiftText(const std::vector<int>& shifts) {
  std::string text;
  for (int m : shifts) {
    char clock[16];
    std::snprintf(clock, sizeof clock, "%02d:%02d", (m / 60) % 100, m % 60);
    if (!text.empty()) text += ',';
    text += clock;
  }
  return text;
}

}  // namespace

// Expects the values in ascending order; p is held within 0 to 100, and an empty list gives 0. For
// 10, 20, 30, 40 and p = 90 the rank is 0.9 * 3 = 2.7, so the result is 30 + (40 - 30) * 0.7 = 37.
double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const double rank = std::clamp(p, 0.0, 100.0) / 100.0 * double(sorted.size() - 1);
  const size_t low = static_cast<size_t>(std::floor(rank));
  const size_t high = std::min(low + 1, sorted.size() - 1);
  return sorted[low] + (sorted[high] - sorted[low]) * (rank - double(low));
}

// Turns the text into the ISO UTC form in which a query carries its bounds. iso is left alone when
// the text is refused, and error then has the reason.
bool ParseSince(const std::string& text, std::chrono::system_clock::time_point now, std::string& iso,
                std::string& error) {
  Millis t = 0;
  if (!ParseBound("--since", text, now, Zone{}, t, error)) return false;
  iso = IsoMillis(t);
  return true;
}

namespace {

// The station's file opened for a report: read only, waiting a little for a writer's lock.
bool OpenToRead(const std::string& dbPath, sqlite::Db& file, std::string& error) {
  std::string why;
  if (!file.Open(dbPath, SQLITE_OPEN_READONLY, why)) {
    error = "database " + dbPath + ": cannot open: " + why;
    return false;
  }
  // Without this a lock held by a writer at that moment would make the first read fail at once.
  sqlite3_busy_timeout(file.Handle(), kReadWaitMs);
  return true;
}

}  // namespace

// Use the report only when this returns true: a failure in the later steps, such as the
// percentiles or the unit yields, leaves it partly filled. A window without phones is no failure;
// its reason is under "empty".
bool BuildHistory(const std::string& dbPath, const HistoryQuery& query, json& report, std::string& error) {
  sqlite::Db file;
  if (!OpenToRead(dbPath, file, error)) return false;
  sqlite3* db = file.Handle();
  Zone zone;
  if (!FindZone(query.tz, zone, error)) return false;
  {
    // Tells a file that is no station database from one that cannot be read.
    Statement probe(db, "SELECT ended_at, port, result, duration_s, station, package_sha256 FROM phones LIMIT 1");
    if (!probe.Ok()) {
      error = "database " + dbPath + ": not a station database: " + sqlite3_errmsg(db);
      return false;
    }
    // Preparing checks only that the table and columns exist. The step makes SQLite read from the
    // table, so a locked or damaged file can show up here with its own message.
    const int step = probe.Step();
    if (step != SQLITE_ROW && step != SQLITE_DONE) {
      error = "database " + dbPath + ": " + sqlite3_errmsg(db);
      return false;
    }
  }
  // Decides how the whole report is read. rowsOnly forces the slower way through every row, which
  // needs no roll-ups and takes the percentiles from the durations themselves.
  const bool rollUps = !query.rowsOnly && HasRollUps(db);
  std::string package;
  if (!query.package.empty() && !ResolvePackage(db, dbPath, query.package, rollUps, package, error)) return false;
  // Shifts win over perHour when both are given; with neither, the periods are days.
  const PeriodKind kind = !query.shifts.empty() ? PeriodKind::kShift
                          : query.perHour       ? PeriodKind::kHour
                                                : PeriodKind::kDay;
  const PeriodClock clock(zone, kind, query.shifts);
  Tally tally;
  Reader reader(db, dbPath, query, package, clock, tally);
  const std::optional<Millis> since = query.since.empty() ? std::nullopt : ParseIsoUtc(query.since);
  const std::optional<Millis> until = query.until.empty() ? std::nullopt : ParseIsoUtc(query.until);
  // A bound that was given but did not parse must stop here: as a null it would mean an open end,
  // and the report would silently cover too much.
  if ((!query.since.empty() && !since) || (!query.until.empty() && !until)) {
    error = "the window's bounds are not ISO UTC times: " + query.since + " " + query.until;
    return false;
  }
  auto iso = [](const std::optional<Millis>& t) {
    return t ? std::optional<std::string>(IsoMillis(*t)) : std::nullopt;
  };
  bool ok = true;
  if (!rollUps) {
    // Only here are all the durations kept, since the percentiles are then taken from them. With
    // roll-ups the single values come from BinValues.
    ok = reader.Rows(iso(since), iso(until), false, true);
  } else {
    // The whole UTC hours inside the window from the roll-ups, its ragged
    // edges from the rows.
    const std::optional<int64_t> h0 =
        since ? std::optional<int64_t>(FloorDiv(*since + kHourS * 1000 - 1, kHourS * 1000)) : std::nullopt;
    const std::optional<int64_t> h1 = until ? std::optional<int64_t>(FloorDiv(*until, kHourS * 1000)) : std::nullopt;
    // No whole hour fits: 10:20 to 10:50 gives 11 and 10, and 10:20 to 11:10 gives 11 and 11.
    // Reading two edges here would run past the window, so the rows are read once, from bound to
    // bound.
    if (h0 && h1 && *h0 >= *h1) {
      ok = reader.Rows(iso(since), iso(until), false, false);
    } else {
      // A start on the full hour makes this stretch empty and it adds nothing. An open start has
      // no edge; the roll-ups then begin with the oldest hour.
      if (since) ok = reader.Rows(iso(since), IsoMillis(*h0 * kHourS * 1000), false, false);
      if (ok && until) ok = reader.Rows(IsoMillis(*h1 * kHourS * 1000), iso(until), false, false);
      if (ok) ok = reader.RollUps(h0, h1);
    }
  }
  if (!ok) {
    error = reader.Error();
    return false;
  }

  report = json::object();
  report["database"] = dbPath;
  report["since"] = query.since.empty() ? json(nullptr) : json(query.since);
  report["until"] = query.until.empty() ? json(nullptr) : json(query.until);
  report["station"] = query.station.empty() ? json(nullptr) : json(query.station);
  report["package"] = package.empty() ? json(nullptr) : json(package);
  report["tz"] = zone.name;
  report["source"] = rollUps ? "roll-ups" : "rows";
  report["overall"] = tally.overall.Json();
  report["empty"] = tally.overall.phones == 0 ? json(EmptyReason(db, dbPath, query, package, zone)) : json(nullptr);

  report["ports"] = json::array();
  // Ports the caller asked for appear even without phones, with zero counts and a null yield; a
  // port that has counts keeps them.
  for (int p : query.ports) tally.ports.try_emplace(p);
  for (const auto& [port, counts] : tally.ports) {
    json entry = counts.Json();
    entry["port"] = port;
    report["ports"].push_back(entry);
  }

  report["period"] = kind == PeriodKind::kShift ? "shift" : kind == PeriodKind::kHour ? "hour" : "day";
  report["shifts"] = kind == PeriodKind::kShift ? json(ShiftText(query.shifts)) : json(nullptr);
  report["periods"] = json::array();
  // Without any phone the list stays empty, even when the window has bounds.
  if (!tally.periods.empty()) {
    // Every period from the window's start (or the first phone) to its end
    // (or the last phone), those without phones too.
    int64_t from = tally.periods.begin()->first, to = tally.periods.rbegin()->first;
    if (since) from = std::min(from, clock.Of(FloorDiv(*since, 1000)).start);
    // The end is exclusive, so the last period is the one holding the millisecond before it. With
    // days, an end at midnight names the day before and adds no empty day.
    if (until) to = std::max(to, clock.Of(FloorDiv(*until - 1, 1000)).start);
    std::vector<Period> all;
    // The first pass fills the whole window. If that is too many periods, the second fills only
    // from the first to the last period with phones, and if that is still too many, the list falls
    // back to the periods that have phones.
    for (int pass = 0; pass < 2 && all.empty(); ++pass) {
      if (pass == 1) from = tally.periods.begin()->first, to = tally.periods.rbegin()->first;
      for (Period p = clock.Of(from); p.start <= to; p = clock.Of(p.end)) {
        all.push_back(p);
        // A period that does not end after its start would make the clock return it for ever, so
        // it also gives up the filled list.
        if (all.size() > kMaxFilledPeriods || p.end <= p.start) {
          all.clear();
          break;
        }
      }
    }
    if (all.empty())
      for (const auto& entry : tally.periods) all.push_back(clock.Of(entry.first));
    for (const Period& p : all) {
      const auto found = tally.periods.find(p.start);
      json entry = (found != tally.periods.end() ? found->second : Counts{}).Json();
      entry["period"] = p.label;
      entry["start"] = IsoMillis(p.start * 1000);
      entry["end"] = IsoMillis(p.end * 1000);
      report["periods"].push_back(entry);
    }
  }

  // Percentiles linear between the closest ranks, over the exact durations:
  // from the rows, or the one-second bins of the roll-ups and then the
  // values of the bins that hold the ranks.
  int64_t passed = 0;
  double sum = 0;
  for (const auto& [bin, v] : tally.bins) {
    passed += v.first;
    sum += v.second;
  }
  json d = {{"phones", passed}};
  std::map<int, std::vector<double>> binValues;
  // The duration at a zero-based rank among the passed phones. With 3 phones in bin 40 and 5 in
  // bin 41, rank 4 passes over the first 3 and is value 1 of bin 41. A null means that the bin
  // could not be read or has no rows.
  auto valueAt = [&](int64_t rank) -> std::optional<double> {
    if (!rollUps) return tally.durations[static_cast<size_t>(rank)];
    int64_t below = 0;
    for (const auto& [bin, v] : tally.bins) {
      if (rank < below + v.first) {
        // Neighbouring percentiles often fall into the same bin, so each bin's values are read
        // from the file once and kept.
        auto found = binValues.find(bin);
        if (found == binValues.end()) {
          found = binValues.emplace(bin, std::vector<double>()).first;
          if (!reader.BinValues(bin, found->second)) return std::nullopt;
        }
        if (found->second.empty()) return std::nullopt;
        // Held within the values found, in case the bin has fewer rows than its roll-up counted.
        const size_t i = static_cast<size_t>(std::min<int64_t>(rank - below, int64_t(found->second.size()) - 1));
        return found->second[i];
      }
      below += v.first;
    }
    return std::nullopt;
  };
  // The rows come in no stated order, while valueAt takes the rank as the index.
  if (!rollUps) std::sort(tally.durations.begin(), tally.durations.end());
  for (const auto& [name, p] : PercentileNames()) {
    if (passed == 0) {
      d[name] = nullptr;
      continue;
    }
    // The rule of Percentile(), written out because here only two values per percentile are
    // fetched. For 4 passed phones the median's rank is 1.5, halfway between values 1 and 2. At
    // the top rank, high is held at the last value.
    const double rank = p / 100.0 * double(passed - 1);
    const int64_t low = static_cast<int64_t>(std::floor(rank));
    const int64_t high = std::min(low + 1, passed - 1);
    const auto a = valueAt(low), b = valueAt(high);
    if (!a || !b) {
      error = reader.Error().empty() ? "database " + dbPath + ": the duration roll-ups disagree with the rows"
                                     : reader.Error();
      return false;
    }
    d[name] = *a + (*b - *a) * (rank - double(low));
  }
  d["mean"] = passed == 0 ? json(nullptr) : json(sum / double(passed));
  // Needs the p99 from the loop above, so the percentiles must be done first.
  d["histogram"] = DisplayHistogram(tally.bins, passed == 0 ? 0 : d["p99"].get<double>());
  report["durations"] = d;

  const int failures = tally.overall.phones - tally.overall.passed;
  // Count, share of all failures and running total for one entry. The entries must come in order
  // of falling count, as after the sorts: 6, 3 and 1 of 10 failures give shares of 0.6, 0.3 and
  // 0.1 and cumulative values of 0.6, 0.9 and 1.
  auto share = [&](json& entry, int count, int& running) {
    running += count;
    entry["count"] = count;
    entry["share"] = double(count) / failures;
    entry["cumulative"] = double(running) / failures;
  };
  std::vector<std::pair<std::pair<bool, int64_t>, Failure>> codes(tally.codes.begin(), tally.codes.end());
  // Stable, so codes with equal counts keep the map's order: failures without a code first, then
  // by rising code. The same file gives the same list each time.
  std::stable_sort(codes.begin(), codes.end(),
                   [](const auto& a, const auto& b) { return a.second.count > b.second.count; });
  int running = 0;
  report["failures_by_code"] = json::array();
  for (const auto& [key, f] : codes) {
    json entry = {{"code", key.first ? json(key.second) : json(nullptr)},
                  {"code_name", f.name ? json(*f.name) : json(nullptr)},
                  {"code_text", f.text ? json(*f.text) : json(nullptr)}};
    share(entry, f.count, running);
    report["failures_by_code"].push_back(entry);
  }
  std::vector<std::pair<std::string, int>> stages(tally.stages.begin(), tally.stages.end());
  std::stable_sort(stages.begin(), stages.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // The stages break down the same failures again, so their running total starts afresh.
  running = 0;
  report["failures_by_stage"] = json::array();
  for (const auto& [stage, count] : stages) {
    json entry = {{"stage", stage}};
    share(entry, count, running);
    report["failures_by_stage"].push_back(entry);
  }
  if (!AddUnitYields(db, dbPath, query, package, tally, report, error)) return false;
  std::vector<std::pair<std::string, Package>> packages(tally.packages.begin(), tally.packages.end());
  // Oldest package first, by the time of its first phone in the window; the ISO texts compare as
  // times.
  std::stable_sort(packages.begin(), packages.end(), [](const auto& a, const auto& b) {
    return a.second.first.value_or("") < b.second.first.value_or("");
  });
  report["packages"] = json::array();
  for (const auto& [sha, p] : packages) {
    if (p.counts.phones == 0) continue;
    json entry = p.counts.Json();
    entry["sha256"] = sha.empty() ? json(nullptr) : json(sha);
    entry["path"] = p.path ? json(*p.path) : json(nullptr);
    entry["first"] = p.first.value_or("");
    entry["last"] = p.last.value_or("");
    report["packages"].push_back(entry);
  }
  return true;
}

// Formats a report that BuildHistory completed and reads nothing from the database. The keys and
// number types must stay in step with that function, because get<int>() and its like throw when a
// value has another type.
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
  const json& units = report["units"];
  if (units.is_object() && units["units"].get<int>() > 0)
    add("Units %d: first-pass yield %s, final yield %s, %d retested (%d phones without a unit count as phones only)\n",
        units["units"].get<int>(), YieldText(units["first_pass_yield"]).c_str(),
        YieldText(units["final_yield"]).c_str(), units["retested"].get<int>(), units["phones_without_unit"].get<int>());
  // With no phones the table ends after the totals.
  if (all["phones"].get<int>() == 0) return out;

  out += "\nPort  Phones  Passed  Failed   Yield\n";
  for (const json& p : report["ports"])
    add("P%02d   %6d  %6d  %6d  %7s\n", p["port"].get<int>(), p["phones"].get<int>(), p["passed"].get<int>(),
        p["failed"].get<int>(), YieldText(p["yield"]).c_str());

  const std::string kind = report["period"].get<std::string>();
  const std::string tz = report.contains("tz") ? report["tz"].get<std::string>() : "UTC";
  const std::string heading = (kind == "hour" ? "Hour (" : kind == "shift" ? "Shift (" : "Day (") + tz + ")";
  // Wide enough for the heading and the longest period label, and at least 16, so that the figures
  // line up below each other whatever the zone's name or the period.
  int width = std::max(16, static_cast<int>(heading.size()));
  for (const json& p : report["periods"])
    width = std::max(width, static_cast<int>(p["period"].get<std::string>().size()));
  add("\n%-*s  Phones  Passed  Failed   Yield\n", width, heading.c_str());
  for (const json& p : report["periods"])
    add("%-*s  %6d  %6d  %6d  %7s\n", width, p["period"].get<std::string>().c_str(), p["phones"].get<int>(),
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
      add("  %-18s %6d  %5.1f%%  %5.1f%%  %s\n",
          f["code"].is_null() ? "unknown" : std::to_string(f["code"].get<int>()).c_str(), f["count"].get<int>(),
          f["share"].get<double>() * 100, f["cumulative"].get<double>() * 100, what.c_str());
    }
    out += "\nFailures by stage     Count   Share  Cumul.\n";
    for (const json& f : report["failures_by_stage"])
      add("  %-18s %6d  %5.1f%%  %5.1f%%\n", f["stage"].get<std::string>().c_str(), f["count"].get<int>(),
          f["share"].get<double>() * 100, f["cumulative"].get<double>() * 100);
  }

  // The report carries the zone only by name, so it is looked up again; if that fails, the default
  // zone is used and the table still comes out.
  Zone zone;
  std::string ignored;
  if (!FindZone(tz, zone, ignored)) zone = Zone{};
  out += "\nPackages\n";
  for (const json& p : report["packages"])
    add("  %s  %d phones, yield %s, %s to %s  %s\n",
        p["sha256"].is_null() ? "(no SHA-256)" : p["sha256"].get<std::string>().c_str(), p["phones"].get<int>(),
        YieldText(p["yield"]).c_str(), LocalText(p["first"].get<std::string>(), zone).c_str(),
        LocalText(p["last"].get<std::string>(), zone).c_str(),
        p["path"].is_null() ? "" : p["path"].get<std::string>().c_str());
  return out;
}

// Several tables in one text, split by blank lines. Each has its own header starting with
// "section", and each row begins with the section's name, as in port,1,200,190,10,0.95, so a
// reader can pick out one table by its first field.
std::string HistoryCsv(const json& report) {
  std::string out;
  auto section = [&](const char* name, const std::vector<std::string>& columns, const json& rows) {
    if (!out.empty()) out += "\n";
    out += "section";
    for (const std::string& c : columns) out += "," + c;
    out += "\n";
    for (const json& row : rows) {
      out += name;
      // A column that a row lacks gives an empty field, which keeps the fields aligned with the
      // header.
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
  section("units",
          {"units", "first_pass", "first_pass_yield", "final_passed", "final_yield", "retested", "phones_without_unit"},
          json::array({report["units"]}));
  section("port", with("port"), report["ports"]);
  std::vector<std::string> periodColumns = with("period");
  periodColumns.insert(periodColumns.end(), {"start", "end"});
  // The section is named after the kind of period: "day", "hour" or "shift".
  section(report["period"].get<std::string>().c_str(), periodColumns, report["periods"]);
  section("durations", {"phones", "min", "p50", "p90", "p95", "p99", "max", "mean"},
          json::array({report["durations"]}));
  section("duration_bin", {"from_s", "to_s", "phones"}, report["durations"]["histogram"]);
  section("failure_code", {"code", "code_name", "code_text", "count", "share", "cumulative"},
          report["failures_by_code"]);
  section("failure_stage", {"stage", "count", "share", "cumulative"}, report["failures_by_stage"]);
  section("package", {"sha256", "path", "phones", "passed", "failed", "yield", "first", "last"}, report["packages"]);
  return out;
}

// Every figure of one unit from its own rows, by the index on unit_id.
bool BuildUnitHistory(const std::string& dbPath, const HistoryQuery& query, json& report, std::string& error) {
  sqlite::Db file;
  if (!OpenToRead(dbPath, file, error)) return false;
  sqlite3* db = file.Handle();
  Zone zone;
  if (!FindZone(query.tz, zone, error)) return false;
  std::string package;
  if (!query.package.empty() && !ResolvePackage(db, dbPath, query.package, HasRollUps(db), package, error))
    return false;
  report = {{"database", dbPath},
            {"unit_id", query.unit},
            {"since", query.since.empty() ? json(nullptr) : json(query.since)},
            {"until", query.until.empty() ? json(nullptr) : json(query.until)},
            {"station", query.station.empty() ? json(nullptr) : json(query.station)},
            {"package", package.empty() ? json(nullptr) : json(package)},
            {"tz", zone.name},
            {"attempts", json::array()}};
  // Stays valid when "summary" is added to the report further down, because nlohmann::json keeps
  // its objects in a std::map by default, which does not move entries on insertion.
  json& attempts = report["attempts"];
  int passed = 0;
  // A file without the column gives a report with no attempts and a true result, not an error.
  if (HasUnitColumn(db)) {
    const bool causes = HasColumn(db, "phones", "cause_class");  // files from before the causes have none
    // The columns are read by position below, so a change here has to be made there too. The four
    // NULLs for older files keep the positions the same. The id in the order settles equal end
    // times, which keeps the attempts' numbers steady.
    const std::string sql =
        "SELECT ended_at, started_at, station, port, phone, package_sha256, package_path, result, code,"
        " code_name, code_text, stage, failure, detail, duration_s, operator, work_order, retire, record_id," +
        std::string(causes ? " cause_class, remedy, cause_detail, flag" : " NULL, NULL, NULL, NULL") +
        " FROM phones WHERE unit_id = ?5 AND" + WindowOf(query, package).Sql() + " ORDER BY ended_at, id LIMIT ?6";
    Statement s(db, sql.c_str());
    if (!s.Ok()) {
      error = "database " + dbPath + ": not a station database: " + sqlite3_errmsg(db);
      return false;
    }
    WindowOf(query, package).Bind(s);
    s.Bind(5, query.unit);
    s.Bind(6, kUnitAttemptsMax);
    auto text = [&](int c) { return s.IsNull(c) ? json(nullptr) : json(s.Text(c)); };
    int step = 0;
    while ((step = s.Step()) == SQLITE_ROW) {
      // The number counts attempts within the chosen window, station and package; with a narrower
      // query, attempt 1 need not be the unit's first ever.
      json a = {{"attempt", attempts.size() + 1},
                {"ended_at", text(0)},
                {"started_at", text(1)},
                {"station", text(2)},
                {"port", s.Int(3)},
                {"phone", s.Int(4)},
                {"package_sha256", text(5)},
                {"package_path", text(6)},
                {"result", text(7)},
                {"code", s.IsNull(8) ? json(nullptr) : json(s.Int(8))},
                {"code_name", text(9)},
                {"code_text", text(10)},
                {"stage", text(11)},
                {"failure", text(12)},
                {"detail", text(13)},
                {"duration_s", s.Real(14)},
                {"operator", text(15)},
                {"work_order", text(16)},
                {"retire", !s.IsNull(17) && s.Int(17) == 1},
                {"record_id", text(18)},
                {"cause_class", text(19)},
                {"remedy", text(20)},
                {"cause_detail", text(21)},
                {"flag", text(22)}};
      // Done after the row is complete, since CauseText reads the stage, code, failure and remedy
      // from it.
      a["cause"] = CauseText(a).empty() ? json(nullptr) : json(CauseText(a));
      passed += a["result"] == RowResult(true) ? 1 : 0;
      attempts.push_back(std::move(a));
    }
    if (step != SQLITE_DONE) {
      error = "database " + dbPath + ": " + sqlite3_errmsg(db);
      return false;
    }
  }
  const int n = static_cast<int>(attempts.size());
  // With no attempts, first_passed and last_passed are null, so a reader has to look at the number
  // of attempts before using them as booleans.
  report["summary"] = {{"attempts", n},
                       {"passed", passed},
                       {"failed", n - passed},
                       {"first_passed", n > 0 ? json(attempts[0]["result"] == RowResult(true)) : json(nullptr)},
                       {"last_passed", n > 0 ? json(attempts[n - 1]["result"] == RowResult(true)) : json(nullptr)},
                       {"truncated", n == kUnitAttemptsMax}};
  return true;
}

std::string UnitHistoryTable(const json& report) {
  const json& sum = report["summary"];
  const int n = sum["attempts"].get<int>();
  std::string out = "Unit " + report["unit_id"].get<std::string>() + ": ";
  // Leaves before the two results below are read: they are null here and get<bool>() would throw.
  if (n == 0) return out + "no attempts in " + report["database"].get<std::string>() + "\n";
  out += std::to_string(n) + (n == 1 ? " attempt" : " attempts") + ", passed " +
         std::to_string(sum["passed"].get<int>()) + ", failed " + std::to_string(sum["failed"].get<int>()) +
         "; first attempt " + (sum["first_passed"].get<bool>() ? "passed" : "failed") + ", last attempt " +
         (sum["last_passed"].get<bool>() ? "passed" : "failed") + "\n\n";
  char line[1024];
  // Times in the report's zone; the records' own UTC text when it is UTC.
  Zone zone;
  std::string ignored;
  const std::string tz = report.contains("tz") ? report["tz"].get<std::string>() : "UTC";
  if (!FindZone(tz, zone, ignored)) zone = Zone{};
  const std::string ended = "Ended (" + zone.name + ")";
  std::snprintf(line, sizeof line, "%3s  %-24s  %-16s  %-4s  %-12s  %-6s  %s\n", "#", ended.c_str(), "Station", "Port",
                "Package", "Result", "Cause");
  out += line;
  auto text = [](const json& v) { return v.is_string() ? v.get<std::string>() : std::string("-"); };
  for (const json& a : report["attempts"]) {
    char port[8];
    std::snprintf(port, sizeof port, "P%02d", a["port"].get<int>());
    std::string cause = a["cause"].is_string() ? a["cause"].get<std::string>() : "";
    // The retire mark comes after the cause and stands alone when there is none, as with a passed
    // attempt.
    if (a["retire"].get<bool>()) cause += cause.empty() ? "RETIRE" : "  RETIRE";
    std::snprintf(line, sizeof line, "%3d  %-24s  %-16s  %-4s  %-12s  %-6s  %s\n", a["attempt"].get<int>(),
                  LocalText(text(a["ended_at"]), zone).c_str(), text(a["station"]).c_str(), port,
                  text(a["package_sha256"]).substr(0, 12).c_str(), text(a["result"]).c_str(), cause.c_str());
    out += line;
  }
  return out;
}

// One line per attempt, with the unit id repeated on each so that the exports of several units can
// be joined. Every column must be a key that BuildUnitHistory sets on each attempt: reading a
// missing key from a const json object is undefined.
std::string UnitHistoryCsv(const json& report) {
  const std::vector<std::string> columns = {"attempt",        "ended_at", "station",  "port",       "phone",
                                            "package_sha256", "result",   "code",     "code_name",  "stage",
                                            "cause",          "retire",   "operator", "work_order", "record_id"};
  std::string out = "unit_id";
  for (const std::string& c : columns) out += "," + c;
  out += "\n";
  for (const json& a : report["attempts"]) {
    out += CsvField(report["unit_id"]);
    for (const std::string& c : columns) out += "," + CsvField(a[c]);
    out += "\n";
  }
  return out;
}

}  // namespace records

namespace records {

namespace {

// The value of one column of a row as CSV text or JSON.
void CsvValue(Statement& s, int c, std::string& line) {
  switch (s.Type(c)) {
    case SQLITE_NULL:
      return;
    case SQLITE_INTEGER:
      line += std::to_string(s.Int64(c));
      return;
    case SQLITE_FLOAT:
      // Written by the JSON library, which gives enough digits to read the same number back,
      // unlike the six digits of the report's CSV.
      line += json(s.Real(c)).dump();
      return;
    default: {
      const std::string_view text = s.TextView(c);
      if (text.find_first_of(",\"\n\r") == std::string_view::npos) {
        line += text;
        return;
      }
      line += '"';
      for (char ch : text) {
        if (ch == '"') line += '"';
        line += ch;
      }
      line += '"';
    }
  }
}

// Goes by the stored type as well; the field's own type matters only for text.
json JsonValue(Statement& s, int c, FieldType type) {
  switch (s.Type(c)) {
    case SQLITE_NULL:
      return nullptr;
    case SQLITE_INTEGER:
      return s.Int64(c);
    case SQLITE_FLOAT:
      return s.Real(c);
    default:
      if (type == FieldType::kJson) {
        // Parsed without exceptions, so that JSON columns nest as values in the output. Text that
        // is not valid JSON is passed on as a plain string instead of ending the export.
        json parsed = json::parse(s.Text(c), nullptr, false);
        if (!parsed.is_discarded()) return parsed;
      }
      return s.Text(c);
  }
}

}  // namespace

// A sentence for the user in every case: when the file cannot be opened or the package prefix is
// refused, that message is returned as the reason. The package is looked up in the rows, so files
// without roll-ups work too.
std::string NoPhonesReason(const std::string& dbPath, const HistoryQuery& query) {
  sqlite::Db file;
  std::string why;
  if (!file.Open(dbPath, SQLITE_OPEN_READONLY, why)) return "database " + dbPath + ": cannot open: " + why;
  Zone zone;
  if (!FindZone(query.tz, zone, why)) zone = Zone{};
  std::string package;
  if (!query.package.empty() && !ResolvePackage(file.Handle(), dbPath, query.package, false, package, why)) return why;
  std::string reason = EmptyReason(file.Handle(), dbPath, query, package, zone);
  if (!query.unit.empty()) reason += " of unit \"" + query.unit + "\"";
  return reason;
}

// Writes row by row, so memory use does not grow with the number of rows. After a failure, part of
// the output may already be in out, and rows says how many rows were handed over.
bool ExportRecords(const std::string& dbPath, const HistoryQuery& query, bool asJson, std::FILE* out, int64_t& rows,
                   std::string& error) {
  rows = 0;
  sqlite::Db file;
  if (!OpenToRead(dbPath, file, error)) return false;
  sqlite3* db = file.Handle();
  std::string package;
  if (!query.package.empty() && !ResolvePackage(db, dbPath, query.package, HasRollUps(db), package, error))
    return false;
  // Every column of the record; one that an older file lacks is empty.
  std::vector<const PhoneField*> fields;
  std::string columns;
  for (const PhoneField& f : PhoneFields()) {
    if (!f.inRows) continue;
    fields.push_back(&f);
    // Names a missing column as NULL, so each field keeps its position and the loops below can use
    // one index for both the columns and the fields.
    columns += (columns.empty() ? "" : ", ") +
               (HasColumn(db, "phones", f.name) ? std::string(f.name) : "NULL AS " + std::string(f.name));
  }
  const bool units = HasUnitColumn(db);
  // A unit was asked for in a file that has no units: nothing can match, so the output is a
  // complete but empty one, a header line alone or an empty array.
  if (!query.unit.empty() && !units) {
    if (!asJson) {
      std::string header;
      for (const PhoneField* f : fields) header += (header.empty() ? "" : ",") + std::string(f->name);
      std::fputs((header + "\n").c_str(), out);
    } else {
      std::fputs("[\n]\n", out);
    }
    return true;
  }
  const RowFilter filter = WindowOf(query, package);
  const std::string sql = "SELECT " + columns + " FROM phones WHERE" + filter.Sql() +
                          (units && !query.unit.empty() ? " AND unit_id = ?5" : "") + " ORDER BY ended_at, id";
  Statement s(db, sql.c_str());
  if (!s.Ok()) {
    error = "database " + dbPath + ": not a station database: " + sqlite3_errmsg(db);
    return false;
  }
  filter.Bind(s);
  if (units && !query.unit.empty()) s.Bind(5, query.unit);
  std::string line;
  if (!asJson) {
    for (const PhoneField* f : fields) line += (line.empty() ? "" : ",") + std::string(f->name);
  } else {
    line = "[";
  }
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), out);
  int step = 0;
  while ((step = s.Step()) == SQLITE_ROW) {
    line.clear();
    if (asJson) {
      // The columns in the record's order.
      nlohmann::ordered_json row = nlohmann::ordered_json::object();
      for (size_t c = 0; c < fields.size(); ++c) row[fields[c]->name] = JsonValue(s, int(c), fields[c]->type);
      // Each row after the first brings the comma that separates it from the one before, so no
      // comma is left over at the end. Bytes that are not valid UTF-8 are replaced, where dump()
      // would otherwise throw.
      line = (rows > 0 ? ",\n" : "") + row.dump(-1, ' ', false, json::error_handler_t::replace);
    } else {
      for (size_t c = 0; c < fields.size(); ++c) {
        if (c > 0) line += ',';
        CsvValue(s, int(c), line);
      }
      line += "\n";
    }
    if (std::fwrite(line.data(), 1, line.size(), out) != line.size()) {
      error = "cannot write the rows: " + std::string(std::strerror(errno));
      return false;
    }
    ++rows;
  }
  if (step != SQLITE_DONE) {
    error = "database " + dbPath + ": " + sqlite3_errmsg(db);
    return false;
  }
  // Closes the array. Without rows the opening bracket already ended its line, so the result is
  // the same text as for a file without units.
  if (asJson) std::fputs(rows > 0 ? "\n]\n" : "]\n", out);
  // fwrite may only have filled the stream's buffer; flushing here brings out a late error such as
  // a full disk while it can still be reported.
  if (std::fflush(out) != 0) {
    error = "cannot write the rows: " + std::string(std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace records
