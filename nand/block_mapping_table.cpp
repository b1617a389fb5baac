/*
 * Decodes entry words into two lists, mapped blocks and reserves, and addresses both through one
 * run of positions. Load must come first, since an empty table has no valid position and no
 * reserve to give. Taking a reserve only sets its used flag and removes nothing, so positions stay
 * valid until the next Load. Putting the taken block into a mapped position is a separate call to
 * SetPhysicalBlock.
 */
#include "nand/block_mapping_table.h"

#include "base/le_bytes.h"

namespace {
constexpr uint32_t kPoolMask = 0xFF;
constexpr uint32_t kBlockShift = 8;
constexpr size_t kNone = static_cast<size_t>(-1);
}  // namespace

// For example, 0x00012305 gives pool 5 and block 0x123, not yet used.
BlockEntry DecodeEntryWord(uint32_t word) { return BlockEntry{word & kPoolMask, word >> kBlockShift, 0}; }

const char* BlockMappingTable::RunOutOfReservedBlocks::what() const noexcept { return "Run out of reserved blocks"; }

void BlockMappingTable::Load(const uint8_t* words, uint32_t mappedCount, uint32_t reserveCount) {
  // Clearing first drops the earlier entries and their used marks.
  mapped.clear();
  reserve.clear();
  mapped.reserve(mappedCount);
  reserve.reserve(reserveCount);
  for (uint32_t i = 0; i < mappedCount; ++i) mapped.push_back(DecodeEntryWord(le::LoadU32(words + 4 * size_t{i})));
  const uint8_t* reserveWords = words + 4 * size_t{mappedCount};
  for (uint32_t i = 0; i < reserveCount; ++i)
    reserve.push_back(DecodeEntryWord(le::LoadU32(reserveWords + 4 * size_t{i})));
}

const BlockEntry& BlockMappingTable::At(uint32_t position) const {
  if (position < mapped.size()) return mapped[position];
  // With 100 mapped entries, position 103 is reserve[3]; the check above keeps this subtraction
  // from wrapping.
  const size_t r = position - mapped.size();
  if (r < reserve.size()) return reserve[r];
  throw PositionOutsideTable();
}

BlockEntry& BlockMappingTable::At(uint32_t position) {
  return const_cast<BlockEntry&>(static_cast<const BlockMappingTable*>(this)->At(position));
}

uint32_t BlockMappingTable::PhysicalBlock(uint32_t position) const { return At(position).block; }
uint32_t BlockMappingTable::PoolOf(uint32_t position) const { return At(position).pool; }
void BlockMappingTable::SetPhysicalBlock(uint32_t position, uint32_t block) { At(position).block = block; }

size_t BlockMappingTable::FindFree(uint32_t pool, bool fromBack) const {
  const size_t n = reserve.size();
  for (size_t k = 0; k < n; ++k) {
    const size_t i = fromBack ? n - 1 - k : k;
    if (reserve[i].pool == pool && reserve[i].used == 0) return i;
  }
  return kNone;
}

uint32_t BlockMappingTable::PeekReserve(uint32_t pool) const {
  const size_t i = FindFree(pool, false);
  if (i == kNone) throw RunOutOfReservedBlocks();
  return reserve[i].block;
}

uint32_t BlockMappingTable::TakeReserve(uint32_t pool) {
  const size_t i = FindFree(pool, false);
  if (i == kNone) throw RunOutOfReservedBlocks();
  reserve[i].used = 1;
  return reserve[i].block;
}

uint32_t BlockMappingTable::TakeReserveFromBack(uint32_t pool) {
  const size_t i = FindFree(pool, true);
  if (i == kNone) throw RunOutOfReservedBlocks();
  reserve[i].used = 1;
  return reserve[i].block;
}

// Compares the block number alone, whatever the pool; a block not in reserve changes nothing.
void BlockMappingTable::TakeReserveBlock(uint32_t block) {
  for (BlockEntry& e : reserve)
    if (e.block == block) e.used = 1;
}
