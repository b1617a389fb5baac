// `zkm-pkg info`'s description against the library's own reader: the same
// verdict, reason and records for every package (the fuzz corpus, samples,
// hostile and incomplete ones), the download's refusal of a package it
// cannot flash said before any phone, little memory for any file however
// large it claims to be, and the program itself on a sparse file of several
// GB under an address-space limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "heap_peak.h"
#include "package/catalogue.h"
#include "package/package_reader.h"
#include "package_fixture.h"
#include "tools/zkm-pkg/describe.h"
#include "tools/zkm-pkg/sample_package.h"

using pkgtest::Bytes;
using pkgtest::FlatImage;
using pkgtest::FsImageParams;
using pkgtest::PackageBuilder;

namespace {

Bytes Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What the library makes of the file: its reader's verdict and records, and
// whether its download would start (the slots filled as the engine fills
// them, then the engine's own check for its two FS images).
struct LibraryView {
  bool accepted = false;
  std::string error;
  std::vector<ImageRecord> catalogue;
  std::vector<RecordOrigin> origins;
  bool downloadStarts = false;
};

LibraryView Library(const std::string& path) {
  LibraryView v;
  PackageDiagnostics d;
  v.accepted = ReadPackage(path, v.catalogue, &d);
  v.error = d.error;
  v.origins = d.origins;
  bootloaderImage1 = bootloaderImage2 = nfbImage1 = nfbImage2 = nfbImage3 = ImageSlot{};
  for (ImageSlot& slot : fsImages) slot = ImageSlot{};
  const bool loaded =
      LoadImageCatalogue(path, &bootloaderImage1, &bootloaderImage2, &nfbImage1, &nfbImage2, &nfbImage3, fsImages);
  v.downloadStarts = loaded && DownloadSlotsReady(2);
  return v;
}

void ExpectSameAsLibrary(const std::string& path, const std::string& what) {
  const LibraryView library = Library(path);
  zkmpkg::PackageDescription d;
  std::string why;
  const zkmpkg::Verdict verdict = zkmpkg::DescribePackage(path, d, why);
  ASSERT_NE(verdict, zkmpkg::Verdict::kUnreadable) << what << ": " << why;
  ASSERT_EQ(verdict == zkmpkg::Verdict::kDescribed, library.accepted) << what << ": " << why << " / " << library.error;
  if (!library.accepted) {
    EXPECT_EQ(why, library.error) << what;
    return;
  }
  ASSERT_EQ(d.records.size(), library.catalogue.size()) << what;
  for (size_t k = 0; k < d.records.size(); ++k) {
    EXPECT_EQ(d.records[k].type, library.catalogue[k].type) << what << " record " << k;
    EXPECT_EQ(d.records[k].length, library.catalogue[k].data.size()) << what << " record " << k;
    EXPECT_EQ(d.records[k].entry, library.origins[k].entry) << what << " record " << k;
    EXPECT_EQ(d.records[k].region, library.origins[k].region) << what << " record " << k;
  }
  EXPECT_EQ(d.downloadProblem.empty(), library.downloadStarts) << what << ": " << d.downloadProblem;
}

Bytes Sample(bool rawFs) {
  zkmpkg::SampleOptions o = zkmpkg::SmallPageSample();
  o.rawFs = rawFs;
  return zkmpkg::BuildSamplePackage(o).bytes;
}

// A package with `count` FS images without region list.
Bytes RawFsImages(int count) {
  FsImageParams raw;
  raw.tag = {5, 2, 1};
  PackageBuilder b;
  b.Nfbs();
  for (int i = 0; i < count; ++i) b.Raw(10, raw.Build());
  return b.Finish();
}

// The sample with the type byte of entry `entry` changed.
Bytes Retyped(Bytes package, size_t entry, uint8_t type) {
  package[48 + 16 * entry + 11] = type;
  return package;
}

}  // namespace

