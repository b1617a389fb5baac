// Image catalogue: slot distribution and the all-or-nothing load.
#include <gtest/gtest.h>

#include <functional>

#include "package/catalogue.h"
#include "package/fs_split.h"
#include "package/package_reader.h"
#include "package/slot_distribution.h"
#include "package_fixture.h"

using pkgtest::Bytes;
using pkgtest::FlatImage;
using pkgtest::FsImageParams;
using pkgtest::PackageBuilder;

namespace {

// Checks how a package's images end up in the download slots, and that a failed load changes none
// of them. The fixture fills the global slots with a sentinel before each test, writes the package
// to a temporary file and loads it from there. Successful loads are compared with the records in
// the global catalogue, into whose data the slots point. Malformed packages are first run through
// the in-memory functions with local slots to get the reason, then loaded from a file to see that
// the sentinels are still there.
const uint8_t kSentinelByte = 0;
// The pointer is the address of a private byte, so no loaded record can match it, and it is not
// null, so a slot that was cleared is noticed as well.
const ImageSlot kSentinel{&kSentinelByte, 77, 0x1234};

class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    // The slots are globals and keep their values from test to test, so they are set anew each
    // time.
    for (ImageSlot* s : {&bootloaderImage1, &bootloaderImage2, &nfbImage1, &nfbImage2, &nfbImage3}) *s = kSentinel;
    for (ImageSlot& s : fsImages) s = kSentinel;
  }
  static bool Load(const Bytes& package, const char* name) {
    return LoadImageCatalogue(pkgtest::WriteTemp(package, name), &bootloaderImage1, &bootloaderImage2, &nfbImage1,
                              &nfbImage2, &nfbImage3, fsImages);
  }
  static bool Untouched() {
    // Compares all three fields, so a load that changed just a length or an address counts as a
    // change too.
    auto same = [](const ImageSlot& s) {
      return s.data == kSentinel.data && s.length == kSentinel.length && s.address == kSentinel.address;
    };
    bool all =
        same(bootloaderImage1) && same(bootloaderImage2) && same(nfbImage1) && same(nfbImage2) && same(nfbImage3);
    for (const ImageSlot& s : fsImages) all = all && same(s);
    return all;
  }
};

// Compares the data pointers, not the contents: the slot must point into the record's own buffer.
// It is usable as long as that record lives and its buffer is not reallocated.
bool Holds(const ImageSlot& slot, const ImageRecord& record, uint32_t address) {
  return slot.data == record.data.data() && slot.length == record.data.size() && slot.address == address;
}

// FS image without table record (its table block, block 1, has no marked page): copied raw.
Bytes RawFs(uint8_t fill, uint32_t blocks) {
  Bytes image(blocks * 16896, fill);
  // The first word names the table block. Left at the fill value 0x33 it would be 0x33333333, far
  // outside the image. With 1, the image needs at least two blocks.
  pkgtest::Put32(image.data(), 1);
  return image;
}

}  // namespace

TEST(CatalogueDistribution, LastOfTypeWinsAndTypeNineNeverReachesASlot) {
  PackageBuilder layout;
  // Two images of type 4 come in, one from here and a later one from Nfbs(). Types 9 and 200 are
  // added to show that they are left out.
  layout.Image(4, FlatImage(100, 41)).Nfbs().Image(9, FlatImage(100, 9)).Image(200, FlatImage(100, 20));
  const Bytes package = layout.Finish();
  std::vector<ImageRecord> catalogue;
  ASSERT_TRUE(ReadPackageFromMemory(package.data(), package.size(), catalogue));
  // The records are indexed below, so a wrong count has to end the test here.
  ASSERT_EQ(catalogue.size(), 6u);  // 0, 1, 4, 4, 5, 8
  DownloadSlots slots;
  ASSERT_TRUE(DistributeImages(catalogue, slots));
  EXPECT_TRUE(Holds(slots.bootloader1, catalogue[0], 0));
  EXPECT_TRUE(Holds(slots.bootloader2, catalogue[1], 0));
  EXPECT_TRUE(Holds(slots.nfb1, catalogue[3], 0));  // the later type-4 image
  EXPECT_EQ(slots.nfb1.length, 800u);
  EXPECT_TRUE(Holds(slots.nfb2, catalogue[4], 0));
  EXPECT_TRUE(Holds(slots.nfb3, catalogue[5], 0));
  EXPECT_EQ(slots.fsRecords, 0u);
  // Without FS images the local slots keep their initial null pointer.
  EXPECT_EQ(slots.fs[0].data, nullptr);
}

