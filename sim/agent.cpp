/*
 * Plays the phone's side of the conversation: Run answers the fixed connection exchange, then
 * reads one command byte at a time and leaves the rest of that command to a handler. A handler
 * must consume and answer exactly the bytes the host expects, since nothing marks where a command
 * ends. NFB images take two commands in order: TakeMemoryBlock fills nfbPending_ from the headers,
 * then TakeNfbImages streams data into those entries. Wrong checksums are noted in the report and
 * the exchange goes on, while impossible counts and sizes throw DeviceAbort.
 */
#include "sim/agent.h"

#include <algorithm>

namespace zkmsim {

// The layout starts as the preset one, so a query can be answered before the host has set any. The
// I/O, faults and report are held by reference and must outlive the agent.
Agent::Agent(PhoneIo& io, const DeviceSettings& settings, PhoneFaults& faults, SessionReport& report)
    : io_(io), faults_(faults), report_(report), layout_(settings.presetLayout), settings_(settings) {}

void Agent::Run() {
  io_.Enter(kStageDaConnect);
  AnnounceAgent();
  TakeSettings();
  TakeTable(kTable1Record, settings_.stopTable1After);
  io_.SendU8(kAck);  // NAND flash detected
  TakeTable(kTable2Record, 0);
  SendFlashReport();
  io_.SendU8(kAck);  // flash scanned
  io_.SendU8(kAck);  // ready for commands
  io_.SendU32(0);    // download status
  io_.SendU32(0);    // boot style
  io_.SendU8(0);     // SOC check passed
  for (;;) {
    const uint8_t command = io_.RecvCommand();
    switch (command) {
      case kCmdBootloader:
        // The stage is entered before the handler runs because the shared size checks put
        // io_.Stage() into their error text.
        io_.Enter(kStageBootloader);
        WriteBootloader();
        break;
      case kCmdNfbStart:
        io_.Enter(kStageNfb);
        io_.SendU8(kAck);
        break;
      case kCmdQueryLayout:
        io_.Enter(kStageNfb);
        QueryLayout();
        break;
      case kCmdSetLayout:
        io_.Enter(kStageNfb);
        SetLayout();
        break;
      case kCmdSetMemoryBlock:
        io_.Enter(kStageNfb);
        TakeMemoryBlock();
        break;
      case kCmdNfbSendImages:
        io_.Enter(kStageNfb);
        TakeNfbImages();
        break;
      case kCmdEraseRange:
        io_.Enter(kStageErase);
        Erase();
        break;
      case kCmdWriteBlock:
        io_.Enter(kStageWriteBlock);
        WriteBlock();
        break;
      case kCmdWritePages:
        io_.Enter(kStageWritePages);
        WritePages();
        break;
      // The loop's one normal return; other ways out are exceptions, which leave completed unset
      // here.
      case kCmdWatchdog:
        io_.Enter(kStageWatchdog);
        io_.RecvU16();  // the watchdog period
        io_.SendU8(kAck);
        report_.completed = true;
        return;  // the phone resets
      default:
        io_.Enter(kStageDaConnect);
        throw DeviceAbort{"agent: unknown command " + HexValue(command)};
    }
  }
}

void Agent::AnnounceAgent() {
  io_.SendU8(kDaReady);
  const uint8_t* version = faults_.WrongVersion() ? kDaWrongVersion : kDaVersion;
  io_.Send(Bytes(version, version + 2));
  io_.SendU8(faults_.WrongChip() ? kWrongChipType : kChipType);
}

void Agent::TakeSettings() {
  io_.Expect(0xA5, "settings start");
  io_.Expect(0xFF, "Boot ROM version");
  io_.Expect(0x80, "bootloader version");
  io_.Expect(0x00, "chip select 1");
  io_.Expect(0x08, "chip select 2");
  io_.Expect(0x00, "chip select 3");
  io_.ExpectU32(kNfiAccCon, "NFI_ACCCON setting");
  io_.Expect(0x02, "clock setting");
}

// Counting starts at 1, so a stopAfter of 0 never matches and the whole table is read. With
// stopAfter 3 and ten records, the first two are answered 0x69, the third 0x5A, and the other
// seven are not awaited.
void Agent::TakeTable(uint32_t recordSize, uint32_t stopAfter) {
  const uint32_t records = io_.RecvU32();
  if (records > kMaxTableRecords) throw DeviceAbort{"agent: device table of " + std::to_string(records) + " records"};
  io_.SendU8(kAck);
  for (uint32_t i = 1; i <= records; ++i) {
    io_.Recv(recordSize);
    if (i == stopAfter) {
      io_.SendU8(kAck);  // enough records
      return;
    }
    io_.SendU8(kPacketOk);
  }
}

// 125 bytes describing the flash and memories, item by item.
void Agent::SendFlashReport() {
  // The sections must add up to the fixed size, as the host gets no length: 28 bytes for NOR, 19
  // for NAND, 16 for the second NAND, 8 and 12 for the RAMs, 42 for the chip, 125 in all.
  auto u8 = [&](uint8_t v) { io_.SendU8(v); };
  auto u16 = [&](uint16_t v) { io_.SendU16(v); };
  auto u32 = [&](uint32_t v) { io_.SendU32(v); };
  // NOR part: none.
  u32(0);
  io_.Send({0x00, 0x00});
  u16(0);
  u32(0);
  u16(0);
  u16(0);
  u16(0);
  u16(0);
  u32(0);
  u32(0);
  // NAND: result, id, page size, size, and the like.
  u32(0);
  u8(0xEC);
  u16(0x2048);
  u32(128u << 20);
  u16(2048);
  u16(64);
  u16(64);
  u16(1024);
  // Second NAND: none.
  for (int i = 0; i < 7; ++i) u16(0);
  io_.Send({0x00, 0x00});
  // Internal RAM.
  u32(0);
  u32(0x00020000);
  // External RAM.
  u32(0);
  io_.Send({0x00, 0x00, 0x00, 0x00});
  u32(16u << 20);
  // Chip identification, 42 bytes.
  Bytes id(42, 0);
  const char kId[] = "ZKM410-SIM";
  // Leaves out the terminating null: ten characters are copied and the other 32 bytes stay zero.
  std::copy(kId, kId + sizeof kId - 1, id.begin());
  io_.Send(id);
}

// ---- Bootloader -------------------------------------------------------

void Agent::WriteBootloader() {
  io_.Expect(kBootloaderSub, "bootloader sub-command");
  io_.SendU8(kAck);
  io_.Expect(kCmdPacketSize, "bootloader start");
  io_.SendU8(kAck);
  const uint32_t packet = TakePacketSize();
  io_.Expect(kBootloaderSub, "bootloader packet mode");
  io_.SendU8(kAck);
  io_.SendU8(kAck);
  const uint32_t count = io_.RecvU32();
  // Checked before the vector is sized, so a garbled count cannot cause a huge allocation.
  if (count > kMaxImages) throw DeviceAbort{"bootloader: " + std::to_string(count) + " images"};
  std::vector<StreamedImage> images(count);
  // All headers come before any data, so every length is known when the packets start. The length
  // is a header field of its own here, not worked out from the addresses as for NFB images.
  for (auto& image : images) {
    io_.Expect(kAck, "bootloader header start");
    io_.Expect(kBootloaderSub, "bootloader header type");
    io_.RecvU16();
    image.startAddress = io_.RecvU32();
    image.endAddress = io_.RecvU32();
    io_.RecvU32();  // boot header word
    io_.RecvU32();
    io_.Expect(0x00, "bootloader header pad");
    io_.RecvU32();
    io_.ExpectU32(0, "bootloader header zero word");
    image.length = TakeImageLength(io_.RecvU32());
    io_.Expect(0x00, "bootloader header end 1");
    io_.Expect(0x00, "bootloader header end 2");
    io_.SendU8(kAck);
  }
  io_.SendU8(kAck);
  io_.SendU8(kAck);
  for (size_t i = 0; i < images.size(); ++i) {
    auto& image = images[i];
    for (uint32_t done = 0; done < image.length;) {
      // The last packet may be short: 10000 bytes in packets of 4096 arrive as 4096, 4096 and
      // 1808. An image of length 0 gets no packet at all.
      const uint32_t n = std::min(packet, image.length - done);
      io_.Expect(kAck, "bootloader packet start");
      const Bytes data = io_.Recv(n);
      const uint16_t sum = io_.RecvU16();
      // A bad sum is only recorded; the data is kept and the packet accepted, which keeps both
      // sides in step.
      if (sum != Sum16(data.data(), n))
        report_.Problem("bootloader: packet checksum of image " + std::to_string(i + 1) + " at " +
                        std::to_string(done) + " is wrong");
      image.data.insert(image.data.end(), data.begin(), data.end());
      AcceptStreamPacket();
      done += n;
    }
  }
  io_.SendU8(kAck);
  report_.nand.bootloaders = std::move(images);
}

uint32_t Agent::TakePacketSize() {
  const uint32_t packet = io_.RecvU32();
  // Zero must be refused: the packet loops advance by at most this size and would never end.
  if (packet == 0 || packet > kMaxPacketBytes)
    throw DeviceAbort{io_.Stage() + ": packet size " + std::to_string(packet)};
  return packet;
}

uint32_t Agent::TakeImageLength(uint32_t length) {
  if (length > kMaxImageBytes) throw DeviceAbort{io_.Stage() + ": image of " + std::to_string(length) + " bytes"};
  return length;
}

// Bootloader and NFB packets are never sent twice; the asked-again fault
// shows there as a stray byte before the acceptance.
void Agent::AcceptStreamPacket() {
  if (faults_.AskAgain()) io_.SendU8(kStrayByte);
  io_.SendU8(kPacketOk);
}

// ---- NFB images -------------------------------------------------------

void Agent::QueryLayout() {
  // A refusal is the refuse byte followed by a code, and no layout values follow it.
  if (!layout_.known) {
    io_.SendU8(kRefuse);
    io_.SendU32(kCodeNoLayout);
    return;
  }
  io_.SendU8(kAck);
  io_.SendU32(1);  // a layout is present
  for (uint32_t v : layout_.values) io_.SendU32(v);
  io_.SendU8(layout_.flag);
  io_.SendU32(layout_.last);
}

void Agent::SetLayout() {
  // Filled in a local first, so a receive that throws midway leaves the previous layout whole.
  NfbLayout layout;
  for (uint32_t& v : layout.values) v = io_.RecvU32();
  layout.flag = io_.RecvU8();
  layout.last = io_.RecvU32();
  layout.known = true;
  layout_ = layout;
  io_.SendU8(kAck);
}

void Agent::TakeMemoryBlock() {
  io_.Expect(kMemoryBlockTag, "memory block tag 1");
  io_.Expect(kMemoryBlockTag, "memory block tag 2");
  io_.Expect(kMemoryBlockTag, "memory block tag 3");
  io_.RecvU8();
  const uint8_t count = io_.RecvU8();
  if (count > kMaxImages) throw DeviceAbort{"nfb: " + std::to_string(count) + " images"};
  // Replaces any list left by an earlier memory block command that was never followed by its
  // images.
  nfbPending_.assign(count, StreamedImage{});
  for (auto& image : nfbPending_) {
    io_.Expect(kNfbHeaderTag, "NFB header tag");
    image.startAddress = io_.RecvU32();
    image.endAddress = io_.RecvU32();
    io_.RecvU32();
    io_.RecvU32();
    // The end address is inclusive: 0x1000 to 0x17FF gives 0x800 bytes. The subtraction is
    // unsigned, so an end two below the start wraps to 0xFFFFFFFF and fails the length limit.
    image.length = TakeImageLength(image.endAddress - image.startAddress + 1);
    io_.SendU8(kAck);
  }
}

void Agent::TakeNfbImages() {
  io_.SendU8(kAck);
  const uint32_t packet = TakePacketSize();
  io_.SendU8(kAck);
  // Without a preceding memory block command the list is empty, both loops are skipped and only
  // the acknowledgements go out.
  for (size_t i = 0; i < nfbPending_.size(); ++i) {
    auto& image = nfbPending_[i];
    for (uint32_t done = 0; done < image.length;) {
      const uint32_t n = std::min(packet, image.length - done);
      // Unlike bootloader packets, these have no start byte; the data begins at once.
      const Bytes data = io_.Recv(n);
      if (io_.RecvU16() != Sum16(data.data(), n))
        report_.Problem("nfb: packet checksum of image " + std::to_string(i + 1) + " at " + std::to_string(done) +
                        " is wrong");
      image.data.insert(image.data.end(), data.begin(), data.end());
      AcceptStreamPacket();
      done += n;
    }
  }
  io_.SendU8(kAck);
  // A second check once all images are in: one sum over each whole image, in header order, on top
  // of the packet sums.
  for (size_t i = 0; i < nfbPending_.size(); ++i) {
    const auto& image = nfbPending_[i];
    if (io_.RecvU16() != Sum16(image.data.data(), image.data.size()))
      report_.Problem("nfb: checksum of image " + std::to_string(i + 1) + " is wrong");
    io_.SendU8(kAck);
  }
  io_.SendU8(kAck);
  report_.nand.nfbImages = std::move(nfbPending_);
  // A moved-from vector has no guaranteed content; clearing it makes sure a repeated send command
  // finds no old images.
  nfbPending_.clear();
}

}  // namespace zkmsim
