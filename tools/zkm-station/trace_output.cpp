/*
 * Sends trace text either to a port's own log or to trace.log. Open redirects standard output and
 * opens a second descriptor on the same file for the sink's own lines. Deliver passes callback
 * text to Take, which forwards it to the port's host or collects it per slot until a line is
 * complete for Write. mutex_ guards the collected pieces and the descriptor swap in ReopenIfMoved.
 */
#include "tools/zkm-station/trace_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "tools/zkm-station/port_log.h"
#include "tools/zkm-station/whole_lines.h"

namespace station {

namespace {

constexpr char kTraceFile[] = "trace.log";
constexpr size_t kTraceLineMax = 1024;  // a line that never ends goes out in pieces of this size

std::string TracePath(const std::string& logDir) {
  return logDir.empty() ? "/dev/null" : (std::filesystem::path(logDir) / kTraceFile).string();
}

int OpenAppend(const std::string& path, std::string& error) {
  // Standard output and fd_ write to the same file through separate descriptors; O_APPEND puts
  // each write at the end, so neither overwrites the other.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) error = "cannot open " + path + ": " + std::strerror(errno);
  return fd;
}

}  // namespace

bool RedirectTrace(const std::string& logDir, std::string& error) {
  const int fd = OpenAppend(TracePath(logDir), error);
  if (fd < 0) return false;
  // Text still buffered belongs to the old target and must leave before the descriptor changes.
  std::fflush(stdout);
  const bool ok = dup2(fd, STDOUT_FILENO) >= 0;
  close(fd);
  if (!ok) {
    error = "cannot redirect standard output: " + std::string(std::strerror(errno));
    return false;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return true;
}

TraceSink::~TraceSink() {
  if (fd_ >= 0) close(fd_);
}

bool TraceSink::Open(const std::string& logDir, std::string& error) {
  if (!RedirectTrace(logDir, error)) return false;
  // Without a directory fd_ stays -1 and path_ empty, which turns Write and ReopenIfMoved into
  // no-ops.
  if (logDir.empty()) return true;
  path_ = TracePath(logDir);
  fd_ = OpenAppend(path_, error);
  return fd_ >= 0;
}

void TraceSink::AddPort(PortHost* host) {
  const int port = host->Port();
  if (port > 0 && port < kSlots - 1) hosts_[static_cast<size_t>(port)] = host;
}

void TraceSink::Deliver(void* context, int portIndex, const char* line) {
  if (context == nullptr || line == nullptr) return;
  static_cast<TraceSink*>(context)->Take(portIndex, line);
}

void TraceSink::Take(int portIndex, const char* text) {
  // Ports 0 to 16 have their own slot; numbers such as -1 or 40 share slot 17.
  const size_t slot = portIndex >= 0 && portIndex < kSlots - 1 ? static_cast<size_t>(portIndex) : kSlots - 1;
  if (hosts_[slot] != nullptr) {
    hosts_[slot]->Trace(text);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::string& pending = pending_[slot];
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == '\n') {
      Write(portIndex, pending);
      pending.clear();
    } else if (*c != '\r') {
      pending += *c;
      // A line of 2500 characters goes out as 1024, 1024 and, at its newline, 452.
      if (pending.size() >= kTraceLineMax) {
        Write(portIndex, pending);
        pending.clear();
      }
    }
  }
}

void TraceSink::Write(int portIndex, const std::string& text) {
  if (fd_ < 0) return;
  std::string line = LogTimestamp(stationStart_) + " ";
  if (portIndex != 0) {
    char port[32];
    std::snprintf(port, sizeof port, "P%02d ", portIndex);
    line += port;
  }
  line += "trace: " + text + "\n";
  std::string error;
  AppendWhole(fd_, line, error);  // a lost trace line stops nothing
}

void TraceSink::ReopenIfMoved() {
  if (path_.empty()) return;
  struct stat named {};
  struct stat open {};
  // Device and inode together identify the file, so a new file under the old name also counts as
  // moved.
  if (stat(path_.c_str(), &named) == 0 && fstat(STDOUT_FILENO, &open) == 0 && named.st_dev == open.st_dev &&
      named.st_ino == open.st_ino)
    return;
  std::string error;
  if (!RedirectTrace(std::filesystem::path(path_).parent_path().string(), error)) return;
  const int fd = OpenAppend(path_, error);
  if (fd < 0) return;
  // The new file is opened before the lock; only the swap needs it, so Write never meets a closed
  // descriptor.
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

}  // namespace station
