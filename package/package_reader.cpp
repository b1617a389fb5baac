/*
 * Turns a raw NAND package into a catalogue of image records. ReadPackage and
 * ReadPackageFromMemory wrap their bytes in a PackageSource and meet in ReadFromSource, which
 * decodes the header and entry table before a Reader walks the entries. The first two records are
 * the bootloaders; later entries are dispatched on their type byte. An image is checked against
 * the file size and charged to a shared byte budget before its data is appended, and the first
 * failure ends the read, leaving whatever the catalogue held by then.
 */
#include "package/package_reader.h"
#include "package/reasons.h"

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <limits>

#include "package/fs_split.h"
#include "package/package_source.h"
#include "base/le_bytes.h"
#include "platform/file.h"
#include "platform/memory.h"

namespace {

constexpr uint32_t kSmallPageSize = 512;
constexpr uint32_t kSmallPageSpare = 16;
constexpr uint32_t kLargePageSpare = 64;

using package_detail::Fail;
using package_detail::Format;
using package_detail::U64;

// A single byte other than 0xFF makes the 16 bytes an ordinary entry.
bool IsEndMarker(const uint8_t* p) {
  for (size_t i = 0; i < kPackageEntryBytes; ++i)
    if (p[i] != 0xFF) return false;
  return true;
}

// The catalogue may hold at most this many times the file's bytes: enough
// for every image of the file once, split FS images with their new header
// areas, and a few entries that name the same blocks; many more entries
// naming one large image would only exhaust memory.
constexpr uint64_t kCatalogueFileMultiple = 2;

// Everything one ReadPackage works with.
struct Reader {
  PackageSource& file;
  NandGeometry geometry;
  std::vector<ImageRecord>& catalogue;
  PackageDiagnostics* diagnostics;
  std::string* why;
  // Running total kept by Budget; it grows only after a check has passed, so it stays within the
  // limit.
  uint64_t catalogueBytes = 0;

  // Call once per catalogue record and in the same order, so that origins[i] describes
  // catalogue[i].
  void NoteOrigin(uint32_t entry, int32_t region) {
    if (diagnostics) diagnostics->origins.push_back({entry, region});
  }

  // The product is formed in 64 bits: a 32-bit block number times a 32-bit block size cannot
  // overflow it.
  uint64_t BlockOffset(uint64_t block) const { return block * geometry.imageBlockBytes; }

  // Counts an image's bytes against the catalogue's bound before they are allocated.
  bool Budget(uint32_t index, uint64_t bytes) {
    const uint64_t limit = kCatalogueFileMultiple * file.Size();
    // Compares with the room left instead of adding, so neither side can wrap. For a 1000-byte
    // file the limit is 2000; with 1500 bytes taken, an image of 600 fails against the remaining
    // 500.
    if (bytes > limit - std::min(limit, catalogueBytes))
      return Fail(why, Format("entry %u: its image of %llu bytes takes the catalogue past %llu bytes, %llu times "
                              "the file (%llu bytes); entries name the same blocks again and again",
                              index, U64(bytes), U64(limit), U64(kCatalogueFileMultiple), U64(file.Size())));
    catalogueBytes += bytes;
    return true;
  }

  // Bootloader and NFB images: length from the image header, data without spare.
  bool TakeHeaderLengthImage(uint32_t index, const PackageEntry& entry, std::vector<uint8_t>& data) {
    const uint64_t start = BlockOffset(entry.startBlock);
    const uint64_t size = file.Size();
    // The start test comes first because size - start is unsigned and would wrap for a start past
    // the end. At least 36 bytes must follow: the length word sits at offset 32 and takes 4.
    if (start >= size || size - start < kImageLengthOffset + 4)
      return Fail(why, Format("entry %u: start block %u (offset %llu) leaves no image header inside the "
                              "file (%llu bytes)",
                              index, entry.startBlock, U64(start), U64(size)));
    uint8_t lengthBytes[4];
    file.Read(start + kImageLengthOffset, lengthBytes, sizeof lengthBytes);
    const uint32_t length = le::LoadU32(lengthBytes);
    if (length < kImageHeaderBytes)
      return Fail(why, Format("entry %u: image length %u at offset %llu is shorter than its %u-byte header", index,
                              length, U64(start + kImageLengthOffset), kImageHeaderBytes));
    // The length word counts data bytes only, while the file also holds the spare bytes between
    // pages. With 512-byte pages and 16 spare bytes, 1000 data bytes need 528 + 488 = 1016 raw
    // bytes.
    const uint64_t raw = RawBytesForData(geometry, length);
    if (raw > size - start)
      return Fail(why, Format("entry %u: image of %u bytes from offset %llu reaches past the end of the "
                              "file (%llu bytes)",
                              index, length, U64(start), U64(size)));
    // Charges the data length, not the raw length, because the spare bytes never reach the record.
    if (!Budget(index, length)) return false;
    data.clear();
    data.reserve(length);
    file.AppendPageData(geometry, start, length, data);
    return true;
  }

