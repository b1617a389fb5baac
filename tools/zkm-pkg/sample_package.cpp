/*
 * Builds a sample firmware package in memory, along with the list of images expected back from it,
 * and can write the package to disk. The options are checked first, because the layout arithmetic
 * divides by page size and pool count. BuildSamplePackage then appends images to a PackageWriter,
 * which collects blocks and entry records separately and joins them in Finish. FsBuilder takes
 * only its geometry from that writer and returns byte vectors, so the same FS bytes can go into
 * the package and the expected list. Content comes from seeded generators, so equal options give
 * equal bytes.
 */
#include "tools/zkm-pkg/sample_package.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace zkmpkg {
namespace {

// Layout constants of the formats the sample is written in.
constexpr uint32_t kEntryTable = 48;
constexpr uint32_t kEntryBytes = 16;
constexpr uint32_t kImageHeaderSize = 56;
constexpr uint32_t kSubHeaderSize = 32;
constexpr uint16_t kHeaderTypeImage = 0x0010;
constexpr uint16_t kHeaderTypeFiller = 0x0002;
constexpr uint16_t kHeaderTypeBoot = 0x0001;
constexpr uint16_t kHeaderTypeLayout = 0x020E;
constexpr uint16_t kHeaderTypeOther = 0x0003;
constexpr uint32_t kFsHeader = 48;
constexpr uint32_t kRecordSize = 512;
constexpr uint32_t kCounterEnd = 16;        // eight pool counters at the start of the table block
// TableBlock places remap words at twice the NAND block number, so the first region word is at
// byte 64, clear of the counters in bytes 0 to 15.
constexpr uint32_t kFirstRegionBlock = 32;  // NAND block of region 0
constexpr uint8_t kTypeFsEntry = 10;

// SplitMix64 generator. The multiplier is odd, so distinct seeds give distinct starting states.
struct Random {
  uint64_t state;
  explicit Random(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {}
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  void Fill(uint8_t* p, size_t n) {
    while (n >= 8) {
      const uint64_t v = Next();
      std::memcpy(p, &v, 8);
      p += 8;
      n -= 8;
    }
    // A short tail still uses up a whole draw and drops the unused bytes.
    if (n) {
      const uint64_t v = Next();
      std::memcpy(p, &v, n);
    }
  }
};

// Stores little-endian whatever the host order, and keeps only the low 16 bits of v. Put32 relies
// on that truncation for its lower half.
void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}
void PutSubHeader(uint8_t* p, uint32_t word0, uint16_t type, uint16_t size) {
  Put32(p, word0);
  // The size lands in bytes 4 and 5 and the type in bytes 6 and 7: type 0x0010 with size 56 is
  // stored as 38 00 10 00.
  Put32(p + 4, (uint32_t{type} << 16) | size);
}

// The fields a bootloader or NFB image header carries.
struct ImageFields {
  uint16_t field24;
  uint32_t start;
  uint32_t field36;
  uint32_t field40;
};

// Fills the whole image with random content first, then clears and writes the header chain over
// it. The cleared part is 56 + 2 * 32 + 8 = 128 bytes, which fits because the smallest accepted
// image is 1024 bytes.
std::vector<uint8_t> MakeFlatImage(const SampleOptions& o, uint32_t stream, const ImageFields& f, uint16_t secondType,
                                   uint32_t secondWord0, uint16_t thirdType) {
  std::vector<uint8_t> image(o.imageKiB * 1024u);
  // The stream number takes the low 8 bits, so it must stay below 256 to keep images of
  // neighbouring seeds apart.
  Random(uint64_t{o.seed} << 8 | stream).Fill(image.data(), image.size());
  uint8_t* h = image.data();
  // Header, two sub-headers and a zero word pair that ends the chain.
  std::memset(h, 0, kImageHeaderSize + 2 * kSubHeaderSize + 8);
  PutSubHeader(h, 0x5A4B0000u | stream, kHeaderTypeImage, kImageHeaderSize);
  Put16(h + 24, f.field24);
  Put32(h + 28, f.start);
  Put32(h + 32, static_cast<uint32_t>(image.size()));
  Put32(h + 36, f.field36);
  Put32(h + 40, f.field40);
  uint8_t* second = h + kImageHeaderSize;
  PutSubHeader(second, secondWord0, secondType, kSubHeaderSize);
  uint8_t* third = second + kSubHeaderSize;
  PutSubHeader(third, 0xB0070000u | stream, thirdType, kSubHeaderSize);
  return image;
}

// Builds an ordinary flat image, then sets two words of its second sub-header that were left zero.
// For 16 KiB blocks of 512-byte pages they are 512 and 32.
std::vector<uint8_t> MakeLayoutRecordImage(const SampleOptions& o, uint32_t stream, const ImageFields& f) {
  std::vector<uint8_t> image = MakeFlatImage(o, stream, f, kHeaderTypeLayout, 0x02000000u | 0x0100u, kHeaderTypeOther);
  uint8_t* record = image.data() + kImageHeaderSize;
  Put32(record + 8, o.pageSize);                        // non-zero
  Put32(record + 12, o.blockKiB * 1024u / o.pageSize);  // non-zero
  return image;
}

// One FS image under construction: the standalone image of one or more regions.
struct FsRegion {
  uint32_t nandBlock;  // first data block on the NAND
  uint32_t blocks;
};

// Produces the pieces of an FS image without appending anything to the writer; the caller does
// that. It holds references, so the options and the writer must outlive it.
class FsBuilder {
 public:
  FsBuilder(const SampleOptions& o, PackageWriter& w) : o_(o), w_(w) {}

