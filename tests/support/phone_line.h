// A real phone line for tests of code that talks to the phone: the library
// side is an open port of the transport (serial over a pty, or the TCP bridge
// over loopback); the test plays the phone on the other side.
#pragma once
#include <cstdint>
#include <deque>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/port.h"

namespace zkmtest {

using Bytes = std::vector<uint8_t>;

class PhoneLine {
 public:
  virtual ~PhoneLine() = default;
  // The library's handle of the open port.
  virtual PortHandle Handle() const = 0;
  // Phone side: the next n bytes the library wrote (empty after timeoutMs).
  virtual Bytes Read(size_t n, int timeoutMs = 5000) = 0;
  // Phone side: bytes for the library.
  virtual void Write(const Bytes& bytes) = 0;
  // Drops the line: the library's next read or write fails.
  virtual void Hangup() = 0;

  void Write(std::initializer_list<uint8_t> bytes) { Write(Bytes(bytes)); }
  void WriteU16(uint16_t v) { Write({static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}); }
  void WriteU32(uint32_t v) {
    Write({static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
           static_cast<uint8_t>(v)});
  }
  // Reads n bytes and answers each of them back (a Boot ROM echo).
  Bytes Echo(size_t n, int timeoutMs = 5000) {
    Bytes b = Read(n, timeoutMs);
    Write(b);
    return b;
  }
  uint32_t ReadU32(int timeoutMs = 5000);
  uint16_t ReadU16(int timeoutMs = 5000);
  int ReadU8(int timeoutMs = 5000);  // -1 when nothing came
};

// Serial mode: a pty whose slave is published as <tmpdir>/ttyCOM<port> and
// opened by PortOpen. Sets the transport mode to serial.
std::unique_ptr<PhoneLine> OpenSerialLine(uint32_t portNumber = 41);

// Bridge mode: the test connects to the library's listener on port + 3960 as
// the bridge, answers the open message and relays eagerly. Sets the transport
// mode to bridge and the library's listen address to the given one: by
// default the test's own loopback address, so that suites running at the
// same time never meet on the fixed ports. The read requests the library sent
// are recorded.
class BridgeLine;
std::unique_ptr<BridgeLine> OpenBridgeLine(uint32_t portNumber = 41, const std::string& address = "");

class BridgeLine : public PhoneLine {
 public:
  ~BridgeLine() override;
  PortHandle Handle() const override { return handle_; }
  Bytes Read(size_t n, int timeoutMs = 5000) override;
  void Write(const Bytes& bytes) override;
  using PhoneLine::Write;
  void Hangup() override;
  // Counts of the read requests (00 <n>) received so far, in order.
  std::vector<uint32_t> ReadRequests();
  // Every write frame's payload size (01 <n>), in order.
  std::vector<uint32_t> WriteFrames();
  // Waits until the last write frame seen has `size` bytes (false after
  // `timeoutMs`). Frames arrive in the order the library sent them, so once a
  // marker write is seen every read request sent before it has been counted.
  bool WaitForWriteFrame(uint32_t size, int timeoutMs = 5000);

 private:
  friend std::unique_ptr<BridgeLine> OpenBridgeLine(uint32_t, const std::string&);
  void Pump();

  PortHandle handle_ = kNoPort;
  intptr_t socket_ = -1;
  std::thread pump_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<uint8_t> fromLibrary_;
  std::vector<uint32_t> readRequests_;
  std::vector<uint32_t> writeFrames_;
  bool closed_ = false;
};

// Runs the phone's side of a test on its own thread; Join() waits for it.
class Phone {
 public:
  template <class F>
  explicit Phone(F&& body) : thread_(std::forward<F>(body)) {}
  ~Phone() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

}  // namespace zkmtest
