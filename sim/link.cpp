/*
 * Gives the phone two kinds of line behind one interface: a TCP connection with framed reads and
 * writes, and a pty published through a symlink. AwaitSession plugs a phone in, waits for the host
 * to start talking, and plugs in a fresh one after a pause when the host came and left without
 * doing so. There is no reader thread: incoming bytes are picked up only while a waiting call
 * pumps the line, and they collect in fromHost_ until Read can take its full count. Each wait is
 * cut into short slices so that the stop flag is noticed soon.
 */
#include "sim/link.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <thread>

#include "platform/net.h"
#include "platform/pty.h"
#include "tools/linux/inotify_watch.h"

namespace zkmsim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kFrameRead = 0x00;   // read request: count of bytes still wanted
constexpr uint8_t kFrameWrite = 0x01;  // write frame: count, then bytes for the phone
constexpr uint8_t kOpenMessage[5] = {0x0B, 0x0A, 0x00, 0x00, 0x00};
constexpr uint8_t kOpenAnswer[4] = {0x0B, 0x00, 0x00, 0x00};
constexpr uint32_t kMaxWriteFrame = 1u << 24;
constexpr long kPollSliceMs = 100;
constexpr uint32_t kConnectRetryMs = 50;
constexpr uint16_t kBridgeTcpBase = 4000;
constexpr uint32_t kComNumberOffset = 40;

// Clamped at zero because poll takes a negative timeout as a wait without limit. The cast drops
// fractions, so less than one millisecond left already counts as expired.
long MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<long>(left);
}

// ---------------------------------------------------------------------------
// The bridge side of the plug-in's TCP listener.

class BridgeLink : public PhoneLink {
 public:
  // Takes over the socket and closes it in Disconnect. The stop flag is held by reference and must
  // outlive the link.
  BridgeLink(platform::Socket s, Delivery delivery, const std::atomic<bool>& stop)
      : socket_(s), delivery_(delivery), stop_(stop) {}
  ~BridgeLink() override { Disconnect(); }

  enum class Start { Session, Probe, Stopped };

  // Takes the open message, answers it and waits for the host's first frame.
  Start AwaitFirstFrame() {
    while (!closed_ && !stop_ && (!opened_ || frames_ == 0)) Pump(kPollSliceMs);
    if (stop_) return Start::Stopped;
    return frames_ > 0 ? Start::Session : Start::Probe;
  }

  void Read(uint8_t* out, size_t n) override {
    // Buffered bytes are served before the closed state is looked at, so what the host sent just
    // before closing can still be read.
    while (fromHost_.size() < n) {
      if (stop_) throw SimStopped();
      if (closed_) throw LinkClosed("the host closed the bridge connection");
      Pump(kPollSliceMs);
    }
    std::copy_n(fromHost_.begin(), n, out);
    fromHost_.erase(fromHost_.begin(), fromHost_.begin() + static_cast<long>(n));
  }

  void Write(const uint8_t* data, size_t n) override {
    if (closed_) throw LinkClosed("the host closed the bridge connection");
    if (delivery_ == Delivery::Eager) {
      Send(data, n);
      return;
    }
    // Queued first and then delivered at once, because the host's read request may already be open
    // and no further frame need come to trigger the sending.
    toHost_.insert(toHost_.end(), data, data + n);
    Deliver();
  }

  void Flush(int timeoutMs) override {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The queue shrinks only when a new read request arrives, so the wait has to keep pumping. In
    // Eager delivery nothing is queued and this returns immediately.
    while (!toHost_.empty() && !closed_ && !stop_ && MsLeft(deadline) > 0)
      Pump(std::min(kPollSliceMs, MsLeft(deadline)));
  }

