/*
 * Pairs scanned unit codes with the phones on the ports, reading the codes from a descriptor. The
 * reader's thread passes lines to Scan, which gives a code to a slot or queues it in pending_,
 * while a port's job blocks in AwaitUnit and later collects its code with TakeUnit. In slot mode
 * the code is bound to a port before AwaitUnit returns; in any mode a code lets all armed slots
 * connect, and the first phone attached takes it. mutex_ guards slots and queue, changed_ wakes
 * the jobs, and Notify tells the listeners after mutex_ is released.
 */
#include "tools/zkm-station/unit_scan.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace station {

namespace {

// A scanner's line is short; anything far longer is not a code and is not kept.
constexpr size_t kLineMax = 1024;

std::string PortName(int port) {
  char text[8];
  std::snprintf(text, sizeof text, "P%02d", port);
  return text;
}

std::string PortNames(const std::vector<int>& ports) {
  std::string text;
  for (int port : ports) text += (text.empty() ? "" : " ") + PortName(port);
  return text;
}

}  // namespace

// Trims spaces at both ends only, so inner spaces stay and a tab is refused. code is written only
// on success. The position in the error counts from 1 within the trimmed text.
bool CheckUnitCode(const std::string& line, std::string& code, std::string& error) {
  const size_t first = line.find_first_not_of(' ');
  const size_t last = line.find_last_not_of(' ');
  const std::string text = first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
  if (text.empty()) {
    error = "an empty code";
    return false;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7e) {
      char why[96];
      std::snprintf(why, sizeof why, "a code with a character that is not printable (0x%02x at position %zu)", c,
                    i + 1);
      error = why;
      return false;
    }
  }
  // Checked after the characters: by now each byte is one ASCII character, so size() is a true
  // character count.
  if (text.size() > kUnitCodeMax) {
    error = "a code of " + std::to_string(text.size()) + " characters (at most " + std::to_string(kUnitCodeMax) + ")";
    return false;
  }
  code = text;
  return true;
}

// Applies the unit code rule, but refuses outer spaces where a scan would have them trimmed.
bool CheckRecordLabel(const char* option, const std::string& text, std::string& error) {
  std::string kept, why;
  if (!CheckUnitCode(text, kept, why)) {
    error = std::string(option) + ": " + why;
    return false;
  }
  if (kept != text) {
    error = std::string(option) + ": \"" + text + "\" has spaces at its start or end";
    return false;
  }
  return true;
}

// ---- the board ----

ScanBoard::ScanBoard(ScanMode mode, const std::vector<int>& ports) : mode_(mode) {
  // The set of slots is fixed here. Later calls use at(), which throws for a port not in this
  // list, and AwaitUnit can keep its reference across a wait because no slot is added or removed.
  for (int port : ports) slots_[port] = Entry{};
}

void ScanBoard::SetListeners(SlotListener slot, PromptListener prompt) {
  std::lock_guard<std::mutex> lock(mutex_);
  slotListener_ = std::move(slot);
  promptListener_ = std::move(prompt);
}

// kConnecting does not count as waiting, since a code was already there when the slot began to
// connect. Like the other Locked methods, it needs mutex_ held by the caller.
bool ScanBoard::WaitingLocked(const Entry& e) const {
  return e.state == Slot::kQueued || e.state == Slot::kArmed || e.state == Slot::kNeedsCode;
}

