// libFuzzer target: WriteFsImage over an arbitrary image, twice in one download, against an
// in-process agent on a pty that answers every block command well (and
// refuses a few blocks, so that the reserve paths run too). Whatever the
// image, the writer must not read outside it. An exchange the agent cannot
// follow is reported on stderr; the agent then hangs up (so the writer's
// waits end) and the next input gets a fresh line.
//   fuzz_fs_writer fuzz/nand/corpus -max_len=120000 -max_total_time=60
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nand/fs_writer.h"
#include "platform/clock.h"
#include "platform/pty.h"
#include "platform/serial.h"
#include "transport/port.h"

namespace {

constexpr uint32_t kPortNumber = 41;
int g_agentFd = -1;

bool ReadAll(uint8_t* out, size_t n) {
  while (n > 0) {
    const ssize_t k = ::read(g_agentFd, out, n);
    if (k <= 0) return false;
    out += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}
void WriteAll(std::initializer_list<uint8_t> bytes) {
  const std::vector<uint8_t> b(bytes);
  size_t done = 0;
  while (done < b.size()) {
    const ssize_t k = ::write(g_agentFd, b.data() + done, b.size() - done);
    if (k <= 0) std::abort();
    done += static_cast<size_t>(k);
  }
}
uint32_t Be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
uint32_t GroupPages(uint32_t pageSize) { return pageSize == 512 ? 32 : pageSize == 2048 ? 8 : 0; }
bool Refuse(uint32_t block) {
  if (block % 5 != 3) return false;
  WriteAll({0x00, 0, 0, 0x0B, 0xE4});  // 3044
  return true;
}

// Follows the host exactly; any byte it cannot follow is a fault of the host.
void Agent() {
  std::vector<uint8_t> buf;
  for (;;) {
    uint8_t op;
    if (!ReadAll(&op, 1)) return;
    if (op == 0xD4) {
      uint8_t a[11];
      ReadAll(a, 11);
      WriteAll({0x5A, 0x5A, 0, 0, 0, 0, 0x00});
      ReadAll(&op, 1);
      WriteAll({0x5A});
    } else if (op == 0xBD) {
      uint8_t a[16];
      ReadAll(a, 16);
      const uint32_t pageSize = Be32(a + 4), spare = Be32(a + 8), pages = Be32(a + 12);
      if (Refuse(Be32(a))) continue;
      WriteAll({0x5A});
      const uint32_t group = GroupPages(pageSize);
      if (group == 0 || spare != pageSize / 32 || pages % group != 0) continue;  // the host gives up here
      uint16_t sum = 0;
      buf.resize(1 + 16896);
      for (uint32_t p = 0; p < pages; p += group) {
        ReadAll(buf.data(), buf.size());
        if (buf[0] != 0x5A) return;
        for (uint32_t g = 0; g < group; ++g) {
          const uint8_t* d = buf.data() + 1 + g * (pageSize + spare);
          for (uint32_t k = 0; k < pageSize; k += 2) sum ^= static_cast<uint16_t>(d[k] | (d[k + 1] << 8));
        }
        WriteAll({0x69});
      }
      WriteAll({static_cast<uint8_t>(sum >> 8), static_cast<uint8_t>(sum)});
    } else if (op == 0xC0) {
      uint8_t a[20];
      ReadAll(a, 20);
      const uint32_t count = Be32(a + 4), pageSize = Be32(a + 8), spare = Be32(a + 12);
      if (Refuse(Be32(a))) continue;
      WriteAll({0x5A});
      if (GroupPages(pageSize) == 0) continue;
      buf.resize(4 + 1 + pageSize + spare);
      for (uint32_t i = 0; i < count; ++i) {
        ReadAll(buf.data(), buf.size());
        if (buf[4] != 0x5A) return;
        WriteAll({0x69, 0, 0});
        ReadAll(&op, 1);
        if (op != 0x5A) return;
      }
    } else {
      std::fprintf(stderr, "agent: unexpected byte 0x%02X; hanging up\n", op);
      return;
    }
  }
}

// One line to the agent: a pty published where serial mode opens COM41.
struct Line {
  platform::Pty pty;
  std::string dir;
  PortHandle handle = kNoPort;
  std::thread agent;
  std::atomic<bool> agentDone{false};

  void Open() {
    if (!platform::OpenPty(pty)) std::abort();
    if (dir.empty()) {
      char tmpl[] = "/tmp/zkm-fuzz-XXXXXX";
      if (mkdtemp(tmpl) == nullptr) std::abort();
      dir = tmpl;
      SetTransportMode(kSerialMode);
      platform::SetSerialDevicePattern((dir + "/ttyCOM%u").c_str());
    }
    const std::string link = dir + "/ttyCOM" + std::to_string(kPortNumber);
    ::unlink(link.c_str());
    if (symlink(pty.slavePath.c_str(), link.c_str()) != 0) std::abort();
    if (PortOpen(&handle, 19200, kPortNumber) != PORT_OK || PortSetTimeouts(handle, 5000, 5000) != PORT_OK)
      std::abort();
    g_agentFd = pty.master;
    agentDone = false;
    agent = std::thread([this] {
      Agent();
      agentDone = true;
      platform::ClosePty(pty);  // the writer's next read fails at once
    });
  }
  // After an exchange the agent could not follow: a fresh line.
  void Renew() {
    PortClose(&handle);
    if (agent.joinable()) agent.join();
    Open();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Line* line = [] {
    auto* l = new Line;
    l->Open();
    return l;
  }();
  if (line->agentDone) line->Renew();
  const PortHandle handle = line->handle;
  platform::SetPauseScale(0);
  // A private copy, exactly the input's size, so the sanitizer sees any read past it.
  std::vector<uint8_t> image(data, data + size);
  const uint8_t* p = image.empty() ? nullptr : image.data();
  const uint32_t n = static_cast<uint32_t>(image.size());
  // Twice in one download: a written image lists its own reserve, so the
  // second call continues the first.
  FsDownloadState download;
  if (WriteFsImage(p, n, handle, kPortNumber, download) == 0 && !line->agentDone)
    WriteFsImage(p, n, handle, kPortNumber, download);
  return 0;
}
