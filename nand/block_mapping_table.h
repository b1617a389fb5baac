// Which physical NAND block each data block of an FS image goes to, and the
// reserve blocks, per pool, that may stand in for blocks the agent refuses.
#pragma once
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <vector>

struct BlockEntry {
  uint32_t pool = 0;   // 0..255
  uint32_t block = 0;  // physical block, 24 bits
  uint32_t used = 0;   // reserve entries: 1 once handed out
};

// Entry word: bits 0..7 pool, bits 8..31 block.
BlockEntry DecodeEntryWord(uint32_t word);

class BlockMappingTable {
 public:
  class RunOutOfReservedBlocks : public std::exception {
   public:
    const char* what() const noexcept override;
  };
  // A table position at or past |mapped| + |reserve|.
  class PositionOutsideTable : public std::out_of_range {
   public:
    PositionOutsideTable() : std::out_of_range("Table position outside the block mapping table") {}
  };

  BlockMappingTable() = default;

  // words: mappedCount + reserveCount little-endian entry words.
  void Load(const uint8_t* words, uint32_t mappedCount, uint32_t reserveCount);

  // Positions 0..|mapped|-1 address mapped, the ones after them reserve.
  uint32_t PhysicalBlock(uint32_t position) const;
  uint32_t PoolOf(uint32_t position) const;
  void SetPhysicalBlock(uint32_t position, uint32_t block);
  uint32_t Positions() const { return static_cast<uint32_t>(mapped.size() + reserve.size()); }

  uint32_t PeekReserve(uint32_t pool) const;
  uint32_t TakeReserve(uint32_t pool);
  uint32_t TakeReserveFromBack(uint32_t pool);
  // Marks every free reserve entry of that block as taken.
  void TakeReserveBlock(uint32_t block);

  const std::vector<BlockEntry>& Mapped() const { return mapped; }
  const std::vector<BlockEntry>& Reserve() const { return reserve; }

 private:
  const BlockEntry& At(uint32_t position) const;
  BlockEntry& At(uint32_t position);
  // Index into reserve of the first free entry of the pool (front or back scan).
  size_t FindFree(uint32_t pool, bool fromBack) const;

  std::vector<BlockEntry> mapped;
  std::vector<BlockEntry> reserve;
};
