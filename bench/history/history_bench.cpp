// zkm-station history at the size of a busy station's year: a million phone
// records (16 ports, a phone every two minutes on each, about 87 days; one in
// ten from a second station sharing the file; three packages; one in twelve
// failing with six codes, its unit retested on the next phone of the port).
// Times every report from the roll-ups and the same report from the rows
// alone (what history did before the roll-ups), checks that both agree, and
// times the rows' export.
//
//   bench_history [records] [file]   (default 1000000, a temporary file;
//                                     an existing file is reused as it is)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <random>
#include <string>
#include <vector>

#include "tools/station-records/history.h"
#include "tools/station-records/history_plot.h"
#include "tools/station-records/history_time.h"
#include "tools/station-records/records.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Status 1 is also what main returns for a missed goal; the message on stderr tells the two apart.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_history: %s\n", what.c_str());
  std::exit(1);
}

void Exec(sqlite3* db, const char* sql) {
  std::string error;
  if (!sqlite::Exec(db, sql, error)) Die(error + ": " + sql);
}

const char* const kPackages[] = {"1111aaaa", "2222bbbb", "3333cccc"};

// Doubles the eight-character prefix, 8 to 16 to 32 to 64, so the result is as long as a SHA-256
// in hex and still starts with the short form that the package case filters by.
std::string Sha(int i) {
  std::string sha = kPackages[i];
  while (sha.size() < 64) sha += sha;
  return sha.substr(0, 64);
}

// Creates the schema through RecordsDb, then fills the table over a plain connection in a single
// transaction. The generator's seed is fixed, so the same count gives the same ports, times and
// outcomes on each run with the same standard library.
void Load(const std::string& path, long long records) {
  {
    // The block closes the store before the bulk load opens its own connection.
    records::RecordsDb store;  // the schema, its roll-ups and their triggers
    std::string error;
    if (!store.Open(path, 1000, error)) Die(error);
  }
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Die("cannot open " + path);
  // Commits no longer wait for the disk. A power loss could damage the file, but its rows are
  // generated and can be loaded again.
  Exec(db, "PRAGMA synchronous = OFF");
  Exec(db, "BEGIN");
  std::string values;
  // Numbered placeholders, "?1, ?2, ...", one per column; the binding loop below relies on
  // RowValues having the order of RowColumns.
  for (int i = 1; i <= records::RowColumnCount(); ++i) values += (i > 1 ? ", ?" : "?") + std::to_string(i);
  const std::string sql = "INSERT INTO phones (" + records::RowColumns() + ") VALUES (" + values + ")";
  auto insert = std::make_unique<sqlite::Statement>(db, sql.c_str());
  if (!insert->Ok()) Die(sqlite3_errmsg(db));
  std::mt19937_64 random(42);
  std::normal_distribution<double> passedSeconds(95, 9);
  std::uniform_real_distribution<double> unit01(0, 1);
  // The weights add up to 1, so one uniform draw picks an entry. The last entry is a failure that
  // carries no code.
  const struct {
    int code;
    const char* name;
    const char* stage;
    double weight;
  } codes[] = {{3055, "FS_OUT_OF_RESERVE", "FS image 1", 0.40},
               {2005, "BOOT_NO_ANSWER", "Boot ROM", 0.25},
               {3020, "NFB_VERIFY", "NFB", 0.15},
               {4001, "AGENT_TIMEOUT", "agent", 0.10},
               {3056, "FS_BAD_BLOCK", "FS image 2", 0.06},
               {-1, nullptr, "countdown", 0.04}};
  const long long start = 1788220800;   // 2026-09-01T00:00:00Z
  // Seventeen entries because ports count from 1; entry 0 is unused. The index is the port alone,
  // so a unit that failed at one station may be retested at the other.
  std::vector<std::string> retest(17);  // per port: the unit whose phone failed last
  for (long long i = 0; i < records; ++i) {
    const int port = int(i % 16) + 1;
    const bool second = i % 10 == 9;
    // Phones end 7.5 s apart over 16 ports, which is 120 s per port. The jitter stays below 3 s,
    // less than the step, so end times keep rising with i.
    const long long endedMs = (start * 1000) + i * 7500 + static_cast<long long>(unit01(random) * 3000);
    const bool passed = unit01(random) >= 1.0 / 12;
    // Passes centre on 95 s and are never shorter than 30 s; failures take 5 to 60 s.
    double seconds = passed ? std::max(30.0, passedSeconds(random)) : 5 + unit01(random) * 55;
    // About one pass in two hundred becomes an outlier of 5 to 15 minutes, which gives the
    // duration figures a long tail.
    if (passed && unit01(random) < 0.005) seconds = 300 + unit01(random) * 600;
    // Multiplies before dividing, so the integer split keeps its precision. With 1000000 records
    // the first package covers 0 to 399999, the second 400000 to 749999 and the third the rest.
    const int package = i < records * 4 / 10 ? 0 : i < records * 75 / 100 ? 1 : 2;
    // A failed unit stays on its port until it passes. If record 5 fails on port 6, record 21 is
    // the next on that port and carries SN-5 again, so SN-21 is not used.
    std::string unit = retest[port].empty() ? "SN-" + std::to_string(i) : retest[port];
    retest[port] = passed ? "" : unit;
    records::PhoneRecord r;
    r.recordId = records::NewRecordId();
    r.station = second ? "line-2" : "line-1";
    r.port = port;
    r.phone = int(i / 16) + 1;
    r.startedAt = records::IsoMillis(endedMs - static_cast<long long>(seconds * 1000));
    r.endedAt = records::IsoMillis(endedMs);
    r.durationS = seconds;
    r.passed = passed;
    r.code = 0;
    if (!passed) {
      double pick = unit01(random);
      // Takes each weight off the draw until the rest falls inside one. A draw of 0.70 leaves
      // 0.30, then 0.05, which is below 0.15, so NFB_VERIFY is chosen. The bound on c keeps a
      // rounding error from running past the last entry.
      size_t c = 0;
      while (c + 1 < std::size(codes) && pick >= codes[c].weight) pick -= codes[c++].weight;
      // The -1 entry is stored as no code at all, not as the number -1.
      r.code = codes[c].code >= 0 ? std::optional<int>(codes[c].code) : std::nullopt;
      if (codes[c].name != nullptr) {
        r.codeName = codes[c].name;
        r.codeText = std::string("what ") + codes[c].name + " means";
      }
      r.stage = codes[c].stage;
      r.failure = "download-failed";
    }
    r.stageTimes = {{"boot_rom", 1.5}, {"fs1", 30}};
    r.packagePath = "/srv/fw-" + std::to_string(package + 1) + ".pkg";
    r.packageSha256 = Sha(package);
    r.libraryPath = "/usr/lib/zkm410/libzkm410.so";
    r.libraryVersion = "ZKM410 sha256:0123456789abcdef";
    r.unitId = unit;
    r.operatorName = "ana";
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // comes first.
    insert->Reset();
    const std::vector<json> row = records::RowValues(r);
    for (size_t c = 0; c < row.size(); ++c) {
      const int at = int(c) + 1;
      // The order of the tests matters: is_number() also holds for integers, so they are tested
      // before it. Whatever is left, such as an object, is bound as its JSON text.
      if (row[c].is_null())
        insert->BindNull(at);
      else if (row[c].is_number_integer())
        insert->Bind(at, row[c].get<int64_t>());
      else if (row[c].is_number())
        insert->Bind(at, row[c].get<double>());
      else if (row[c].is_string())
        insert->Bind(at, row[c].get<std::string>());
      else
        insert->Bind(at, row[c].dump());
    }
    if (insert->Step() != SQLITE_DONE) Die(sqlite3_errmsg(db));
  }
  insert.reset();  // finalized before the connection closes
  Exec(db, "COMMIT");
  // Gives the query planner statistics of the loaded rows before anything is timed.
  Exec(db, "ANALYZE");
  // Moves what the write-ahead log holds into the main file and empties the log, so the timed
  // reads do not have to go through it.
  Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
}

