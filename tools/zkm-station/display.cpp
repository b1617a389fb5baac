#include "tools/zkm-station/display.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cctype>

#include "tools/zkm-station/terminal_text.h"

namespace station {

namespace {
constexpr int kBarWidths[] = {20, 10, 0};  // the widest that leaves the stage its room
constexpr size_t kStageWidth = 34;         // the stage column when no stage needs more
constexpr size_t kDefaultWidth = 100;
constexpr size_t kNarrowest = 20;
constexpr size_t kOtherLineMax =
    4096;  // a longer line of another writer is shown in pieces  // below this a terminal's width is not believed
constexpr char kGreen[] = "\x1b[32m";
constexpr char kRed[] = "\x1b[31m";
constexpr char kPlain[] = "\x1b[0m";
constexpr char kEllipsis[] = "\xe2\x80\xa6";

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

// One port's line in its parts, every text clean.
struct PortCells {
  std::string head;   // "P03"
  std::string stage;  // as long as it is
  std::string unit;   // "SN-5: ", leading the stage
  std::string place;  // where a waiting port waits: kept whole when the stage is shortened
  enum class Gauge { kBar, kPaused, kBlank } gauge = Gauge::kBar;
  int percent = 0;
  std::string elapsed;
  std::string counts;  // "pass 3 fail 1"
  const char* color = "";
};

PortCells CellsOf(const PortView& view, bool color) {
  PortCells cells;
  char head[16];
  std::snprintf(head, sizeof head, "P%02d", view.port);
  cells.head = head;
  std::string stage = view.stage;
  if (view.state == PortState::kPaused) {
    // "records cannot be saved: disk full" in the stage's column.
    if (!view.notice.empty()) stage = view.notice;
    cells.gauge = PortCells::Gauge::kPaused;
  } else if (view.state == PortState::kResetting && view.countdown) {
    stage = "resetting " + std::to_string(*view.countdown) + " s";
    cells.gauge = PortCells::Gauge::kBlank;
  } else {
    // The whole phone's progress; the countdown has its own state instead of a full bar.
    cells.percent = view.state == PortState::kPassed ? 100 : std::clamp(view.progress, 0, 100);
    if (view.state == PortState::kWorking && !view.stageName.empty()) stage = view.stageName + ": " + view.stage;
    // A phone still running while records cannot be saved: the bar goes on, the stage says why no new one comes.
    if (!view.notice.empty()) stage = view.notice;
  }
  // A slot flagged for its cable or fixture says so while it waits for the next phone.
  if ((view.state == PortState::kWaiting || view.state == PortState::kFailed) && !view.flag.empty() &&
      view.problem.empty())
    stage = view.flag;
  if (view.scanWaiting) stage = "scan unit";
  if (view.state == PortState::kWaiting && !view.scanWaiting) cells.place = CleanText(view.place);
  cells.stage = CleanText(stage);
  if (view.unitId) cells.unit = CleanText(*view.unitId) + ": ";
  if (!view.finished) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - view.since).count();
    cells.elapsed = FormatElapsed(elapsed);
  }
  cells.counts = "pass " + std::to_string(view.passes) + " fail " + std::to_string(view.failures);
  // Connections that closed before the handshake (a port scan): no phones, but seen.
  if (view.portEvents > 0) cells.counts += " events " + std::to_string(view.portEvents);
  if (color && view.state == PortState::kPassed) cells.color = kGreen;
  if (color && view.state == PortState::kFailed) cells.color = kRed;
  return cells;
}

// The stage in at most `columns`: the unit leads, a waiting port keeps the
// name of what it waits on, anything else loses its end.
std::string FitStage(const PortCells& cells, size_t columns) {
  const std::string full = cells.unit + cells.stage;
  if (DisplayWidth(full) <= columns || cells.place.empty()) return CutToWidth(full, columns);
  for (const std::string& shorter : {cells.unit + "waiting on " + cells.place, cells.unit + cells.place, cells.place}) {
    if (DisplayWidth(shorter) <= columns) return shorter;
  }
  // Not even the name fits: its end tells the ports apart ("...ttyCOM41", "...4003").
  if (columns <= 1) return CutToWidth(kEllipsis, columns);
  return kEllipsis + TailToWidth(cells.place, columns - 1);
}

