// The phone's check of a finished download: the streamed bootloader and NFB
// images against the package, and the agent's erase and program commands, in
// order, against what each FS image needs: the listed blocks erased, every
// data block at its block (or, after a refusal, at the next free reserve block
// of its pool, recorded in the table block), and the table block, with its
// remap words and pool counters brought up to date, in a reserve block of
// pool 0 taken from the back.
#include <algorithm>
#include <set>

#include "sim/package_view.h"

namespace zkmsim {
namespace {

constexpr uint32_t kPools = 8;

class FsCheck {
 public:
  FsCheck(const NandModel& nand, std::vector<std::string>& problems) : nand_(nand), problems_(problems) {}

  // False when the checks cannot go on (the commands no longer line up).
  bool Check(const FsView& v) {
    name_ = v.name;
    if (!v.hasRecordMarker) return Fail("has no table record, yet the download completed");
    if (!v.recordTagMatches) return true;  // such an image is not written
    if (!v.writable) return Fail("has a page size the agent cannot write, yet the download completed");
    if (!CheckErase(v)) return false;

    std::vector<FsEntry> positions = v.mapped;
    positions.insert(positions.end(), v.reserve.begin(), v.reserve.end());
    reserve_ = v.reserve;
    taken_.assign(reserve_.size(), false);
    table_ = v.tableData;
    const uint32_t b0 = v.mapped.empty() ? 0 : v.mapped[0].block;
    if (!v.mapped.empty() && (uint64_t(b0) + v.mapped.size()) * 2 > table_.size())
      return Fail("has remap words outside its table block");
    if (v.counterEnd < 2 * kPools || v.counterEnd > table_.size()) return Fail("has pool counters outside its table block");
    const size_t counters = v.counterEnd - 2 * kPools;

    // Reserve blocks below a pool's counter are in use already.
    for (uint32_t k = 0; k < kPools; ++k) {
      const uint16_t c = Le16(&table_[counters + 2 * k]);
      if (c == 0) continue;
      for (;;) {
        const int i = FreeReserve(k, false);
        if (i < 0) return Fail("pool " + std::to_string(k) + " has no reserve block from its counter on, yet the download completed");
        if (reserve_[i].block >= c) break;
        taken_[i] = true;
      }
    }

    for (size_t d = 0; d < v.mapped.size(); ++d) {
      const uint16_t remap = Le16(&table_[(b0 + d) * 2]);
      uint32_t target = remap != 0 ? remap : v.mapped[d].block;
      const std::string what = "data block " + std::to_string(d);
      for (;;) {
        const ProgramCommand* cmd = NextProgram(what, target);
        if (cmd == nullptr) return false;
        if (!cmd->refused) {
          ComparePages(v, *cmd, what, [&](uint32_t page, const uint8_t*& data, const uint8_t*& spare) {
            data = v.dataBlocks[d].data() + size_t(page) * (v.pageSize + v.spareSize);
            spare = data + v.pageSize;
          });
          break;
        }
        const uint32_t pool = v.mapped[d].pool;
        if (pool >= kPools) return Fail(what + " of pool " + std::to_string(pool) + " was refused; its pool has no counter");
        const int i = FreeReserve(pool, false);
        if (i < 0) return Fail(what + " was refused and pool " + std::to_string(pool) + " has no free reserve block, yet the download completed");
        taken_[i] = true;
        target = reserve_[i].block;
        uint8_t* counter = &table_[counters + 2 * pool];
        PutLe16(&table_[(b0 + d) * 2], Le16(counter));
        PutLe16(counter, static_cast<uint16_t>(Le16(counter) + 1));
      }
    }

    for (;;) {
      const int i = FreeReserve(0, true);
      if (i < 0) return Fail("has no free reserve block of pool 0 for its table block, yet the download completed");
      taken_[i] = true;
      const ProgramCommand* cmd = NextProgram("the table block", reserve_[i].block);
      if (cmd == nullptr) return false;
      if (cmd->refused) continue;
      ComparePages(v, *cmd, "the table block", [&](uint32_t page, const uint8_t*& data, const uint8_t*& spare) {
        data = table_.data() + size_t(page) * v.pageSize;
        spare = v.tableSpare.data() + size_t(page) * v.spareSize;
      });
      return true;
    }
  }

  void CheckNothingLeft() {
    if (next_ < nand_.events.size())
      problems_.push_back(std::to_string(nand_.events.size() - next_) + " NAND commands after the last FS image");
  }

 private:
  bool Fail(const std::string& text) {
    problems_.push_back(name_ + " " + text);
    return false;
  }

