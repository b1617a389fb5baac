// POSIX serial devices through termios. The Win32 total-timeout model (a
// constant plus one millisecond per byte) is kept per open descriptor.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/serial.h"
#include "platform/stop.h"

namespace platform {
namespace {

struct Timeouts {
  uint32_t readMs = 0;
  uint32_t writeMs = 0;
};

std::mutex g_mutex;
std::string g_pattern = "/dev/ttyCOM%u";
std::unordered_map<int, Timeouts> g_timeouts;

Timeouts TimeoutsOf(int fd) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_timeouts.find(fd);
  return it == g_timeouts.end() ? Timeouts{} : it->second;
}

// A pattern holds exactly one %u and no other conversion ("%%" is a literal).
bool PatternIsValid(const char* pattern) {
  size_t len = std::strlen(pattern);
  if (len == 0 || len > 200) return false;
  int conversions = 0;
  for (size_t i = 0; i < len; ++i) {
    if (pattern[i] != '%') continue;
    if (i + 1 >= len) return false;
    char c = pattern[i + 1];
    if (c == '%') {
      ++i;
    } else if (c == 'u') {
      ++conversions;
      ++i;
    } else {
      return false;
    }
  }
  return conversions == 1;
}

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// How long one poll may wait: the time left, in slices on a job's thread so
// that its stop request is seen.
int PollSlice(int64_t leftMs) {
  return static_cast<int>(StopWatched() && leftMs > kStopCheckMs ? kStopCheckMs : leftMs);
}

// Modem lines and break control do not exist on every tty (a pty has none);
// a device without them is not an error.
bool ToleratedIoctl(int rc) { return rc == 0 || errno == ENOTTY || errno == EINVAL; }

speed_t BaudConstant(uint32_t baud) {
  switch (baud) {
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 921600:
      return B921600;
    default:
      return 0;
  }
}

}  // namespace

std::string SerialDevicePath(unsigned comNumber) {
  std::string pattern;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    pattern = g_pattern;
  }
  char path[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(path, sizeof path, pattern.c_str(), comNumber);
#pragma GCC diagnostic pop
  return path;
}

bool SetSerialDevicePattern(const char* pattern) {
  if (pattern == nullptr || !PatternIsValid(pattern)) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_pattern = pattern;
  return true;
}

OsHandle SerialOpen(const std::string& path) {
  OpenProblem ignored = OpenProblem::None;
  return SerialOpen(path, &ignored);
}

OsHandle SerialOpen(const std::string& path, OpenProblem* why) {
  const auto failed = [why](int error) {
    *why = error == ENOENT || error == ENODEV || error == ENXIO ? OpenProblem::Absent
           : error == EBUSY                                     ? OpenProblem::Busy
           : error == EACCES || error == EPERM                  ? OpenProblem::Denied
                                                                : OpenProblem::Other;
    errno = error;
    return kInvalidHandle;
  };
  *why = OpenProblem::None;
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  if (!isatty(fd)) {
    ::close(fd);
    return failed(ENOTTY);
  }
  // No sharing: a second opener gets EBUSY.
  if (!ToleratedIoctl(::ioctl(fd, TIOCEXCL))) {
    const int error = errno;
    ::close(fd);
    return failed(error);
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_timeouts[fd] = Timeouts{};
  return fd;
}

bool SerialClearErrors(OsHandle h) {
  termios tio{};
  return tcgetattr(static_cast<int>(h), &tio) == 0;
}

bool SerialSetQueues(OsHandle h, uint32_t, uint32_t) {
  // The kernel sizes tty queues itself; only check the handle.
  return fcntl(static_cast<int>(h), F_GETFD) != -1;
}

bool SerialConfigure(OsHandle h, uint32_t baud) {
  int fd = static_cast<int>(h);
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return false;
  cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  speed_t speed = BaudConstant(baud);
  if (speed == 0) return false;
  if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0) return false;
  if (tcsetattr(fd, TCSANOW, &tio) != 0) return false;
  int lines = TIOCM_DTR | TIOCM_RTS;
  return ToleratedIoctl(::ioctl(fd, TIOCMBIS, &lines));
}

bool SerialClearBreak(OsHandle h) { return ToleratedIoctl(::ioctl(static_cast<int>(h), TIOCCBRK)); }

bool SerialPurge(OsHandle h) { return tcflush(static_cast<int>(h), TCIOFLUSH) == 0; }

bool SerialSetTimeouts(OsHandle h, uint32_t readMs, uint32_t writeMs) {
  int fd = static_cast<int>(h);
  if (fcntl(fd, F_GETFD) == -1) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_timeouts[fd] = Timeouts{readMs, writeMs};
  return true;
}

long SerialRead(OsHandle h, void* buffer, size_t n) {
  int fd = static_cast<int>(h);
  const int64_t deadline = NowMs() + TimeoutsOf(fd).readMs + static_cast<int64_t>(n);
  size_t got = 0;
  auto* out = static_cast<unsigned char*>(buffer);
  const auto gone = [&] { return got > 0 ? static_cast<long>(got) : -1L; };
  // Set when poll reported input: a read that then finds nothing has met
  // the end of the line (the device hung up).
  bool pollSaidReadable = false;
  while (got < n) {
    ssize_t r = ::read(fd, out + got, n - got);
    if (r > 0) {
      got += static_cast<size_t>(r);
      pollSaidReadable = false;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return gone();  // EIO: the device is gone
    // A raw tty (VMIN 0, VTIME 0) answers 0 while nothing has arrived, like
    // EAGAIN; poll tells an empty line from a hung-up one.
    if (r == 0 && pollSaidReadable) return gone();
    if (StopRequested()) return gone();
    int64_t left = deadline - NowMs();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int pr = ::poll(&p, 1, PollSlice(left));
    if (pr < 0 && errno != EINTR) return -1;
    if (pr > 0 && (p.revents & (POLLERR | POLLNVAL))) return -1;
    if (pr > 0 && (p.revents & POLLHUP) && !(p.revents & POLLIN)) return gone();
    pollSaidReadable = pr > 0 && (p.revents & POLLIN) != 0;
  }
  return static_cast<long>(got);
}

long SerialWrite(OsHandle h, const void* data, size_t n) {
  int fd = static_cast<int>(h);
  const int64_t deadline = NowMs() + TimeoutsOf(fd).writeMs + static_cast<int64_t>(n);
  size_t sent = 0;
  auto* in = static_cast<const unsigned char*>(data);
  while (sent < n) {
    ssize_t w = ::write(fd, in + sent, n - sent);
    if (w > 0) {
      sent += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return sent > 0 ? static_cast<long>(sent) : -1;
    if (StopRequested()) return sent > 0 ? static_cast<long>(sent) : -1;
    int64_t left = deadline - NowMs();
    if (left <= 0) break;
    pollfd p{fd, POLLOUT, 0};
    int pr = ::poll(&p, 1, PollSlice(left));
    if (pr < 0 && errno != EINTR) return -1;
    if (pr > 0 && (p.revents & (POLLERR | POLLNVAL | POLLHUP))) return sent > 0 ? static_cast<long>(sent) : -1;
  }
  return static_cast<long>(sent);
}

bool SerialFlush(OsHandle h) { return tcdrain(static_cast<int>(h)) == 0; }

bool SerialClose(OsHandle h) {
  int fd = static_cast<int>(h);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_timeouts.erase(fd);
  }
  return ::close(fd) == 0;
}

}  // namespace platform
