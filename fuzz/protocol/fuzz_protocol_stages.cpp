// libFuzzer target: the protocol stages against whatever the phone sends.
//
// The input's first byte picks a stage; the rest is the phone's side of the
// line, byte for byte, on the in-memory line: every byte is there when the
// stage starts, so no read ever waits and a run depends on the input alone.
// What the library writes is dropped. When the input is used up the library's
// next read fails as on a dropped line, so every stage must end with a result
// code: a hang (libFuzzer's -timeout) or a crash is a fault of the library.
//
//   fuzz_protocol_stages fuzz/protocol/corpus -timeout=10 -max_total_time=60
#include "fuzz/protocol/protocol_stages.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/image_slot.h"
#include "platform/clock.h"
#include "protocol/block_commands.h"
#include "protocol/brom.h"
#include "protocol/da_connect.h"
#include "download/download.h"
#include "protocol/nand_images.h"
#include "transport/memory_line.h"
#include "transport/port.h"

namespace {

constexpr uint32_t kPortNumber = 41;

// Small stand-ins for the Download Agent payload: the stages only send them.
struct Images {
  std::vector<uint8_t> da1, da2, table1, table2, boot1, boot2, nfb1, nfb2, nfb3, nor1, nor2;
  ImageSlot da1Slot, da2Slot, table1Slot, table2Slot, boot1Slot, boot2Slot, nfb1Slot, nfb2Slot, nfb3Slot;
  ImageSlot norSlots[2];
  std::vector<uint8_t> pageData, spare;
};

void PutLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutLe16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}
// An image that starts with its 56-byte image header, whose first sub-header
// (the header itself) has the given type.
std::vector<uint8_t> HeaderedImage(size_t length, uint16_t subHeaderType, uint8_t seed) {
  std::vector<uint8_t> b = Pattern(length, seed);
  std::memset(b.data(), 0, 56);
  PutLe32(b, 0, 0x01000000u);                            // NFB layout byte in the top bits
  PutLe32(b, 4, (uint32_t(subHeaderType) << 16) | 56u);  // size 56, type
  PutLe32(b, 8, 0x40);                                   // NFB layout words
  PutLe32(b, 12, 0x800);
  PutLe16(b, 24, 0x1234);
  PutLe32(b, 28, 0x100000);                       // start address
  PutLe32(b, 32, static_cast<uint32_t>(length));  // image length
  PutLe32(b, 36, 0xFFFFFFFFu);
  PutLe32(b, 40, 7);
  return b;
}
ImageSlot SlotOf(const std::vector<uint8_t>& b, uint32_t address = 0) {
  return ImageSlot{b.data(), static_cast<uint32_t>(b.size()), address};
}

const Images& TheImages() {
  static const Images images = [] {
    Images m;
    m.da1 = Pattern(64, 1);
    m.da2 = Pattern(2 * 1024 + 100, 2);  // three chunks
    m.table1 = Pattern(36 * 4, 3);
    m.table2 = Pattern(52 * 3, 4);
    m.boot1 = HeaderedImage(56 + 1100, 0x0001, 5);
    m.boot2 = HeaderedImage(56 + 200, 0x0001, 6);
    m.nfb1 = HeaderedImage(56 + 1500, 0x020E, 7);
    m.nfb2 = HeaderedImage(56 + 10, 0x020E, 8);
    m.nfb3 = HeaderedImage(56, 0x020E, 9);
    m.nor1 = Pattern(4096 + 300, 10);
    m.nor2 = Pattern(0, 11);
    m.da1Slot = SlotOf(m.da1, 0x40005000);
    m.da2Slot = SlotOf(m.da2, 0x20000);
    m.table1Slot = SlotOf(m.table1);
    m.table2Slot = SlotOf(m.table2);
    m.boot1Slot = SlotOf(m.boot1);
    m.boot2Slot = SlotOf(m.boot2);
    m.nfb1Slot = SlotOf(m.nfb1);
    m.nfb2Slot = SlotOf(m.nfb2);
    m.nfb3Slot = SlotOf(m.nfb3);
    m.norSlots[0] = SlotOf(m.nor1, 0x08000300);
    m.norSlots[1] = SlotOf(m.nor2, 0x00010000);
    m.pageData = Pattern(64 * 2048, 12);
    m.spare = Pattern(64 * 64, 13);
    return m;
  }();
  return images;
}

