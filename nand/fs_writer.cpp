// FS image writer: erase the listed blocks, apply the stored remaps, write
// every data block (replacing refused ones from the reserve of their pool),
// then write the updated table block into a free pool-0 reserve block.
//
// A replacement records the block it hands out as the data block's remap
// word and moves the pool counter past that block. An image that lists the
// same reserve blocks as the image written before it in the download (the
// regions of one package image) continues it: the reserve blocks holding
// the earlier data are neither erased nor handed out again, and the table
// block starts from the earlier one's remap words and pool counters.
//
// The image is only read. Everything the writer changes (the mapping table,
// the remap words and pool counters of the table block) lives in its own
// copies. An image that does not fit its own layout is refused with
// FS_MALFORMED_IMAGE before anything is sent to the agent.
#include "nand/fs_writer.h"

#include <algorithm>
#include <set>
#include <vector>

#include <string_view>

#include "base/failure_note.h"
#include "nand/fs_image.h"
#include "protocol/block_commands.h"
#include "protocol/status_proc.h"

namespace {

constexpr uint32_t kPools = 8;
constexpr uint32_t kCounterBytes = 2 * kPools;  // the eight pool counters end at counterEnd
constexpr uint32_t kMinPageSize = kTableRecordBytes;
constexpr uint32_t kTableBlockPool = 0;
constexpr uint32_t kRemapWordLimit = 0xFFFF;  // a remap word and its counter (block + 1) are 16-bit

constexpr uint64_t kEraseFieldMax = 0xFFFFFFFF;  // the erase command's address and length fields
constexpr uint8_t kEraseFlag1 = 1;
constexpr uint8_t kEraseFlag2 = 1;
constexpr uint8_t kEraseFlag3 = 0;

// Pages of one transfer group of DaWriteBlock; 0 for page sizes it refuses.
uint32_t TransferGroupPages(uint32_t pageSize) {
  if (pageSize == 512) return 32;
  if (pageSize == 2048) return 8;
  return 0;
}

// The remap words and pool counters inside the table block's page data.
// Positions are checked against the buffer before the writer starts.
class TableArea {
 public:
  TableArea(std::vector<uint8_t>& pageData, uint32_t b0, uint32_t counterEnd)
      : data_(pageData), b0_(b0), counters_(counterEnd - kCounterBytes) {}

  uint16_t Remap(uint32_t d) const { return Get(2 * (size_t{b0_} + d)); }
  void SetRemap(uint32_t d, uint16_t v) { Set(2 * (size_t{b0_} + d), v); }
  uint16_t Counter(uint32_t pool) const { return Get(size_t{counters_} + 2 * pool); }
  void SetCounter(uint32_t pool, uint16_t v) { Set(size_t{counters_} + 2 * pool, v); }

 private:
  uint16_t Get(size_t at) const { return static_cast<uint16_t>(data_.at(at) | (data_.at(at + 1) << 8)); }
  void Set(size_t at, uint16_t v) {
    data_.at(at) = static_cast<uint8_t>(v);
    data_.at(at + 1) = static_cast<uint8_t>(v >> 8);
  }

