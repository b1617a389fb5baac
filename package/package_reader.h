// Firmware package reader: the package file is a raw NAND image (every page's
// data bytes followed by its spare bytes) that starts with a 32-byte header
// and an entry table. The reader takes the images out of it into the catalogue.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/image_slot.h"

// Geometry of the NAND image the package is laid out as.
struct NandGeometry {
  uint32_t pageSize = 0;         // data bytes per page
  uint32_t spareSize = 0;        // 16 for 512-byte pages, otherwise 64
  uint32_t blockDataBytes = 0;   // data bytes per block
  uint32_t imageBlockBytes = 0;  // bytes one block occupies in the package, spare included
};

// Geometry from the header's page size and block size. A page size of 0 gives
// imageBlockBytes 0 (nothing is divided by zero); the reader rejects it.
NandGeometry ComputeNandGeometry(uint32_t pageSize, uint32_t blockSizeKiB);

constexpr size_t kPackageHeaderBytes = 32;
constexpr size_t kEntryTableOffset = 48;
constexpr size_t kPackageEntryBytes = 16;
constexpr size_t kMinPackageBytes = kEntryTableOffset + kPackageEntryBytes;
constexpr uint32_t kImageHeaderBytes = 56;
constexpr uint32_t kImageLengthOffset = 32;

// Image types of the entry table (entries 3 and later).
constexpr uint8_t kTypeNfb1 = 4;
constexpr uint8_t kTypeNfb2 = 5;
constexpr uint8_t kTypeNfb3 = 8;
constexpr uint8_t kTypeFs = 10;
// Record types of the two bootloader images (entries 1 and 2).
constexpr uint32_t kRecordBootloader1 = 0;
constexpr uint32_t kRecordBootloader2 = 1;

// One 16-byte record of the entry table.
struct PackageEntry {
  uint32_t startBlock = 0;
  uint32_t blockCount = 0;
  uint8_t type = 0;
};

// What an entry's type byte makes of it (entries 3 and later).
enum class EntryHandling { kNfb, kFs, kIgnored, kRejected };
EntryHandling HandlingOfType(uint8_t type);

// Header and entry table as found in the package, before any image is read.
struct PackageLayout {
  uint16_t headerPageSize = 0;
  uint16_t headerBlockSizeKiB = 0;
  NandGeometry geometry;
  std::vector<PackageEntry> entries;  // in file order, end marker excluded
};

// Where one catalogue record came from: its entry and, for an FS image split
// by its region list, the region (-1 when the image was not split).
struct RecordOrigin {
  uint32_t entry = 0;
  int32_t region = -1;
};

// Optional detail for tools: why a package was rejected, and the origin of
// every record of the catalogue.
struct PackageDiagnostics {
  std::string error;
  std::vector<RecordOrigin> origins;
  // The bytes could be read at all: false with an error means the file could
  // not be opened (missing, not a regular file), true means it was rejected.
  bool opened = false;
};

// Decodes header, geometry and entry table; false with a reason when the
// file is too short, the geometry unusable or the table malformed.
bool ParsePackageLayout(std::span<const uint8_t> file, PackageLayout& layout, std::string* why = nullptr);

// Reads the whole file with one bulk read (locale set before each opening,
// size by seek). A file that cannot be opened gives no bytes and false.
bool ReadPackageFile(const std::string& path, std::vector<uint8_t>& bytes, std::string* why = nullptr);

// Reads the package file into the catalogue (emptied and refilled). False
// when the package is rejected; the catalogue must not be used then.
bool ReadPackage(const std::string& path, std::vector<ImageRecord>& catalogue,
                 PackageDiagnostics* diagnostics = nullptr);

// The same over a package already in memory; never reads outside [bytes, bytes + size).
bool ReadPackageFromMemory(const uint8_t* bytes, size_t size, std::vector<ImageRecord>& catalogue,
                           PackageDiagnostics* diagnostics = nullptr);

// Raw bytes (spare included) that hold `length` data bytes from a page start.
uint64_t RawBytesForData(const NandGeometry& geometry, uint64_t length);

// Copies `length` data bytes of the raw NAND area `source` into `destination`,
// leaving out the spare bytes. False, copying nothing, when `source` does not
// hold RawBytesForData(length) bytes or the page size is 0.
bool CopyPageData(const NandGeometry& geometry, std::span<const uint8_t> source, uint32_t length, uint8_t* destination);
