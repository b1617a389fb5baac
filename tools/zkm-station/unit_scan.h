// Units scanned in before their phones: a keyboard-wedge barcode scanner
// types each unit's code and Enter into the station's standard input. With
// --scan a slot calls Connect for its next phone only once a code is there
// for it: the slots take the codes in the order they began to wait (the
// terminal says which slot the next code goes to). With --scan any the code
// goes to the next phone that connects on any waiting slot.
#pragma once
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace station {

enum class ScanMode { kOff, kSlot, kAny };

// The longest unit code (and --operator or --work-order text) taken.
constexpr size_t kUnitCodeMax = 64;

// A scanned line as a unit code: spaces at either end left out, then 1 to
// kUnitCodeMax characters, each printable ASCII (a space up to '~'). False
// with the reason otherwise.
bool CheckUnitCode(const std::string& line, std::string& code, std::string& error);

// --operator, --work-order: the same bounds; error names the option.
bool CheckRecordLabel(const char* option, const std::string& text, std::string& error);

// Which slot waits for which code. Port threads wait on it; the scanner's
// reader feeds it; the display and the live state read it.
class ScanBoard {
 public:
  struct SlotView {
    std::optional<std::string> unit;  // the code the slot's phone will be (or is)
    bool waiting = false;             // the slot waits for a scan
  };
  // Called (under no lock of the board's) when a slot's unit or waiting changed, and with the new prompt.
  using SlotListener = std::function<void(int port, const SlotView& view)>;
  using PromptListener = std::function<void(const std::string& prompt)>;
  using MessageListener = std::function<void(const std::string& message)>;

  ScanBoard(ScanMode mode, const std::vector<int>& ports);
  void SetListeners(SlotListener slot, PromptListener prompt);
  ScanMode Mode() const { return mode_; }

  // A port thread before its next phone's Connect: waits until it may call
  // it (its code is there; in any mode, a code waits for a phone). False
  // once the board has stopped.
  bool AwaitUnit(int port);
  // The slot's phone sent its first report (called from the library's
  // report, so it never waits). In any mode it takes the oldest waiting
  // code, or, with none left, the next code scanned; the answer is the slots
  // whose Connect should end because no code is left for them.
  std::vector<int> PhoneAttached(int port);
  // After Connect: a phone that connected with no code left waits here,
  // between its Boot ROM stage and its download, for the next code. False
  // when the board stopped first (the phone is not to be flashed).
  bool AwaitHeldUnit(int port);
  // Any mode: the slot's Connect ended without a phone; it waits again.
  void ConnectEnded(int port);
  // The slot's "phone" was a port event (a connection that closed before the
  // handshake): true when the slot keeps its code for its next phone (slot
  // mode); in any mode the code goes back to the head of the waiting codes.
  bool NoPhone(int port);
  // The phone ended: the slot's code leaves the slot (the unit may be
  // scanned again for its retest), and the answer is that code.
  std::optional<std::string> TakeUnit(int port);

  // One scanned line: true when taken. `message` is the line to show
  // either way ("P03: unit SN-1", "scan refused: ..."); `show` gets it
  // before the prompt changes.
  bool Scan(const std::string& line, std::string& message, const MessageListener& show = nullptr);

  // Ends every wait; AwaitUnit answers false from now on.
  void Stop();
  // "scan unit for P03", "scan unit (any waiting slot: P01 P02)", or "".
  std::string Prompt() const;
  SlotView View(int port) const;
  // {"mode": "slot"/"any", "next": port or null, "prompt": text, "pending": [codes]}
  nlohmann::json Json() const;

 private:
  enum class Slot { kBusy, kQueued, kArmed, kConnecting, kAssigned, kNeedsCode };
  struct Entry {
    Slot state = Slot::kBusy;
    std::optional<std::string> unit;
    unsigned long since = 0;  // order of waiting
  };
  bool Take(const std::string& line, std::string& message);
  std::string PromptLocked() const;
  std::optional<int> NextLocked() const;
  std::optional<std::string> WhereLocked(const std::string& code) const;
  bool WaitingLocked(const Entry& e) const;
  void Notify();

  const ScanMode mode_;
  mutable std::mutex mutex_;
  std::mutex delivery_;  // one Notify at a time
  std::condition_variable changed_;
  std::map<int, Entry> slots_;
  std::vector<std::string> pending_;  // any mode: scanned, not yet on a phone
  unsigned long order_ = 0;
  bool stopped_ = false;
  std::string prompt_;  // the prompt last told
  SlotListener slotListener_;
  PromptListener promptListener_;
};

// Reads lines from a descriptor (the station's standard input) on a thread
// of its own and hands each to the board. On a terminal the typed code is
// not echoed (it would break the live display); the board's answer is shown
// instead, and the terminal's settings come back at Stop.
class ScanReader {
 public:
  using LineListener = std::function<void(const std::string& message)>;
  using EndListener = std::function<void()>;

  ScanReader(ScanBoard& board, int fd, LineListener shown, EndListener ended);
  ~ScanReader();
  ScanReader(const ScanReader&) = delete;
  ScanReader& operator=(const ScanReader&) = delete;

  bool Start(std::string& error);
  void Stop();
  // Puts the terminal's echo back at once (before a quick exit).
  void RestoreTerminal();

 private:
  void Run();

  ScanBoard& board_;
  const int fd_;
  LineListener shown_;
  EndListener ended_;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::mutex terminalMutex_;
  bool terminalSaved_ = false;
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace station
