/*
 * Walks a firmware package on disk and turns what it finds into a description that can be printed
 * as text or JSON. DescribePackage opens the file and hands it to a Describer, which reads the
 * header and entry table first, because each later offset depends on the geometry found there. It
 * then takes the images in entry order, adding records and FS plans, and stops at the first check
 * that fails with the reason in `why`. The printers read nothing from the file: they work from the
 * finished description, and derive the download slots from the order and types of its records.
 */
#include "tools/zkm-pkg/describe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

#include "base/le_bytes.h"
#include "package/catalogue.h"
#include "package/package_source.h"
#include "tools/common/download_rule.h"

namespace zkmpkg {

namespace {

using nlohmann::ordered_json;

// Bounds the walk in ImageHeader, since the step from one sub-header to the next comes from the
// file and may be tiny.
constexpr uint32_t kMaxSubHeaders = 10;
// The reader's bound on the catalogue: this many times the file's bytes.
constexpr uint64_t kCatalogueFileMultiple = 2;
// The entry table is looked through in pieces of this size for its end marker.
constexpr size_t kTableScanBytes = 1u << 20;

// The %llu format takes exactly this type, while uint64_t may be another one of the same width.
unsigned long long U64(uint64_t v) { return static_cast<unsigned long long>(v); }

// Chosen over the template when there are no arguments, so the text is copied as it is and a
// percent sign in it has no meaning. Both overloads return false, which lets a caller set the
// reason and leave in one statement.
bool Fail(std::string& why, const char* text) {
  why = text;
  return false;
}

// The arguments go through a C variable argument list: strings have to be passed as c_str() and
// 64-bit values through U64. A message longer than 511 characters is cut, not overrun.
template <typename... Args>
bool Fail(std::string& why, const char* format, Args... args) {
  char line[512];
  std::snprintf(line, sizeof line, format, args...);
  why = line;
  return false;
}

// `width` is the least number of digits, not a limit: 0x1F with width 4 gives "0x001F", and a
// value needing more digits is shown whole.
std::string Hex(uint32_t v, int width = 8) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", width, v);
  return text;
}

// Compares the whole entry, including bytes that ReadLayout does not keep, so an entry whose kept
// fields are all 0xFF is not taken for the marker by those alone.
bool IsEndMarker(const uint8_t* p) {
  for (size_t i = 0; i < kPackageEntryBytes; ++i)
    if (p[i] != 0xFF) return false;
  return true;
}

// The first offset at or after `offset` that may hold other bytes than
// zero: holes of a sparse file are skipped when the entry table is looked
// through (its end marker is 0xFF bytes).
using NextData = std::function<uint64_t(uint64_t offset)>;

// Works through one package, once: ReadLayout sets the geometry that the other methods compute
// with, and the catalogue total grows from image to image. On failure the output keeps what was
// gathered so far, so it is complete only when Run returns true.
class Describer {
 public:
  Describer(PackageSource& file, NextData nextData, PackageDescription& out, std::string& why)
      : file_(file), nextData_(std::move(nextData)), out_(out), why_(why) {}

  // Entries 1 and 2 are bootloaders by position, whatever their type byte says, and entry 0 is
  // passed over. ReadLayout has made sure that these three exist, so the indexing below needs no
  // check of its own.
  bool Run() {
    if (!ReadLayout()) return false;
    const PackageLayout& layout = out_.layout;
    if (!TakeHeaderLengthImage(1, layout.entries[1], kRecordBootloader1)) return false;
    if (!TakeHeaderLengthImage(2, layout.entries[2], kRecordBootloader2)) return false;
    for (uint32_t i = 3; i < layout.entries.size(); ++i) {
      const PackageEntry& entry = layout.entries[i];
      switch (HandlingOfType(entry.type)) {
        case EntryHandling::kNfb:
          if (!TakeHeaderLengthImage(i, entry, entry.type)) return false;
          break;
        case EntryHandling::kFs:
          if (!TakeFsImage(i, entry)) return false;
          break;
        // An ignored entry yields no record, and its start block and block count are not checked
        // against the file.
        case EntryHandling::kIgnored:
          break;
        case EntryHandling::kRejected:
          return Fail(why_, "entry %u: type %u is not allowed from entry 3 on", i, entry.type);
      }
    }
    return true;
  }

