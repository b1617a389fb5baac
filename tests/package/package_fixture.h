// Hand-made packages and FS images for the package tests.
#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tools/zkm-pkg/sample_package.h"

namespace pkgtest {

using Bytes = std::vector<uint8_t>;

// Least significant byte first whatever the host's byte order: 700 (0x2BC) is stored as BC 02 00
// 00.
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// A flat bootloader/NFB image: 56-byte header with the length at 32, then a pattern.
inline Bytes FlatImage(uint32_t length, uint8_t seed) {
  Bytes image(length);
  for (uint32_t i = 0; i < length; ++i) image[i] = static_cast<uint8_t>(seed + i * 7);
  // Under 36 bytes the field at 32 would not fit, so a shorter image keeps its pattern there.
  if (length >= 36) Put32(image.data() + 32, length);
  return image;
}

// A raw FS image in the package layout: header area (header words, 0xFF),
// table block with the table record on `markerPage` (-1: last page), data blocks.
struct FsImageParams {
  uint32_t pageSize = 512;
  uint32_t blockKiB = 16;
  uint32_t headerBlocks = 1;
  uint32_t poolCount = 2;
  uint32_t reserveCount = 3;
  uint32_t counterEnd = 100;
  uint32_t reserveAddress = 8u << 20;
  std::vector<std::pair<uint32_t, uint32_t>> regions{{4u << 20, 5 * 16384}};
  uint32_t dataBlocks = 5;  // raw blocks after the table block
  std::array<uint8_t, 3> tag{5, 2, 0};
  int markerPage = -1;

  uint32_t spare() const { return pageSize == 512 ? 16 : 64; }
  uint32_t pages() const { return blockKiB * 1024 / pageSize; }
  // Counts the spare bytes too: 32 pages of 528 bytes make 16896 by default, and 2048-byte pages
  // with 128 KiB blocks make 64 * 2112 = 135168.
  uint32_t blockBytes() const { return pages() * (pageSize + spare()); }

  // Block 0 is the first after the table block, and i counts the spare bytes too; static, so a
  // test can compute the byte it expects.
  static uint8_t DataByte(uint32_t block, uint32_t i) { return static_cast<uint8_t>(i * 31 + block * 97 + 1); }

  Bytes Build() const {
    const uint32_t bb = blockBytes();
    Bytes image(size_t{headerBlocks + 1 + dataBlocks} * bb, 0xFF);
    uint8_t* h = image.data();
    Put32(h + 0, headerBlocks);
    Put32(h + 4, poolCount);
    Put32(h + 8, 0xAAAA0008);
    Put32(h + 12, 0xAAAA000C);
    Put32(h + 16, reserveCount);
    Put32(h + 20, 0xAAAA0014);
    Put32(h + 24, 0xAAAA0018);
    Put32(h + 28, counterEnd);
    for (uint32_t i = 32; i < 48; ++i) h[i] = static_cast<uint8_t>(0x40 + i);
    uint8_t* table = h + size_t{headerBlocks} * bb;
    // Clears the 0xFF fill, so that the chosen page alone carries the mark bytes set below.
    std::memset(table, 0x00, bb);
    const uint32_t marked = markerPage < 0 ? pages() - 1 : static_cast<uint32_t>(markerPage);
    uint8_t* page = table + size_t{marked} * (pageSize + spare());
    // The record takes the last 512 bytes of the page data: offset 0 in a 512-byte page, 1536 in a
    // 2048-byte one.
    uint8_t* record = page + pageSize - 512;
    Put32(record + 388, reserveAddress);
    for (size_t e = 0; e < regions.size() && e < 9; ++e) {
      Put32(record + 396 + 8 * e, regions[e].first);
      Put32(record + 400 + 8 * e, regions[e].second);
    }
    // Comes after the pairs: a ninth one would also start at 396 + 8 * 8 = 460, and the tag then
    // takes its first three bytes.
    std::memcpy(record + 460, tag.data(), 3);
    page[pageSize + 2] = 0x0F;
    page[pageSize + 3] = 0x0D;
    for (uint32_t k = 0; k < dataBlocks; ++k) {
      uint8_t* block = table + size_t{k + 1} * bb;
      for (uint32_t i = 0; i < bb; ++i) block[i] = DataByte(k, i);
    }
    return image;
  }
};

// A package: entry 0, two bootloaders, then whatever the test adds.
struct PackageBuilder {
  zkmpkg::PackageWriter writer;
  // The entries made here take indexes 0 to 2, so the first image a test adds is entry 3.
  explicit PackageBuilder(uint32_t pageSize = 512, uint32_t blockKiB = 16) : writer(pageSize, blockKiB) {
    writer.AddEntry(0, 1, 0);
    Image(0xEE, FlatImage(600, 1));
    Image(0xEE, FlatImage(700, 2));
  }
  PackageBuilder& Image(uint8_t type, const Bytes& flat) {
    const uint32_t start = writer.AddPagedImage(flat);
    // The blocks must be added first: the entry's count is how far blockCount() has moved past the
    // start.
    writer.AddEntry(start, writer.blockCount() - start, type);
    return *this;
  }
  PackageBuilder& Raw(uint8_t type, const Bytes& raw) {
    const uint32_t start = writer.AddRawBlocks(raw);
    writer.AddEntry(start, writer.blockCount() - start, type);
    return *this;
  }
  // Lengths and seeds differ, so the three images can be told apart.
  PackageBuilder& Nfbs() {
    return Image(4, FlatImage(800, 4)).Image(5, FlatImage(900, 5)).Image(8, FlatImage(1000, 8));
  }
  Bytes Finish() const { return writer.Finish(); }
};

std::string WriteTemp(const Bytes& bytes, const std::string& name);

}  // namespace pkgtest
