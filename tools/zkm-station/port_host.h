// One port slot of the station: the host callback object the library reports
// to, the port's log file, and the state the live display shows.
#pragma once
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "include/zkm410.h"
#include "tools/zkm-station/phone_stages.h"

namespace station {

using WallClock = std::chrono::system_clock;

// The end of one phone.
struct PhoneOutcome {
  int phone = 0;
  bool passed = false;
  int download = 0;        // what Download answered
  double seconds = 0;      // from the first report of the phone to the end of Download
  std::string lastStage;   // last stage message seen for this phone
  std::string failure;     // "", "download-failed", "no-verdict", "verdict-bad"
  std::string detail;      // human-readable reason
  // The library's result code (0 when passed; nullopt when the library
  // cannot tell), its name and meaning, and the stage the phone failed in.
  std::optional<int> code;
  std::string codeName;
  std::string codeText;
  std::string stage;       // "FS image 1"; empty when passed
  nlohmann::json stageTimes = nlohmann::json::object();
  WallClock::time_point startedAt;
  WallClock::time_point endedAt;
};

// "FS image 1: 3055 kOutOfReservedBlocks: out of reserved blocks" as far as it is known.
std::string FailureText(const PhoneOutcome& outcome);

// What the display and the state JSON show of a port at one moment.
enum class PortState { kIdle, kWaiting, kWorking, kResetting, kPassed, kFailed, kStopped };
const char* PortStateName(PortState state);

struct PortView {
  int port = 0;
  PortState state = PortState::kIdle;
  std::string stage;  // the last stage message (code 2), or the station's own state
  std::string stageName;  // "FS image 1" while working
  int percent = 0;    // of the current stage
  int progress = 0;   // of the whole phone
  std::optional<int> countdown;  // seconds left of the reset countdown
  bool attached = false;  // a phone is being served
  bool finished = false;  // the port's thread has ended
  Clock::time_point since;  // phone attached, or waiting started
  int phone = 0;      // the current or last phone's number
  int phones = 0;
  int passes = 0;
  int failures = 0;
  std::optional<PhoneOutcome> last;
};

class PortHost : public CHostCallback {
 public:
  // Called (under no lock of the library's) with each stage change, for plain output.
  using StageListener = std::function<void(int port, const std::string& text)>;

  PortHost(int port, Clock::time_point stationStart, PackageWeights weights = {});
  ~PortHost();
  PortHost(const PortHost&) = delete;
  PortHost& operator=(const PortHost&) = delete;

  // Opens the port's log file; false when it cannot be created.
  bool OpenLog(const std::string& path);
  void SetStageListener(StageListener listener) { listener_ = std::move(listener); }
  // What the port shows while it waits for a phone ("Waiting for phone on /dev/ttyCOM41").
  void SetWaitingText(std::string text) { waitingText_ = std::move(text); }

  int OnStatus(int code, int percent, const char* text) override;
  int OnStatusEx(int code, int percent, const char* text) override;

  // The port thread's milestones.
  void BeginConnect(int phone);
  bool PhoneAttached() const;
  // The stage the current phone is in, as a failed phone's stage.
  std::string FailedStage() const;
  // Fills seconds, times and lastStage; logs and counts.
  void EndPhone(PhoneOutcome& outcome);
  void MarkFinished(bool stopped);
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
  WallClock::time_point phoneStartWall_;
  PhoneStages stages_;
  std::FILE* log_ = nullptr;
  StageListener listener_;
  std::string waitingText_ = "Waiting for phone";
};

}  // namespace station
