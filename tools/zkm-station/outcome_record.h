// A finished phone as the station records it: its outcome, the station and
// what it flashed with, in the one record the database row and the report
// line are both made from.
#pragma once
#include <optional>
#include <string>

#include "tools/station-records/phone_record.h"
#include "tools/zkm-station/live_state.h"
#include "tools/zkm-station/port_host.h"
#include "tools/zkm-station/simulation.h"

namespace station {

records::PhoneRecord RecordOf(const std::string& recordId, int port, const PhoneOutcome& outcome,
                              const StationIdentity& identity, const std::optional<SimVerdict>& verdict);

}  // namespace station
