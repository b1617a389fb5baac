// Sample packages through the reader and through `zkm-pkg info`.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "package/catalogue.h"
#include "package/fs_split.h"
#include "package/package_reader.h"
#include "package_fixture.h"
#include "tools/zkm-pkg/sample_package.h"

namespace {

// An exitCode of -1 means that the tool could not be started or did not end by a normal exit, so
// it matches none of the expected codes.
struct RunResult {
  int exitCode = -1;
  std::string out;
};

RunResult RunTool(const std::string& args) {
  // The command goes through the shell, so args is split at blanks and paths in it must need no
  // quoting. Standard error is dropped to keep out down to what the tool prints as its result,
  // which the JSON test parses whole.
  const std::string command = std::string(ZKM_PKG_TOOL) + " " + args + " 2>/dev/null";
  RunResult r;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return r;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) r.out.append(buffer, n);
  // The pipe is read to its end before it is closed; closing early could kill a tool that is still
  // writing and change its exit status.
  const int status = pclose(pipe);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

zkmpkg::SampleOptions Options(uint32_t page, bool rawFs) {
  // Any page size other than 2048 selects the small-page sample.
  zkmpkg::SampleOptions o = page == 2048 ? zkmpkg::LargePageSample() : zkmpkg::SmallPageSample();
  o.rawFs = rawFs;
  o.blocksPerRegion = 5;
  o.imageKiB = 3;
  o.pools = 3;
  o.seed = 7;
  return o;
}

}  // namespace

class SampleRoundTrip : public ::testing::TestWithParam<std::tuple<uint32_t, bool>> {};

TEST_P(SampleRoundTrip, ReaderYieldsTheSampleImagesAndSlotsMatchInfo) {
  const auto [page, rawFs] = GetParam();
  const zkmpkg::SampleOptions options = Options(page, rawFs);
  // The process id keeps test processes that run at the same time off each other's file.
  const std::string path = "/tmp/zkm-pkg-roundtrip-" + std::to_string(getpid()) + ".bin";
  std::string why;
  ASSERT_TRUE(zkmpkg::WriteSamplePackage(path, options, &why)) << why;
  // The sample is built a second time from the same options and not read back from the file. This
  // relies on equal options giving equal bytes, which SameOptionsSameBytesAndSeedChangesContent
  // checks.
  const zkmpkg::SamplePackage sample = zkmpkg::BuildSamplePackage(options);

  std::vector<ImageRecord> catalogue;
  PackageDiagnostics d;
  ASSERT_TRUE(ReadPackage(path, catalogue, &d)) << d.error;
  ASSERT_EQ(catalogue.size(), sample.images.size());
  for (size_t k = 0; k < catalogue.size(); ++k) {
    EXPECT_EQ(catalogue[k].type, sample.images[k].type) << k;
    // EXPECT_TRUE on the comparison, unlike EXPECT_EQ, does not print whole images on failure.
    EXPECT_TRUE(catalogue[k].data == sample.images[k].data) << "record " << k;
  }

  ASSERT_TRUE(
      LoadImageCatalogue(path, &bootloaderImage1, &bootloaderImage2, &nfbImage1, &nfbImage2, &nfbImage3, fsImages));
  EXPECT_TRUE(DownloadSlotsReady(2));
  const RunResult info = RunTool("info --json " + path);
  ASSERT_EQ(info.exitCode, 0);
  const auto j = nlohmann::json::parse(info.out);
  // The order must match the slots array in the JSON, since the loop pairs them by index: two
  // bootloaders, three NFB images, two FS images.
  const ImageSlot* slots[] = {&bootloaderImage1, &bootloaderImage2, &nfbImage1,  &nfbImage2,
                              &nfbImage3,        &fsImages[0],      &fsImages[1]};
  ASSERT_EQ(j["slots"].size(), 7u);
  for (size_t s = 0; s < 7; ++s) {
    const auto& reported = j["slots"][s];
    EXPECT_EQ(reported["length"].get<uint32_t>(), slots[s]->length) << reported["slot"];
    EXPECT_EQ(std::stoul(reported["address"].get<std::string>(), nullptr, 16), slots[s]->address);
    // A slot points into the data of its catalogue record and holds no copy, so the record named
    // by the tool must be the very buffer the slot refers to.
    EXPECT_EQ(imageCatalogue[reported["record"].get<size_t>()].data.data(), slots[s]->data);
  }
  EXPECT_EQ(fsImages[1].address, 0x06400000u);
  // The region-list image splits as planned; the raw one is not split.
  const auto& fs = j["fsImages"];
  // Both variants end in two FS slots. With rawFs there is one region-list image of one region
  // plus the raw image; without it, a single image with two regions that splits into two.
  ASSERT_EQ(fs.size(), rawFs ? 2u : 1u);
  EXPECT_TRUE(fs[0]["regionList"].get<bool>());
  EXPECT_EQ(fs[0]["regions"].size(), rawFs ? 1u : 2u);
  EXPECT_EQ(fs[0]["regions"][0]["dataBlocks"].get<uint32_t>(), 5u);
  if (rawFs) {
    EXPECT_FALSE(fs[1]["regionList"].get<bool>());
  }
  // Bootloader headers as the tool reports them: field 36 and the type-1 sub-header third in the chain.
  EXPECT_EQ(j["images"][0]["header"]["field36"], "0xFFFFFFFF");
  EXPECT_EQ(j["images"][0]["header"]["subHeaders"][2]["type"], "0x0001");
  EXPECT_EQ(j["images"][2]["header"]["subHeaders"][1]["type"], "0x020E");
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Geometries, SampleRoundTrip,
                         ::testing::Combine(::testing::Values(512u, 2048u), ::testing::Bool()));