 private:
  // The end marker is looked for first, without keeping anything, so that a
  // table without one costs no memory; then the entries before it are kept
  // (12 bytes for every 16 of the file).
  bool ReadLayout() {
    // The size check comes first because the entry table's offset is subtracted from the size
    // below; on a shorter file that unsigned subtraction would wrap to a huge count.
    const uint64_t size = file_.Size();
    PackageLayout& layout = out_.layout;
    if (size < kMinPackageBytes)
      return Fail(why_, "package is %llu bytes, shorter than the %zu bytes of header and first entry", U64(size),
                  kMinPackageBytes);
    uint8_t header[4];
    file_.Read(0, header, sizeof header);
    layout.headerPageSize = le::LoadU16(header);
    layout.headerBlockSizeKiB = le::LoadU16(header + 2);
    layout.geometry = ComputeNandGeometry(layout.headerPageSize, layout.headerBlockSizeKiB);
    geometry_ = layout.geometry;
    // Both values must be non-zero from here on: ReadData takes offsets modulo the page size, and
    // the printers divide by it to get the pages per block.
    if (geometry_.pageSize == 0) return Fail(why_, "page size 0 at offset 0 of the package header");
    if (geometry_.imageBlockBytes == 0)
      return Fail(why_, "block size %u KiB at offset 2 holds no page of %u bytes", layout.headerBlockSizeKiB,
                  layout.headerPageSize);
    // Rounded down, so a trailing piece shorter than an entry is left out: 40 bytes of table room
    // hold two 16-byte entries.
    const uint64_t whole = (size - kEntryTableOffset) / kPackageEntryBytes;  // entries the file has room for
    uint64_t count = 0;
    if (!FindEndMarker(whole, count))
      return Fail(why_, "entry table runs into the end of the file at offset %llu without an end marker",
                  U64(kEntryTableOffset + whole * kPackageEntryBytes));
    if (count < 3)
      return Fail(why_, "end marker at offset %llu after %llu entries; entries 0, 1 and 2 are required",
                  U64(kEntryTableOffset + count * kPackageEntryBytes), U64(count));
    // The exact count is known by now, so one allocation is enough. The table is then read in
    // pieces of at most 1 MiB, or 65536 entries of 16 bytes: a table of 100000 entries takes two
    // reads, of 65536 and 34464 entries.
    layout.entries.clear();
    layout.entries.reserve(count);
    std::vector<uint8_t> piece(std::min<uint64_t>(count * kPackageEntryBytes, kTableScanBytes));
    for (uint64_t done = 0; done < count;) {
      const uint64_t n = std::min<uint64_t>(count - done, piece.size() / kPackageEntryBytes);
      file_.Read(kEntryTableOffset + done * kPackageEntryBytes, piece.data(), n * kPackageEntryBytes);
      for (uint64_t k = 0; k < n; ++k) {
        const uint8_t* p = piece.data() + k * kPackageEntryBytes;
        // Only the words at 0 and 4 and the type byte at 11 are kept; the other bytes of the entry
        // are dropped.
        layout.entries.push_back({le::LoadU32(p), le::LoadU32(p + 4), p[11]});
      }
      done += n;
    }
    return true;
  }