struct Layout {
  int bar = kBarWidths[0];
  size_t gauge = 0;  // columns of the gauge
  size_t stage = kStageWidth;
  size_t elapsed = 5;
};

size_t GaugeColumns(int bar) { return bar > 0 ? static_cast<size_t>(bar) + 7 : 4; }

// One layout for every port, so that the columns line up: the widest bar
// that leaves the stage its room in `columns`.
Layout LayOut(const std::vector<PortCells>& ports, size_t columns) {
  Layout layout;
  size_t head = 0;
  size_t tail = 0;
  size_t longest = 0;
  for (const PortCells& cells : ports) {
    head = std::max(head, DisplayWidth(cells.head));
    layout.elapsed = std::max(layout.elapsed, DisplayWidth(cells.elapsed));
    tail = std::max(tail, DisplayWidth(cells.counts));
    longest = std::max(longest, DisplayWidth(cells.unit + cells.stage));
  }
  // "P03 " stage " " gauge " " elapsed "  " counts
  const size_t fixed = head + 1 + 1 + 1 + layout.elapsed + 2 + tail;
  // The stage wants its whole text up to the usual column; a bar is what gives way first.
  const size_t wanted = std::min(longest, kStageWidth);
  size_t room = 0;
  for (int bar : kBarWidths) {
    layout.bar = bar;
    layout.gauge = GaugeColumns(bar);
    room = columns > fixed + layout.gauge ? columns - fixed - layout.gauge : 0;
    if (room >= wanted) break;
  }
  layout.stage = std::min(room, std::max(kStageWidth, longest));
  return layout;
}

std::string PortText(const PortCells& cells, const Layout& layout) {
  std::string gauge;
  switch (cells.gauge) {
    case PortCells::Gauge::kPaused:
      gauge = PadToWidth(layout.gauge >= 15 ? "flashing paused" : "paused", layout.gauge);
      break;
    case PortCells::Gauge::kBlank:
      gauge = std::string(layout.gauge, ' ');
      break;
    case PortCells::Gauge::kBar: {
      char percent[8];
      std::snprintf(percent, sizeof percent, "%3d%%", cells.percent);
      if (layout.bar > 0) {
        const int filled = cells.percent * layout.bar / 100;
        gauge = "[" + std::string(static_cast<size_t>(filled), '#') +
                std::string(static_cast<size_t>(layout.bar - filled), '.') + "] ";
      }
      gauge += percent;
      break;
    }
  }
  std::string elapsed(layout.elapsed - std::min(layout.elapsed, cells.elapsed.size()), ' ');
  elapsed += cells.elapsed;
  return cells.head + " " + PadToWidth(FitStage(cells, layout.stage), layout.stage) + " " + gauge + " " + elapsed +
         "  " + cells.counts;
}
}  // namespace

std::string FormatElapsed(double seconds) {
  const long total = seconds < 0 ? 0 : static_cast<long>(seconds);
  char text[32];
  if (total >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, (total / 60) % 60, total % 60);
  else
    std::snprintf(text, sizeof text, "%02ld:%02ld", total / 60, total % 60);
  return text;
}

Display::Display(std::FILE* out, DisplayStyle style, std::vector<PortHost*> ports)
    : out_(out), style_(style), live_(style.live), ports_(std::move(ports)) {}

Display::~Display() {
  GiveBackOtherWriters();
  std::lock_guard<std::mutex> lock(mutex_);
  // Lines that came after the last redraw (a set-up error) are not lost.
  for (const Line& line : pending_) Put(line, TerminalSize().columns - 1);
  pending_.clear();
  std::fflush(out_);
  if (terminal_ != nullptr) std::fclose(terminal_);
}

bool Display::TakeOverOtherWriters() {
  if (!live_ || othersFd_ >= 0) return false;
  const int fd = fileno(out_);
  if (fd < 0) return false;
  std::fflush(out_);
  const int terminal = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (terminal < 0) return false;
  std::FILE* file = fdopen(terminal, "w");
  int pipeFds[2];
  if (file == nullptr || pipe2(pipeFds, O_CLOEXEC) != 0) {
    if (file != nullptr)
      std::fclose(file);
    else
      close(terminal);
    return false;
  }
  if (dup2(pipeFds[1], fd) < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    std::fclose(file);
    return false;
  }
  close(pipeFds[1]);
  // One redraw is one write as far as the buffer holds it: no half-drawn block between ticks.
  setvbuf(file, nullptr, _IOFBF, 1 << 16);
  std::lock_guard<std::mutex> lock(mutex_);
  othersFd_ = fd;
  terminalFd_ = terminal;
  terminal_ = file;
  out_ = file;
  othersReader_ = std::thread([this, read = pipeFds[0]] { ReadOtherWriters(read); });
  return true;
}

