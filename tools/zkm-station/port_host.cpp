/*
 * Keeps the state of one port slot under a mutex and turns the library's reports into a view,
 * stage progress and log lines. Reports arrive through OnStatus and OnStatusEx and meet in Record,
 * while the port's thread brackets each phone with BeginConnect and EndPhone, or PortEvent when
 * the connection held no phone. The first message or error report after such a milestone starts a
 * phone's clock and stages. Trace pieces gather in a buffer that the milestones flush before their
 * own log line, so the log keeps its order. View hands the display a copy.
 */
#include "tools/zkm-station/port_host.h"

#include <cinttypes>

namespace station {

namespace {

// Trace pieces are gathered up to this many characters before a line is written.
constexpr size_t kTraceLineMax = 1024;

}  // namespace

std::string FailureText(const PhoneOutcome& outcome) {
  std::string text = outcome.stage.empty() ? std::string() : outcome.stage + ": ";
  if (outcome.code) {
    text += std::to_string(*outcome.code);
    if (!outcome.codeName.empty()) text += " " + outcome.codeName;
    // The separator depends on the name: "3055 NAME: text" with one, "3055 text" without.
    if (!outcome.codeText.empty()) text += (outcome.codeName.empty() ? " " : ": ") + outcome.codeText;
  } else {
    text += outcome.failure;
    if (!outcome.detail.empty()) text += " (" + outcome.detail + ")";
  }
  return text;
}

std::string ShortFailureText(const PhoneOutcome& outcome) {
  std::string text = outcome.stage.empty() ? std::string() : outcome.stage + ": ";
  if (outcome.code) {
    text += std::to_string(*outcome.code);
    if (!outcome.codeName.empty()) text += " " + outcome.codeName;
  } else {
    text += outcome.failure;
  }
  if (!outcome.causeClass.empty()) text += " (" + outcome.causeClass + ")";
  return text;
}

// A failed phone gives some text even when nothing is known: "unknown cause". With class "line",
// no remedy and a flag on slot 3 it reads "line cause FLAG: check the cable / fixture of slot 3".
std::string CauseText(const PhoneOutcome& outcome) {
  if (outcome.passed) return "";
  std::string text = (outcome.causeClass.empty() ? std::string("unknown") : outcome.causeClass) + " cause";
  if (!outcome.remedy.empty()) text += ": " + outcome.remedy;
  if (!outcome.causeDetail.empty()) text += " [" + outcome.causeDetail + "]";
  if (outcome.retire) text += " RETIRE: this unit failed before";
  if (!outcome.flag.empty()) text += " FLAG: " + outcome.flag;
  return text;
}

std::string CableFlag(int port) { return "check the cable / fixture of slot " + std::to_string(port); }

const char* PortStateName(PortState state) {
  // There is no default case, so compilers can warn when a new state has no name here. The return
  // below serves values outside the enum.
  switch (state) {
    case PortState::kIdle:
      return "idle";
    case PortState::kWaiting:
      return "waiting";
    case PortState::kWorking:
      return "working";
    case PortState::kResetting:
      return "resetting";
    case PortState::kPassed:
      return "passed";
    case PortState::kFailed:
      return "failed";
    case PortState::kStopped:
      return "stopped";
    case PortState::kPaused:
      return "paused";
  }
  return "idle";
}

PortHost::PortHost(int port, Clock::time_point stationStart, PackageWeights weights)
    : port_(port), stationStart_(stationStart), stages_(std::move(weights)) {
  view_.port = port;
  view_.stage = "Initializing";
  view_.since = Clock::now();
}

PortHost::~PortHost() = default;

bool PortHost::OpenLog(PortLogSettings settings, std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto log = std::make_unique<PortLog>(std::move(settings));
  // log_ is replaced only after the new log has opened, so a failed open leaves the earlier state.
  // Without a log, LogLine does nothing.
  if (!log->Open(error)) return false;
  log_ = std::move(log);
  return true;
}

int PortHost::OnStatus(int code, int percent, const char* text) {
  Record("OnStatus", code, percent, text);
  return 1;
}

int PortHost::OnStatusEx(int code, int percent, const char* text) {
  Record("OnStatusEx", code, percent, text);
  return 1;
}

void PortHost::Record(const char* source, int code, int percent, const char* text) {
  const std::string message = text != nullptr ? text : "";
  bool stageChanged = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    char head[96];
    // Only the short, bounded parts go through the fixed buffer. The message is appended as a
    // string, so a long one is not cut.
    std::snprintf(head, sizeof head, "%s code=%d percent=%d text=\"", source, code, percent);
    LogLine(head + message + "\"");
    switch (code) {
      case ZKM_HOST_PROGRESS:
        // A progress report does not start a phone; only a message or an error sets attached.
        view_.percent = percent;
        stages_.OnProgress(percent);
        view_.progress = stages_.Progress();
        break;
      case ZKM_HOST_MESSAGE:
      case ZKM_HOST_ERROR:
        if (!view_.attached) {
          // The first report after Connect began: the Boot ROM stage of a new phone.
          if (!view_.notice.empty()) LogLine("a phone came as flashing paused: it is taken to its end");
          view_.attached = true;
          view_.since = Clock::now();
          phoneStart_ = view_.since;
          phoneStartWall_ = WallClock::now();
          stages_.Reset();
          phoneMessages_ = 0;
        }
        // The report that starts a phone makes this 1. StopIfNoPhone takes a count above 1 as a
        // phone that has got past its first stage, and error reports count too.
        ++phoneMessages_;
        view_.stage = message;
        view_.percent = percent;
        // An error changes the shown text and percent but is not passed to the stages, so
        // stageName still tells where the phone was when it came.
        if (code == ZKM_HOST_MESSAGE) stages_.OnMessage(message, percent, Clock::now());
        view_.stageName = stages_.StageName();
        view_.progress = stages_.Progress();
        view_.countdown = stages_.CountdownSeconds();
        view_.state = view_.countdown ? PortState::kResetting : PortState::kWorking;
        phoneLastStage_ = message;
        stageChanged = true;
        break;
      default:
        break;
    }
  }
  // Called after the lock is released, so the listener may call View or other locking methods
  // without a deadlock. listener_ itself is read without the lock, so it has to be set before
  // reports begin.
  if (stageChanged && listener_) listener_(port_, message);
}