  // FS image without region list: its blocks exactly as they stand.
  bool TakeRawFsImage(uint32_t index, const PackageEntry& entry) {
    // Unlike the header-length images, this one keeps its spare bytes, so its size is simply the
    // block count times the raw block size.
    const uint64_t start = BlockOffset(entry.startBlock);
    const uint64_t bytes = BlockOffset(entry.blockCount);
    const uint64_t size = file.Size();
    // Must precede the range check, whose message computes the last block as start + count - 1.
    if (entry.blockCount == 0)
      return Fail(why, Format("entry %u: FS image without region list has block count 0", index));
    if (start > size || bytes > size - start)
      return Fail(why,
                  Format("entry %u: FS image blocks %u to %llu reach past the end of the file "
                         "(%llu bytes)",
                         index, entry.startBlock, U64(uint64_t{entry.startBlock} + entry.blockCount - 1), U64(size)));
    if (bytes > std::numeric_limits<uint32_t>::max())
      return Fail(why, Format("entry %u: FS image of %llu bytes is larger than 4 GiB", index, U64(bytes)));
    if (!Budget(index, bytes)) return false;
    // The record is added only once every check has passed. The reference stays valid because
    // nothing else joins the catalogue while the data is appended.
    ImageRecord& record = catalogue.emplace_back(ImageRecord{kTypeFs, {}});
    record.data.reserve(bytes);
    file.Append(start, bytes, record.data);
    NoteOrigin(index, -1);
    return true;
  }

  // Only the entry's start block matters until the table record has been looked at. With a region
  // list the sizes come from the plan and the entry's block count is not consulted; without one,
  // the block count decides the length.
  bool TakeFsImage(uint32_t index, const PackageEntry& entry) {
    const uint64_t start = BlockOffset(entry.startBlock);
    FsImageParts parts;
    std::string reason;
    if (!ReadFsImageParts(geometry, file, start, parts, &reason))
      return Fail(why, Format("entry %u: %s", index, reason.c_str()));
    if (!parts.HasRegionList()) return TakeRawFsImage(index, entry);
    FsSplitPlan plan;
    if (!PlanFsSplit(geometry, file.Size(), parts, plan, &reason))
      return Fail(why, Format("entry %u: %s", index, reason.c_str()));
    // The regions are charged as one sum, so an image that does not fit is refused before any of
    // its regions is built.
    if (!Budget(index, BuiltBytes(plan))) return false;
    BuildSplitImages(geometry, file, parts, plan, catalogue);
    // An image split into three regions yields three origins with the same entry and regions 0, 1
    // and 2.
    for (size_t e = 0; e < plan.regions.size(); ++e) NoteOrigin(index, static_cast<int32_t>(e));
    return true;
  }

  // Reads into a local record, so a failed image never enters the catalogue.
  bool TakeNfbImage(uint32_t index, const PackageEntry& entry) {
    ImageRecord record{entry.type, {}};
    if (!TakeHeaderLengthImage(index, entry, record.data)) return false;
    catalogue.push_back(std::move(record));
    NoteOrigin(index, -1);
    return true;
  }

  bool Run(const PackageLayout& layout) {
    catalogue.clear();
    if (diagnostics) diagnostics->origins.clear();
    // Both bootloader slots are created before anything is read, which fixes them at indexes 0 and
    // 1. If a read then fails, they remain in the catalogue, possibly empty.
    catalogue.push_back({kRecordBootloader1, {}});
    catalogue.push_back({kRecordBootloader2, {}});
    NoteOrigin(1, -1);
    NoteOrigin(2, -1);
    // Entries 1 and 2 exist because ParseLayout refuses a table of fewer than three. Their
    // position decides their role; their type bytes are not looked at, and entry 0 is not used.
    if (!TakeHeaderLengthImage(1, layout.entries[1], catalogue[0].data)) return false;
    if (!TakeHeaderLengthImage(2, layout.entries[2], catalogue[1].data)) return false;
    for (uint32_t i = 3; i < layout.entries.size(); ++i) {
      const PackageEntry& entry = layout.entries[i];
      switch (HandlingOfType(entry.type)) {
        case EntryHandling::kNfb:
          if (!TakeNfbImage(i, entry)) return false;
          break;
        case EntryHandling::kFs:
          if (!TakeFsImage(i, entry)) return false;
          break;
        // An ignored entry leaves neither record nor origin, so catalogue indexes do not follow
        // entry indexes.
        case EntryHandling::kIgnored:
          break;
        // One such entry rejects the whole package, even when earlier images were already taken.
        case EntryHandling::kRejected:
          return Fail(why, Format("entry %u: type %u is not allowed from entry 3 on", i, entry.type));
      }
    }
    return true;
  }
};

std::FILE* OpenPackage(const std::string& path) {
  // The locale is process-wide, so this call affects more than the opening below.
  std::setlocale(LC_ALL, "");
  return std::fopen(path.c_str(), "rb");
}

// The bytes from the file's position to its end, by seeking there (the
// position is left at the end); 0 when the file cannot be sized.
uint64_t SizeBySeek(std::FILE* f) {
  const long long begin = platform::FilePosition(f);
  if (platform::SeekToEnd(f) != 0) return 0;
  const long long end = platform::FilePosition(f);
  // Also covers a failed position query: a negative begin fails the first test, and a negative end
  // fails the second.
  return begin >= 0 && end > begin ? static_cast<uint64_t>(end - begin) : 0;
}

}  // namespace

