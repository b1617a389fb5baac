// Block mapping table and FS image layout: pure data, no line needed.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <cstring>

#include "tests/nand/fake/fs_image_builder.h"
#include "nand/block_mapping_table.h"
#include "nand/fs_image.h"

namespace {

using nandtest::Bytes;

// Checks the mapping table, the header reader and the block helpers on bytes built in memory.
// Entry words are packed with the pool in the low byte and the block in the upper 24 bits, then
// loaded and queried; whole images from the builder feed the header tests. The table is stateful:
// taking a reserve block marks it used until the next load, so the expectations within a test
// depend on their order.
Bytes Words(std::initializer_list<std::pair<uint32_t, uint32_t>> entries) {  // (pool, block)
  Bytes b;
  for (auto [pool, block] : entries) {
    // For pool 1, block 500 this is 0x0001F401, stored low byte first as 01 F4 01 00. Blocks above
    // 0xFFFFFF would lose their top bits.
    const uint32_t w = (block << 8) | pool;
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  return b;
}

TEST(nand_mapping_table, ReserveIsHandedOutFromBothEndsPerPool) {
  const Bytes w = Words({{0, 10}, {1, 500}, {0, 900}, {1, 501}, {0, 901}});
  BlockMappingTable t;
  // One mapped entry, then four reserve entries, so {0, 10} is not part of the reserve.
  t.Load(w.data(), 1, 4);
  EXPECT_EQ(t.PeekReserve(1), 500u);
  // Peeking twice gives the same block, since only taking marks it used.
  EXPECT_EQ(t.PeekReserve(1), 500u);
  EXPECT_EQ(t.TakeReserve(1), 500u);
  EXPECT_EQ(t.PeekReserve(1), 501u);
  // The back end skips 501, which belongs to pool 1. Both ends share the used marks, so 900 is
  // then pool 0's last free block.
  EXPECT_EQ(t.TakeReserveFromBack(0), 901u);
  EXPECT_EQ(t.TakeReserve(0), 900u);
  EXPECT_THROW(t.TakeReserve(0), BlockMappingTable::RunOutOfReservedBlocks);
  EXPECT_THROW(t.PeekReserve(0), BlockMappingTable::RunOutOfReservedBlocks);
  EXPECT_THROW(t.TakeReserveFromBack(0), BlockMappingTable::RunOutOfReservedBlocks);
  EXPECT_EQ(t.TakeReserve(1), 501u);  // the other pool still gives
  // The mapped entry of pool 0 never counts as reserve.
  EXPECT_EQ(t.PhysicalBlock(0), 10u);
}

TEST(nand_mapping_table, PositionsSpanBothListsAndLoadStartsAfresh) {
  const Bytes w = Words({{2, 7}, {3, 300}, {0, 40}, {0xFF, 0xFFFFFF}});
  BlockMappingTable t;
  t.Load(w.data(), 2, 2);
  EXPECT_EQ(t.PhysicalBlock(2), 40u);  // position |mapped| is reserve[0]
  EXPECT_EQ(t.PoolOf(1), 3u);
  // The highest 24-bit block beside the highest pool: neither part may spill into the other when
  // the word is split.
  EXPECT_EQ(t.PhysicalBlock(3), 16777215u);
  EXPECT_EQ(t.PoolOf(3), 255u);
  EXPECT_EQ(t.TakeReserve(0), 40u);
  // Changes the block number alone; the pool and the used mark set by the take above stay.
  t.SetPhysicalBlock(2, 41);
  EXPECT_EQ(t.Reserve()[0].block, 41u);
  EXPECT_EQ(t.Reserve()[0].pool, 0u);
  EXPECT_EQ(t.Reserve()[0].used, 1u);
  // Two mapped and two reserve entries give positions 0 to 3, so 4 is the first one outside.
  EXPECT_THROW(t.PhysicalBlock(4), BlockMappingTable::PositionOutsideTable);
  EXPECT_THROW(t.SetPhysicalBlock(4, 1), BlockMappingTable::PositionOutsideTable);

  const BlockMappingTable copy = t;  // a value: the copy keeps its flags
  t.Load(w.data(), 2, 2);
  EXPECT_EQ(t.TakeReserve(0), 40u);  // free again after a new Load
  // Taking changes the table, so it is done on a temporary made from the const copy. The copy
  // still has its entry marked used although the original was loaded anew.
  EXPECT_THROW(BlockMappingTable(copy).TakeReserve(0), BlockMappingTable::RunOutOfReservedBlocks);

  t.Load(w.data(), 0, 0);
  EXPECT_THROW(t.PeekReserve(0), BlockMappingTable::RunOutOfReservedBlocks);
  EXPECT_THROW(t.PhysicalBlock(0), BlockMappingTable::PositionOutsideTable);
  EXPECT_STREQ(BlockMappingTable::RunOutOfReservedBlocks().what(), "Run out of reserved blocks");
}

struct GeometryCase {
  // An image block holds pages with their spare: 32 * (512 + 16) = 16896. Block data leaves the
  // spare out: 32 * 512 = 16384.
  uint16_t pageSize, blockSizeKiB;
  uint32_t spareSize, pagesPerBlock, imageBlockBytes, blockDataBytes;
};
void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.pageSize << "/" << c.blockSizeKiB << "KiB"; }

class nand_fs_layout_geometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(nand_fs_layout_geometry, ComesFromTheImagesOwnHeader) {
  const GeometryCase c = GetParam();
  nandtest::FsImageLayout layout;
  layout.pageSize = c.pageSize;
  layout.blockSizeKiB = c.blockSizeKiB;
  layout.mapped = {{0, 5}};
  layout.reserve = {{0, 6}};
  const Bytes image = nandtest::BuildFsImage(layout);
  const FsImageHeader h(image.data(), static_cast<uint32_t>(image.size()));
  EXPECT_EQ(h.SpareSize(), c.spareSize);
  EXPECT_EQ(h.PagesPerBlock(), c.pagesPerBlock);
  EXPECT_EQ(h.ImageBlockBytes(), c.imageBlockBytes);
  EXPECT_EQ(h.BlockDataBytes(), c.blockDataBytes);
  // The table holds entries only if they all fit in the image, so this is asserted before a
  // position is read.
  ASSERT_TRUE(h.EntriesInImage());
  EXPECT_EQ(h.Table().PhysicalBlock(1), 6u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, nand_fs_layout_geometry,
                         ::testing::Values(GeometryCase{512, 16, 16, 32, 16896, 16384},
                                           GeometryCase{2048, 128, 64, 64, 135168, 131072},
                                           GeometryCase{1024, 32, 1024, 32, 65536, 32768}),
                         [](const auto& info) {
                           // Test names may not contain a slash, so the printed form of the case
                           // cannot serve here.
                           return "Page" + std::to_string(info.param.pageSize) + "Block" +
                                  std::to_string(info.param.blockSizeKiB) + "KiB";
                         });

TEST(nand_fs_layout, ShortImagesLoadNothingOutsideThemselves) {
  // One byte short of the 48-byte header and filled with non-zero bytes, so a zero result shows
  // that no field was read.
  Bytes image(47, 0x11);
  const FsImageHeader tiny(image.data(), 47);
  EXPECT_EQ(tiny.TableBlock(), 0u);
  EXPECT_EQ(tiny.PageSize(), 0u);
  EXPECT_EQ(tiny.ImageBlockBytes(), 0u);  // page size 0 divides nothing

  image.assign(56, 0);
  image[12] = 2;  // dataBlockCount 2 needs entry words up to byte 56...
  image[16] = 1;  // ...and a reserve entry past the end
  // The entries start at byte 48: two mapped words end at 56, and the reserve word would need 60.
  // The table stays empty instead of taking the two that fit.
  const FsImageHeader cut(image.data(), 56);
  EXPECT_FALSE(cut.EntriesInImage());
  EXPECT_EQ(cut.Table().Positions(), 0u);
}

// A table block of 512-byte pages built directly as split buffers.
BlockBuffers TableBuffers(uint32_t pages) {
  BlockBuffers b;
  b.pageData = boost::make_shared<std::vector<uint8_t>>(size_t{pages} * 512, 0);
  // Spare bytes of 0xFF mean that no page carries the marker yet.
  b.spare = boost::make_shared<std::vector<uint8_t>>(size_t{pages} * 16, 0xFF);
  return b;
}

TEST(nand_fs_layout, RecordComesFromTheHighestMarkedPage) {
  nandtest::FsImageLayout layout;
  const Bytes image = nandtest::BuildFsImage(layout);
  // Supplies the geometry alone; the pages searched are those in the separate buffers.
  const FsImageHeader h(image.data(), static_cast<uint32_t>(image.size()));
  BlockBuffers t = TableBuffers(32);
  // Writes the marker bytes into the page's spare and the tag into its data at 460 to 462, so the
  // marker and the tag can be varied apart.
  auto mark = [&](uint32_t page, uint8_t third, uint8_t tagLast) {
    (*t.spare)[page * 16 + 2] = 0x0F;
    (*t.spare)[page * 16 + 3] = third;
    uint8_t* rec = t.pageData->data() + page * 512;
    rec[460] = 5, rec[461] = 2, rec[462] = tagLast;
  };
  uint8_t record[512];
  EXPECT_FALSE(FindTableRecord(h, t, record));
  mark(5, 0x0D, 0);
  mark(9, 0x0D, 1);
  mark(12, 0x0E, 0);  // not a marker
  // Page 9 wins over page 5 although its tag does not match: the search goes by the marker, and
  // the tag is judged afterwards.
  ASSERT_TRUE(FindTableRecord(h, t, record));
  EXPECT_FALSE(RecordTagMatches(record));  // page 9's tag 5, 2, 1
  (*t.spare)[9 * 16 + 3] = 0;
  ASSERT_TRUE(FindTableRecord(h, t, record));
  EXPECT_TRUE(RecordTagMatches(record));  // page 5's
}

TEST(nand_fs_layout, UsedPagesChecksumAndSplit) {
  std::vector<uint8_t> spare(4 * 16, 0xFF);
  EXPECT_TRUE(UsedPages(spare, 16, 4).empty());
  spare[1 * 16 + 15] = 0xFE;  // only the last spare byte
  spare[3 * 16 + 0] = 0x00;
  // One spare byte other than 0xFF makes a page used, wherever it lies in the spare.
  EXPECT_EQ(UsedPages(spare, 16, 4), (std::vector<uint32_t>{1, 3}));

  const uint8_t bytes[5] = {1, 2, 3, 4, 5};
  // Little-endian words combined by exclusive or: 0x0201 ^ 0x0403 = 0x0602. An odd last byte is
  // left out, so five bytes give the same value.
  EXPECT_EQ(BlockChecksum(bytes, 4), 0x0602);
  EXPECT_EQ(BlockChecksum(bytes, 5), 0x0602);

  Bytes block;
  for (int j = 0; j < 32; ++j) {
    // Data and spare get opposite fills, so a byte that lands in the wrong buffer is noticed.
    block.insert(block.end(), 512, 0xFF);
    block.insert(block.end(), 16, 0x00);
  }
  const BlockBuffers b = SplitBlock(block.data(), 512, 16, 32);
  EXPECT_EQ(*b.pageData, Bytes(32 * 512, 0xFF));
  EXPECT_EQ(*b.spare, Bytes(32 * 16, 0x00));
  const BlockBuffers shared = b;
  // Copying the pair shares the buffers instead of duplicating them, so a change through one copy
  // shows in the other.
  EXPECT_EQ(shared.pageData.get(), b.pageData.get());
}

}  // namespace
