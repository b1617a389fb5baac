// The station's line shipper: a thread of its own that carries the station
// database's outbox into the line database and writes a heartbeat, and that
// never holds up the ports. The station's SQLite file stays the record of
// truth; a record leaves the outbox only after the line database committed it.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace linedb {

struct ShipperSettings {
  std::string target;                     // libpq connection string or postgresql:// URL
  std::string stationDb;                  // the station's SQLite file (phones, outbox)
  std::string station;                    // station name
  std::string address;                    // where the station is (host name, page address)
  std::function<nlohmann::json()> state;  // the station's live state; called from the shipper thread
  std::chrono::milliseconds heartbeat{5000};
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds firstRetry{500};
  std::chrono::milliseconds maxRetry{30000};
  int batch = 500;  // records per transaction
};

// The shipping state for the station's line and state JSON.
struct ShipperStatus {
  std::string state = "connecting";  // connecting | connected | retrying | auth-failed
  long long waiting = 0;             // outbox rows not yet in the line database
  long long shipped = 0;             // records this run handed over
  long long rejected = 0;            // outbox rows the line database cannot take (left in the outbox)
  std::string error;                 // the last failure, free of secrets
  std::string text;                  // "line database: 37 records waiting, retrying"
};

class Shipper {
 public:
  explicit Shipper(ShipperSettings settings);
  ~Shipper();
  Shipper(const Shipper&) = delete;
  Shipper& operator=(const Shipper&) = delete;

  void Start();
  // A phone just ended: ship without waiting for the next round.
  void Wake();
  // Ships what it can within flushBudget, writes a last heartbeat whose state
  // says "run": "stopped" (the line shows the station STOPPED, not OFFLINE),
  // then ends the thread. A line database that was away is tried at once,
  // however long the pause between tries had grown, then at the first retry
  // pace. A zero budget ends it at once, without either.
  void Stop(std::chrono::milliseconds flushBudget = std::chrono::milliseconds(3000));

  ShipperStatus Status() const;
  // {"state", "waiting", "text"} as the station's state JSON carries it.
  nlohmann::json StatusJson() const;

 private:
  struct Impl;
  void Run();

  ShipperSettings settings_;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> abort_{false};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false;
  std::chrono::steady_clock::time_point flushDeadline_;
  ShipperStatus status_;
};

// The status line's text for a state and backlog.
std::string StatusText(const ShipperStatus& status);

}  // namespace linedb
