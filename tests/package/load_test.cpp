// The package load: the file read piece by piece gives exactly what the
// reader gives over the same bytes in memory, and no package, however
// hostile, makes the reader hold much more than the file's size.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "heap_peak.h"
#include "package/package_reader.h"
#include "package_fixture.h"
#include "tools/zkm-pkg/sample_package.h"

using pkgtest::Bytes;
using pkgtest::FlatImage;
using pkgtest::FsImageParams;
using pkgtest::PackageBuilder;

namespace {

struct Outcome {
  bool accepted = false;
  std::string error;
  std::vector<ImageRecord> catalogue;
};

Outcome FromMemory(const Bytes& bytes) {
  Outcome o;
  PackageDiagnostics d;
  o.accepted = ReadPackageFromMemory(bytes.data(), bytes.size(), o.catalogue, &d);
  o.error = d.error;
  return o;
}

Outcome FromFile(const std::string& path) {
  Outcome o;
  PackageDiagnostics d;
  o.accepted = ReadPackage(path, o.catalogue, &d);
  o.error = d.error;
  return o;
}

void ExpectSame(const Outcome& file, const Outcome& memory, const std::string& what) {
  EXPECT_EQ(file.accepted, memory.accepted) << what;
  EXPECT_EQ(file.error, memory.error) << what;
  if (!file.accepted || !memory.accepted) return;
  ASSERT_EQ(file.catalogue.size(), memory.catalogue.size()) << what;
  for (size_t k = 0; k < file.catalogue.size(); ++k) {
    EXPECT_EQ(file.catalogue[k].type, memory.catalogue[k].type) << what << " record " << k;
    EXPECT_TRUE(file.catalogue[k].data == memory.catalogue[k].data) << what << " record " << k;
  }
}

Bytes Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t CatalogueBytes(const std::vector<ImageRecord>& catalogue) {
  size_t bytes = 0;
  for (const auto& r : catalogue) bytes += r.data.size();
  return bytes;
}

// A package whose FS image splits into eight regions, each asking for the
// most reserve entries an entry word can name.
Bytes HugeReserve() {
  FsImageParams fs;
  fs.reserveCount = 1u << 24;
  fs.reserveAddress = 0;
  fs.regions.assign(8, {4u << 20, 16384});
  return PackageBuilder().Nfbs().Raw(10, fs.Build()).Finish();
}

// Three hundred entries naming the same 64 KiB NFB image: the entry table
// (block 0, room for a thousand entries) gets 300 copies of entry 3.
Bytes OneImageManyTimes() {
  Bytes package = PackageBuilder().Image(4, FlatImage(64 * 1024, 4)).Nfbs().Finish();
  const size_t entry3 = 48 + 3 * 16, end = 48 + 7 * 16;  // entries 0..6, then the end marker
  Bytes copies;
  for (int i = 0; i < 300; ++i) copies.insert(copies.end(), package.begin() + entry3, package.begin() + entry3 + 16);
  copies.insert(copies.end(), 16, 0xFF);
  std::copy(copies.begin(), copies.end(), package.begin() + end);
  return package;
}

}  // namespace

TEST(PackageLoad, TheFileGivesWhatTheSameBytesInMemoryGive) {
  std::vector<std::pair<std::string, Bytes>> packages;
  for (bool raw : {false, true}) {
    zkmpkg::SampleOptions small = zkmpkg::SmallPageSample(), large = zkmpkg::LargePageSample();
    small.rawFs = large.rawFs = raw;
    packages.emplace_back(raw ? "small sample, raw FS" : "small sample", zkmpkg::BuildSamplePackage(small).bytes);
    packages.emplace_back(raw ? "large sample, raw FS" : "large sample", zkmpkg::BuildSamplePackage(large).bytes);
  }
  packages.emplace_back("eight huge reserve areas", HugeReserve());
  packages.emplace_back("one image many times", OneImageManyTimes());
  for (const char* dir : {ZKM_FUZZ_PACKAGE_DIR "/corpus"})
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      if (entry.is_regular_file()) packages.emplace_back(entry.path().filename().string(), Slurp(entry.path()));
  ASSERT_GE(packages.size(), 8u);
  size_t accepted = 0;
  for (const auto& [name, bytes] : packages) {
    const Outcome memory = FromMemory(bytes);
    accepted += memory.accepted;
    ExpectSame(FromFile(pkgtest::WriteTemp(bytes, "load.bin")), memory, name);
    // Cut short at a few places: the same rejections (or acceptances) both ways.
    for (size_t cut : {bytes.size() / 2, bytes.size() - 1}) {
      const Bytes part(bytes.begin(), bytes.begin() + static_cast<long>(cut));
      ExpectSame(FromFile(pkgtest::WriteTemp(part, "load-cut.bin")), FromMemory(part), name + " cut");
    }
  }
  EXPECT_GE(accepted, 4u);
}

TEST(PackageLoad, TheFileIsNeverHeldWhole) {
  zkmpkg::SampleOptions o = zkmpkg::LargePageSample();
  o.blocksPerRegion = 40;
  o.imageKiB = 512;
  const zkmpkg::SamplePackage sample = zkmpkg::BuildSamplePackage(o);
  const std::string path = pkgtest::WriteTemp(sample.bytes, "whole.bin");
  std::vector<ImageRecord> catalogue;
  const size_t peak = pkgtest::HeapPeakOf([&] { ASSERT_TRUE(ReadPackage(path, catalogue)); });
  // The catalogue itself, one table block and one read-ahead chunk of pages.
  EXPECT_LE(peak, CatalogueBytes(catalogue) + 135168 + (1u << 20) + 65536) << "file " << sample.bytes.size();
  EXPECT_LT(peak, sample.bytes.size() + sample.bytes.size() / 10);
}

TEST(PackageLoad, HostilePackagesAreRefusedWithinTwiceTheFileSize) {
  struct Case {
    const char* name;
    Bytes package;
    const char* reason;
  };
  const Case cases[] = {
      {"eight regions with 2^24 reserve entries", HugeReserve(), "reserveCount 16777216"},
      {"three hundred entries naming one image", OneImageManyTimes(), "entries name the same blocks"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.package.empty()) << c.name;
    std::vector<ImageRecord> catalogue;
    PackageDiagnostics d;
    bool accepted = true;
    const size_t peak = pkgtest::HeapPeakOf(
        [&] { accepted = ReadPackageFromMemory(c.package.data(), c.package.size(), catalogue, &d); });
    EXPECT_FALSE(accepted) << c.name;
    EXPECT_NE(d.error.find(c.reason), std::string::npos) << c.name << ": " << d.error;
    EXPECT_LE(peak, 2 * c.package.size() + 65536) << c.name << ": file " << c.package.size();
  }
}
