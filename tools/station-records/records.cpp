#include "tools/station-records/records.h"

#include <sys/stat.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

namespace records {

namespace {

using sqlite::Exec;
using sqlite::Statement;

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
    // 3: the unit each phone was, who flashed it for which order, and the
    // retire flag; a unit's attempts are read by its code.
    "ALTER TABLE phones ADD COLUMN unit_id TEXT;"
    "ALTER TABLE phones ADD COLUMN operator TEXT;"
    "ALTER TABLE phones ADD COLUMN work_order TEXT;"
    "ALTER TABLE phones ADD COLUMN retire INTEGER CHECK (retire IN (0, 1));"
    "CREATE INDEX phones_unit_id ON phones (unit_id, ended_at) WHERE unit_id IS NOT NULL;",
    // 4: roll-ups the history report reads instead of every phone: phones per
    // quarter hour (so that a local hour of any zone, +05:30 and +05:45
    // among them, is a whole number of buckets), failures and the passed
    // phones' durations (one-second bins, the last one 3600 s and over) per
    // UTC hour. The bucket is the Unix time of ended_at over 900 or 3600; no
    // package is ''. Triggers keep them in the writing transaction, whoever
    // writes; the step fills them from the rows already there. The durations
    // of one bin are read back by their own index for exact percentiles, and
    // a unit's attempts in order by theirs (with what the report's filters
    // ask of them, so that the units' yields read no row).
    "CREATE TABLE phone_quarters ("
    " quarter INTEGER NOT NULL, station TEXT NOT NULL, port INTEGER NOT NULL, package_sha256 TEXT NOT NULL,"
    " phones INTEGER NOT NULL, passed INTEGER NOT NULL, with_unit INTEGER NOT NULL, package_path TEXT,"
    " PRIMARY KEY (quarter, station, port, package_sha256)) WITHOUT ROWID;"
    "CREATE TABLE failure_hours ("
    " hour INTEGER NOT NULL, station TEXT NOT NULL, package_sha256 TEXT NOT NULL,"
    " has_code INTEGER NOT NULL, code INTEGER NOT NULL, stage TEXT NOT NULL,"
    " failures INTEGER NOT NULL, code_name TEXT, code_text TEXT,"
    " PRIMARY KEY (hour, station, package_sha256, has_code, code, stage)) WITHOUT ROWID;"
    "CREATE TABLE duration_hours ("
    " hour INTEGER NOT NULL, station TEXT NOT NULL, package_sha256 TEXT NOT NULL, second INTEGER NOT NULL,"
    " phones INTEGER NOT NULL, total_s REAL NOT NULL,"
    " PRIMARY KEY (hour, station, package_sha256, second)) WITHOUT ROWID;"
    "CREATE INDEX phones_passed_duration ON phones (duration_s, ended_at) WHERE result = 'passed';"
    "CREATE INDEX phones_unit_attempts ON phones (unit_id, ended_at, id, result, station, package_sha256)"
    " WHERE unit_id IS NOT NULL;"
    "INSERT INTO phone_quarters"
    " SELECT coalesce(CAST(strftime('%s', ended_at) AS INTEGER), 0) / 900, station, port,"
    " coalesce(package_sha256, ''), count(*), sum(result = 'passed'), sum(unit_id IS NOT NULL), max(package_path)"
    " FROM phones GROUP BY 1, 2, 3, 4;"
    "INSERT INTO failure_hours"
    " SELECT coalesce(CAST(strftime('%s', ended_at) AS INTEGER), 0) / 3600, station, coalesce(package_sha256, ''),"
    " code IS NOT NULL, coalesce(code, 0), coalesce(stage, ''), count(*), max(code_name), max(code_text)"
    " FROM phones WHERE result = 'failed' GROUP BY 1, 2, 3, 4, 5, 6;"
    "INSERT INTO duration_hours"
    " SELECT coalesce(CAST(strftime('%s', ended_at) AS INTEGER), 0) / 3600, station, coalesce(package_sha256, ''),"
    " min(max(CAST(duration_s AS INTEGER), 0), 3600), count(*), total(duration_s)"
    " FROM phones WHERE result = 'passed' GROUP BY 1, 2, 3, 4;"
    "CREATE TRIGGER phones_roll_up AFTER INSERT ON phones BEGIN"
    " INSERT INTO phone_quarters VALUES (coalesce(CAST(strftime('%s', NEW.ended_at) AS INTEGER), 0) / 900,"
    "  NEW.station, NEW.port, coalesce(NEW.package_sha256, ''), 1, NEW.result = 'passed', NEW.unit_id IS NOT NULL,"
    "  NEW.package_path)"
    "  ON CONFLICT DO UPDATE SET phones = phones + 1, passed = passed + excluded.passed,"
    "  with_unit = with_unit + excluded.with_unit,"
    "  package_path = coalesce(max(package_path, excluded.package_path), package_path, excluded.package_path);"
    " INSERT INTO failure_hours SELECT coalesce(CAST(strftime('%s', NEW.ended_at) AS INTEGER), 0) / 3600,"
    "  NEW.station, coalesce(NEW.package_sha256, ''), NEW.code IS NOT NULL, coalesce(NEW.code, 0),"
    "  coalesce(NEW.stage, ''), 1, NEW.code_name, NEW.code_text WHERE NEW.result = 'failed'"
    "  ON CONFLICT DO UPDATE SET failures = failures + 1,"
    "  code_name = coalesce(max(code_name, excluded.code_name), code_name, excluded.code_name),"
    "  code_text = coalesce(max(code_text, excluded.code_text), code_text, excluded.code_text);"
    " INSERT INTO duration_hours SELECT coalesce(CAST(strftime('%s', NEW.ended_at) AS INTEGER), 0) / 3600,"
    "  NEW.station, coalesce(NEW.package_sha256, ''), min(max(CAST(NEW.duration_s AS INTEGER), 0), 3600), 1,"
    "  NEW.duration_s WHERE NEW.result = 'passed'"
    "  ON CONFLICT DO UPDATE SET phones = phones + 1, total_s = total_s + excluded.total_s;"
    " END;"
    // A row taken away (or changed: taken away as it was, added as it is).
    "CREATE TRIGGER phones_roll_down AFTER DELETE ON phones BEGIN"
    " UPDATE phone_quarters SET phones = phones - 1, passed = passed - (OLD.result = 'passed'),"
    "  with_unit = with_unit - (OLD.unit_id IS NOT NULL)"
    "  WHERE quarter = coalesce(CAST(strftime('%s', OLD.ended_at) AS INTEGER), 0) / 900 AND station = OLD.station"
    "  AND port = OLD.port AND package_sha256 = coalesce(OLD.package_sha256, '');"
    " UPDATE failure_hours SET failures = failures - 1"
    "  WHERE OLD.result = 'failed' AND hour = coalesce(CAST(strftime('%s', OLD.ended_at) AS INTEGER), 0) / 3600"
    "  AND station = OLD.station AND package_sha256 = coalesce(OLD.package_sha256, '')"
    "  AND has_code = (OLD.code IS NOT NULL) AND code = coalesce(OLD.code, 0) AND stage = coalesce(OLD.stage, '');"
    " UPDATE duration_hours SET phones = phones - 1, total_s = total_s - OLD.duration_s"
    "  WHERE OLD.result = 'passed' AND hour = coalesce(CAST(strftime('%s', OLD.ended_at) AS INTEGER), 0) / 3600"
    "  AND station = OLD.station AND package_sha256 = coalesce(OLD.package_sha256, '')"
    "  AND second = min(max(CAST(OLD.duration_s AS INTEGER), 0), 3600);"
    " END;"
    "CREATE TRIGGER phones_roll_over AFTER UPDATE OF ended_at, station, port, package_sha256, result, unit_id,"
    " duration_s, code, stage ON phones BEGIN"
    " UPDATE phone_quarters SET phones = phones - 1, passed = passed - (OLD.result = 'passed'),"
    "  with_unit = with_unit - (OLD.unit_id IS NOT NULL)"
    "  WHERE quarter = coalesce(CAST(strftime('%s', OLD.ended_at) AS INTEGER), 0) / 900 AND station = OLD.station"
    "  AND port = OLD.port AND package_sha256 = coalesce(OLD.package_sha256, '');"
    " UPDATE failure_hours SET failures = failures - 1"
    "  WHERE OLD.result = 'failed' AND hour = coalesce(CAST(strftime('%s', OLD.ended_at) AS INTEGER), 0) / 3600"
    "  AND station = OLD.station AND package_sha256 = coalesce(OLD.package_sha256, '')"
    "  AND has_code = (OLD.code IS NOT NULL) AND code = coalesce(OLD.code, 0) AND stage = coalesce(OLD.stage, '');"
    " UPDATE duration_hours SET phones = phones - 1, total_s = total_s - OLD.duration_s"
    "  WHERE OLD.result = 'passed' AND hour = coalesce(CAST(strftime('%s', OLD.ended_at) AS INTEGER), 0) / 3600"
    "  AND station = OLD.station AND package_sha256 = coalesce(OLD.package_sha256, '')"
    "  AND second = min(max(CAST(OLD.duration_s AS INTEGER), 0), 3600);"
    " INSERT INTO phone_quarters VALUES (coalesce(CAST(strftime('%s', NEW.ended_at) AS INTEGER), 0) / 900,"
    "  NEW.station, NEW.port, coalesce(NEW.package_sha256, ''), 1, NEW.result = 'passed', NEW.unit_id IS NOT NULL,"
    "  NEW.package_path)"
    "  ON CONFLICT DO UPDATE SET phones = phones + 1, passed = passed + excluded.passed,"
    "  with_unit = with_unit + excluded.with_unit,"
    "  package_path = coalesce(max(package_path, excluded.package_path), package_path, excluded.package_path);"
    " INSERT INTO failure_hours SELECT coalesce(CAST(strftime('%s', NEW.ended_at) AS INTEGER), 0) / 3600,"
    "  NEW.station, coalesce(NEW.package_sha256, ''), NEW.code IS NOT NULL, coalesce(NEW.code, 0),"
    "  coalesce(NEW.stage, ''), 1, NEW.code_name, NEW.code_text WHERE NEW.result = 'failed'"
    "  ON CONFLICT DO UPDATE SET failures = failures + 1,"
    "  code_name = coalesce(max(code_name, excluded.code_name), code_name, excluded.code_name),"
    "  code_text = coalesce(max(code_text, excluded.code_text), code_text, excluded.code_text);"
    " INSERT INTO duration_hours SELECT coalesce(CAST(strftime('%s', NEW.ended_at) AS INTEGER), 0) / 3600,"
    "  NEW.station, coalesce(NEW.package_sha256, ''), min(max(CAST(NEW.duration_s AS INTEGER), 0), 3600), 1,"
    "  NEW.duration_s WHERE NEW.result = 'passed'"
    "  ON CONFLICT DO UPDATE SET phones = phones + 1, total_s = total_s + excluded.total_s;"
    " END;",
    // 5: where each phone's lines are in its port log.
    "ALTER TABLE phones ADD COLUMN log_file TEXT;"
    "ALTER TABLE phones ADD COLUMN log_offset INTEGER;",
    // 6: the cause of each failure: its class, remedy and detail, and the port's flag.
    "ALTER TABLE phones ADD COLUMN cause_class TEXT;"
    "ALTER TABLE phones ADD COLUMN remedy TEXT;"
    "ALTER TABLE phones ADD COLUMN cause_detail TEXT;"
    "ALTER TABLE phones ADD COLUMN flag TEXT;",
};
constexpr int kLatest = static_cast<int>(sizeof kMigrations / sizeof kMigrations[0]);
// Once open, a write waits this long for the shipper's or a second station's lock.
constexpr int kWriteWaitMs = 10000;
constexpr auto kBusyRetryPause = std::chrono::milliseconds(20);
// The write-ahead journal: a record adds about six pages of 4 KiB to it. It
// is copied into the file every this many pages, and cut back to this size
// when it starts over. It starts over only at a moment no reader is using
// it, which the shipper and the page, reading all the time, may never leave
// to chance: every this many records the journal is emptied on purpose,
// waiting a little for the readers.
constexpr int kCheckpointPages = 128;
constexpr char kJournalSizeLimit[] = "PRAGMA journal_size_limit = 1048576";
constexpr int kRecordsPerCheckpoint = 32;
constexpr int kCheckpointWaitMs = 100;
constexpr int kReopenWaitMs = 1000;
// The pages this connection keeps in memory. The station writes at the ends
// of its tables and at random places of the record id indexes; with the
// default of 2 MiB the cache would fill over the first thousands of phones
// with index pages it seldom needs again (the file system caches them too).
constexpr char kCacheSize[] = "PRAGMA cache_size = -512";

StoreFault FaultOf(int code) {
  switch (code & 0xff) {
    case SQLITE_FULL:
      return StoreFault::kFull;
    case SQLITE_IOERR:
      return StoreFault::kIo;
    case SQLITE_CANTOPEN:
      return StoreFault::kGone;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return StoreFault::kLocked;
    case SQLITE_READONLY:
      return code == SQLITE_READONLY_DBMOVED ? StoreFault::kGone : StoreFault::kReadOnly;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return StoreFault::kDamaged;
    case SQLITE_CONSTRAINT:
      return StoreFault::kRecord;
    default:
      return StoreFault::kOther;
  }
}

std::string Message(sqlite3* db) { return db != nullptr ? sqlite3_errmsg(db) : "out of memory"; }

int UserVersion(sqlite3* db) {
  Statement s(db, "PRAGMA user_version");
  return s.Ok() && s.Step() == SQLITE_ROW ? s.Int(0) : -1;
}

// INSERT INTO phones (every row column) VALUES (?1, ..., ?N)
std::string InsertSql() {
  std::string values;
  for (int i = 1; i <= RowColumnCount(); ++i) values += (i > 1 ? ", ?" : "?") + std::to_string(i);
  return "INSERT INTO phones (" + RowColumns() + ") VALUES (" + values + ")";
}

// A stored value: null, a number or text; anything else as its JSON text.
void BindValue(Statement& s, int index, const nlohmann::json& value) {
  if (value.is_null())
    s.BindNull(index);
  else if (value.is_number_integer())
    s.Bind(index, value.get<int64_t>());
  else if (value.is_number())
    s.Bind(index, value.get<double>());
  else if (value.is_string())
    s.Bind(index, value.get<std::string>());
  else
    s.Bind(index, value.dump());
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
  // The generator seeds itself from the system's random source; one per thread.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

const char* StoreFaultText(StoreFault fault) {
  switch (fault) {
    case StoreFault::kNone:
      return "no fault";
    case StoreFault::kFull:
      return "disk full";
    case StoreFault::kIo:
      return "I/O error";
    case StoreFault::kGone:
      return "database file gone";
    case StoreFault::kLocked:
      return "database locked";
    case StoreFault::kReadOnly:
      return "database read-only";
    case StoreFault::kDamaged:
      return "database damaged";
    case StoreFault::kRecord:
      return "record refused";
    case StoreFault::kOther:
      break;
  }
  return "database error";
}

int LatestSchemaVersion() { return kLatest; }

bool CreateSchemaAt(sqlite3* db, int version, std::string& error) {
  if (version < 1 || version > kLatest) {
    error = "no schema version " + std::to_string(version);
    return false;
  }
  return Migrate(db, 0, version, error);
}

RecordsDb::~RecordsDb() = default;

bool RecordsDb::Open(const std::string& path, int waitMs, std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  return OpenFile(path, waitMs, true, error);
}

bool RecordsDb::Reopen(std::string& error, StoreFault* fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (OpenFile(path_, kReopenWaitMs, false, error)) return true;
  if (fault != nullptr) {
    struct stat st {};
    *fault = stat(path_.c_str(), &st) != 0 ? StoreFault::kGone : FaultOf(openCode_);
  }
  return false;
}

bool RecordsDb::OpenFile(const std::string& path, int waitMs, bool create, std::string& error) {
  path_ = path;
  auto fail = [&](const std::string& why) {
    error = "database " + path + ": " + why;
    openCode_ = db_.IsOpen() ? sqlite3_extended_errcode(db_.Handle()) : SQLITE_CANTOPEN;
    db_.Close();
    return false;
  };
  std::string why;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  if (!db_.Open(path, flags, why)) return fail("cannot open: " + why);
  sqlite3* db = db_.Handle();
  // Which file this is, before anything is written into it.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return fail(std::string("cannot open: ") + std::strerror(errno));
  device_ = static_cast<uint64_t>(st.st_dev);
  inode_ = static_cast<uint64_t>(st.st_ino);
  if (sqlite3_db_readonly(db, "main") == 1) return fail("read-only; the station needs to write its records");
  sqlite3_busy_timeout(db, waitMs);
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
  {
    // The journal mode is kept in the file: WAL once set stays WAL.
    std::string mode;
    const int rc = untilNotBusy([&] {
      Statement wal(db, "PRAGMA journal_mode = WAL");
      const int r = wal.Ok() ? wal.Step() : sqlite3_errcode(db);
      if (r == SQLITE_ROW) mode = wal.Text(0);
      return r;
    });
    if (rc == SQLITE_BUSY) return fail(locked);
    if (rc != SQLITE_ROW) return fail(Message(db));
    if (mode != "wal") return fail("cannot use a write-ahead journal (mode " + mode + ")");
  }
  // A phone's row must survive a power cut as well as a killed station.
  if (!Exec(db, "PRAGMA synchronous = FULL", why) || !Exec(db, kJournalSizeLimit, why) || !Exec(db, kCacheSize, why))
    return fail(why);
  sqlite3_wal_autocheckpoint(db, kCheckpointPages);
  // Taking the write lock at once shows a locked or read-only file now, not
  // at the first phone's end.
  if (untilNotBusy([&] { return Exec(db, "BEGIN IMMEDIATE", why) ? SQLITE_OK : sqlite3_errcode(db); }) != SQLITE_OK) {
    const int rc = sqlite3_errcode(db);
    if (rc == SQLITE_BUSY) return fail(locked);
    if (rc == SQLITE_READONLY) return fail("read-only; the station needs to write its records");
    return fail(why);
  }
  const int version = UserVersion(db);
  if (version > kLatest) {
    Exec(db, "ROLLBACK", why);
    return fail("schema version " + std::to_string(version) + " is newer than this station's (" +
                std::to_string(kLatest) + ")");
  }
  if (version < 0 || !Migrate(db, version, kLatest, why) || !Exec(db, "COMMIT", why)) {
    std::string ignored;
    Exec(db, "ROLLBACK", ignored);
    return fail(sqlite3_errcode(db) == SQLITE_READONLY ? "read-only; the station needs to write its records"
                                                       : "cannot bring the schema up to date: " + why);
  }
  sqlite3_busy_timeout(db, kWriteWaitMs);
  return true;
}

bool RecordsDb::Insert(const PhoneRecord& record, std::string& error, StoreFault* fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto failed = [&](StoreFault why, const std::string& text) {
    if (fault != nullptr) *fault = why;
    error = "database " + path_ + ": " + text;
    return false;
  };
  if (!db_.IsOpen()) return failed(StoreFault::kGone, "not open");
  // SQLite goes on writing into a file removed under it, where nobody would
  // ever find the record.
  struct stat st {};
  if (stat(path_.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_dev) != device_ ||
      static_cast<uint64_t>(st.st_ino) != inode_)
    return failed(StoreFault::kGone, "the file is gone (removed or replaced since the station opened it)");
  std::string why;
  if (!db_.Exec("BEGIN IMMEDIATE", why)) return failed(FaultOf(sqlite3_extended_errcode(db_.Handle())), why);
  Statement phone(db_, InsertSql());
  Statement outbox(db_, "INSERT INTO outbox (record_id) VALUES (?1)");
  bool ok = phone.Ok() && outbox.Ok();
  if (ok) {
    const std::vector<nlohmann::json> values = RowValues(record);
    for (size_t i = 0; i < values.size(); ++i) BindValue(phone, static_cast<int>(i) + 1, values[i]);
    outbox.Bind(1, record.recordId);
    ok = phone.Step() == SQLITE_DONE && outbox.Step() == SQLITE_DONE;
  }
  if (!ok || !db_.Exec("COMMIT", why)) {
    const int code = sqlite3_extended_errcode(db_.Handle());
    const std::string text = "cannot store the record: " + (ok ? why : db_.Message());
    db_.Exec("ROLLBACK", why);
    return failed(FaultOf(code), text);
  }
  if (++sinceCheckpoint_ >= kRecordsPerCheckpoint && CheckpointLocked()) sinceCheckpoint_ = 0;
  return true;
}

int RecordsDb::UnitFailures(const std::string& unitId, std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!db_.IsOpen()) {
    error = "database not open";
    return -1;
  }
  Statement s(db_, "SELECT count(*) FROM phones WHERE unit_id = ?1 AND result = 'failed'");
  if (!s.Ok()) {
    error = "database " + path_ + ": " + db_.Message();
    return -1;
  }
  s.Bind(1, unitId);
  if (s.Step() != SQLITE_ROW) {
    error = "database " + path_ + ": " + db_.Message();
    return -1;
  }
  return s.Int(0);
}

bool RecordsDb::Has(const std::string& recordId) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!db_.IsOpen()) return false;
  Statement s(db_, "SELECT 1 FROM phones WHERE record_id = ?1");
  if (!s.Ok()) return false;
  s.Bind(1, recordId);
  return s.Step() == SQLITE_ROW;
}

