#include "line/station_store.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace linetest {

namespace {

void Check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

}  // namespace

StationStore::StationStore(const std::string& path, bool create) : path_(path) {
  std::string error;
  if (create && !store_.Open(path, 5000, error)) throw std::runtime_error(error);
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    const std::string why = "open " + path + ": " + sqlite3_errmsg(db_);
    sqlite3_close_v2(db_);
    throw std::runtime_error(why);
  }
  sqlite3_busy_timeout(db_, 5000);
}

StationStore::~StationStore() { sqlite3_close_v2(db_); }

void StationStore::Add(const records::PhoneRow& row) {
  std::string error;
  if (!store_.Insert(row, error)) throw std::runtime_error(error);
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
  return records::IsoUtc(records::WallClock::now() + std::chrono::milliseconds(offsetMs));
}

records::PhoneRow SeededPhone(std::mt19937_64& rng, const std::string& station, int port, int phone) {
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
  records::PhoneRow r;
  r.recordId = records::NewRecordId();
  r.station = station;
  r.port = port;
  r.phone = phone;
  r.durationS = 20 + static_cast<double>(rng() % 4000) / 100.0;
  r.startedAt = IsoNow(-static_cast<long long>(r.durationS * 1000));
  r.endedAt = IsoNow();
  const unsigned roll = static_cast<unsigned>(rng() % 10);
  r.passed = roll >= 2;
  r.code = 0;
  r.stageTimes = {{"boot_rom", 1.5}, {"agent", 0.5}, {"bootloader", 2}, {"nfb", 3}, {"fs1", 10}, {"fs2", 4}};
  r.packagePath = "/srv/fw.pkg";
  r.packageSha256 = "ab12";
  r.libraryPath = "/opt/libzkm410.so";
  r.libraryVersion = "0.1.0";
  if (!r.passed) {
    const Fault& f = kFaults[rng() % 3];
    r.code = f.code;
    r.codeName = f.name;
    r.codeText = f.text;
    r.stage = f.stage;
    r.failure = "download-failed";
    r.detail = "Download answered 0";
    if (roll == 0 && rng() % 2 == 0) r.code.reset();  // now and then the library could not say
  }
  return r;
}

}  // namespace linetest
