// FS image splitting: an FS image whose table record carries a region list is
// turned into one self-contained FS image per region.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/image_slot.h"
#include "package/package_reader.h"
#include "package/package_source.h"

// FS image header words (byte offsets).
constexpr size_t kFsTableBlock = 0;
constexpr size_t kFsPoolCount = 4;
constexpr size_t kFsEntryCount = 8;
constexpr size_t kFsDataBlockCount = 12;
constexpr size_t kFsReserveCount = 16;
constexpr size_t kFsEraseStart = 20;
constexpr size_t kFsDataBlocksPerPool = 24;
constexpr size_t kFsCounterEnd = 28;
constexpr size_t kFsHeaderBytes = 48;
constexpr size_t kFsEntryWordBytes = 4;

// Table record (512 bytes at the end of the marked page's data).
constexpr uint32_t kTableRecordBytes = 512;
constexpr size_t kRecordReserveAddress = 388;
constexpr size_t kRecordRegionList = 396;  // regionStart[e] at +8e, regionLength[e] at +8e+4
constexpr uint32_t kMaxRegions = 8;
constexpr size_t kRecordTag = 460;
constexpr uint8_t kRecordTagBytes[3] = {5, 2, 0};
constexpr size_t kMarkerSpareByte = 2;  // spare bytes 2 and 3 carry the record marker
constexpr uint8_t kRecordMarker[2] = {0x0F, 0x0D};

// Blocks an entry word can name (24 bits of block number), and so the most
// reserve entries an image may list.
constexpr uint32_t kMaxEntryBlocks = 1u << 24;
constexpr uint32_t kMaxReserveEntries = kMaxEntryBlocks;

// The table record of the raw block `block` (at least imageBlockBytes long):
// the last 512 data bytes of the last page carrying the record marker, or
// nullptr when no page does, the block is short or pages are below 512 bytes.
const uint8_t* LocateTableRecord(const NandGeometry& geometry, std::span<const uint8_t> block);

// What the split works from, read from the package: the FS image's header
// words, its table block and the table record in it (nullptr when no page
// carries the marker).
struct FsImageParts {
  uint64_t imageStart = 0;
  uint64_t tableOffset = 0;
  uint8_t header[kFsHeaderBytes] = {};
  std::vector<uint8_t> tableBlock;
  const uint8_t* record = nullptr;
  // A table record tagged 5, 2, 0.
  bool HasRegionList() const;
};

// Reads the parts of the FS image at `imageStart`; false with a reason when
// the page size cannot hold a table record, the header or the table block
// lies outside the package.
bool ReadFsImageParts(const NandGeometry& geometry, PackageSource& package, uint64_t imageStart, FsImageParts& parts,
                      std::string* why = nullptr);

// True when the FS image at `imageStart` has a table record tagged 5, 2, 0.
bool HasRegionList(const NandGeometry& geometry, std::span<const uint8_t> package, uint64_t imageStart);

// How one region becomes an FS image.
struct FsRegionPlan {
  uint32_t regionStart = 0;   // NAND byte address
  uint32_t regionLength = 0;  // bytes
  uint32_t dataBlocks = 0;    // N
  uint32_t headerBlocks = 0;  // H, the new tableBlock
  uint64_t dataOffset = 0;    // package offset of the region's first data block
  uint32_t builtBytes = 0;    // (H + L + N) x imageBlockBytes
};

// The whole split of one FS image, every value checked against the package.
struct FsSplitPlan {
  uint64_t imageStart = 0;
  uint64_t tableOffset = 0;      // T
  uint32_t tableAreaBlocks = 0;  // L
  uint32_t poolCount = 0;
  uint32_t reserveCount = 0;
  uint32_t reserveAddress = 0;
  uint32_t counterEnd = 0;
  std::vector<FsRegionPlan> regions;
};

// Checks the region list of an FS image and plans its split. False with a
// reason when there is no table record or a value does not fit the package:
// poolCount 0, a counterEnd that needs other than one table-area block, a
// region before region 0 or past the end of the file, more reserve entries
// than the image's header area holds, a block number an entry word cannot
// name, a built image over 4 GiB.
bool PlanFsSplit(const NandGeometry& geometry, uint64_t packageSize, const FsImageParts& parts, FsSplitPlan& plan,
                 std::string* why = nullptr);
bool PlanFsSplit(const NandGeometry& geometry, std::span<const uint8_t> package, uint64_t imageStart, FsSplitPlan& plan,
                 std::string* why = nullptr);

// Bytes the planned images take together.
uint64_t BuiltBytes(const FsSplitPlan& plan);

// Appends one type-10 record per region, in region order. False, appending
// nothing, when PlanFsSplit rejects the image.
bool SplitFsImage(const NandGeometry& geometry, std::span<const uint8_t> package, uint64_t imageStart,
                  std::vector<ImageRecord>& catalogue, std::string* why = nullptr);

// The split of a planned FS image, appended to the catalogue; the regions'
// blocks are read from the package straight into the new images.
void BuildSplitImages(const NandGeometry& geometry, PackageSource& package, const FsImageParts& parts,
                      const FsSplitPlan& plan, std::vector<ImageRecord>& catalogue);

// Entry word: pool in bits 0-7, block number in bits 8-31.
constexpr uint32_t EntryWord(uint32_t block, uint32_t pool) { return (block << 8) | (pool & 0xFF); }
