#include "tools/station-records/records.h"

#include <chrono>
#include <ctime>
#include <random>
#include <thread>

namespace records {

namespace {

// Every schema step, in order: version N is reached by running step N-1 on a
// file at version N-1. Steps are only ever appended.
const char* const kMigrations[] = {
    // 1: the phones and their outbox.
    "CREATE TABLE phones ("
    " id INTEGER PRIMARY KEY,"
    " record_id TEXT NOT NULL UNIQUE,"
    " station TEXT NOT NULL,"
    " port INTEGER NOT NULL CHECK (port BETWEEN 1 AND 16),"
    " phone INTEGER NOT NULL,"
    " started_at TEXT NOT NULL,"
    " ended_at TEXT NOT NULL,"
    " duration_s REAL NOT NULL,"
    " result TEXT NOT NULL CHECK (result IN ('passed', 'failed')),"
    " code INTEGER, code_name TEXT, code_text TEXT, stage TEXT, stage_times TEXT,"
    " failure TEXT, detail TEXT,"
    " package_path TEXT, package_sha256 TEXT, library_path TEXT, library_version TEXT,"
    " verdict TEXT);"
    "CREATE TABLE outbox (record_id TEXT PRIMARY KEY);",
    // 2: the history report reads by end time, per station.
    "CREATE INDEX phones_ended_at ON phones (ended_at);"
    "CREATE INDEX phones_station_ended_at ON phones (station, ended_at);",
};
constexpr int kLatest = static_cast<int>(sizeof kMigrations / sizeof kMigrations[0]);
// Once open, a write waits this long for the shipper's or a second station's lock.
constexpr int kWriteWaitMs = 10000;
constexpr auto kBusyRetryPause = std::chrono::milliseconds(20);

std::string Message(sqlite3* db) { return db != nullptr ? sqlite3_errmsg(db) : "out of memory"; }

int UserVersion(sqlite3* db) {
  Statement s(db, "PRAGMA user_version");
  return s.Ok() && s.Step() == SQLITE_ROW ? s.Int(0) : -1;
}

bool Migrate(sqlite3* db, int from, int to, std::string& error) {
  for (int v = from; v < to; ++v) {
    if (!Exec(db, kMigrations[v], error)) return false;
  }
  const std::string set = "PRAGMA user_version = " + std::to_string(to);
  return Exec(db, set.c_str(), error);
}

}  // namespace

std::string IsoUtc(WallClock::time_point when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
  return text;
}

std::string NewRecordId() {
  static std::mutex mutex;
  static std::mt19937_64 rng{(static_cast<uint64_t>(std::random_device{}()) << 32) ^ std::random_device{}()};
  uint64_t hi = 0;
  uint64_t lo = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    hi = rng();
    lo = rng();
  }
  hi = (hi & ~0xF000ull) | 0x4000ull;                           // version 4
  lo = (lo & ~0xC000000000000000ull) | 0x8000000000000000ull;  // variant 10
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
  return text;
}

int LatestSchemaVersion() { return kLatest; }

bool CreateSchemaAt(sqlite3* db, int version, std::string& error) {
  if (version < 1 || version > kLatest) {
    error = "no schema version " + std::to_string(version);
    return false;
  }
  return Migrate(db, 0, version, error);
}

bool Exec(sqlite3* db, const char* sql, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  error = message != nullptr ? message : Message(db);
  sqlite3_free(message);
  return false;
}

RecordsDb::~RecordsDb() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

bool RecordsDb::Open(const std::string& path, int waitMs, std::string& error) {
  path_ = path;
  auto fail = [&](const std::string& why) {
    error = "database " + path + ": " + why;
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
    return false;
  };
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK)
    return fail("cannot open: " + Message(db_));
  if (sqlite3_db_readonly(db_, "main") == 1) return fail("read-only; the station needs to write its records");
  sqlite3_busy_timeout(db_, waitMs);
  // In a few cases SQLite answers "busy" at once, without waiting: a file
  // that another station is creating or switching to its write-ahead journal
  // at this moment, for one. Such a step is tried again until the wait is over.
  const std::string locked = "locked by another program (waited " + std::to_string(waitMs / 1000) + " s)";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  auto untilNotBusy = [&](auto step) {
    int rc = step();
    while (rc == SQLITE_BUSY && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kBusyRetryPause);
      rc = step();
    }
    return rc;
  };
  std::string why;
  {
    // The journal mode is kept in the file: WAL once set stays WAL.
    std::string mode;
    const int rc = untilNotBusy([&] {
      Statement wal(db_, "PRAGMA journal_mode = WAL");
      const int r = wal.Ok() ? wal.Step() : sqlite3_errcode(db_);
      if (r == SQLITE_ROW) mode = wal.Text(0);
      return r;
    });
    if (rc == SQLITE_BUSY) return fail(locked);
    if (rc != SQLITE_ROW) return fail(Message(db_));
    if (mode != "wal") return fail("cannot use a write-ahead journal (mode " + mode + ")");
  }
  // A phone's row must survive a power cut as well as a killed station.
  if (!Exec(db_, "PRAGMA synchronous = FULL", why)) return fail(why);
  // Taking the write lock at once shows a locked or read-only file now, not
  // at the first phone's end.
  if (untilNotBusy([&] { return Exec(db_, "BEGIN IMMEDIATE", why) ? SQLITE_OK : sqlite3_errcode(db_); }) != SQLITE_OK) {
    const int rc = sqlite3_errcode(db_);
    if (rc == SQLITE_BUSY) return fail(locked);
    if (rc == SQLITE_READONLY) return fail("read-only; the station needs to write its records");
    return fail(why);
  }
  const int version = UserVersion(db_);
  if (version > kLatest) {
    Exec(db_, "ROLLBACK", why);
    return fail("schema version " + std::to_string(version) + " is newer than this station's (" +
                std::to_string(kLatest) + ")");
  }
  if (version < 0 || !Migrate(db_, version, kLatest, why) || !Exec(db_, "COMMIT", why)) {
    std::string ignored;
    Exec(db_, "ROLLBACK", ignored);
    return fail(sqlite3_errcode(db_) == SQLITE_READONLY ? "read-only; the station needs to write its records"
                                                        : "cannot bring the schema up to date: " + why);
  }
  sqlite3_busy_timeout(db_, kWriteWaitMs);
  return true;
}