  uint32_t pageBytes() const { return w_.pageSize() + w_.spareSize(); }

  // Table block: pool counters at the start of the page data, the table
  // record on the last page (record marker in its spare bytes 2 and 3).
  std::vector<uint8_t> TableBlock(uint32_t reserveBlock0, const std::vector<FsRegion>& regions,
                                  const uint8_t tag[3]) const {
    std::vector<uint8_t> block(w_.imageBlockBytes(), 0x00);
    const uint32_t pages = w_.pagesPerBlock();
    for (uint32_t k = 0; k < 8; ++k) {
      // Reserve block j belongs to pool j mod pools, so pool k's first block is number k, and it
      // exists only if k is below reserveBlocks. With 2 pools and reserve block 0 at 41, the
      // counters are 41, 42 and six zeros.
      const uint32_t counter = (k < o_.pools && k < o_.reserveBlocks && !o_.zeroCounters) ? reserveBlock0 + k : 0;
      Put16(block.data() + kCounterEnd - 16 + 2 * k, counter);
    }
    if (o_.remapRegion0 && !regions.empty()) {
      // The remap word of the block, and the pool's counter past its target.
      const uint32_t d = RemappedDataBlock(o_);
      // With the default layout, 4 reserve blocks and remapping on, d is 1 and the target is 41 +
      // 1 = 42: the word at byte 2 * 33 = 66 becomes 42 and the counter at byte 2 becomes 43.
      const uint32_t target = reserveBlock0 + d % o_.pools;
      Put16(block.data() + 2 * (regions[0].nandBlock + d), target);
      // Must come after the counter loop, since it replaces that pool's counter even when
      // zeroCounters left it 0.
      Put16(block.data() + kCounterEnd - 16 + 2 * (d % o_.pools), target + 1);
    }
    for (uint32_t p = 0; p < pages; ++p) {
      uint8_t* spare = block.data() + p * pageBytes() + w_.pageSize();
      std::memset(spare, 0xFF, w_.spareSize());
      spare[1] = 0x00;  // every page of the table block is in use
    }
    uint8_t* last = block.data() + (pages - 1) * pageBytes();
    // The record takes the last 512 data bytes of the page: the whole data area of a small page,
    // or bytes 1536 to 2047 of a large one.
    uint8_t* record = last + w_.pageSize() - kRecordSize;
    std::memset(record, 0, kRecordSize);
    // Positions and lengths in the record are in data bytes, spare excluded: block 41 of 16 KiB
    // blocks is 41 * 16384 = 671744.
    Put32(record + 388, reserveBlock0 * w_.blockDataBytes());
    for (size_t e = 0; e < regions.size(); ++e) {
      Put32(record + 396 + 8 * e, regions[e].nandBlock * w_.blockDataBytes());
      Put32(record + 400 + 8 * e, regions[e].blocks * w_.blockDataBytes());
    }
    std::memcpy(record + 460, tag, 3);
    // The marker has to follow the loop above, which sets the spare bytes to 0xFF.
    last[w_.pageSize() + 2] = 0x0F;
    last[w_.pageSize() + 3] = 0x0D;
    return block;
  }

