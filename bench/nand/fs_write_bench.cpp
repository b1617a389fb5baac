// Host-side cost of writing an FS image through the TCP bridge to an agent
// that answers at once, against a bare loopback exchange of the same frames
// and acknowledgements with no library in the way.
//
// Both hosts talk to the same agent, the NAND tests' block agent on the
// bridge stream (tests/nand/fake), one thread per connection: it de-frames
// the stream, follows the erase / write-block commands and answers every
// packet with 0x69 and every block with its checksum.
//
// Throughput is wall-clock (UseRealTime): the host waits on the agent for
// most of an exchange, so CPU time alone would flatter the slower path.
// Run with standard output to /dev/null: the writer traces every block.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "nand/fs_image.h"
#include "nand/fs_writer.h"
#include "platform/clock.h"
#include "platform/net.h"
#include "tests/nand/fake/bridge_stream.h"
#include "tests/nand/fake/fs_image_builder.h"
#include "transport/port.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kPortNumber = 56;  // TCP port 4016
constexpr uint32_t kPageSize = 2048, kSpareSize = 64, kPagesPerBlock = 64;
constexpr uint32_t kImageBlockBytes = kPagesPerBlock * (kPageSize + kSpareSize);  // 135168
constexpr uint32_t kPacket = 16896;
constexpr uint32_t kPacketsPerBlock = kImageBlockBytes / kPacket;  // 8
constexpr uint32_t kDataBlocks = 48;
constexpr int64_t kImageBytesOnTheLine = int64_t{kDataBlocks + 1} * kImageBlockBytes;  // data blocks and table block

// Table block 1, kDataBlocks full data blocks of pool 0 at 100.., two pool-0
// reserve blocks 900 and 901 (one erase run; 901 takes the table block).
Bytes MakeImage() {
  nandtest::FsImageLayout layout;
  layout.pageSize = kPageSize;
  layout.blockSizeKiB = kPagesPerBlock * kPageSize / 1024;
  for (uint32_t d = 0; d < kDataBlocks; ++d) layout.mapped.push_back({0, 100 + d});
  layout.reserve = {{0, 900}, {0, 901}};
  return nandtest::BuildFsImage(layout);
}

void ServeAgent(int fd) { nandtest::ServeBridgeStream(fd); }

// ---- the library's bridge connection, with the agent on the other end ------

struct LibraryBridge {
  PortHandle handle = kNoPort;
  platform::Socket agentSide = platform::kInvalidSocket;
  std::thread agent;

  const char* Open() {
    SetTransportMode(kBridgeMode);
    BridgeSlotInit(kPortNumber);
    int32_t opened = PORT_ERROR;
    std::thread opener([&] { opened = PortOpen(&handle, 19200, kPortNumber); });
    for (int i = 0; i < 200 && agentSide == platform::kInvalidSocket; ++i) {
      agentSide = platform::TcpConnect("127.0.0.1", static_cast<uint16_t>(kPortNumber + 3960), 500);
      if (agentSide == platform::kInvalidSocket) usleep(5000);
    }
    uint8_t open[5];
    const bool greeted =
        agentSide != platform::kInvalidSocket && ::recv(static_cast<int>(agentSide), open, 5, MSG_WAITALL) == 5;
    if (greeted) platform::SendAll(agentSide, "\0\0\0\0", 4);
    opener.join();
    if (!greeted || opened != PORT_OK) return "no bridge connection (is TCP port 4016 taken?)";
    platform::SetNoDelay(agentSide);
    PortSetTimeouts(handle, 5000, 5000);  // as the Boot ROM stage leaves them for the download
    agent = std::thread(ServeAgent, static_cast<int>(agentSide));
    return nullptr;
  }
  ~LibraryBridge() {
    if (handle != kNoPort) PortClose(&handle);  // the agent sees the end of the stream
    if (agent.joinable()) agent.join();
    if (agentSide != platform::kInvalidSocket) platform::CloseSocket(agentSide);
  }
};

