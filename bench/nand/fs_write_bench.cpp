// Host-side cost of writing an FS image through the TCP bridge to an agent
// that answers at once, against a bare loopback exchange of the same frames
// and acknowledgements with no library in the way.
//
// Both hosts talk to the same minimal agent (one thread per connection) that
// de-frames the bridge stream, follows the erase / write-block commands and
// answers every packet with 0x69 and every block with its checksum.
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

void PutLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Table block 1, kDataBlocks full data blocks of pool 0 at 100.., two pool-0
// reserve blocks (one erase run), counters at the start of the table block.
Bytes MakeImage() {
  Bytes image(size_t{kImageBlockBytes} * (2 + kDataBlocks), 0);
  const uint32_t header[8] = {1, 1, kDataBlocks + 2, kDataBlocks, 2, kDataBlocks, kDataBlocks, 4096};
  for (int i = 0; i < 8; ++i) PutLe32(image, 4 * i, header[i]);
  image[32] = kPageSize & 0xFF, image[33] = kPageSize >> 8;
  image[34] = 128;
  for (uint32_t d = 0; d < kDataBlocks; ++d) PutLe32(image, 48 + 4 * d, (100 + d) << 8);
  PutLe32(image, 48 + 4 * kDataBlocks, 900 << 8);
  PutLe32(image, 52 + 4 * kDataBlocks, 901 << 8);
  // Table block: record marker and tag on its last page.
  uint8_t* last = image.data() + kImageBlockBytes + (kPagesPerBlock - 1) * (kPageSize + kSpareSize);
  last[kPageSize - 512 + 460] = 5, last[kPageSize - 512 + 461] = 2;
  last[kPageSize + 2] = 0x0F, last[kPageSize + 3] = 0x0D;
  // Data blocks: patterned bytes, every spare area used.
  for (size_t i = 2 * size_t{kImageBlockBytes}; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13);
  return image;
}

// ---- the agent ---------------------------------------------------------

class Agent {
 public:
  explicit Agent(int fd) : fd_(fd) {}
  void Serve() {
    uint8_t op;
    while (Need(1)) {
      op = Take(1)[0];
      if (op == 0xD4) {
        if (!Need(11)) return;
        Take(11);
        Send({0x5A, 0x5A, 0, 0, 0, 0, 0x00});
        if (!Need(1)) return;
        Take(1);
        Send({0x5A});
      } else if (op == 0xBD) {
        if (!Need(16)) return;
        const uint8_t* a = Take(16);
        const uint32_t pages = Be32(a + 12);
        Send({0x5A});
        uint16_t sum = 0;
        for (uint32_t p = 0; p < pages; p += 8) {
          if (!Need(1 + kPacket)) return;
          const uint8_t* packet = Take(1 + kPacket) + 1;
          for (uint32_t g = 0; g < 8; ++g) {
            const uint8_t* d = packet + g * (kPageSize + kSpareSize);
            for (uint32_t k = 0; k < kPageSize; k += 2) sum ^= static_cast<uint16_t>(d[k] | (d[k + 1] << 8));
          }
          Send({0x69});
        }
        Send({static_cast<uint8_t>(sum >> 8), static_cast<uint8_t>(sum)});
      } else {
        return;
      }
    }
  }

 private:
  static uint32_t Be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  }
  void Send(std::initializer_list<uint8_t> b) {
    const Bytes v(b);
    platform::SendAll(fd_, v.data(), v.size());
  }
  bool Fill() {
    if (rawHead_ > 0 && rawHead_ == raw_.size()) raw_.clear(), rawHead_ = 0;
    const size_t old = raw_.size();
    raw_.resize(old + 65536);
    const long got = ::recv(fd_, raw_.data() + old, 65536, 0);
    raw_.resize(old + (got > 0 ? static_cast<size_t>(got) : 0));
    return got > 0;
  }
  bool RawHas(size_t n) {
    while (raw_.size() - rawHead_ < n)
      if (!Fill()) return false;
    return true;
  }
  // De-frames until n payload bytes are buffered.
  bool Need(size_t n) {
    while (data_.size() - dataHead_ < n) {
      if (!RawHas(5)) return false;
      const uint8_t* h = raw_.data() + rawHead_;
      const uint32_t count = h[1] | (h[2] << 8) | (h[3] << 16) | (uint32_t(h[4]) << 24);
      if (h[0] == 0x00) {
        rawHead_ += 5;
        continue;
      }
      if (!RawHas(5 + size_t{count})) return false;
      if (dataHead_ == data_.size()) data_.clear(), dataHead_ = 0;
      const uint8_t* payload = raw_.data() + rawHead_ + 5;
      data_.insert(data_.end(), payload, payload + count);
      rawHead_ += 5 + count;
      if (rawHead_ > (1u << 20)) raw_.erase(raw_.begin(), raw_.begin() + static_cast<long>(rawHead_)), rawHead_ = 0;
    }
    return true;
  }
  const uint8_t* Take(size_t n) {
    const uint8_t* p = data_.data() + dataHead_;
    dataHead_ += n;
    return p;
  }

  int fd_;
  Bytes raw_, data_;
  size_t rawHead_ = 0, dataHead_ = 0;
};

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
    agent = std::thread([fd = static_cast<int>(agentSide)] { Agent(fd).Serve(); });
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
    agent = std::thread([fd = server] { Agent(fd).Serve(); });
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
      const BlockBuffers b = SplitBlock(image.data() + size_t{k} * kImageBlockBytes, kPageSize, kSpareSize,
                                        kPagesPerBlock);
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
