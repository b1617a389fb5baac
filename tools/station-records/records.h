// The station's records: one row per ended phone in an SQLite file (WAL
// journal), committed the moment the phone ends, with an outbox row beside it
// for whatever ships records on to a line database.
#pragma once
#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace records {

using WallClock = std::chrono::system_clock;

// "2026-12-18T19:20:01.123Z"
std::string IsoUtc(WallClock::time_point when);
// A random UUID, version 4, in its usual text form.
std::string NewRecordId();

// One ended phone, as stored.
struct PhoneRow {
  std::string recordId;
  std::string station;
  int port = 0;
  int phone = 0;
  std::string startedAt;
  std::string endedAt;
  double durationS = 0;
  bool passed = false;
  std::optional<int> code;
  std::string codeName;   // empty = NULL
  std::string codeText;
  std::string stage;
  nlohmann::json stageTimes = nlohmann::json::object();
  std::string failure;
  std::string detail;
  std::string packagePath;
  std::string packageSha256;
  std::string libraryPath;
  std::string libraryVersion;
  std::optional<std::string> verdict;  // simulated phones only
};

// The newest schema this build writes; PRAGMA user_version holds a file's.
int LatestSchemaVersion();
// The schema of one version, for tests that start from an old file.
bool CreateSchemaAt(sqlite3* db, int version, std::string& error);

class RecordsDb {
 public:
  RecordsDb() = default;
  ~RecordsDb();
  RecordsDb(const RecordsDb&) = delete;
  RecordsDb& operator=(const RecordsDb&) = delete;

  // Opens (or creates) the file, switches it to WAL, brings its schema up to
  // date and makes sure it can be written. Waits up to waitMs for another
  // program's lock. False with a reason naming the file otherwise.
  bool Open(const std::string& path, int waitMs, std::string& error);
  // One phone row and its outbox row, in one transaction, committed on return.
  bool Insert(const PhoneRow& row, std::string& error);
  // The newest `limit` rows, newest first, the column names as keys.
  nlohmann::json PhonesJson(int limit);
  const std::string& Path() const { return path_; }

 private:
  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  std::string path_;
};

// A small statement wrapper over the C API: binds by position, steps, reads.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool Ok() const { return stmt_ != nullptr; }
  void Bind(int index, const std::string& text);
  void Bind(int index, int value);
  void Bind(int index, double value);
  void BindNull(int index);
  void BindOptional(int index, const std::string& text);  // empty = NULL
  int Step();  // SQLITE_ROW, SQLITE_DONE or an error
  bool IsNull(int column) const;
  int Type(int column) const;
  int Columns() const;
  std::string Name(int column) const;
  std::string Text(int column) const;
  int Int(int column) const;
  double Real(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs SQL without results; false with SQLite's message.
bool Exec(sqlite3* db, const char* sql, std::string& error);

}  // namespace records
