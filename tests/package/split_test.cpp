// FS image splitting: table record lookup, region list, built images.
#include <gtest/gtest.h>

#include "package/fs_split.h"
#include "package_fixture.h"

using pkgtest::Bytes;
using pkgtest::FsImageParams;
using pkgtest::Get32;

namespace {

const NandGeometry kSmall = ComputeNandGeometry(512, 16);

std::vector<ImageRecord> Split(const FsImageParams& layout, bool expected = true) {
  const Bytes image = layout.Build();
  const NandGeometry g = ComputeNandGeometry(layout.pageSize, layout.blockKiB);
  std::vector<ImageRecord> out;
  std::string why;
  EXPECT_EQ(SplitFsImage(g, image, 0, out, &why), expected) << why;
  return out;
}

}  // namespace

TEST(FsSplit, FiveBlockRegionGivesHeaderEntryWordsTableBlockAndItsFiveDataBlocks) {
  FsImageParams layout;  // 512/16 KiB, region of 5 blocks at 4 MiB, 3 reserve at 8 MiB, 2 pools, counterEnd 100
  const Bytes source = layout.Build();
  const auto out = Split(layout);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, 10u);

  // Expected image, byte by byte: header, entry words, 0xFF, table block, data blocks.
  const uint32_t bb = 16896;
  Bytes expected(7 * bb, 0xFF);
  std::memcpy(expected.data(), source.data(), 48);
  const uint32_t words[] = {1, 2, 8, 5, 3, 5, 2, 100};  // tableBlock .. counterEnd
  for (int i = 0; i < 8; ++i) pkgtest::Put32(expected.data() + 4 * i, words[i]);
  const uint32_t entries[] = {256 << 8 | 0, 257 << 8 | 1, 258 << 8 | 0, 259 << 8 | 1,
                              260 << 8 | 0, 512 << 8 | 0, 513 << 8 | 1, 514 << 8 | 0};
  for (int i = 0; i < 8; ++i) pkgtest::Put32(expected.data() + 48 + 4 * i, entries[i]);
  std::memcpy(expected.data() + bb, source.data() + bb, 6 * bb);  // table block and the five data blocks
  EXPECT_EQ(out[0].data.size(), expected.size());
  EXPECT_TRUE(out[0].data == expected);
  // The header's pageSize and other u16 values are carried over unchanged.
  EXPECT_EQ(0, std::memcmp(out[0].data.data() + 32, source.data() + 32, 16));
}

TEST(FsSplit, RegionsTakeTheirBlocksByAddressOffset) {
  FsImageParams layout;
  layout.reserveCount = 1;
  layout.poolCount = 1;
  // Region 1 starts three blocks after region 0 on the NAND; its length is not a whole number of blocks.
  layout.regions = {{4u << 20, 2 * 16384}, {(4u << 20) + 3 * 16384, 2 * 16384 + 100}};
  layout.dataBlocks = 5;
  const Bytes source = layout.Build();
  const auto out = Split(layout);
  ASSERT_EQ(out.size(), 2u);
  const uint32_t bb = 16896;
  for (int e = 0; e < 2; ++e) {
    const Bytes& img = out[e].data;
    ASSERT_EQ(img.size(), 4u * bb);
    EXPECT_EQ(Get32(img.data() + 12), 2u);  // N
    EXPECT_EQ(Get32(img.data() + 24), 2u);  // N / poolCount 1
    const uint32_t firstBlock = (4u << 20) / 16384 + 3 * e;
    EXPECT_EQ(Get32(img.data() + 48), firstBlock << 8);
    EXPECT_EQ(Get32(img.data() + 52), (firstBlock + 1) << 8);  // pool 0 for every entry
    EXPECT_EQ(Get32(img.data() + 56), 512u << 8);
    EXPECT_EQ(0, std::memcmp(img.data() + 2 * bb, source.data() + (2 + 3 * e) * bb, 2 * bb)) << e;
  }
}

TEST(FsSplit, RegionListLengths) {
  struct Case {
    std::vector<std::pair<uint32_t, uint32_t>> regions;
    size_t records;
    std::vector<uint32_t> dataBlocks;
  };
  std::vector<std::pair<uint32_t, uint32_t>> nine;
  for (uint32_t e = 0; e < 9; ++e) nine.push_back({(4u << 20) + e * 16384, 16384});
  const Case cases[] = {
      {{{4u << 20, 0}, {4u << 20, 16384}}, 0, {}},  // first length 0: no record at all
      {{{4u << 20, 100}}, 1, {0}},                  // shorter than a block: header and table area only
      {nine, 8, {1, 1, 1, 1, 1, 1, 1, 1}},          // the ninth pair is never read
  };
  for (const Case& c : cases) {
    FsImageParams layout;
    layout.regions = c.regions;
    layout.dataBlocks = 9;
    const auto out = Split(layout);
    ASSERT_EQ(out.size(), c.records);
    for (size_t e = 0; e < out.size(); ++e) {
      EXPECT_EQ(Get32(out[e].data.data() + 12), c.dataBlocks[e]);
      EXPECT_EQ(out[e].data.size(), (2 + c.dataBlocks[e]) * 16896u);
    }
  }
}

TEST(FsSplit, HeaderBlocksGrowWithTheEntryWords) {
  // 48 + 4 x (N + reserve) bytes of header: 4084 entries fill one block, 4085 need two.
  for (const auto& [reserve, headerBlocks] : {std::pair{4079u, 1u}, std::pair{4080u, 2u}}) {
    FsImageParams layout;  // N = 5
    layout.reserveCount = reserve;
    const auto out = Split(layout);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Get32(out[0].data.data()), headerBlocks);
    EXPECT_EQ(out[0].data.size(), (headerBlocks + 6) * 16896u);
    EXPECT_EQ(Get32(out[0].data.data() + 48 + 4 * (5 + reserve - 1)), ((512 + reserve - 1) << 8) | ((reserve - 1) % 2));
  }
}

