// The phone's check of a finished download: the streamed bootloader and NFB
// images against the package, and the FS regions as the phone's firmware
// reads them once the whole download is over. FS images that list the same
// reserve blocks (the regions of one package image) share one table block:
// the firmware finds the one table block in their reserve, and for every data
// block of every region reads the block the table names for it (its remap
// word, or the block itself when the word is 0), which must hold exactly that
// block's data. How the host got there (erase runs, order, retries) is not
// judged; only what the flash holds at the end.
#include <algorithm>
#include <set>

#include "sim/package_view.h"

namespace zkmsim {
namespace {

constexpr uint32_t kPools = 8;
constexpr size_t kRecordBytes = 512;
constexpr size_t kRecordTagOffset = 460;
constexpr uint8_t kRecordTag[3] = {5, 2, 0};
constexpr uint8_t kMarker[2] = {0x0F, 0x0D};  // spare bytes 2 and 3 of a record page

bool AllErased(const uint8_t* p, size_t n) {
  return std::all_of(p, p + n, [](uint8_t b) { return b == 0xFF; });
}

// One block as read back, in the geometry of the FS image: page data and
// spare bytes of every page, 0xFF where a page was never programmed.
struct ReadBlock {
  Bytes data, spare;
};

bool ReadBack(const NandModel& nand, uint32_t block, const FsView& v, ReadBlock& out, std::string& why) {
  const BlockState* state = nand.Read(block);
  if (state == nullptr) {
    why = "block " + std::to_string(block) + " is bad";
    return false;
  }
  if (!state->pages.empty() && (state->pageSize != v.pageSize || state->pagesPerBlock != v.pagesPerBlock)) {
    why = "block " + std::to_string(block) + " was written in another geometry";
    return false;
  }
  out.data.assign(size_t(v.pagesPerBlock) * v.pageSize, 0xFF);
  out.spare.assign(size_t(v.pagesPerBlock) * v.spareSize, 0xFF);
  for (const auto& [p, page] : state->pages) {
    if (p >= v.pagesPerBlock || page.data.size() != v.pageSize || page.spare.size() != v.spareSize) continue;
    std::copy(page.data.begin(), page.data.end(), out.data.begin() + size_t(p) * v.pageSize);
    std::copy(page.spare.begin(), page.spare.end(), out.spare.begin() + size_t(p) * v.spareSize);
  }
  return true;
}

// The firmware's test for a table block: its last page with the record
// marker ends with a record whose tag is 5, 2, 0.
bool HoldsTable(const ReadBlock& b, const FsView& v) {
  if (v.spareSize < 4 || v.pageSize < kRecordBytes) return false;
  for (uint32_t p = v.pagesPerBlock; p-- > 0;) {
    const uint8_t* spare = &b.spare[size_t(p) * v.spareSize];
    if (spare[2] != kMarker[0] || spare[3] != kMarker[1]) continue;
    const uint8_t* record = &b.data[size_t(p + 1) * v.pageSize - kRecordBytes];
    return std::equal(kRecordTag, kRecordTag + 3, record + kRecordTagOffset);
  }
  return false;
}

bool SameReserve(const FsView& a, const FsView& b) {
  return a.reserve.size() == b.reserve.size() &&
         std::equal(a.reserve.begin(), a.reserve.end(), b.reserve.begin(),
                    [](const FsEntry& x, const FsEntry& y) { return x.pool == y.pool && x.block == y.block; });
}

// The regions that share one reserve list, judged through their one table.
class TableFamily {
 public:
  TableFamily(const NandModel& nand, std::vector<std::string>& problems) : nand_(nand), problems_(problems) {}

  void Check(const std::vector<const FsView*>& views) {
    views_ = views;
    const FsView& v = *views.front();
    name_ = v.name;
    for (size_t i = 1; i < views.size(); ++i) name_ += " and " + views[i]->name;
    if (v.counterEnd < 2 * kPools || v.counterEnd > v.tableData.size())
      return Fail("has pool counters outside its table block");
    if (!FindTable()) return;
    if (!TableMatchesPackage()) return;
    for (const FsView* region : views)
      for (size_t d = 0; d < region->mapped.size(); ++d) CheckDataBlock(*region, d);
  }

 private:
  void Fail(const std::string& text) { problems_.push_back(name_ + " " + text); }

  bool FindTable() {
    const FsView& v = *views_.front();
    std::set<uint32_t> candidates;
    for (const FsEntry& e : v.reserve) {
      ReadBlock b;
      std::string why;
      if (ReadBack(nand_, e.block, v, b, why) && HoldsTable(b, v) && candidates.insert(e.block).second) {
        tableBlock_ = e.block;
        table_ = std::move(b);
      }
    }
    if (candidates.empty()) {
      Fail("has no readable table block in its reserve blocks");
      return false;
    }
    if (candidates.size() > 1) {
      std::string list;
      for (uint32_t b : candidates) list += (list.empty() ? "" : ", ") + std::to_string(b);
      Fail("has " + std::to_string(candidates.size()) + " table blocks in its reserve (blocks " + list +
           "): a stale one besides the current");
      return false;
    }
    return true;
  }

  uint16_t Counter(uint32_t pool) const {
    return Le16(&table_.data[views_.front()->counterEnd - 2 * kPools + 2 * pool]);
  }