void BM_WriteFsImageThroughBridge(benchmark::State& state) {
  platform::SetPauseScale(0);
  LibraryBridge bridge;
  if (const char* error = bridge.Open()) {
    state.SkipWithError(error);
    return;
  }
  const Bytes image = MakeImage();
  for (auto _ : state) {
    const int32_t r = WriteFsImage(image.data(), static_cast<uint32_t>(image.size()), bridge.handle, kPortNumber);
    if (r != 0) {
      state.SkipWithError("WriteFsImage failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageBytesOnTheLine);
}
BENCHMARK(BM_WriteFsImageThroughBridge)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// ---- the same exchange without the writer ---------------------------------------

// Raw loopback: a bridge write frame is 0x01, count, bytes in one gathered
// send; a read is a read request and the answer.
class RawHost {
 public:
  explicit RawHost(int fd) : fd_(fd) {}
  void Write(const uint8_t* data, uint32_t n) {
    const uint8_t h[5] = {0x01, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                          static_cast<uint8_t>(n >> 24)};
    const platform::ConstBuffer pieces[2] = {{h, 5}, {data, n}};
    platform::SendGathered(fd_, pieces, 2);
  }
  void Read(uint32_t n) {
    const uint8_t h[5] = {0x00, static_cast<uint8_t>(n), 0, 0, 0};
    platform::SendAll(fd_, h, 5);
    uint8_t b[8];
    ::recv(fd_, b, n, MSG_WAITALL);
  }

 private:
  int fd_;
};

// The library's own port operations, nothing of the writer.
class PortHost {
 public:
  explicit PortHost(PortHandle h) : h_(h) {}
  void Write(const uint8_t* data, uint32_t n) { PortWrite(h_, data, n); }
  void Read(uint32_t n) {
    uint8_t b[8];
    PortRead(h_, b, n);
  }

 private:
  PortHandle h_;
};

// The frames and acknowledgements of one image write: the erase of the one
// reserve run, then every data block and the table block, whole.
template <class Host>
void ExchangeOneImage(Host& host, const Bytes& packet) {
  auto writeU32 = [&](uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v)};
    host.Write(b, 4);
  };
  const uint8_t erase[4] = {0xD4, 1, 1, 0};
  const uint8_t ack = 0x5A, writeBlock = 0xBD;
  for (uint8_t b : erase) host.Write(&b, 1);
  writeU32(900u * kPagesPerBlock * kPageSize);
  writeU32(2u * kPagesPerBlock * kPageSize);
  host.Read(1), host.Read(1), host.Read(4), host.Read(1);
  host.Write(&ack, 1);
  host.Read(1);
  for (uint32_t block = 0; block < kDataBlocks + 1; ++block) {
    host.Write(&writeBlock, 1);
    for (uint32_t v : {block, kPageSize, kSpareSize, kPagesPerBlock}) writeU32(v);
    host.Read(1);
    for (uint32_t p = 0; p < kPacketsPerBlock; ++p) {
      host.Write(packet.data(), static_cast<uint32_t>(packet.size()));
      host.Read(1);
    }
    host.Read(2);
  }
}

Bytes SamplePacket() {
  Bytes packet(1 + kPacket, 0x33);
  packet[0] = 0x5A;
  return packet;
}

// A connected loopback pair with the agent serving one end.
struct BareLoopback {
  int listener = -1, client = -1, server = -1;
  std::thread agent;

  const char* Open() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return "no loopback listener";
    client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "no loopback connection";
    server = ::accept(listener, nullptr, nullptr);
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    agent = std::thread(ServeAgent, server);
    return nullptr;
  }
  ~BareLoopback() {
    if (client >= 0) ::shutdown(client, SHUT_RDWR);
    if (agent.joinable()) agent.join();
    for (int fd : {client, server, listener})
      if (fd >= 0) ::close(fd);
  }
};

