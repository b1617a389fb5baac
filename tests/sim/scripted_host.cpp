/*
 * Plays the host's end of the bridge to a simulated phone over TCP, then uses that link to walk
 * the phone through its boot and agent exchanges. Outgoing data is wrapped in typed frames, while
 * what comes back is read as a plain byte stream, so each step must consume exactly its own answer
 * before the next one starts. Accept has to succeed before any exchange, and BootToAgent comes
 * before ConnectToAgent. Wrong answers are recorded as test failures and mostly do not stop the
 * script.
 */
#include "scripted_host.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/loopback.h"

namespace simtest {
namespace {

// The count goes out low byte first, unlike the big-endian U32 and U16 used inside the payload:
// Frame(0x0B, 10) gives 0B 0A 00 00 00.
Bytes Frame(uint8_t type, uint32_t n) {
  return {type, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
          static_cast<uint8_t>(n >> 24)};
}

void EchoU8(BridgeHost& h, uint8_t v) { EXPECT_EQ(h.Exchange({v}, 1), Bytes{v}); }
void EchoU32(BridgeHost& h, uint32_t v) { EXPECT_EQ(h.Exchange(U32(v), 4), U32(v)); }
void EchoU16(BridgeHost& h, uint16_t v) { EXPECT_EQ(h.Exchange(U16(v), 2), U16(v)); }

void Write16(BridgeHost& h, uint32_t address, uint16_t value) {
  EchoU8(h, 0xA1);
  EchoU32(h, address);
  EchoU32(h, 1);
  EchoU16(h, value);
}

uint16_t Read16(BridgeHost& h, uint32_t address) {
  EchoU8(h, 0xA2);
  EchoU32(h, address);
  EchoU32(h, 1);
  const Bytes b = h.Read(2);
  // A short answer becomes 0xFFFF, which has bit 0x0040 set, so a lost reply looks busy to
  // CommitAndWait instead of idle.
  return b.size() == 2 ? static_cast<uint16_t>((b[0] << 8) | b[1]) : 0xFFFF;
}

// Commits a group of key writes; the controller shows busy for at least one read.
void CommitAndWait(BridgeHost& h) {
  Write16(h, 0x800C0074, 1);
  EXPECT_NE(Read16(h, 0x800C0000) & 0x0040, 0) << "busy right after the commit";
  int reads = 0;
  // Only busy answers are counted, so a bit that stays set ends the loop at reads == 10 and fails
  // the check below, rather than hanging the test.
  while ((Read16(h, 0x800C0000) & 0x0040) != 0 && ++reads < 10) {
  }
  EXPECT_LT(reads, 10) << "the busy bit never clears";
}

// The image length must be even, because bytes are taken in pairs and the phone is told the number
// of 16-bit words. Each pair is swapped on the wire: image bytes 01 08 travel as 08 01 and enter
// the XOR checksum as 0x0801.
void SendAgentStage(BridgeHost& h, uint32_t address, const Bytes& image, bool readBack) {
  EchoU8(h, readBack ? 0xA1 : 0xAD);
  EchoU32(h, address);
  EchoU32(h, static_cast<uint32_t>(image.size() / 2));
  Bytes wire;
  uint16_t sum = 0;
  for (size_t i = 0; i < image.size(); i += 2) {
    wire.push_back(image[i + 1]);
    wire.push_back(image[i]);
    sum ^= static_cast<uint16_t>(image[i] | (image[i + 1] << 8));
  }
  h.Send(wire);
  if (readBack) {
    // Taking the read-back off the stream also keeps it from being mistaken for the echo of the
    // checksum command.
    EXPECT_EQ(h.Read(wire.size()), wire);
  }
  EchoU8(h, 0xA4);
  EchoU32(h, address);
  EchoU32(h, static_cast<uint32_t>(image.size() / 2));
  EXPECT_EQ(h.Read(2), U16(sum)) << "checksum of the stage at " << address;
}

}  // namespace

Bytes U32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
Bytes U16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

BridgeHost::BridgeHost(uint32_t portIndex) {
  // This process's own loopback address: runs side by side never meet.
  platform::SetListenAddress(zkmtest::TestLoopback().c_str());
  listener_ = platform::TcpSocket();
  platform::SetReuseAddress(listener_);
  if (!platform::BindAndListen(listener_, static_cast<uint16_t>(4000 + portIndex), 4)) {
    platform::CloseSocket(listener_);
    // A failed bind shows up later, as Accept returning false at once.
    listener_ = platform::kInvalidSocket;
  }
}

BridgeHost::~BridgeHost() {
  Close();
  if (listener_ != platform::kInvalidSocket) platform::CloseSocket(listener_);
}

bool BridgeHost::Accept(int timeoutMs) {
  if (listener_ == platform::kInvalidSocket) return false;
  if (platform::WaitReadable(listener_, timeoutMs) != platform::WaitResult::Ready) return false;
  conn_ = platform::Accept(listener_);
  if (conn_ == platform::kInvalidSocket) return false;
  platform::SetNoDelay(conn_);
  const Bytes open = Frame(0x0B, 10);
  platform::SendAll(conn_, open.data(), open.size());
  // Recv rather than Read: this answer comes without a read request.
  openAnswer_ = Recv(4);
  return openAnswer_.size() == 4;
}

void BridgeHost::Close() {
  if (conn_ != platform::kInvalidSocket) platform::CloseSocket(conn_);
  // Resetting the handle lets the destructor call Close again without closing the same socket
  // twice.
  conn_ = platform::kInvalidSocket;
}

void BridgeHost::Send(const Bytes& bytes) {
  Bytes frame = Frame(0x01, static_cast<uint32_t>(bytes.size()));
  frame.insert(frame.end(), bytes.begin(), bytes.end());
  platform::SendAll(conn_, frame.data(), frame.size());
}

void BridgeHost::Request(uint32_t n) {
  const Bytes frame = Frame(0x00, n);
  platform::SendAll(conn_, frame.data(), frame.size());
}

Bytes BridgeHost::Recv(size_t n, int timeoutMs) {
  Bytes out;
  // One deadline covers all chunks, so a slow trickle of data cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (out.size() < n) {
    const long left = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0 || platform::WaitReadable(conn_, left) != platform::WaitResult::Ready) break;
    uint8_t buffer[65536];
    // Capped at what is still missing, so bytes of the next answer stay in the socket.
    const long got = platform::Receive(conn_, buffer, std::min(sizeof buffer, n - out.size()));
    if (got <= 0) break;
    out.insert(out.end(), buffer, buffer + got);
  }
  return out;
}