  // The index of the first all-0xFF entry among the first `whole`; false when there is none.
  bool FindEndMarker(uint64_t whole, uint64_t& index) {
    // The size check in ReadLayout leaves room for at least one entry, so the piece is not empty
    // and each round of the loop moves forward.
    std::vector<uint8_t> piece(std::min<uint64_t>(whole * kPackageEntryBytes, kTableScanBytes));
    for (uint64_t done = 0; done < whole;) {
      // Skipped holes read as zeros and cannot contain the marker. If the next data lies past the
      // last whole entry, there is none. Otherwise the search resumes at the entry that contains
      // the data, rounded down because data may begin inside one: 40 bytes into the table means
      // entry 2 (40 / 16).
      const uint64_t data = nextData_(kEntryTableOffset + done * kPackageEntryBytes);
      if (data >= kEntryTableOffset + whole * kPackageEntryBytes) return false;
      done = std::max(done, (data - kEntryTableOffset) / kPackageEntryBytes);
      const uint64_t n = std::min<uint64_t>(whole - done, piece.size() / kPackageEntryBytes);
      file_.Read(kEntryTableOffset + done * kPackageEntryBytes, piece.data(), n * kPackageEntryBytes);
      const uint8_t* end = piece.data() + n * kPackageEntryBytes;
      // Only an entry that starts with 0xFF can be the marker.
      for (const uint8_t* p = piece.data(); p < end; p += kPackageEntryBytes) {
        // memchr jumps over stretches without 0xFF, and the hit is moved back to the start of its
        // entry. A hit at byte 5 of entry 7 is at 117; 117 / 16 gives entry 7, which is compared
        // whole, and if it is not the marker the loop goes on with entry 8.
        const void* ff = std::memchr(p, 0xFF, static_cast<size_t>(end - p));
        if (ff == nullptr) break;
        const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(ff) - piece.data());
        p = piece.data() + at / kPackageEntryBytes * kPackageEntryBytes;
        if (IsEndMarker(p)) {
          // `done` is still the index of this piece's first entry, so the sum counts from the
          // start of the table.
          index = done + static_cast<uint64_t>(p - piece.data()) / kPackageEntryBytes;
          return true;
        }
      }
      done += n;
    }
    return false;
  }

  // The block number is widened to 64 bits before the product, which would otherwise wrap: at
  // 16384 bytes per block, block 262144 starts at exactly 4 GiB. TakeFsImage also uses this to
  // turn a block count into bytes.
  uint64_t BlockOffset(uint64_t block) const { return block * geometry_.imageBlockBytes; }

  // Called before an image's records are added, and counts the bytes only when they fit. For a
  // file of 10 MiB the limit is 20 MiB: two images of 8 MiB pass, and a third is refused because
  // only 4 MiB are left. Several entries may name the same blocks, so the file's size alone does
  // not bound the sum. Taking the smaller of limit and total keeps the subtraction from wrapping.
  bool Budget(uint32_t index, uint64_t bytes) {
    const uint64_t limit = kCatalogueFileMultiple * file_.Size();
    if (bytes > limit - std::min(limit, catalogueBytes_))
      return Fail(why_,
                  "entry %u: its image of %llu bytes takes the catalogue past %llu bytes, %llu times the file (%llu "
                  "bytes); entries name the same blocks again and again",
                  index, U64(bytes), U64(limit), U64(kCatalogueFileMultiple), U64(file_.Size()));
    catalogueBytes_ += bytes;
    return true;
  }

