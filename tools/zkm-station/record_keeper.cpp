/*
 * Puts a phone's record into the database and then into the report file, and queues it in memory
 * when either one fails. Commit tries the store on the caller's thread while it works; after a
 * failure new records join the queue, which the thread in Run drains oldest first through
 * RetryHeld. mutex_ guards the queue and the failure state, but is let go around database, report
 * and listener calls, so slow I/O blocks no reader of the state. Stop joins that thread before it
 * makes the last tries itself.
 */
#include "tools/zkm-station/record_keeper.h"

#include <cerrno>

namespace station {

namespace {

using Clock = std::chrono::steady_clock;
using records::StoreFault;

constexpr char kCannotSave[] = "records cannot be saved: ";
// How long a WaitUntilWorking sleeps before it looks at its stop flag anyway.
constexpr std::chrono::milliseconds kStopLook{1000};

// A report file that takes no more lines, in the words the database's faults use.
std::string LineFault(int code) {
  switch (code) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return records::StoreFaultText(StoreFault::kFull);
    case EIO:
      return records::StoreFaultText(StoreFault::kIo);
    case EROFS:
      return "report file read-only";
    default:
      return "report file cannot be written";
  }
}

// The faults after which the database is opened again before the next try.
bool NeedsReopen(StoreFault fault) {
  // After these three the next try uses the database as it is open now.
  return fault != StoreFault::kFull && fault != StoreFault::kLocked && fault != StoreFault::kRecord;
}

}  // namespace

// db and report are kept by reference and must outlive the keeper: even the destructor may still
// write to them.
RecordKeeper::RecordKeeper(records::RecordsDb& db, ReportFile& report, KeeperSettings settings, Listener listener)
    : db_(db), report_(report), settings_(settings), listener_(std::move(listener)) {}

// A zero budget still gives held records one try. What is left after it is dropped here, so a
// caller that wants those records calls Stop first.
RecordKeeper::~RecordKeeper() { Stop(std::chrono::milliseconds(0)); }

void RecordKeeper::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Run(); });
}

// Call without mutex_ held: a listener that asks for FailureText or StateJson would otherwise
// deadlock on it.
void RecordKeeper::Tell(const Event& event) const {
  if (listener_) listener_(event);
}

std::string RecordKeeper::TextLocked() const { return failing_ ? kCannotSave + fault_ : std::string(); }

// Only the first failure sets the retry clock and returns true, so one outage gives one kFailing
// event. Later ones just refresh the texts and leave the grown pause alone.
bool RecordKeeper::Fail(const std::string& fault, const std::string& error) {
  fault_ = fault;
  error_ = error;
  if (failing_) return false;
  failing_ = true;
  pause_ = settings_.firstRetry;
  nextTry_ = Clock::now() + pause_;
  changed_.notify_all();
  return true;
}

void RecordKeeper::Hold(Held held, std::unique_lock<std::mutex>& lock) {
  // A port past the bound waits for room: no phone is lost for it.
  changed_.wait(lock, [&] { return held_.size() < settings_.maxHeld || stop_; });
  // A stop ends the wait as well, so the queue can then grow past maxHeld.
  held_.push_back(std::move(held));
  changed_.notify_all();
}

RecordKeeper::Result RecordKeeper::Commit(const records::PhoneRecord& record, std::string& error) {
  Held held;
  held.record = record;
  // Fixed now, so a retry knows whether this record still owes a report line.
  held.needLine = report_.IsOpen();
  held.since = Clock::now();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // While records are held, the new one waits behind them.
    if (failing_) {
      Hold(std::move(held), lock);
      error = TextLocked();
      return Result::kHeld;
    }
  }
  std::string why;
  StoreFault fault = StoreFault::kNone;
  if (!db_.Insert(record, why, &fault)) {
    // The store refused this record, not its work in general: holding it would block the queue, so
    // the keeper does not start failing.
    if (fault == StoreFault::kRecord) {
      error = why;
      std::string ignored;
      report_.Write(records::ReportLine(record), ignored);  // the report keeps the phone all the same
      std::lock_guard<std::mutex> lock(mutex_);
      ++lost_;
      return Result::kLost;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // Or-ed, so that a full disk seen by one port does not cancel the reopen another port's fault
    // asked for.
    reopen_ = reopen_ || NeedsReopen(fault);
    // Fail goes before Hold, which may wait for room: room comes from retries, and those run only
    // while failing_ is set.
    const bool began = Fail(records::StoreFaultText(fault), why);
    Hold(std::move(held), lock);
    Event event{Event::Kind::kFailing, TextLocked(), error_, {}, 0, held_.size()};
    error = event.text;
    lock.unlock();
    if (began) Tell(event);
    return Result::kHeld;
  }
  // The row is in. If the line now fails, the retry must write the line alone, as a second insert
  // would be refused as a duplicate.
  held.needRow = false;
  int code = 0;
  if (held.needLine && !report_.Write(records::ReportLine(record), why, &code)) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool began = Fail(LineFault(code), why);
    Hold(std::move(held), lock);
    Event event{Event::Kind::kFailing, TextLocked(), error_, {}, 0, held_.size()};
    error = event.text;
    lock.unlock();
    if (began) Tell(event);
    return Result::kHeld;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ++sinceCheckpoint_;
  lastCommit_ = Clock::now();
  return Result::kSaved;
}

