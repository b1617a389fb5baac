// The station's records: one row per ended phone in an SQLite file (WAL
// journal), committed the moment the phone ends, with an outbox row beside it
// for whatever ships records on to a line database.
#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tools/station-records/phone_record.h"
#include "tools/station-records/sqlite.h"

namespace records {

using WallClock = std::chrono::system_clock;

// "2026-12-18T19:20:01.123Z"
std::string IsoUtc(WallClock::time_point when);
// A random UUID, version 4, in its usual text form.
std::string NewRecordId();

// The newest schema this build writes; PRAGMA user_version holds a file's.
int LatestSchemaVersion();
// The schema of one version, for tests that start from an old file.
bool CreateSchemaAt(sqlite3* db, int version, std::string& error);

// Why a record was not stored, as the station acts on it: every fault but
// kRecord is the store's (it may take the record later); kRecord is the
// record's own (the store will never take it).
enum class StoreFault {
  kNone,
  kFull,      // the disk is full
  kIo,        // reading or writing the file failed
  kGone,      // the file is no longer at its path (removed, renamed) or cannot be opened again
  kLocked,    // another program held the lock longer than the wait
  kReadOnly,  // the file or its file system took no writes
  kDamaged,   // the file is not a sound database
  kRecord,    // the record itself was refused (its id is stored already)
  kOther,
};
// "disk full", "I/O error", "database file gone", ...
const char* StoreFaultText(StoreFault fault);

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
  // A file that is no longer the one opened at the path (removed, replaced)
  // takes nothing. False with the reason, and the fault when asked for.
  bool Insert(const PhoneRecord& record, std::string& error, StoreFault* fault = nullptr);
  // Whether a record with this id is stored (false also when that cannot be read).
  bool Has(const std::string& recordId);
  // After a fault: the file at the path opened again (never created anew),
  // so the next Insert meets the file as it is now.
  bool Reopen(std::string& error, StoreFault* fault = nullptr);
  // Empties the write-ahead journal into the file when no reader holds it
  // (within a short wait); false when it could not. Insert does it every
  // few dozen records, the station also when it is idle.
  bool Checkpoint();
  // How many failed phones of this unit the file holds; -1 with error.
  int UnitFailures(const std::string& unitId, std::string& error);
  // The newest `limit` rows, newest first, the column names as keys.
  nlohmann::json PhonesJson(int limit);
  const std::string& Path() const { return path_; }

 private:
  bool OpenFile(const std::string& path, int waitMs, bool create, std::string& error);
  bool CheckpointLocked();

  std::mutex mutex_;
  sqlite::Db db_;
  std::string path_;
  // The file as it was opened: a different one at the path is not it.
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
  int openCode_ = 0;  // SQLite's code for the last open that failed
  int sinceCheckpoint_ = 0;
};

}  // namespace records
