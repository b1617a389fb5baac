// Phones flashed through the real plug-in: the library's jobs on one side,
// the simulated phone on the other, and the phone's verdict on what it got.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "sim/phone_sim.h"
#include "support/loopback.h"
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

// The sample package a case flashes: two regions of four blocks at 32..35
// and 37..40, the reserve from 41 on, dealt to pools 0 and 1 in turn.
struct Sample {
  uint32_t reserve = 3;
  bool remap = false;         // region 0's block 33 remapped to 42 in the package
  bool zeroCounters = false;  // pool counters 0 (except the remapped pool's)
};

struct Flash {
  const char* name;
  zkmsim::Transport transport;
  zkmsim::Delivery delivery;
  std::vector<uint32_t> refused;
  uint32_t resendEvery;
  uint32_t verifySeed;  // the package the phone checks against
  bool expectGood;
  Sample sample = {};
};

void PrintTo(const Flash& f, std::ostream* os) { *os << f.name; }

std::string PackagePath(uint32_t seed, const Sample& sample) {
  auto options = zkmpkg::SmallPageSample();
  options.seed = seed;
  options.reserveBlocks = sample.reserve;
  options.remapRegion0 = sample.remap;
  options.zeroCounters = sample.zeroCounters;
  const std::string path = ::testing::TempDir() + "/sim-lib-" + std::to_string(::getpid()) + "-" +
                           std::to_string(seed) + "-" + std::to_string(sample.reserve) + (sample.remap ? "r" : "") +
                           (sample.zeroCounters ? "z" : "");
  std::string why;
  EXPECT_TRUE(zkmpkg::WriteSamplePackage(path, options, &why)) << why;
  return path;
}

class ThroughLibrary : public ::testing::TestWithParam<Flash> {};

TEST_P(ThroughLibrary, PhoneVerdictMatchesThePackage) {
  const Flash& f = GetParam();
  // The library reads its package once per process: CTest runs every case
  // in a process of its own; run together, the cases after the first that
  // need another package are skipped.
  static std::string loadedName;
  const std::string sampleName = PackagePath(1, f.sample);
  if (!loadedName.empty() && loadedName != sampleName) GTEST_SKIP() << "needs a process of its own";
  loadedName = sampleName;
  const std::string& package = sampleName;
  ASSERT_EQ(PreviousLoad(package.c_str()), 1);
  ZkmSetPauseScale(0);
  std::string dir;
  zkmsim::PhoneConfig config;
  config.portIndex = kPort;
  config.bridgeHost = zkmtest::TestLoopback();
  ASSERT_EQ(ZkmSetBridgeListenAddress(config.bridgeHost.c_str()), 1);
  config.transport = f.transport;
  config.delivery = f.delivery;
  config.replugDelayMs = 1200;  // past the listener's 1-second accept wait
  config.faults.refusedBlocks = f.refused;
  config.faults.resendEveryPacket = f.resendEvery;
  config.packagePath = f.verifySeed == 1 ? package : PackagePath(f.verifySeed, f.sample);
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

// Reserve 3: 41 (pool 0), 42 (pool 1), 43 (pool 0); reserve 4 adds 44 (pool
// 1), reserve 6 adds 44..46. The table block goes to pool 0's last free block.
using zkmsim::Delivery;
using zkmsim::Transport;
INSTANTIATE_TEST_SUITE_P(
    Flash, ThroughLibrary,
    ::testing::Values(
        Flash{"BridgeEager", Transport::Bridge, Delivery::Eager, {}, 0, 1, true},
        // 33 goes to 42, 38 to 44; the table block's target 45 is refused in
        // both images and the table goes to 43.
        Flash{"BridgeOnRequestWithFaults", Transport::Bridge, Delivery::OnRequest, {33, 38, 45}, 3, 1, true, {6}},
        // A refused block in region 0 (pool 0, to 41): the last table still names it.
        Flash{"Serial", Transport::Serial, Delivery::Eager, {34}, 0, 1, true},
        // The package's own remap of 33 to 42 survives the second image.
        Flash{"PackageRemapInRegion0", Transport::Bridge, Delivery::Eager, {}, 0, 1, true, {6, true}},
        Flash{"PackageRemapAndRefusalsInBothRegions",
              Transport::Bridge,
              Delivery::Eager,
              {34, 38},
              0,
              1,
              true,
              {6, true}},
        // Pool 1 dealt 42 and 44: the second replacement is 44, not the
        // counter's 43, where the table block goes.
        Flash{"TwoRefusalsInOnePool", Transport::Bridge, Delivery::Eager, {38, 40}, 0, 1, true, {4}},
        // No counter for pool 1: the replacement still records 42.
        Flash{"RefusalInPoolWithoutCounter", Transport::Bridge, Delivery::Eager, {38}, 0, 1, true, {3, false, true}},
        // 34 goes to 41 in region 0; the table's 45 is refused, the table goes to 43.
        Flash{"RefusedTableTargetAfterAReplacement", Transport::Bridge, Delivery::Eager, {34, 45}, 0, 1, true, {6}},
        Flash{"OtherPackageIsCaught", Transport::Bridge, Delivery::Eager, {}, 0, 2, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
