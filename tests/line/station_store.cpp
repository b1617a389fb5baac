#include "line/station_store.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace linetest {

namespace {

constexpr char kSchema[] = R"sql(
PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS phones (
  id INTEGER PRIMARY KEY, record_id TEXT NOT NULL UNIQUE, station TEXT NOT NULL, port INTEGER NOT NULL,
  phone INTEGER NOT NULL, started_at TEXT NOT NULL, ended_at TEXT NOT NULL, duration_s REAL NOT NULL,
  result TEXT NOT NULL, code INTEGER, code_name TEXT, code_text TEXT, stage TEXT, stage_times TEXT,
  failure TEXT, detail TEXT, package_path TEXT, package_sha256 TEXT, library_path TEXT, library_version TEXT,
  verdict TEXT);
CREATE TABLE IF NOT EXISTS outbox (record_id TEXT PRIMARY KEY);
)sql";

void Check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

}  // namespace

StationStore::StationStore(const std::string& path, bool create) : path_(path) {
  Check(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0), nullptr), db_,
        "open");
  sqlite3_busy_timeout(db_, 5000);
  if (create) Check(sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr), db_, "schema");
}

StationStore::~StationStore() { sqlite3_close_v2(db_); }

void StationStore::Add(const PhoneRow& r) {
  std::lock_guard<std::mutex> lock(mutex_);
  Check(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db_, "begin");
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(db_,
                           "INSERT INTO phones (record_id, station, port, phone, started_at, ended_at, duration_s, "
                           "result, code, code_name, code_text, stage, stage_times, failure, detail, package_path, "
                           "package_sha256, library_path, library_version, verdict) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                           "?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, '/srv/fw.pkg', 'ab12', '/opt/libzkm410.so', "
                           "'0.1.0', NULL)",
                           -1, &st, nullptr),
        db_, "prepare");
  auto text = [&](int i, const std::string& v) {
    if (v.empty()) sqlite3_bind_null(st, i);
    else sqlite3_bind_text(st, i, v.c_str(), -1, SQLITE_TRANSIENT);
  };
  text(1, r.recordId);
  text(2, r.station);
  sqlite3_bind_int(st, 3, r.port);
  sqlite3_bind_int(st, 4, r.phone);
  text(5, r.startedAt);
  text(6, r.endedAt);
  sqlite3_bind_double(st, 7, r.durationS);
  text(8, r.passed ? "passed" : "failed");
  if (r.codeKnown) sqlite3_bind_int(st, 9, r.code);
  else sqlite3_bind_null(st, 9);
  text(10, r.codeName);
  text(11, r.codeText);
  text(12, r.stage);
  text(13, R"({"boot_rom":1.5,"agent":0.5,"bootloader":2,"nfb":3,"fs1":10,"fs2":4,"countdown":0})");
  text(14, r.failure);
  text(15, r.detail);
  Check(sqlite3_step(st), db_, "insert phone");
  sqlite3_finalize(st);
  Check(sqlite3_prepare_v2(db_, "INSERT INTO outbox (record_id) VALUES (?1)", -1, &st, nullptr), db_, "prepare");
  text(1, r.recordId);
  Check(sqlite3_step(st), db_, "insert outbox");
  sqlite3_finalize(st);
  Check(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr), db_, "commit");
}

void StationStore::Exec(const std::string& sql) {
  std::lock_guard<std::mutex> lock(mutex_);
  Check(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), db_, sql.c_str());
}

long long StationStore::Count(const std::string& sql) {
  std::lock_guard<std::mutex> lock(mutex_);
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), db_, sql.c_str());
  Check(sqlite3_step(st), db_, sql.c_str());
  const long long n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return n;
}

std::vector<nlohmann::json> StationStore::Phones() {
  std::lock_guard<std::mutex> lock(mutex_);
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(db_,
                           "SELECT record_id, station, port, phone, started_at, ended_at, duration_s, result, code, "
                           "code_name, code_text, stage, failure, detail FROM phones ORDER BY record_id",
                           -1, &st, nullptr),
        db_, "select");
  std::vector<nlohmann::json> rows;
  while (sqlite3_step(st) == SQLITE_ROW) {
    nlohmann::json row;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      const char* name = sqlite3_column_name(st, c);
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_NULL: row[name] = nullptr; break;
        case SQLITE_INTEGER: row[name] = sqlite3_column_int64(st, c); break;
        case SQLITE_FLOAT: row[name] = sqlite3_column_double(st, c); break;
        default: row[name] = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
      }
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  return rows;
}

std::string IsoNow(long long offsetMs) {
  using namespace std::chrono;
  const auto t = system_clock::now() + milliseconds(offsetMs);
  const long long ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

std::string NewUuid(std::mt19937_64& rng) {
  const uint64_t a = rng();
  const uint64_t b = rng();
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return text;
}

PhoneRow SeededPhone(std::mt19937_64& rng, const std::string& station, int port, int phone) {
  struct Fault {
    int code;
    const char* name;
    const char* text;
    const char* stage;
  };
  static const Fault kFaults[] = {
      {3055, "kOutOfReservedBlocks", "FS image writer: out of reserved blocks", "FS image 1"},
      {2004, "kBootRomNoAnswer", "Boot ROM: no answer to the handshake", "Boot ROM"},
      {2203, "kAgentSyncLost", "Download Agent: lost the line", "NFB images"},
  };
  PhoneRow r;
  r.recordId = NewUuid(rng);
  r.station = station;
  r.port = port;
  r.phone = phone;
  r.durationS = 20 + static_cast<double>(rng() % 4000) / 100.0;
  r.startedAt = IsoNow(-static_cast<long long>(r.durationS * 1000));
  r.endedAt = IsoNow();
  const unsigned roll = static_cast<unsigned>(rng() % 10);
  r.passed = roll >= 2;
  if (!r.passed) {
    const Fault& f = kFaults[rng() % 3];
    r.code = f.code;
    r.codeName = f.name;
    r.codeText = f.text;
    r.stage = f.stage;
    r.failure = "download-failed";
    r.detail = "Download answered 0";
    r.codeKnown = roll != 0 || (rng() % 2 == 0);  // now and then the library could not say
  }
  return r;
}

}  // namespace linetest