// The other writers' descriptor is the terminal again: their pipe ends, and
// what they wrote last is among the lines still to print.
void Display::GiveBackOtherWriters() {
  if (othersFd_ < 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fflush(out_);
  }
  dup2(terminalFd_, othersFd_);
  if (othersReader_.joinable()) othersReader_.join();
  othersFd_ = -1;
}

void Display::ReadOtherWriters(int fd) {
  std::string line;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got; ++i) {
      if (buffer[i] != '\n') line += buffer[i];
      if (buffer[i] == '\n' || line.size() >= kOtherLineMax) {
        Event(line);
        line.clear();
      }
    }
  }
  if (!line.empty()) Event(line);
  close(fd);
}

void Display::PhoneEnded(int port, const PhoneOutcome& outcome, const std::string& record) {
  char head[96];
  std::snprintf(head, sizeof head, "P%02d phone %d", port, outcome.phone);
  Line line;
  line.before = head;
  if (outcome.unitId) line.before += " unit " + *outcome.unitId;
  line.before += ": ";
  line.colored = outcome.passed ? "PASS" : "FAIL";
  if (style_.color) line.color = outcome.passed ? kGreen : kRed;
  char tail[64];
  std::snprintf(tail, sizeof tail, " in %.2f s", outcome.seconds);
  line.after = tail;
  if (!outcome.passed)
    line.after += " (" + FailureText(outcome) + "; " + outcome.failure + ", last stage \"" + outcome.lastStage + "\")";
  // What the operator must act on stays on a narrow terminal: the failure's details give way first.
  if (!outcome.passed) line.kept += "; " + CauseText(outcome);
  if (!record.empty()) line.kept += "; " + record;
  line.before = CleanText(line.before);
  line.after = CleanText(line.after);
  line.kept = CleanText(line.kept);
  line.bell = style_.bell;
  std::lock_guard<std::mutex> lock(mutex_);
  if (live_)
    pending_.push_back(std::move(line));
  else
    Put(line, 0);
}

void Display::Event(const std::string& text) {
  Line line;
  line.before = CleanText(text);
  std::lock_guard<std::mutex> lock(mutex_);
  if (live_)
    pending_.push_back(std::move(line));
  else
    Put(line, 0);
}

// One line and its newline; `columns` > 0 cuts it to that width.
void Display::Put(const Line& line, size_t columns) {
  std::string before = line.before;
  std::string colored = line.colored;
  std::string after = line.after;
  std::string kept = line.kept;
  if (columns > 0) {
    before = CutToWidth(before, columns);
    size_t left = columns - DisplayWidth(before);
    colored = CutToWidth(colored, left);
    left -= DisplayWidth(colored);
    kept = CutToWidth(kept, left);
    left -= DisplayWidth(kept);
    if (DisplayWidth(after) > left && left > 0) after = CutToWidth(after, left - 1) + kEllipsis;
    after = CutToWidth(after, left);
  }
  std::string text = before;
  if (!colored.empty()) text += line.color[0] != '\0' ? line.color + colored + kPlain : colored;
  text += after + kept;
  if (line.bell) text += '\a';
  std::fprintf(out_, "%s\n", text.c_str());
  if (!live_) std::fflush(out_);
}

