// The simulated phone's own reading of a firmware package: what a correct
// download must leave in the phone. Bootloader and NFB images as they are
// streamed (page data without spare), and each FS image as the writer takes
// it: geometry, entry lists, table block and data blocks. FS images with a
// region list become one view per region, laid out as the package describes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/device.h"
#include "sim/wire.h"

namespace zkmsim {

struct FsEntry {
  uint32_t pool = 0;
  uint32_t block = 0;
};

struct FsView {
  std::string name;
  bool hasRecordMarker = false;
  bool recordTagMatches = false;
  bool writable = false;  // a page size the block commands take
  uint32_t pageSize = 0, spareSize = 0, pagesPerBlock = 0, blockDataBytes = 0;
  uint32_t reserveCount = 0, eraseStart = 0, counterEnd = 0;
  std::vector<FsEntry> mapped;  // one per data block
  std::vector<FsEntry> reserve;
  Bytes tableData, tableSpare;    // the table block's pages, split
  std::vector<Bytes> dataBlocks;  // raw: each page's data followed by its spare
};

struct PackageExpectation {
  Bytes bootloaders[2];
  Bytes nfb[3];  // first, second, third NFB image (types 4, 5, 8)
  bool nfbPresent[3] = {false, false, false};
  std::vector<FsView> fsImages;  // the ones a download writes, in order
  NfbLayout layout;              // from the first NFB image's layout record
  uint64_t fileBytes = 0;
};

// False with a reason for a package that does not fit the format or cannot
// be verified (values whose handling is the library's own choice).
bool LoadPackageExpectation(const std::string& path, PackageExpectation& out, std::string& error);

// Reads the phone back as its firmware would after the whole download and
// compares it with the package; each difference becomes a problem.
void VerifyDownload(const PackageExpectation& expected, const NandModel& nand, std::vector<std::string>& problems);

}  // namespace zkmsim
