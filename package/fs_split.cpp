/*
 * Cuts one FS image of a package into a separate FS image for each region its table record lists.
 * ReadFsImageParts fetches the header and table block and finds the record, PlanFsSplit checks the
 * layout and sizes every output, and BuildSplitImages then writes them with no checks of its own.
 * All three must get the same geometry, and the plan must have succeeded before the build. The
 * record pointer leads into the table block buffer held in the same parts object, so that buffer
 * must outlive its use.
 */
#include "package/fs_split.h"
#include "package/reasons.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/le_bytes.h"

namespace {

// The record fills the last 512 bytes of a page's data; a smaller page would put its start before
// the page.
constexpr uint32_t kMinRecordPageSize = kTableRecordBytes;

using package_detail::Fail;
using package_detail::Format;
using package_detail::U64;

bool HasMarker(const uint8_t* spare) {
  return spare[kMarkerSpareByte] == kRecordMarker[0] && spare[kMarkerSpareByte + 1] == kRecordMarker[1];
}

bool TagMatches(const uint8_t* record) {
  return std::equal(std::begin(kRecordTagBytes), std::end(kRecordTagBytes), record + kRecordTag);
}

// The list holds pairs of little-endian words, start then length: region 2 has its start 16 bytes
// into the list and its length at 20.
uint32_t RegionStart(const uint8_t* record, uint32_t e) { return le::LoadU32(record + kRecordRegionList + 8 * e); }
uint32_t RegionLength(const uint8_t* record, uint32_t e) { return le::LoadU32(record + kRecordRegionList + 8 * e + 4); }

}  // namespace

// Returns a pointer into block, or null when the page is too small, the block too short or no page
// is marked. With 2048+64 byte pages, a marker on page 3 (at 6336) gives the record at 6336 + 2048
// - 512 = 7872.
const uint8_t* LocateTableRecord(const NandGeometry& g, std::span<const uint8_t> block) {
  if (g.pageSize < kMinRecordPageSize) return nullptr;
  const uint32_t pageBytes = g.pageSize + g.spareSize;
  const uint32_t pages = g.blockDataBytes / g.pageSize;
  if (block.size() < uint64_t{pages} * pageBytes) return nullptr;
  // Runs from the last page down, so the highest marked page wins when several carry the marker.
  for (uint32_t p = pages; p-- > 0;) {
    const uint8_t* page = block.data() + uint64_t{p} * pageBytes;
    if (HasMarker(page + g.pageSize)) return page + g.pageSize - kTableRecordBytes;
  }
  return nullptr;
}

// A missing table record is no failure here: parts.record stays null, and HasRegionList and
// PlanFsSplit deal with it.
bool ReadFsImageParts(const NandGeometry& g, PackageSource& package, uint64_t imageStart, FsImageParts& parts,
                      std::string* why) {
  parts = FsImageParts{};
  parts.imageStart = imageStart;
  if (g.pageSize < kMinRecordPageSize)
    return Fail(why, Format("FS image needs pages of %u bytes or more to hold its table record (page size %u)",
                            kMinRecordPageSize, g.pageSize));
  // Together with the page size test this keeps both block sizes nonzero; the planner divides by
  // them.
  if (g.imageBlockBytes == 0 || g.blockDataBytes < g.pageSize)
    return Fail(why, Format("blocks of %u bytes hold no page of %u bytes", g.blockDataBytes, g.pageSize));
  const uint64_t size = package.Size();
  // The start is compared with the size first, so the subtraction cannot wrap.
  if (imageStart > size || size - imageStart < kFsHeaderBytes)
    return Fail(
        why, Format("FS image header at offset %llu lies outside the file (%llu bytes)", U64(imageStart), U64(size)));
  package.Read(imageStart, parts.header, kFsHeaderBytes);
  const uint32_t tableBlock = le::LoadU32(parts.header + kFsTableBlock);
  // The product is taken in 64 bits because tableBlock comes straight from the file and could
  // overflow 32.
  const uint64_t offset = imageStart + uint64_t{tableBlock} * g.imageBlockBytes;
  if (offset > size || size - offset < g.imageBlockBytes)
    return Fail(why, Format("tableBlock %u at offset %llu puts the table block (offset %llu) outside the file "
                            "(%llu bytes)",
                            tableBlock, U64(imageStart + kFsTableBlock), U64(offset), U64(size)));
  parts.tableOffset = offset;
  parts.tableBlock.resize(g.imageBlockBytes);
  package.Read(offset, parts.tableBlock.data(), g.imageBlockBytes);
  parts.record = LocateTableRecord(g, parts.tableBlock);
  return true;
}