  // `count` data bytes of the image whose pages start at `start`, from data offset `at`.
  void ReadData(uint64_t start, uint64_t at, uint8_t* out, size_t count) {
    // Data offsets leave out the spare bytes between pages, so a read is split at each page end
    // and every part is placed anew. With 512-byte pages, 20 bytes from data offset 500 become 12
    // bytes from the first page and 8 from the second, whose place in the file is what
    // RawBytesForData gives for 512.
    const uint32_t page = geometry_.pageSize;
    while (count > 0) {
      const uint64_t inPage = at % page;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(count, page - inPage));
      file_.Read(start + RawBytesForData(geometry_, at), out, n);
      out += n;
      at += n;
      count -= n;
    }
  }

  // Goes through ReadData because sub-header offsets come from the file: a word may lie across a
  // page end.
  uint32_t DataWord(uint64_t start, uint64_t at) {
    uint8_t bytes[4];
    ReadData(start, at, bytes, sizeof bytes);
    return le::LoadU32(bytes);
  }

  // The 56-byte image header of a bootloader or NFB image and its sub-header chain.
  ordered_json ImageHeader(uint64_t start, uint32_t length) {
    uint8_t h[kImageHeaderBytes];
    ReadData(start, 0, h, sizeof h);
    ordered_json j;
    // The word at 4 holds two values: 0x00200038 gives size 56 from its low half and type 0x0020
    // from its high half.
    j["headerSize"] = le::LoadU32(h + 4) & 0xFFFF;
    j["headerType"] = Hex(le::LoadU32(h + 4) >> 16, 4);
    j["field24"] = Hex(le::LoadU16(h + 24), 4);
    j["startAddress"] = Hex(le::LoadU32(h + 28));
    j["length"] = le::LoadU32(h + 32);
    j["field36"] = Hex(le::LoadU32(h + 36));
    j["field40"] = Hex(le::LoadU32(h + 40));
    ordered_json chain = ordered_json::array();
    uint64_t offset = 0;
    // The caller has checked that `length` covers the image header, so `length - 8` cannot wrap,
    // and the word read at `offset + 4` stays inside the image. The chain starts with the image
    // header itself: sizes 56, 16 and 0 give entries at offsets 0, 56 and 72.
    for (uint32_t k = 0; k < kMaxSubHeaders && offset <= length - 8; ++k) {
      const uint32_t word = DataWord(start, offset + 4);
      chain.push_back({{"offset", offset}, {"type", Hex(word >> 16, 4)}, {"size", word & 0xFFFF}});
      // A size of 0 would keep the walk on the same offset, so it ends the chain; the entry has
      // already been added and is shown.
      if ((word & 0xFFFF) == 0) break;
      offset += word & 0xFFFF;
    }
    j["subHeaders"] = chain;
    return j;
  }

  // Bootloader and NFB images: length from the image header, data without spare.
  bool TakeHeaderLengthImage(uint32_t index, const PackageEntry& entry, uint32_t type) {
    const uint64_t start = BlockOffset(entry.startBlock);
    const uint64_t size = file_.Size();
    // The start is compared first, so that `size - start` cannot wrap when the start block lies
    // past the end of the file.
    if (start >= size || size - start < kImageLengthOffset + 4)
      return Fail(why_, "entry %u: start block %u (offset %llu) leaves no image header inside the file (%llu bytes)",
                  index, entry.startBlock, U64(start), U64(size));
    uint8_t lengthBytes[4];
    file_.Read(start + kImageLengthOffset, lengthBytes, sizeof lengthBytes);
    const uint32_t length = le::LoadU32(lengthBytes);
    // ImageHeader relies on this lower bound, both for reading the whole header and for its limit
    // of `length - 8`.
    if (length < kImageHeaderBytes)
      return Fail(why_, "entry %u: image length %u at offset %llu is shorter than its %u-byte header", index, length,
                  U64(start + kImageLengthOffset), kImageHeaderBytes);
    // Compares the space the image takes in the file, spare bytes included, while `length` counts
    // data only. Once this holds, the header and sub-header reads stay inside the file.
    if (RawBytesForData(geometry_, length) > size - start)
      return Fail(why_, "entry %u: image of %u bytes from offset %llu reaches past the end of the file (%llu bytes)",
                  index, length, U64(start), U64(size));
    if (!Budget(index, length)) return false;
    // The type comes from the caller and not from the entry, because a bootloader's record type
    // follows from its position. Region -1 marks an image that is not split.
    out_.records.push_back({type, index, -1, length, ImageHeader(start, length)});
    return true;
  }

  bool TakeFsImage(uint32_t index, const PackageEntry& entry) {
    const uint64_t start = BlockOffset(entry.startBlock);
    FsImageParts parts;
    std::string reason;
    // The helper's reason does not come with the entry number, so it is put in front here.
    if (!ReadFsImageParts(geometry_, file_, start, parts, &reason))
      return Fail(why_, "entry %u: %s", index, reason.c_str());
    FsImageDescription fs{index, parts.HasRegionList(), {}};
    if (!fs.regionList) {
      // Without a region list nothing inside the image tells its length, so it is taken from the
      // entry's block count, in whole blocks as they lie in the file.
      const uint64_t bytes = BlockOffset(entry.blockCount);
      const uint64_t size = file_.Size();
      // Has to come before the range check, whose message names the last block as start plus count
      // minus 1.
      if (entry.blockCount == 0) return Fail(why_, "entry %u: FS image without region list has block count 0", index);
      if (start > size || bytes > size - start)
        return Fail(why_, "entry %u: FS image blocks %u to %llu reach past the end of the file (%llu bytes)", index,
                    entry.startBlock, U64(uint64_t{entry.startBlock} + entry.blockCount - 1), U64(size));
      // The largest length let through is 4294967295; 4 GiB exactly is already refused.
      if (bytes > std::numeric_limits<uint32_t>::max())
        return Fail(why_, "entry %u: FS image of %llu bytes is larger than 4 GiB", index, U64(bytes));
      if (!Budget(index, bytes)) return false;
      out_.records.push_back({kTypeFs, index, -1, bytes, {}});
      out_.fsImages.push_back(std::move(fs));
      return true;
    }
    if (!PlanFsSplit(geometry_, file_.Size(), parts, fs.plan, &reason))
      return Fail(why_, "entry %u: %s", index, reason.c_str());
    // The budget is charged once for all regions together, so either all of them get records or
    // none does.
    if (!Budget(index, BuiltBytes(fs.plan))) return false;
    // One record per region, in plan order and all naming the same entry. The order matters: Slots
    // hands out the FS addresses by counting these records.
    for (size_t e = 0; e < fs.plan.regions.size(); ++e)
      out_.records.push_back({kTypeFs, index, static_cast<int32_t>(e), fs.plan.regions[e].builtBytes, {}});
    out_.fsImages.push_back(std::move(fs));
    return true;
  }

  PackageSource& file_;
  NextData nextData_;
  PackageDescription& out_;
  std::string& why_;
  NandGeometry geometry_;
  // The sum of the image bytes accepted so far, changed only by Budget.
  uint64_t catalogueBytes_ = 0;
};

