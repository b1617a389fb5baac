// A station database as the station writes it: phones and outbox in one
// WAL file, a phone row and its outbox row committed together. The tests
// fill it the way a running station does, port threads and all.
#pragma once
#include <sqlite3.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace linetest {

struct PhoneRow {
  std::string recordId;
  std::string station;
  int port = 1;
  int phone = 1;
  std::string startedAt;
  std::string endedAt;
  double durationS = 0;
  bool passed = true;
  bool codeKnown = true;
  int code = 0;
  std::string codeName, codeText, stage, failure, detail;
};

class StationStore {
 public:
  // create: make the file with the station's tables; else open the file a
  // station program writes, as it is.
  explicit StationStore(const std::string& path, bool create = true);
  ~StationStore();
  // One phone row and its outbox row in one transaction.
  void Add(const PhoneRow& row);
  // Raw SQL on the file (for damaged rows and outbox replays).
  void Exec(const std::string& sql);
  long long Count(const std::string& sql);
  // Every phone row, as the line database should hold it, keyed by record id.
  std::vector<nlohmann::json> Phones();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
  std::mutex mutex_;
};

// A UTC ISO time with milliseconds, `offsetMs` from now.
std::string IsoNow(long long offsetMs = 0);
// A random v4 UUID.
std::string NewUuid(std::mt19937_64& rng);
// A phone as a station with seeded faults ends it: about one in five fails.
PhoneRow SeededPhone(std::mt19937_64& rng, const std::string& station, int port, int phone);

}  // namespace linetest
