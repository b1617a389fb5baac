// A scripted host for the simulated phone's tests: the plug-in's side of the
// TCP bridge on loopback, driven byte by byte, plus the Boot ROM and agent
// exchanges a download starts with.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/net.h"

namespace simtest {

using Bytes = std::vector<uint8_t>;

Bytes U32(uint32_t v);
Bytes U16(uint16_t v);
Bytes Cat(std::initializer_list<Bytes> parts);

class BridgeHost {
 public:
  explicit BridgeHost(uint32_t portIndex);  // listens on 4000 + index
  ~BridgeHost();
  // Accepts the phone and exchanges the open message; false on timeout.
  bool Accept(int timeoutMs = 5000);
  void Close();
  // A write frame: bytes for the phone.
  void Send(const Bytes& bytes);
  // A read request for n bytes.
  void Request(uint32_t n);
  // Raw bytes from the phone, without any request; shorter on timeout or close.
  Bytes Recv(size_t n, int timeoutMs = 3000);
  // Requests n bytes and waits for them.
  Bytes Read(size_t n, int timeoutMs = 3000) {
    Request(static_cast<uint32_t>(n));
    return Recv(n, timeoutMs);
  }
  Bytes Exchange(const Bytes& out, size_t n) {
    Send(out);
    return Read(n);
  }
  // True when the phone closed the connection within timeoutMs.
  bool PeerClosed(int timeoutMs);
  Bytes OpenAnswer() const { return openAnswer_; }

 private:
  platform::Socket listener_ = platform::kInvalidSocket;
  platform::Socket conn_ = platform::kInvalidSocket;
  Bytes openAnswer_;
};

// The Boot ROM stage with small agent images: handshake, watchdog off, power
// key, DA1 without and DA2 with read-back, checksums, jump. Adds a gtest
// failure for every answer that is not what the Boot ROM must give.
void BootToAgent(BridgeHost& h);
// The agent's start-up exchange up to the SOC check, with small tables.
void ConnectToAgent(BridgeHost& h, uint32_t table1Records = 3);

}  // namespace simtest
