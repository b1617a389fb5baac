/*
 * Reads an FS image's header, cuts its blocks into page data and spare bytes, and examines the
 * result. The header comes first: SplitBlock needs its page size, spare size and pages per block,
 * and FindTableRecord then works on the split buffers. In the image each page is followed directly
 * by its spare bytes, and the split separates the two. BlockChecksum needs no header and takes
 * plain bytes.
 */
#include "nand/fs_image.h"

#include <boost/make_shared.hpp>
#include <algorithm>
#include <bit>
#include <cstring>

#include "base/le_bytes.h"

namespace {
constexpr uint32_t kSmallPage = 512;
constexpr uint32_t kLargePage = 2048;
constexpr uint32_t kSmallPageSpare = 16;
constexpr uint32_t kLargePageSpare = 64;
constexpr uint32_t kKiB = 1024;

constexpr uint32_t kMarkerOffset = 2;  // within a page's spare bytes
constexpr uint8_t kMarkerFirst = 0x0F;
constexpr uint8_t kMarkerSecond = 0x0D;
constexpr uint32_t kTagOffset = 460;
constexpr uint8_t kTag[3] = {5, 2, 0};
constexpr uint8_t kBlankSpare = 0xFF;

// A page size other than these two gets a spare area as large as the page, so a result here does
// not prove a supported geometry.
uint32_t SpareSizeFor(uint32_t pageSize) {
  if (pageSize == kSmallPage) return kSmallPageSpare;
  if (pageSize == kLargePage) return kLargePageSpare;
  return pageSize;
}
}  // namespace

FsImageHeader::FsImageHeader(const uint8_t* image, uint32_t imageLength) {
  if (image == nullptr || imageLength < kFsHeaderBytes) return;
  uint32_t* words[8] = {&tableBlock,   &poolCount,  &entryCount,        &dataBlockCount,
                        &reserveCount, &eraseStart, &dataBlocksPerPool, &counterEnd};
  for (int i = 0; i < 8; ++i) *words[i] = le::LoadU32(image + 4 * i);
  pageSize = le::LoadU16(image + 32);
  const uint32_t blockSizeKiB = le::LoadU16(image + 34);
  spareSize = SpareSizeFor(pageSize);
  // A page size of 0 leaves the block empty rather than dividing by zero.
  imageBlockBytes = pageSize != 0 ? (blockSizeKiB * kKiB / pageSize) * (pageSize + spareSize) : 0;

  // Counted in 64 bits because large 32-bit counts would wrap and pass the length test. If the
  // entries do not fit, the table stays unloaded.
  const uint64_t entryBytes = 4ull * (uint64_t{dataBlockCount} + reserveCount);
  entriesInImage = kFsEntryWordsOffset + entryBytes <= imageLength;
  if (entriesInImage) table.Load(image + kFsEntryWordsOffset, dataBlockCount, reserveCount);
}

// For 2048-byte pages and a 128 KiB block, imageBlockBytes is 64 * 2112 = 135168, and dividing by
// 2112 gives back 64.
uint32_t FsImageHeader::PagesPerBlock() const {
  const uint32_t pageBytes = pageSize + spareSize;
  return pageBytes != 0 ? imageBlockBytes / pageBytes : 0;
}

// The caller must provide pagesPerBlock * (pageSize + spareSize) readable bytes; no length is
// checked here.
BlockBuffers SplitBlock(const uint8_t* blockStart, uint32_t pageSize, uint32_t spareSize, uint32_t pagesPerBlock) {
  // Filled page by page straight from the image: one copy, no zero fill first.
  auto data = boost::make_shared<std::vector<uint8_t>>();
  auto spare = boost::make_shared<std::vector<uint8_t>>();
  data->reserve(size_t{pagesPerBlock} * pageSize);
  spare->reserve(size_t{pagesPerBlock} * spareSize);
  const uint8_t* in = blockStart;
  for (uint32_t j = 0; j < pagesPerBlock; ++j) {
    data->insert(data->end(), in, in + pageSize);
    in += pageSize;
    spare->insert(spare->end(), in, in + spareSize);
    in += spareSize;
  }
  return BlockBuffers{data, spare};
}

bool FindTableRecord(const FsImageHeader& header, const BlockBuffers& tableBlock, uint8_t* record) {
  const uint32_t pageSize = header.PageSize();
  const uint32_t spareSize = header.SpareSize();
  const uint32_t pages = header.PagesPerBlock();
  if (!tableBlock.pageData || !tableBlock.spare || pageSize < kTableRecordBytes || spareSize <= kMarkerOffset + 1)
    return false;
  if (tableBlock.pageData->size() < size_t{pages} * pageSize || tableBlock.spare->size() < size_t{pages} * spareSize)
    return false;
  // Runs from the last page down, so the highest marked page wins; testing j before the decrement
  // ends the unsigned loop after page 0.
  for (uint32_t j = pages; j-- > 0;) {
    const uint8_t* s = tableBlock.spare->data() + size_t{j} * spareSize;
    if (s[kMarkerOffset] == kMarkerFirst && s[kMarkerOffset + 1] == kMarkerSecond) {
      const uint8_t* pageEnd = tableBlock.pageData->data() + (size_t{j} + 1) * pageSize;
      std::memcpy(record, pageEnd - kTableRecordBytes, kTableRecordBytes);
      return true;
    }
  }
  return false;
}

bool RecordTagMatches(const uint8_t* record) { return std::memcmp(record + kTagOffset, kTag, sizeof kTag) == 0; }

std::vector<uint32_t> UsedPages(const std::vector<uint8_t>& spare, uint32_t spareSize, uint32_t pagesPerBlock) {
  std::vector<uint32_t> used;
  if (spareSize == 0) return used;
  const size_t pages = std::min<size_t>(pagesPerBlock, spare.size() / spareSize);
  for (size_t j = 0; j < pages; ++j) {
    const uint8_t* s = spare.data() + j * spareSize;
    // One byte other than 0xFF makes the page count as used; its data is not looked at.
    for (uint32_t i = 0; i < spareSize; ++i) {
      if (s[i] != kBlankSpare) {
        used.push_back(static_cast<uint32_t>(j));
        break;
      }
    }
  }
  return used;
}

uint16_t BlockChecksum(const uint8_t* data, uint32_t byteCount) {
  // XOR is order-free: fold eight bytes at a time, then the 16-bit lanes.
  uint64_t wide = 0;
  uint32_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= byteCount; i += 8) {
      uint64_t w;
      std::memcpy(&w, data + i, sizeof w);
      wide ^= w;
    }
  }
  // Lanes 1, 2, 4 and 8 fold to 0x000F.
  uint16_t sum = static_cast<uint16_t>(wide ^ (wide >> 16) ^ (wide >> 32) ^ (wide >> 48));
  // Takes the bytes left over, or all of them on a big-endian host; a final odd byte does not
  // enter the sum.
  for (; i + 1 < byteCount; i += 2) sum ^= le::LoadU16(data + i);
  return sum;
}
