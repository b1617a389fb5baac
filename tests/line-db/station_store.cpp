/*
 * Writes and reads a station's SQLite file over two connections, and makes up the phones that fill
 * it. Add goes through the records store, while raw SQL, counts and row reads share the second
 * connection, one at a time under the mutex. A refused open, insert or statement surfaces as
 * std::runtime_error, which a polling test can catch. SeededPhone supplies rows whose outcome
 * follows the caller's generator.
 */
#include "line-db/station_store.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "include/zkm410_results.h"

namespace linetest {

// With create, the store must open first because it makes the file: the second open has no
// SQLITE_OPEN_CREATE, so without create a file not yet there throws.
StationStore::StationStore(const std::string& path, bool create) : path_(path) {
  std::string error;
  if (create && !store_.Open(path, 5000, error)) throw std::runtime_error(error);
  if (!db_.Open(path, SQLITE_OPEN_READWRITE, error)) throw std::runtime_error("open " + path + ": " + error);
  // Another connection may hold the write lock, so wait up to 5 s for it instead of failing at
  // once with SQLITE_BUSY.
  sqlite3_busy_timeout(db_.Handle(), 5000);
}

StationStore::~StationStore() = default;

void StationStore::Add(const records::PhoneRecord& row) {
  std::string error;
  if (!store_.Insert(row, error)) throw std::runtime_error(error);
}

void StationStore::Exec(const std::string& sql) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string error;
  if (!db_.Exec(sql.c_str(), error)) throw std::runtime_error(sql + ": " + error);
}

long long StationStore::Count(const std::string& sql) {
  std::lock_guard<std::mutex> lock(mutex_);
  sqlite::Statement st(db_, sql);
  // No row counts as failure, so pass queries that yield one even on an empty table, as count(*)
  // does.
  if (st.Step() != SQLITE_ROW) throw std::runtime_error(sql + ": " + db_.Message());
  return st.Int64(0);
}

std::vector<nlohmann::json> StationStore::Phones() {
  std::lock_guard<std::mutex> lock(mutex_);
  sqlite::Statement st(db_,
                       "SELECT record_id, station, port, phone, started_at, ended_at, duration_s, result, code, "
                       "code_name, code_text, stage, failure, detail FROM phones ORDER BY record_id");
  if (!st.Ok()) throw std::runtime_error("select: " + db_.Message());
  std::vector<nlohmann::json> rows;
  while (st.Step() == SQLITE_ROW) {
    nlohmann::json row;
    for (int c = 0; c < st.Columns(); ++c) {
      const std::string name = st.Name(c);
      // SQLite types belong to each value, not the column: a NULL code stays JSON null, distinct
      // from a passed phone's 0.
      switch (st.Type(c)) {
        case SQLITE_NULL:
          row[name] = nullptr;
          break;
        case SQLITE_INTEGER:
          row[name] = st.Int64(c);
          break;
        case SQLITE_FLOAT:
          row[name] = st.Real(c);
          break;
        default:
          row[name] = st.Text(c);
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string IsoNow(long long offsetMs) {
  return records::IsoUtc(records::WallClock::now() + std::chrono::milliseconds(offsetMs));
}

records::PhoneRecord SeededPhone(std::mt19937_64& rng, const std::string& station, int port, int phone) {
  // Failures the library really raises, named and described by its own table.
  struct Fault {
    int code;
    const char* name;
    std::string text;
    const char* stage;
  };
  // Built once, on first use; static initialisation makes that sound when several port threads
  // arrive together, and afterwards the list is only read.
  static const std::vector<Fault> kFaults = [] {
    const struct {
      const char* name;
      const char* stage;
    } picks[] = {{"FS_OUT_OF_RESERVE", "FS image 1"}, {"BROM_SEND_DA_FAILED", "Boot ROM"}, {"DA_WRONG_CHIP", "agent"}};
    std::vector<Fault> faults;
    for (const auto& pick : picks) {
// Expands to one name comparison per table row, so number and text come from the library's table.
#define ZKM_FIXTURE_ROW(row, number, step, meaning, ...) \
  if (std::string(#row) == pick.name)                    \
    faults.push_back({number, pick.name, std::string(step) + ": " + meaning, pick.stage});
      ZKM_RESULT_CODES(ZKM_FIXTURE_ROW)
#undef ZKM_FIXTURE_ROW
    }
    // A pick that matches no row, or two, changes the size.
    if (faults.size() != std::size(picks)) throw std::logic_error("a fixture fault is not in the table of codes");
    return faults;
  }();
  records::PhoneRecord r;
  r.recordId = records::NewRecordId();
  r.station = station;
  r.port = port;
  r.phone = phone;
  // 20.00 to 59.99 s: a draw of 1250 gives 32.5 s and a start 32500 ms ago.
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
    const Fault& f = kFaults[rng() % kFaults.size()];
    r.code = f.code;
    r.codeName = f.name;
    r.codeText = f.text;
    r.stage = f.stage;
    r.failure = "download-failed";
    r.detail = "Download answered 0";
    // Half of the roll 0 failures, about one phone in twenty, lose the number but keep name and
    // text.
    if (roll == 0 && rng() % 2 == 0) r.code.reset();  // now and then the library could not say
  }
  return r;
}

}  // namespace linetest
