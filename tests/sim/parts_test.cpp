// Parts of the simulated phone that need no peer: the fault draws, its own
// reading of a package and its read-back verdict on a flash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>

#include "sim/faults.h"
#include "sim/package_view.h"
#include "tools/zkm-pkg/sample_package.h"

namespace {

// Packs one phone's draws into a vector that can be compared whole: the drop point first, then one
// number for each of the blocks 100 to 299. A refusal counts 2 and a packet asked for again counts
// 1, so a step with both gives 3.
std::vector<int> Draws(const zkmsim::FaultPlan& plan, uint32_t phone) {
  zkmsim::PhoneFaults f(plan, phone, 100000);
  std::vector<int> out{static_cast<int>(f.DropAfterByte())};
  for (int i = 0; i < 200; ++i) out.push_back(f.RefuseBlock(100 + i) * 2 + f.AskAgain());
  return out;
}

// With a drop probability of 1.0 a drop point is certain to be drawn, so its range can be checked
// at the end: from 1 up to the 100000 that Draws passes as the limit.
TEST(SimFaults, SameSeedSameFaultsPhoneByPhone) {
  zkmsim::FaultPlan plan;
  plan.seed = 42;
  plan.refuseProbability = 0.3;
  plan.resendProbability = 0.3;
  plan.dropProbability = 1.0;
  // The two calls build separate PhoneFaults, so equal results mean that the draws depend on the
  // plan and the phone number alone.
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
  // A braced list is evaluated left to right, so the six calls happen in the order written; calls
  // 3 and 6 are the ones that ask again.
  EXPECT_EQ((std::vector<bool>{f.AskAgain(), f.AskAgain(), f.AskAgain(), f.AskAgain(), f.AskAgain(), f.AskAgain()}),
            (std::vector<bool>{false, false, true, false, false, true}));
  // The plan sets no drop, and -1 is how that is told apart from a byte count.
  EXPECT_EQ(f.DropAfterByte(), -1);
}

// The process id keeps test processes running side by side off each other's files. The temporary
// stream closes at the end of its statement, so the bytes are written out before the path is
// returned. The caller removes the file.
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
    // Page data only, without the spare bytes, which the view keeps apart in tableSpare;
    // ProgramTable joins the two again.
    EXPECT_EQ(v.tableData.size(), 32u * 512);
  }
  EXPECT_EQ(e.fsImages[1].mapped[0].block, e.fsImages[0].mapped[0].block + 5) << "region 2 starts 5 blocks on";
  // Blocks are dealt to the pools in turn, so the region's second block, 33, belongs to pool 1.
  // The remap cases further down rely on this.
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
  // The entries start at byte 48 and take 16 bytes each, so this is byte 11 of entry 3, at offset
  // 107.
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

// The read-back verdict on flashes laid out by hand from the phone's own
// reading of the sample: regions at 32..35 and 37..40, reserve 41 (pool 0),
// 42 (pool 1), 43 (pool 0).
class SimVerdict : public ::testing::Test {
 public:
  void SetUp() override {
    const std::string path = WriteFile(zkmpkg::BuildSamplePackage(zkmpkg::SmallPageSample()).bytes, "sim-verdict-");
    std::string error;
    ASSERT_TRUE(zkmsim::LoadPackageExpectation(path, e, error)) << error;
    std::remove(path.c_str());
    // The helpers index both regions without checking; a fatal failure here keeps the test body
    // from running.
    ASSERT_EQ(e.fsImages.size(), 2u);
  }