bool ScanBoard::AwaitUnit(int port) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    Entry& e = slots_.at(port);
    if (stopped_) return false;
    e.unit.reset();
    // A rising number records who asked first: if P03 gets 4 and P01 gets 5, P03 is served first
    // whatever its port number.
    e.since = ++order_;
    e.state = mode_ == ScanMode::kSlot ? Slot::kQueued : Slot::kArmed;
  }
  // Called with mutex_ released, because Notify locks it itself; the new state has to be out
  // before the wait so that the prompt asks for this slot.
  Notify();
  std::unique_lock<std::mutex> lock(mutex_);
  Entry& e = slots_.at(port);
  if (mode_ == ScanMode::kSlot) {
    changed_.wait(lock, [&] { return stopped_ || e.state == Slot::kAssigned; });
  } else {
    // One code releases every armed slot, as nobody knows yet which port its phone will use. The
    // code stays in pending_ until PhoneAttached claims it.
    changed_.wait(lock, [&] { return stopped_ || !pending_.empty(); });
    if (!stopped_) e.state = Slot::kConnecting;
  }
  if (stopped_) {
    e.state = Slot::kBusy;
    return false;
  }
  lock.unlock();
  Notify();
  return true;
}

// Returns the ports still connecting once the last queued code is taken, as they have nothing left
// to connect for. With two codes queued, the first phone returns an empty list and the second
// returns the remaining ports.
std::vector<int> ScanBoard::PhoneAttached(int port) {
  std::vector<int> stop;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = slots_.find(port);
    if (mode_ != ScanMode::kAny || it == slots_.end() || it->second.state != Slot::kConnecting) return stop;
    Entry& e = it->second;
    if (pending_.empty()) {
      // Connected at the moment another slot took the last code: the next scan is this phone's.
      e.state = Slot::kNeedsCode;
      // A fresh number orders the phones without a code by when they attached, not by when their
      // slots were armed.
      e.since = ++order_;
    } else {
      e.unit = pending_.front();
      pending_.erase(pending_.begin());
      e.state = Slot::kAssigned;
      if (pending_.empty()) {
        for (const auto& [other, entry] : slots_) {
          if (entry.state == Slot::kConnecting) stop.push_back(other);
        }
      }
    }
  }
  Notify();
  return stop;
}

// False only when the board stopped with the phone still lacking a code; a code assigned before
// the stop still counts.
bool ScanBoard::AwaitHeldUnit(int port) {
  std::unique_lock<std::mutex> lock(mutex_);
  Entry& e = slots_.at(port);
  changed_.wait(lock, [&] { return stopped_ || e.state != Slot::kNeedsCode; });
  return e.state != Slot::kNeedsCode;
}

void ScanBoard::ConnectEnded(int port) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& e = slots_.at(port);
    // A slot that got a code or needs one has a phone and keeps its state.
    if (e.state == Slot::kConnecting) e.state = Slot::kBusy;
  }
  Notify();
}

bool ScanBoard::NoPhone(int port) {
  if (mode_ == ScanMode::kSlot) return true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& e = slots_.at(port);
    // Goes back to the front, so the next phone attached gets it ahead of codes scanned later.
    if (e.unit) pending_.insert(pending_.begin(), *e.unit);
    e.unit.reset();
    e.state = Slot::kBusy;
  }
  // Armed slots wait for pending_ to fill, and the returned code may have done that.
  changed_.notify_all();
  Notify();
  return false;
}

std::optional<std::string> ScanBoard::TakeUnit(int port) {
  std::optional<std::string> unit;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& e = slots_.at(port);
    unit = std::move(e.unit);
    // Moving from an optional leaves it engaged, so without the reset the slot would still seem to
    // hold a unit and WhereLocked would report it.
    e.unit.reset();
    e.state = Slot::kBusy;
  }
  Notify();
  return unit;
}

// Covers queued codes and those held by a slot; after TakeUnit the same code can be scanned again.
std::optional<std::string> ScanBoard::WhereLocked(const std::string& code) const {
  if (std::find(pending_.begin(), pending_.end(), code) != pending_.end()) return "waiting for its phone";
  for (const auto& [port, e] : slots_) {
    if (e.unit && *e.unit == code) return "in " + PortName(port);
  }
  return std::nullopt;
}

bool ScanBoard::Scan(const std::string& line, std::string& message, const MessageListener& show) {
  const bool taken = Take(line, message);
  // The answer first, then the prompt it leads to.
  if (show) show(message);
  if (taken) {
    changed_.notify_all();
    Notify();
  }
  return taken;
}

