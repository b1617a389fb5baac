/*
 * Reads a firmware package from disk and works out what a finished download should have put into
 * the phone. LoadPackageExpectation loads the whole file and gives it to Load, which walks the
 * entry list behind the header and turns the entries into bootloader images, NFB images and FS
 * views. An FS image goes to RegionViews when its table block carries a tagged record and to
 * RawView otherwise; both finish their views in FillBlocks. Package bytes are fetched through
 * Package::At, which throws Fail for a range outside the file, and LoadPackageExpectation turns
 * that into its error text.
 */
#include "sim/package_view.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace zkmsim {
namespace {

constexpr size_t kHeaderBytes = 48;
constexpr size_t kEntryBytes = 16;
constexpr size_t kImageHeaderBytes = 56;
constexpr size_t kImageLengthOffset = 32;
constexpr size_t kRecordBytes = 512;
constexpr size_t kRecordTagOffset = 460;
constexpr size_t kReserveAddressOffset = 388;
constexpr size_t kRegionOffset = 396;
constexpr int kMaxRegions = 8;
constexpr uint8_t kRecordTag[3] = {5, 2, 0};
constexpr uint8_t kMarker[2] = {0x0F, 0x0D};  // spare bytes 2 and 3 of a record page
constexpr uint32_t kLayoutRecordType = 0x020E;
constexpr int kMaxSubHeaders = 10;
constexpr size_t kFsImagesWritten = 2;

struct Fail {
  std::string why;
};

// The package as one bounded byte array.
class Package {
 public:
  explicit Package(Bytes bytes) : bytes_(std::move(bytes)) {}
  uint64_t Size() const { return bytes_.size(); }
  // The subtraction runs only once offset is known to be within the size, so no sum can wrap: with
  // 100 bytes, offset 96 and n 8 compare 8 with 4 and throw. The pointer stays valid as long as
  // the Package does.
  const uint8_t* At(uint64_t offset, uint64_t n) const {
    if (offset > bytes_.size() || n > bytes_.size() - offset) throw Fail{"the package ends before a part it lists"};
    return bytes_.data() + offset;
  }
  uint32_t U32(uint64_t offset) const { return Le32(At(offset, 4)); }
  uint16_t U16(uint64_t offset) const { return Le16(At(offset, 2)); }

