// The station host: loads the plug-in and drives one job per port, phone
// after phone, as the factory host does.
#pragma once
#include <string>
#include <vector>

namespace station {

enum ExitCode { kExitAllPassed = 0, kExitSomeFailed = 1, kExitUsage = 2 };

struct Options {
  std::string package;
  std::string library;          // empty = DefaultLibraryPath()
  std::vector<int> ports;       // port indexes 1..16, ascending
  int mode = 2;                 // 1 serial, 2 TCP bridge
  std::string serialPattern;    // empty = the library's default (or a temp dir with --simulate)
  unsigned phones = 0;          // per port; 0 = until Ctrl-C
  int pauseScale = -1;          // -1 = leave the library's default
  std::string listenAddress;    // empty = the library's default
  std::string reportPath;
  std::string logDir;
  bool simulate = false;
  bool fast = false;            // simulated phones replug quickly
};

// Runs the station to the end; the result is the exit code.
int RunStation(const Options& options);

}  // namespace station
