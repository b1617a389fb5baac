// The two diagnostic exports through the real library, loaded as the host
// loads it: the last result of every port before, during and after downloads
// against the simulated phone, and the texts of the result codes.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <string>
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
        if (text.find(i % 2 == 0 ? "refused a NAND block" : std::to_string(900000 + t)) == std::string::npos)
          ++wrong;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace e2e