// Follows the same rule as Describer::Run: the first three entries by position, the rest by type.
// The text for entries 1 and 2 therefore does not depend on their type byte.
const char* RoleOf(size_t index, uint8_t type) {
  if (index == 0) return "not used";
  if (index == 1) return "bootloader 1 (record type 0)";
  if (index == 2) return "bootloader 2 (record type 1)";
  switch (HandlingOfType(type)) {
    case EntryHandling::kNfb:
      return "NFB image";
    case EntryHandling::kFs:
      return "FS image";
    case EntryHandling::kIgnored:
      return "ignored";
    case EntryHandling::kRejected:
      return "rejected";
  }
  return "";
}

struct SlotView {
  std::string name;
  uint64_t length = 0;
  uint32_t address = 0;
  int64_t record = -1;  // -1: empty
};

// The slots the records fill, as the library fills them: by type, the last
// record of a type winning, FS images in order to their flash addresses.
std::vector<SlotView> Slots(const PackageDescription& d) {
  // The position in this list ties a slot to its type: `types[s]` belongs to `slots[s]`, and the
  // FS slots start at 5. A new slot in front of them means changing both lists and each 5 below.
  std::vector<SlotView> slots = {
      {"bootloaderImage1"}, {"bootloaderImage2"}, {"nfbImage1"}, {"nfbImage2"}, {"nfbImage3"}};
  const uint32_t types[] = {kRecordBootloader1, kRecordBootloader2, kTypeNfb1, kTypeNfb2, kTypeNfb3};
  for (uint32_t k = 0; k < kFsImageAddressCount; ++k)
    slots.push_back({"fsImages[" + std::to_string(k) + "]", 0, fsImageAddresses[k], -1});
  uint32_t fs = 0;
  for (size_t k = 0; k < d.records.size(); ++k) {
    const RecordDescription& r = d.records[k];
    SlotView* slot = nullptr;
    if (r.type == kTypeFs) {
      // The third FS record goes to slots[7], which is "fsImages[2]". Records beyond the last
      // address are counted but get no slot. The list no longer grows in this loop, so the pointer
      // stays valid.
      if (fs < kFsImageAddressCount) slot = &slots[5 + fs];
      ++fs;
    } else {
      // A later record of the same type overwrites the slot: if records 3 and 6 are both of type
      // kTypeNfb1, nfbImage1 shows record 6.
      for (size_t s = 0; s < 5; ++s)
        if (types[s] == r.type) slot = &slots[s];
    }
    if (slot == nullptr) continue;
    slot->length = r.length;
    slot->record = static_cast<int64_t>(k);
  }
  return slots;
}

