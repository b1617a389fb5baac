#include "tools/zkm-bridge/bridge.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/net.h"
#include "platform/serial.h"
#include "tools/zkm-bridge/device_watch.h"
#include "tools/zkm-bridge/frames.h"

namespace zkmbridge {
namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using std::chrono::milliseconds;

// Line settings besides the baud rate: queue sizes as the plug-in's serial mode asks for.
constexpr uint32_t kLineQueueBytes = 8192;

// Bytes held for one direction before the bridge stops taking more from its source.
constexpr size_t kQueueLimit = 64 * 1024;
constexpr size_t kChunk = 16 * 1024;
// Longest single poll wait; every deadline is nearer than this anyway.
constexpr long kMaxPollWaitMs = 1000;
// After the plug-in ended a session, what it still wrote goes to the line
// within this time or is dropped.
constexpr long kDrainMs = 5000;

// A FIFO of bytes with cheap removal from the front.
class ByteQueue {
 public:
  void Append(const uint8_t* p, size_t n) { bytes_.insert(bytes_.end(), p, p + n); }
  const uint8_t* Data() const { return bytes_.data() + head_; }
  size_t Size() const { return bytes_.size() - head_; }
  bool Empty() const { return Size() == 0; }
  void Consume(size_t n) {
    head_ += n;
    if (head_ == bytes_.size()) {
      Clear();
    } else if (head_ >= kQueueLimit) {
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  void Clear() {
    bytes_.clear();
    head_ = 0;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t head_ = 0;
};

enum class State {
  Absent,          // no device at the path
  Connecting,      // device open; connecting to the plug-in, or waiting to retry
  AwaitOpen,       // TCP connected; the plug-in's open message has not come yet
  Relaying,        // open message answered; frames flow
  AwaitDeviceGone  // the plug-in ended the session: the line is closed (once what the
                   // plug-in wrote has gone out) and the device must go and come back
};

struct LinkRun {
  Link link;
  uint16_t tcpPort = 0;
  State state = State::Absent;

  platform::OsHandle line = platform::kInvalidHandle;
  dev_t lineDevice = 0;  // which device the open line is, to notice a replacement at the path

  int sock = -1;
  // Counts the line's and the socket's closes: a poll result taken before a
  // close belongs to the old descriptor even when a new one got its number.
  uint64_t lineCloses = 0;
  uint64_t sockCloses = 0;
  bool connectPending = false;  // non-blocking connect under way
  TimePoint nextConnect{};
  TimePoint connectDeadline{};
  TimePoint openDeadline{};
  TimePoint drainDeadline{};

  FrameDecoder frames;     // the plug-in's stream on the current connection
  uint32_t requested = 0;  // bytes the plug-in's open read request still wants

  ByteQueue toLine;
  ByteQueue toPlugin;

  std::string lastProblem;  // a failure that repeats is logged once

  std::string directory;  // where the device node (or its link) lives
  std::string name;       // its name there
};

void VLogLine(const char* prefix, const char* format, va_list args) {
  char text[1024];
  vsnprintf(text, sizeof text, format, args);
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  localtime_r(&tv.tv_sec, &local);
  char line[1200];
  int n = snprintf(line, sizeof line, "%02d:%02d:%02d.%03ld zkm-bridge: %s%s\n", local.tm_hour, local.tm_min,
                   local.tm_sec, static_cast<long>(tv.tv_usec / 1000), prefix, text);
  if (n < 0) return;
  size_t len = std::min(static_cast<size_t>(n), sizeof line - 1);
  // One write per line, so lines of different links never interleave.
  ssize_t ignored = ::write(STDERR_FILENO, line, len);
  (void)ignored;
}

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

class Bridge {
 public:
  explicit Bridge(const BridgeConfig& config) : config_(config) {
    address_.sin_family = AF_INET;
    inet_pton(AF_INET, config_.host.c_str(), &address_.sin_addr);
    for (const Link& link : config_.links) {
      LinkRun run;
      run.link = link;
      run.tcpPort = static_cast<uint16_t>(link.portNumber + kTcpPortOffset);
      const size_t slash = link.device.rfind('/');
      run.directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : link.device.substr(0, slash));
      run.name = slash == std::string::npos ? link.device : link.device.substr(slash + 1);
      links_.push_back(std::move(run));
    }
  }

  ~Bridge() { Shutdown(); }

  int Run(int stopFd) {
    if (!watch_.Start()) LogLine("no directory watch (%s); noticing devices by polling only", strerror(errno));
    for (LinkRun& l : links_) {
      struct stat st {};
      if (::stat(l.link.device.c_str(), &st) == 0)
        Say(l, "relaying to the plug-in at %s", Peer(l).c_str());
      else
        Say(l, "waiting for the device; then relaying to the plug-in at %s", Peer(l).c_str());
    }
    nextTick_ = Clock::now();
    RunTimers(Clock::now());
    std::vector<pollfd> fds;
    struct Owner {
      size_t link;
      bool line;        // its line, else its socket
      uint64_t closes;  // that descriptor's close count when it was listed
    };
    std::vector<Owner> owners;
    for (;;) {
      fds.clear();
      owners.clear();
      fds.push_back(pollfd{stopFd, POLLIN, 0});
      fds.push_back(pollfd{watch_.Fd(), POLLIN, 0});
      for (size_t i = 0; i < links_.size(); ++i) {
        LinkRun& l = links_[i];
        if (l.line != platform::kInvalidHandle) {
          // Listed even with no events: a hang-up is reported regardless.
          fds.push_back(pollfd{static_cast<int>(l.line), LineEvents(l), 0});
          owners.push_back(Owner{i, true, l.lineCloses});
        }
        if (l.sock >= 0) {
          const short events = SocketEvents(l);
          if (events != 0) {
            fds.push_back(pollfd{l.sock, events, 0});
            owners.push_back(Owner{i, false, l.sockCloses});
          }
        }
      }
      const int r = ::poll(fds.data(), fds.size(), static_cast<int>(WaitMs(Clock::now())));
      if (r < 0) {
        if (errno == EINTR) continue;
        LogLine("poll failed: %s", strerror(errno));
        return 1;
      }
      if (fds[0].revents != 0) {
        LogLine("stopping");
        return 0;
      }
      if (fds[1].revents != 0) TakeDirectoryChanges();
      for (size_t k = 2; k < fds.size(); ++k) {
        if (fds[k].revents == 0) continue;
        const Owner& o = owners[k - 2];
        LinkRun& l = links_[o.link];
        if (o.line) {
          if (l.lineCloses == o.closes) OnLineEvents(l, fds[k].revents);
        } else {
          if (l.sockCloses == o.closes) OnSocketEvents(l, fds[k].revents);
        }
      }
      RunTimers(Clock::now());
    }
  }

 private:
  // ---- logging --------------------------------------------------------------

  void Say(LinkRun& l, const char* format, ...) __attribute__((format(printf, 3, 4))) {
    char prefix[600];
    snprintf(prefix, sizeof prefix, "port %u (%s): ", l.link.portNumber, l.link.device.c_str());
    va_list args;
    va_start(args, format);
    VLogLine(prefix, format, args);
    va_end(args);
  }

  // Logs a failure unless it is the same one as last time.
  void Problem(LinkRun& l, const std::string& text) {
    if (text == l.lastProblem) return;
    l.lastProblem = text;
    Say(l, "%s", text.c_str());
  }

  std::string Peer(const LinkRun& l) const { return config_.host + ":" + std::to_string(l.tcpPort); }

  // ---- what each descriptor waits for ----------------------------------------

  bool WantLineBytes(const LinkRun& l) const {
    if (l.state != State::Relaying || l.toPlugin.Size() >= kQueueLimit) return false;
    return config_.delivery == Delivery::Eager || l.requested > 0;
  }

  short LineEvents(const LinkRun& l) const {
    short events = 0;
    if (WantLineBytes(l)) events |= POLLIN;
    if (!l.toLine.Empty()) events |= POLLOUT;
    return events;
  }

  short SocketEvents(const LinkRun& l) const {
    if (l.connectPending) return POLLOUT;
    short events = 0;
    if (l.toLine.Size() < kQueueLimit) events |= POLLIN;
    if (!l.toPlugin.Empty()) events |= POLLOUT;
    return events;
  }

  long WaitMs(TimePoint now) const {
    TimePoint next = nextTick_;
    for (const LinkRun& l : links_) {
      if (l.state == State::Connecting) next = std::min(next, l.connectPending ? l.connectDeadline : l.nextConnect);
      if (l.state == State::AwaitOpen) next = std::min(next, l.openDeadline);
      if (l.state == State::AwaitDeviceGone && l.line != platform::kInvalidHandle)
        next = std::min(next, l.drainDeadline);
    }
    const long ms = std::chrono::duration_cast<milliseconds>(next - now).count() + 1;
    return std::clamp(ms, 0L, kMaxPollWaitMs);
  }

  // ---- timers: device presence, connect attempts, open message --------------

  void RunTimers(TimePoint now) {
    if (now >= nextTick_) {
      nextTick_ = now + milliseconds(config_.devicePollMs);
      WatchDirectories();
      for (LinkRun& l : links_) LookAtDevice(l, now);
    }
    for (LinkRun& l : links_) {
      if (l.state == State::Connecting) {
        if (!l.connectPending && now >= l.nextConnect) {
          StartConnect(l, now);
        } else if (l.connectPending && now >= l.connectDeadline) {
          CloseSocket(l);
          ConnectFailed(l, ETIMEDOUT, now);
        }
      } else if (l.state == State::AwaitOpen && now >= l.openDeadline) {
        Problem(l, "no open message from the plug-in within " + std::to_string(config_.openWaitMs) +
                       " ms; connecting again");
        CloseSocket(l);
        RetryConnect(l, now);
      } else if (l.state == State::AwaitDeviceGone && l.line != platform::kInvalidHandle && now >= l.drainDeadline) {
        Say(l, "the line did not take the plug-in's last %zu bytes; dropped", l.toLine.Size());
        CloseLine(l);
      }
    }
  }

  // ---- device presence ------------------------------------------------------

  // Watches the directory of every device, so a node or link that goes and
  // comes back between two polls is still noticed.
  void WatchDirectories() {
    for (const LinkRun& l : links_) watch_.Watch(l.directory);
  }

  void TakeDirectoryChanges() {
    watch_.TakeChanges([this](const std::string& directory, const std::string& name) {
      for (LinkRun& l : links_)
        if (l.directory == directory && l.name == name) DeviceNameChanged(l, Clock::now());
    });
  }

  // The device's path was created, removed or replaced.
  void DeviceNameChanged(LinkRun& l, TimePoint now) {
    if (l.state == State::AwaitDeviceGone && l.line == platform::kInvalidHandle) {
      DeviceGone(l, "its path changed");
      TryOpenDevice(l, now);
      return;
    }
    LookAtDevice(l, now);
  }

  void LookAtDevice(LinkRun& l, TimePoint now) {
    if (l.state == State::Absent) {
      TryOpenDevice(l, now);
      return;
    }
    struct stat st {};
    if (::stat(l.link.device.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) DeviceGone(l, "its path is gone");
      return;
    }
    if (st.st_rdev != l.lineDevice) DeviceGone(l, "another device now has its path");
  }

  void TryOpenDevice(LinkRun& l, TimePoint now) {
    struct stat st {};
    if (::stat(l.link.device.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) Problem(l, std::string("cannot look up the device: ") + strerror(errno));
      return;
    }
    const platform::OsHandle h = platform::SerialOpen(l.link.device);
    if (h == platform::kInvalidHandle) {
      Problem(l, std::string("cannot open the device: ") + strerror(errno));
      return;
    }
    if (!SetUpLine(h)) {
      Problem(l, "cannot set the line to " + std::to_string(config_.baud) + " baud 8N1: " + strerror(errno));
      platform::SerialClose(h);
      return;
    }
    struct stat opened {};
    ::fstat(static_cast<int>(h), &opened);
    l.line = h;
    l.lineDevice = opened.st_rdev;
    l.lastProblem.clear();
    Say(l, "device present; connecting to the plug-in");
    l.state = State::Connecting;
    l.nextConnect = now;
    StartConnect(l, now);
  }

  void DeviceGone(LinkRun& l, const char* why) {
    if (l.state == State::Relaying)
      Say(l, "device gone (%s); disconnected from the plug-in", why);
    else
      Say(l, "device gone (%s)", why);
    CloseSocket(l);
    CloseLine(l);
    l.state = State::Absent;
    l.lastProblem.clear();
  }

  // ---- the serial line ------------------------------------------------------

  bool SetUpLine(platform::OsHandle h) {
    return platform::SerialClearErrors(h) && platform::SerialSetQueues(h, kLineQueueBytes, kLineQueueBytes) &&
           platform::SerialConfigure(h, config_.baud) && platform::SerialClearBreak(h) && platform::SerialPurge(h);
  }

  void CloseLine(LinkRun& l) {
    if (l.line != platform::kInvalidHandle) {
      platform::SerialClose(l.line);
      ++l.lineCloses;
    }
    l.line = platform::kInvalidHandle;
    l.toLine.Clear();
  }

  void OnLineEvents(LinkRun& l, short revents) {
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
      DeviceGone(l, "the line hung up");
      return;
    }
    if (revents & POLLIN) ReadLine(l);
    if (l.line != platform::kInvalidHandle && (revents & POLLOUT)) WriteLine(l);
  }

  void ReadLine(LinkRun& l) {
    if (!WantLineBytes(l)) return;
    size_t want = kChunk;
    if (config_.delivery == Delivery::OnRequest) want = std::min<size_t>(want, l.requested);
    uint8_t buffer[kChunk];
    const ssize_t n = ::read(static_cast<int>(l.line), buffer, want);
    if (n < 0) {
      if (!WouldBlock(errno)) DeviceGone(l, strerror(errno));
      return;
    }
    // A tty with no byte waiting answers 0; a hang-up shows in the poll events.
    if (n == 0) return;
    l.toPlugin.Append(buffer, static_cast<size_t>(n));
    if (config_.delivery == Delivery::OnRequest) l.requested -= static_cast<uint32_t>(n);
    FlushToPlugin(l);
  }

  void WriteLine(LinkRun& l) {
    while (!l.toLine.Empty()) {
      const ssize_t n = ::write(static_cast<int>(l.line), l.toLine.Data(), std::min(l.toLine.Size(), kChunk));
      if (n < 0) {
        if (!WouldBlock(errno)) DeviceGone(l, strerror(errno));
        return;
      }
      if (n == 0) return;
      l.toLine.Consume(static_cast<size_t>(n));
    }
    if (l.state == State::AwaitDeviceGone) CloseLine(l);
  }

  // ---- the connection to the plug-in -----------------------------------------

  void StartConnect(LinkRun& l, TimePoint now) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
      Problem(l, std::string("cannot create a socket: ") + strerror(errno));
      RetryConnect(l, now);
      return;
    }
    sockaddr_in to = address_;
    to.sin_port = htons(l.tcpPort);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
      l.sock = s;
      TcpConnected(l, now);
      return;
    }
    if (errno == EINPROGRESS) {
      l.sock = s;
      l.connectPending = true;
      l.connectDeadline = now + milliseconds(config_.connectTimeoutMs);
      return;
    }
    const int err = errno;
    ::close(s);
    ConnectFailed(l, err, now);
  }

  void FinishConnect(LinkRun& l, TimePoint now) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(l.sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) {
      TcpConnected(l, now);
      return;
    }
    CloseSocket(l);
    ConnectFailed(l, err, now);
  }

  // A refused connection is the normal case while the plug-in's job is not
  // waiting for a phone; anything else is worth a line.
  void ConnectFailed(LinkRun& l, int err, TimePoint now) {
    if (err != ECONNREFUSED) Problem(l, "cannot connect to " + Peer(l) + ": " + strerror(err) + "; retrying");
    RetryConnect(l, now);
  }

  void RetryConnect(LinkRun& l, TimePoint now) {
    l.state = State::Connecting;
    l.connectPending = false;
    l.nextConnect = now + milliseconds(config_.connectRetryMs);
  }

  void TcpConnected(LinkRun& l, TimePoint now) {
    l.connectPending = false;
    platform::SetNoDelay(l.sock);
    l.state = State::AwaitOpen;
    l.openDeadline = now + milliseconds(config_.openWaitMs);
    l.frames = FrameDecoder{};
    l.requested = 0;
    l.toLine.Clear();
    l.toPlugin.Clear();
  }

  void CloseSocket(LinkRun& l) {
    if (l.sock >= 0) {
      ::close(l.sock);
      ++l.sockCloses;
    }
    l.sock = -1;
    l.connectPending = false;
    l.toPlugin.Clear();
    l.requested = 0;
  }

  void OnSocketEvents(LinkRun& l, short revents) {
    if (l.connectPending) {
      FinishConnect(l, Clock::now());
      return;
    }
    if (revents & (POLLIN | POLLHUP | POLLERR)) ReadFromPlugin(l);
    if (l.sock >= 0 && (revents & POLLOUT)) FlushToPlugin(l);
  }

  void ReadFromPlugin(LinkRun& l) {
    uint8_t buffer[kChunk];
    const ssize_t n = ::recv(l.sock, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      if (!WouldBlock(errno)) PluginGone(l, strerror(errno));
      return;
    }
    if (n == 0) {
      PluginGone(l, nullptr);
      return;
    }
    TakeFrames(l, buffer, static_cast<size_t>(n));
    if (l.line != platform::kInvalidHandle && !l.toLine.Empty()) WriteLine(l);
    if (l.sock >= 0) FlushToPlugin(l);
  }

  void FlushToPlugin(LinkRun& l) {
    while (l.sock >= 0 && !l.toPlugin.Empty()) {
      const ssize_t n = ::send(l.sock, l.toPlugin.Data(), l.toPlugin.Size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (!WouldBlock(errno)) PluginGone(l, strerror(errno));
        return;
      }
      l.toPlugin.Consume(static_cast<size_t>(n));
    }
  }

  // The connection ended from the plug-in's side (or failed).
  void PluginGone(LinkRun& l, const char* error) {
    if (l.state == State::AwaitOpen) {
      // Taken by the system but dropped before the open message: the
      // plug-in's listener went away in between. Not a session; try again.
      CloseSocket(l);
      RetryConnect(l, Clock::now());
      return;
    }
    if (error != nullptr)
      Say(l, "connection to the plug-in failed (%s); waiting for the device to go and come back", error);
    else
      Say(l, "the plug-in closed the connection; waiting for the device to go and come back");
    EndSession(l);
  }

  // The plug-in is done with this phone. Like closing the port in serial
  // mode, the bridge closes the line, once what the plug-in wrote last (it
  // may be the command that resets the phone) has gone out.
  void EndSession(LinkRun& l) {
    CloseSocket(l);
    l.state = State::AwaitDeviceGone;
    l.drainDeadline = Clock::now() + milliseconds(kDrainMs);
    if (l.toLine.Empty()) CloseLine(l);
  }

  void Malformed(LinkRun& l, const std::string& what) {
    Say(l, "malformed frame from the plug-in: %s; connection closed, waiting for the device to go and come back",
        what.c_str());
    EndSession(l);
  }

  // Walks the plug-in's bytes frame by frame. Data of a write frame goes to the
  // line queue as it arrives.
  void TakeFrames(LinkRun& l, const uint8_t* p, size_t n) {
    while (n > 0) {
      size_t used = 0;
      const FramePiece piece = l.frames.Next(p, n, used);
      p += used;
      n -= used;
      switch (piece.kind) {
        case FramePiece::kNeedMore:
          break;
        case FramePiece::kOpen:
          OpenSession(l);
          break;
        case FramePiece::kLineBytes:
          l.toLine.Append(piece.bytes, piece.size);
          break;
        case FramePiece::kReadRequest:
          // The count is all the plug-in still wants, not an addition: after a
          // partial delivery it asks again for the rest. A request that crosses
          // bytes already on their way lets a few bytes arrive early; they are
          // the phone's next bytes, in order, and the plug-in's next read takes them.
          l.requested = piece.count;
          break;
        case FramePiece::kMalformed:
          Malformed(l, piece.error);
          return;
      }
    }
  }

  // The open message starts a session: drop what the line held from before
  // (as opening the port in serial mode does) and answer it.
  void OpenSession(LinkRun& l) {
    platform::SerialPurge(l.line);
    l.toLine.Clear();
    l.toPlugin.Append(kOpenAnswer, sizeof kOpenAnswer);
    l.state = State::Relaying;
    l.lastProblem.clear();
    Say(l, "connected to the plug-in at %s", Peer(l).c_str());
  }

  void Shutdown() {
    for (LinkRun& l : links_) {
      CloseSocket(l);
      CloseLine(l);
    }
  }

  BridgeConfig config_;
  sockaddr_in address_{};
  std::vector<LinkRun> links_;
  TimePoint nextTick_{};
  DeviceWatch watch_;
};

}  // namespace

void LogLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  VLogLine("", format, args);
  va_end(args);
}

int RunBridge(const BridgeConfig& config, int stopFd) {
  Bridge bridge(config);
  return bridge.Run(stopFd);
}

}  // namespace zkmbridge