TEST(PackageDescription, AgreesWithTheLibraryOnEveryPackage) {
  std::vector<std::pair<std::string, Bytes>> packages = {
      {"sample", Sample(false)},
      {"sample with a raw FS image", Sample(true)},
      {"large sample", zkmpkg::BuildSamplePackage(zkmpkg::LargePageSample()).bytes},
      {"one FS image (the raw one ignored)", Retyped(Sample(true), 7, 9)},
      {"no NFB image of type 5", Retyped(Sample(false), 4, 9)},
      {"two of type 4, none of type 8", Retyped(Sample(false), 5, 4)},
      {"an NFB image read as an FS image", Retyped(Sample(false), 5, 10)},
      {"a rejected type", Retyped(Sample(false), 5, 6)},
      {"no FS image", RawFsImages(0)},
      {"one raw FS image", RawFsImages(1)},
      {"two raw FS images", RawFsImages(2)},
      {"three raw FS images", RawFsImages(3)},
  };
  for (const auto& entry : std::filesystem::directory_iterator(ZKM_FUZZ_PACKAGE_DIR "/corpus"))
    if (entry.is_regular_file()) packages.emplace_back(entry.path().filename().string(), Slurp(entry.path()));
  size_t described = 0;
  for (const auto& [name, bytes] : packages) {
    const std::string path = pkgtest::WriteTemp(bytes, "describe.bin");
    ExpectSameAsLibrary(path, name);
    for (size_t cut : {bytes.size() / 2, bytes.size() - 1}) {
      const Bytes part(bytes.begin(), bytes.begin() + static_cast<long>(cut));
      ExpectSameAsLibrary(pkgtest::WriteTemp(part, "describe-cut.bin"), name + " cut");
    }
    zkmpkg::PackageDescription d;
    std::string why;
    described += zkmpkg::DescribePackage(path, d, why) == zkmpkg::Verdict::kDescribed;
  }
  EXPECT_GE(described, 8u);
}

TEST(PackageDescription, NamesWhatTheDownloadWouldMiss) {
  struct Case {
    const char* name;
    Bytes package;
    const char* problem;
  };
  const Case cases[] = {
      {"sample", Sample(false), ""},
      {"one FS image", Retyped(Sample(true), 7, 9), "the download writes two FS images and the package has one"},
      {"two raw FS images", RawFsImages(2), ""},
      {"three FS images", RawFsImages(3), "the download writes two FS images and the package has three"},
      {"no NFB image of type 5", Retyped(Sample(false), 4, 9), "the package has no NFB image of type 5"},
  };
  for (const Case& c : cases) {
    zkmpkg::PackageDescription d;
    std::string why;
    ASSERT_EQ(zkmpkg::DescribePackage(pkgtest::WriteTemp(c.package, "missing.bin"), d, why),
              zkmpkg::Verdict::kDescribed)
        << c.name << ": " << why;
    if (*c.problem == '\0')
      EXPECT_EQ(d.downloadProblem, "") << c.name;
    else
      EXPECT_NE(d.downloadProblem.find(c.problem), std::string::npos) << c.name << ": " << d.downloadProblem;
  }
}

TEST(PackageDescription, HoldsFarLessThanItsLargestImage) {
  zkmpkg::SampleOptions o = zkmpkg::LargePageSample();
  o.blocksPerRegion = 60;
  o.imageKiB = 4096;
  const std::string path = pkgtest::WriteTemp(zkmpkg::BuildSamplePackage(o).bytes, "describe-large.bin");
  zkmpkg::PackageDescription d;
  std::string why;
  const size_t peak = pkgtest::HeapPeakOf(
      [&] { ASSERT_EQ(zkmpkg::DescribePackage(path, d, why), zkmpkg::Verdict::kDescribed) << why; });
  uint64_t largest = 0;
  for (const auto& r : d.records) largest = std::max(largest, r.length);
  ASSERT_GE(largest, 4096u * 1024);
  // One table block and the pieces the entry table is read in.
  EXPECT_LT(peak, largest / 2) << "peak " << peak << " bytes";
}

