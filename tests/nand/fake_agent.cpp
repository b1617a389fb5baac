#include "fake_agent.h"

namespace nandtest {
namespace {
constexpr int kIdlePollMs = 50;
constexpr uint32_t kPacket = 16896;

uint32_t Be32(const zkmtest::Bytes& b, size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}
uint32_t GroupPages(uint32_t pageSize) { return pageSize == 512 ? 32 : pageSize == 2048 ? 8 : 0; }
}  // namespace

void FakeAgent::Start() {
  stop_ = false;
  log_.clear();
  thread_ = std::thread([this] { Serve(); });
}

const std::vector<AgentCommand>& FakeAgent::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  return log_;
}

void FakeAgent::Serve() {
  while (!confused_) {
    zkmtest::Bytes op = line_.Read(1, kIdlePollMs);
    if (op.empty()) {
      if (stop_) return;
      continue;
    }
    switch (op[0]) {
      case 0xD4: Erase(); break;
      case 0xBD: WriteBlock(); break;
      case 0xC0: WritePages(); break;
      default: confused_ = true; break;
    }
  }
}

bool FakeAgent::Refused(AgentCommand& c) {
  auto it = refuse.find(c.block);
  if (it == refuse.end() || it->second == 0) return false;
  --it->second;
  c.refused = true;
  line_.Write({0x00});
  line_.WriteU32(3044);
  log_.push_back(c);
  return true;
}

void FakeAgent::Erase() {
  zkmtest::Bytes a = line_.Read(11);
  if (a.size() != 11) {
    confused_ = true;
    return;
  }
  AgentCommand c;
  c.op = 0xD4;
  c.start = Be32(a, 3);
  c.length = Be32(a, 7);
  log_.push_back(c);
  line_.Write({0x5A, 0x5A, 0, 0, 0, 0, 0x00});  // status 0 and its byte
  if (line_.ReadU8() != 0x5A) confused_ = true;
  line_.Write({0x5A});
}

void FakeAgent::WriteBlock() {
  zkmtest::Bytes a = line_.Read(16);
  if (a.size() != 16) {
    confused_ = true;
    return;
  }
  AgentCommand c;
  c.op = 0xBD;
  c.block = Be32(a, 0);
  const uint32_t pageSize = Be32(a, 4), spareSize = Be32(a, 8), pages = Be32(a, 12);
  if (Refused(c)) return;
  line_.Write({0x5A});
  const uint32_t group = GroupPages(pageSize);
  if (group == 0 || spareSize != pageSize / 32) {  // the host gives up after the answer
    log_.push_back(c);
    return;
  }
  uint16_t sum = 0;
  for (uint32_t p = 0; p < pages; p += group) {
    zkmtest::Bytes packet = line_.Read(1 + kPacket);
    if (packet.size() != 1 + kPacket || packet[0] != 0x5A) {
      confused_ = true;
      return;
    }
    for (uint32_t i = 0; i < group; ++i) {
      const uint8_t* data = packet.data() + 1 + size_t{i} * (pageSize + spareSize);
      c.pageData.insert(c.pageData.end(), data, data + pageSize);
      for (uint32_t k = 0; k + 1 < pageSize; k += 2) sum ^= static_cast<uint16_t>(data[k] | (data[k + 1] << 8));
    }
    line_.Write({0x69});
  }
  line_.WriteU16(wrongChecksum ? static_cast<uint16_t>(sum ^ 1) : sum);
  log_.push_back(c);
}

void FakeAgent::WritePages() {
  zkmtest::Bytes a = line_.Read(20);
  if (a.size() != 20) {
    confused_ = true;
    return;
  }
  AgentCommand c;
  c.op = 0xC0;
  c.block = Be32(a, 0);
  const uint32_t count = Be32(a, 4), pageSize = Be32(a, 8), spareSize = Be32(a, 12);
  if (Refused(c)) return;
  line_.Write({0x5A});
  if (GroupPages(pageSize) != 0) {
    for (uint32_t i = 0; i < count; ++i) {
      c.pages.push_back(line_.ReadU32());
      zkmtest::Bytes packet = line_.Read(1 + pageSize + spareSize);
      if (packet.size() != 1 + pageSize + spareSize || packet[0] != 0x5A) {
        confused_ = true;
        return;
      }
      line_.Write({0x69});
      line_.WriteU16(0);
      if (line_.ReadU8() != 0x5A) confused_ = true;
    }
  }
  log_.push_back(c);
}

std::vector<uint8_t> Ops(const std::vector<AgentCommand>& log) {
  std::vector<uint8_t> ops;
  for (const auto& c : log) ops.push_back(c.op);
  return ops;
}

}  // namespace nandtest