void Setup() {
  platform::SetPauseScale(0);
  SetTransportMode(kBridgeMode);
}

int32_t RunStage(uint8_t selector, PortHandle h) {
  const Images& m = TheImages();
  switch (selector % kStageCount) {
    case 0:
      return BromStage(h, &m.da1Slot, &m.da2Slot, 1, 1, kPortNumber);
    case 1:
      return BromStage(h, &m.da1Slot, &m.da2Slot, 0, 1, kPortNumber);  // data read back
    case 2:
      return DaConnect(h, &m.table1Slot, &m.table2Slot, 1, kPortNumber);
    case 3:
      return DaWriteBootloader(h, &m.boot1Slot, &m.boot2Slot, kPortNumber);
    case 4:
      return DaWriteNfbImages(h, &m.nfb1Slot, &m.nfb2Slot, &m.nfb3Slot, kPortNumber);
    case 5: {  // the FS writer's commands, as it uses them on 512-byte pages
      const uint32_t pages[3] = {0, 5, 31};
      int32_t r = DaEraseRange(h, 1, 1, 0, 10 * 16384, 3 * 16384);
      if (r == 0) r = DaWriteBlock(h, 7, 512, 16, 32, m.pageData.data(), m.spare.data(), 0x1234);
      if (r == 0 || r == 3044) r = DaWritePages(h, 8, 3, pages, 512, 16, 32, m.pageData.data(), m.spare.data(), 0);
      return r;
    }
    case 6: {  // 2048-byte pages, then an empty page list
      int32_t r = DaWriteBlock(h, 9, 2048, 64, 64, m.pageData.data(), m.spare.data(), 0xBEEF);
      if (r == 0 || r == 3044) r = DaWritePages(h, 10, 0, nullptr, 2048, 64, 64, m.pageData.data(), m.spare.data(), 0);
      return r;
    }
    case 7:  // the whole NAND sequence without FS images
      return RunDownload(h, &m.table1Slot, &m.table2Slot, &m.boot1Slot, &m.boot2Slot, &m.nfb1Slot, &m.nfb2Slot,
                         &m.nfb3Slot, nullptr, 0, 1, 1, kPortNumber);
    default:  // the NOR path
      return RunDownload(h, &m.table1Slot, &m.table2Slot, nullptr, nullptr, nullptr, nullptr, nullptr, m.norSlots, 2, 1,
                         0, kPortNumber);
  }
}

}  // namespace

int32_t RunProtocolStage(const uint8_t* data, size_t size) {
  static const bool ready = (Setup(), true);
  (void)ready;
  if (size == 0) return kNoStage;
  // A line with a responder that says nothing: the phone's bytes are all
  // there is, and a read past them fails at once.
  memline::Attach(
      kPortNumber, [](const uint8_t*, size_t) {}, false);
  memline::Send(kPortNumber, data + 1, size - 1);
  PortHandle h = kNoPort;
  if (PortOpen(&h, 19200, kPortNumber) != PORT_OK) std::abort();
  // The Boot ROM stage sets these itself; the others run after it.
  if (data[0] % kStageCount >= 2) PortSetTimeouts(h, 5000, 5000);
  const int32_t result = RunStage(data[0], h);
  PortClose(&h);
  memline::Detach(kPortNumber);  // everything this run allocated is freed in it
  return result;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int32_t result = RunProtocolStage(data, size);
  // ZKM_FUZZ_SHOW=1 names each run's stage and result (to check the seeds).
  static const bool show = std::getenv("ZKM_FUZZ_SHOW") != nullptr;
  if (show && size != 0) std::fprintf(stderr, "stage %u: result %d\n", data[0] % kStageCount, result);
  return 0;
}
