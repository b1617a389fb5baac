// Sample firmware packages for tests and the station: a fixture writer that
// lays out a valid package from a few options, deterministically. It shares
// no code with the package reader.
//
// Layout of a sample (entries in file order):
//   0  the header block itself (type 0, not read)
//   1  bootloader image 1 (field 36 = 0xFFFFFFFF), 2  bootloader image 2;
//      each header chain: image header, a type-2 sub-header, a type-1 sub-header
//   3  NFB image, type 4: its second sub-header is the 0x020E layout record
//   4  NFB image, type 5,  5  NFB image, type 8
//   6  FS image, type 10, with a region list of two regions (one with rawFs)
//      and the reserve blocks; it splits into one FS image per region
//   7  with rawFs only: FS image whose table record tag is 5,2,1, copied raw
//
// Reserve block j follows the last region and belongs to pool j mod pools;
// pool k's counter names its first reserve block (0 with zeroCounters).
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zkmpkg {

struct SampleOptions {
  uint32_t pageSize = 512;       // 512 (16 spare bytes) or 2048 (64 spare bytes)
  uint32_t blockKiB = 16;        // data bytes per block / 1024
  uint32_t blocksPerRegion = 4;  // data blocks of each FS region
  uint32_t imageKiB = 8;         // size of every bootloader and NFB image
  uint32_t reserveBlocks = 3;    // reserve entries of the FS image
  uint32_t pools = 2;            // 1 .. 8
  uint32_t seed = 1;             // content bytes
  bool rawFs = false;            // second FS entry without region list
  // The table remaps region 0's data block 1 (block 0 for one-block regions)
  // into the first reserve block of its pool, that pool's counter past it, as
  // in a package made from a unit with a bad block. The data block's bytes
  // stay where the region's data lies in the package.
  bool remapRegion0 = false;
  bool zeroCounters = false;  // pool counters 0 (none), except the remapped pool's
};

// The remapped data block of region 0 and the reserve block it is remapped to
// (remapRegion0).
uint32_t RemappedDataBlock(const SampleOptions& options);
uint32_t RemapTarget(const SampleOptions& options);

// Preset geometries: 512-byte pages in 16 KiB blocks, 2048-byte pages in 128 KiB blocks.
SampleOptions SmallPageSample();
SampleOptions LargePageSample();

// One image as the reader must hand it to the download: type and bytes.
struct SampleImage {
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

struct SamplePackage {
  std::vector<uint8_t> bytes;       // the package file
  std::vector<SampleImage> images;  // expected catalogue, in order
  uint32_t fsEntries = 0;
};

// Empty when the options make a valid sample, else the offending option and value.
std::string CheckSampleOptions(const SampleOptions& options);

// Builds the package; throws std::invalid_argument when CheckSampleOptions complains.
SamplePackage BuildSamplePackage(const SampleOptions& options);

// Builds the package and writes it to `path`; false with a reason on a bad
// option or a failed write.
bool WriteSamplePackage(const std::string& path, const SampleOptions& options, std::string* why = nullptr);

// Raw package assembly, for hand-made packages in tests. Block 0 holds the
// header and entry table; images are appended as whole blocks from block 1.
class PackageWriter {
 public:
  PackageWriter(uint32_t pageSize, uint32_t blockKiB);

  uint32_t pageSize() const { return pageSize_; }
  uint32_t spareSize() const { return spareSize_; }
  uint32_t pagesPerBlock() const { return pagesPerBlock_; }
  uint32_t blockDataBytes() const { return pageSize_ * pagesPerBlock_; }
  uint32_t imageBlockBytes() const { return pagesPerBlock_ * (pageSize_ + spareSize_); }
  uint32_t blockCount() const;

  // Stores `flat` as page data (spare bytes `spareByte`, 0xFF past the end);
  // returns the first block.
  uint32_t AddPagedImage(std::span<const uint8_t> flat, uint8_t spareByte = 0x00);
  // Appends raw bytes (padded with 0xFF to whole blocks); returns the first block.
  uint32_t AddRawBlocks(std::span<const uint8_t> raw);
  // Raw 16-byte entry: startBlock, blockCount, type byte at 11.
  void AddEntry(uint32_t startBlock, uint32_t blockCount, uint8_t type);
  // Header bytes 4..47 (not interpreted by readers) for tests that vary them.
  void SetHeaderFiller(uint8_t value) { filler_ = value; }

  std::vector<uint8_t> Finish() const;

 private:
  uint32_t pageSize_;
  uint32_t blockKiB_;
  uint32_t spareSize_;
  uint32_t pagesPerBlock_;
  uint8_t filler_ = 0x00;
  std::vector<uint8_t> entries_;
  std::vector<uint8_t> blocks_;  // blocks 1 onward
};

}  // namespace zkmpkg