// Divides by the page size, so it needs a geometry that ReadLayout has accepted. A block of 16384
// data bytes with 512-byte pages gives 32 pages.
ordered_json GeometryJson(const NandGeometry& g) {
  return {{"pageSize", g.pageSize},
          {"spareSize", g.spareSize},
          {"blockDataBytes", g.blockDataBytes},
          {"imageBlockBytes", g.imageBlockBytes},
          {"pagesPerBlock", g.blockDataBytes / g.pageSize}};
}

ordered_json EntryJson(size_t i, const PackageEntry& e) {
  return {{"index", i},
          {"type", e.type},
          {"startBlock", e.startBlock},
          {"blockCount", e.blockCount},
          {"role", RoleOf(i, e.type)}};
}

// The region is left out for an image that was not split, and FS records carry no header, so
// readers of the JSON have to test for both members.
ordered_json RecordJson(size_t k, const RecordDescription& r) {
  ordered_json j{{"record", k}, {"type", r.type}, {"entry", r.entry}, {"length", r.length}};
  if (r.region >= 0) j["region"] = r.region;
  if (r.type != kTypeFs) j["header"] = r.header;
  return j;
}

ordered_json FsJson(const FsImageDescription& fs) {
  ordered_json j{{"entry", fs.entry}};
  j["regionList"] = fs.regionList;
  // The plan is filled in only for an image with a region list, so the function returns before
  // touching it.
  if (!fs.regionList) {
    j["split"] = "copied raw";
    return j;
  }
  const FsSplitPlan& plan = fs.plan;
  j["tableBlockOffset"] = plan.tableOffset;
  j["poolCount"] = plan.poolCount;
  j["reserveCount"] = plan.reserveCount;
  j["reserveAddress"] = Hex(plan.reserveAddress);
  j["counterEnd"] = plan.counterEnd;
  j["tableAreaBlocks"] = plan.tableAreaBlocks;
  ordered_json regions = ordered_json::array();
  for (const FsRegionPlan& r : plan.regions)
    regions.push_back({{"start", Hex(r.regionStart)},
                       {"length", r.regionLength},
                       {"dataBlocks", r.dataBlocks},
                       {"headerBlocks", r.headerBlocks},
                       {"dataOffset", r.dataOffset},
                       {"builtBytes", r.builtBytes}});
  j["regions"] = regions;
  return j;
}

ordered_json SlotJson(const SlotView& s) {
  ordered_json j{{"slot", s.name}, {"length", s.length}, {"address", Hex(s.address)}};
  // An empty slot is shown as null, so that -1 is not read as a record number.
  if (s.record < 0)
    j["record"] = nullptr;
  else
    j["record"] = s.record;
  return j;
}

// `value` dumped with two blanks of indent, its lines after the first moved
// right by `indent` blanks, as a member `indent` / 2 levels down.
std::string Nested(const ordered_json& value, size_t indent = 2) {
  // A file name that is not UTF-8 is shown with replacement characters, not refused.
  const std::string text = value.dump(2, ' ', false, ordered_json::error_handler_t::replace);
  // dump escapes a newline inside a string, so each one found here is a line break of the layout
  // and may be indented without changing a value.
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
  return out;
}

