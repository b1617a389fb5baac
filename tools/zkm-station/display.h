// The station's view on standard error: on a terminal one line per port
// redrawn in place under the lines of their own, otherwise plain lines as
// stages change; a summary table at the end.
//
// On a terminal no line ever wraps: every line is cut to the terminal's
// width as it is at each redraw (the full texts are in the port logs), and
// the live block (ports, scan prompt, line database, the station's notice)
// is erased and drawn anew, so a resize leaves no stale lines behind.
#pragma once
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/zkm-station/port_host.h"

namespace station {

struct DisplayStyle {
  bool live = false;   // a terminal: the port lines are redrawn in place
  bool color = false;  // pass green, fail red
  bool bell = false;   // ring once per finished phone
};

class Display {
 public:
  Display(std::FILE* out, DisplayStyle style, std::vector<PortHost*> ports);
  ~Display();
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  // Live mode: whatever else the process writes to the display's file
  // descriptor (the library's message box on standard error, a warning)
  // comes through a pipe and stands as lines above the block instead of
  // cutting into it; the display itself writes to a copy of the terminal.
  // Until Finish. False (and nothing changed) where that cannot be done.
  bool TakeOverOtherWriters();

  // A line of its own (phone results, notices): printed above the live block.
  void Event(const std::string& line);
  // A phone ended: its line, coloured, and the bell; `record` says what
  // became of its record when it is not simply saved.
  void PhoneEnded(int port, const PhoneOutcome& outcome, const std::string& record = "");
  // Live mode: a line of the station's own under the port lines while it is
  // not empty ("records cannot be saved: disk full; flashing paused").
  void SetNotice(const std::string& text);
  // What the station does after a stop signal, on a status line of its own
  // (a records notice may stand at the same time).
  void SetStopNotice(const std::string& text);
  // Live mode: the line database's state on a line under the ports while it
  // is not empty ("line database: 37 records waiting, retrying").
  void SetLineStatus(const std::string& text);
  // A port's stage message changed (plain mode prints it, once per stage).
  void StageChanged(int port, const std::string& text);
  // Live mode: redraw the port lines. Plain mode: nothing.
  void Redraw();
  // The scan prompt ("scan unit for P03"): live mode keeps a line for it
  // under the ports from the first call on; plain mode prints each new one.
  void SetPrompt(const std::string& text);
  // Last redraw, then the summary table.
  void Finish(const std::string& summary);

 private:
  // A line printed once above the block; `colored` is shown in `color`.
  // Cut to a width, `after` gives way before `kept` does.
  struct Line {
    std::string before;
    std::string colored;
    std::string after;
    std::string kept;
    const char* color = "";
    bool bell = false;
  };
  struct Size {
    size_t columns;
    size_t rows;  // 0: not known
  };
  void Put(const Line& line, size_t columns);
  void PutRow(const std::string& clean, size_t columns, const char* color);
  Size TerminalSize() const;
  void DrawLocked();
  void GiveBackOtherWriters();
  void ReadOtherWriters(int fd);

  std::FILE* out_;
  const DisplayStyle style_;
  const bool live_;
  std::vector<PortHost*> ports_;
  std::mutex mutex_;
  std::vector<Line> pending_;                // live mode: lines not yet printed
  std::string notice_;                       // live mode: the station's line under the ports
  std::string stopNotice_;                   // live mode: after a stop signal, under the ports
  std::string lineStatus_;                   // live mode: the line database's line
  std::vector<size_t> drawnWidths_;          // live mode: the columns of each row of the block drawn last
  size_t drawnColumns_ = 0;                  // live mode: the terminal's width at the last drawing
  std::map<int, std::string> lastStageKey_;  // plain mode: per port, stage without digits
  bool drawn_ = false;
  bool promptShown_ = false;  // live mode: the prompt's line is part of the block
  std::string prompt_;
  // TakeOverOtherWriters: the descriptor others write to, its terminal, and the reader of their lines.
  int othersFd_ = -1;
  int terminalFd_ = -1;
  std::FILE* terminal_ = nullptr;
  std::thread othersReader_;
};

// "00:12", "1:02:03"
std::string FormatElapsed(double seconds);

}  // namespace station