 private:
  Bytes bytes_;
};

// Page geometry of a block layout: page data followed by its spare bytes.
struct Layout {
  // blockDataBytes counts page data alone, while blockBytes includes the spare bytes and is the
  // distance between blocks in the package.
  uint32_t pageSize = 0, spareSize = 0, pagesPerBlock = 0, blockDataBytes = 0, blockBytes = 0;
};

// With 2048-byte pages and 128 KiB blocks this gives 131072 / 2048 = 64 pages and 64 * 2112 =
// 135168 stored bytes. A block smaller than one page yields 0 and is rejected, so later divisions
// by blockDataBytes are defined.
Layout PackageLayout(uint16_t pageSize, uint16_t blockKiB) {
  if (pageSize == 0) throw Fail{"the package's page size is 0"};
  Layout l;
  l.pageSize = pageSize;
  l.spareSize = pageSize == 512 ? 16 : 64;
  l.blockDataBytes = uint32_t(blockKiB) * 1024;
  l.pagesPerBlock = l.blockDataBytes / pageSize;
  l.blockBytes = l.pagesPerBlock * (l.pageSize + l.spareSize);
  if (l.blockBytes == 0) throw Fail{"the package's blocks hold no page"};
  return l;
}

// The geometry an FS image's own header gives the writer.
Layout FsLayout(uint16_t pageSize, uint16_t blockKiB) {
  Layout l;
  l.pageSize = pageSize;
  l.spareSize = pageSize == 512 ? 16 : pageSize == 2048 ? 64 : pageSize;
  const uint32_t perPage = l.pageSize + l.spareSize;
  // Leaves blockBytes at 0, which RawView rejects and which RegionViews finds different from the
  // package's nonzero value.
  if (pageSize == 0 || perPage == 0) return l;
  l.blockBytes = (uint32_t(blockKiB) * 1024 / pageSize) * perPage;
  l.pagesPerBlock = l.blockBytes / perPage;
  l.blockDataBytes = l.pagesPerBlock * l.pageSize;
  return l;
}

// The page data of an image stored with spare bytes after every page.
Bytes PageDataOf(const Package& pkg, const Layout& l, uint64_t start, uint32_t length) {
  Bytes out;
  out.reserve(length);
  uint64_t src = start;
  // Each pass copies at most one page of data and then steps over its spare bytes. For 3000 bytes
  // in 2048-byte pages, 2048 come from the start and 952 from 2112 bytes further on.
  while (out.size() < length) {
    const uint32_t n = std::min<uint32_t>(l.pageSize, length - static_cast<uint32_t>(out.size()));
    const uint8_t* p = pkg.At(src, n);
    out.insert(out.end(), p, p + n);
    src += l.pageSize + l.spareSize;
  }
  return out;
}

// The start block is counted in stored blocks, spare included, and the image's own header gives
// the length in page data bytes.
Bytes HeaderLengthImage(const Package& pkg, const Layout& l, uint32_t startBlock) {
  const uint64_t start = uint64_t(startBlock) * l.blockBytes;
  return PageDataOf(pkg, l, start, pkg.U32(start + kImageLengthOffset));
}

// The 512-byte record of a block: the last marked page's data end.
bool FindRecord(const uint8_t* block, const Layout& l, Bytes& record) {
  // The record needs 512 bytes of page data and the marker needs spare bytes 2 and 3; smaller
  // pages can hold neither.
  if (l.pageSize < kRecordBytes || l.spareSize < 4) return false;
  // Testing before the decrement visits the last page down to page 0 without wrapping the unsigned
  // counter.
  for (uint32_t p = l.pagesPerBlock; p-- > 0;) {
    const uint8_t* page = block + size_t(p) * (l.pageSize + l.spareSize);
    const uint8_t* spare = page + l.pageSize;
    if (spare[2] == kMarker[0] && spare[3] == kMarker[1]) {
      record.assign(page + l.pageSize - kRecordBytes, page + l.pageSize);
      return true;
    }
  }
  return false;
}

bool TagMatches(const Bytes& record) {
  // The size test comes first so that an empty record is never read at the tag offset.
  return record.size() == kRecordBytes && std::equal(kRecordTag, kRecordTag + 3, record.begin() + kRecordTagOffset);
}

// The low byte is the pool and the upper 24 bits are the block: 0x00012305 is pool 5, block 0x123.
FsEntry DecodeEntry(uint32_t word) { return FsEntry{word & 0xFF, word >> 8}; }

// Fills the table block and data blocks of a view from raw blocks.
void FillBlocks(FsView& v, const Layout& l, const uint8_t* table, const std::vector<const uint8_t*>& data) {
  // The table pointer and each data pointer must cover l.blockBytes bytes. They are copied, so the
  // view does not depend on the package afterwards.
  v.pageSize = l.pageSize;
  v.spareSize = l.spareSize;
  v.pagesPerBlock = l.pagesPerBlock;
  v.blockDataBytes = l.blockDataBytes;
  v.writable = (l.pageSize == 512 || l.pageSize == 2048) && l.pagesPerBlock > 0;
  Bytes record;
  v.hasRecordMarker = FindRecord(table, l, record);
  v.recordTagMatches = v.hasRecordMarker && TagMatches(record);
  for (uint32_t p = 0; p < l.pagesPerBlock; ++p) {
    const uint8_t* page = table + size_t(p) * (l.pageSize + l.spareSize);
    v.tableData.insert(v.tableData.end(), page, page + l.pageSize);
    v.tableSpare.insert(v.tableSpare.end(), page + l.pageSize, page + l.pageSize + l.spareSize);
  }
  for (const uint8_t* block : data) v.dataBlocks.emplace_back(block, block + l.blockBytes);
}

// An FS image without region list, as stored.
FsView RawView(const Package& pkg, const Layout& pl, uint64_t imageStart, uint32_t blockCount,
               const std::string& name) {
  const uint64_t imageBytes = uint64_t(blockCount) * pl.blockBytes;
  // One range check covers the whole image, and at least the 48 header bytes, so the header reads
  // below stay inside the file even for a block count of 0.
  pkg.At(imageStart, std::max<uint64_t>(imageBytes, kHeaderBytes));
  const uint32_t tableBlock = pkg.U32(imageStart);
  const uint32_t dataCount = pkg.U32(imageStart + 12);
  const uint32_t reserveCount = pkg.U32(imageStart + 16);
  FsView v;
  v.name = name;
  v.reserveCount = reserveCount;
  v.eraseStart = pkg.U32(imageStart + 20);
  v.counterEnd = pkg.U32(imageStart + 28);
  const Layout l = FsLayout(pkg.U16(imageStart + 32), pkg.U16(imageStart + 34));
  if (l.blockBytes == 0 || l.pageSize < kRecordBytes) throw Fail{name + ": a page size the writer cannot take apart"};
  // Entries take 4 bytes each, mapped ones first and reserve ones after them: 10 mapped and 2
  // reserve entries end at 48 + 48 = 96. They must end before the table block, and the table block
  // plus all data blocks must fit into the image.
  const uint64_t entriesEnd = kHeaderBytes + 4 * (uint64_t(dataCount) + reserveCount);
  const uint64_t tableAt = uint64_t(tableBlock) * l.blockBytes;
  if (entriesEnd > tableAt || tableAt + (uint64_t(dataCount) + 1) * l.blockBytes > imageBytes)
    throw Fail{name + ": its header reaches past the image"};
  for (uint32_t i = 0; i < dataCount + reserveCount; ++i) {
    const FsEntry e = DecodeEntry(pkg.U32(imageStart + kHeaderBytes + 4 * uint64_t(i)));
    (i < dataCount ? v.mapped : v.reserve).push_back(e);
  }
  std::vector<const uint8_t*> data;
  // The data blocks follow the table block directly, hence d + 1.
  for (uint32_t d = 0; d < dataCount; ++d)
    data.push_back(pkg.At(imageStart + tableAt + (d + 1) * uint64_t(l.blockBytes), l.blockBytes));
  FillBlocks(v, l, pkg.At(imageStart + tableAt, l.blockBytes), data);
  return v;
}

// The per-region images of an FS image with a region list.
void RegionViews(const Package& pkg, const Layout& pl, uint64_t imageStart, const Bytes& record,
                 const std::string& name, std::vector<FsView>& out) {
  const uint32_t poolCount = pkg.U32(imageStart + 4);
  const uint32_t reserveCount = pkg.U32(imageStart + 16);
  const uint32_t counterEnd = pkg.U32(imageStart + 28);
  const Layout l = FsLayout(pkg.U16(imageStart + 32), pkg.U16(imageStart + 34));
  // The pool count is the divisor when pools are assigned below.
  if (poolCount == 0) throw Fail{name + ": no pools"};
  // From here on both geometries share page size and block stride, so blocks fetched with
  // pl.blockBytes cover what FillBlocks reads through l.
  if (l.blockBytes != pl.blockBytes || l.pageSize != pl.pageSize)
    throw Fail{name + ": its header's geometry differs from the package's"};
  const uint64_t tableAt = imageStart + uint64_t(pkg.U32(imageStart)) * pl.blockBytes;
  // Rounds up to whole blocks: with 131072 data bytes per block, a counterEnd of 131072 needs one
  // block and 131073 needs two, which is rejected.
  const uint32_t tableAreaBlocks = (counterEnd + pl.blockDataBytes - 1) / pl.blockDataBytes;
  if (tableAreaBlocks > 1) throw Fail{name + ": a table area of more than one block"};
  const uint32_t reserveFirst = Le32(&record[kReserveAddressOffset]) / pl.blockDataBytes;
  const uint32_t firstStart = Le32(&record[kRegionOffset]);
  // Eight start and length pairs of 8 bytes fill record bytes 396 to 459, right up to the tag at
  // 460. A zero length ends the list earlier.
  for (int e = 0; e < kMaxRegions; ++e) {
    const uint32_t start = Le32(&record[kRegionOffset + 8 * e]);
    const uint32_t length = Le32(&record[kRegionOffset + 8 * e + 4]);
    if (length == 0) break;
    // Keeps the unsigned subtraction of firstStart below from wrapping.
    if (start < firstStart) throw Fail{name + ": a region before the first one"};
    const uint32_t n = length / pl.blockDataBytes;
    FsView v;
    v.name = name + " region " + std::to_string(e + 1);
    v.reserveCount = reserveCount;
    v.eraseStart = n;
    v.counterEnd = counterEnd;
    // Pools are dealt out in turn over consecutive blocks: with two pools and a region starting at
    // block 10, the entries are (0, 10), (1, 11), (0, 12) and so on.
    for (uint32_t i = 0; i < n; ++i)
      v.mapped.push_back(FsEntry{(i % poolCount) & 0xFF, (start / pl.blockDataBytes + i) & 0xFFFFFF});
    for (uint32_t j = 0; j < reserveCount; ++j)
      v.reserve.push_back(FsEntry{(j % poolCount) & 0xFF, (reserveFirst + j) & 0xFFFFFF});
    // A region's data lies as far behind the table area as its start lies behind the first
    // region's. If the first region starts at block 8 and this one at block 20, 12 stored blocks
    // are skipped.
    const uint64_t dataAt = tableAt + uint64_t(tableAreaBlocks) * pl.blockBytes +
                            uint64_t((start - firstStart) / pl.blockDataBytes) * pl.blockBytes;
    std::vector<const uint8_t*> data;
    for (uint32_t d = 0; d < n; ++d) data.push_back(pkg.At(dataAt + uint64_t(d) * pl.blockBytes, pl.blockBytes));
    // Each region's view gets its own copy of the same table block.
    FillBlocks(v, l, pkg.At(tableAt, pl.blockBytes), data);
    out.push_back(std::move(v));
  }
}

// The first 32 bytes of the first sub-header of the layout type, if any.
bool LayoutRecord(const Bytes& image, NfbLayout& layout) {
  uint64_t at = 0;
  // Sub-headers are chained: the word at offset 4 holds the type in its upper half and the
  // distance to the next one in its lower half. The pass limit also ends a chain whose distance is
  // 0.
  for (int i = 0; i < kMaxSubHeaders; ++i) {
    if (at + 32 > image.size()) return false;
    const uint32_t word = Le32(&image[at + 4]);
    if ((word >> 16) == kLayoutRecordType) {
      const uint32_t r0 = Le32(&image[at]), r8 = Le32(&image[at + 8]), r12 = Le32(&image[at + 12]);
      layout.known = true;
      const uint32_t values[5] = {r8, 0, r12, r12, 16};
      std::copy(values, values + 5, layout.values);
      layout.flag = 0;
      layout.last = r0 >> 24;
      return true;
    }
    at += word & 0xFFFF;
  }
  return false;
}

void Load(const Package& pkg, PackageExpectation& out) {
  if (pkg.Size() < 64) throw Fail{"the package is shorter than its header"};
  const Layout pl = PackageLayout(pkg.U16(0), pkg.U16(2));
  std::vector<const uint8_t*> entries;
  // Only an entry of sixteen 0xFF bytes ends the list; without one, At throws at the end of the
  // file.
  for (uint64_t at = kHeaderBytes;; at += kEntryBytes) {
    const uint8_t* e = pkg.At(at, kEntryBytes);
    if (std::all_of(e, e + kEntryBytes, [](uint8_t b) { return b == 0xFF; })) break;
    entries.push_back(e);
  }
  if (entries.size() < 3) throw Fail{"the package lists fewer than three entries"};
  // Entries 1 and 2 are taken as bootloaders whatever their type byte says; types count from entry
  // 3 on.
  for (int i = 0; i < 2; ++i) out.bootloaders[i] = HeaderLengthImage(pkg, pl, Le32(entries[1 + i]));
  std::vector<FsView> fs;
  for (size_t i = 3; i < entries.size(); ++i) {
    const uint8_t type = entries[i][11];
    const uint32_t startBlock = Le32(entries[i]);
    // A later entry of the same type replaces the earlier image in its slot.
    const int nfbSlot = type == 4 ? 0 : type == 5 ? 1 : type == 8 ? 2 : -1;
    if (nfbSlot >= 0) {
      out.nfb[nfbSlot] = HeaderLengthImage(pkg, pl, startBlock);
      out.nfbPresent[nfbSlot] = true;
    } else if (type == 10) {
      const uint64_t imageStart = uint64_t(startBlock) * pl.blockBytes;
      const uint64_t tableAt = imageStart + uint64_t(pkg.U32(imageStart)) * pl.blockBytes;
      Bytes record;
      const bool regions = FindRecord(pkg.At(tableAt, pl.blockBytes), pl, record) && TagMatches(record);
      const std::string name = "FS entry " + std::to_string(i);
      if (regions)
        RegionViews(pkg, pl, imageStart, record, name, fs);
      else
        fs.push_back(RawView(pkg, pl, imageStart, Le32(entries[i] + 4), name));
    } else if (type <= 3 || type == 6 || type == 7) {
      // Type 9 and types above 10 match no branch and are passed over.
      throw Fail{"entry " + std::to_string(i) + " has the rejected type " + std::to_string(type)};
    }
  }
  for (int i = 0; i < 2; ++i)
    if (out.bootloaders[i].size() < kImageHeaderBytes) throw Fail{"a bootloader image shorter than its header"};
  for (int i = 0; i < 3; ++i)
    if (!out.nfbPresent[i] || out.nfb[i].size() < kImageHeaderBytes) throw Fail{"an NFB image is missing or too short"};
  // Views are counted, not images, so one image with three regions fills both places. The surplus
  // views were still built, so an error in one of them fails the load.
  if (fs.size() > kFsImagesWritten) fs.resize(kFsImagesWritten);
  out.fsImages = std::move(fs);
  // The result is ignored on purpose of flow: without a layout record the package still loads and
  // out.layout keeps its initial state.
  LayoutRecord(out.nfb[0], out.layout);
}

}  // namespace

bool LoadPackageExpectation(const std::string& path, PackageExpectation& out, std::string& error) {
  // Clears results of an earlier load; after a failure out may be partly filled and only the error
  // counts.
  out = PackageExpectation{};
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot read the package " + path;
    return false;
  }
  Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Taken before the move below, which gives the bytes away.
  out.fileBytes = bytes.size();
  try {
    Load(Package(std::move(bytes)), out);
  } catch (const Fail& f) {
    error = "package: " + f.why;
    return false;
  } catch (const std::bad_alloc&) {
    error = "package: too large to verify";
    return false;
  }
  return true;
}

}  // namespace zkmsim
