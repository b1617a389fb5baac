// libFuzzer target: WriteFsImage over an arbitrary image, twice in one
// download, against an agent on the in-memory line that answers every block
// command well (and refuses a few blocks, so that the reserve paths run too).
// Whatever the image, the writer must not read outside it. The agent answers each of the host's writes in
// the same call; an exchange it cannot follow is reported on stderr and the
// agent hangs up, so the writer's next read fails at once.
//   fuzz_fs_writer fuzz/nand/corpus -max_len=120000 -max_total_time=60
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "nand/fs_writer.h"
#include "platform/clock.h"
#include "transport/memory_line.h"
#include "transport/port.h"

namespace {

constexpr uint32_t kPortNumber = 41;
constexpr uint8_t kEraseCommand = 0xD4;
constexpr uint8_t kWriteBlockCommand = 0xBD;
constexpr uint8_t kWritePagesCommand = 0xC0;
constexpr uint32_t kGroupPacketBytes = 1 + 16896;  // ACK, then a group of pages with their spare bytes

uint32_t Be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
uint32_t GroupPages(uint32_t pageSize) { return pageSize == 512 ? 32 : pageSize == 2048 ? 8 : 0; }

// Follows the host exactly; any byte it cannot follow is a fault of the host.
// Each step waits for a known number of the host's bytes.
class Agent {
 public:
  bool HungUp() const { return hungUp_; }
  void OnHostBytes(const uint8_t* data, size_t count) {
    // Whole steps straight from the write; a step cut across writes is
    // gathered first.
    while (!hungUp_ && count > 0) {
      if (pending_.empty() && count >= need_) {
        const size_t used = need_;
        Step(data);
        data += used;
        count -= used;
        continue;
      }
      const size_t take = std::min(count, need_ - pending_.size());
      pending_.insert(pending_.end(), data, data + take);
      data += take;
      count -= take;
      if (pending_.size() == need_) {
        const std::vector<uint8_t> step = std::move(pending_);
        pending_.clear();
        Step(step.data());
      }
    }
  }

 private:
  enum class Wait { kCommand, kEraseArgs, kEraseEnd, kBlockArgs, kBlockGroup, kPagesArgs, kPage, kPageAck };

  void Reply(std::initializer_list<uint8_t> bytes) {
    const std::vector<uint8_t> b(bytes);
    memline::Send(kPortNumber, b.data(), b.size());
  }
  void Expect(Wait what, size_t bytes) {
    wait_ = what;
    need_ = bytes;
  }
  void NextCommand() { Expect(Wait::kCommand, 1); }
  void HangUp(const char* why, uint8_t byte) {
    std::fprintf(stderr, "agent: %s 0x%02X; hanging up\n", why, byte);
    hungUp_ = true;
    memline::Hangup(kPortNumber);
  }
  bool Refuse(uint32_t block) {
    if (block % 5 != 3) return false;
    Reply({0x00, 0, 0, 0x0B, 0xE4});  // 3044
    NextCommand();
    return true;
  }
  void EndBlock() {
    Reply({static_cast<uint8_t>(sum_ >> 8), static_cast<uint8_t>(sum_)});
    NextCommand();
  }

  void Step(const uint8_t* b) {
    switch (wait_) {
      case Wait::kCommand:
        if (b[0] == kEraseCommand) return Expect(Wait::kEraseArgs, 11);
        if (b[0] == kWriteBlockCommand) return Expect(Wait::kBlockArgs, 16);
        if (b[0] == kWritePagesCommand) return Expect(Wait::kPagesArgs, 20);
        return HangUp("unexpected byte", b[0]);
      case Wait::kEraseArgs:
        Reply({0x5A, 0x5A, 0, 0, 0, 0, 0x00});
        return Expect(Wait::kEraseEnd, 1);
      case Wait::kEraseEnd:
        Reply({0x5A});
        return NextCommand();
      case Wait::kBlockArgs: {
        pageSize_ = Be32(b + 4);
        const uint32_t spare = Be32(b + 8), pages = Be32(b + 12);
        if (Refuse(Be32(b))) return;
        Reply({0x5A});
        group_ = GroupPages(pageSize_);
        spare_ = spare;
        if (group_ == 0 || spare != pageSize_ / 32 || pages % group_ != 0) return NextCommand();  // the host gives up
        sum_ = 0;
        left_ = pages / group_;
        if (left_ == 0) return EndBlock();
        return Expect(Wait::kBlockGroup, kGroupPacketBytes);
      }
      case Wait::kBlockGroup:
        if (b[0] != 0x5A) return HangUp("group without its ACK byte, found", b[0]);
        for (uint32_t g = 0; g < group_; ++g) {
          const uint8_t* d = b + 1 + g * (pageSize_ + spare_);
          for (uint32_t k = 0; k < pageSize_; k += 2) sum_ ^= static_cast<uint16_t>(d[k] | (d[k + 1] << 8));
        }
        Reply({0x69});
        if (--left_ == 0) return EndBlock();
        return;
      case Wait::kPagesArgs: {
        left_ = Be32(b + 4);
        pageSize_ = Be32(b + 8);
        spare_ = Be32(b + 12);
        if (Refuse(Be32(b))) return;
        Reply({0x5A});
        if (GroupPages(pageSize_) == 0 || left_ == 0) return NextCommand();
        return Expect(Wait::kPage, 4 + 1 + pageSize_ + spare_);
      }
      case Wait::kPage:
        if (b[4] != 0x5A) return HangUp("page without its ACK byte, found", b[4]);
        Reply({0x69, 0, 0});
        return Expect(Wait::kPageAck, 1);
      case Wait::kPageAck:
        if (b[0] != 0x5A) return HangUp("page answer not acknowledged, found", b[0]);
        if (--left_ == 0) return NextCommand();
        return Expect(Wait::kPage, 4 + 1 + pageSize_ + spare_);
    }
  }

  std::vector<uint8_t> pending_;
  Wait wait_ = Wait::kCommand;
  size_t need_ = 1;
  bool hungUp_ = false;
  uint32_t pageSize_ = 0, spare_ = 0, group_ = 0, left_ = 0;
  uint16_t sum_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (platform::SetPauseScale(0), true);
  (void)ready;
  // A fresh agent and line for every input.
  Agent agent;
  memline::Attach(
      kPortNumber, [&agent](const uint8_t* bytes, size_t n) { agent.OnHostBytes(bytes, n); }, false);
  PortHandle handle = kNoPort;
  PortOpen(&handle, 19200, kPortNumber);
  // libFuzzer hands over a heap copy of exactly the input's size, so the
  // sanitizer sees any read past it.
  const uint8_t* p = size == 0 ? nullptr : data;
  const uint32_t n = static_cast<uint32_t>(size);
  // Twice in one download: a written image lists its own reserve, so the
  // second call continues the first.
  FsDownloadState download;
  if (WriteFsImage(p, n, handle, kPortNumber, download) == 0 && !agent.HungUp())
    WriteFsImage(p, n, handle, kPortNumber, download);
  PortClose(&handle);
  memline::Detach(kPortNumber);  // everything this run allocated is freed in it
  return 0;
}
