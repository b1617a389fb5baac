/*
 * Gives tests the phone's end of an open port, over a pty or a loopback socket. The serial line
 * works on the pty master directly. The bridge line has a pump thread that takes framed messages
 * off the socket and sorts them into a byte queue and lists of counts, which the test's calls read
 * under one mutex. Both openers set the transport mode before PortOpen.
 */
#include "support/phone_line.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/net.h"
#include "platform/pty.h"
#include "platform/serial.h"
#include "support/loopback.h"

namespace zkmtest {
namespace {

// Fills all n bytes or fails. The deadline covers the whole read, so pieces that come slowly share
// one time budget. Bytes taken before a failure are gone from the descriptor.
bool ReadFd(int fd, uint8_t* out, size_t n, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t got = 0;
  while (got < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    // Timeouts and interrupted polls go back to the deadline check, which ends the loop.
    if (r <= 0) continue;
    ssize_t k = ::read(fd, out + got, n - got);
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

class SerialLine : public PhoneLine {
 public:
  explicit SerialLine(uint32_t portNumber) {
    if (!platform::OpenPty(pty_)) throw std::runtime_error("no pty");
    char tmpl[] = "/tmp/zkm-line-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("no temp dir");
    dir_ = tmpl;
    // The device pattern set below ends in ttyCOM%u, so port 41 resolves to this link and through
    // it to the pty's slave.
    std::filesystem::create_symlink(pty_.slavePath, dir_ + "/ttyCOM" + std::to_string(portNumber));
    SetTransportMode(kSerialMode);
    platform::SetSerialDevicePattern((dir_ + "/ttyCOM%u").c_str());
    if (PortOpen(&handle_, 19200, portNumber) != PORT_OK) throw std::runtime_error("PortOpen failed");
  }
  ~SerialLine() override {
    PortClose(&handle_);
    platform::ClosePty(pty_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PortHandle Handle() const override { return handle_; }
  Bytes Read(size_t n, int timeoutMs) override {
    Bytes b(n);
    if (pty_.master < 0 || !ReadFd(pty_.master, b.data(), n, timeoutMs)) return {};
    return b;
  }
  void Write(const Bytes& bytes) override {
    if (pty_.master < 0) return;
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t k = ::write(pty_.master, bytes.data() + done, bytes.size() - done);
      if (k <= 0) return;
      done += static_cast<size_t>(k);
    }
  }
  using PhoneLine::Write;
  // Closing the master is what the library sees as a lost line. Read and Write test for a negative
  // master afterwards.
  void Hangup() override { platform::ClosePty(pty_); }

 private:
  platform::Pty pty_;
  std::string dir_;
  PortHandle handle_ = kNoPort;
};

}  // namespace

std::unique_ptr<PhoneLine> OpenSerialLine(uint32_t portNumber) { return std::make_unique<SerialLine>(portNumber); }

std::unique_ptr<BridgeLine> OpenBridgeLine(uint32_t portNumber, const std::string& address) {
  const std::string listen = address.empty() ? TestLoopback() : address;
  if (!platform::SetListenAddress(listen.c_str())) throw std::runtime_error("bad listen address " + listen);
  SetTransportMode(kBridgeMode);
  BridgeSlotInit(portNumber);
  std::unique_ptr<BridgeLine> line(new BridgeLine());
  int32_t opened = PORT_ERROR;
  // PortOpen needs its own thread, because the open message must be answered from here before it
  // can succeed.
  std::thread opener([&] { opened = PortOpen(&line->handle_, 19200, portNumber); });
  platform::Socket s = platform::kInvalidSocket;
  // The listener may not be up yet when the first attempt is made, so a failed connect is tried
  // again after 5 ms, up to 100 times.
  for (int attempt = 0; attempt < 100 && s == platform::kInvalidSocket; ++attempt) {
    // Port 41 gives 4001.
    s = platform::TcpConnect(listen, static_cast<uint16_t>(portNumber + 3960), 500);
    if (s == platform::kInvalidSocket) usleep(5000);
  }
  uint8_t open[5] = {};
  if (s != platform::kInvalidSocket && ReadFd(static_cast<int>(s), open, 5, 2000)) {
    const uint8_t answer[4] = {0, 0, 0, 0};
    platform::SendAll(s, answer, 4);
  }
  // The join also makes opened readable here without a lock.
  opener.join();
  if (opened != PORT_OK || open[0] != 0x0B) {
    platform::CloseSocket(s);
    throw std::runtime_error("bridge open failed");
  }
  // The socket must be set before the thread starts, since Pump reads it without the mutex.
  line->socket_ = s;
  line->pump_ = std::thread([l = line.get()] { l->Pump(); });
  return line;
}

BridgeLine::~BridgeLine() {
  Hangup();
  if (pump_.joinable()) pump_.join();
  PortClose(&handle_);
}

// Each message starts with a type byte and a little-endian 32-bit count: 01 00 02 00 00 announces
// 512 bytes of data. Type 00 carries no data. Another type, a count above 16 MiB, a failed read or
// 60 seconds without a full header ends the loop.
void BridgeLine::Pump() {
  for (;;) {
    uint8_t header[5];
    if (!ReadFd(static_cast<int>(socket_), header, 5, 60000)) break;
    uint32_t n = header[1] | (header[2] << 8) | (header[3] << 16) | (uint32_t(header[4]) << 24);
    if (header[0] == 0x00) {
      std::lock_guard<std::mutex> lock(mutex_);
      readRequests_.push_back(n);
      continue;
    }
    if (header[0] != 0x01 || n > (1u << 24)) break;
    Bytes data(n);
    if (n != 0 && !ReadFd(static_cast<int>(socket_), data.data(), n, 10000)) break;
    std::lock_guard<std::mutex> lock(mutex_);
    writeFrames_.push_back(n);
    fromLibrary_.insert(fromLibrary_.end(), data.begin(), data.end());
    cv_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Wakes waiting readers so that they need not sit out their timeouts on a line that is gone.
  closed_ = true;
  cv_.notify_all();
}

Bytes BridgeLine::Read(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return fromLibrary_.size() >= n || closed_; });
  // Too few bytes stay queued for a later call, and bytes queued before the line closed can still
  // be read.
  if (fromLibrary_.size() < n) return {};
  Bytes out(fromLibrary_.begin(), fromLibrary_.begin() + static_cast<long>(n));
  fromLibrary_.erase(fromLibrary_.begin(), fromLibrary_.begin() + static_cast<long>(n));
  return out;
}

void BridgeLine::Write(const Bytes& bytes) {
  if (socket_ >= 0 && !bytes.empty()) platform::SendAll(socket_, bytes.data(), bytes.size());
}

void BridgeLine::Hangup() {
  if (socket_ >= 0) {
    ::shutdown(static_cast<int>(socket_), SHUT_RDWR);
    // The shutdown makes the pump's read end, and the join comes before the close so that the pump
    // never polls a descriptor number that has been given to something else.
    if (pump_.joinable() && std::this_thread::get_id() != pump_.get_id()) pump_.join();
    platform::CloseSocket(socket_);
    socket_ = -1;
  }
}

std::vector<uint32_t> BridgeLine::ReadRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return readRequests_;
}

std::vector<uint32_t> BridgeLine::WriteFrames() {
  std::lock_guard<std::mutex> lock(mutex_);
  return writeFrames_;
}

// Looks only at the newest frame, so a marker needs a size that differs from the frame before it.
// The check after the wait tells a match from a line that closed.
bool BridgeLine::WaitForWriteFrame(uint32_t size, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return (!writeFrames_.empty() && writeFrames_.back() == size) || closed_; }) &&
         !writeFrames_.empty() && writeFrames_.back() == size;
}

}  // namespace zkmtest
