// One port's log in the --log-dir: lines are only ever appended, to files
// that keep their names, so a record can say where its phone's lines are.
//
//   port-01.log                 a link to the file being written now
//   port-01.2026-12-18.log      the port's lines of that (local) day
//   port-01.2026-12-18.1.log    the same day's next file, once the first
//                               reached the size limit
//
// A new file begins before a phone when the current one has reached the
// size limit or was begun on an earlier day; a phone's lines are never
// split. A station started again goes on in the file the link names.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace station {

// "2026-12-18 10:31:00.123 +12.345": the local wall clock and the seconds
// since the station started, at the head of every log line.
std::string LogTimestamp(std::chrono::steady_clock::time_point stationStart);

struct PortLogSettings {
  std::string dir;
  std::string stem;                                // "port-01"
  uint64_t maxBytes = 64ull * 1024 * 1024;         // a new file begins before a phone past this
  std::function<std::string()> today = LocalDate;  // "2026-12-18"

  static std::string LocalDate();
};

class PortLog {
 public:
  explicit PortLog(PortLogSettings settings);
  ~PortLog();
  PortLog(const PortLog&) = delete;
  PortLog& operator=(const PortLog&) = delete;

  // Opens the file to append to; false with a reason naming the file.
  bool Open(std::string& error);

  struct Place {
    std::string path;  // absolute
    int64_t offset = 0;
  };
  // Before a phone: starts the next file when the current one is full, of
  // an earlier day or gone; then where the next line will land.
  Place BeginPhone();
  // One line (without its newline), whole or not at all; false when it is lost.
  bool Append(const std::string& line);

  // The current file (absolute), and why lines were lost (empty: none lost).
  const std::string& Path() const { return path_; }
  const std::string& Error() const { return error_; }
  uint64_t LostLines() const { return lost_; }

 private:
  std::string LinkPath() const;
  std::string SegmentName(const std::string& day, int index) const;
  std::string ChooseSegment(const std::string& day) const;
  bool Switch(const std::string& name, std::string& error);
  bool StillThere() const;

  PortLogSettings settings_;
  int fd_ = -1;
  std::string name_;  // of the current file, in the directory
  std::string path_;
  std::string day_;
  std::chrono::steady_clock::time_point checked_;
  std::string error_;
  uint64_t lost_ = 0;
};

}  // namespace station