void PortHost::BeginConnect(int phone) {
  std::lock_guard<std::mutex> lock(mutex_);
  view_.attached = false;
  view_.state = PortState::kWaiting;
  view_.phone = phone;
  // A standing problem takes precedence over the waiting text, since it tells why no phone can be
  // served.
  view_.stage = view_.problem.empty() ? waitingText_ : view_.problem;
  view_.stageName.clear();
  view_.percent = 0;
  view_.progress = 0;
  view_.countdown.reset();
  view_.since = Clock::now();
  phoneLastStage_.clear();
  // Flushed before BeginPhone fixes the new phone's place in the log, so a leftover trace of the
  // previous phone lands ahead of it.
  FlushTrace();
  // The phone's lines start with this one, in a file it will not leave.
  if (log_) phonePlace_ = log_->BeginPhone();
  LogLine("Connect: " + waitingText_);
}

void PortHost::SetWaitingPlace(std::string place) {
  std::lock_guard<std::mutex> lock(mutex_);
  view_.place = std::move(place);
}

bool PortHost::PhoneAttached() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return view_.attached;
}

std::string PortHost::FailedStage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing reported yet: the phone failed where every phone starts.
  const std::string stage = stages_.StageName();
  return stage.empty() ? "Boot ROM" : stage;
}