bool RecordsDb::Checkpoint() {
  std::lock_guard<std::mutex> lock(mutex_);
  return CheckpointLocked();
}

bool RecordsDb::CheckpointLocked() {
  if (!db_.IsOpen()) return false;
  sqlite3_busy_timeout(db_.Handle(), kCheckpointWaitMs);
  const int rc = sqlite3_wal_checkpoint_v2(db_.Handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db_.Handle(), kWriteWaitMs);
  return rc == SQLITE_OK;
}

nlohmann::json RecordsDb::PhonesJson(int limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  nlohmann::json rows = nlohmann::json::array();
  if (!db_.IsOpen()) return rows;
  Statement s(db_, "SELECT * FROM phones ORDER BY id DESC LIMIT ?1");
  if (!s.Ok()) return rows;
  s.Bind(1, limit < 0 ? 0 : limit);
  while (s.Step() == SQLITE_ROW) {
    nlohmann::json row = nlohmann::json::object();
    for (int c = 0; c < s.Columns(); ++c) {
      const std::string name = s.Name(c);
      if (s.IsNull(c))
        row[name] = nullptr;
      else if (s.Type(c) == SQLITE_INTEGER)
        row[name] = s.Int64(c);
      else if (s.Type(c) == SQLITE_FLOAT)
        row[name] = s.Real(c);
      else if (name == "stage_times")
        row[name] = nlohmann::json::parse(s.Text(c), nullptr, false);
      else
        row[name] = s.Text(c);
    }
    if (row.contains("stage_times") && row["stage_times"].is_discarded()) row["stage_times"] = nullptr;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace records
