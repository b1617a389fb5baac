// The station's view on standard error: on a terminal one line per port
// redrawn in place, otherwise plain lines as stages change; a summary table
// at the end.
#pragma once
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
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

  // A line of its own (phone results, notices): printed above the live block.
  void Event(const std::string& line);
  // A phone ended: its line, coloured, and the bell.
  void PhoneEnded(int port, const PhoneOutcome& outcome);
  // A port's stage message changed (plain mode prints it, once per stage).
  void StageChanged(int port, const std::string& text);
  // Live mode: redraw the port lines. Plain mode: nothing.
  void Redraw();
  // Last redraw, then the summary table.
  void Finish(const std::string& summary);

 private:
  std::string PortLine(const PortView& view, size_t width) const;
  size_t TerminalWidth() const;
  void DrawLocked();

  std::FILE* out_;
  const DisplayStyle style_;
  const bool live_;
  std::vector<PortHost*> ports_;
  std::mutex mutex_;
  std::vector<std::string> pending_;  // live mode: events not yet printed
  std::map<int, std::string> lastStageKey_;  // plain mode: per port, stage without digits
  bool drawn_ = false;
};

// "00:12", "1:02:03"
std::string FormatElapsed(double seconds);

}  // namespace station
