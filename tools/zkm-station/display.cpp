#include "tools/zkm-station/display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace station {

namespace {
constexpr int kBarWidth = 20;
constexpr size_t kStageWidth = 34;
constexpr size_t kDefaultWidth = 100;
constexpr char kGreen[] = "\x1b[32m";
constexpr char kRed[] = "\x1b[31m";
constexpr char kPlain[] = "\x1b[0m";

// A countdown counts as one stage whatever its number: numbers that stand
// as words of their own are left out ("Sending DA1" and "Sending DA2" differ).
std::string StageKey(const std::string& text) {
  std::string key;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find(' ', i);
    if (j == std::string::npos) j = text.size();
    const std::string word = text.substr(i, j - i);
    const bool number = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) != 0;
    });
    key += number ? "#" : word;
    key += ' ';
    i = j + 1;
  }
  return key;
}
}  // namespace

std::string FormatElapsed(double seconds) {
  const long total = seconds < 0 ? 0 : static_cast<long>(seconds);
  char text[32];
  if (total >= 3600) std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, (total / 60) % 60, total % 60);
  else std::snprintf(text, sizeof text, "%02ld:%02ld", total / 60, total % 60);
  return text;
}

Display::Display(std::FILE* out, DisplayStyle style, std::vector<PortHost*> ports)
    : out_(out), style_(style), live_(style.live), ports_(std::move(ports)) {}

void Display::PhoneEnded(int port, const PhoneOutcome& outcome) {
  char head[96];
  std::snprintf(head, sizeof head, "P%02d phone %d: ", port, outcome.phone);
  std::string verdict = outcome.passed ? "PASS" : "FAIL";
  if (style_.color) verdict = (outcome.passed ? kGreen : kRed) + verdict + kPlain;
  char tail[64];
  std::snprintf(tail, sizeof tail, " in %.2f s", outcome.seconds);
  std::string text = head + verdict + tail;
  if (!outcome.passed)
    text += " (" + FailureText(outcome) + "; " + outcome.failure + ", last stage \"" + outcome.lastStage + "\")";
  if (style_.bell) text += "\a";
  Event(text);
}

void Display::Event(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (live_) {
    pending_.push_back(line);
  } else {
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
  }
}

void Display::StageChanged(int port, const std::string& text) {
  if (live_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  std::string key = StageKey(text);
  auto& last = lastStageKey_[port];
  if (key == last) return;
  last = std::move(key);
  std::fprintf(out_, "P%02d %s\n", port, text.c_str());
  std::fflush(out_);
}

size_t Display::TerminalWidth() const {
  winsize ws{};
  if (ioctl(fileno(out_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) return ws.ws_col;
  return kDefaultWidth;
}

std::string Display::PortLine(const PortView& view, size_t width) const {
  // The whole phone's progress; the countdown has its own state instead of a full bar.
  std::string stage = view.stage;
  std::string gauge;
  if (view.state == PortState::kResetting && view.countdown) {
    stage = "resetting " + std::to_string(*view.countdown) + " s";
    gauge = std::string(static_cast<size_t>(kBarWidth) + 7, ' ');
  } else {
    const int percent = view.state == PortState::kPassed ? 100 : std::clamp(view.progress, 0, 100);
    const int filled = percent * kBarWidth / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kBarWidth - filled), '.');
    char text[48];
    std::snprintf(text, sizeof text, "[%s] %3d%%", bar.c_str(), percent);
    gauge = text;
    if (view.state == PortState::kWorking && !view.stageName.empty()) stage = view.stageName + ": " + view.stage;
  }
  if (stage.size() > kStageWidth) stage.resize(kStageWidth);
  const double elapsed = std::chrono::duration<double>(Clock::now() - view.since).count();
  char line[256];
  std::snprintf(line, sizeof line, "P%02d %-*s %s %8s  pass %d fail %d", view.port, static_cast<int>(kStageWidth),
                stage.c_str(), gauge.c_str(), view.finished ? "" : FormatElapsed(elapsed).c_str(), view.passes,
                view.failures);
  std::string text = line;
  // A line that wraps would break the redraw in place.
  if (text.size() >= width) text.resize(width - 1);
  if (style_.color && (view.state == PortState::kPassed || view.state == PortState::kFailed))
    text = (view.state == PortState::kPassed ? kGreen : kRed) + text + kPlain;
  return text;
}

void Display::DrawLocked() {
  const size_t width = TerminalWidth();
  if (drawn_) std::fprintf(out_, "\x1b[%zuA", ports_.size());
  for (const std::string& line : pending_) std::fprintf(out_, "\r\x1b[2K%s\n", line.c_str());
  pending_.clear();
  for (PortHost* port : ports_) std::fprintf(out_, "\r\x1b[2K%s\n", PortLine(port->View(), width).c_str());
  std::fflush(out_);
  drawn_ = true;
}

void Display::Redraw() {
  if (!live_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  DrawLocked();
}

void Display::Finish(const std::string& summary) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (live_) DrawLocked();
  std::fprintf(out_, "%s", summary.c_str());
  std::fflush(out_);
}

}  // namespace station
