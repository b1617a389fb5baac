// Bridge transport against a scripted bridge over a real loopback connection:
// the test is the bridge program and sees every byte the library sends.
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/net.h"
#include "support/loopback.h"
#include "support/phone_line.h"
#include "transport/bridge_peer.h"

using zkmtest::Bytes;

using zkmtest::ConnectAsBridge;
using zkmtest::ElapsedMs;
using zkmtest::Take;

namespace {

constexpr uint32_t kPort = 41;
constexpr uint16_t kTcpPort = 4001;
// The cases on the shared address 127.0.0.1 use a slot that other bridge
// suites running on this machine at the same time are less likely to hold.
constexpr uint32_t kSharedPort = 53;
constexpr uint16_t kSharedTcpPort = 4013;

void Give(platform::Socket s, const Bytes& bytes) { ASSERT_TRUE(zkmtest::Give(s, bytes)); }

bool Listening(uint16_t port, const std::string& ipv4 = platform::ListenAddress()) {
  return zkmtest::FindListener(port, ipv4).inode != 0;
}

class BridgeTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    zkmtest::UseOwnLoopbackAddress();
    SetTransportMode(kBridgeMode);
    BridgeSlotInit(kPort);
  }
  void TearDown() override {
    if (handle_ != kNoPort) PortClose(&handle_);
    platform::CloseSocket(peer_);
    BridgeSlotRelease(kPort);
  }

  // Opens the port with the test as the bridge; answers the open message
  // unless told not to. Leaves the message the library sent in openMessage_.
  int32_t Attach(bool answer = true) {
    std::future<int32_t> opened = std::async(std::launch::async, [this] { return PortOpen(&handle_, 19200, kPort); });
    peer_ = ConnectAsBridge(kTcpPort);
    if (peer_ == platform::kInvalidSocket) return opened.get() == PORT_OK ? -1 : opened.get();
    openMessage_ = Take(peer_, 5);
    if (answer) Give(peer_, {0x00, 0x00, 0x00, 0x00});
    return opened.get();
  }

  PortHandle handle_ = kNoPort;
  platform::Socket peer_ = platform::kInvalidSocket;
  Bytes openMessage_;
};

TEST_F(BridgeTransport, OpenMessageAndWriteFrames) {
  ASSERT_EQ(Attach(), PORT_OK);
  EXPECT_EQ(openMessage_, (Bytes{0x0B, 0x0A, 0x00, 0x00, 0x00}));
  EXPECT_NE(handle_, kNoPort);

  const uint8_t data[3] = {0xAA, 0xBB, 0xCC};
  ASSERT_EQ(PortWrite(handle_, data, 3), PORT_OK);
  EXPECT_EQ(Take(peer_, 8), (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC}));
  ASSERT_EQ(PortWriteU32(handle_, 0x40005000), PORT_OK);
  EXPECT_EQ(Take(peer_, 9), (Bytes{0x01, 0x04, 0x00, 0x00, 0x00, 0x40, 0x00, 0x50, 0x00}));
  const Bytes big(300, 0x11);
  ASSERT_EQ(PortWrite(handle_, big.data(), 300), PORT_OK);
  EXPECT_EQ(Take(peer_, 5), (Bytes{0x01, 0x2C, 0x01, 0x00, 0x00}));  // count little-endian
  EXPECT_EQ(Take(peer_, 300), big);

  // An open on a connected slot answers at once and leaves the variable alone.
  PortHandle other = 777;
  EXPECT_EQ(PortOpen(&other, 19200, kPort), PORT_OK);
  EXPECT_EQ(other, 777);
}

TEST_F(BridgeTransport, SplitReadAsksForWhatIsStillWanted) {
  ASSERT_EQ(Attach(), PORT_OK);
  Bytes first, second;
  zkmtest::Phone bridge([&] {
    first = Take(peer_, 5);
    Give(peer_, {0x01});
    second = Take(peer_, 5);
    Give(peer_, {0x02, 0x03, 0x04});
  });
  uint32_t v = 0;
  EXPECT_EQ(PortReadU32(handle_, &v), PORT_OK);
  bridge.Join();
  EXPECT_EQ(v, 0x01020304u);
  EXPECT_EQ(first, (Bytes{0x00, 0x04, 0x00, 0x00, 0x00}));
  EXPECT_EQ(second, (Bytes{0x00, 0x03, 0x00, 0x00, 0x00}));
}