// One image's exchange again and again over a connection opened beforehand.
template <class Host>
void RepeatExchange(benchmark::State& state, const char* openError, Host host) {
  if (openError != nullptr) {
    state.SkipWithError(openError);
    return;
  }
  const Bytes packet = SamplePacket();
  for (auto _ : state) ExchangeOneImage(host, packet);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageBytesOnTheLine);
}

void BM_BareLoopbackExchange(benchmark::State& state) {
  BareLoopback loopback;
  const char* error = loopback.Open();
  RepeatExchange(state, error, RawHost(loopback.client));
}
BENCHMARK(BM_BareLoopbackExchange)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_SameExchangeThroughPortOps(benchmark::State& state) {
  LibraryBridge bridge;
  const char* error = bridge.Open();
  RepeatExchange(state, error, PortHost(bridge.handle));
}
BENCHMARK(BM_SameExchangeThroughPortOps)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The goal itself: the writer through the bridge against the bare exchange,
// one of each per iteration, so that machine load drifting during the run
// weighs on both alike. "ratio" is bare time over writer time (goal >= 0.8).
void BM_WriterAgainstBareExchange(benchmark::State& state) {
  platform::SetPauseScale(0);
  LibraryBridge bridge;
  BareLoopback loopback;
  const char* error = bridge.Open();
  if (error == nullptr) error = loopback.Open();
  if (error != nullptr) {
    state.SkipWithError(error);
    return;
  }
  const Bytes image = MakeImage();
  const Bytes packet = SamplePacket();
  RawHost bare(loopback.client);
  double writerSeconds = 0, bareSeconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t r = WriteFsImage(image.data(), static_cast<uint32_t>(image.size()), bridge.handle, kPortNumber);
    const auto t1 = std::chrono::steady_clock::now();
    ExchangeOneImage(bare, packet);
    const auto t2 = std::chrono::steady_clock::now();
    if (r != 0) {
      state.SkipWithError("WriteFsImage failed");
      break;
    }
    writerSeconds += std::chrono::duration<double>(t1 - t0).count();
    bareSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["writer_ms"] = 1000.0 * writerSeconds / n;
  state.counters["bare_ms"] = 1000.0 * bareSeconds / n;
  state.counters["ratio"] = writerSeconds > 0 ? bareSeconds / writerSeconds : 0.0;
}
BENCHMARK(BM_WriterAgainstBareExchange)->Unit(benchmark::kMillisecond)->MinTime(4.0)->UseRealTime();

// What the writer itself does per image besides the line: split every block
// out of the image, find its used pages, sum it, interleave it into packets.
void BM_HostBlockWorkOnly(benchmark::State& state) {
  const Bytes image = MakeImage();
  Bytes packet(1 + kPacket);
  for (auto _ : state) {
    for (uint32_t k = 1; k < kDataBlocks + 2; ++k) {
      const BlockBuffers b =
          SplitBlock(image.data() + size_t{k} * kImageBlockBytes, kPageSize, kSpareSize, kPagesPerBlock);
      benchmark::DoNotOptimize(UsedPages(*b.spare, kSpareSize, kPagesPerBlock));
      benchmark::DoNotOptimize(BlockChecksum(b.pageData->data(), kPagesPerBlock * kPageSize));
      for (uint32_t p = 0; p < kPagesPerBlock; p += 8) {
        uint8_t* out = packet.data() + 1;
        for (uint32_t j = p; j < p + 8; ++j) {
          std::memcpy(out, b.pageData->data() + j * kPageSize, kPageSize);
          std::memcpy(out + kPageSize, b.spare->data() + j * kSpareSize, kSpareSize);
          out += kPageSize + kSpareSize;
        }
        benchmark::DoNotOptimize(packet.data());
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kImageBytesOnTheLine);
}
BENCHMARK(BM_HostBlockWorkOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