// Must run on one thread at a time: Run's, or Stop's after the join. A false return leaves the
// failed record at the front for the next try.
bool RecordKeeper::RetryHeld() {
  bool reopen = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reopen = reopen_;
  }
  if (reopen) {
    std::string why;
    StoreFault fault = StoreFault::kNone;
    if (!db_.Reopen(why, &fault)) {
      // reopen_ stays set, so the next try starts with the reopen again.
      std::lock_guard<std::mutex> lock(mutex_);
      fault_ = records::StoreFaultText(fault);
      error_ = why;
      return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    reopen_ = false;
  }
  for (;;) {
    Held item;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (held_.empty()) return true;
      // A copy, because the lock is dropped for the I/O. The front stays the same record
      // meanwhile: ports only add at the back.
      item = held_.front();
    }
    std::string why;
    if (item.needRow) {
      StoreFault fault = StoreFault::kNone;
      // A commit said to have failed may have got through all the same.
      const bool stored =
          !db_.Insert(item.record, why, &fault) && fault == StoreFault::kRecord && db_.Has(item.record.recordId);
      if (fault != StoreFault::kNone && !stored) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (fault == StoreFault::kRecord) {
          // Refused for itself: never to be stored.
          held_.pop_front();
          ++lost_;
          changed_.notify_all();
          Event event{Event::Kind::kLost, TextLocked(), why, item.record, 0, held_.size()};
          lock.unlock();
          Tell(event);
          continue;
        }
        fault_ = records::StoreFaultText(fault);
        error_ = why;
        reopen_ = NeedsReopen(fault);
        return false;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      // Noted in the queue, not just in the copy, so a failing report line does not bring the
      // insert back.
      held_.front().needRow = false;
    }
    if (item.needLine) {
      int code = 0;
      if (!report_.Write(records::ReportLine(item.record), why, &code)) {
        std::lock_guard<std::mutex> lock(mutex_);
        fault_ = LineFault(code);
        error_ = why;
        return false;
      }
    }
    // Removed only once both row and line are in.
    std::unique_lock<std::mutex> lock(mutex_);
    held_.pop_front();
    ++sinceCheckpoint_;
    lastCommit_ = Clock::now();
    changed_.notify_all();
    Event event{Event::Kind::kSavedLate,
                TextLocked(),
                "",
                item.record,
                std::chrono::duration<double>(Clock::now() - item.since).count(),
                held_.size()};
    lock.unlock();
    Tell(event);
  }
}

void RecordKeeper::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    const auto checkpointAt = lastCommit_ + settings_.idleCheckpoint;
    if (failing_ && Clock::now() >= nextTry_) {
      lock.unlock();
      const bool done = RetryHeld();
      lock.lock();
      // A port may have queued a record after RetryHeld saw the queue empty and before the lock
      // was back; then the keeper goes on failing and tries again.
      if (done && held_.empty()) {
        failing_ = false;
        Event event{Event::Kind::kWorking, "", "", {}, 0, 0};
        changed_.notify_all();
        lock.unlock();
        Tell(event);
        lock.lock();
      } else {
        // With the default settings the pauses run 500, 1000, 2000, 4000, 8000 ms and then stay at
        // 8000.
        pause_ = std::min(pause_ * 2, settings_.maxRetry);
        nextTry_ = Clock::now() + pause_;
      }
      continue;
    }
    if (!failing_ && sinceCheckpoint_ > 0 && Clock::now() >= checkpointAt) {
      // Cleared before the lock is dropped, so commits made during the checkpoint count towards
      // the next one.
      sinceCheckpoint_ = 0;
      lock.unlock();
      db_.Checkpoint();
      lock.lock();
      continue;
    }
    auto until = failing_ ? nextTry_ : (sinceCheckpoint_ > 0 ? checkpointAt : Clock::now() + std::chrono::hours(1));
    changed_.wait_until(lock, until);
  }
}

bool RecordKeeper::WaitUntilWorking(const std::atomic<bool>& stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (failing_) {
    // Returning false on stop_ too keeps a port from waiting for a keeper whose retry thread has
    // ended.
    if (stop.load() || stop_) return false;
    changed_.wait_for(lock, kStopLook);
  }
  return !stop.load();
}

// Set the stop flag before calling this: a waiter that wakes and finds it clear sleeps again for
// up to kStopLook.
void RecordKeeper::Interrupt() {
  std::lock_guard<std::mutex> lock(mutex_);
  changed_.notify_all();
}

bool RecordKeeper::Failing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failing_;
}

std::string RecordKeeper::FailureText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return TextLocked();
}

nlohmann::json RecordKeeper::StateJson() const {
  std::lock_guard<std::mutex> lock(mutex_);
  using nlohmann::json;
  return {{"state", failing_ ? "failing" : "ok"},
          {"held", held_.size()},
          {"lost", lost_},
          {"fault", failing_ ? json(fault_) : json(nullptr)},
          {"error", failing_ ? json(error_) : json(nullptr)},
          {"text", failing_ ? json(TextLocked() + "; flashing paused") : json(nullptr)}};
}

std::vector<records::PhoneRecord> RecordKeeper::Stop(std::chrono::milliseconds budget) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }
  // Joined first, so that RetryHeld below has the front of the queue to itself.
  if (thread_.joinable()) thread_.join();
  // The last tries, as long as the budget lasts.
  const auto deadline = Clock::now() + budget;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (held_.empty()) break;
    }
    // Gives up when the next try would start past the deadline. With 500 ms between quick tries, a
    // budget of 1200 ms allows three, at about 0, 500 and 1000 ms.
    if (RetryHeld() || Clock::now() + settings_.firstRetry > deadline) break;
    std::this_thread::sleep_for(settings_.firstRetry);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<records::PhoneRecord> left;
  for (const Held& h : held_) left.push_back(h.record);
  held_.clear();
  failing_ = false;
  changed_.notify_all();
  return left;
}

}  // namespace station
