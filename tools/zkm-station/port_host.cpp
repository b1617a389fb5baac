#include "tools/zkm-station/port_host.h"

#include <sys/time.h>

#include <cinttypes>
#include <ctime>

namespace station {

namespace {

// "2026-12-18 10:31:00.123 +12.345" : wall clock and seconds since the station started.
std::string Timestamp(Clock::time_point stationStart) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm local{};
  localtime_r(&tv.tv_sec, &local);
  char wall[32];
  std::strftime(wall, sizeof wall, "%Y-%m-%d %H:%M:%S", &local);
  const double elapsed = std::chrono::duration<double>(Clock::now() - stationStart).count();
  char out[64];
  std::snprintf(out, sizeof out, "%s.%03ld +%.3f", wall, static_cast<long>(tv.tv_usec / 1000), elapsed);
  return out;
}

}  // namespace

std::string FailureText(const PhoneOutcome& outcome) {
  std::string text = outcome.stage.empty() ? std::string() : outcome.stage + ": ";
  if (outcome.code) {
    text += std::to_string(*outcome.code);
    if (!outcome.codeName.empty()) text += " " + outcome.codeName;
    if (!outcome.codeText.empty()) text += (outcome.codeName.empty() ? " " : ": ") + outcome.codeText;
  } else {
    text += outcome.failure;
    if (!outcome.detail.empty()) text += " (" + outcome.detail + ")";
  }
  return text;
}

const char* PortStateName(PortState state) {
  switch (state) {
    case PortState::kIdle: return "idle";
    case PortState::kWaiting: return "waiting";
    case PortState::kWorking: return "working";
    case PortState::kResetting: return "resetting";
    case PortState::kPassed: return "passed";
    case PortState::kFailed: return "failed";
    case PortState::kStopped: return "stopped";
  }
  return "idle";
}

PortHost::PortHost(int port, Clock::time_point stationStart, PackageWeights weights)
    : port_(port), stationStart_(stationStart), stages_(std::move(weights)) {
  view_.port = port;
  view_.stage = "Initializing";
  view_.since = Clock::now();
}

PortHost::~PortHost() {
  if (log_ != nullptr) std::fclose(log_);
}

bool PortHost::OpenLog(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_ = std::fopen(path.c_str(), "w");
  return log_ != nullptr;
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
    std::snprintf(head, sizeof head, "%s code=%d percent=%d text=\"", source, code, percent);
    LogLine(head + message + "\"");
    switch (code) {
      case ZKM_HOST_PROGRESS:
        view_.percent = percent;
        stages_.OnProgress(percent);
        view_.progress = stages_.Progress();
        break;
      case ZKM_HOST_MESSAGE:
      case ZKM_HOST_ERROR:
        if (!view_.attached) {
          // The first report after Connect began: the Boot ROM stage of a new phone.
          view_.attached = true;
          view_.since = Clock::now();
          phoneStart_ = view_.since;
          phoneStartWall_ = WallClock::now();
          stages_.Reset();
        }
        view_.stage = message;
        view_.percent = percent;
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
  if (stageChanged && listener_) listener_(port_, message);
}

void PortHost::BeginConnect(int phone) {
  std::lock_guard<std::mutex> lock(mutex_);
  view_.attached = false;
  view_.state = PortState::kWaiting;
  view_.phone = phone;
  view_.stage = waitingText_;
  view_.stageName.clear();
  view_.percent = 0;
  view_.progress = 0;
  view_.countdown.reset();
  view_.since = Clock::now();
  phoneLastStage_.clear();
  LogLine("Connect: " + waitingText_);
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
  const Clock::time_point end = Clock::now();
  outcome.seconds = std::chrono::duration<double>(end - phoneStart_).count();
  outcome.lastStage = phoneLastStage_;
  outcome.stageTimes = stages_.StageTimes(end);
  outcome.startedAt = phoneStartWall_;
  outcome.endedAt = WallClock::now();
  ++view_.phones;
  if (outcome.passed) ++view_.passes;
  else ++view_.failures;
  view_.attached = false;
  view_.state = outcome.passed ? PortState::kPassed : PortState::kFailed;
  view_.countdown.reset();
  view_.last = outcome;
  view_.stage = outcome.passed ? "Passed" : "FAILED " + FailureText(outcome);
  char line[160];
  std::snprintf(line, sizeof line, "phone %d: %s (Download answered %d, %.3f s)", outcome.phone,
                outcome.passed ? "PASS" : "FAIL", outcome.download, outcome.seconds);
  std::string text = line;
  if (!outcome.passed) text += " " + FailureText(outcome) + " [" + outcome.failure + ": " + outcome.detail + "]";
  text += ", last stage \"" + phoneLastStage_ + "\"";
  LogLine(text);
}

void PortHost::MarkFinished(bool stopped) {
  std::lock_guard<std::mutex> lock(mutex_);
  view_.finished = true;
  view_.attached = false;
  view_.countdown.reset();
  if (stopped || (view_.state != PortState::kPassed && view_.state != PortState::kFailed))
    view_.state = PortState::kStopped;
  view_.stage = "Done";
  LogLine("port finished");
}

void PortHost::Note(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  LogLine(line);
}

void PortHost::LogLine(const std::string& line) {
  if (log_ == nullptr) return;
  std::fprintf(log_, "%s %s\n", Timestamp(stationStart_).c_str(), line.c_str());
  std::fflush(log_);
}

PortView PortHost::View() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return view_;
}

}  // namespace station