  // Data block: some pages used (data and non-0xFF spare), the rest blank.
  std::vector<uint8_t> DataBlock(uint32_t index) {
    const uint32_t pages = w_.pagesPerBlock();
    std::vector<uint8_t> block(w_.imageBlockBytes(), 0xFF);
    // The index picks how many pages are used. With 32 pages per block the cycle is 2, 32, 3 and
    // 18, so sparse, full and half-filled blocks all occur.
    const uint32_t pattern[4] = {2, pages, 3, pages / 2 + 2};
    const uint32_t used = std::min(pattern[index % 4], pages);
    std::vector<uint32_t> list;
    if (used <= 3) {
      // Small counts are spread over the first, middle and last page; 32 pages give 0, 16 and 31.
      // The search drops duplicates, as with 2 pages per block, where middle and last are both
      // page 1.
      for (uint32_t p : {0u, pages / 2, pages - 1})
        if (list.size() < used && std::find(list.begin(), list.end(), p) == list.end()) list.push_back(p);
    } else {
      for (uint32_t p = 0; p < used; ++p) list.push_back(p);
    }
    // Content depends only on seed, index and geometry, so asking for the same index again gives
    // the same block.
    Random random(uint64_t{o_.seed} << 32 | (0x100000u + index));
    for (uint32_t p : list) {
      uint8_t* page = block.data() + p * pageBytes();
      random.Fill(page, pageBytes());
      uint8_t* spare = page + w_.pageSize();
      spare[0] = 0xFF;
      spare[1] &= 0x7F;  // a used page: at least one spare byte is not 0xFF
    }
    return block;
  }

  // Header area: FS header and entry words stored flat, 0xFF up to whole blocks.
  std::vector<uint8_t> HeaderArea(const std::vector<FsRegion>& regions, uint32_t reserveBlock0) const {
    uint32_t n = 0;
    for (const FsRegion& r : regions) n += r.blocks;
    const uint32_t entries = n + o_.reserveBlocks;
    const uint32_t bdb = w_.blockDataBytes();
    // Rounds up to whole blocks counted in data bytes. The area itself is allocated with spare
    // included, so the flat words always fit. By default there are 8 + 3 entries, 48 + 44 = 92
    // bytes, hence one block.
    const uint32_t headerBlocks = (kFsHeader + 4 * entries + bdb - 1) / bdb;
    std::vector<uint8_t> area(size_t{headerBlocks} * w_.imageBlockBytes(), 0xFF);
    uint8_t* h = area.data();
    Put32(h + 0, headerBlocks);
    Put32(h + 4, o_.pools);
    Put32(h + 8, entries);
    Put32(h + 12, n);
    Put32(h + 16, o_.reserveBlocks);
    Put32(h + 20, n);
    Put32(h + 24, n / o_.pools);
    Put32(h + 28, kCounterEnd);
    Put16(h + 32, w_.pageSize());
    Put16(h + 34, o_.blockKiB);
    std::memset(h + 36, 0, 12);
    // Each word holds the NAND block above an 8-bit pool number, and the pool count restarts with
    // each region: blocks 32 and 33 give 0x2000 and 0x2101. Remapping does not alter these words.
    uint8_t* word = h + kFsHeader;
    for (const FsRegion& r : regions)
      for (uint32_t i = 0; i < r.blocks; ++i, word += 4) Put32(word, ((r.nandBlock + i) << 8) | (i % o_.pools));
    for (uint32_t j = 0; j < o_.reserveBlocks; ++j, word += 4) Put32(word, ((reserveBlock0 + j) << 8) | (j % o_.pools));
    return area;
  }

 private:
  const SampleOptions& o_;
  PackageWriter& w_;
};

// The two arguments must be different vectors, because insert may not take its range from the
// vector it grows.
void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

}  // namespace

uint32_t RemappedDataBlock(const SampleOptions& o) { return o.blocksPerRegion > 1 ? 1 : 0; }

// Repeats the region placement of BuildSamplePackage and must change with it. The -1 is there
// because no gap block follows the last region: by default 32 + 2 * 5 - 1 + 1 = 42, and with rawFs
// 32 + 5 - 1 + 1 = 37.
uint32_t RemapTarget(const SampleOptions& o) {
  const uint32_t regions = o.rawFs ? 1 : 2;
  return kFirstRegionBlock + regions * (o.blocksPerRegion + 1) - 1 + RemappedDataBlock(o) % o.pools;
}

