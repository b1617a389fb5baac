// The diagnostic exports and the trace callback through the real library,
// loaded as the host loads it: the last result of every port (its code, row
// and detail) before, during and after downloads against the simulated
// phone, the texts of the result codes, and every trace line reaching the
// host's callback with its port.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "e2e/host_harness.h"
#include "e2e/sample.h"
#include "include/zkm410_results.h"

namespace e2e {
namespace {

using zkmsim::PhoneSimulator;
using zkmsim::Transport;

TEST(LastResult, NoPortHasOneBeforeAnyJobAndIndexesOutsideTheSlotsNeverDo) {
  SetUpHost(SamplePackagePath(), ZKM_MODE_BRIDGE);
  const LastResultFn last = PluginLastResult();
  for (int index = 1; index <= 16; ++index) EXPECT_EQ(last(index), -1) << "port index " << index;
  for (int index : {0, 17, -1, 41, INT_MIN, INT_MAX}) EXPECT_EQ(last(index), -1) << "port index " << index;
}

// A phone that refuses every block runs the FS writer out of reserve; the
// good phone after it on the same port answers 0; a new job starts with none.
TEST(LastResult, FollowsEachPhoneOnAPortAndStartsAfreshWithANewJob) {
  SetUpHost(SamplePackagePath(), ZKM_MODE_BRIDGE);
  const LastResultFn last = PluginLastResult();
  {
    HostPort port(3);
    EXPECT_EQ(last(3), -1) << "no stage has run yet";

    zkmsim::PhoneConfig worn = PhoneFor(3, Transport::Bridge, SamplePackagePath());
    worn.faults.seed = 7;
    worn.faults.refuseProbability = 1.0;
    {
      PhoneSimulator phone(worn);
      phone.Start(1);
      // Another thread reads the slot all along, as a station's display does.
      std::atomic<bool> stop{false};
      std::vector<int> seen;
      std::thread reader([&] {
        while (!stop.load()) {
          seen.push_back(last(3));
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
      const PhoneRun run = port.RunPhone();
      stop.store(true);
      reader.join();
      EXPECT_EQ(run.download, 0);
      EXPECT_EQ(last(3), FS_OUT_OF_RESERVE);
      for (int v : seen) EXPECT_TRUE(v == -1 || v == 0 || v == FS_OUT_OF_RESERVE) << v;
    }
    EXPECT_EQ(last(4), -1) << "another port is untouched";

    PhoneSimulator good(PhoneFor(3, Transport::Bridge, SamplePackagePath()));
    good.Start(1);
    const PhoneRun run = port.RunPhone();
    EXPECT_EQ(run.download, 1);
    EXPECT_EQ(last(3), 0);
  }
  HostPort again(3);
  EXPECT_EQ(last(3), -1) << "a new job of the port has run nothing";
}

TEST(LastResult, AWrongChipEndsWithTheAgentConnectionsOwnCode) {
  SetUpHost(SamplePackagePath(), ZKM_MODE_BRIDGE);
  const LastResultFn last = PluginLastResult();
  HostPort port(5);
  zkmsim::PhoneConfig config = PhoneFor(5, Transport::Bridge, SamplePackagePath());
  config.faults.wrongChip = true;
  PhoneSimulator phone(config);
  phone.Start(1);
  const PhoneRun run = port.RunPhone();
  EXPECT_EQ(run.connect, 1);
  EXPECT_EQ(run.download, 0);
  EXPECT_EQ(last(5), DA_WRONG_CHIP);
}

// The row and detail of each outcome: none before a run, the row the library
// raised with a line naming the exchange after a failure, PORT_OK and no
// detail after a success; a short buffer gets the start of the line and the
// full length.
TEST(LastResult, NamesTheRowItRaisedAndTheExchangeThatFailed) {
  SetUpHost(SamplePackagePath(), ZKM_MODE_BRIDGE);
  const LastResultNameFn name = PluginLastResultName();
  const LastResultDetailFn detail = PluginLastResultDetail();
  char text[256] = "x";
  for (int index : {0, 17, -1, INT_MAX}) {
    EXPECT_STREQ(name(index), "") << index;
    EXPECT_EQ(detail(index, text, sizeof text), -1) << index;
  }
  HostPort port(6);
  EXPECT_STREQ(name(6), "");
  EXPECT_EQ(detail(6, text, sizeof text), -1) << "nothing has run";

  zkmsim::PhoneConfig worn = PhoneFor(6, Transport::Bridge, SamplePackagePath());
  worn.faults.seed = 7;
  worn.faults.refuseProbability = 1.0;
  {
    PhoneSimulator phone(worn);
    phone.Start(1);
    EXPECT_EQ(port.RunPhone().download, 0);
  }
  EXPECT_STREQ(name(6), "FS_OUT_OF_RESERVE");
  const int length = detail(6, text, sizeof text);
  EXPECT_EQ(length, static_cast<int>(std::string(text).size()));
  EXPECT_NE(std::string(text).find("FS image"), std::string::npos) << text;
  EXPECT_NE(std::string(text).find("no free reserve block"), std::string::npos) << text;
  char shortText[6] = {};
  EXPECT_EQ(detail(6, shortText, sizeof shortText), length);
  EXPECT_EQ(std::string(shortText), std::string(text).substr(0, 5));
  EXPECT_EQ(detail(6, nullptr, 16), -1);
  EXPECT_EQ(detail(6, text, 0), -1);

  // A wrong chip: the connection's own row, with what came and what was wanted.
  zkmsim::PhoneConfig other = PhoneFor(6, Transport::Bridge, SamplePackagePath());
  other.faults.wrongChip = true;
  {
    PhoneSimulator phone(other);
    phone.Start(1);
    EXPECT_EQ(port.RunPhone().download, 0);
  }
  EXPECT_STREQ(name(6), "DA_WRONG_CHIP");
  EXPECT_EQ(LastDetail(6), "DA connect, chip type: chip type 0x86, wanted 0x85");

  PhoneSimulator good(PhoneFor(6, Transport::Bridge, SamplePackagePath()));
  good.Start(1);
  EXPECT_EQ(port.RunPhone().download, 1);
  EXPECT_STREQ(name(6), "PORT_OK");
  EXPECT_EQ(detail(6, text, sizeof text), 0);
  EXPECT_STREQ(text, "");
}

// Every trace line goes to the host's callback with the port index of the job
// that wrote it, none to standard output; without the callback, standard
// output again.
TEST(TraceCallback, EveryLineReachesTheHostWithItsPort) {
  SetUpHost(SamplePackagePath(), ZKM_MODE_BRIDGE);
  struct Lines {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;
  } got;
  const ZkmTraceProc proc = [](void* context, int portIndex, const char* line) {
    auto* lines = static_cast<Lines*>(context);
    std::lock_guard<std::mutex> lock(lines->mutex);
    lines->lines.emplace_back(portIndex, line);
  };
  ASSERT_EQ(PluginSetTraceCallback()(proc, &got), 1);
  {
    HostPort a(7), b(8);
    PhoneSimulator phoneA(PhoneFor(7, Transport::Bridge, SamplePackagePath()));
    PhoneSimulator phoneB(PhoneFor(8, Transport::Bridge, SamplePackagePath()));
    phoneA.Start(1);
    phoneB.Start(1);
    auto runA = std::async(std::launch::async, [&] { return a.RunPhone(); });
    const PhoneRun runB = b.RunPhone();
    EXPECT_EQ(runA.get().download, 1);
    EXPECT_EQ(runB.download, 1);
  }
  ASSERT_EQ(PluginSetTraceCallback()(nullptr, nullptr), 1);
  std::unique_lock<std::mutex> lock(got.mutex);
  std::map<int, std::vector<std::string>> byPort;
  for (const auto& [index, line] : got.lines) byPort[index].push_back(line);
  for (int index : {7, 8}) {
    const std::vector<std::string>& lines = byPort[index];
    SCOPED_TRACE("port index " + std::to_string(index));
    ASSERT_FALSE(lines.empty());
    for (const char* want :
         {"Connecting to BootROM...\n", "Sending DA2...\n", "Connecting to DA...\n", "Enable Watch Dog...\n"})
      EXPECT_EQ(std::count(lines.begin(), lines.end(), want), 1) << want;
  }
  for (const auto& [index, lines] : byPort) EXPECT_TRUE(index == 7 || index == 8) << index << ": " << lines.front();
  const size_t seen = got.lines.size();
  lock.unlock();
  {
    HostPort idle(9);
    EXPECT_EQ(idle.Download(), 0);  // traces "Connecting to DA...\n", to standard output now
  }
  lock.lock();
  EXPECT_EQ(got.lines.size(), seen) << "a removed callback is called no more";
}

TEST(DescribeResult, EveryCodeHasItsStepAndUnknownCodesNameTheirNumber) {
  Plugin();
  const DescribeResultFn describe = PluginDescribeResult();
  EXPECT_NE(std::string(describe(3055)).find("FS image"), std::string::npos) << describe(3055);
  EXPECT_NE(std::string(describe(3055)).find("reserved blocks"), std::string::npos) << describe(3055);
  // A number several steps use names each of them.
  const std::string shared = describe(4008);
  for (const char* step : {"NOR image download", "bootloader", "NFB images", "block write", "FS image"})
    EXPECT_NE(shared.find(step), std::string::npos) << step << " in: " << shared;
  // The same static text every time, from any thread.
  EXPECT_EQ(describe(4004), describe(4004));
  for (int code : {123456, -7, INT_MIN, INT_MAX, 4059}) {
    const char* text = describe(code);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text).find("unknown"), std::string::npos) << text;
    EXPECT_NE(std::string(text).find(std::to_string(code)), std::string::npos) << text;
  }
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const int code = (i % 2 == 0) ? 3044 : 900000 + t;
        const std::string text = describe(code);
        if (text.find(i % 2 == 0 ? "refused a NAND block" : std::to_string(900000 + t)) == std::string::npos) ++wrong;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace e2e
