// Package reader: geometry, entry table, image extraction.
#include <gtest/gtest.h>

#include <filesystem>

#include "package/package_reader.h"
#include "package_fixture.h"

using pkgtest::Bytes;
using pkgtest::FlatImage;
using pkgtest::PackageBuilder;

namespace {

// The check is an EXPECT, since a gtest ASSERT cannot be used in a function that returns a value.
// The catalogue therefore comes back even when the outcome is not the expected one, and callers
// compare it themselves.
std::vector<ImageRecord> Read(const Bytes& package, bool expected = true) {
  std::vector<ImageRecord> catalogue;
  PackageDiagnostics diagnostics;
  EXPECT_EQ(ReadPackageFromMemory(package.data(), package.size(), catalogue, &diagnostics), expected)
      << diagnostics.error;
  return catalogue;
}

std::vector<uint32_t> Types(const std::vector<ImageRecord>& catalogue) {
  std::vector<uint32_t> types;
  for (const auto& r : catalogue) types.push_back(r.type);
  return types;
}

}  // namespace

TEST(PackageGeometry, SpareAndBlockBytesFollowThePageSize) {
  struct Case {
    uint32_t page, kib, spare, blockData, blockBytes;
  };
  // blockBytes is the number of whole pages in the block times page plus spare: 16384 / 512 = 32
  // pages of 528 bytes give 16896. A page size that does not divide the block loses the remainder:
  // 16384 / 3000 is 5 pages of 3064, so 15320. Page size 0 and a page larger than the block both
  // give 0.
  const Case cases[] = {
      {512, 16, 16, 16384, 16896},  {2048, 128, 64, 131072, 135168}, {4096, 256, 64, 262144, 266240},
      {1024, 16, 64, 16384, 17408}, {512, 1, 16, 1024, 1056},        {3000, 16, 64, 16384, 15320},
      {0, 16, 64, 16384, 0},        {32768, 16, 64, 16384, 0},
  };
  for (const Case& c : cases) {
    const NandGeometry g = ComputeNandGeometry(c.page, c.kib);
    EXPECT_EQ(g.pageSize, c.page);
    EXPECT_EQ(g.spareSize, c.spare) << c.page;
    EXPECT_EQ(g.blockDataBytes, c.blockData) << c.page;
    EXPECT_EQ(g.imageBlockBytes, c.blockBytes) << c.page << "/" << c.kib;
  }
}

TEST(PackageReader, EntryTypesDecideHandling) {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int t = 0; t < 256; ++t) {
    const EntryHandling h = HandlingOfType(static_cast<uint8_t>(t));
    const EntryHandling expected = (t == 4 || t == 5 || t == 8)   ? EntryHandling::kNfb
                                   : t == 10                      ? EntryHandling::kFs
                                   : (t <= 3 || t == 6 || t == 7) ? EntryHandling::kRejected
                                                                  : EntryHandling::kIgnored;
    EXPECT_EQ(h, expected) << t;
  }
}

TEST(PackageReader, CopyPageDataSkipsSpareBytesAndCopiesTheRemainder) {
  const NandGeometry g = ComputeNandGeometry(512, 16);
  Bytes raw(4 * 528);
  // Data bytes hold their page number counted from 1 and spare bytes hold 0xEE, so a spare byte
  // that slips into the output, or a page taken twice, shows up in the comparison below.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = (i % 528) < 512 ? static_cast<uint8_t>(i / 528 + 1) : 0xEE;
  struct Case {
    uint32_t length;
    uint64_t rawBytes;
  };
  for (const Case c :
       {Case{0, 0}, Case{1, 1}, Case{511, 511}, Case{512, 528}, Case{513, 529}, Case{1024, 1056}, Case{1500, 1532}}) {
    // A page that is used in full counts with its spare, the last partial page without: 1500 bytes
    // are two pages and 476 bytes, so 2 * 528 + 476 = 1532. This is why 511 stays 511 while 512
    // becomes 528.
    EXPECT_EQ(RawBytesForData(g, c.length), c.rawBytes);
    Bytes out(c.length, 0);
    ASSERT_TRUE(CopyPageData(g, raw, c.length, out.data())) << c.length;
    for (uint32_t i = 0; i < c.length; ++i) ASSERT_EQ(out[i], i / 512 + 1) << c.length << " byte " << i;
  }
  // The source must hold every raw byte it would read.
  Bytes out(600);
  // 600 bytes are one page and 88 bytes of the next, which takes 528 + 88 = 616 raw bytes; 615
  // must be refused, not copied in part.
  EXPECT_FALSE(CopyPageData(g, std::span<const uint8_t>(raw.data(), 528 + 87), 600, out.data()));
  EXPECT_TRUE(CopyPageData(g, std::span<const uint8_t>(raw.data(), 528 + 88), 600, out.data()));
  EXPECT_FALSE(CopyPageData(ComputeNandGeometry(0, 16), raw, 10, out.data()));
}

TEST(PackageReader, BootloadersComeFromEntriesOneAndTwoWhateverTheirType) {
  PackageBuilder layout;  // entries 1 and 2 carry type byte 0xEE
  layout.Image(4, FlatImage(1025, 9));
  const auto catalogue = Read(layout.Finish());
  // Type byte 0xEE is 238, which HandlingOfType ignores, so records 0 and 1 can only come from the
  // position of their entries. Their catalogue types are set by the reader and not taken from the
  // table.
  ASSERT_EQ(Types(catalogue), (std::vector<uint32_t>{0, 1, 4}));
  EXPECT_EQ(catalogue[0].data, FlatImage(600, 1));
  EXPECT_EQ(catalogue[1].data, FlatImage(700, 2));
  EXPECT_EQ(catalogue[2].data, FlatImage(1025, 9));  // two whole pages and one byte of the third
}