bool FsImageParts::HasRegionList() const { return record != nullptr && TagMatches(record); }

// An image that cannot be read answers false, the same as one without a record or with another
// tag.
bool HasRegionList(const NandGeometry& g, std::span<const uint8_t> package, uint64_t imageStart) {
  MemorySource source(package);
  FsImageParts parts;
  return ReadFsImageParts(g, source, imageStart, parts) && parts.HasRegionList();
}

// Expects parts from a successful ReadFsImageParts. The record's tag is not tested here;
// HasRegionList does that. On false the plan may be partly filled and must not be built.
bool PlanFsSplit(const NandGeometry& g, uint64_t packageSize, const FsImageParts& parts, FsSplitPlan& plan,
                 std::string* why) {
  plan = FsSplitPlan{};
  plan.imageStart = parts.imageStart;
  plan.tableOffset = parts.tableOffset;
  const uint8_t* record = parts.record;
  if (record == nullptr)
    return Fail(why, Format("table block at offset %llu carries no table record", U64(plan.tableOffset)));

  const uint64_t imageStart = parts.imageStart;
  const uint8_t* header = parts.header;
  plan.poolCount = le::LoadU32(header + kFsPoolCount);
  plan.reserveCount = le::LoadU32(header + kFsReserveCount);
  plan.counterEnd = le::LoadU32(header + kFsCounterEnd);
  plan.reserveAddress = le::LoadU32(record + kRecordReserveAddress);
  // The build divides by poolCount and takes remainders with it.
  if (plan.poolCount == 0) return Fail(why, Format("poolCount 0 at offset %llu", U64(imageStart + kFsPoolCount)));
  if (plan.reserveCount > kMaxReserveEntries)
    return Fail(why, Format("reserveCount %u at offset %llu is more than %u entries", plan.reserveCount,
                            U64(imageStart + kFsReserveCount), kMaxReserveEntries));
  // The image lists its reserve entries in its own header area (the blocks
  // before its table block, or the table block itself): more entry words
  // than that area holds are not in the file, and each built image would
  // carry them all.
  const uint64_t headerAreaBlocks = std::max<uint64_t>(1, (plan.tableOffset - imageStart) / g.imageBlockBytes);
  // Only page data counts, not spare bytes. With 131072 data bytes per block, a table block number
  // of 2 gives 262144; a table block number of 0 still counts as one block.
  const uint64_t headerAreaBytes = headerAreaBlocks * g.blockDataBytes;
  const uint64_t reserveWordBytes = kFsHeaderBytes + uint64_t{kFsEntryWordBytes} * plan.reserveCount;
  if (reserveWordBytes > headerAreaBytes)
    return Fail(
        why, Format("reserveCount %u at offset %llu needs %llu bytes of header and entry words; the "
                    "image's header area holds %llu",
                    plan.reserveCount, U64(imageStart + kFsReserveCount), U64(reserveWordBytes), U64(headerAreaBytes)));
  // Flash addresses count page data alone, so dividing by blockDataBytes gives the block number.
  const uint64_t reserveBlock0 = plan.reserveAddress / g.blockDataBytes;
  if (reserveBlock0 + plan.reserveCount > kMaxEntryBlocks)
    return Fail(why, Format("reserve blocks %llu to %llu (reserveAddress 0x%08X) run past block %u, the last an "
                            "entry word can name",
                            U64(reserveBlock0), U64(reserveBlock0 + plan.reserveCount - 1), plan.reserveAddress,
                            kMaxEntryBlocks - 1));
  // The FS writer takes the data blocks to follow the table block directly,
  // so the pool counters must lie in that one block.
  const uint64_t tableArea = (uint64_t{plan.counterEnd} + g.blockDataBytes - 1) / g.blockDataBytes;
  // Rounding up gives 0 for counterEnd 0, 1 up to a full block and 2 from one byte more, so this
  // one test refuses both ends.
  if (tableArea != 1)
    return Fail(why, Format("counterEnd %u at offset %llu needs %llu table-area blocks; it must lie in 1..%u",
                            plan.counterEnd, U64(imageStart + kFsCounterEnd), U64(tableArea), g.blockDataBytes));
  plan.tableAreaBlocks = 1;

  // Region 0's blocks directly follow the table block in the file; the other regions are placed by
  // their distance from region 0.
  const uint64_t regionBase = plan.tableOffset + uint64_t{plan.tableAreaBlocks} * g.imageBlockBytes;
  const uint32_t start0 = RegionStart(record, 0);
  for (uint32_t e = 0; e < kMaxRegions; ++e) {
    FsRegionPlan region;
    region.regionStart = RegionStart(record, e);
    region.regionLength = RegionLength(record, e);
    // The first zero length ends the list. If that is region 0, the plan succeeds with no regions
    // and the build adds nothing.
    if (region.regionLength == 0) break;
    // Keeps the unsigned subtraction below from wrapping.
    if (region.regionStart < start0)
      return Fail(why, Format("region %u starts at 0x%08X, below region 0 at 0x%08X", e, region.regionStart, start0));
    region.dataBlocks = region.regionLength / g.blockDataBytes;
    // The distance goes through whole blocks because file blocks also hold spare bytes. Starts
    // 0x03000000 and 0x06400000 with 0x20000 data bytes per block lie 416 blocks apart, so the
    // offset grows by 416 x imageBlockBytes.
    const uint64_t skip = (region.regionStart - start0) / g.blockDataBytes;
    region.dataOffset = regionBase + skip * g.imageBlockBytes;
    const uint64_t dataBytes = uint64_t{region.dataBlocks} * g.imageBlockBytes;
    if (region.dataOffset > packageSize || packageSize - region.dataOffset < dataBytes)
      return Fail(why, Format("region %u (start 0x%08X, length %u) reaches past the end of the file (%llu bytes)", e,
                              region.regionStart, region.regionLength, U64(packageSize)));
    const uint64_t dataBlock0 = region.regionStart / g.blockDataBytes;
    if (dataBlock0 + region.dataBlocks > kMaxEntryBlocks)
      return Fail(why, Format("region %u (start 0x%08X, length %u) runs past block %u, the last an entry word "
                              "can name",
                              e, region.regionStart, region.regionLength, kMaxEntryBlocks - 1));
    const uint64_t entries = uint64_t{region.dataBlocks} + plan.reserveCount;
    // Header and entry words rounded up to whole blocks: 40000 entries need 48 + 160000 bytes,
    // which is 2 blocks of 131072.
    const uint64_t headerBlocks =
        (uint64_t{g.blockDataBytes} + kFsEntryWordBytes * entries + kFsHeaderBytes - 1) / g.blockDataBytes;
    const uint64_t built = (headerBlocks + plan.tableAreaBlocks + region.dataBlocks) * g.imageBlockBytes;
    // Past this test the two narrowing casts lose nothing, and the image length fits the 32-bit
    // length of a download slot.
    if (built > std::numeric_limits<uint32_t>::max())
      return Fail(why, Format("region %u builds an FS image of %llu bytes, more than 4 GiB", e, U64(built)));
    region.headerBlocks = static_cast<uint32_t>(headerBlocks);
    region.builtBytes = static_cast<uint32_t>(built);
    plan.regions.push_back(region);
  }
  return true;
}

