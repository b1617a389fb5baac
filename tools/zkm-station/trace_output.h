// Where the library's trace lines go while the station runs.
//
// A library that takes a trace callback hands the station each line with the
// port whose job wrote it: the line goes into that port's log, with its time
// and the port, and lines of no port the station has go into trace.log, also
// with their time. A library without the callback writes its lines to
// standard output; they go to trace.log as the library writes them.
#pragma once
#include <array>
#include <chrono>
#include <mutex>
#include <string>

#include "tools/zkm-station/port_host.h"

namespace station {

// Points standard output at the log directory's trace.log, appended to (or
// at /dev/null without a directory), never into the display on standard
// error. False with a reason naming the file.
bool RedirectTrace(const std::string& logDir, std::string& error);

class TraceSink {
 public:
  explicit TraceSink(Clock::time_point stationStart) : stationStart_(stationStart) {}
  ~TraceSink();
  TraceSink(const TraceSink&) = delete;
  TraceSink& operator=(const TraceSink&) = delete;

  // Standard output and the sink's own lines to trace.log; false with a
  // reason naming the file.
  bool Open(const std::string& logDir, std::string& error);
  // The port's lines go to its host's log from now on (before the callback is set).
  void AddPort(PortHost* host);
  // The trace callback: context is the sink, portIndex 0 for a line of no
  // port's job. Any thread; a line may come in pieces.
  static void Deliver(void* context, int portIndex, const char* line);
  // trace.log renamed or removed (by the log rotation): opened afresh.
  void ReopenIfMoved();

 private:
  void Take(int portIndex, const char* text);
  void Write(int portIndex, const std::string& text);  // callers hold mutex_

  static constexpr int kSlots = 18;  // 0, the ports 1..16, and any other number
  const Clock::time_point stationStart_;
  std::array<PortHost*, kSlots> hosts_{};
  std::mutex mutex_;
  std::array<std::string, kSlots> pending_;  // pieces of lines bound for trace.log
  std::string path_;
  int fd_ = -1;
};

}  // namespace station