void Display::StageChanged(int port, const std::string& text) {
  if (live_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  std::string key = StageKey(text);
  auto& last = lastStageKey_[port];
  if (key == last) return;
  last = std::move(key);
  std::fprintf(out_, "P%02d %s\n", port, CleanText(text).c_str());
  std::fflush(out_);
}

Display::Size Display::TerminalSize() const {
  winsize ws{};
  if (ioctl(fileno(out_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > kNarrowest) return {ws.ws_col, ws.ws_row};
  return {kDefaultWidth, 0};
}

void Display::SetNotice(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  notice_ = CleanText(text);
}

void Display::SetStopNotice(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  stopNotice_ = CleanText(text);
}

void Display::SetLineStatus(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  lineStatus_ = CleanText(text);
}

// A row of the block, cut to `columns`, remembered for the next redraw.
void Display::PutRow(const std::string& clean, size_t columns, const char* color) {
  const std::string text = CutToWidth(clean, columns);
  if (color[0] != '\0' && !text.empty())
    std::fprintf(out_, "%s%s%s\n", color, text.c_str(), kPlain);
  else
    std::fprintf(out_, "%s\n", text.c_str());
  drawnWidths_.push_back(DisplayWidth(text));
}

void Display::DrawLocked() {
  const Size size = TerminalSize();
  // The last column stays empty: a line that fills it would wrap on some terminals.
  const size_t columns = size.columns - 1;
  if (drawn_) {
    // Back to the block's first row. A terminal that was made narrower may
    // have wrapped the block's rows (it reflows them): each counts as the
    // rows it takes now.
    size_t up = 0;
    for (size_t width : drawnWidths_)
      up += width > size.columns && size.columns < drawnColumns_ ? (width + size.columns - 1) / size.columns : 1;
    if (up > 0) std::fprintf(out_, "\x1b[%zuA", up);
  }
  // Everything from there down goes: the block is drawn anew, whatever the terminal left of it.
  std::fprintf(out_, "\r\x1b[J");
  for (const Line& line : pending_) Put(line, columns);
  pending_.clear();

  std::vector<std::string> status;
  std::vector<const char*> statusColor;
  if (promptShown_) {
    status.push_back(prompt_.empty() ? std::string() : ">>> " + prompt_);
    statusColor.push_back("");
  }
  if (!lineStatus_.empty()) {
    status.push_back("zkm-station: " + lineStatus_);
    statusColor.push_back("");
  }
  for (const std::string* notice : {&notice_, &stopNotice_}) {
    if (notice->empty()) continue;
    status.push_back("zkm-station: " + *notice);
    statusColor.push_back(style_.color ? kRed : "");
  }
  // A terminal too short for every port shows those that fit and says how many it leaves out.
  size_t shown = ports_.size();
  if (size.rows > 0 && ports_.size() + status.size() + 1 > size.rows) {
    const size_t room = size.rows > status.size() + 2 ? size.rows - status.size() - 2 : 0;
    shown = std::min(shown, room);
  }
  std::vector<PortCells> cells;
  for (size_t i = 0; i < shown; ++i) cells.push_back(CellsOf(ports_[i]->View(), style_.color));
  const Layout layout = LayOut(cells, columns);

  drawnWidths_.clear();
  drawnColumns_ = size.columns;
  for (const PortCells& port : cells) PutRow(PortText(port, layout), columns, port.color);
  if (shown < ports_.size())
    PutRow("+" + std::to_string(ports_.size() - shown) + " more ports: the terminal is too short for them", columns,
           "");
  for (size_t i = 0; i < status.size(); ++i) PutRow(status[i], columns, statusColor[i]);
  std::fflush(out_);
  drawn_ = true;
}

void Display::Redraw() {
  if (!live_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  DrawLocked();
}

void Display::SetPrompt(const std::string& raw) {
  const std::string text = CleanText(raw);
  std::lock_guard<std::mutex> lock(mutex_);
  if (live_) {
    promptShown_ = true;
    prompt_ = text;
    return;
  }
  if (text == prompt_) return;
  prompt_ = text;
  if (text.empty()) return;
  std::fprintf(out_, "zkm-station: %s\n", text.c_str());
  std::fflush(out_);
}

void Display::Finish(const std::string& summary) {
  GiveBackOtherWriters();
  std::lock_guard<std::mutex> lock(mutex_);
  if (!live_) {
    std::fprintf(out_, "%s", summary.c_str());
    std::fflush(out_);
    return;
  }
  DrawLocked();
  // The table's last failures are as long as they come: cut like every other line.
  const size_t columns = TerminalSize().columns - 1;
  size_t at = 0;
  while (at < summary.size()) {
    size_t end = summary.find('\n', at);
    if (end == std::string::npos) end = summary.size();
    const std::string row = CutToWidth(CleanText(summary.substr(at, end - at)), columns);
    std::fprintf(out_, "%s%s", row.c_str(), end < summary.size() ? "\n" : "");
    at = end + 1;
  }
  std::fflush(out_);
}

}  // namespace station