  bool WaitHostClose(int timeoutMs) override {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!closed_ && !stop_ && MsLeft(deadline) > 0) {
      Pump(std::min(kPollSliceMs, MsLeft(deadline)));
      fromHost_.clear();
    }
    return closed_;
  }

  void Disconnect() override {
    // May run more than once, as the destructor calls it again; the invalid value keeps the socket
    // from being closed twice.
    if (socket_ != platform::kInvalidSocket) platform::CloseSocket(socket_);
    socket_ = platform::kInvalidSocket;
    closed_ = true;
  }

 private:
  void Send(const uint8_t* data, size_t n) {
    if (n == 0) return;
    if (!platform::SendAll(socket_, data, n)) {
      closed_ = true;
      throw LinkClosed("the bridge connection failed");
    }
  }

  // OnRequest: only as many bytes as the host's open read request asks for.
  // A request gives the count the host still wants, so it replaces the one
  // before; a request left open by a timed-out read stays open.
  void Deliver() {
    // With 10 bytes asked for and 4 queued, 4 go out and 6 stay outstanding; a later write of 8
    // then sends 6 and keeps 2.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(outstanding_, toHost_.size()));
    if (n == 0) return;
    Bytes chunk(toHost_.begin(), toHost_.begin() + static_cast<long>(n));
    toHost_.erase(toHost_.begin(), toHost_.begin() + static_cast<long>(n));
    outstanding_ -= n;
    Send(chunk.data(), chunk.size());
  }

  // One wait for the connection, one receive, and the frames it completes.
  void Pump(long timeoutMs) {
    if (closed_) return;
    switch (platform::WaitReadable(socket_, timeoutMs)) {
      case platform::WaitResult::Timeout:
        return;
      case platform::WaitResult::Failed:
        closed_ = true;
        return;
      case platform::WaitResult::Ready:
        break;
    }
    uint8_t buffer[65536];
    const long got = platform::Receive(socket_, buffer, sizeof buffer);
    if (got <= 0) {
      closed_ = true;
      return;
    }
    // TCP may split or join frames anywhere, so bytes gather in rx_ and ParseFrames removes only
    // what is complete.
    rx_.insert(rx_.end(), buffer, buffer + got);
    ParseFrames();
  }

  void ParseFrames() {
    size_t pos = 0;
    if (!opened_) {
      if (rx_.size() < sizeof kOpenMessage) return;
      // The message's content is the plug-in's business; it is taken as it comes.
      pos = sizeof kOpenMessage;
      opened_ = true;
      try {
        // Send has already set closed_ when it throws. Catching it here lets the pumping loop see
        // the flag, so a peer lost this early becomes a probe instead of an exception out of
        // AwaitSession.
        Send(kOpenAnswer, sizeof kOpenAnswer);
      } catch (const LinkClosed&) {
        rx_.clear();
        return;
      }
    }
    // A frame header is five bytes: the type and a four-byte count.
    while (rx_.size() - pos >= 5) {
      const uint8_t type = rx_[pos];
      const uint32_t count = Le32(&rx_[pos + 1]);
      if (type == kFrameRead) {
        pos += 5;
        ++frames_;
        outstanding_ = count;
        if (delivery_ == Delivery::OnRequest) {
          try {
            Deliver();
          } catch (const LinkClosed&) {
            break;
          }
        }
        continue;
      }
      if (type != kFrameWrite || count > kMaxWriteFrame) {
        // Not the bridge framing: the line is unusable.
        closed_ = true;
        break;
      }
      // The position stays before the header, so the whole frame is parsed again once more bytes
      // arrive: with a count of 10 and 7 bytes present, nothing is consumed yet.
      if (rx_.size() - pos - 5 < count) break;
      fromHost_.insert(fromHost_.end(), rx_.begin() + static_cast<long>(pos + 5),
                       rx_.begin() + static_cast<long>(pos + 5 + count));
      pos += 5 + count;
      ++frames_;
    }
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<long>(pos));
  }

  platform::Socket socket_;
  Delivery delivery_;
  const std::atomic<bool>& stop_;
  Bytes rx_;
  std::deque<uint8_t> fromHost_;
  std::deque<uint8_t> toHost_;
  uint64_t outstanding_ = 0;
  uint64_t frames_ = 0;
  bool opened_ = false;
  bool closed_ = false;
};

std::unique_ptr<PhoneLink> AwaitBridgeSession(const PhoneConfig& config, const std::atomic<bool>& stop) {
  // Each port index has its own TCP port: index 3 connects to 4003.
  const uint16_t tcpPort = static_cast<uint16_t>(kBridgeTcpBase + config.portIndex);
  for (;;) {
    platform::Socket s = platform::kInvalidSocket;
    while (s == platform::kInvalidSocket) {
      if (stop) return nullptr;
      s = platform::TcpConnect(config.bridgeHost, tcpPort, 500);
      if (s == platform::kInvalidSocket && !SleepUnlessStopped(kConnectRetryMs, stop)) return nullptr;
    }
    auto link = std::make_unique<BridgeLink>(s, config.delivery, stop);
    switch (link->AwaitFirstFrame()) {
      case BridgeLink::Start::Session:
        return link;
      case BridgeLink::Start::Stopped:
        return nullptr;
      case BridgeLink::Start::Probe:
        break;
    }
    // Closes the connection before the pause, so the host sees the phone gone for the whole replug
    // delay.
    link.reset();
    if (!SleepUnlessStopped(config.replugDelayMs, stop)) return nullptr;
  }
}