TEST(FsSplit, TableRecordComesFromTheLastMarkedPage) {
  FsImageParams layout;
  Bytes image = layout.Build();
  uint8_t* table = image.data() + 16896;
  auto spareOf = [&](int page) { return table + page * 528 + 512; };
  // The last page carries the marker; mark pages 5 and 9 as well, with distinct data.
  for (int page : {5, 9}) {
    spareOf(page)[2] = 0x0F;
    spareOf(page)[3] = 0x0D;
  }
  const std::span<const uint8_t> block(table, 16896);
  EXPECT_EQ(LocateTableRecord(kSmall, block), table + 31 * 528);
  spareOf(31)[3] = 0x0E;  // 0x0F 0x0E is no marker
  EXPECT_EQ(LocateTableRecord(kSmall, block), table + 9 * 528);
  spareOf(9)[2] = 0xFF;
  EXPECT_EQ(LocateTableRecord(kSmall, block), table + 5 * 528);
  spareOf(5)[2] = 0x00;
  EXPECT_EQ(LocateTableRecord(kSmall, block), nullptr);
  EXPECT_EQ(LocateTableRecord(kSmall, block.first(16895)), nullptr);  // short block
  EXPECT_EQ(LocateTableRecord(ComputeNandGeometry(256, 16), block), nullptr);

  // Large pages: the record is the last 512 bytes of the page data.
  FsImageParams large;
  large.pageSize = 2048;
  large.blockKiB = 128;
  const Bytes big = large.Build();
  const NandGeometry g = ComputeNandGeometry(2048, 128);
  EXPECT_EQ(LocateTableRecord(g, std::span<const uint8_t>(big).subspan(135168, 135168)),
            big.data() + 135168 + 63 * 2112 + 1536);
}

TEST(FsSplit, HasRegionListNeedsTheExactTag) {
  struct Case {
    std::array<uint8_t, 3> tag;
    bool regionList;
  };
  for (const Case& c : {Case{{5, 2, 0}, true}, Case{{5, 2, 1}, false}, Case{{0, 2, 0}, false}}) {
    FsImageParams layout;
    layout.tag = c.tag;
    const Bytes image = layout.Build();
    EXPECT_EQ(HasRegionList(kSmall, image, 0), c.regionList);
  }
  FsImageParams unmarked;
  unmarked.markerPage = 40;  // beyond the block: no page carries the marker
  Bytes image = unmarked.Build();
  EXPECT_FALSE(HasRegionList(kSmall, image, 0));
  std::vector<ImageRecord> out;
  EXPECT_FALSE(SplitFsImage(kSmall, image, 0, out));
  EXPECT_TRUE(out.empty());
}

TEST(FsSplit, ReserveBlocksPastWhatAnEntryWordNamesAreRefused) {
  // Reserve from block 2^18 - 1 (the last 16 KiB block below 4 GiB) on:
  // one entry more than reaches block 2^24 - 1. The header area holds them all.
  FsImageParams layout;
  layout.reserveAddress = 0xFFFFC000;
  layout.reserveCount = (1u << 24) - (1u << 18) + 2;
  layout.headerBlocks = (48 + 4 * layout.reserveCount + 16383) / 16384;
  const Bytes image = layout.Build();
  std::vector<ImageRecord> out;
  std::string why;
  EXPECT_FALSE(SplitFsImage(kSmall, image, 0, out, &why));
  EXPECT_TRUE(out.empty());
  EXPECT_NE(why.find("reserve blocks 262143 to 16777216"), std::string::npos) << why;
}

TEST(FsSplit, ValuesOutsideThePackageAreRefused) {
  struct Case {
    const char* name;
    void (*change)(FsImageParams&);
    const char* reason;
  };
  const Case cases[] = {
      {"poolCount 0", [](FsImageParams& s) { s.poolCount = 0; }, "poolCount 0"},
      {"counterEnd 0", [](FsImageParams& s) { s.counterEnd = 0; }, "counterEnd"},
      {"two table-area blocks", [](FsImageParams& s) { s.counterEnd = 16385; }, "counterEnd"},
      {"region past the end", [](FsImageParams& s) { s.regions[0].second = 6 * 16384; }, "region 0"},
      {"region below region 0",
       [](FsImageParams& s) {
         s.regions = {{4u << 20, 16384}, {(4u << 20) - 16384, 16384}};
       },
       "below region 0"},
      {"region far away",
       [](FsImageParams& s) {
         s.regions = {{0, 16384}, {0xFFFFC000u, 16384}};
       },
       "region 1"},
      {"table block outside",
       [](FsImageParams& s) {
         s.headerBlocks = 1;
         s.dataBlocks = 0;
       },
       nullptr},
      {"too many reserve entries", [](FsImageParams& s) { s.reserveCount = 0x2000000; }, "reserveCount"},
      {"reserve entries past the header area", [](FsImageParams& s) { s.reserveCount = 4085; },
       "reserveCount 4085 at offset 16 needs 16388 bytes"},
  };
  for (const Case& c : cases) {
    FsImageParams layout;
    c.change(layout);
    Bytes image = layout.Build();
    if (c.reason == nullptr) {  // tableBlock beyond the image
      pkgtest::Put32(image.data(), 7);
    }
    std::vector<ImageRecord> out;
    std::string why;
    EXPECT_FALSE(SplitFsImage(kSmall, image, 0, out, &why)) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
    const char* reason = c.reason ? c.reason : "tableBlock 7";
    EXPECT_NE(why.find(reason), std::string::npos) << c.name << ": " << why;
  }
}