bool PlanFsSplit(const NandGeometry& g, std::span<const uint8_t> package, uint64_t imageStart, FsSplitPlan& plan,
                 std::string* why) {
  MemorySource source(package);
  FsImageParts parts;
  // Cleared before the read, so a failed read does not leave the caller an earlier plan.
  plan = FsSplitPlan{};
  if (!ReadFsImageParts(g, source, imageStart, parts, why)) return false;
  return PlanFsSplit(g, package.size(), parts, plan, why);
}

// Summed in 64 bits: each image may come close to 4 GiB by itself.
uint64_t BuiltBytes(const FsSplitPlan& plan) {
  uint64_t bytes = 0;
  for (const FsRegionPlan& region : plan.regions) bytes += region.builtBytes;
  return bytes;
}

void BuildSplitImages(const NandGeometry& g, PackageSource& package, const FsImageParts& parts, const FsSplitPlan& plan,
                      std::vector<ImageRecord>& catalogue) {
  const uint8_t* header = parts.header;
  const uint32_t reserveBlock0 = plan.reserveAddress / g.blockDataBytes;
  for (const FsRegionPlan& region : plan.regions) {
    // Appends behind the records already there. The reference holds only until the next
    // emplace_back, which may move the records.
    ImageRecord& out = catalogue.emplace_back(ImageRecord{kTypeFs, {}});
    // Allocated once at its final size: header area, table area, then the
    // region's blocks read from the package into place.
    const uint64_t headerBytes = uint64_t{region.headerBlocks} * g.imageBlockBytes;
    const uint64_t tableBytes = uint64_t{plan.tableAreaBlocks} * g.imageBlockBytes;
    out.data.reserve(region.builtBytes);
    // Header bytes not overwritten below stay 0xFF, the value of erased NAND.
    out.data.assign(headerBytes, 0xFF);
    out.data.insert(out.data.end(), parts.tableBlock.data(), parts.tableBlock.data() + tableBytes);
    package.Append(region.dataOffset, uint64_t{region.dataBlocks} * g.imageBlockBytes, out.data);
    // Taken after the last append, since growing the vector could move its bytes.
    uint8_t* image = out.data.data();

    const uint32_t n = region.dataBlocks;
    std::memcpy(image, header, kFsHeaderBytes);
    // The copied header keeps its geometry, pool count, reserve count and counterEnd; just the
    // fields that depend on the region are replaced. The table block follows the header area, so
    // its number equals headerBlocks.
    le::StoreU32(image + kFsTableBlock, region.headerBlocks);
    le::StoreU32(image + kFsEntryCount, n + plan.reserveCount);
    le::StoreU32(image + kFsDataBlockCount, n);
    // The reserve entries start right after the n data entries, so the writer's pre-erase covers
    // the reserve and not the data blocks.
    le::StoreU32(image + kFsEraseStart, n);
    le::StoreU32(image + kFsDataBlocksPerPool, n / plan.poolCount);

    uint8_t* word = image + kFsHeaderBytes;
    // Entries name consecutive blocks and deal them to the pools in turn. A region at 0x06400000
    // with 0x20000 byte blocks starts at block 800; with 4 pools, entry 5 is block 805 in pool 1.
    const uint32_t dataBlock0 = region.regionStart / g.blockDataBytes;
    for (uint32_t i = 0; i < n; ++i, word += kFsEntryWordBytes)
      le::StoreU32(word, EntryWord(dataBlock0 + i, i % plan.poolCount));
    // Pool numbering restarts at 0 here, whatever n is, so each built image lists an identical
    // reserve. The FS writer compares these lists to decide whether an image continues the one
    // before it.
    for (uint32_t j = 0; j < plan.reserveCount; ++j, word += kFsEntryWordBytes)
      le::StoreU32(word, EntryWord(reserveBlock0 + j, j % plan.poolCount));
  }
}

// The catalogue is touched only after both reading and planning succeed, so a refused image adds
// no records.
bool SplitFsImage(const NandGeometry& g, std::span<const uint8_t> package, uint64_t imageStart,
                  std::vector<ImageRecord>& catalogue, std::string* why) {
  MemorySource source(package);
  FsImageParts parts;
  FsSplitPlan plan;
  if (!ReadFsImageParts(g, source, imageStart, parts, why) || !PlanFsSplit(g, package.size(), parts, plan, why))
    return false;
  BuildSplitImages(g, source, parts, plan, catalogue);
  return true;
}