// ---------------------------------------------------------------------------
// A pty published under the COM port's device name. The plug-in's opens and
// closes of the slave are seen through inotify on the slave's device node.

class SerialLink : public PhoneLink {
 public:
  // The watch is set up before the name is published; the other way round, a host could open the
  // port unseen and opens_ would stay at 0. Failures call Disconnect by hand, since the destructor
  // does not run for a constructor that throws.
  SerialLink(const std::string& linkPath, const std::atomic<bool>& stop) : linkPath_(linkPath), stop_(stop) {
    if (!platform::OpenPty(pty_)) throw std::runtime_error("cannot open a pty");
    const int flags = fcntl(pty_.master, F_GETFL);
    // DrainMaster reads until nothing is left and Write falls back to pumping when the pty is
    // full; on a blocking descriptor both would hang there.
    fcntl(pty_.master, F_SETFL, flags | O_NONBLOCK);
    inotify_.emplace();
    if (!inotify_->Ok() || inotify_->Add(pty_.slavePath, IN_OPEN | IN_CLOSE) < 0) {
      Disconnect();
      throw std::runtime_error("cannot watch " + pty_.slavePath);
    }
    struct stat st {};
    // Looks at the link itself and not its target, so a dangling link left at this path is found
    // and replaced. Anything that is not a link is left alone.
    if (lstat(linkPath_.c_str(), &st) == 0) {
      if (!S_ISLNK(st.st_mode)) {
        Disconnect();
        throw std::runtime_error(linkPath_ + " exists and is not a link");
      }
      unlink(linkPath_.c_str());
    }
    if (symlink(pty_.slavePath.c_str(), linkPath_.c_str()) != 0) {
      Disconnect();
      throw std::runtime_error("cannot publish " + linkPath_);
    }
    // Only from here on may Disconnect remove the name; a start that failed earlier must not
    // delete what stands at that path.
    published_ = true;
  }
  ~SerialLink() override { Disconnect(); }

  enum class Start { Session, Probe, Stopped };

  // Waits for the host to open the port, then for its first byte (a session)
  // or its close without a byte (a probe).
  Start AwaitHost() {
    while (!stop_) {
      Pump(kPollSliceMs);
      // Bytes are looked at before the counts, so a host that opened, wrote and closed within one
      // slice is still a session.
      if (!fromHost_.empty()) return Start::Session;
      if (opens_ > 0 && closes_ >= opens_) return Start::Probe;
    }
    return Start::Stopped;
  }

  void Read(uint8_t* out, size_t n) override {
    while (fromHost_.size() < n) {
      if (stop_) throw SimStopped();
      if (HostGone()) throw LinkClosed("the host closed the serial port");
      Pump(kPollSliceMs);
    }
    std::copy_n(fromHost_.begin(), n, out);
    fromHost_.erase(fromHost_.begin(), fromHost_.begin() + static_cast<long>(n));
  }

  void Write(const uint8_t* data, size_t n) override {
    size_t done = 0;
    while (done < n) {
      if (pty_.master < 0 || HostGone()) throw LinkClosed("the host closed the serial port");
      // The pty may take only part of the data, so the loop goes on from done. When it is full,
      // pumping waits for room.
      const ssize_t w = ::write(pty_.master, data + done, n - done);
      if (w > 0) {
        done += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) throw LinkClosed("the serial line failed");
      if (stop_) throw SimStopped();
      Pump(kPollSliceMs, /*wantWrite=*/true);  // keeps reading so neither side stalls
    }
  }

  void Flush(int) override {}  // a pty hands bytes over at once