  // Outside the remap words of the family's data blocks and the pool
  // counters, the table block is the package's, spare bytes included.
  bool TableMatchesPackage() {
    const FsView& v = *views_.front();
    std::vector<bool> updatable(table_.data.size(), false);
    for (const FsView* region : views_)
      for (const FsEntry& e : region->mapped) {
        const uint64_t at = uint64_t(e.block) * 2;
        if (at + 2 > updatable.size()) {
          Fail("has the remap word of block " + std::to_string(e.block) + " outside its table block");
          return false;
        }
        updatable[at] = updatable[at + 1] = true;
      }
    for (size_t i = v.counterEnd - 2 * kPools; i < v.counterEnd; ++i) updatable[i] = true;
    for (size_t i = 0; i < table_.data.size(); ++i)
      if (!updatable[i] && table_.data[i] != v.tableData[i]) {
        Fail("table block at block " + std::to_string(tableBlock_) + ": byte " + std::to_string(i) +
             " of its page data differs from the package");
        return false;
      }
    if (table_.spare != v.tableSpare) {
      Fail("table block at block " + std::to_string(tableBlock_) + ": its spare bytes differ from the package");
      return false;
    }
    return true;
  }

  void CheckDataBlock(const FsView& region, size_t d) {
    const FsEntry& entry = region.mapped[d];
    const uint16_t remap = Le16(&table_.data[size_t(entry.block) * 2]);
    const uint32_t target = remap != 0 ? remap : entry.block;
    const std::string what = region.name + " data block " + std::to_string(d) + " (block " +
                             std::to_string(entry.block) + ", read from block " + std::to_string(target) + ")";
    if (remap != 0) {
      const auto& reserve = views_.front()->reserve;
      const bool inPool = std::any_of(reserve.begin(), reserve.end(),
                                      [&](const FsEntry& e) { return e.block == target && e.pool == entry.pool; });
      if (!inPool) {
        problems_.push_back(what + ": remapped to a block that is not a reserve block of pool " +
                            std::to_string(entry.pool));
        return;
      }
      if (entry.pool >= kPools || target >= Counter(entry.pool)) {
        problems_.push_back(what + ": pool " + std::to_string(entry.pool) +
                            "'s counter does not cover its reserve block, which would be handed out again");
        return;
      }
    }
    ReadBlock b;
    std::string why;
    if (!ReadBack(nand_, target, region, b, why)) {
      problems_.push_back(what + ": " + why);
      return;
    }
    const Bytes& raw = region.dataBlocks[d];
    const uint32_t pageBytes = region.pageSize + region.spareSize;
    for (uint32_t p = 0; p < region.pagesPerBlock; ++p) {
      const uint8_t* data = raw.data() + size_t(p) * pageBytes;
      const uint8_t* spare = data + region.pageSize;
      const uint8_t* gotData = &b.data[size_t(p) * region.pageSize];
      const uint8_t* gotSpare = &b.spare[size_t(p) * region.spareSize];
      if (AllErased(spare, region.spareSize)) {
        if (!AllErased(gotSpare, region.spareSize)) {
          problems_.push_back(what + ": blank page " + std::to_string(p) + " reads as used");
          return;
        }
        continue;
      }
      if (!std::equal(data, spare, gotData) || !std::equal(spare, spare + region.spareSize, gotSpare)) {
        problems_.push_back(what + ": page " + std::to_string(p) + " differs from the package");
        return;
      }
    }
  }

  const NandModel& nand_;
  std::vector<std::string>& problems_;
  std::vector<const FsView*> views_;
  std::string name_;
  uint32_t tableBlock_ = 0;
  ReadBlock table_;
};

void CheckFsImages(const std::vector<FsView>& views, const NandModel& nand, std::vector<std::string>& problems) {
  std::vector<std::vector<const FsView*>> families;
  for (const FsView& v : views) {
    if (!v.hasRecordMarker) {
      problems.push_back(v.name + " has no table record, yet the download completed");
      continue;
    }
    if (!v.recordTagMatches) continue;  // such an image is not written
    if (!v.writable) {
      problems.push_back(v.name + " has a page size the agent cannot write, yet the download completed");
      continue;
    }
    auto family =
        std::find_if(families.begin(), families.end(), [&](const auto& f) { return SameReserve(*f.front(), v); });
    if (family == families.end())
      families.push_back({&v});
    else
      family->push_back(&v);
  }
  for (const auto& family : families) TableFamily(nand, problems).Check(family);
}

void CheckStreamed(const char* kind, const std::vector<StreamedImage>& got, const Bytes* expected, size_t count,
                   std::vector<std::string>& problems) {
  if (got.size() != count) {
    problems.push_back(std::string(kind) + ": " + std::to_string(got.size()) + " images written, expected " +
                       std::to_string(count));
    return;
  }
  for (size_t i = 0; i < count; ++i) {
    const std::string name = std::string(kind) + " image " + std::to_string(i + 1);
    const Bytes& want = expected[i];
    if (got[i].length != want.size() || got[i].data != want) {
      problems.push_back(name + " differs from the package (" + std::to_string(got[i].data.size()) +
                         " bytes, expected " + std::to_string(want.size()) + ")");
      continue;
    }
    if (want.size() >= 32 && got[i].startAddress != Le32(&want[28]))
      problems.push_back(name + " was announced at the wrong start address");
  }
}

}  // namespace

void VerifyDownload(const PackageExpectation& expected, const NandModel& nand, std::vector<std::string>& problems) {
  CheckStreamed("bootloader", nand.bootloaders, expected.bootloaders, 2, problems);
  CheckStreamed("NFB", nand.nfbImages, expected.nfb, 3, problems);
  CheckFsImages(expected.fsImages, nand, problems);
}

}  // namespace zkmsim
