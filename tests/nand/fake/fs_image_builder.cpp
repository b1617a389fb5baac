/*
 * Builds a flash image in memory from a layout description, and cuts a block's page data back out
 * of it for comparison. Both functions take their sizes from GeometryOf, so they agree on where
 * pages and spare bytes lie. The image starts as all 0xFF; the header, the table block and the
 * data blocks are then written over it, and explicit header words go in last.
 */
#include "tests/nand/fake/fs_image_builder.h"

#include <cstring>

namespace nandtest {
namespace {
void PutLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutLe16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
}  // namespace

Geometry GeometryOf(const FsImageLayout& s) {
  Geometry g{};
  g.pageSize = s.pageSize;
  g.spareSize = s.pageSize == 512 ? 16 : s.pageSize == 2048 ? 64 : s.pageSize;
  // 128 KiB of 2048-byte pages gives 64 pages; a page size of 0 gives 0 instead of a division by
  // zero.
  g.pagesPerBlock = s.pageSize == 0 ? 0 : s.blockSizeKiB * 1024u / s.pageSize;
  g.imageBlockBytes = g.pagesPerBlock * (g.pageSize + g.spareSize);
  g.blockDataBytes = g.pagesPerBlock * g.pageSize;
  return g;
}

Bytes BuildFsImage(const FsImageLayout& s) {
  const Geometry g = GeometryOf(s);
  const uint32_t dataBlocks = static_cast<uint32_t>(s.mapped.size());
  Bytes image(size_t{g.imageBlockBytes} * (s.tableBlock + 1 + dataBlocks), 0xFF);

  const uint32_t words[8] = {s.tableBlock,
                             8,
                             dataBlocks + static_cast<uint32_t>(s.reserve.size()),
                             dataBlocks,
                             static_cast<uint32_t>(s.reserve.size()),
                             s.eraseStart.value_or(dataBlocks),
                             dataBlocks / 8,
                             s.counterEnd};
  for (int i = 0; i < 8; ++i) PutLe32(image, 4 * i, words[i]);
  PutLe16(image, 32, s.pageSize);
  PutLe16(image, 34, s.blockSizeKiB);
  std::memset(image.data() + 36, 0, 12);
  size_t at = 48;
  for (const auto* list : {&s.mapped, &s.reserve})
    for (const Entry& e : *list) {
      // The pool takes the low byte and the block the bits above it: block 10 in pool 0 is stored
      // as 00 0A 00 00.
      PutLe32(image, at, (e.block << 8) | (e.pool & 0xFF));
      at += 4;
    }

  auto page = [&](uint32_t block, uint32_t j) {
    return size_t{block} * g.imageBlockBytes + size_t{j} * (g.pageSize + g.spareSize);
  };

  // Table block: page data zero but for remap words, counters and records.
  const uint32_t tb = s.tableBlock;
  // Comes after the header is written, so a tableBlock of 0 would wipe it.
  for (uint32_t j = 0; j < g.pagesPerBlock; ++j) std::memset(image.data() + page(tb, j), 0, g.pageSize);
  // Treats the table block's page data as one run without spare bytes: with 2048-byte pages,
  // offset 2050 is byte 2 of page 1.
  auto dataByte = [&](uint32_t offsetInD) -> uint8_t& {
    return image[page(tb, offsetInD / g.pageSize) + offsetInD % g.pageSize];
  };
  for (auto [word, value] : s.remapWords) {
    dataByte(2 * word) = static_cast<uint8_t>(value);
    dataByte(2 * word + 1) = static_cast<uint8_t>(value >> 8);
  }
  // The eight counters fill the 16 bytes just before counterEnd, which must be at least 16.
  for (uint32_t k = 0; k < 8; ++k) {
    dataByte(s.counterEnd - 16 + 2 * k) = static_cast<uint8_t>(s.counters[k]);
    dataByte(s.counterEnd - 16 + 2 * k + 1) = static_cast<uint8_t>(s.counters[k] >> 8);
  }
  std::vector<uint32_t> markers = s.markerPages;
  if (!s.marker)
    markers.clear();
  else if (markers.empty() && g.pagesPerBlock > 0)
    markers.push_back(g.pagesPerBlock - 1);
  for (uint32_t j : markers) {
    uint8_t* spare = image.data() + page(tb, j) + g.pageSize;
    spare[2] = 0x0F;
    spare[3] = 0x0D;
    uint8_t* record = image.data() + page(tb, j) + g.pageSize - 512;
    std::memcpy(record + 460, s.tag.data(), 3);
  }

  // Data blocks: patterned page data, chosen pages used.
  for (uint32_t d = 0; d < dataBlocks; ++d) {
    const uint32_t k = tb + 1 + d;
    std::vector<uint32_t> used;
    // A block missing from the map has every page used, while one with an empty list has none.
    if (auto it = s.usedPages.find(d); it != s.usedPages.end()) {
      used = it->second;
    } else {
      for (uint32_t j = 0; j < g.pagesPerBlock; ++j) used.push_back(j);
    }
    for (uint32_t j = 0; j < g.pagesPerBlock; ++j)
      for (uint32_t i = 0; i < g.pageSize; ++i) image[page(k, j) + i] = static_cast<uint8_t>(d * 31 + j * 7 + i);
    // The last spare byte marks the page as used; other pages keep 0xFF from the fill.
    for (uint32_t j : used) image[page(k, j) + g.pageSize + g.spareSize - 1] = 0x00;
  }

  // Written last so that these values win over the computed ones.
  for (auto [offset, value] : s.headerWords) PutLe32(image, offset, value);
  return image;
}

// k counts blocks of the image, so the first data block is tableBlock + 1.
Bytes BlockPageData(const Bytes& image, const FsImageLayout& s, uint32_t k) {
  const Geometry g = GeometryOf(s);
  Bytes d;
  for (uint32_t j = 0; j < g.pagesPerBlock; ++j) {
    const auto* p = image.data() + size_t{k} * g.imageBlockBytes + size_t{j} * (g.pageSize + g.spareSize);
    d.insert(d.end(), p, p + g.pageSize);
  }
  return d;
}

}  // namespace nandtest
