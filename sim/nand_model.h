// What the simulated phone's agent did to its flash: the bootloader and NFB
// images as they were streamed, every erased range and every block and page
// program command in order, and the resulting state per physical block, as
// the phone's firmware reads it afterwards: a page programmed twice without
// an erase between holds the AND of both (NAND bits only go from 1 to 0), and
// a block the agent refused is bad (unreadable) until a later program of it
// is accepted.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim/wire.h"

namespace zkmsim {

struct PageImage {
  Bytes data;
  Bytes spare;
};

// One image the host streamed with a header block in front of it.
struct StreamedImage {
  uint32_t startAddress = 0;
  uint32_t endAddress = 0;
  uint32_t length = 0;  // announced
  Bytes data;           // received
};

struct EraseRange {
  uint32_t start = 0;   // NAND byte address
  uint32_t length = 0;  // bytes
};

// A write block (0xBD) or write pages (0xC0) command.
struct ProgramCommand {
  uint32_t block = 0;
  bool wholeBlock = false;  // 0xBD
  uint32_t pageSize = 0;
  uint32_t spareSize = 0;
  uint32_t pagesPerBlock = 0;
  bool refused = false;  // answered with 3044
  std::map<uint32_t, PageImage> pages;
};

struct NandEvent {
  enum Kind { kErase, kProgram } kind = kErase;
  EraseRange erase;
  ProgramCommand program;
};

// The programmed pages of one physical block; pages not listed read erased.
struct BlockState {
  uint32_t pageSize = 0;
  uint32_t pagesPerBlock = 0;
  std::map<uint32_t, PageImage> pages;
};

struct NandModel {
  std::vector<StreamedImage> bootloaders;
  std::vector<StreamedImage> nfbImages;
  std::vector<NandEvent> events;
  std::vector<EraseRange> erased;
  std::map<uint32_t, BlockState> blocks;  // keyed by physical block
  std::set<uint32_t> bad;                 // refused, not programmed since

  void Erase(const EraseRange& range) {
    erased.push_back(range);
    NandEvent e;
    e.kind = NandEvent::kErase;
    e.erase = range;
    events.push_back(std::move(e));
    const uint64_t from = range.start, to = uint64_t(range.start) + range.length;
    for (auto it = blocks.begin(); it != blocks.end();) {
      const uint64_t size = uint64_t(it->second.pageSize) * it->second.pagesPerBlock;
      const uint64_t begin = uint64_t(it->first) * size;
      if (size != 0 && begin < to && begin + size > from)
        it = blocks.erase(it);
      else
        ++it;
    }
  }

  void Program(const ProgramCommand& command) {
    NandEvent e;
    e.kind = NandEvent::kProgram;
    e.program = command;
    events.push_back(e);
    if (command.refused) {
      bad.insert(command.block);
      blocks.erase(command.block);
      return;
    }
    bad.erase(command.block);
    BlockState& b = blocks[command.block];
    b.pageSize = command.pageSize;
    b.pagesPerBlock = command.pagesPerBlock;
    for (const auto& [index, page] : command.pages) {
      auto [it, fresh] = b.pages.emplace(index, page);
      if (fresh) continue;
      PageImage& held = it->second;
      for (size_t i = 0; i < held.data.size() && i < page.data.size(); ++i) held.data[i] &= page.data[i];
      for (size_t i = 0; i < held.spare.size() && i < page.spare.size(); ++i) held.spare[i] &= page.spare[i];
    }
  }

  // The block's pages as read back: nullptr for a bad block; erased pages
  // are not listed.
  const BlockState* Read(uint32_t block) const {
    static const BlockState kErased;
    if (bad.count(block)) return nullptr;
    const auto it = blocks.find(block);
    return it == blocks.end() ? &kErased : &it->second;
  }
};

}  // namespace zkmsim