void PortHost::EndPhone(PhoneOutcome& outcome) {
  std::lock_guard<std::mutex> lock(mutex_);
  // One instant ends both the total and the last stage's time, so the two agree.
  const Clock::time_point end = Clock::now();
  outcome.seconds = std::chrono::duration<double>(end - phoneStart_).count();
  outcome.lastStage = phoneLastStage_;
  outcome.stageTimes = stages_.StageTimes(end);
  outcome.startedAt = phoneStartWall_;
  outcome.endedAt = WallClock::now();
  outcome.logFile = log_ ? phonePlace_.path : std::string();
  outcome.logOffset = phonePlace_.offset;
  // The phone's unfinished trace line has to come before its verdict line.
  FlushTrace();
  ++view_.phones;
  if (outcome.passed)
    ++view_.passes;
  else
    ++view_.failures;
  // Line failures in a row point at the slot's cable or fixture rather than
  // at the phones; the flag stands until a phone passes on the port.
  if (outcome.passed) {
    lineFailuresInARow_ = 0;
    view_.flag.clear();
  } else if (outcome.causeClass == "line") {
    // Three line failures count 1, 2, 3, and the third sets the flag. A fourth finds the flag set
    // and does not log it again.
    if (++lineFailuresInARow_ >= kLineFailuresForFlag && view_.flag.empty()) {
      view_.flag = CableFlag(port_);
      LogLine("flag: " + view_.flag + " (" + std::to_string(lineFailuresInARow_) + " line failures in a row)");
    }
  } else {
    // Another class of failure breaks the row but leaves view_.flag standing, as only a pass
    // clears it.
    lineFailuresInARow_ = 0;
  }
  // The outcome carries the flag only while the current row is long enough. After a break, the
  // next two line failures go without it although the view still shows it, and the third has it
  // again.
  if (lineFailuresInARow_ >= kLineFailuresForFlag) outcome.flag = view_.flag;
  view_.attached = false;
  view_.state = outcome.passed ? PortState::kPassed : PortState::kFailed;
  view_.countdown.reset();
  // Copied only now, when times, log place and flag are filled in.
  view_.last = outcome;
  view_.stage = outcome.passed ? "Passed" : "FAILED " + FailureText(outcome);
  char line[160];
  std::snprintf(line, sizeof line, "phone %d: %s (Download answered %d, %.3f s)", outcome.phone,
                outcome.passed ? "PASS" : "FAIL", outcome.download, outcome.seconds);
  std::string text = line;
  if (!outcome.passed) text += ' ' + FailureText(outcome) + " [" + outcome.failure + ": " + outcome.detail + "]";
  text += ", last stage \"" + phoneLastStage_ + "\"";
  if (!outcome.passed) text += "; " + CauseText(outcome);
  LogLine(text);
}

void PortHost::MarkFinished(bool stopped) {
  std::lock_guard<std::mutex> lock(mutex_);
  view_.finished = true;
  view_.attached = false;
  view_.countdown.reset();
  // A port that ends by itself keeps its last verdict as its state; any other state, or a
  // requested stop, becomes stopped.
  if (stopped || (view_.state != PortState::kPassed && view_.state != PortState::kFailed))
    view_.state = PortState::kStopped;
  view_.stage = "Done";
  FlushTrace();
  LogLine("port finished");
}

// Phones, passes, failures and the row of line failures stay untouched, so a dropped connection
// neither feeds nor breaks the way to the cable flag. Resetting the stages lets FailedStage fall
// back to "Boot ROM".
void PortHost::PortEvent(const std::string& detail) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++view_.portEvents;
  view_.attached = false;
  view_.state = PortState::kWaiting;
  view_.stage = view_.problem.empty() ? waitingText_ : view_.problem;
  view_.stageName.clear();
  view_.percent = 0;
  view_.progress = 0;
  view_.countdown.reset();
  phoneLastStage_.clear();
  stages_.Reset();
  FlushTrace();
  LogLine("port event: connection closed before the handshake" + (detail.empty() ? "" : " (" + detail + ")"));
}

bool PortHost::SetProblem(const std::string& problem, std::string& before) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A phone on the port shows its own stage; the library clears the text
  // once the port opens anyway.
  const std::string shown = view_.attached || view_.finished ? std::string() : problem;
  // Compared with the text as shown, so repeating the same problem logs nothing. If a phone
  // attaches while a problem stands, the next call sees an empty text, logs the problem as over
  // and returns true.
  if (shown == view_.problem) return false;
  if (shown.empty())
    LogLine("port problem over: " + view_.problem);
  else
    LogLine("port problem: " + shown);
  before = view_.problem;
  view_.problem = shown;
  // Only a waiting port changes its stage text; a verdict or a pause notice is not overwritten.
  if (view_.state == PortState::kWaiting && !view_.attached) view_.stage = shown.empty() ? waitingText_ : shown;
  return true;
}

