#include "tools/zkm-station/port_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "tools/zkm-station/whole_lines.h"

namespace station {

namespace {

namespace fs = std::filesystem;

// Files of one day beyond this many are not looked for: the last one takes the lines.
constexpr int kMaxSegmentsPerDay = 10000;
// How often a write looks whether its file is still there (removed by hand
// or by the log clean-up of a port that had no phone for weeks).
constexpr std::chrono::seconds kPresenceCheck{10};

std::string DayOf(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::string LogTimestamp(std::chrono::steady_clock::time_point stationStart) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm local{};
  localtime_r(&tv.tv_sec, &local);
  char wall[32];
  std::strftime(wall, sizeof wall, "%Y-%m-%d %H:%M:%S", &local);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - stationStart).count();
  char out[64];
  std::snprintf(out, sizeof out, "%s.%03ld +%.3f", wall, static_cast<long>(tv.tv_usec / 1000), elapsed);
  return out;
}

std::string PortLogSettings::LocalDate() { return DayOf(std::time(nullptr)); }

PortLog::PortLog(PortLogSettings settings) : settings_(std::move(settings)) {
  settings_.dir = fs::absolute(settings_.dir).lexically_normal().string();
}

PortLog::~PortLog() {
  if (fd_ >= 0) close(fd_);
}

std::string PortLog::LinkPath() const { return (fs::path(settings_.dir) / (settings_.stem + ".log")).string(); }

std::string PortLog::SegmentName(const std::string& day, int index) const {
  std::string name = settings_.stem + "." + day;
  if (index != 0) {
    name += '.';
    name += std::to_string(index);
  }
  return name + ".log";
}

// The day's last file when it has room, else the next name that is free.
std::string PortLog::ChooseSegment(const std::string& day) const {
  std::string last;
  for (int i = 0; i < kMaxSegmentsPerDay; ++i) {
    const std::string name = SegmentName(day, i);
    struct stat st {};
    if (stat((fs::path(settings_.dir) / name).c_str(), &st) != 0) {
      if (!last.empty()) {
        struct stat prev {};
        if (stat((fs::path(settings_.dir) / last).c_str(), &prev) == 0 &&
            static_cast<uint64_t>(prev.st_size) < settings_.maxBytes)
          return last;
      }
      return name;
    }
    last = name;
  }
  return last;
}

bool PortLog::Open(std::string& error) {
  const std::string link = LinkPath();
  struct stat st {};
  if (lstat(link.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // The single file of an older station: it becomes a file of its last
    // day, of its own, and the name turns into the link.
    const std::string day = DayOf(st.st_mtime);
    std::string kept;
    for (int i = 0; i < kMaxSegmentsPerDay; ++i) {
      kept = SegmentName(day, i);
      struct stat taken {};
      if (stat((fs::path(settings_.dir) / kept).c_str(), &taken) != 0) break;
    }
    if (rename(link.c_str(), (fs::path(settings_.dir) / kept).c_str()) != 0) {
      error = "cannot keep the old log " + link + ": " + std::strerror(errno);
      return false;
    }
  }
  // Go on in the file the link names when it is today's and has room.
  std::string name;
  char target[PATH_MAX];
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n > 0) {
    target[n] = '\0';
    const std::string linked = fs::path(target).filename().string();
    struct stat lst {};
    const std::string today = settings_.today();
    if (linked.rfind(settings_.stem + "." + today, 0) == 0 &&
        stat((fs::path(settings_.dir) / linked).c_str(), &lst) == 0 && S_ISREG(lst.st_mode) &&
        static_cast<uint64_t>(lst.st_size) < settings_.maxBytes)
      name = linked;
  }
  if (name.empty()) name = ChooseSegment(settings_.today());
  return Switch(name, error);
}

bool PortLog::Switch(const std::string& name, std::string& error) {
  const std::string path = (fs::path(settings_.dir) / name).string();
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot write log file " + path + ": " + std::strerror(errno);
    return false;
  }
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  name_ = name;
  path_ = path;
  day_ = settings_.today();
  checked_ = std::chrono::steady_clock::now();
  // The link moves in one step: a reader sees the old file or the new one.
  const std::string link = LinkPath();
  char current[PATH_MAX];
  const ssize_t n = readlink(link.c_str(), current, sizeof current - 1);
  if (n > 0 && std::string(current, static_cast<size_t>(n)) == name) return true;
  const std::string temporary = link + ".new";
  unlink(temporary.c_str());
  if (symlink(name.c_str(), temporary.c_str()) != 0 || rename(temporary.c_str(), link.c_str()) != 0) {
    // The lines are written all the same; only the name to follow them by is missing.
    error_ = "cannot point " + link + " at " + name + ": " + std::strerror(errno);
    unlink(temporary.c_str());
  }
  return true;
}

bool PortLog::StillThere() const {
  struct stat open {};
  struct stat named {};
  return fstat(fd_, &open) == 0 && stat(path_.c_str(), &named) == 0 && SameFile(open, named);
}

PortLog::Place PortLog::BeginPhone() {
  if (fd_ >= 0) {
    struct stat st {};
    const bool full = fstat(fd_, &st) == 0 && static_cast<uint64_t>(st.st_size) >= settings_.maxBytes;
    const std::string today = settings_.today();
    if (full || today != day_ || !StillThere()) {
      std::string error;
      if (!Switch(ChooseSegment(today), error)) error_ = error;
    }
  }
  Place place;
  place.path = path_;
  struct stat st {};
  if (fd_ >= 0 && fstat(fd_, &st) == 0) place.offset = st.st_size;
  return place;
}

bool PortLog::Append(const std::string& line) {
  if (fd_ < 0) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now - checked_ >= kPresenceCheck) {
    checked_ = now;
    std::string error;
    if (!StillThere() && !Switch(ChooseSegment(settings_.today()), error)) error_ = error;
  }
  std::string error;
  if (AppendWhole(fd_, line + "\n", error)) return true;
  ++lost_;
  error_ = path_ + ": " + error;
  return false;
}

}  // namespace station
