// Parts of the simulated phone that need no peer: the fault draws and its
// own reading of a package.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "sim/faults.h"
#include "sim/package_view.h"
#include "tools/zkm-pkg/sample_package.h"

namespace {

std::vector<int> Draws(const zkmsim::FaultPlan& plan, uint32_t phone) {
  zkmsim::PhoneFaults f(plan, phone, 100000);
  std::vector<int> out{static_cast<int>(f.DropAfterByte())};
  for (int i = 0; i < 200; ++i) out.push_back(f.RefuseBlock(100 + i) * 2 + f.AskAgain());
  return out;
}

TEST(SimFaults, SameSeedSameFaultsPhoneByPhone) {
  zkmsim::FaultPlan plan;
  plan.seed = 42;
  plan.refuseProbability = 0.3;
  plan.resendProbability = 0.3;
  plan.dropProbability = 1.0;
  EXPECT_EQ(Draws(plan, 1), Draws(plan, 1));
  EXPECT_NE(Draws(plan, 1), Draws(plan, 2));
  zkmsim::FaultPlan other = plan;
  other.seed = 43;
  EXPECT_NE(Draws(other, 1), Draws(plan, 1));
  const auto d = Draws(plan, 3);
  EXPECT_GE(d[0], 1);
  EXPECT_LE(d[0], 100000);
}

TEST(SimFaults, FixedPointsAndEveryNthPacket) {
  zkmsim::FaultPlan plan;
  plan.refusedBlocks = {7, 9};
  plan.resendEveryPacket = 3;
  zkmsim::PhoneFaults f(plan, 1, 1000);
  EXPECT_TRUE(f.RefuseBlock(7));
  EXPECT_FALSE(f.RefuseBlock(8));
  EXPECT_TRUE(f.RefuseBlock(7)) << "a listed block is refused every time";
  EXPECT_EQ((std::vector<bool>{f.AskAgain(), f.AskAgain(), f.AskAgain(), f.AskAgain(), f.AskAgain(), f.AskAgain()}),
            (std::vector<bool>{false, false, true, false, false, true}));
  EXPECT_EQ(f.DropAfterByte(), -1);
}

std::string WriteFile(const std::vector<uint8_t>& bytes, const char* name) {
  const std::string path = ::testing::TempDir() + "/" + name + std::to_string(::getpid());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return path;
}

TEST(SimPackageView, SampleSplitsIntoOneViewPerRegion) {
  const auto sample = zkmpkg::BuildSamplePackage(zkmpkg::SmallPageSample());
  const std::string path = WriteFile(sample.bytes, "sim-view-");
  zkmsim::PackageExpectation e;
  std::string error;
  ASSERT_TRUE(zkmsim::LoadPackageExpectation(path, e, error)) << error;
  std::remove(path.c_str());
  // The fixture's catalogue: bootloaders, NFB images, then the FS regions.
  EXPECT_EQ(e.bootloaders[0], sample.images[0].data);
  EXPECT_EQ(e.nfb[2], sample.images[4].data);
  ASSERT_EQ(e.fsImages.size(), 2u);
  for (const auto& v : e.fsImages) {
    EXPECT_TRUE(v.recordTagMatches);
    EXPECT_EQ(v.mapped.size(), 4u);
    EXPECT_EQ(v.reserve.size(), 3u);
    EXPECT_EQ(v.eraseStart, 4u);
    EXPECT_EQ(v.tableData.size(), 32u * 512);
  }
  EXPECT_EQ(e.fsImages[1].mapped[0].block, e.fsImages[0].mapped[0].block + 5) << "region 2 starts 5 blocks on";
  EXPECT_EQ(e.fsImages[0].mapped[1].pool, 1u);
  EXPECT_TRUE(e.layout.known) << "the first NFB image carries a layout record";
}

TEST(SimPackageView, DamagedPackagesAreRejectedWithAReason) {
  const auto sample = zkmpkg::BuildSamplePackage(zkmpkg::SmallPageSample());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"short", std::vector<uint8_t>(sample.bytes.begin(), sample.bytes.begin() + 40)});
  cases.push_back({"truncated", std::vector<uint8_t>(sample.bytes.begin(), sample.bytes.end() - 20000)});
  auto noEnd = std::vector<uint8_t>(16896, 0x00);
  noEnd[0] = 0x00;
  noEnd[1] = 0x02;  // 512-byte pages, block size 0
  cases.push_back({"no blocks", noEnd});
  auto zeros = sample.bytes;
  zeros[0] = zeros[1] = 0;
  cases.push_back({"page size 0", zeros});
  auto rejected = sample.bytes;
  rejected[48 + 16 * 3 + 11] = 6;  // entry 3 gets a rejected type
  cases.push_back({"rejected type", rejected});
  for (const auto& c : cases) {
    const std::string path = WriteFile(c.bytes, "sim-bad-");
    zkmsim::PackageExpectation e;
    std::string error;
    EXPECT_FALSE(zkmsim::LoadPackageExpectation(path, e, error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
    std::remove(path.c_str());
  }
}

}  // namespace