  // The blocks at the erase positions, merged into runs of consecutive blocks.
  bool CheckErase(const FsView& v) {
    std::set<uint32_t> blocks;
    for (uint64_t i = 0; i < v.reserveCount; ++i) {
      const uint64_t p = uint64_t(v.eraseStart) + i;
      if (p < v.mapped.size())
        blocks.insert(v.mapped[p].block);
      else if (p - v.mapped.size() < v.reserve.size())
        blocks.insert(v.reserve[p - v.mapped.size()].block);
      else
        return Fail("lists blocks to erase outside its entry lists");
    }
    for (auto it = blocks.begin(); it != blocks.end();) {
      const uint32_t first = *it;
      uint32_t last = first;
      for (++it; it != blocks.end() && *it == last + 1; ++it) last = *it;
      const uint32_t start = first * v.blockDataBytes, length = (last - first + 1) * v.blockDataBytes;
      if (next_ >= nand_.events.size() || nand_.events[next_].kind != NandEvent::kErase)
        return Fail("was to erase blocks " + std::to_string(first) + " to " + std::to_string(last) + ", but no erase came");
      const EraseRange& got = nand_.events[next_++].erase;
      if (got.start != start || got.length != length)
        return Fail("erase of blocks " + std::to_string(first) + " to " + std::to_string(last) + " came as " +
                    std::to_string(got.start) + "+" + std::to_string(got.length) + " instead of " +
                    std::to_string(start) + "+" + std::to_string(length));
    }
    return true;
  }

  // The index of the first (or last) free reserve entry of a pool, or -1.
  int FreeReserve(uint32_t pool, bool fromBack) const {
    const int n = static_cast<int>(reserve_.size());
    for (int k = 0; k < n; ++k) {
      const int i = fromBack ? n - 1 - k : k;
      if (reserve_[i].pool == pool && !taken_[i]) return i;
    }
    return -1;
  }

  const ProgramCommand* NextProgram(const std::string& what, uint32_t block) {
    if (next_ >= nand_.events.size() || nand_.events[next_].kind != NandEvent::kProgram) {
      Fail(what + " was due at block " + std::to_string(block) + ", but " +
           (next_ >= nand_.events.size() ? "no command came" : "an erase came"));
      return nullptr;
    }
    const ProgramCommand& cmd = nand_.events[next_++].program;
    if (cmd.block != block) {
      Fail(what + " went to block " + std::to_string(cmd.block) + " instead of " + std::to_string(block));
      return nullptr;
    }
    return &cmd;
  }

  // Every page sent must be the image's page; every used page (spare not all
  // 0xFF) must be sent. Blank pages may be left out.
  template <class PageOf>
  void ComparePages(const FsView& v, const ProgramCommand& cmd, const std::string& what, PageOf pageOf) {
    const std::string where = name_ + " " + what + " at block " + std::to_string(cmd.block);
    if (cmd.pageSize != v.pageSize || cmd.spareSize != v.spareSize || cmd.pagesPerBlock != v.pagesPerBlock) {
      problems_.push_back(where + ": written with the wrong geometry");
      return;
    }
    for (uint32_t p = 0; p < v.pagesPerBlock; ++p) {
      const uint8_t *data = nullptr, *spare = nullptr;
      pageOf(p, data, spare);
      const auto it = cmd.pages.find(p);
      if (it == cmd.pages.end()) {
        if (!std::all_of(spare, spare + v.spareSize, [](uint8_t b) { return b == 0xFF; })) {
          problems_.push_back(where + ": used page " + std::to_string(p) + " was not written");
          return;
        }
        continue;
      }
      if (!std::equal(data, data + v.pageSize, it->second.data.begin()) ||
          !std::equal(spare, spare + v.spareSize, it->second.spare.begin())) {
        problems_.push_back(where + ": page " + std::to_string(p) + " differs from the package");
        return;
      }
    }
  }

  const NandModel& nand_;
  std::vector<std::string>& problems_;
  size_t next_ = 0;
  std::string name_;
  std::vector<FsEntry> reserve_;
  std::vector<bool> taken_;
  Bytes table_;
};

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
      problems.push_back(name + " differs from the package (" + std::to_string(got[i].data.size()) + " bytes, expected " +
                         std::to_string(want.size()) + ")");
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
  FsCheck fs(nand, problems);
  for (const FsView& v : expected.fsImages)
    if (!fs.Check(v)) return;
  fs.CheckNothingLeft();
}

}  // namespace zkmsim