NandGeometry ComputeNandGeometry(uint32_t pageSize, uint32_t blockSizeKiB) {
  NandGeometry g;
  g.pageSize = pageSize;
  g.spareSize = pageSize == kSmallPageSize ? kSmallPageSpare : kLargePageSpare;
  g.blockDataBytes = blockSizeKiB * 1024;
  // Only whole pages count. 128 KiB blocks of 2048-byte pages give 64 pages of 2112 bytes, or
  // 135168. A page larger than the block gives 0, which ParseLayout rejects.
  g.imageBlockBytes = pageSize == 0 ? 0 : (g.blockDataBytes / pageSize) * (pageSize + g.spareSize);
  return g;
}

EntryHandling HandlingOfType(uint8_t type) {
  switch (type) {
    case kTypeNfb1:
    case kTypeNfb2:
    case kTypeNfb3:
      return EntryHandling::kNfb;
    case kTypeFs:
      return EntryHandling::kFs;
    case 0:
    case 1:
    case 2:
    case 3:
    case 6:
    case 7:
      return EntryHandling::kRejected;
    // Reached by 9 and by everything from 11 up.
    default:
      return EntryHandling::kIgnored;
  }
}

uint64_t RawBytesForData(const NandGeometry& g, uint64_t length) {
  if (g.pageSize == 0) return 0;
  // Spare bytes are counted after whole pages only; a partial last page needs just its data bytes.
  // With 512-byte pages, 1024 data bytes give 1056.
  return (length / g.pageSize) * (uint64_t{g.pageSize} + g.spareSize) + length % g.pageSize;
}

bool CopyPageData(const NandGeometry& g, std::span<const uint8_t> source, uint32_t length, uint8_t* destination) {
  // The whole raw range is checked up front, so the loop needs no bounds test. The caller must
  // provide room for `length` bytes at the destination.
  if (g.pageSize == 0 || RawBytesForData(g, length) > source.size()) return false;
  const uint8_t* from = source.data();
  const uint32_t pages = length / g.pageSize;
  const uint32_t rest = length % g.pageSize;
  for (uint32_t p = 0; p < pages; ++p) {
    std::memcpy(destination, from, g.pageSize);
    from += g.pageSize + g.spareSize;
    destination += g.pageSize;
  }
  if (rest != 0) std::memcpy(destination, from, rest);
  return true;
}

namespace {

bool ParseLayout(PackageSource& file, PackageLayout& layout, std::string* why) {
  const uint64_t size = file.Size();
  // Guarantees the 4-byte header read and keeps the first size - offset in the loop below from
  // wrapping.
  if (size < kMinPackageBytes)
    return Fail(why, Format("package is %llu bytes, shorter than the %zu bytes of header and first entry", U64(size),
                            kMinPackageBytes));
  uint8_t header[4];
  file.Read(0, header, sizeof header);
  layout.headerPageSize = le::LoadU16(header);
  layout.headerBlockSizeKiB = le::LoadU16(header + 2);
  layout.geometry = ComputeNandGeometry(layout.headerPageSize, layout.headerBlockSizeKiB);
  // Tested before the block size because a zero page size also makes imageBlockBytes 0 and would
  // otherwise be reported as the wrong fault.
  if (layout.geometry.pageSize == 0) return Fail(why, "page size 0 at offset 0 of the package header");
  if (layout.geometry.imageBlockBytes == 0)
    return Fail(why, Format("block size %u KiB at offset 2 holds no page of %u bytes", layout.headerBlockSizeKiB,
                            layout.headerPageSize));
  layout.entries.clear();
  uint64_t offset = kEntryTableOffset;
  for (;; offset += kPackageEntryBytes) {
    // The subtraction cannot wrap: the offset advances by 16 only after 16 bytes were found to
    // remain, so it never passes the size.
    if (size - offset < kPackageEntryBytes)
      return Fail(
          why, Format("entry table runs into the end of the file at offset %llu without an end marker", U64(offset)));
    uint8_t p[kPackageEntryBytes];
    file.Read(offset, p, sizeof p);
    if (IsEndMarker(p)) break;
    // Start block, block count and the type at byte 11 are kept; the other bytes of the entry are
    // dropped.
    layout.entries.push_back({le::LoadU32(p), le::LoadU32(p + 4), p[11]});
  }
  if (layout.entries.size() < 3)
    return Fail(why, Format("end marker at offset %llu after %zu entries; entries 0, 1 and 2 are required", U64(offset),
                            layout.entries.size()));
  return true;
}

bool ReadFromSource(PackageSource& file, std::vector<ImageRecord>& catalogue, PackageDiagnostics* diagnostics) {
  std::string* why = diagnostics ? &diagnostics->error : nullptr;
  PackageLayout layout;
  // A failure here leaves the catalogue and origins as the caller passed them, since Run is what
  // clears them.
  if (!ParseLayout(file, layout, why)) return false;
  Reader reader{file, layout.geometry, catalogue, diagnostics, why};
  return reader.Run(layout);
}

}  // namespace

