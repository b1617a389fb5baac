// Phones flashed through the real plug-in: the library's jobs on one side,
// the simulated phone on the other, and the phone's verdict on what it got.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "sim/phone_sim.h"
#include "tools/zkm-pkg/sample_package.h"
#include "zkm410.h"

namespace {

constexpr int kPort = 14;

class Host : public CHostCallback {
 public:
  int OnStatus(int code, int, const char* text) override {
    std::lock_guard<std::mutex> lock(mutex);
    last = std::to_string(code) + " " + (text ? text : "");
    return 1;
  }
  int OnStatusEx(int code, int percent, const char* text) override { return OnStatus(code, percent, text); }
  std::mutex mutex;
  std::string last;
};

struct Flash {
  const char* name;
  zkmsim::Transport transport;
  zkmsim::Delivery delivery;
  std::vector<uint32_t> refused;
  uint32_t resendEvery;
  uint32_t verifySeed;  // the package the phone checks against
  bool expectGood;
};

void PrintTo(const Flash& f, std::ostream* os) { *os << f.name; }

// The library reads its package once per process; every case builds the same one.
std::string PackagePath(uint32_t seed) {
  auto options = zkmpkg::SmallPageSample();
  options.seed = seed;
  const std::string path = ::testing::TempDir() + "/sim-lib-" + std::to_string(::getpid()) + "-" + std::to_string(seed);
  std::string why;
  EXPECT_TRUE(zkmpkg::WriteSamplePackage(path, options, &why)) << why;
  return path;
}

class ThroughLibrary : public ::testing::TestWithParam<Flash> {};

TEST_P(ThroughLibrary, PhoneVerdictMatchesThePackage) {
  const Flash& f = GetParam();
  const std::string package = PackagePath(1);
  ASSERT_EQ(PreviousLoad(package.c_str()), 1);
  ZkmSetPauseScale(0);
  std::string dir;
  zkmsim::PhoneConfig config;
  config.portIndex = kPort;
  config.transport = f.transport;
  config.delivery = f.delivery;
  config.replugDelayMs = 1200;  // past the listener's 1-second accept wait
  config.faults.refusedBlocks = f.refused;
  config.faults.resendEveryPacket = f.resendEvery;
  config.packagePath = f.verifySeed == 1 ? package : PackagePath(f.verifySeed);
  if (f.transport == zkmsim::Transport::Serial) {
    char tmpl[] = "/tmp/zkm-simlib-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    config.serialPattern = dir + "/ttyCOM%u";
    ASSERT_EQ(ZkmSetSerialDevicePattern(config.serialPattern.c_str()), 1);
    SetParameter(1, ZKM_MODE_SERIAL);
  } else {
    SetParameter(1, ZKM_MODE_BRIDGE);
  }

  Host host;
  CInterfaceTemplate* job = nullptr;
  ASSERT_EQ(NewDll(&host, &job, kPort), 1);
  ASSERT_EQ(job->Initialize(0), 1);
  zkmsim::PhoneSimulator sim(config);
  sim.Start(1);
  EXPECT_EQ(job->Connect(), 1);
  const int downloaded = job->Download();
  zkmsim::PhoneVerdict v;
  ASSERT_TRUE(sim.WaitVerdict(v, 10000));
  DeleteDll(&job);

  std::string problems;
  for (const auto& p : v.problems) problems += p + "\n";
  EXPECT_TRUE(v.downloadCompleted) << problems;
  EXPECT_EQ(downloaded, 1) << host.last;
  EXPECT_EQ(v.good, f.expectGood) << problems;
  if (!f.expectGood) {
    EXPECT_NE(problems.find("differs from the package"), std::string::npos) << problems;
  }
  if (!dir.empty()) std::filesystem::remove_all(dir);
  std::filesystem::remove(package);
  if (f.verifySeed != 1) std::filesystem::remove(config.packagePath);
}

// Sample package: FS regions at blocks 32..35 and 37..40, reserve 41..43
// (pools 0, 1, 0): 33 and 38 go to 42, the table block from 43 to 41.
INSTANTIATE_TEST_SUITE_P(
    Flash, ThroughLibrary,
    ::testing::Values(Flash{"BridgeEager", zkmsim::Transport::Bridge, zkmsim::Delivery::Eager, {}, 0, 1, true},
                      Flash{"BridgeOnRequestWithFaults", zkmsim::Transport::Bridge, zkmsim::Delivery::OnRequest,
                            {33, 38, 43}, 3, 1, true},
                      Flash{"Serial", zkmsim::Transport::Serial, zkmsim::Delivery::Eager, {34}, 0, 1, true},
                      Flash{"OtherPackageIsCaught", zkmsim::Transport::Bridge, zkmsim::Delivery::Eager, {}, 0, 2,
                            false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