TEST_F(Catalogue, TwoRawFsEntriesFillTheTwoFsSlotsInEntryOrder) {
  PackageBuilder layout;
  layout.Nfbs().Raw(10, RawFs(0x00, 2)).Raw(10, RawFs(0x33, 3));
  ASSERT_TRUE(Load(layout.Finish(), "two-raw.bin"));
  // Five records of the boot and NFB types come first, so the FS images are records 5 and 6.
  ASSERT_EQ(imageCatalogue.size(), 7u);
  EXPECT_TRUE(Holds(fsImages[0], imageCatalogue[5], 0x03000000));
  // The flash address goes with the position among the FS images and not with anything in the
  // image: the first gets 0x03000000, the second 0x06400000.
  EXPECT_TRUE(Holds(fsImages[1], imageCatalogue[6], 0x06400000));
  EXPECT_EQ(fsImages[0].length, 2u * 16896);
  EXPECT_EQ(imageCatalogue[6].data, RawFs(0x33, 3));
  EXPECT_TRUE(Holds(nfbImage3, imageCatalogue[4], 0));
  // Slots beyond the FS images found keep what they held.
  EXPECT_EQ(fsImages[2].data, kSentinel.data);
  EXPECT_TRUE(DownloadSlotsReady(2));
  EXPECT_FALSE(DownloadSlotsReady(7));
}

TEST_F(Catalogue, OneRegionListImageFillsBothFsSlotsInRegionOrder) {
  FsImageParams fs;
  // The second region starts where the first ends. They hold two and three blocks of 16384 bytes.
  fs.regions = {{4u << 20, 2 * 16384}, {(4u << 20) + 2 * 16384, 3 * 16384}};
  PackageBuilder layout;
  layout.Nfbs().Raw(10, fs.Build());
  ASSERT_TRUE(Load(layout.Finish(), "regions.bin"));
  // A single package entry yields two records here, one for each region.
  ASSERT_EQ(imageCatalogue.size(), 7u);
  EXPECT_TRUE(Holds(fsImages[0], imageCatalogue[5], 0x03000000));
  EXPECT_TRUE(Holds(fsImages[1], imageCatalogue[6], 0x06400000));
  // Each region becomes an image with two blocks more than its data: 2 + 2 = 4 here and 3 + 2 = 5
  // below, counted with spare bytes.
  EXPECT_EQ(fsImages[0].length, 4u * 16896);
  EXPECT_EQ(fsImages[1].length, 5u * 16896);
}

TEST_F(Catalogue, PackageWithoutFsImagesLoadsButIsNotReadyForADownload) {
  // A load leaves unfilled FS slots as they were, and the sentinels would look like filled ones,
  // so they are emptied first.
  for (ImageSlot& s : fsImages) s = ImageSlot{};
  PackageBuilder layout;
  layout.Nfbs();
  ASSERT_TRUE(Load(layout.Finish(), "no-fs.bin"));
  // Ready for a download that asks for no FS image, but not for one that asks for two.
  EXPECT_TRUE(DownloadSlotsReady(0));
  EXPECT_FALSE(DownloadSlotsReady(2));
}