bool ParsePackageLayout(std::span<const uint8_t> file, PackageLayout& layout, std::string* why) {
  MemorySource source(file);
  return ParseLayout(source, layout, why);
}

// Checked before anything is sized or allocated: a directory or a device
// has no size that could be read.
bool IsRegularFile(const std::string& path, std::string* why) {
  switch (platform::KindOfPath(path)) {
    case platform::PathKind::kMissing:
      return Fail(why, "cannot open " + path);
    case platform::PathKind::kOther:
      return Fail(why, path + " is not a regular file (a directory or a device)");
    case platform::PathKind::kRegularFile:
      break;
  }
  return true;
}

// The whole file in one buffer, read with one bulk read; what a short read
// leaves unread is zero. False when the file cannot be opened.
bool ReadFileBuffer(const std::string& path, platform::LargeBuffer& buffer, size_t& size, std::string* why) {
  size = 0;
  if (!IsRegularFile(path, why)) return false;
  // The file is opened once for sizing, which leaves the position at the end, and again below to
  // read from the start.
  if (std::FILE* f = OpenPackage(path)) {
    size = static_cast<size_t>(SizeBySeek(f));
    std::fclose(f);
  } else {
    return Fail(why, "cannot open " + path);
  }
  buffer = platform::LargeBuffer(size);
  // An empty file, or one that cannot be sized, counts as success with no bytes.
  if (size == 0) return true;
  std::FILE* f = OpenPackage(path);
  if (!f) return Fail(why, "cannot open " + path);
  const size_t got = std::fread(buffer.data(), 1, size, f);
  std::fclose(f);
  // Zero only what the read did not fill, rather than the whole buffer first.
  std::memset(buffer.data() + got, 0, size - got);
  return true;
}

bool ReadPackageFromMemory(const uint8_t* bytes, size_t size, std::vector<ImageRecord>& catalogue,
                           PackageDiagnostics* diagnostics) {
  if (diagnostics) {
    diagnostics->error.clear();
    diagnostics->opened = true;
  }
  // A null pointer becomes an empty source whatever size was given, and ParseLayout then rejects
  // it as too short.
  MemorySource source(std::span<const uint8_t>(bytes, bytes ? size : 0));
  return ReadFromSource(source, catalogue, diagnostics);
}

bool ReadPackageFile(const std::string& path, std::vector<uint8_t>& bytes, std::string* why) {
  platform::LargeBuffer buffer;
  size_t size = 0;
  // Cleared before the read so that a failure leaves no old bytes behind.
  bytes.clear();
  if (!ReadFileBuffer(path, buffer, size, why)) return false;
  bytes.assign(buffer.data(), buffer.data() + size);
  return true;
}

bool ReadPackage(const std::string& path, std::vector<ImageRecord>& catalogue, PackageDiagnostics* diagnostics) {
  std::string* why = diagnostics ? &diagnostics->error : nullptr;
  if (why) why->clear();
  // Stays false until the file is open, which lets a caller tell a file that could not be opened
  // from a package that was rejected.
  if (diagnostics) diagnostics->opened = false;
  if (!IsRegularFile(path, why)) return false;
  std::FILE* f = OpenPackage(path);
  if (!f) return Fail(why, "cannot open " + path);
  if (diagnostics) diagnostics->opened = true;
  // Sized by seeking to its end, then read piece by piece: every image goes
  // from the file straight into its record.
  FileSource source(f, SizeBySeek(f));
  // The result is held so that the file is closed on acceptance and rejection alike, after the
  // source's last read.
  const bool accepted = ReadFromSource(source, catalogue, diagnostics);
  std::fclose(f);
  return accepted;
}
