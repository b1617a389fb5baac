// The station's /metrics in the Prometheus text format: phones by result and
// cause, every port's state, the records and the line database, the start
// time and the build. Phones are counted as they end, so a scrape costs the
// ports' views and nothing that grows with the phones a station has seen.
#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tools/line-db/shipper.h"
#include "tools/zkm-station/live_state.h"
#include "tools/zkm-station/port_host.h"

namespace station {

// What the records can say about themselves at a scrape. `saving` and
// `heldInMemory` stay unset while the records cannot tell; then only the
// count of records not saved is written.
struct RecordsHealth {
  long long unsaved = 0;                  // records that could not be saved this run
  std::optional<bool> saving;             // false: records cannot be saved now
  std::optional<long long> heldInMemory;  // records kept in memory until they can be saved
};

// The station's moment, gathered by the station for one scrape.
struct StationSample {
  std::vector<PortView> ports;
  std::optional<linedb::ShipperStatus> line;  // nullopt: no line database
  RecordsHealth records;
};

class StationMetrics {
 public:
  StationMetrics();  // the station's start time is now

  // A phone ended (from its port's thread).
  void PhoneEnded(const PhoneOutcome& outcome);
  // The exposition for one scrape.
  std::string Text(const StationIdentity& identity, const StationSample& sample) const;

 private:
  // result, code, code_name, class, failure
  using PhoneKey = std::tuple<std::string, std::string, std::string, std::string, std::string>;

  const double startedAt_;  // seconds since the epoch
  mutable std::mutex mutex_;
  std::map<PhoneKey, long long> phones_;
  int unknownCodes_ = 0;  // codes outside the table with a series of their own
};

// The cause class of a failure's code name ("FS_OUT_OF_RESERVE", or several
// rows' names joined by " or "): "line", "phone", "package", "station", or
// "unknown" when the table does not say or the rows disagree.
std::string CauseClass(std::string_view codeName);

}  // namespace station