TEST_F(BridgeTransport, TimedOutReadLeavesItsRequestOpenUntilAReadCompletes) {
  ASSERT_EQ(Attach(), PORT_OK);
  ASSERT_EQ(PortSetTimeouts(handle_, 50, 0), PORT_OK);
  const Bytes request1{0x00, 0x01, 0x00, 0x00, 0x00};
  uint8_t b = 0;

  EXPECT_EQ(PortReadU8(handle_, &b), PORT_TIMEOUT);  // request sent, nothing came
  EXPECT_EQ(Take(peer_, 5), request1);
  Give(peer_, {0x42});
  EXPECT_EQ(PortReadU8(handle_, &b), PORT_OK);  // answered by the open request: none sent
  EXPECT_EQ(b, 0x42);

  EXPECT_EQ(PortReadU8(handle_, &b), PORT_TIMEOUT);  // the completed read cleared the flag
  EXPECT_EQ(Take(peer_, 5), request1);
  EXPECT_EQ(PortRead(handle_, &b, 0), PORT_OK);  // n = 0: nothing sent, flag cleared
  Give(peer_, {0x43});
  EXPECT_EQ(PortReadU8(handle_, &b), PORT_OK);
  EXPECT_EQ(b, 0x43);
  EXPECT_EQ(Take(peer_, 5), request1);

  // A marker frame shows that nothing else went out in between.
  ASSERT_EQ(PortWriteU8(handle_, 0xEE), PORT_OK);
  EXPECT_EQ(Take(peer_, 6), (Bytes{0x01, 0x01, 0x00, 0x00, 0x00, 0xEE}));
}

