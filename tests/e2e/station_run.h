// zkm-station run as a program by a test: started in the test's directory
// with its standard error in a file, waited for within a bound, and what it
// leaves behind (report lines, records) read back.
#pragma once
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/host_harness.h"
#include "support/child_process.h"
#include "tools/station-records/records.h"

namespace e2e {

constexpr int kStationRunBoundMs = 90000;

struct StationOutcome {
  int exitCode = -1;
  std::string errors;  // what the station wrote to standard error
};

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// In its own directory: a default database lands there, not in the build tree.
class StationRun {
 public:
  StationRun(const std::vector<std::string>& args, const std::string& dir)
      : process_(WithProgram(args), dir + "/station.stderr", dir) {
    if (!process_.Started()) ADD_FAILURE() << "cannot start " << ZKM_E2E_STATION;
  }
  void Signal(int signal) { process_.Signal(signal); }
  std::string Errors() const { return process_.Errors(); }
  // Waits for the end (killed, and the test failed, after the bound).
  StationOutcome Finish(int boundMs = kStationRunBoundMs) {
    StationOutcome outcome;
    outcome.exitCode = process_.Wait(boundMs);
    if (outcome.exitCode < 0) ADD_FAILURE() << "zkm-station did not end within " << boundMs << " ms";
    outcome.errors = process_.Errors();
    return outcome;
  }

 private:
  static std::vector<std::string> WithProgram(const std::vector<std::string>& args) {
    std::vector<std::string> all = {ZKM_E2E_STATION};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  zkmtest::ChildProcess process_;
};

inline StationOutcome RunStationIn(const std::string& dir, const std::vector<std::string>& args) {
  return StationRun(args, dir).Finish();
}

// Every line of a --report file, parsed; a line that does not parse fails the test.
inline std::vector<nlohmann::json> ReportLines(const std::string& path) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded())
      ADD_FAILURE() << "a report line that is no JSON: " << line;
    else
      lines.push_back(std::move(parsed));
  }
  return lines;
}

// Every phones row, read as the web page reads them.
inline nlohmann::json StoredRecords(const std::string& path) {
  records::RecordsDb db;
  std::string error;
  if (!db.Open(path, 5000, error)) {
    ADD_FAILURE() << error;
    return nlohmann::json::array();
  }
  return db.PhonesJson(1000000);
}

// Whether the library the station loads has an export (a newer library's).
inline bool StationLibraryHas(const char* name) {
  void* handle = dlopen(ZKM_E2E_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  const bool found = handle != nullptr && dlsym(handle, name) != nullptr;
  if (handle != nullptr) dlclose(handle);
  return found;
}

}  // namespace e2e