bool PortHost::StopIfNoPhone(CInterfaceTemplate* job, Clock::duration grace) {
  // Under the lock: the phone's next report waits until the job is stopped,
  // so a phone that has just answered is not cut by a stop meant for none.
  std::lock_guard<std::mutex> lock(mutex_);
  if (view_.finished) return false;
  // With a grace of 5 s, a phone with a single report is left alone at 2 s and stopped from 5 s
  // on. After a second report it is left alone however long it takes.
  if (view_.attached && (phoneMessages_ > 1 || Clock::now() - phoneStart_ < grace)) return false;
  // The mutex is held here and Record needs it, so Stop must not wait for a report from this port.
  job->Stop();
  return true;
}

bool PortHost::PauseForRecords(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (view_.finished) return false;
  // Repeated calls with the same text log it once.
  if (view_.notice != text) {
    view_.notice = text;
    LogLine(text + (view_.attached ? "; this phone is taken to its end and no new one starts" : "; flashing paused"));
  }
  // An attached phone keeps its state and stage text, but the notice stays set. A further call
  // after the phone has ended pauses the port.
  if (view_.attached) return false;
  view_.state = PortState::kPaused;
  view_.stage = text + "; flashing paused";
  view_.countdown.reset();
  return true;
}

void PortHost::ResumeAfterRecords() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (view_.notice.empty()) return;
  view_.notice.clear();
  // Only a paused port goes back to idle; one that was serving a phone keeps its state.
  if (view_.state == PortState::kPaused) {
    view_.state = PortState::kIdle;
    view_.stage = "Records saved again";
  }
  if (!view_.finished) LogLine("records are saved again; flashing resumed");
}

void PortHost::Note(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  LogLine(line);
}

void PortHost::SetUnitView(std::optional<std::string> unit, bool scanWaiting) {
  std::lock_guard<std::mutex> lock(mutex_);
  view_.unitId = std::move(unit);
  view_.scanWaiting = scanWaiting;
}

// Pieces may break anywhere: "ab" followed by "c\r\nd" logs "abc" and keeps "d" for later.
// Dropping the carriage return makes "\r\n" end a single line, and empty lines log nothing.
void PortHost::Trace(const char* text) {
  if (text == nullptr) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == '\n') {
      FlushTrace();
    } else if (*c != '\r') {
      trace_ += *c;
      // A line that never ends (the dots of a transfer) goes out in pieces.
      if (trace_.size() >= kTraceLineMax) FlushTrace();
    }
  }
}

void PortHost::FlushTrace() {
  if (trace_.empty()) return;
  char head[32];
  std::snprintf(head, sizeof head, "P%02d trace: ", port_);
  LogLine(head + trace_);
  trace_.clear();
}

void PortHost::LogLine(const std::string& line) {
  if (!log_) return;
  if (!log_->Append(LogTimestamp(stationStart_) + " " + line)) {
    // Only the first refused line of a row records the trouble, so a full disk gives one notice,
    // not one per line.
    if (logTrouble_.empty()) {
      logTrouble_ = log_->Error();
      // The line just refused is taken back out, so it counts as lost too. If the counter goes
      // from 5 to 6 here and reaches 17 before the log recovers, 12 are reported.
      lostAtTrouble_ = log_->LostLines() - 1;
      logChange_ = "log " + logTrouble_ + "; its lines are lost until it takes them again";
    }
  } else if (!logTrouble_.empty()) {
    // This replaces a trouble text not yet fetched, so if both changes fall between two
    // TakeLogChange calls, only the recovery is told.
    logChange_ = "log " + log_->Path() + " takes its lines again, " +
                 std::to_string(log_->LostLines() - lostAtTrouble_) + " lost";
    logTrouble_.clear();
  }
}

std::string PortHost::TakeLogChange() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string change;
  // The swap fetches and clears in one step under the lock, so a change is told once.
  change.swap(logChange_);
  return change;
}

PortView PortHost::View() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return view_;
}

}  // namespace station