bool ScanBoard::Take(const std::string& line, std::string& message) {
  std::string code, why;
  if (!CheckUnitCode(line, code, why)) {
    message = "scan refused: " + why;
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_) {
    message = "scan refused: the station is stopping (unit " + code + ")";
    return false;
  }
  if (const std::optional<std::string> where = WhereLocked(code)) {
    message = "scan refused: unit " + code + " is already " + *where;
    return false;
  }
  // The slot the code goes to: the oldest waiting one (any mode: the oldest
  // phone that connected without a code, else none: the code waits).
  if (const std::optional<int> next = NextLocked()) {
    Entry& target = slots_.at(*next);
    target.unit = code;
    target.state = Slot::kAssigned;
    message = PortName(*next) + ": unit " + code;
    return true;
  }
  // In slot mode this stays 0, so a code with no queued slot is refused below. In any mode each
  // queued code needs a free slot: with three free, a third code is accepted and a fourth refused.
  size_t free = 0;
  if (mode_ == ScanMode::kAny) {
    for (const auto& [port, e] : slots_) free += e.state == Slot::kArmed || e.state == Slot::kConnecting ? 1 : 0;
  }
  if (pending_.size() >= free) {
    message = "scan refused: no slot waits for a unit (unit " + code + ")";
    return false;
  }
  pending_.push_back(code);
  message = "unit " + code + ": connect its phone to a waiting slot";
  return true;
}

// stopped_ is never cleared, so current waits end and later AwaitUnit calls return false at once.
void ScanBoard::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
  Notify();
}

// The slot with the lowest since in the state that can take a code directly: kQueued in slot mode,
// kNeedsCode in any mode.
std::optional<int> ScanBoard::NextLocked() const {
  const Slot wanted = mode_ == ScanMode::kSlot ? Slot::kQueued : Slot::kNeedsCode;
  std::optional<int> next;
  unsigned long since = 0;
  for (const auto& [port, e] : slots_) {
    if (e.state == wanted && (!next || e.since < since)) {
      next = port;
      since = e.since;
    }
  }
  return next;
}

std::string ScanBoard::PromptLocked() const {
  if (stopped_) return "";
  if (const std::optional<int> next = NextLocked()) return "scan unit for " + PortName(*next);
  if (mode_ != ScanMode::kAny) return "";
  std::vector<int> free;
  for (const auto& [port, e] : slots_) {
    if (e.state == Slot::kArmed || e.state == Slot::kConnecting) free.push_back(port);
  }
  if (free.empty()) return "";
  if (!pending_.empty()) return "connect unit " + pending_.front() + " to a waiting slot (" + PortNames(free) + ")";
  return "scan unit for any waiting slot (" + PortNames(free) + ")";
}

std::string ScanBoard::Prompt() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return PromptLocked();
}

ScanBoard::SlotView ScanBoard::View(int port) const {
  std::lock_guard<std::mutex> lock(mutex_);
  SlotView view;
  auto it = slots_.find(port);
  if (it == slots_.end()) return view;
  view.unit = it->second.unit;
  view.waiting = !stopped_ && WaitingLocked(it->second);
  return view;
}

nlohmann::json ScanBoard::Json() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::optional<int> next = NextLocked();
  return {{"mode", mode_ == ScanMode::kAny ? "any" : "slot"},
          {"next", next ? nlohmann::json(*next) : nlohmann::json(nullptr)},
          {"prompt", PromptLocked()},
          {"pending", pending_}};
}