  // Programs one block from raw pages (data then spare), leaving blank pages out.
  void Program(uint32_t block, const uint8_t* raw) {
    // Region 0's page geometry serves for the blocks of both regions, so the two must share it.
    const zkmsim::FsView& v = e.fsImages[0];
    zkmsim::ProgramCommand c;
    c.block = block;
    c.pageSize = v.pageSize;
    c.spareSize = v.spareSize;
    c.pagesPerBlock = v.pagesPerBlock;
    for (uint32_t p = 0; p < v.pagesPerBlock; ++p) {
      // Raw pages lie data then spare, back to back: with 512 and 16 bytes, page 2 starts at byte
      // 1056.
      const uint8_t* page = raw + size_t(p) * (v.pageSize + v.spareSize);
      const uint8_t* spare = page + v.pageSize;
      // The spare alone decides whether a page is blank; data under an all-0xFF spare would be
      // left out too.
      if (std::all_of(spare, spare + v.spareSize, [](uint8_t b) { return b == 0xFF; })) continue;
      c.pages[p] = {zkmsim::Bytes(page, spare), zkmsim::Bytes(spare, spare + v.spareSize)};
    }
    nand.Program(c);
  }
  void ProgramTable(uint32_t block, const zkmsim::Bytes& tableData) {
    const zkmsim::FsView& v = e.fsImages[0];
    zkmsim::Bytes raw;
    for (uint32_t p = 0; p < v.pagesPerBlock; ++p) {
      // Interleaves the table's data with the package's own spare bytes, page by page, into the
      // raw form Program takes. A changed table therefore keeps its original spare.
      raw.insert(raw.end(), tableData.begin() + p * v.pageSize, tableData.begin() + (p + 1) * v.pageSize);
      raw.insert(raw.end(), v.tableSpare.begin() + p * v.spareSize, v.tableSpare.begin() + (p + 1) * v.spareSize);
    }
    Program(block, raw.data());
  }
  // A good flash: every data block at its block, the table block at 43.
  void ProgramGoodFlash() {
    // mapped and dataBlocks run in parallel: entry d of one says where entry d of the other goes.
    for (const auto& v : e.fsImages)
      for (size_t d = 0; d < v.mapped.size(); ++d) Program(v.mapped[d].block, v.dataBlocks[d].data());
    ProgramTable(43, e.fsImages[0].tableData);
  }
  // Region 0's data block 1 moved to `target`, the table rewritten with its
  // remap word (and pool 1's counter, unless 0).
  void RemapBlock33(uint16_t target, uint16_t counter1) {
    // A copy, because e is also what VerifyDownload judges against and has to stay as the package
    // has it.
    zkmsim::Bytes table = e.fsImages[0].tableData;
    // The table holds one little-endian 16-bit word per block number, so block 33's word is at
    // byte 66.
    zkmsim::PutLe16(&table[2 * 33], target);
    // The counters are 16-bit words in the 16 bytes that end at counterEnd; pool 1's is the
    // second, hence the 2.
    if (counter1 != 0) zkmsim::PutLe16(&table[e.fsImages[0].counterEnd - 16 + 2], counter1);
    // ProgramGoodFlash has already written a table to 43, and programming over it without an erase
    // would not leave the new one. Addresses count data bytes, 16384 a block.
    nand.Erase({43 * 16384, 16384});
    ProgramTable(43, table);
    // Block 33 keeps its old copy; only the table's word sends the reader to the target.
    Program(target, e.fsImages[0].dataBlocks[1].data());
  }
  std::string FsProblems() {
    std::vector<std::string> problems;
    zkmsim::VerifyDownload(e, nand, problems);
    std::string fs;
    // Only the FS regions are programmed here, so the verdict is narrowed to problems whose text
    // begins with "FS entry".
    for (const auto& p : problems)
      if (p.rfind("FS entry", 0) == 0) fs += p + "\n";
    return fs;
  }

  zkmsim::PackageExpectation e;
  zkmsim::NandModel nand;
};

TEST_F(SimVerdict, JudgesWhatTheFirmwareReadsBack) {
  struct Case {
    const char* name;
    std::function<void(SimVerdict&)> damage;  // after a good flash
    const char* problem;                      // "" = good
  };
  // Expected texts are fragments of the report. In the last two cases 42 is in the right pool, but
  // the package's own counter for pool 1 does not reach it; a counter of 43, one past the target,
  // does.
  const Case cases[] = {
      {"good", [](SimVerdict&) {}, ""},
      {"stale second table", [](SimVerdict& t) { t.ProgramTable(41, t.e.fsImages[0].tableData); },
       "2 table blocks in its reserve (blocks 41, 43): a stale one"},
      {"no table",
       [](SimVerdict& t) {
         t.nand.Erase({43 * 16384, 16384});
       },
       "no readable table block"},
      {"refused data block",
       [](SimVerdict& t) {
         // A refused command carries no pages and marks the block bad. 38 is the second block of
         // the region at 37..40, hence data block 1 in the report.
         zkmsim::ProgramCommand refused;
         refused.block = 38;
         refused.refused = true;
         t.nand.Program(refused);
       },
       "data block 1 (block 38, read from block 38): block 38 is bad"},
      {"erased data block",
       [](SimVerdict& t) {
         t.nand.Erase({33 * 16384, 16384});
       },
       "data block 1 (block 33, read from block 33): page 0 differs from the package"},
      {"programmed twice", [](SimVerdict& t) { t.Program(34, t.e.fsImages[1].dataBlocks[2].data()); },
       "(block 34, read from block 34): page"},
      {"remapped into another pool", [](SimVerdict& t) { t.RemapBlock33(41, 0); },
       "(block 33, read from block 41): remapped to a block that is not a reserve block of pool 1"},
      {"remap its counter does not cover", [](SimVerdict& t) { t.RemapBlock33(42, 0); }, "counter does not cover"},
      {"remapped and there", [](SimVerdict& t) { t.RemapBlock33(42, 43); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty flash, or the blocks programmed by the case before would be
    // programmed a second time.
    nand = zkmsim::NandModel{};
    ProgramGoodFlash();
    c.damage(*this);
    const std::string problems = FsProblems();
    // An empty fragment is found in every string, so the good cases need an exact comparison to
    // fail on an unexpected problem.
    if (*c.problem == '\0')
      EXPECT_EQ(problems, "");
    else
      EXPECT_NE(problems.find(c.problem), std::string::npos) << problems;
  }
}

}  // namespace