// Malformed packages: each is rejected with a reason and leaves every slot as it was.
TEST_F(Catalogue, MalformedPackagesFailCleanly) {
  // Bytes of one block in the file, spare included: 32 * 528.
  const uint32_t bb = 16896;
  auto base = [] {
    PackageBuilder layout;
    layout.Nfbs();
    FsImageParams fs;
    layout.Raw(10, fs.Build());  // entry 6, region-list image
    return layout.Finish();
  };
  // The entries start at byte 48 and take 16 bytes each. The pointer is into the package's buffer,
  // so it must not be kept across a resize.
  auto entry = [](Bytes& p, int i) { return p.data() + 48 + 16 * i; };
  // An entry's first word is its start block, which the block size turns into a byte offset.
  auto fsHeader = [&](Bytes& p) { return p.data() + size_t{pkgtest::Get32(entry(p, 6))} * bb; };
  // The table block follows the header block, and its record is in the last page: 31 * 528 = 16368
  // bytes into the block.
  auto fsRecord = [&](Bytes& p) { return fsHeader(p) + bb + 31 * 528; };
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    // A piece of the expected message, so a package rejected for some other cause does not pass.
    // Null accepts any message that is not empty.
    const char* reason;
  };
  // The package is cut to 48 + 7 * 16 = 160 bytes for the missing end marker, which leaves room
  // for entries 0 to 6 and nothing after them. An entry filled with 0xFF ends the list, so doing
  // that to entry 2 leaves two entries.
  const std::vector<Case> cases = {
      {"63 bytes", [](Bytes& p) { p.resize(63); }, "shorter than"},
      {"empty file", [](Bytes& p) { p.clear(); }, "shorter than"},
      {"no end marker", [](Bytes& p) { p.resize(48 + 7 * 16); }, "without an end marker"},
      {"two entries", [&](Bytes& p) { std::memset(entry(p, 2), 0xFF, 16); }, "entries 0, 1 and 2"},
      {"page size 0", [](Bytes& p) { p[0] = p[1] = 0; }, "page size 0"},
      {"block size 0", [](Bytes& p) { p[2] = p[3] = 0; }, "holds no page"},
      {"page larger than block",
       [](Bytes& p) {
         p[0] = 0;
         // Little-endian 0x8000, a page of 32768 bytes, twice the size of the 16 KiB block.
         p[1] = 0x80;
       },
       "holds no page"},
      {"page size 256",
       [](Bytes& p) {
         p[0] = 0;
         // Little-endian 0x0100, that is 256.
         p[1] = 1;
       },
       nullptr},
      {"bootloader start past the end", [&](Bytes& p) { pkgtest::Put32(entry(p, 1), 100000); }, "entry 1"},
      {"bootloader length past the end", [&](Bytes& p) { pkgtest::Put32(p.data() + bb + 32, 1u << 30); },
       "reaches past the end"},
      {"bootloader shorter than its header", [&](Bytes& p) { pkgtest::Put32(p.data() + 2 * bb + 32, 55); },
       "entry 2: image length 55"},
      {"NFB of length 0", [&](Bytes& p) { pkgtest::Put32(p.data() + 3 * bb + 32, 0); }, "entry 3"},
      {"rejected type", [&](Bytes& p) { entry(p, 4)[11] = 3; }, "entry 4: type 3"},
      {"FS start past the end", [&](Bytes& p) { pkgtest::Put32(entry(p, 6), 5000); }, "entry 6"},
      {"tableBlock outside the file", [&](Bytes& p) { pkgtest::Put32(fsHeader(p), 40); }, "tableBlock 40"},
      {"tableBlock near 2^32", [&](Bytes& p) { pkgtest::Put32(fsHeader(p), 0xFFFFFFFF); }, "tableBlock"},
      {"poolCount 0", [&](Bytes& p) { pkgtest::Put32(fsHeader(p) + 4, 0); }, "poolCount 0"},
      {"counterEnd over a block", [&](Bytes& p) { pkgtest::Put32(fsHeader(p) + 28, 40000); }, "counterEnd 40000"},
      {"region past the end", [&](Bytes& p) { pkgtest::Put32(fsRecord(p) + 400, 50 * 16384); }, "region 0"},
      {"region below region 0",
       [&](Bytes& p) {
         // Offsets 404 and 408 hold region 1's start and length. A start of 0 lies before region
         // 0, which starts at 4 MiB.
         pkgtest::Put32(fsRecord(p) + 404, 0);
         pkgtest::Put32(fsRecord(p) + 408, 16384);
       },
       "below region 0"},
      {"three FS images",
       [&](Bytes& p) {
         // Fills regions 1 and 2, at 404 and 412, behind the existing region 0. That makes three
         // images for two flash addresses.
         for (int e = 1; e < 3; ++e) {
           pkgtest::Put32(fsRecord(p) + 396 + 8 * e, 4u << 20);
           pkgtest::Put32(fsRecord(p) + 400 + 8 * e, 16384);
         }
       },
       "flash addresses for 2"},
      {"raw FS of 0 blocks",
       [&](Bytes& p) {
         // The tag has to change first: an image copied raw takes its size from the entry's block
         // count, the word set next.
         fsRecord(p)[462] = 1;  // tag 5,2,1: copied raw
         pkgtest::Put32(entry(p, 6) + 4, 0);
       },
       "block count 0"},
      {"raw FS past the end",
       [&](Bytes& p) {
         fsRecord(p)[462] = 1;
         // Eight blocks from the start of the FS image reach beyond the end of the file.
         pkgtest::Put32(entry(p, 6) + 4, 8);
       },
       "reach past the end"},
  };
  {
    const Bytes good = base();
    // Shows that the unchanged package loads, so the failures below come from the change made in
    // each case.
    ASSERT_TRUE(Load(good, "good.bin"));
    // The successful load has just filled the slots, so the sentinels are put back by hand.
    SetUp();
  }
  for (const Case& c : cases) {
    // Built anew for each case, so changes do not add up.
    Bytes package = base();
    c.change(package);
    std::vector<ImageRecord> catalogue;
    PackageDiagnostics d;
    DownloadSlots slots;
    std::string why;
    // Distribution is skipped when reading fails, so the reason is in the diagnostics in that case
    // and in the string otherwise.
    const bool accepted = ReadPackageFromMemory(package.data(), package.size(), catalogue, &d) &&
                          DistributeImages(catalogue, slots, &why);
    EXPECT_FALSE(accepted) << c.name;
    // Takes the reader's message when distribution gave none.
    if (why.empty()) why = d.error;
    EXPECT_FALSE(why.empty()) << c.name;
    if (c.reason) {
      EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
    }
    EXPECT_FALSE(Load(package, "bad.bin")) << c.name;
    // The sentinels are not restored between cases, so after one case writes to a slot the later
    // ones fail here too; the first name reported is the one to look at.
    EXPECT_TRUE(Untouched()) << c.name;
  }
}

TEST_F(Catalogue, UnreadableFileTouchesNoSlot) {
  // A file that cannot be opened has to give false and leave the slots alone, just like a
  // malformed one.
  EXPECT_FALSE(LoadImageCatalogue("/nonexistent/zkm/package.bin", &bootloaderImage1, &bootloaderImage2, &nfbImage1,
                                  &nfbImage2, &nfbImage3, fsImages));
  EXPECT_TRUE(Untouched());
}
