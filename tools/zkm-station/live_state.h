// The station's live state as JSON, for the web page and the line database's
// heartbeat: who the station is, what it flashes, its totals and every port.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/zkm-station/port_host.h"

namespace station {

struct StationIdentity {
  std::string station;
  std::string startedAt;  // ISO UTC
  std::string packagePath;
  std::string packageSha256;
  std::string libraryPath;
  std::string libraryVersion;
  std::string operatorName;  // --operator; empty = none
  std::string workOrder;     // --work-order; empty = none
};

// A text, or null where it is empty (no code, no stage).
nlohmann::json OptionalText(const std::string& text);

// One finished phone as the state and the records describe it.
nlohmann::json LastPhoneJson(const PhoneOutcome& outcome);
// The whole state from the ports' views; `elapsedS` is the time since the station started.
nlohmann::json BuildStateJson(const StationIdentity& identity, const std::vector<PortView>& ports, double elapsedS,
                              WallClock::time_point now);

}  // namespace station