bool BridgeHost::PeerClosed(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const long left = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0 || platform::WaitReadable(conn_, left) != platform::WaitResult::Ready) return false;
    uint8_t b;
    // Pending data is read and dropped, since the close only shows once the stream is drained. A
    // receive error also counts as closed.
    if (platform::Receive(conn_, &b, 1) <= 0) return true;
  }
}

void BootToAgent(BridgeHost& h) {
  // Each handshake byte is answered by its complement, for example 0xA0 by 0x5F.
  for (uint8_t b : {0xA0, 0x0A, 0x50, 0x05}) EXPECT_EQ(h.Exchange({b}, 1), Bytes{static_cast<uint8_t>(~b)});
  Write16(h, 0x801E0000, 0x2200);
  EXPECT_EQ(Read16(h, 0x800C0000) & 0x0040, 0);
  // The three clearing writes and the new pair are needed only when either register differs; a
  // phone already holding both values skips two commits.
  if (Read16(h, 0x800C0050) != 0xA357 || Read16(h, 0x800C0054) != 0x67D2) {
    Write16(h, 0x800C0010, 0);
    Write16(h, 0x800C0008, 0);
    Write16(h, 0x800C000C, 0);
    CommitAndWait(h);
    Write16(h, 0x800C0050, 0xA357);
    Write16(h, 0x800C0054, 0x67D2);
    CommitAndWait(h);
  }
  for (uint16_t v : {0x586A, 0x9136}) {
    Write16(h, 0x800C0068, v);
    CommitAndWait(h);
  }
  Write16(h, 0x800C0000, 0x430E);
  CommitAndWait(h);
  Bytes da1(64), da2(2100);
  for (size_t i = 0; i < da1.size(); ++i) da1[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t i = 0; i < da2.size(); ++i) da2[i] = static_cast<uint8_t>(i * 13 + 5);
  SendAgentStage(h, 0x40005000, da1, false);
  SendAgentStage(h, 0x00020000, da2, true);
  EchoU8(h, 0xA8);
  EchoU32(h, 0x40005000);
}

void ConnectToAgent(BridgeHost& h, uint32_t table1Records) {
  EXPECT_EQ(h.Read(4), (Bytes{0xC0, 0x03, 0x02, 0x85}));
  h.Send(Cat({{0xA5, 0xFF, 0x80, 0x00, 0x08, 0x00}, U32(0x7007FFFF), {0x02}}));
  h.Send(U32(table1Records));
  EXPECT_EQ(h.Read(1), Bytes{0x5A});
  for (uint32_t i = 0; i < table1Records; ++i) {
    h.Send(Bytes(36, static_cast<uint8_t>(i)));
    const Bytes a = h.Read(1);
    // 0x5A ends the table early, while 0x69 lets the next record follow.
    if (a == Bytes{0x5A}) break;  // the agent has enough
    EXPECT_EQ(a, Bytes{0x69});
  }
  EXPECT_EQ(h.Read(1), Bytes{0x5A}) << "NAND detected";
  h.Send(U32(2));
  EXPECT_EQ(h.Read(1), Bytes{0x5A});
  for (int i = 0; i < 2; ++i) EXPECT_EQ(h.Exchange(Bytes(52, 0x22), 1), Bytes{0x69});
  EXPECT_EQ(h.Read(125).size(), 125u) << "flash report";
  const Bytes tail = h.Read(11);
  // Guards the indexing below; on failure it leaves only this function, and the calling test goes
  // on.
  ASSERT_EQ(tail.size(), 11u);
  EXPECT_EQ(tail[0], 0x5A) << "scan done";
  EXPECT_EQ(tail[1], 0x5A) << "ACK";
}

}  // namespace simtest