// Converts and writes one item at a time, so that only one item's JSON is in memory however long
// the array is. The comma goes in front of each item but the first, and an empty array comes out
// as "[]". `last` leaves out the comma after the closing bracket, which JSON does not allow on the
// final member.
template <typename Items, typename ToJson>
void PrintArray(std::FILE* out, const char* key, const Items& items, ToJson toJson, bool last = false) {
  std::fprintf(out, "  \"%s\": [", key);
  for (size_t i = 0; i < items.size(); ++i)
    std::fprintf(out, "%s\n    %s", i == 0 ? "" : ",", Nested(toJson(i, items[i]), 4).c_str());
  std::fprintf(out, "%s]%s\n", items.empty() ? "" : "\n  ", last ? "" : ",");
}

}  // namespace

// Clears `out` first, so that an object used before carries nothing over. A file that cannot be
// opened or is not a regular one gives kUnreadable, and a failed check gives kMalformed. A package
// that reads well but cannot be flashed still gives kDescribed, with the reason in
// downloadProblem.
Verdict DescribePackage(const std::string& path, PackageDescription& out, std::string& why) {
  out = PackageDescription{};
  out.file = path;
  struct stat st {};
  // A pipe or a device is refused before it is opened: opening a pipe waits for a writer.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    why = path + ": not a regular file";
    return Verdict::kUnreadable;
  }
  // Closes the file on each way out; a null pointer is not passed to fclose.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file || ::fstat(fileno(file.get()), &st) != 0) {
    why = path + ": cannot open: " + std::strerror(errno);
    return Verdict::kUnreadable;
  }
  // Asked again of the open file, because the name may have led to something else when it was
  // looked up before. The size used from here on comes from this second answer.
  if (!S_ISREG(st.st_mode)) {
    why = path + ": not a regular file";
    return Verdict::kUnreadable;
  }
  out.size = static_cast<uint64_t>(st.st_size);
  FileSource source(file.get(), out.size);
  const int fd = fileno(file.get());
  const NextData nextData = [fd](uint64_t offset) {
    const off_t data = ::lseek(fd, static_cast<off_t>(offset), SEEK_DATA);
    // No data after it (ENXIO) is the end; a file system without holes answers the offset.
    if (data < 0) return errno == ENXIO ? std::numeric_limits<uint64_t>::max() : offset;
    return std::max<uint64_t>(offset, static_cast<uint64_t>(data));
  };
  Describer describer(source, nextData, out, why);
  if (!describer.Run()) return Verdict::kMalformed;
  // The Describer does not look at the outcome of its reads, so a failed one shows only in the
  // stream's error flag. Without this test, a description made from bytes that were not read would
  // count as good.
  if (std::ferror(file.get())) {
    why = path + ": read error: " + std::strerror(errno);
    return Verdict::kUnreadable;
  }
  // The download rule needs only the type and length of each record, in catalogue order. Its
  // answer is stored and does not change the verdict.
  std::vector<zkmtool::RecordSize> sizes;
  for (const RecordDescription& r : out.records) sizes.push_back({r.type, r.length});
  out.downloadProblem = zkmtool::DownloadProblem(sizes);
  return Verdict::kDescribed;
}

// The outer object is written by hand, so that the entry table is not built as one JSON value.
// Only the names and values go through the JSON library, which escapes quotes and control
// characters in the file name.
void PrintJson(const PackageDescription& d, std::FILE* out) {
  std::fprintf(out, "{\n  \"file\": %s,\n  \"size\": %llu,\n  \"geometry\": %s,\n",
               ordered_json(d.file).dump(-1, ' ', false, ordered_json::error_handler_t::replace).c_str(), U64(d.size),
               Nested(GeometryJson(d.layout.geometry)).c_str());
  PrintArray(out, "entries", d.layout.entries, EntryJson);
  PrintArray(out, "images", d.records, RecordJson);
  PrintArray(out, "fsImages", d.fsImages, [](size_t, const FsImageDescription& fs) { return FsJson(fs); });
  // Slots come last, and the `true` after them drops the comma before the closing brace. A new
  // array has to be added in front of them or take that argument over.
  const std::vector<SlotView> slots = Slots(d);
  PrintArray(
      out, "slots", slots, [](size_t, const SlotView& s) { return SlotJson(s); }, true);
  std::fprintf(out, "}\n");
}