TEST_F(BridgeTransport, TimeoutsAreUnlimitedAfterOpenThenAsSet) {
  ASSERT_EQ(Attach(), PORT_OK);
  uint8_t b = 0;
  zkmtest::Phone late([&] {
    Take(peer_, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Give(peer_, {0x5A});
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(PortReadU8(handle_, &b), PORT_OK);
  EXPECT_GE(ElapsedMs(start), 250);
  late.Join();

  ASSERT_EQ(PortSetTimeouts(handle_, 100, 50), PORT_OK);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(PortReadU8(handle_, &b), PORT_TIMEOUT);
  const long waited = ElapsedMs(start);
  EXPECT_GE(waited, 95);
  EXPECT_LT(waited, 1000);

  // A bridge that takes nothing: small frames until the connection is full,
  // then the write timeout answers "not sent".
  const int small = 4096;
  ASSERT_EQ(setsockopt(static_cast<int>(handle_), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(setsockopt(static_cast<int>(peer_), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  const Bytes frame(64, 0x22);
  int32_t r = PORT_OK;
  for (int i = 0; i < 200000 && r == PORT_OK; ++i) r = PortWrite(handle_, frame.data(), 64);
  EXPECT_EQ(r, PORT_NOT_SENT);
}

TEST_F(BridgeTransport, HandleOfNoSlotAnswersError) {
  ASSERT_EQ(Attach(), PORT_OK);
  uint8_t b = 0;
  for (PortHandle foreign : {kNoPort, PortHandle{99999}, PortHandle{peer_}}) {
    SCOPED_TRACE(foreign);
    EXPECT_EQ(PortSetTimeouts(foreign, 10, 10), PORT_ERROR);
    EXPECT_EQ(PortWriteU8(foreign, 0x01), PORT_ERROR);
    EXPECT_EQ(PortReadU8(foreign, &b), PORT_ERROR);
    PortHandle copy = foreign;
    EXPECT_EQ(PortClose(&copy), PORT_ERROR);
    EXPECT_EQ(copy, foreign);
  }
  // The real connection is untouched.
  ASSERT_EQ(PortWriteU8(handle_, 0x7E), PORT_OK);
  EXPECT_EQ(Take(peer_, 6), (Bytes{0x01, 0x01, 0x00, 0x00, 0x00, 0x7E}));
}

TEST_F(BridgeTransport, CloseOfAFailedOpenLeavesAWaitingListenerAlone) {
  // Port 41's open waits for its bridge; meanwhile some job's failed open
  // (handle -1) is closed. Slot 41 is the first whose connection is -1.
  std::future<int32_t> opened = std::async(std::launch::async, [this] { return PortOpen(&handle_, 19200, kPort); });
  ASSERT_NE(zkmtest::WaitForListener(kTcpPort, 0, 900).inode, 0u);
  PortHandle failed = kNoPort;
  EXPECT_EQ(PortClose(&failed), PORT_ERROR);
  peer_ = ConnectAsBridge(kTcpPort);
  ASSERT_NE(peer_, platform::kInvalidSocket);
  EXPECT_EQ(Take(peer_, 5), (Bytes{0x0B, 0x0A, 0x00, 0x00, 0x00}));
  Give(peer_, {0, 0, 0, 0});
  EXPECT_EQ(opened.get(), PORT_OK);
}

TEST_F(BridgeTransport, NoBridgeWithinOneSecondDropsTheListener) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(PortOpen(&handle_, 19200, kPort), PORT_ERROR);
  const long waited = ElapsedMs(start);
  EXPECT_GE(waited, 950);
  EXPECT_LT(waited, 3000);
  EXPECT_EQ(handle_, kNoPort);
  EXPECT_FALSE(Listening(kTcpPort));
  EXPECT_EQ(platform::TcpConnect(zkmtest::PeerAddress(), kTcpPort, 200), platform::kInvalidSocket);
}

// Not in the fixture: the listen address keeps its default here.
TEST(BridgeListeners, BindLoopbackUnlessToldOtherwise) {
  // The wildcard listener would catch, and be refused by, the listeners of
  // another suite on the same port.
  if (!zkmtest::PrivateNetwork()) std::fprintf(stderr, "note: no network namespace here; sharing the machine's\n");
  SetTransportMode(kBridgeMode);
  BridgeSlotInit(kSharedPort);
  for (const char* address : {"", "0.0.0.0"}) {
    SCOPED_TRACE(address);
    if (*address != '\0') {
      ASSERT_TRUE(platform::SetListenAddress(address));
    }
    PortHandle handle = kNoPort;
    std::future<int32_t> opened =
        std::async(std::launch::async, [&handle] { return PortOpen(&handle, 19200, kSharedPort); });
    // The listener lives as long as the open waits for its bridge: a bound for
    // its coming that holds on a busy machine (it is seen as soon as it is up).
    ASSERT_NE(zkmtest::WaitForListener(kSharedTcpPort, 0, 5000).inode, 0u);
    EXPECT_EQ(Listening(kSharedTcpPort, "127.0.0.1"), *address == '\0');
    EXPECT_EQ(Listening(kSharedTcpPort, "0.0.0.0"), *address != '\0');
    EXPECT_EQ(opened.get(), PORT_ERROR);  // nobody connects
  }
  platform::SetListenAddress("127.0.0.1");
}

TEST_F(BridgeTransport, SilentBridgeHoldsTheOpenAtMostFiveSeconds) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Attach(/*answer=*/false), PORT_OK);
  const long waited = ElapsedMs(start);
  EXPECT_GE(waited, 4500);
  EXPECT_LT(waited, 8000);
  EXPECT_EQ(openMessage_, (Bytes{0x0B, 0x0A, 0x00, 0x00, 0x00}));
}

TEST_F(BridgeTransport, BridgeThatHangsUpAnswersErrorWithoutSigpipe) {
  ASSERT_EQ(Attach(), PORT_OK);
  platform::CloseSocket(peer_);
  peer_ = platform::kInvalidSocket;
  uint8_t b = 0;
  EXPECT_EQ(PortReadU8(handle_, &b), PORT_ERROR);
  // The first send may still be taken by the system; the peer's reset makes
  // a later one fail. SIGPIPE keeps its default action here: raising it
  // would end this test process.
  int32_t r = PORT_OK;
  for (int i = 0; i < 100 && r == PORT_OK; ++i) {
    r = PortWriteU8(handle_, 0x01);
    if (r == PORT_OK) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(r, PORT_ERROR);
  const PortHandle before = handle_;
  EXPECT_EQ(PortClose(&handle_), PORT_OK);
  EXPECT_EQ(handle_, before);                         // the caller's variable is left as it was
  EXPECT_EQ(PortWriteU8(handle_, 0x01), PORT_ERROR);  // no longer any slot's connection
  handle_ = kNoPort;
  EXPECT_FALSE(Listening(kTcpPort));  // the close dropped the listener too
}

TEST_F(BridgeTransport, SlotRangeIs41To56) {
  struct Case {
    uint32_t port;
    int32_t answer;
  };
  for (const Case& c : {Case{0, PORT_ERROR}, Case{40, PORT_ERROR}, Case{41, PORT_OK}, Case{56, PORT_OK},
                        Case{57, PORT_ERROR}, Case{297, PORT_ERROR}}) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(BridgeSlotInit(c.port), c.answer);
    EXPECT_EQ(BridgeSlotReset(c.port), c.answer);
  }
  PortHandle h = kNoPort;
  EXPECT_EQ(PortOpen(&h, 19200, 40), PORT_ERROR);
  EXPECT_EQ(PortOpen(&h, 19200, 57), PORT_ERROR);
  EXPECT_EQ(h, kNoPort);
}

TEST_F(BridgeTransport, EagerBridgeLineCarriesFramesAndSplitReads) {
  ASSERT_TRUE(platform::SetListenAddress("127.0.0.1"));  // where the shared relay connects
  auto line = zkmtest::OpenBridgeLine(kSharedPort, "127.0.0.1");
  PortHandle h = line->Handle();
  const uint8_t data[3] = {0xAA, 0xBB, 0xCC};
  ASSERT_EQ(PortWrite(h, data, 3), PORT_OK);
  EXPECT_EQ(line->Read(3), (Bytes{0xAA, 0xBB, 0xCC}));
  line->Write({0x01, 0x02, 0x03, 0x04});
  uint32_t v = 0;
  ASSERT_EQ(PortReadU32(h, &v), PORT_OK);
  EXPECT_EQ(v, 0x01020304u);
  // The relay handles frames in order: once a later write has arrived, the
  // read request before it has been recorded.
  ASSERT_EQ(PortWriteU8(h, 0xEE), PORT_OK);
  EXPECT_EQ(line->Read(1), (Bytes{0xEE}));
  EXPECT_EQ(line->ReadRequests(), (std::vector<uint32_t>{4}));
  EXPECT_EQ(line->WriteFrames(), (std::vector<uint32_t>{3, 1}));
}

}  // namespace
