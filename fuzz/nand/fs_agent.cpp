#include "fuzz/nand/fs_agent.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "transport/memory_line.h"

namespace fuzzagent {
namespace {

constexpr uint8_t kEraseCommand = 0xD4;
constexpr uint8_t kWriteBlockCommand = 0xBD;
constexpr uint8_t kWritePagesCommand = 0xC0;
constexpr uint32_t kGroupPacketBytes = 1 + 16896;  // ACK, then a group of pages with their spare bytes

uint32_t Be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
uint32_t GroupPages(uint32_t pageSize) { return pageSize == 512 ? 32 : pageSize == 2048 ? 8 : 0; }

// XOR of the page's little-endian 16-bit words, eight bytes at a time (the
// page sizes the agent takes, 512 and 2048, are whole words of eight).
uint16_t PageSum(const uint8_t* page, uint32_t pageSize) {
  uint64_t x = 0;
  for (uint32_t k = 0; k < pageSize; k += 8) {
    uint64_t w;
    std::memcpy(&w, page + k, sizeof w);
    x ^= w;
  }
  x ^= x >> 32;
  x ^= x >> 16;
  return static_cast<uint16_t>(x);
}

}  // namespace

// Follows the host exactly; any byte it cannot follow is a fault of the host.
// Each step waits for a known number of the host's bytes: whole steps are
// taken straight from the write, a step cut across writes is gathered first.
void Agent::OnHostBytes(const uint8_t* data, size_t count) {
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

void Agent::Reply(std::initializer_list<uint8_t> bytes) { memline::Send(kPortNumber, bytes.begin(), bytes.size()); }

void Agent::HangUp(const char* why, uint8_t byte) {
  std::fprintf(stderr, "agent: %s 0x%02X; hanging up\n", why, byte);
  hungUp_ = true;
  memline::Hangup(kPortNumber);
}

bool Agent::Refuse(uint32_t block) {
  if (block % 5 != 3) return false;
  Reply({0x00, 0, 0, 0x0B, 0xE4});  // 3044
  NextCommand();
  return true;
}

void Agent::EndBlock() {
  Reply({static_cast<uint8_t>(sum_ >> 8), static_cast<uint8_t>(sum_)});
  NextCommand();
}

void Agent::Step(const uint8_t* b) {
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
        sum_ ^= PageSum(b + 1 + g * (pageSize_ + spare_), pageSize_);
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

}  // namespace fuzzagent
