// One port slot of the station: the host callback object the library reports
// to, the port's log file, and the state the live display shows.
#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "include/zkm410.h"
#include "tools/zkm-station/phone_stages.h"
#include "tools/zkm-station/port_log.h"

namespace station {

using WallClock = std::chrono::system_clock;

// The end of one phone.
struct PhoneOutcome {
  int phone = 0;
  bool passed = false;
  int download = 0;       // what Download answered
  double seconds = 0;     // from the first report of the phone to the end of Download
  std::string lastStage;  // last stage message seen for this phone
  std::string failure;    // "", "download-failed", "no-verdict", "verdict-bad"
  std::string detail;     // human-readable reason
  // The library's result code (0 when passed; nullopt when the library
  // cannot tell), the name of the row it raised ("unknown" when it cannot
  // say) and that row's "step: meaning", the stage the phone failed in, the
  // row's cause class ("line", "phone", "package", "station", "unknown") and
  // remedy, and the library's line of detail on the exchange that failed.
  std::optional<int> code;
  std::string codeName;
  std::string codeText;
  std::string stage;  // "FS image 1"; empty when passed
  std::string causeClass;
  std::string remedy;
  std::string causeDetail;
  // "check the cable / fixture of slot 3": the port's third line failure in a row; empty: none.
  std::string flag;
  nlohmann::json stageTimes = nlohmann::json::object();
  WallClock::time_point startedAt;
  WallClock::time_point endedAt;
  std::optional<std::string> unitId;  // the scanned unit (--scan)
  bool retire = false;                // the unit failed before and failed again
  std::string logFile;                // the port log holding this phone's lines; empty without a log
  int64_t logOffset = 0;              // where in logFile they start
};

// "FS image 1: 3055 FS_OUT_OF_RESERVE: FS image: out of reserved blocks: ..." as far as it is known.
std::string FailureText(const PhoneOutcome& outcome);
// "FS image 1: 3055 FS_OUT_OF_RESERVE (phone)": the failure in short, for the summary.
std::string ShortFailureText(const PhoneOutcome& outcome);
// "phone cause: The phone's flash is worn out: retire the phone.": the class
// and what to do; then the detail, the retire advice and the port's flag,
// as far as they are there. Empty for a passed phone.
std::string CauseText(const PhoneOutcome& outcome);
// The flag a port gets after this many failures of the line class in a row.
constexpr int kLineFailuresForFlag = 3;
// "check the cable / fixture of slot 3".
std::string CableFlag(int port);

// What the display and the state JSON show of a port at one moment.
enum class PortState { kIdle, kWaiting, kWorking, kResetting, kPassed, kFailed, kStopped, kPaused };
const char* PortStateName(PortState state);

struct PortView {
  int port = 0;
  PortState state = PortState::kIdle;
  std::string stage;             // the last stage message (code 2), or the station's own state
  std::string stageName;         // "FS image 1" while working
  int percent = 0;               // of the current stage
  int progress = 0;              // of the whole phone
  std::optional<int> countdown;  // seconds left of the reset countdown
  bool attached = false;         // a phone is being served
  bool finished = false;         // the port's thread has ended
  Clock::time_point since;       // phone attached, or waiting started
  int phone = 0;                 // the current or last phone's number
  int phones = 0;
  int passes = 0;
  int failures = 0;
  std::optional<PhoneOutcome> last;
  std::optional<std::string> unitId;  // the unit scanned for the slot's current or next phone
  bool scanWaiting = false;           // the slot waits for a unit to be scanned
  std::string notice;                 // the station's own trouble ("records cannot be saved: disk full"); empty: none
  std::string place;                  // what the port waits on ("bridge port 4003", "/dev/ttyCOM41"); empty: not told
  std::string flag;                   // "check the cable / fixture of slot 3" until the next pass; empty: none
  // Why the port cannot work while it waits ("bridge port 4003 is used by
  // another program"), as the library says; empty: nothing wrong.
  std::string problem;
  // Connections that closed before a single byte of the Boot ROM handshake
  // came back (a port scan, a bridge restarting): no phones, only counted.
  int portEvents = 0;
};

class PortHost : public CHostCallback {
 public:
  // Called (under no lock of the library's) with each stage change, for plain output.
  using StageListener = std::function<void(int port, const std::string& text)>;

  PortHost(int port, Clock::time_point stationStart, PackageWeights weights = {});
  ~PortHost();
  PortHost(const PortHost&) = delete;
  PortHost& operator=(const PortHost&) = delete;

  // Opens the port's log in its directory; false with a reason naming the file.
  bool OpenLog(PortLogSettings settings, std::string& error);
  void SetStageListener(StageListener listener) { listener_ = std::move(listener); }
  // What the port shows while it waits for a phone ("Waiting for phone on /dev/ttyCOM41").
  void SetWaitingText(std::string text) { waitingText_ = std::move(text); }
  // The name of what the port waits on, which the display keeps whole.
  void SetWaitingPlace(std::string place);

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
  // The phone that began was none: the connection closed before the Boot
  // ROM handshake (`detail` is the library's line on it). Logged and
  // counted; the port waits again with the same phone number.
  void PortEvent(const std::string& detail);
  // Why the port cannot work right now (empty: it can). Shown while the port
  // waits for a phone; true when the text changed, with the text shown
  // before in `before`.
  bool SetProblem(const std::string& problem, std::string& before);
  // Ends the job's Connect when no phone is on the port, or the line there
  // has been in the Boot ROM handshake for `grace` without a phone answering
  // it (a phone answers it at once); a phone past it is left to finish.
  // True when it stopped the job.
  bool StopIfNoPhone(CInterfaceTemplate* job, Clock::duration grace);
  // The station's records cannot be saved: the port says so, in its view and
  // its log. True when no phone is on the port (paused: its waiting Connect
  // may be stopped); a phone on it is taken to its end.
  bool PauseForRecords(const std::string& text);
  // Records are saved again: flashing goes on.
  void ResumeAfterRecords();
  void Note(const std::string& line);  // a line of the station's own in the log
  // The unit scanned for the slot, and whether it waits for a scan (--scan).
  void SetUnitView(std::optional<std::string> unit, bool scanWaiting);
  // What changed since the last call in whether the log takes its lines
  // ("log ...: No space left on device; its lines are lost until it takes
  // them again", "log ... takes its lines again, 12 lost"); empty: nothing.
  std::string TakeLogChange();
  // A piece of one of the library's trace lines that came from this port's
  // job; whole lines go into the log with the port's name.
  void Trace(const char* text);

  int Port() const { return port_; }
  PortView View() const;

 private:
  void Record(const char* source, int code, int percent, const char* text);
  void LogLine(const std::string& line);  // callers hold mutex_
  void FlushTrace();                      // callers hold mutex_

  const int port_;
  const Clock::time_point stationStart_;
  mutable std::mutex mutex_;
  PortView view_;
  std::string phoneLastStage_;
  Clock::time_point phoneStart_;
  WallClock::time_point phoneStartWall_;
  PhoneStages stages_;
  std::unique_ptr<PortLog> log_;
  PortLog::Place phonePlace_;  // where the current phone's lines start
  std::string trace_;          // a trace line not yet ended by its newline
  std::string logTrouble_;     // why the log takes no lines; empty while it does
  uint64_t lostAtTrouble_ = 0;
  std::string logChange_;  // for TakeLogChange
  StageListener listener_;
  std::string waitingText_ = "Waiting for phone";
  int lineFailuresInARow_ = 0;
  int phoneMessages_ = 0;  // stage messages of the current phone
};

}  // namespace station