SampleOptions SmallPageSample() { return SampleOptions{}; }

SampleOptions LargePageSample() {
  SampleOptions o;
  o.pageSize = 2048;
  o.blockKiB = 128;
  return o;
}

// Returns the first broken rule, and the order matters: page size and pools are proven non-zero
// before they divide anything. Remapping needs more reserve blocks than the default: with 2 pools,
// 3 are refused and 4 pass.
std::string CheckSampleOptions(const SampleOptions& o) {
  auto bad = [](const char* option, uint32_t value, const char* rule) {
    return std::string(option) + " " + std::to_string(value) + ": " + rule;
  };
  if (o.pageSize != 512 && o.pageSize != 2048) return bad("page size", o.pageSize, "must be 512 or 2048");
  if (o.blockKiB == 0 || o.blockKiB > 0xFFFF || o.blockKiB * 1024u % o.pageSize != 0 ||
      o.blockKiB * 1024u / o.pageSize < 2)
    return bad("--block-kib", o.blockKiB, "must hold two or more whole pages");
  if (o.blocksPerRegion == 0 || o.blocksPerRegion > 100000)
    return bad("--blocks", o.blocksPerRegion, "must be 1..100000");
  if (o.imageKiB == 0 || o.imageKiB > 65536) return bad("--image-kib", o.imageKiB, "must be 1..65536");
  if (o.reserveBlocks > 10000) return bad("--reserve", o.reserveBlocks, "must be 0..10000");
  if (o.pools == 0 || o.pools > 8) return bad("--pools", o.pools, "must be 1..8");
  // The remapped block's pool keeps a free reserve block besides the remap target.
  if (o.remapRegion0 && o.reserveBlocks <= RemappedDataBlock(o) % o.pools + o.pools)
    return bad("--reserve", o.reserveBlocks, "leaves the remapped block's pool no free reserve block");
  // Remap words of every data block must lie in the table block's page data
  // before the page that carries the table record.
  const uint32_t pages = o.blockKiB * 1024u / o.pageSize;
  const uint64_t remapWords = uint64_t{pages - 1} * o.pageSize / 2;
  // An upper bound that counts two regions and a further region after the reserve blocks, whether
  // or not rawFs is set. The defaults give 32 + 10 + 3 + 4 = 49, against 31 * 256 = 7936 remap
  // words.
  const uint64_t lastDataBlock =
      kFirstRegionBlock + 2ull * (o.blocksPerRegion + 1) + o.reserveBlocks + uint64_t{o.blocksPerRegion};
  if (lastDataBlock >= remapWords || lastDataBlock >= 0xFFFF)
    return bad("--blocks", o.blocksPerRegion, "is too many for one table block of this geometry");
  return {};
}