// The seed may change content but not layout, hence equal sizes with different bytes.
TEST(SamplePackage, SameOptionsSameBytesAndSeedChangesContent) {
  const auto a = zkmpkg::BuildSamplePackage(Options(512, false));
  const auto b = zkmpkg::BuildSamplePackage(Options(512, false));
  EXPECT_TRUE(a.bytes == b.bytes);
  zkmpkg::SampleOptions other = Options(512, false);
  other.seed = 8;
  const auto c = zkmpkg::BuildSamplePackage(other);
  EXPECT_EQ(a.bytes.size(), c.bytes.size());
  EXPECT_FALSE(a.bytes == c.bytes);
}

TEST(SamplePackage, BuiltFsImagesAreWritable) {
  // What the FS writer relies on in every image the sample yields.
  for (uint32_t page : {512u, 2048u}) {
    const zkmpkg::SampleOptions o = Options(page, false);
    const auto sample = zkmpkg::BuildSamplePackage(o);
    const NandGeometry g = ComputeNandGeometry(o.pageSize, o.blockKiB);
    // Records 0 to 4 are the two bootloaders and the three NFB images; FS images start at 5.
    for (size_t k = 5; k < sample.images.size(); ++k) {
      const auto& img = sample.images[k].data;
      const uint32_t tableBlock = pkgtest::Get32(img.data());
      const uint32_t n = pkgtest::Get32(img.data() + 12);
      const uint32_t counterEnd = pkgtest::Get32(img.data() + 28);
      // A split image is tableBlock header blocks, one table block and n data blocks. With
      // tableBlock 1 and n 5 that is 7 blocks, or 7 * 16896 = 118272 bytes for small pages.
      ASSERT_EQ(img.size(), size_t{tableBlock + 1 + n} * g.imageBlockBytes);
      EXPECT_GE(counterEnd, 16u);
      EXPECT_LE(counterEnd, g.blockDataBytes);
      const std::span<const uint8_t> table(img.data() + size_t{tableBlock} * g.imageBlockBytes, g.imageBlockBytes);
      const uint8_t* record = LocateTableRecord(g, table);
      ASSERT_NE(record, nullptr);
      // The record is the last 512 data bytes of the last page: offset 31 * 528 = 16368 for small
      // pages, 63 * 2112 + 1536 = 134592 for large ones.
      EXPECT_EQ(record,
                table.data() + (g.blockDataBytes / g.pageSize - 1) * (g.pageSize + g.spareSize) + g.pageSize - 512);
      EXPECT_EQ(record[460], 5);
      EXPECT_EQ(record[461], 2);
      EXPECT_EQ(record[462], 0);
      // Data blocks: some with at most three used pages, some with more.
      bool few = false, many = false;
      for (uint32_t d = 0; d < n; ++d) {
        const uint8_t* block = img.data() + size_t{tableBlock + 1 + d} * g.imageBlockBytes;
        uint32_t used = 0;
        for (uint32_t p = 0; p < g.blockDataBytes / g.pageSize; ++p) {
          const uint8_t* spare = block + p * (g.pageSize + g.spareSize) + g.pageSize;
          // Erased NAND reads as 0xFF, so one other byte in the spare marks the page as used.
          used += std::any_of(spare, spare + g.spareSize, [](uint8_t b) { return b != 0xFF; });
        }
        // A block with no used page counts for neither side: 3 used pages set few, 4 set many, and
        // one image must contain both kinds.
        few |= used >= 1 && used <= 3;
        many |= used > 3;
      }
      EXPECT_TRUE(few && many);
    }
  }
}