bool RecordsDb::Insert(const PhoneRow& row, std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) {
    error = "database not open";
    return false;
  }
  std::string why;
  if (!Exec(db_, "BEGIN IMMEDIATE", why)) {
    error = "database " + path_ + ": " + why;
    return false;
  }
  Statement phone(db_,
                  "INSERT INTO phones (record_id, station, port, phone, started_at, ended_at, duration_s, result,"
                  " code, code_name, code_text, stage, stage_times, failure, detail, package_path, package_sha256,"
                  " library_path, library_version, verdict)"
                  " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20)");
  Statement outbox(db_, "INSERT INTO outbox (record_id) VALUES (?1)");
  bool ok = phone.Ok() && outbox.Ok();
  if (ok) {
    phone.Bind(1, row.recordId);
    phone.Bind(2, row.station);
    phone.Bind(3, row.port);
    phone.Bind(4, row.phone);
    phone.Bind(5, row.startedAt);
    phone.Bind(6, row.endedAt);
    phone.Bind(7, row.durationS);
    phone.Bind(8, std::string(row.passed ? "passed" : "failed"));
    if (row.code) phone.Bind(9, *row.code);
    else phone.BindNull(9);
    phone.BindOptional(10, row.codeName);
    phone.BindOptional(11, row.codeText);
    phone.BindOptional(12, row.stage);
    phone.Bind(13, row.stageTimes.dump());
    phone.BindOptional(14, row.failure);
    phone.BindOptional(15, row.detail);
    phone.BindOptional(16, row.packagePath);
    phone.BindOptional(17, row.packageSha256);
    phone.BindOptional(18, row.libraryPath);
    phone.BindOptional(19, row.libraryVersion);
    if (row.verdict) phone.Bind(20, *row.verdict);
    else phone.BindNull(20);
    outbox.Bind(1, row.recordId);
    ok = phone.Step() == SQLITE_DONE && outbox.Step() == SQLITE_DONE;
  }
  if (!ok || !Exec(db_, "COMMIT", why)) {
    error = "database " + path_ + ": cannot store the record: " + (ok ? why : Message(db_));
    Exec(db_, "ROLLBACK", why);
    return false;
  }
  return true;
}

nlohmann::json RecordsDb::PhonesJson(int limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  nlohmann::json rows = nlohmann::json::array();
  if (db_ == nullptr) return rows;
  Statement s(db_, "SELECT * FROM phones ORDER BY id DESC LIMIT ?1");
  if (!s.Ok()) return rows;
  s.Bind(1, limit < 0 ? 0 : limit);
  while (s.Step() == SQLITE_ROW) {
    nlohmann::json row = nlohmann::json::object();
    for (int c = 0; c < s.Columns(); ++c) {
      const std::string name = s.Name(c);
      if (s.IsNull(c)) row[name] = nullptr;
      else if (s.Type(c) == SQLITE_INTEGER) row[name] = s.Int(c);
      else if (s.Type(c) == SQLITE_FLOAT) row[name] = s.Real(c);
      else if (name == "stage_times") row[name] = nlohmann::json::parse(s.Text(c), nullptr, false);
      else row[name] = s.Text(c);
    }
    if (row.contains("stage_times") && row["stage_times"].is_discarded()) row["stage_times"] = nullptr;
    rows.push_back(std::move(row));
  }
  return rows;
}

Statement::Statement(sqlite3* db, const char* sql) {
  if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
}
Statement::~Statement() { sqlite3_finalize(stmt_); }
void Statement::Bind(int i, const std::string& text) {
  sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}
void Statement::Bind(int i, int value) { sqlite3_bind_int(stmt_, i, value); }
void Statement::Bind(int i, double value) { sqlite3_bind_double(stmt_, i, value); }
void Statement::BindNull(int i) { sqlite3_bind_null(stmt_, i); }
void Statement::BindOptional(int i, const std::string& text) {
  if (text.empty()) BindNull(i);
  else Bind(i, text);
}
int Statement::Step() { return stmt_ != nullptr ? sqlite3_step(stmt_) : SQLITE_MISUSE; }
bool Statement::IsNull(int c) const { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
int Statement::Type(int c) const { return sqlite3_column_type(stmt_, c); }
int Statement::Columns() const { return sqlite3_column_count(stmt_); }
std::string Statement::Name(int c) const {
  const char* name = sqlite3_column_name(stmt_, c);
  return name != nullptr ? name : "";
}
std::string Statement::Text(int c) const {
  const unsigned char* text = sqlite3_column_text(stmt_, c);
  return text != nullptr ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt_, c)) : "";
}
int Statement::Int(int c) const { return sqlite3_column_int(stmt_, c); }
double Statement::Real(int c) const { return sqlite3_column_double(stmt_, c); }

}  // namespace records
