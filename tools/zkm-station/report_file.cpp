/*
 * Appends JSON lines through one descriptor that Open sets and the destructor closes; a mutex
 * keeps lines from several ports apart.
 */
#include "tools/zkm-station/report_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/zkm-station/whole_lines.h"

namespace station {

ReportFile::~ReportFile() {
  if (fd_ >= 0) close(fd_);
}

bool ReportFile::Open(const std::string& path, std::string& error) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot write report file " + path + ": " + std::strerror(errno);
    return false;
  }
  // Without this cut, the next line would be glued to the torn one and both would be unreadable.
  std::string why;
  if (!DropTornTail(fd, why)) {
    close(fd);
    error = "report file " + path + ": cannot cut off an unfinished last line: " + why;
    return false;
  }
  fd_ = fd;
  path_ = path;
  return true;
}

bool ReportFile::Write(const nlohmann::json& line, std::string& error, int* code) {
  // Without an open report there is nothing to fail, so callers need no check.
  if (fd_ < 0) return true;
  // Bytes that are not valid UTF-8 are replaced; by default dump would throw on them.
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard<std::mutex> lock(mutex_);
  std::string why;
  if (AppendWhole(fd_, text, why, code)) return true;
  error = "report file " + path_ + ": " + why;
  return false;
}

}  // namespace station
