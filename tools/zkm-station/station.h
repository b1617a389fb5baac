// The station host: loads the plug-in and drives one job per port, phone
// after phone, as the factory host does.
#pragma once
#include <string>
#include <vector>

#include "tools/zkm-station/fault_plan.h"
#include "tools/zkm-station/unit_scan.h"

namespace station {

enum ExitCode { kExitAllPassed = 0, kExitSomeFailed = 1, kExitUsage = 2 };

struct Options {
  std::string package;
  std::string library;        // empty = DefaultLibraryPath()
  std::vector<int> ports;     // port indexes 1..16, ascending
  int mode = 2;               // 1 serial, 2 TCP bridge
  std::string serialPattern;  // empty = the library's default (or a temp dir with --simulate)
  unsigned phones = 0;        // per port; 0 = until Ctrl-C
  int pauseScale = -1;        // -1 = leave the library's default
  std::string listenAddress;  // empty = the library's default
  std::string reportPath;
  std::string logDir;
  unsigned logMaxMb = 64;  // a port log begins its next file before a phone past this size
  bool simulate = false;
  bool fast = false;            // simulated phones replug quickly
  bool simulateFaults = false;  // --simulate-faults given
  FaultPlan faults;
  std::string dbPath;              // empty = zkm-station.db in the log directory or here
  std::string stationName;         // empty = the host name
  std::string expectSha256;        // empty = any package
  bool bell = false;               // ring once per finished phone
  std::string httpAddress;         // operator page: empty = none
  int httpPort = 0;                // 0 = any free port
  bool hold = false;               // after the last phone, keep serving the page until Ctrl-C
  std::string lineDb;              // line database to ship the records to; empty = none
  unsigned lineHeartbeatS = 5;     // seconds between heartbeats to the line database
  ScanMode scan = ScanMode::kOff;  // --scan: a unit code from standard input before each phone
  std::string operatorName;        // --operator, in every record
  std::string workOrder;           // --work-order, in every record
};

// The database file a run writes when --db is not given.
std::string DefaultDbPath(const std::string& logDir);

// Runs the station to the end; the result is the exit code.
int RunStation(const Options& options);

}  // namespace station