SamplePackage BuildSamplePackage(const SampleOptions& o) {
  if (const std::string problem = CheckSampleOptions(o); !problem.empty()) throw std::invalid_argument(problem);
  PackageWriter w(o.pageSize, o.blockKiB);
  SamplePackage out;
  // Entries keep their call order, so the one for block 0 has to be added first.
  w.AddEntry(0, 1, 0);

  const ImageFields boot1{0x0001, 0x00000000, 0xFFFFFFFFu, 0x00000200};
  const ImageFields boot2{0x0002, 0x00040000, 0x00020000u, 0x00000400};
  const std::vector<SampleImage> flat = {
      {0, MakeFlatImage(o, 1, boot1, kHeaderTypeFiller, 0x11110000u, kHeaderTypeBoot)},
      {1, MakeFlatImage(o, 2, boot2, kHeaderTypeFiller, 0x22220000u, kHeaderTypeBoot)},
      {4, MakeLayoutRecordImage(o, 4, {0x0004, 0x00080000, 0x00000000u, 0})},
      {5, MakeFlatImage(o, 5, {0x0005, 0x00400000, 0x00000001u, 0}, kHeaderTypeOther, 0, kHeaderTypeOther)},
      {8, MakeFlatImage(o, 8, {0x0008, 0x00800000, 0x00000002u, 0}, kHeaderTypeOther, 0, kHeaderTypeOther)},
  };
  // Runs parallel to the list above; a change to one needs the same change in the other.
  const uint8_t entryTypes[5] = {0, 1, 4, 5, 8};
  for (size_t i = 0; i < flat.size(); ++i) {
    // The spare filler differs per image, 0x10 to 0x14, but the expected image holds only the flat
    // bytes. The block count can be taken only after the append.
    const uint32_t start = w.AddPagedImage(flat[i].data, static_cast<uint8_t>(0x10 + i));
    w.AddEntry(start, w.blockCount() - start, entryTypes[i]);
    out.images.push_back(flat[i]);
  }

  FsBuilder fs(o, w);
  const uint32_t n = o.blocksPerRegion;
  const uint32_t regionCount = o.rawFs ? 1 : 2;
  std::vector<FsRegion> regions;
  // The stride of n + 1 leaves one NAND block unused between regions: by default they start at 32
  // and 37, which puts the first reserve block at 41.
  for (uint32_t e = 0; e < regionCount; ++e) regions.push_back({kFirstRegionBlock + e * (n + 1), n});
  const uint32_t reserveBlock0 = regions.back().nandBlock + n;
  const uint8_t splitTag[3] = {5, 2, 0};

  // Package image: header area, table block, region 0, one block between
  // the regions on the NAND (not part of any region), region 1.
  const std::vector<uint8_t> table = fs.TableBlock(reserveBlock0, regions, splitTag);
  std::vector<std::vector<uint8_t>> regionData(regionCount);
  // Runs on into the rawFs image, so its blocks get other indexes than region 0. The option limits
  // keep it below 0xFFFF, the index used for the block between regions.
  uint32_t blockIndex = 0;
  for (uint32_t e = 0; e < regionCount; ++e)
    for (uint32_t i = 0; i < n; ++i) Append(regionData[e], fs.DataBlock(blockIndex++));
  // Reserve blocks appear as header words only; no data for them is stored in the package.
  std::vector<uint8_t> image = fs.HeaderArea(regions, reserveBlock0);
  Append(image, table);
  for (uint32_t e = 0; e < regionCount; ++e) {
    if (e > 0) Append(image, fs.DataBlock(0xFFFF));
    Append(image, regionData[e]);
  }
  const uint32_t fsStart = w.AddRawBlocks(image);
  w.AddEntry(fsStart, w.blockCount() - fsStart, kTypeFsEntry);
  // Counts FS entries in the package, not expected images: by default one entry yields two images,
  // with rawFs two entries yield one each.
  out.fsEntries = 1;

  // The FS image of each region, as the download must receive it.
  for (uint32_t e = 0; e < regionCount; ++e) {
    // Each region gets a header of its own, listing its blocks and the same reserve blocks, but
    // the table block is shared unchanged and still names both regions.
    std::vector<uint8_t> built = fs.HeaderArea({regions[e]}, reserveBlock0);
    Append(built, table);
    Append(built, regionData[e]);
    out.images.push_back({10, std::move(built)});
  }

  if (o.rawFs) {
    const uint8_t otherTag[3] = {5, 2, 1};
    // Starts right after the reserve blocks of the first FS and has its own reserve behind it. By
    // default that is block 39, with reserve from 43.
    const std::vector<FsRegion> rawRegion = {{reserveBlock0 + o.reserveBlocks, n}};
    const uint32_t rawReserve0 = rawRegion[0].nandBlock + n;
    std::vector<uint8_t> raw = fs.HeaderArea(rawRegion, rawReserve0);
    Append(raw, fs.TableBlock(rawReserve0, rawRegion, otherTag));
    for (uint32_t i = 0; i < n; ++i) Append(raw, fs.DataBlock(blockIndex++));
    // Has to precede the move below, which empties raw.
    const uint32_t rawStart = w.AddRawBlocks(raw);
    w.AddEntry(rawStart, w.blockCount() - rawStart, kTypeFsEntry);
    out.images.push_back({10, std::move(raw)});
    out.fsEntries = 2;
  }
  out.bytes = w.Finish();
  return out;
}