TEST(PackageTool, ExitCodes) {
  const std::string dir = "/tmp/zkm-pkg-tool-" + std::to_string(getpid());
  // This has to run first, because the info cases below read the file it makes.
  ASSERT_EQ(RunTool("make-sample " + dir + "-ok.bin --blocks 2 --image-kib 1").exitCode, 0);
  pkgtest::Bytes bad(100, 0xFF);
  const std::string badPath = pkgtest::WriteTemp(bad, "tool-bad.bin");
  struct Case {
    std::string args;
    int code;
  };
  // Code 0 is success, 1 a file that was read but is no valid package, 2 a usage or set-up error.
  // The cases run in order, and the files -2.bin and -r.bin made here are read again after the
  // loop.
  const Case cases[] = {
      {"--help", 0},
      {"info " + dir + "-ok.bin", 0},
      {"info --json " + dir + "-ok.bin", 0},
      {"make-sample " + dir + "-2.bin --geometry 2048 --raw-fs --pools 8 --reserve 0 --seed 3", 0},
      {"make-sample " + dir + "-r.bin --remap", 0},
      {"make-sample " + dir + "-x.bin --remap --reserve 3", 2},  // pool 1 left with its remap target only
      {"", 2},
      {"frobnicate", 2},
      {"info", 2},
      {"make-sample " + dir + "-x.bin --geometry 1024", 2},
      {"make-sample " + dir + "-x.bin --pools 0", 2},
      {"make-sample " + dir + "-x.bin --blocks -3", 2},
      {"make-sample " + dir + "-x.bin --blocks 100000", 2},
      {"make-sample /nonexistent-dir/x.bin", 2},  // a folder that is not there is a set-up error
      {"info " + badPath, 1},
      {"info " + dir + "-missing.bin", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(RunTool(c.args).exitCode, c.code) << c.args;
  EXPECT_EQ(RunTool("info " + dir + "-2.bin").exitCode, 0);
  EXPECT_EQ(RunTool("info " + dir + "-r.bin").exitCode, 0);
  // The order of the redirections matters: standard error is first joined to the pipe, then
  // standard output alone is discarded. The other way round both would be discarded and fgets
  // would find nothing.
  const std::string command = std::string(ZKM_PKG_TOOL) + " info " + badPath + " 2>&1 >/dev/null";
  std::FILE* pipe = popen(command.c_str(), "r");
  char line[512] = {};
  ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
  pclose(pipe);
  EXPECT_NE(std::string(line).find("entries 0, 1 and 2"), std::string::npos) << line;
  // A file that is not there cannot be opened; it is not a malformed package.
  const std::string missing = std::string(ZKM_PKG_TOOL) + " info " + dir + "-missing.bin 2>&1 >/dev/null";
  pipe = popen(missing.c_str(), "r");
  char missingLine[512] = {};
  ASSERT_NE(std::fgets(missingLine, sizeof missingLine, pipe), nullptr);
  pclose(pipe);
  EXPECT_NE(std::string(missingLine).find(dir + "-missing.bin: no such file"), std::string::npos) << missingLine;
  EXPECT_EQ(std::string(missingLine).find("malformed"), std::string::npos) << missingLine;
  for (const char* suffix : {"-ok.bin", "-2.bin", "-r.bin"}) std::remove((dir + suffix).c_str());
}