TEST(PackageReader, OnlyThreeEntriesGiveTheTwoBootloaders) {
  EXPECT_EQ(Types(Read(PackageBuilder().Finish())), (std::vector<uint32_t>{0, 1}));
}

TEST(PackageReader, IgnoredTypesAreSkippedRejectedTypesStopTheRead) {
  struct Case {
    uint8_t type;
    bool accepted;
  };
  for (const Case c : {Case{9, true}, Case{11, true}, Case{200, true}, Case{255, true}, Case{0, false}, Case{1, false},
                       Case{3, false}, Case{6, false}, Case{7, false}}) {
    PackageBuilder layout;
    // The type 5 image behind the tested entry shows that the read goes on past an ignored type
    // instead of ending there.
    layout.Image(c.type, FlatImage(100, 3)).Image(5, FlatImage(100, 5));
    const auto catalogue = Read(layout.Finish(), c.accepted);
    if (c.accepted) {
      // int{} makes gtest print a number; a uint8_t would be printed as a character.
      EXPECT_EQ(Types(catalogue), (std::vector<uint32_t>{0, 1, 5})) << int{c.type};
    }
  }
}

TEST(PackageReader, EndMarkerNeedsAllSixteenBytes) {
  PackageBuilder layout;
  layout.Image(9, FlatImage(100, 3));
  Bytes package = layout.Finish();
  // Entry 3 (type 9) becomes 15 bytes 0xFF and one other: still an entry.
  uint8_t* entry3 = package.data() + 48 + 3 * 16;
  std::memset(entry3, 0xFF, 16);
  // Byte 11 of an entry is its type. It has to be set after the memset, which overwrites it.
  entry3[11] = 9;
  std::vector<ImageRecord> catalogue;
  PackageDiagnostics d;
  ASSERT_TRUE(ReadPackageFromMemory(package.data(), package.size(), catalogue, &d)) << d.error;
  // The ignored entry adds no origin; the two are those of the bootloaders.
  EXPECT_EQ(d.origins.size(), 2u);
  entry3[11] = 0xFE;  // type 254, still ignored
  ASSERT_TRUE(ReadPackageFromMemory(package.data(), package.size(), catalogue, &d)) << d.error;
}

TEST(PackageReader, UninterpretedHeaderBytesChangeNothing) {
  PackageBuilder a;
  a.Nfbs();
  PackageBuilder b;
  b.Nfbs();
  // The filler has to be set before Finish, which produces the bytes. It is the one difference
  // between the two packages.
  b.writer.SetHeaderFiller(0x5C);
  const auto ca = Read(a.Finish());
  const auto cb = Read(b.Finish());
  ASSERT_EQ(ca.size(), cb.size());
  for (size_t i = 0; i < ca.size(); ++i) EXPECT_EQ(ca[i].data, cb[i].data);
}

TEST(PackageReader, ReadPackageReadsTheFileAndRefillsTheCatalogue) {
  PackageBuilder layout;
  layout.Nfbs();
  const std::string path = pkgtest::WriteTemp(layout.Finish(), "reader.bin");
  // Three stale records of type 77 go in, so a reader that appended instead of replacing would
  // show them in front of type 0.
  std::vector<ImageRecord> catalogue(3, ImageRecord{77, {1, 2, 3}});
  ASSERT_TRUE(ReadPackage(path, catalogue));
  EXPECT_EQ(Types(catalogue), (std::vector<uint32_t>{0, 1, 4, 5, 8}));
  PackageDiagnostics d;
  // The same diagnostics object serves both calls, so opened has to be set anew by each: false
  // here, true for the three-byte file.
  EXPECT_FALSE(ReadPackage(path + ".missing", catalogue, &d));
  EXPECT_NE(d.error.find("cannot open"), std::string::npos);
  EXPECT_FALSE(d.opened);
  // A file that opens but is no package is told apart from one that does not open.
  EXPECT_FALSE(ReadPackage(pkgtest::WriteTemp({1, 2, 3}, "short.bin"), catalogue, &d));
  EXPECT_TRUE(d.opened) << d.error;
}

// A directory or a device is refused before anything is sized or allocated
// (a directory would otherwise seek to a size of 2^63), with a reason.
TEST(PackageReader, PathThatIsNotARegularFileIsRefusedWithAReason) {
  const std::string dir = std::filesystem::path(pkgtest::WriteTemp({1}, "beside-dir.bin")).parent_path().string();
  for (const std::string& path : {dir, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    std::vector<ImageRecord> catalogue;
    PackageDiagnostics d;
    EXPECT_FALSE(ReadPackage(path, catalogue, &d));
    EXPECT_NE(d.error.find("not a regular file"), std::string::npos) << d.error;
    EXPECT_FALSE(d.opened);
    std::vector<uint8_t> bytes;
    std::string why;
    // ReadPackageFile is checked separately because it can be called without the parser; on
    // refusal its output stays empty.
    EXPECT_FALSE(ReadPackageFile(path, bytes, &why));
    EXPECT_TRUE(bytes.empty());
  }
}