bool WriteSamplePackage(const std::string& path, const SampleOptions& options, std::string* why) {
  // Checked here as well so that a bad option is reported through the return value instead of the
  // exception BuildSamplePackage would throw.
  if (const std::string problem = CheckSampleOptions(options); !problem.empty()) {
    if (why) *why = problem;
    return false;
  }
  const SamplePackage sample = BuildSamplePackage(options);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    if (why) *why = "cannot create " + path;
    return false;
  }
  const bool written = std::fwrite(sample.bytes.data(), 1, sample.bytes.size(), f) == sample.bytes.size();
  // Closes the file even after a short write. Buffered bytes may fail only at this point, so both
  // results decide success.
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    if (why) *why = "cannot write " + path;
    return false;
  }
  return true;
}

// Does not validate the geometry. A page size other than 512 gets 64 spare bytes, and a zero page
// size gives zero pages per block instead of a division by zero.
PackageWriter::PackageWriter(uint32_t pageSize, uint32_t blockKiB)
    : pageSize_(pageSize),
      blockKiB_(blockKiB),
      spareSize_(pageSize == 512 ? 16 : 64),
      pagesPerBlock_(pageSize == 0 ? 0 : blockKiB * 1024 / pageSize) {}

// Counts block 0, which is not in blocks_, so the result is also the number the next appended
// block will get.
uint32_t PackageWriter::blockCount() const {
  return 1 + static_cast<uint32_t>(blocks_.size() / std::max<uint32_t>(imageBlockBytes(), 1));
}

uint32_t PackageWriter::AddPagedImage(std::span<const uint8_t> flat, uint8_t spareByte) {
  const uint32_t first = blockCount();
  const uint32_t pageBytes = pageSize_ + spareSize_;
  const size_t pages = (flat.size() + pageSize_ - 1) / pageSize_;
  // Empty input still takes one blank block. An 8 KiB image of 512-byte pages fills 16 of 32
  // pages, and the rest stay 0xFF, spare included.
  const size_t blocks = std::max<size_t>(1, (pages + pagesPerBlock_ - 1) / pagesPerBlock_);
  const size_t base = blocks_.size();
  blocks_.resize(base + blocks * imageBlockBytes(), 0xFF);
  for (size_t p = 0; p < pages; ++p) {
    // The pointer is taken after the resize, which may have moved the buffer.
    uint8_t* page = blocks_.data() + base + p * pageBytes;
    const size_t n = std::min<size_t>(pageSize_, flat.size() - p * pageSize_);
    std::memcpy(page, flat.data() + p * pageSize_, n);
    std::memset(page + pageSize_, spareByte, spareSize_);
  }
  return first;
}

// Expects spare bytes to be interleaved already, as FsBuilder delivers them. Empty input adds
// nothing, and the returned number then belongs to whatever is appended next.
uint32_t PackageWriter::AddRawBlocks(std::span<const uint8_t> raw) {
  const uint32_t first = blockCount();
  const size_t blocks = (raw.size() + imageBlockBytes() - 1) / imageBlockBytes();
  const size_t base = blocks_.size();
  blocks_.resize(base + blocks * imageBlockBytes(), 0xFF);
  std::memcpy(blocks_.data() + base, raw.data(), raw.size());
  return first;
}

// The range is stored as given, without comparing it with the appended blocks. Bytes 8 to 10 and
// 12 to 15 stay zero.
void PackageWriter::AddEntry(uint32_t startBlock, uint32_t blockCount, uint8_t type) {
  uint8_t entry[kEntryBytes] = {};
  Put32(entry, startBlock);
  Put32(entry + 4, blockCount);
  entry[11] = type;
  entries_.insert(entries_.end(), entry, entry + kEntryBytes);
}

std::vector<uint8_t> PackageWriter::Finish() const {
  // Reserves one slot more than the entries need, so at least 16 bytes of 0xFF follow the last
  // one. Seven entries need 48 + 112 + 16 = 176 bytes.
  const size_t tableEnd = kEntryTable + entries_.size() + kEntryBytes;
  if (tableEnd > imageBlockBytes()) throw std::length_error("entry table does not fit in block 0");
  std::vector<uint8_t> out(imageBlockBytes(), 0xFF);
  Put16(out.data(), pageSize_);
  Put16(out.data() + 2, blockKiB_);
  std::memset(out.data() + 4, filler_, kEntryTable - 4);
  std::memcpy(out.data() + kEntryTable, entries_.data(), entries_.size());
  // Block 0 is exactly one image block long, so block k starts at k * imageBlockBytes(), 16896
  // bytes apart in the small geometry.
  Append(out, blocks_);
  return out;
}

}  // namespace zkmpkg
