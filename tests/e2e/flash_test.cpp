// Phones flashed end to end: the real libzkm410.so, loaded as the host loads
// it, against the simulated phone, with the sample package and no pauses.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "e2e/host_harness.h"
#include "e2e/sample.h"
#include "include/zkm410_results.h"

namespace e2e {
namespace {

using zkmsim::Delivery;
using zkmsim::PhoneSimulator;
using zkmsim::PhoneVerdict;
using zkmsim::Transport;

constexpr int kVerdictWaitMs = 15000;
// A dead link must end the download within one port timeout, plus slack.
constexpr double kDeadLinkBoundSeconds = 5.0 + 2.0;

int ModeOf(Transport t) { return t == Transport::Serial ? ZKM_MODE_SERIAL : ZKM_MODE_BRIDGE; }

bool Contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

void ExpectGoodPhone(const PhoneRun& run, PhoneSimulator& phone) {
  EXPECT_EQ(run.connect, 1);
  EXPECT_EQ(run.download, 1);
  EXPECT_EQ(MatchReports(run.connectReports, GoodConnectReports()), "");
  EXPECT_EQ(MatchReports(run.downloadReports, GoodDownloadReports()), "");
  PhoneVerdict verdict;
  ASSERT_TRUE(phone.WaitVerdict(verdict, kVerdictWaitMs)) << "no verdict from the phone";
  EXPECT_TRUE(verdict.downloadCompleted) << verdict.Summary();
  EXPECT_TRUE(verdict.good) << verdict.Summary();
}

// ---------------------------------------------------------------------------
// One good phone in each transport and bridge delivery mode.

struct LineCase {
  const char* name;
  Transport transport;
  Delivery delivery;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class OnePhone : public ::testing::TestWithParam<LineCase> {};

TEST_P(OnePhone, FlashesWithEveryReportInOrder) {
  const LineCase& c = GetParam();
  TempDir dir;
  SetUpHost(SamplePackagePath(), ModeOf(c.transport), dir.SerialPattern());
  HostPort port(1);
  zkmsim::PhoneConfig config = PhoneFor(1, c.transport, SamplePackagePath(), dir.SerialPattern());
  config.delivery = c.delivery;
  PhoneSimulator phone(config);
  phone.Start(1);
  ExpectGoodPhone(port.RunPhone(), phone);
}

INSTANTIATE_TEST_SUITE_P(Lines, OnePhone,
                         ::testing::Values(LineCase{"BridgeEager", Transport::Bridge, Delivery::Eager},
                                           LineCase{"BridgeOnRequest", Transport::Bridge, Delivery::OnRequest},
                                           LineCase{"Serial", Transport::Serial, Delivery::Eager}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Sixteen ports at once, each with its own phone.

TEST(SixteenPorts, AllGoodAtOnceInAboutOnePortsTime) {
  SetUpHost(SamplePackagePath(), ZKM_MODE_BRIDGE);
  using Clock = std::chrono::steady_clock;
  double single = 0;
  {
    HostPort port(1);
    PhoneSimulator phone(PhoneFor(1, Transport::Bridge, SamplePackagePath()));
    phone.Start(1);
    const auto start = Clock::now();
    ExpectGoodPhone(port.RunPhone(), phone);
    single = std::chrono::duration<double>(Clock::now() - start).count();
  }

  std::vector<std::unique_ptr<HostPort>> ports;
  std::vector<std::unique_ptr<PhoneSimulator>> phones;
  for (int p = 1; p <= 16; ++p) {
    ports.push_back(std::make_unique<HostPort>(p));
    phones.push_back(std::make_unique<PhoneSimulator>(PhoneFor(p, Transport::Bridge, SamplePackagePath())));
    phones.back()->Start(1);
  }
  const auto start = Clock::now();
  std::vector<std::future<PhoneRun>> runs;
  for (auto& port : ports) runs.push_back(std::async(std::launch::async, [&port] { return port->RunPhone(); }));
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE("port " + std::to_string(i + 1));
    ExpectGoodPhone(runs[i].get(), *phones[i]);
  }
  const double all = std::chrono::duration<double>(Clock::now() - start).count();
  RecordProperty("one_port_seconds", std::to_string(single));
  RecordProperty("sixteen_ports_seconds", std::to_string(all));
  std::printf("one port %.2f s, sixteen ports at once %.2f s\n", single, all);
  // Loose: downloads that ran one after another would take about 16 times as long.
  const unsigned threads = std::thread::hardware_concurrency();
  if (threads < 8)
    GTEST_SKIP() << "every phone flashed good; the timing check needs 8 hardware threads, this machine has " << threads;
  EXPECT_LT(all, 8 * single + 2.0);
}

// ---------------------------------------------------------------------------
// Faults the download survives.

TEST(Faults, RefusedBlocksAndResentPacketsStillFlashGood) {
  SetUpHost(SamplePackagePath(), ZKM_MODE_BRIDGE);
  HostPort port(1);
  zkmsim::PhoneConfig config = PhoneFor(1, Transport::Bridge, SamplePackagePath());
  config.faults.refusedBlocks = FsDataBlocks(1);  // data block 1 of every FS image
  // With the package's own remap, its target is refused too: region 0's block
  // then goes on to the next free block of its pool.
  const zkmpkg::SampleOptions options = SampleOptionsForTests();
  if (options.remapRegion0) config.faults.refusedBlocks.push_back(zkmpkg::RemapTarget(options));
  config.faults.resendEveryPacket = 5;
  PhoneSimulator phone(config);
  phone.Start(1);
  ExpectGoodPhone(port.RunPhone(), phone);
}

// ---------------------------------------------------------------------------
// A wrong agent: the download fails before anything is written.

struct AgentCase {
  const char* name;
  bool wrongVersion;
  bool wrongChip;
  const char* lastMessage;
};

void PrintTo(const AgentCase& c, std::ostream* os) { *os << c.name; }

class WrongAgent : public ::testing::TestWithParam<AgentCase> {};

TEST_P(WrongAgent, FailsWithNothingWritten) {
  const AgentCase& c = GetParam();
  SetUpHost(SamplePackagePath(), ZKM_MODE_BRIDGE);
  HostPort port(1);
  zkmsim::PhoneConfig config = PhoneFor(1, Transport::Bridge, SamplePackagePath());
  config.faults.wrongVersion = c.wrongVersion;
  config.faults.wrongChip = c.wrongChip;
  PhoneSimulator phone(config);
  phone.Start(1);
  const PhoneRun run = port.RunPhone();
  EXPECT_EQ(run.connect, 1);
  EXPECT_EQ(run.download, 0);
  const std::vector<std::string> messages = Messages(run.downloadReports);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), c.lastMessage);
  EXPECT_FALSE(Contains(messages, "Start Write Bootloader"));
  EXPECT_FALSE(Contains(messages, "Waiting for Reset 80 sec.."));
  PhoneVerdict verdict;
  ASSERT_TRUE(phone.WaitVerdict(verdict, kVerdictWaitMs));
  EXPECT_FALSE(verdict.downloadCompleted);
  EXPECT_FALSE(verdict.good);
  EXPECT_EQ(verdict.lastStage, "da-connect") << verdict.Summary();  // no write command reached the phone
}

INSTANTIATE_TEST_SUITE_P(Agents, WrongAgent,
                         ::testing::Values(AgentCase{"Version", true, false, "Get DA Version"},
                                           AgentCase{"Chip", false, true, "Get BB chip type"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The link dropped in the middle of each stage: Download answers 0 at once
// and the next phone on the same port flashes well.

struct DropCase {
  const char* name;
  Transport transport;
  int64_t dropAfterByte;    // both directions together, from the first handshake byte
  const char* lastMessage;  // the stage the host last heard of
  const char* phoneStage;   // where the phone was when the link dropped
  bool inBootRomStage = false;
};

void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class LinkDrop : public ::testing::TestWithParam<DropCase> {};

TEST_P(LinkDrop, FailsAtOnceAndTheNextPhoneFlashes) {
  const DropCase& c = GetParam();
  TempDir dir;
  SetUpHost(SamplePackagePath(), ModeOf(c.transport), dir.SerialPattern());
  HostPort port(1);
  {
    zkmsim::PhoneConfig config = PhoneFor(1, c.transport, SamplePackagePath(), dir.SerialPattern());
    config.faults.dropAfterByte = c.dropAfterByte;
    PhoneSimulator phone(config);
    phone.Start(1);
    const PhoneRun run = port.RunPhone();
    EXPECT_EQ(run.connect, 1);
    EXPECT_EQ(run.download, 0);
    EXPECT_LT(run.downloadSeconds, kDeadLinkBoundSeconds);
    const std::vector<std::string> connected = Messages(run.connectReports);
    const std::vector<std::string> downloaded = Messages(run.downloadReports);
    if (c.inBootRomStage) {
      // Connect ends early; the download does not talk to an agent that was
      // never started, and the phone stays recorded in the Boot ROM stage.
      ASSERT_FALSE(connected.empty());
      EXPECT_EQ(connected.back(), c.lastMessage);
      EXPECT_TRUE(downloaded.empty()) << downloaded.front();
      EXPECT_EQ(PluginLastResult()(1), BROM_SEND_DA_FAILED);
      EXPECT_STREQ(PluginLastResultName()(1), "BROM_SEND_DA_FAILED");
    } else {
      ASSERT_FALSE(downloaded.empty());
      EXPECT_EQ(downloaded.back(), c.lastMessage);
      EXPECT_FALSE(Contains(downloaded, "Waiting for Reset 80 sec.."));
    }
    PhoneVerdict verdict;
    ASSERT_TRUE(phone.WaitVerdict(verdict, kVerdictWaitMs));
    EXPECT_FALSE(verdict.good);
    EXPECT_EQ(verdict.lastStage, c.phoneStage) << verdict.Summary();
  }
  PhoneSimulator next(PhoneFor(1, c.transport, SamplePackagePath(), dir.SerialPattern()));
  next.Start(1);
  ExpectGoodPhone(port.RunPhone(), next);
}

// Byte positions inside each stage for the sample package of SampleOptionsForTests():
// DA2, the first device table, the bootloader, NFB and the first FS image's data.
INSTANTIATE_TEST_SUITE_P(
    Stages, LinkDrop,
    ::testing::Values(DropCase{"BootRom", Transport::Bridge, 60000, "Sending DA2", "brom", true},
                      DropCase{"DaConnect", Transport::Bridge, 153000, "Send Clock setting", "da-connect"},
                      DropCase{"Bootloader", Transport::Bridge, 168000, "Start Write Bootloader", "bootloader"},
                      DropCase{"Nfb", Transport::Bridge, 189000, "Send ROM Image", "nfb"},
                      DropCase{"FsImage", Transport::Bridge, 280000, "Write Data Blocks", "write-block"},
                      DropCase{"SerialFsImage", Transport::Serial, 280000, "Write Data Blocks", "write-block"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