// Every slot's view and the prompt go out after each change, in the order
// of the changes (one delivery at a time).
void ScanBoard::Notify() {
  // Taken before mutex_ and held through the callbacks, which keeps deliveries in order. Listeners
  // may call Prompt or View, but a call that leads back into Notify would deadlock.
  std::lock_guard<std::mutex> order(delivery_);
  std::vector<std::pair<int, SlotView>> views;
  std::string prompt;
  bool promptChanged = false;
  SlotListener slotListener;
  PromptListener promptListener;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Any slot's waiting may change with another's (a code taken, the board stopped).
    for (const auto& [port, e] : slots_) {
      SlotView v;
      v.unit = e.unit;
      v.waiting = !stopped_ && WaitingLocked(e);
      views.emplace_back(port, std::move(v));
    }
    prompt = PromptLocked();
    // Slot views go out every time, the prompt only when its text differs from the last one.
    promptChanged = prompt != prompt_;
    prompt_ = prompt;
    slotListener = slotListener_;
    promptListener = promptListener_;
  }
  if (slotListener) {
    for (const auto& [port, view] : views) slotListener(port, view);
  }
  if (promptChanged && promptListener) promptListener(prompt);
}

// ---- the reader ----

struct ScanReader::Saved {
  termios settings{};
};

ScanReader::ScanReader(ScanBoard& board, int fd, LineListener shown, EndListener ended)
    : board_(board), fd_(fd), shown_(std::move(shown)), ended_(std::move(ended)) {}

ScanReader::~ScanReader() { Stop(); }

bool ScanReader::Start(std::string& error) {
  // The pipe lets Stop wake the thread from a poll that has no timeout.
  if (pipe(wake_) != 0) {
    error = std::string("--scan: cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  if (isatty(fd_) == 1) {
    auto saved = std::make_unique<Saved>();
    if (tcgetattr(fd_, &saved->settings) == 0) {
      termios quiet = saved->settings;
      // Only echo is turned off, so scanned codes do not appear on the screen; the terminal still
      // delivers whole lines.
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
      std::lock_guard<std::mutex> lock(terminalMutex_);
      if (tcsetattr(fd_, TCSANOW, &quiet) == 0) {
        saved_ = std::move(saved);
        terminalSaved_ = true;
      }
    }
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

// terminalSaved_ makes the restore happen once, however often this is called.
void ScanReader::RestoreTerminal() {
  std::lock_guard<std::mutex> lock(terminalMutex_);
  if (!terminalSaved_) return;
  tcsetattr(fd_, TCSANOW, &saved_->settings);
  terminalSaved_ = false;
}

void ScanReader::Stop() {
  if (thread_.joinable()) {
    const char byte = 1;
    if (write(wake_[1], &byte, 1) < 0) {
      // The pipe is ours and empty: a write cannot fail but for a closed end.
    }
    thread_.join();
  }
  RestoreTerminal();
  for (int& fd : wake_) {
    if (fd >= 0) close(fd);
    // Marks the end as closed, so the destructor's call after an explicit Stop does not close it
    // again.
    fd = -1;
  }
}

// Splits the input into lines across reads, so a code may arrive in several pieces. ended_ runs
// when input ends or fails, not when Stop ends the thread.
void ScanReader::Run() {
  std::string line;
  bool overlong = false;
  bool afterCr = false;
  char buffer[512];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the input, so a stop wins over codes still unread.
    if (fds[1].revents != 0) return;  // Stop
    if (fds[0].revents == 0) continue;
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // end of input, or the terminal went away
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      if (c == '\n' || c == '\r') {
        // "\r\n" from a scanner set to send both is one end of line.
        const bool second = c == '\n' && afterCr && line.empty() && !overlong;
        afterCr = c == '\r';
        if (second) continue;
        std::string message;
        if (overlong)
          shown_("scan refused: a line of more than " + std::to_string(kLineMax) + " characters");
        else
          board_.Scan(line, message, shown_);
        line.clear();
        overlong = false;
        continue;
      }
      afterCr = false;
      // The 1025th character marks the line overlong; the rest is dropped up to the line end,
      // where one refusal is shown.
      if (line.size() < kLineMax)
        line += c;
      else
        overlong = true;
    }
  }
  ended_();
}

}  // namespace station