namespace {

// A package file of `size` bytes (sparse: only its first blocks are
// written) whose entries claim the given images.
struct Claim {
  uint32_t startBlock;
  uint32_t blockCount;
  uint8_t type;
};

std::string SparsePackage(const std::string& name, uint64_t size, const std::vector<Claim>& entries,
                          const std::vector<std::pair<uint32_t, uint32_t>>& lengths, bool endMarker = true) {
  const std::string path = testing::TempDir() + name;
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  uint8_t head[4] = {0x00, 0x08, 0x80, 0x00};  // 2048-byte pages, 128 KiB blocks: 135168 bytes a block
  EXPECT_EQ(::pwrite(fd, head, sizeof head, 0), 4);
  for (size_t i = 0; i < entries.size(); ++i) {
    uint8_t e[16] = {};
    pkgtest::Put32(e, entries[i].startBlock);
    pkgtest::Put32(e + 4, entries[i].blockCount);
    e[11] = entries[i].type;
    EXPECT_EQ(::pwrite(fd, e, sizeof e, static_cast<off_t>(48 + 16 * i)), 16);
  }
  if (endMarker) {
    uint8_t marker[16];
    std::memset(marker, 0xFF, sizeof marker);
    EXPECT_EQ(::pwrite(fd, marker, sizeof marker, static_cast<off_t>(48 + 16 * entries.size())), 16);
  }
  for (const auto& [block, length] : lengths) {  // the image length at offset 32 of the block's image header
    uint8_t l[4];
    pkgtest::Put32(l, length);
    EXPECT_EQ(::pwrite(fd, l, sizeof l, static_cast<off_t>(uint64_t{block} * 135168 + 32)), 4);
  }
  ::close(fd);
  return path;
}

struct ToolRun {
  int exitCode = -1;  // -1: did not end in time
  std::string out, err;
};

// zkm-pkg info FILE in a child whose address space is limited to `limit` bytes.
ToolRun InfoUnderLimit(const std::string& path, uint64_t limit) {
  const std::string out = path + ".out", err = path + ".err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_AS, &rl);
    const int o = ::open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    const int e = ::open(err.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execl(ZKM_PKG_TOOL, ZKM_PKG_TOOL, "info", path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ToolRun run;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const Bytes o = Slurp(out), e = Slurp(err);
  run.out.assign(o.begin(), o.end());
  run.err.assign(e.begin(), e.end());
  std::remove(out.c_str());
  std::remove(err.c_str());
  return run;
}

}  // namespace

// Files of 6 GB that hold nothing but their first blocks, and claim images of
// 4 GB: the tool describes or refuses them with a 1 GB address space, where
// a copy of the file, or of one claimed image, could not be made.
TEST(PackageTool, SparseFileOfSixGigabytesUnderAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
#endif
  constexpr uint64_t kSize = 6ull << 30;
  constexpr uint64_t kLimit = 1ull << 30;
  constexpr uint32_t kHuge = 0xFFFFFF00;  // an image of almost 4 GiB
  // Bootloaders 1 and 2 are the same huge image, the NFB images a small one
  // at block 2, two FS images without region list at block 3.
  const std::vector<Claim> accepted = {{0, 1, 0}, {1, 1, 0}, {1, 1, 0},  {2, 1, 4},
                                       {2, 1, 5}, {2, 1, 8}, {3, 1, 10}, {3, 1, 10}};
  const std::vector<std::pair<uint32_t, uint32_t>> lengths = {{1, kHuge}, {2, 4096}};
  struct Case {
    const char* name;
    std::string path;
    int exitCode;
    const char* says;
  };
  const Case cases[] = {
      {"two claimed images of 4 GiB", SparsePackage("zkm-sparse-ok.pkg", kSize, accepted, lengths), 0,
       "record 0: type 0 from entry 1, 4294967040 bytes"},
      {"four of them: past twice the file",
       SparsePackage("zkm-sparse-budget.pkg", kSize, {{0, 1, 0}, {1, 1, 0}, {1, 1, 0}, {1, 1, 4}, {1, 1, 5}}, lengths),
       1, "entry 4: its image of 4294967040 bytes takes the catalogue past"},
      {"an entry table without end", SparsePackage("zkm-sparse-table.pkg", kSize, {}, {}, false), 1,
       "without an end marker"},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const ToolRun run = InfoUnderLimit(c.path, kLimit);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::remove(c.path.c_str());
    EXPECT_EQ(run.exitCode, c.exitCode) << c.name << "\n" << run.err;
    EXPECT_NE((run.out + run.err).find(c.says), std::string::npos) << c.name << "\n" << run.out << run.err;
    EXPECT_EQ(run.err.find("bad_alloc"), std::string::npos) << c.name;
    std::printf("%s: exit %d in %.2f s\n", c.name, run.exitCode, seconds);
  }
}
