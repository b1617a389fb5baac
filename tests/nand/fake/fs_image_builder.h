// Builds FS images for the tests and the benchmark: header fields, entry
// words, a table block with record marker, record tag, remap words and pool
// counters, and data blocks whose used pages are chosen per block.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace nandtest {

using Bytes = std::vector<uint8_t>;

struct Entry {
  uint32_t pool;
  uint32_t block;
};

struct FsImageLayout {
  uint16_t pageSize = 512;
  uint16_t blockSizeKiB = 16;
  uint32_t tableBlock = 1;
  std::vector<Entry> mapped;  // one per data block
  std::vector<Entry> reserve;
  std::optional<uint32_t> eraseStart;  // default: the mapped count
  uint32_t counterEnd = 4096;
  std::array<uint16_t, 8> counters{};
  std::map<uint32_t, uint16_t> remapWords;  // word number -> value
  std::vector<uint32_t> markerPages;        // default: the last page
  bool marker = true;                       // false: no page carries the record marker
  std::array<uint8_t, 3> tag{5, 2, 0};
  // Used pages per data block; blocks not listed have every page used.
  std::map<uint32_t, std::vector<uint32_t>> usedPages;
  // Overrides applied last, for malformed images: header word offset -> value.
  std::map<uint32_t, uint32_t> headerWords;
};

struct Geometry {
  uint32_t pageSize, spareSize, pagesPerBlock, imageBlockBytes, blockDataBytes;
};
Geometry GeometryOf(const FsImageLayout& layout);

Bytes BuildFsImage(const FsImageLayout& layout);

// The page data of image block k (pages' data concatenated), as the writer
// would send it.
Bytes BlockPageData(const Bytes& image, const FsImageLayout& layout, uint32_t k);

}  // namespace nandtest