  std::vector<uint8_t>& data_;
  uint32_t b0_;
  uint32_t counters_;
};

// Enough of the image to find its table record: the header, a usable page
// geometry and the whole table block.
bool TableBlockReadable(const FsImageHeader& h, uint64_t imageLength) {
  if (imageLength < kFsHeaderBytes || h.PageSize() < kMinPageSize || h.PagesPerBlock() == 0) return false;
  return (uint64_t{h.TableBlock()} + 1) * h.ImageBlockBytes() <= imageLength;
}

// The pre-erase: the listed reserve blocks as runs of consecutive blocks,
// in bytes. In 64 bits: a 24-bit block number times the block size passes
// 32 bits. Blocks in `spared` hold data of an earlier image of the download
// and stay.
struct EraseRun {
  uint64_t start;
  uint64_t length;
};

std::vector<EraseRun> EraseRuns(const FsImageHeader& h, const std::set<uint32_t>& spared) {
  const BlockMappingTable& t = h.Table();
  std::set<uint32_t> blocks;
  for (uint32_t i = 0; i < h.ReserveCount(); ++i) {
    const uint32_t block = t.PhysicalBlock(h.EraseStart() + i);
    if (spared.count(block) == 0) blocks.insert(block);
  }
  const uint64_t blockBytes = h.BlockDataBytes();
  std::vector<EraseRun> runs;
  auto it = blocks.begin();
  while (it != blocks.end()) {
    const uint32_t first = *it;
    uint32_t last = first;
    for (++it; it != blocks.end() && *it == last + 1; ++it) last = *it;
    runs.push_back({first * blockBytes, (uint64_t{last} - first + 1) * blockBytes});
  }
  return runs;
}

// Everything else the writer reads or updates lies where the layout says.
bool ImageConsistent(const FsImageHeader& h, uint64_t imageLength) {
  const uint64_t blockBytes = h.ImageBlockBytes();
  const uint64_t entries = uint64_t{h.DataBlockCount()} + h.ReserveCount();
  // Entry words inside the header area (the blocks before the table block).
  if (!h.EntriesInImage() || kFsEntryWordsOffset + 4 * entries > uint64_t{h.TableBlock()} * blockBytes) return false;
  // Every data block inside the image.
  if ((uint64_t{h.TableBlock()} + 1 + h.DataBlockCount()) * blockBytes > imageLength) return false;
  // The erase positions inside the table.
  if (uint64_t{h.EraseStart()} + h.ReserveCount() > entries) return false;
  // Every entry in one of the eight pools that have a counter.
  const BlockMappingTable& t = h.Table();
  for (const auto* list : {&t.Mapped(), &t.Reserve()})
    for (const BlockEntry& e : *list)
      if (e.pool >= kPools) return false;
  // Remap words and pool counters inside the table block's page data.
  const uint64_t dataBytes = h.BlockDataBytes();
  if (h.DataBlockCount() != 0 && 2 * (uint64_t{t.PhysicalBlock(0)} + h.DataBlockCount()) > dataBytes) return false;
  if (h.CounterEnd() < kCounterBytes || h.CounterEnd() > dataBytes) return false;
  // A whole block goes out in full transfer groups.
  const uint32_t group = TransferGroupPages(h.PageSize());
  if (group != 0 && h.PagesPerBlock() % group != 0) return false;
  // The erase command carries byte addresses and lengths in 32-bit fields:
  // every block the runs name starts below 4 GiB, and every run's length
  // fits. Sparing an earlier image's blocks only cuts runs shorter.
  for (const EraseRun& run : EraseRuns(h, {}))
    if (run.start + run.length - dataBytes > kEraseFieldMax || run.length > kEraseFieldMax) return false;
  return true;
}

// The image's own row for an erase or block write that failed, by the class
// of what the block command raised: the line, the phone's refusal, or a
// geometry the package asks for that cannot be sent or is refused. The
// detail stays the block command's.
int32_t BlockCommandFailed() {
  if (!note::HasRow()) return note::Fail(ResultRow::FS_BLOCK_WRITE_REFUSED);  // an agent code the table lacks
  const std::string_view klass = RowInfo(note::Row()).klass;
  if (klass == "package") return note::Fail(ResultRow::FS_GEOMETRY_UNUSABLE);
  if (klass == "phone") return note::Fail(ResultRow::FS_BLOCK_WRITE_REFUSED);
  return note::Fail(ResultRow::FS_WRITE_FAILED);
}

int32_t OutOfReserve(uint32_t pool) {
  return note::Fail(ResultRow::FS_OUT_OF_RESERVE, "pool %lu has no free reserve block",
                    static_cast<unsigned long>(pool));
}

// Every run fits the command's fields: ImageConsistent saw to it.
int32_t EraseListedBlocks(const FsImageHeader& h, PortHandle handle, const std::set<uint32_t>& spared) {
  for (const EraseRun& run : EraseRuns(h, spared))
    if (DaEraseRange(handle, kEraseFlag1, kEraseFlag2, kEraseFlag3, static_cast<uint32_t>(run.start),
                     static_cast<uint32_t>(run.length)) != 0)
      return BlockCommandFailed();
  return 0;
}

void ApplyStoredRemaps(BlockMappingTable& working, const TableArea& area, uint32_t dataBlockCount) {
  for (uint32_t d = 0; d < dataBlockCount; ++d) {
    const uint16_t w = area.Remap(d);
    if (w != 0) working.SetPhysicalBlock(d, w);
  }
}

// The reserve entries of a pool listed before the first one that reaches the
// pool's counter are already in use. A pool with none left is out of reserve,
// unless an earlier image of the download used it up (`continued`): then it
// only matters once a block of that pool needs a replacement.
void PassOverUsedReserve(BlockMappingTable& working, const TableArea& area, bool continued) {
  for (uint32_t k = 0; k < kPools; ++k) {
    const uint32_t c = area.Counter(k);
    if (c == 0) continue;
    try {
      while (working.PeekReserve(k) < c) working.TakeReserve(k);
    } catch (const BlockMappingTable::RunOutOfReservedBlocks&) {
      if (!continued) throw;
    }
  }
}

// The FS image continues the one written before it: same reserve list, same
// page geometry, and the earlier remap words and counters fit its table block.
bool Continues(const FsDownloadState& state, const FsImageHeader& h, const std::vector<uint8_t>& tableData) {
  if (!state.written || state.pageSize != h.PageSize() || state.pagesPerBlock != h.PagesPerBlock()) return false;
  const std::vector<BlockEntry>& reserve = h.Table().Reserve();
  if (reserve.size() != state.reserve.size()) return false;
  for (size_t i = 0; i < reserve.size(); ++i)
    if (reserve[i].pool != state.reserve[i].pool || reserve[i].block != state.reserve[i].block) return false;
  if (state.tablePageData.size() != tableData.size() || state.counterOffset != h.CounterEnd() - kCounterBytes)
    return false;
  for (const auto& [first, count] : state.remapWords)
    if (2 * (uint64_t{first} + count) > tableData.size()) return false;
  return true;
}

// The earlier table block's remap words and pool counters, into this image's.
void TakeOverEarlierTable(const FsDownloadState& state, std::vector<uint8_t>& tableData) {
  const auto copy = [&](size_t from, size_t bytes) {
    std::copy_n(state.tablePageData.begin() + from, bytes, tableData.begin() + from);
  };
  for (const auto& [first, count] : state.remapWords) copy(2 * size_t{first}, 2 * size_t{count});
  copy(state.counterOffset, kCounterBytes);
}

int32_t SendDataBlock(PortHandle handle, uint32_t target, const std::vector<uint32_t>& pages, const FsImageHeader& h,
                      const BlockBuffers& block, uint16_t checksum) {
  const uint8_t* data = block.pageData->data();
  const uint8_t* spare = block.spare->data();
  if (pages.size() <= 3)
    return DaWritePages(handle, target, static_cast<uint32_t>(pages.size()), pages.data(), h.PageSize(), h.SpareSize(),
                        h.PagesPerBlock(), data, spare, checksum);
  return DaWriteBlock(handle, target, h.PageSize(), h.SpareSize(), h.PagesPerBlock(), data, spare, checksum);
}

int32_t ProgressPercent(uint32_t d, uint32_t count) {
  return static_cast<int32_t>(static_cast<double>(d) / count * 100.0);
}

// Every block a data block went to joins `targets`.
int32_t WriteDataBlocks(const uint8_t* image, const FsImageHeader& h, BlockMappingTable& working, TableArea& area,
                        PortHandle handle, uint32_t portNumber, std::set<uint32_t>& targets) {
  const uint32_t count = h.DataBlockCount();
  const uint32_t pageBytes = h.PagesPerBlock() * h.PageSize();
  const uint8_t* cursor = image + (size_t{h.TableBlock()} + 1) * h.ImageBlockBytes();
  for (uint32_t d = 0; d < count; ++d) {
    SendStatus(portNumber, StatusProgress, ProgressPercent(d, count), "");
    uint32_t target = working.PhysicalBlock(d);
    const BlockBuffers block = SplitBlock(cursor, h.PageSize(), h.SpareSize(), h.PagesPerBlock());
    cursor += h.ImageBlockBytes();
    const std::vector<uint32_t> pages = UsedPages(*block.spare, h.SpareSize(), h.PagesPerBlock());
    const uint16_t checksum = BlockChecksum(block.pageData->data(), pageBytes);

    for (;;) {
      const int32_t r = SendDataBlock(handle, target, pages, h, block, checksum);
      if (r == 0) {
        targets.insert(target);
        break;
      }
      if (r != AGENT_BLOCK_REFUSED) return BlockCommandFailed();
      // Refused: the pool's next free reserve block, recorded in the remap
      // word; the pool's counter moves past it.
      const uint32_t pool = working.PoolOf(d);
      try {
        target = working.TakeReserve(pool);
      } catch (const BlockMappingTable::RunOutOfReservedBlocks&) {
        note::Exchange("FS image, data block %lu", static_cast<unsigned long>(d));
        return OutOfReserve(pool);
      }
      note::Exchange("FS image, data block %lu", static_cast<unsigned long>(d));
      if (target >= kRemapWordLimit)  // no remap word can name it
        return note::Fail(ResultRow::FS_OUT_OF_RESERVE, "reserve block %lu of pool %lu has no 16-bit remap word",
                          static_cast<unsigned long>(target), static_cast<unsigned long>(pool));
      area.SetRemap(d, static_cast<uint16_t>(target));
      area.SetCounter(pool, std::max<uint16_t>(area.Counter(pool), static_cast<uint16_t>(target + 1)));
    }
  }
  SendStatus(portNumber, StatusProgress, 100, "");
  return 0;
}

int32_t WriteTableBlock(const FsImageHeader& h, BlockMappingTable& working, const BlockBuffers& table,
                        PortHandle handle) {
  const uint16_t checksum = BlockChecksum(table.pageData->data(), h.BlockDataBytes());
  for (;;) {
    uint32_t target = 0;
    try {
      target = working.TakeReserveFromBack(kTableBlockPool);
    } catch (const BlockMappingTable::RunOutOfReservedBlocks&) {
      note::Exchange("FS image, table block");
      return OutOfReserve(kTableBlockPool);
    }
    const int32_t r = DaWriteBlock(handle, target, h.PageSize(), h.SpareSize(), h.PagesPerBlock(),
                                   table.pageData->data(), table.spare->data(), checksum);
    if (r == 0) return 0;
    if (r != AGENT_BLOCK_REFUSED) return BlockCommandFailed();
  }
}

int32_t WriteImage(const uint8_t* image, uint32_t imageLength, PortHandle handle, uint32_t portNumber,
                   FsDownloadState& state) {
  SendStatus(portNumber, StatusMessage, 0, "Start Write FS Image");

  note::Exchange("FS image");
  const FsImageHeader header(image, imageLength);
  if (!TableBlockReadable(header, imageLength))
    return note::Fail(ResultRow::FS_MALFORMED_IMAGE, "the header or the table block does not fit the image");
  BlockBuffers table = SplitBlock(image + size_t{header.TableBlock()} * header.ImageBlockBytes(), header.PageSize(),
                                  header.SpareSize(), header.PagesPerBlock());

  uint8_t record[kTableRecordBytes];
  if (!FindTableRecord(header, table, record))
    return note::Fail(ResultRow::FS_NO_TABLE_RECORD, "no page of table block %lu carries the record marker",
                      static_cast<unsigned long>(header.TableBlock()));
  if (!RecordTagMatches(record)) {
    SendStatus(portNumber, StatusProgress, 100, "");
    SendStatus(portNumber, StatusMessage, 100, "Write FS Image Complete");
    return 0;
  }
  if (!ImageConsistent(header, imageLength))
    return note::Fail(ResultRow::FS_MALFORMED_IMAGE, "the image's blocks, entries or erase runs do not fit its layout");

  const bool continued = Continues(state, header, *table.pageData);
  const std::set<uint32_t> earlierTargets = continued ? state.dataTargets : std::set<uint32_t>{};
  if (const int32_t r = EraseListedBlocks(header, handle, earlierTargets); r != 0) return r;

  BlockMappingTable working = header.Table();
  const uint32_t b0 = header.DataBlockCount() != 0 ? working.PhysicalBlock(0) : 0;
  if (continued) TakeOverEarlierTable(state, *table.pageData);
  TableArea area(*table.pageData, b0, header.CounterEnd());
  ApplyStoredRemaps(working, area, header.DataBlockCount());
  for (uint32_t block : earlierTargets) working.TakeReserveBlock(block);
  try {
    PassOverUsedReserve(working, area, continued);
  } catch (const BlockMappingTable::RunOutOfReservedBlocks&) {
    note::Exchange("FS image, used reserve");
    return note::Fail(ResultRow::FS_OUT_OF_RESERVE, "no reserve block of a pool reaches its counter");
  }

  SendStatus(portNumber, StatusMessage, 0, "Write Data Blocks");
  std::set<uint32_t> targets = earlierTargets;
  const int32_t written = WriteDataBlocks(image, header, working, area, handle, portNumber, targets);
  if (written != 0) return written;
  if (const int32_t r = WriteTableBlock(header, working, table, handle); r != 0) return r;

  // What the next image of the download continues from.
  FsDownloadState next;
  next.written = true;
  next.reserve = header.Table().Reserve();
  next.pageSize = header.PageSize();
  next.pagesPerBlock = header.PagesPerBlock();
  next.tablePageData = std::move(*table.pageData);
  next.counterOffset = header.CounterEnd() - kCounterBytes;
  if (continued) next.remapWords = std::move(state.remapWords);
  next.remapWords.emplace_back(b0, header.DataBlockCount());
  next.dataTargets = std::move(targets);
  state = std::move(next);
  return 0;
}

}  // namespace

int32_t WriteFsImage(const uint8_t* image, uint32_t imageLength, PortHandle handle, uint32_t portNumber,
                     FsDownloadState& state) {
  const int32_t r = WriteImage(image, imageLength, handle, portNumber, state);
  if (r != 0) state = FsDownloadState{};
  return r;
}

int32_t WriteFsImage(const uint8_t* image, uint32_t imageLength, PortHandle handle, uint32_t portNumber) {
  FsDownloadState first;
  return WriteFsImage(image, imageLength, handle, portNumber, first);
}
