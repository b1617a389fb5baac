// One port slot of the station: the host callback object the library reports
// to, the port's log file, and the state the live display shows.
#pragma once
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "include/zkm410.h"

namespace station {

using Clock = std::chrono::steady_clock;

// What the display shows of a port at one moment.
struct PortView {
  int port = 0;
  std::string stage;  // the last stage message (code 2), or the station's own state
  int percent = 0;    // of the current stage
  bool attached = false;  // a phone is being served
  bool finished = false;  // the port's thread has ended
  Clock::time_point since;  // phone attached, or waiting started
  int phones = 0;
  int passes = 0;
  int failures = 0;
};

// The end of one phone.
struct PhoneOutcome {
  int phone = 0;
  bool passed = false;
  int download = 0;        // what Download answered
  double seconds = 0;      // from the first report of the phone to the end of Download
  std::string lastStage;   // last stage message seen for this phone
  std::string failure;     // "", "download-failed", "no-verdict", "verdict-bad"
  std::string detail;      // human-readable reason
};

class PortHost : public CHostCallback {
 public:
  // Called (under no lock of the library's) with each stage change, for plain output.
  using StageListener = std::function<void(int port, const std::string& text)>;

  PortHost(int port, Clock::time_point stationStart);
  ~PortHost();
  PortHost(const PortHost&) = delete;
  PortHost& operator=(const PortHost&) = delete;

  // Opens the port's log file; false when it cannot be created.
  bool OpenLog(const std::string& path);
  void SetStageListener(StageListener listener) { listener_ = std::move(listener); }

  int OnStatus(int code, int percent, const char* text) override;
  int OnStatusEx(int code, int percent, const char* text) override;

  // The port thread's milestones.
  void BeginConnect();
  bool PhoneAttached() const;
  void EndPhone(PhoneOutcome& outcome);  // fills seconds and lastStage, logs, counts
  void MarkFinished();
  void Note(const std::string& line);      // a line of the station's own in the log

  int Port() const { return port_; }
  PortView View() const;

 private:
  void Record(const char* source, int code, int percent, const char* text);
  void LogLine(const std::string& line);  // callers hold mutex_

  const int port_;
  const Clock::time_point stationStart_;
  mutable std::mutex mutex_;
  PortView view_;
  std::string phoneLastStage_;
  Clock::time_point phoneStart_;
  std::FILE* log_ = nullptr;
  StageListener listener_;
};

}  // namespace station