  bool WaitHostClose(int timeoutMs) override {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!HostGone() && !stop_ && MsLeft(deadline) > 0) {
      Pump(std::min(kPollSliceMs, MsLeft(deadline)));
      fromHost_.clear();
    }
    return HostGone();
  }

  void Disconnect() override {
    if (published_) unlink(linkPath_.c_str());
    published_ = false;
    inotify_.reset();
    platform::ClosePty(pty_);
  }

 private:
  bool HostAttached() const { return opens_ > closes_; }
  // Opens and closes are counted because the host may hold several descriptors: two opens and one
  // close still mean attached. The test for opens_ above zero keeps a port nobody has opened yet
  // from counting as gone.
  bool HostGone() const { return pty_.master < 0 || (opens_ > 0 && closes_ >= opens_); }

  void Pump(long timeoutMs, bool wantWrite = false) {
    if (!inotify_) return;
    pollfd fds[2] = {{inotify_->Fd(), POLLIN, 0}, {pty_.master, 0, 0}};
    // Without an open slave the master reports a hang-up at once; it is only
    // watched while the host has the port open.
    nfds_t count = 1;
    if (HostAttached()) {
      fds[1].events = static_cast<short>(POLLIN | (wantWrite ? POLLOUT : 0));
      count = 2;
    }
    const int r = ::poll(fds, count, static_cast<int>(timeoutMs));
    if (r <= 0) return;
    // The master is drained before the events are read, so data is in fromHost_ before a close can
    // make the host count as gone.
    if (count == 2 && (fds[1].revents & POLLIN)) DrainMaster();
    if (fds[0].revents & POLLIN) ReadEvents();
  }

  void DrainMaster() {
    uint8_t buffer[65536];
    for (;;) {
      const ssize_t k = ::read(pty_.master, buffer, sizeof buffer);
      if (k > 0) {
        fromHost_.insert(fromHost_.end(), buffer, buffer + k);
        continue;
      }
      if (k < 0 && errno == EINTR) continue;
      return;  // EAGAIN, or EIO once the slave is closed
    }
  }

  void ReadEvents() {
    inotify_->Drain([this](const zkmtool::InotifyWatch::Event& e) {
      if (e.mask & IN_OPEN) ++opens_;
      // IN_CLOSE covers writable and read-only descriptors alike, so each kind of open can be
      // balanced by its close.
      if (e.mask & IN_CLOSE) {
        DrainMaster();  // what the host wrote before closing still counts
        ++closes_;
      }
    });
  }

  platform::Pty pty_;
  std::optional<zkmtool::InotifyWatch> inotify_;
  std::string linkPath_;
  bool published_ = false;
  const std::atomic<bool>& stop_;
  std::deque<uint8_t> fromHost_;
  uint64_t opens_ = 0;
  uint64_t closes_ = 0;
};

std::unique_ptr<PhoneLink> AwaitSerialSession(const PhoneConfig& config, const std::atomic<bool>& stop) {
  // The COM number is the port index plus 40, so index 2 gives 42. A bad pattern throws before any
  // pty is opened.
  const std::string path = SerialLinkPath(config.serialPattern, config.portIndex + kComNumberOffset);
  if (path.empty()) throw std::runtime_error("the serial pattern needs exactly one %u: " + config.serialPattern);
  for (;;) {
    if (stop) return nullptr;
    // Every round makes a new pty and a new watch, so the open and close counts start at zero and
    // a past probe cannot end the next wait.
    auto link = std::make_unique<SerialLink>(path, stop);
    switch (link->AwaitHost()) {
      case SerialLink::Start::Session:
        return link;
      case SerialLink::Start::Stopped:
        return nullptr;
      case SerialLink::Start::Probe:
        break;
    }
    link.reset();  // unplugged: the device name goes away
    if (!SleepUnlessStopped(config.replugDelayMs, stop)) return nullptr;
  }
}

}  // namespace

bool SleepUnlessStopped(uint32_t ms, const std::atomic<bool>& stop) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!stop) {
    const long left = MsLeft(deadline);
    if (left <= 0) return true;
    // Sleeps at most 20 ms at a time, which bounds how late a stop is noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(left, 20)));
  }
  return false;
}

std::string SerialLinkPath(const std::string& pattern, uint32_t comNumber) {
  const size_t at = pattern.find("%u");
  // Refuses a pattern without %u, with another percent sign after it, or with one before it:
  // port%u is accepted, while port%u%u and %d%u give an empty path.
  if (at == std::string::npos || pattern.find('%', at + 2) != std::string::npos || pattern.find('%') != at) return {};
  return pattern.substr(0, at) + std::to_string(comNumber) + pattern.substr(at + 2);
}

std::unique_ptr<PhoneLink> AwaitSession(const PhoneConfig& config, const std::atomic<bool>& stop) {
  return config.transport == Transport::Bridge ? AwaitBridgeSession(config, stop) : AwaitSerialSession(config, stop);
}

std::string Hex(const uint8_t* data, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    // The high half of the byte comes first: 0xA5 becomes a5.
    s[2 * i] = kDigits[data[i] >> 4];
    s[2 * i + 1] = kDigits[data[i] & 15];
  }
  return s;
}

bool ParseHex(const std::string& text, Bytes& out) {
  // An odd length is refused before out is touched. A bad digit found later leaves out holding the
  // bytes parsed so far, so callers must not use it after false. Empty text succeeds with no
  // bytes.
  if (text.size() % 2 != 0) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return true;
}

}  // namespace zkmsim
