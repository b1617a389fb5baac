// A station database written through the station's own records store (phones
// and outbox in one WAL file, committed together), and read back the way the
// line database should hold it. The tests fill it the way a running station
// does, port threads and all.
#pragma once
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "tools/station-records/records.h"
#include "tools/station-records/sqlite.h"

namespace linetest {

class StationStore {
 public:
  // create: make (or open) the file through the station's store, to add
  // phones; else only read and change the file a station program writes.
  explicit StationStore(const std::string& path, bool create = true);
  ~StationStore();
  // One phone row and its outbox row in one transaction.
  void Add(const records::PhoneRecord& row);
  // Raw SQL on the file (for damaged rows and outbox replays).
  void Exec(const std::string& sql);
  long long Count(const std::string& sql);
  // Every phone row, as the line database should hold it, by record id.
  std::vector<nlohmann::json> Phones();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  records::RecordsDb store_;
  sqlite::Db db_;
  std::mutex mutex_;
};

// A UTC ISO time with milliseconds, `offsetMs` from now.
std::string IsoNow(long long offsetMs = 0);
// A phone as a station with seeded faults ends it: about one in five fails,
// now and then with no code the library could name.
records::PhoneRecord SeededPhone(std::mt19937_64& rng, const std::string& station, int port, int phone);

}  // namespace linetest
