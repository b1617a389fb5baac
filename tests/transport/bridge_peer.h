// The test's side of a bridge connection: raw loopback socket helpers and a
// look at the kernel's listener table, shared by the transport and job tests.
#pragma once
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/net.h"
#include "support/phone_line.h"

namespace zkmtest {

inline long ElapsedMs(std::chrono::steady_clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// Exactly n bytes from the socket, or empty when they do not come in time
// or the library closed the connection.
inline Bytes Take(platform::Socket s, size_t n, int timeoutMs = 3000) {
  Bytes out(n);
  size_t got = 0;
  const auto start = std::chrono::steady_clock::now();
  while (got < n) {
    const long left = timeoutMs - ElapsedMs(start);
    if (left <= 0) return {};
    pollfd p{static_cast<int>(s), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t k = recv(static_cast<int>(s), out.data() + got, n - got, 0);
    if (k <= 0) return {};
    got += static_cast<size_t>(k);
  }
  return out;
}

// Reads and drops whatever the library sends until it closes the connection.
// False when the connection is still open after timeoutMs.
inline bool DrainUntilClosed(platform::Socket s, int timeoutMs) {
  const auto start = std::chrono::steady_clock::now();
  uint8_t buf[512];
  for (;;) {
    const long left = timeoutMs - ElapsedMs(start);
    if (left <= 0) return false;
    pollfd p{static_cast<int>(s), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    if (recv(static_cast<int>(s), buf, sizeof buf, 0) <= 0) return true;
  }
}

inline bool Give(platform::Socket s, const Bytes& bytes) { return platform::SendAll(s, bytes.data(), bytes.size()); }

// A loopback address of this process's own (127.77.x.y from the process id),
// so that bridge tests of several processes on one machine do not meet on
// 127.0.0.1. The library's listeners bind it once UseOwnLoopbackAddress() ran.
inline std::string OwnLoopbackAddress() {
  const unsigned pid = static_cast<unsigned>(getpid());
  return "127.77." + std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(1 + (pid & 0xFF) % 254);
}
inline void UseOwnLoopbackAddress() { platform::SetListenAddress(OwnLoopbackAddress().c_str()); }

// The address the test connects to: the one the library's listeners bind.
inline std::string PeerAddress() {
  const std::string bound = platform::ListenAddress();
  return bound == "0.0.0.0" ? "127.0.0.1" : bound;
}

struct Listener {
  unsigned long inode = 0;  // 0: nothing listens
};

// The TCP listener bound to ipv4:port, if any.
inline Listener FindListener(uint16_t port, const std::string& ipv4 = platform::ListenAddress()) {
  in_addr addr{};
  if (inet_pton(AF_INET, ipv4.c_str(), &addr) != 1) return {};
  const uint32_t a = addr.s_addr;  // as the kernel prints it: the bytes in memory order, reversed
  char want[16];
  std::snprintf(want, sizeof want, "%02X%02X%02X%02X:%04X", (a >> 24) & 0xFF, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
                a & 0xFF, port);
  std::ifstream tcp("/proc/net/tcp");
  std::string text;
  std::getline(tcp, text);  // header
  while (std::getline(tcp, text)) {
    std::istringstream fields(text);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "0A" && local == want) return {inode};
  }
  return {};
}

// Waits for a listener on the port other than the one with inode `other`.
inline Listener WaitForListener(uint16_t port, unsigned long other = 0, int timeoutMs = 3000) {
  const auto start = std::chrono::steady_clock::now();
  while (ElapsedMs(start) < timeoutMs) {
    Listener l = FindListener(port);
    if (l.inode != 0 && l.inode != other) return l;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return {};
}

inline platform::Socket ConnectAsBridge(uint16_t port, int timeoutMs = 1500,
                                        const std::atomic<bool>* cancel = nullptr) {
  const std::string address = PeerAddress();
  const auto start = std::chrono::steady_clock::now();
  while (ElapsedMs(start) < timeoutMs && (cancel == nullptr || !cancel->load())) {
    platform::Socket s = platform::TcpConnect(address, port, 200);
    if (s != platform::kInvalidSocket) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return platform::kInvalidSocket;
}

// The bridge's half of an open: the library's 0B 0A 00 00 00, then the
// 4-byte answer. False when the open message does not come.
inline bool AnswerOpen(platform::Socket s) {
  if (Take(s, 5) != Bytes{0x0B, 0x0A, 0x00, 0x00, 0x00}) return false;
  return Give(s, {0x00, 0x00, 0x00, 0x00});
}

}  // namespace zkmtest
