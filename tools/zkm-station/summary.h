// The table the station prints at its end. It keeps counts per port, not the
// phones themselves, so a station that runs for months stays the same size.
#pragma once
#include <string>
#include <vector>

#include "tools/zkm-station/port_host.h"

namespace station {

struct PortTally {
  int port = 0;
  long long phones = 0;
  long long passed = 0;
  double seconds = 0;       // of every phone together
  std::string lastFailure;  // the port's last failed phone: stage, code, name, class, remedy; empty: none

  void Add(const PhoneOutcome& outcome);
  long long Failed() const { return phones - passed; }
};

// "Port  Phones  Passed  Failed  Avg time  Last failure" and a line per port, then the totals.
std::string Summary(const std::vector<PortTally>& ports, bool interrupted);

}  // namespace station