struct Timing {
  double median = 0, worst = 0;
};

// Sorts the runs and takes the middle one: the second of 3, the fourth of 7. No warm-up run is
// dropped, so a slow first run shows up as the worst. Needs at least one run, since the median and
// the worst are read from the list.
Timing Time(int runs, const std::function<void()>& body) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    body();
    ms.push_back(Ms(Clock::now() - t0));
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back()};
}

// The two reports agree in every figure (the mean up to rounding).
void Compare(const char* name, json a, json b) {
  // Both reports are copies, so the erasures leave the caller's whole. The source differs by
  // design, and the mean is left out because adding floating-point values in another order rounds
  // differently.
  for (json* r : {&a, &b}) {
    r->erase("source");
    (*r)["durations"].erase("mean");
  }
  if (a != b) Die(std::string(name) + ": the roll-ups and the rows disagree:\n" + a.dump(1) + "\n" + b.dump(1));
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows each result as it is ready, even when the output goes to a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const long long records = argc > 1 ? std::atoll(argv[1]) : 1000000;
  // Text that is not a number becomes 0 in atoll and is refused here as well.
  if (records < 1000 || records > 100000000) Die("records: 1000..100000000");
  std::string path = argc > 2 ? argv[2] : "";
  const bool temporary = path.empty();
  if (temporary) path = "/tmp/bench_history_" + std::to_string(getpid()) + ".db";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    std::printf("loading %lld phone records into %s...\n", records, path.c_str());
    const auto t0 = Clock::now();
    Load(path, records);
    std::printf("  loaded in %.1f s (the roll-ups kept by the insert triggers)\n", Ms(Clock::now() - t0) / 1000);
  }

  // Each case changes a fresh query that already names ports 1 to 16.
  struct Case {
    const char* name;
    std::function<void(records::HistoryQuery&)> set;
  };
  const std::vector<Case> cases = {
      {"every phone, per day (UTC)", [](records::HistoryQuery&) {}},
      {"every phone, per hour (UTC)", [](records::HistoryQuery& q) { q.perHour = true; }},
      {"per shift 06/14/22, Europe/Berlin",
       [](records::HistoryQuery& q) {
         // Shift starts are minutes after midnight: 06:00 is 360, 14:00 is 840, 22:00 is 1320.
         q.shifts = {360, 840, 1320};
         q.tz = "Europe/Berlin";
       }},
      {"per hour, Asia/Kolkata (+05:30)",
       [](records::HistoryQuery& q) {
         q.perHour = true;
         q.tz = "Asia/Kolkata";
       }},
      {"per hour, Asia/Kathmandu (+05:45)",
       [](records::HistoryQuery& q) {
         // Local hours begin at a quarter past the hour in UTC: 06:00 in Kathmandu is 00:15 UTC.
         q.perHour = true;
         q.tz = "Asia/Kathmandu";
       }},
      {"per shift 06:10/14:10/22:10",
       [](records::HistoryQuery& q) {
         q.shifts = {370, 850, 1330};
       }},
      {"a week, ragged edges, per hour",
       [](records::HistoryQuery& q) {
         // Both edges fall inside an hour, so the first and last buckets are only partly covered.
         q.since = "2026-10-05T06:17:23.456Z";
         q.until = "2026-10-12T06:17:23.456Z";
         q.perHour = true;
       }},
      {"station line-2 only", [](records::HistoryQuery& q) { q.station = "line-2"; }},
      {"package 2222bbbb only", [](records::HistoryQuery& q) { q.package = "2222bbbb"; }},
  };
  std::printf("reports over %lld records (median and worst; before: the rows alone, after: the roll-ups):\n", records);
  bool allMet = true;
  for (const Case& c : cases) {
    records::HistoryQuery query;
    query.ports = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    c.set(query);
    json fast, slow;
    std::string error;
    records::HistoryQuery rows = query;
    rows.rowsOnly = true;
    const Timing before = Time(3, [&] {
      if (!records::BuildHistory(path, rows, slow, error)) Die(error);
      (void)records::HistoryTable(slow);
    });
    const Timing after = Time(7, [&] {
      if (!records::BuildHistory(path, query, fast, error)) Die(error);
      (void)records::HistoryTable(fast);
    });
    // A report built from the rows would still pass Compare, so the source is checked before its
    // times are taken as those of the roll-ups.
    if (fast["source"] != "roll-ups") Die("the file keeps no roll-ups");
    Compare(c.name, fast, slow);
    // The slowest run decides, not the median. A miss lets the remaining cases run and only
    // changes the exit status.
    allMet = allMet && after.worst < 1000;
    std::printf("  %-36s before %8.1f ms   after %6.1f ms (worst %6.1f)  %s\n", c.name, before.median, after.median,
                after.worst, after.worst < 1000 ? "(goal < 1 s: met)" : "(goal < 1 s: MISSED)");
  }
  {
    records::HistoryQuery query;
    // Serials come from record numbers, so a load of 480000 records or fewer has no unit of this
    // name.
    query.unit = "SN-480000";
    json report;
    std::string error;
    const Timing unit = Time(7, [&] {
      if (!records::BuildUnitHistory(path, query, report, error)) Die(error);
    });
    std::printf("  %-36s                      %6.1f ms (worst %6.1f)\n", "one unit's attempts", unit.median,
                unit.worst);
  }
  {
    records::HistoryQuery query;
    json report;
    std::string error;
    // Built outside the timed body, so the figure covers the drawing alone.
    if (!records::BuildHistory(path, query, report, error)) Die(error);
    const Timing plot = Time(7, [&] { (void)records::PlotSvg(report); });
    std::printf("  %-36s                      %6.1f ms\n", "the picture (SVG) of the report", plot.median);
  }
  std::printf("history records (the rows themselves, to /dev/null):\n");
  for (const auto& [name, since, until] :
       {std::tuple{"one day", "2026-10-05T00:00:00.000Z", "2026-10-06T00:00:00.000Z"},
        std::tuple{"every row", "", ""}}) {
    for (bool asJson : {false, true}) {
      records::HistoryQuery query;
      query.since = since;
      query.until = until;
      // Discards the output, so the figure is the cost of reading and formatting the rows, without
      // a disk to write to.
      std::FILE* null = std::fopen("/dev/null", "w");
      int64_t rows = 0;
      std::string error;
      const Timing t = Time(3, [&] {
        if (!records::ExportRecords(path, query, asJson, null, rows, error)) Die(error);
      });
      std::fclose(null);
      std::printf("  %-10s %-5s %8lld rows  %8.1f ms\n", name, asJson ? "JSON" : "CSV", static_cast<long long>(rows),
                  t.median);
    }
  }
  // Only a file this run named itself is deleted, along with SQLite's companion files; one given
  // on the command line stays for reuse.
  if (temporary) {
    std::remove(path.c_str());
    std::remove((path + "-wal").c_str());
    std::remove((path + "-shm").c_str());
  }
  return allMet ? 0 : 1;
}
