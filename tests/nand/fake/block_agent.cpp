#include "tests/nand/fake/block_agent.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

namespace nandtest {
namespace {

// The agent's bytes under the library's names (protocol/agent_bytes.h), in a
// table of its own: it is the writer's peer, not a user of its code.
constexpr uint8_t kCmdEraseRange = 0xD4;
constexpr uint8_t kCmdWriteBlock = 0xBD;
constexpr uint8_t kCmdWritePages = 0xC0;
constexpr uint8_t kAck = 0x5A;
constexpr uint8_t kPacketAccepted = 0x69;
constexpr uint8_t kRefuse = 0x00;                // in front of the agent's code
constexpr size_t kEraseArgBytes = 3 + 4 + 4;     // options, start, length
constexpr size_t kBlockArgBytes = 4 * 4;         // block, page size, spare size, pages
constexpr size_t kPagesArgBytes = 5 * 4;         // block, count, page size, spare size, pages per block
constexpr size_t kGroupPacketBytes = 1 + 16896;  // ACK, then a group of pages with their spare bytes
constexpr size_t kPageHeadBytes = 4 + 1;         // page number, ACK

uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint32_t GroupPages(uint32_t pageSize) { return pageSize == 512 ? 32 : pageSize == 2048 ? 8 : 0; }

// XOR of the page's little-endian 16-bit words, eight bytes at a time (the
// page sizes the agent takes, 512 and 2048, are whole words of eight).
static_assert(std::endian::native == std::endian::little, "the page sum loads little-endian words");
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

// Each step waits for a known number of the host's bytes: whole steps are
// taken straight from the bytes given, a step cut across calls is gathered
// first.
void BlockAgent::OnHostBytes(const uint8_t* data, size_t count) {
  while (!Confused() && count > 0) {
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
      scratch_.swap(pending_);  // both keep their room for the next gathered step
      pending_.clear();
      Step(scratch_.data());
    }
  }
}

void BlockAgent::GiveUp(const std::string& why) { confusion_ = why.empty() ? "gave up" : why; }

void BlockAgent::Unexpected(const char* what, uint8_t byte) {
  char text[96];
  std::snprintf(text, sizeof text, "%s 0x%02X", what, byte);
  confusion_ = text;
}

// The command in hand is over; the log keeps it.
void BlockAgent::Done() {
  if (plan_.record) log_.push_back(std::move(command_));
  NextCommand();
}

bool BlockAgent::Refused() {
  if (!plan_.refuse || !plan_.refuse(command_.block)) return false;
  Reply({kRefuse, 0, 0, 0x0B, 0xE4});  // 3044, the block refused
  command_.refused = true;
  Done();
  return true;
}

void BlockAgent::EndBlock() {
  const uint16_t sum = plan_.wrongChecksum ? static_cast<uint16_t>(sum_ ^ 1) : sum_;
  Reply({static_cast<uint8_t>(sum >> 8), static_cast<uint8_t>(sum)});
  Done();
}

void BlockAgent::Step(const uint8_t* b) {
  switch (wait_) {
    case Wait::kCommand:
      command_ = AgentCommand{};
      command_.op = b[0];
      if (b[0] == kCmdEraseRange) return Expect(Wait::kEraseArgs, kEraseArgBytes);
      if (b[0] == kCmdWriteBlock) return Expect(Wait::kBlockArgs, kBlockArgBytes);
      if (b[0] == kCmdWritePages) return Expect(Wait::kPagesArgs, kPagesArgBytes);
      return Unexpected("unexpected byte", b[0]);

    case Wait::kEraseArgs:
      command_.start = Be32(b + 3);
      command_.length = Be32(b + 7);
      if (plan_.record) log_.push_back(command_);  // logged as it is asked for
      Reply({kAck, kAck, 0, 0, 0, 0, 0x00});       // erase done, and its byte
      return Expect(Wait::kEraseEnd, 1);
    case Wait::kEraseEnd:
      if (b[0] != kAck) return Unexpected("erase end not acknowledged, found", b[0]);
      Reply({kAck});
      return NextCommand();

    case Wait::kBlockArgs: {
      command_.block = Be32(b);
      pageSize_ = Be32(b + 4);
      spare_ = Be32(b + 8);
      const uint32_t pages = Be32(b + 12);
      if (Refused()) return;
      Reply({kAck});
      group_ = GroupPages(pageSize_);
      if (group_ == 0 || spare_ != pageSize_ / 32 || pages % group_ != 0) return Done();  // the host gives up
      sum_ = 0;
      left_ = pages / group_;
      if (left_ == 0) return EndBlock();
      return Expect(Wait::kBlockGroup, kGroupPacketBytes);
    }
    case Wait::kBlockGroup:
      if (b[0] != kAck) return Unexpected("group without its ACK byte, found", b[0]);
      for (uint32_t g = 0; g < group_; ++g) {
        const uint8_t* page = b + 1 + g * (pageSize_ + spare_);
        sum_ ^= PageSum(page, pageSize_);
        if (plan_.record) command_.pageData.insert(command_.pageData.end(), page, page + pageSize_);
      }
      Reply({kPacketAccepted});
      if (--left_ == 0) return EndBlock();
      return;

    case Wait::kPagesArgs:
      command_.block = Be32(b);
      left_ = Be32(b + 4);
      pageSize_ = Be32(b + 8);
      spare_ = Be32(b + 12);
      if (Refused()) return;
      Reply({kAck});
      if (GroupPages(pageSize_) == 0 || left_ == 0) return Done();  // the host gives up, or has no page
      if (spare_ > pageSize_)                                       // not a NAND page: no buffer is grown for it
        return GiveUp("write pages: " + std::to_string(spare_) + " spare bytes to a page of " +
                      std::to_string(pageSize_));
      return Expect(Wait::kPage, kPageHeadBytes + pageSize_ + spare_);
    case Wait::kPage:
      if (b[4] != kAck) return Unexpected("page without its ACK byte, found", b[4]);
      if (plan_.record) command_.pages.push_back(Be32(b));
      Reply({kPacketAccepted, 0, 0});  // the page's sum, which the host does not examine
      return Expect(Wait::kPageAck, 1);
    case Wait::kPageAck:
      if (b[0] != kAck) return Unexpected("page answer not acknowledged, found", b[0]);
      if (--left_ == 0) return Done();
      return Expect(Wait::kPage, kPageHeadBytes + pageSize_ + spare_);
  }
}

std::vector<uint8_t> Ops(const std::vector<AgentCommand>& log) {
  std::vector<uint8_t> ops;
  for (const auto& c : log) ops.push_back(c.op);
  return ops;
}

}  // namespace nandtest
