// FS image layout: the header with its geometry and mapping table, the block
// buffers one image block is split into, the table record lookup, the used
// page test and the block checksum. Nothing here writes to the image.
#pragma once
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <vector>

#include "nand/block_mapping_table.h"

// Header area layout.
constexpr uint32_t kFsHeaderBytes = 48;  // eight 32-bit words, eight 16-bit words
constexpr uint32_t kFsEntryWordsOffset = 48;
constexpr uint32_t kTableRecordBytes = 512;

class FsImageHeader {
 public:
  FsImageHeader() = default;
  // imageLength bounds every read: a header shorter than 48 bytes leaves all
  // fields 0, and the table is loaded only when its entry words lie inside
  // the image (EntriesInImage()).
  FsImageHeader(const uint8_t* image, uint32_t imageLength);

  uint32_t TableBlock() const { return tableBlock; }
  uint32_t PoolCount() const { return poolCount; }
  uint32_t EntryCount() const { return entryCount; }
  uint32_t DataBlockCount() const { return dataBlockCount; }
  uint32_t ReserveCount() const { return reserveCount; }
  uint32_t EraseStart() const { return eraseStart; }
  uint32_t DataBlocksPerPool() const { return dataBlocksPerPool; }
  uint32_t CounterEnd() const { return counterEnd; }
  uint32_t PageSize() const { return pageSize; }
  uint32_t SpareSize() const { return spareSize; }
  uint32_t ImageBlockBytes() const { return imageBlockBytes; }
  // Derived: imageBlockBytes / (pageSize + spareSize) and pagesPerBlock x pageSize.
  uint32_t PagesPerBlock() const;
  uint32_t BlockDataBytes() const { return PagesPerBlock() * pageSize; }
  bool EntriesInImage() const { return entriesInImage; }
  const BlockMappingTable& Table() const { return table; }

 private:
  uint32_t tableBlock = 0;
  uint32_t poolCount = 0;
  uint32_t entryCount = 0;
  uint32_t dataBlockCount = 0;
  uint32_t reserveCount = 0;
  uint32_t eraseStart = 0;
  uint32_t dataBlocksPerPool = 0;
  uint32_t counterEnd = 0;
  uint32_t pageSize = 0;
  uint32_t spareSize = 0;
  uint32_t imageBlockBytes = 0;
  BlockMappingTable table;
  bool entriesInImage = false;
};

using SharedBytes = boost::shared_ptr<std::vector<uint8_t>>;

// One image block split into its page data and its spare bytes. Copies share
// the buffers.
struct BlockBuffers {
  SharedBytes pageData;  // pagesPerBlock x pageSize, page j at j x pageSize
  SharedBytes spare;     // pagesPerBlock x spareSize, page j at j x spareSize
};

// blockStart must point at pagesPerBlock x (pageSize + spareSize) readable
// bytes; the writer checks the block lies inside the image first.
BlockBuffers SplitBlock(const uint8_t* blockStart, uint32_t pageSize, uint32_t spareSize, uint32_t pagesPerBlock);

// Copies the last 512 page-data bytes of the highest page carrying the record
// marker (spare bytes 2, 3 = 0x0F, 0x0D) into record (512 bytes).
bool FindTableRecord(const FsImageHeader& header, const BlockBuffers& tableBlock, uint8_t* record);

// Record bytes 460..462 are 5, 2, 0.
bool RecordTagMatches(const uint8_t* record);

// Ascending page numbers of the pages with at least one spare byte not 0xFF.
std::vector<uint32_t> UsedPages(const std::vector<uint8_t>& spare, uint32_t spareSize, uint32_t pagesPerBlock);

// XOR of the little-endian 16-bit words; an odd last byte takes no part.
uint16_t BlockChecksum(const uint8_t* data, uint32_t byteCount);