// Shows the same description as PrintJson, and like it needs one that was accepted, because the
// page count divides by the page size.
void PrintText(const PackageDescription& d, std::FILE* out) {
  const NandGeometry& g = d.layout.geometry;
  std::fprintf(out, "package %s, %llu bytes\n", d.file.c_str(), U64(d.size));
  std::fprintf(out, "geometry: page size %u, spare %u, block data %u bytes, %u bytes per block, %u pages\n", g.pageSize,
               g.spareSize, g.blockDataBytes, g.imageBlockBytes, g.blockDataBytes / g.pageSize);
  std::fprintf(out, "entries:\n  %5s %5s %10s %10s  %s\n", "index", "type", "start", "blocks", "role");
  for (size_t i = 0; i < d.layout.entries.size(); ++i) {
    const PackageEntry& e = d.layout.entries[i];
    std::fprintf(out, "  %5zu %5u %10u %10u  %s\n", i, e.type, e.startBlock, e.blockCount, RoleOf(i, e.type));
  }
  std::fprintf(out, "images:\n");
  for (size_t k = 0; k < d.records.size(); ++k) {
    const RecordDescription& r = d.records[k];
    std::fprintf(out, "  record %zu: type %u from entry %u", k, r.type, r.entry);
    if (r.region >= 0) std::fprintf(out, " region %d", r.region);
    std::fprintf(out, ", %llu bytes\n", U64(r.length));
    // FS records have no header object, so the lookups below must not be reached for them.
    if (r.type == kTypeFs || r.header.empty()) continue;
    // Looking up a missing key in a const JSON object is undefined, not an error that is reported.
    // The names used here must therefore match those ImageHeader writes.
    const ordered_json& h = r.header;
    std::fprintf(out, "    header: size %u type %s, field24 %s, start %s, length %u, field36 %s, field40 %s\n",
                 h["headerSize"].get<uint32_t>(), h["headerType"].get<std::string>().c_str(),
                 h["field24"].get<std::string>().c_str(), h["startAddress"].get<std::string>().c_str(),
                 h["length"].get<uint32_t>(), h["field36"].get<std::string>().c_str(),
                 h["field40"].get<std::string>().c_str());
    std::fprintf(out, "    sub-headers:");
    // Each sub-header is shown as type@offset, such as 0x0020@56.
    for (const auto& s : h["subHeaders"])
      std::fprintf(out, " %s@%llu", s["type"].get<std::string>().c_str(), U64(s["offset"].get<uint64_t>()));
    std::fprintf(out, "\n");
  }
  std::fprintf(out, "FS images:\n");
  for (const FsImageDescription& fs : d.fsImages) {
    if (!fs.regionList) {
      std::fprintf(out, "  entry %u: no region list, copied raw\n", fs.entry);
      continue;
    }
    const FsSplitPlan& p = fs.plan;
    std::fprintf(out,
                 "  entry %u: region list, poolCount %u, reserveCount %u at %s, counterEnd %u, table block at offset "
                 "%llu\n",
                 fs.entry, p.poolCount, p.reserveCount, Hex(p.reserveAddress).c_str(), p.counterEnd,
                 U64(p.tableOffset));
    for (size_t e = 0; e < p.regions.size(); ++e) {
      const FsRegionPlan& r = p.regions[e];
      std::fprintf(out,
                   "    region %zu: start %s, length %u -> %u data blocks after %u header blocks and %u table block, "
                   "%u bytes\n",
                   e, Hex(r.regionStart).c_str(), r.regionLength, r.dataBlocks, r.headerBlocks, p.tableAreaBlocks,
                   r.builtBytes);
    }
  }
  std::fprintf(out, "download slots:\n");
  for (const SlotView& s : Slots(d)) {
    // An empty slot prints "-"; its length and any fixed address are still shown.
    const std::string record = s.record < 0 ? "-" : std::to_string(s.record);
    std::fprintf(out, "  %-17s length %10llu  address %s  record %s\n", s.name.c_str(), U64(s.length),
                 Hex(s.address).c_str(), record.c_str());
  }
}

}  // namespace zkmpkg
