// No phone without its record. Every ended phone's record goes into the
// station database and, with --report, the report file before it counts as
// saved. When the store cannot take it (disk full, I/O error, the file
// gone), the keeper holds the record in memory, says the store fails, and
// tries again on a thread of its own with a growing pause; the station
// starts no new phone meanwhile. Once the store takes every held record,
// flashing goes on by itself. Held records are never called saved.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tools/station-records/records.h"
#include "tools/zkm-station/report_file.h"

namespace station {

struct KeeperSettings {
  std::chrono::milliseconds firstRetry{500};
  std::chrono::milliseconds maxRetry{8000};
  // Records held at most: no new phone starts while any is held, so this is
  // the phones that can be running at once (the ports).
  size_t maxHeld = 16;
  // The database's journal is emptied once no record came for this long.
  std::chrono::milliseconds idleCheckpoint{2000};
};

class RecordKeeper {
 public:
  enum class Result { kSaved, kHeld, kLost };

  struct Event {
    enum class Kind {
      kFailing,    // the store stopped taking records
      kWorking,    // it takes them again; every held record is saved
      kSavedLate,  // a held record is saved
      kLost,       // a held record was refused for good (its id is stored already)
    };
    Kind kind;
    std::string text;             // "records cannot be saved: disk full"
    std::string error;            // the store's own words
    records::PhoneRecord record;  // kSavedLate, kLost
    double heldSeconds = 0;       // kSavedLate
    size_t held = 0;              // records held after the event
  };
  // Called on the thread that saw the change (a port's, or the keeper's).
  using Listener = std::function<void(const Event&)>;

  RecordKeeper(records::RecordsDb& db, ReportFile& report, KeeperSettings settings, Listener listener);
  ~RecordKeeper();
  RecordKeeper(const RecordKeeper&) = delete;
  RecordKeeper& operator=(const RecordKeeper&) = delete;

  void Start();
  // The phone's record into the store now (kSaved), or held because the
  // store fails (kHeld), or refused for good (kLost, error says why).
  Result Commit(const records::PhoneRecord& record, std::string& error);
  // At once while the store works; else waits until it does (true) or until
  // `stop` is set (false).
  bool WaitUntilWorking(const std::atomic<bool>& stop);
  // Wakes every WaitUntilWorking to look at its stop flag.
  void Interrupt();
  bool Failing() const;
  // "records cannot be saved: disk full" while failing; empty otherwise.
  std::string FailureText() const;
  // {"state": "ok"|"failing", "held", "lost", "fault", "error", "text"}
  nlohmann::json StateJson() const;
  // Tries the held records once more within the budget and ends the
  // keeper's thread; the records still held are handed back.
  std::vector<records::PhoneRecord> Stop(std::chrono::milliseconds budget);

 private:
  struct Held {
    records::PhoneRecord record;
    bool needRow = true;
    bool needLine = false;
    std::chrono::steady_clock::time_point since;
  };
  void Run();
  // Tries the held records in order; true when none is left.
  bool RetryHeld();
  // True when the store was working until now. Callers hold mutex_.
  bool Fail(const std::string& fault, const std::string& error);
  void Hold(Held held, std::unique_lock<std::mutex>& lock);
  void Tell(const Event& event) const;
  std::string TextLocked() const;

  records::RecordsDb& db_;
  ReportFile& report_;
  const KeeperSettings settings_;
  const Listener listener_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Held> held_;
  bool failing_ = false;
  std::string fault_;
  std::string error_;
  bool reopen_ = false;  // the next try opens the database again first
  std::chrono::milliseconds pause_{0};
  std::chrono::steady_clock::time_point nextTry_;
  long long lost_ = 0;
  long long sinceCheckpoint_ = 0;
  std::chrono::steady_clock::time_point lastCommit_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace station
