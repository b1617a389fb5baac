// The bootloader and NFB writers: each describes its images to the agent in a
// header block taken from the images' own 56-byte image header, then streams
// the image bytes in 1024-byte packets with a 16-bit sum per packet.
#include "protocol/nand_images.h"

#include <algorithm>
#include <initializer_list>

#include "package/le_bytes.h"
#include "platform/clock.h"
#include "protocol/status_proc.h"
#include "protocol/da_wire.h"

namespace {

constexpr uint8_t kCmdBootloader = 0x55;
constexpr uint8_t kCmdPacketSize = 0x51;
constexpr uint8_t kCmdNfbStart = 0x56;
constexpr uint8_t kCmdQueryLayout = 0x52;
constexpr uint8_t kCmdSetLayout = 0x53;
constexpr uint8_t kCmdNfbImagesDone = 0xDE;
constexpr uint8_t kBootloaderTarget = 0x02;
constexpr uint8_t kNfbHeaderTag = 0x01;
// "Set Memory Block": the command 0xDD and its fixed arguments.
constexpr std::initializer_list<uint8_t> kSetMemoryBlock = {0xDD, 0xA5, 0xA5, 0xA5, 0x03, 0x03};
// Fixed fields of the bootloader header block.
constexpr uint8_t kHeaderBlockZero = 0x00;
constexpr uint32_t kHeaderBlockZeroWord = 0;
constexpr std::initializer_list<uint8_t> kHeaderBlockEnd = {0x00, 0x00};

constexpr uint32_t kPacketBytes = 1024;
constexpr uint32_t kBootloaderImageCount = 2;
constexpr uint32_t kAnnouncePauseMs = 1000;
constexpr uint32_t kBeforeFinalAckPauseMs = 5000;

// The image header and its sub-header chain.
constexpr uint32_t kImageHeaderBytes = 56;
constexpr uint32_t kSubHeaderScanLimit = 10;
constexpr uint16_t kBootloaderSubHeaderType = 0x0001;
constexpr uint16_t kNfbLayoutSubHeaderType = 0x020E;
constexpr uint32_t kBootloaderSubHeaderBytes = 8;   // words at 0 and 4
constexpr uint32_t kLayoutRecordBytes = 32;
constexpr uint32_t kNoEndOffset = 0xFFFFFFFF;
constexpr uint32_t kLayoutSetValue = 16;

// Answers of the two layout commands, which never leave the NFB writer: the
// failing item of the exchange (value i of the list answers 4 + i).
constexpr int32_t kLayoutCommandNotSent = 1;
constexpr int32_t kLayoutAnswerNotRead = 2;
constexpr int32_t kLayoutValueFailed = 4;
constexpr int32_t kLayoutByteFailed = 10;
constexpr int32_t kLayoutLastValueFailed = 11;
constexpr int32_t kSetLayoutAnswerNotRead = 12;
constexpr int32_t kSetLayoutCodeNotRead = 13;

// The fields of a 56-byte image header that the writers use (little-endian).
struct ImageHeader {
  uint16_t field24 = 0;
  uint32_t start = 0;    // 28
  uint32_t length = 0;   // 32
  uint32_t field36 = 0;
  uint32_t field40 = 0;
};

// An image is usable once its slot holds at least the image header.
bool HasImageHeader(const ImageSlot* image) {
  return image != nullptr && image->data != nullptr && image->length >= kImageHeaderBytes;
}

ImageHeader CopyImageHeader(const ImageSlot& image) {
  const uint8_t* h = image.data;
  ImageHeader header;
  header.field24 = pkg::LoadU16(h + 24);
  header.start = pkg::LoadU32(h + 28);
  header.length = pkg::LoadU32(h + 32);
  header.field36 = pkg::LoadU32(h + 36);
  header.field40 = pkg::LoadU32(h + 40);
  return header;
}

// Walks the sub-header chain from offset 0: at most 10 sub-headers, never
// past the image (each needs `neededBytes` in the image), and never twice the
// same one (a size of 0 ends the chain). Answers the offset of the first one
// of `type`, or false.
bool FindSubHeader(const ImageSlot& image, uint16_t type, uint32_t neededBytes, uint32_t* offset) {
  uint32_t at = 0;
  for (uint32_t i = 0; i < kSubHeaderScanLimit; ++i) {
    if (image.length < neededBytes || at > image.length - neededBytes) return false;
    const uint32_t sizeAndType = pkg::LoadU32(image.data + at + 4);
    if ((sizeAndType >> 16) == type) {
      *offset = at;
      return true;
    }
    const uint32_t size = sizeAndType & 0xFFFF;
    if (size == 0) return false;
    at += size;
  }
  return false;
}

enum class PacketOutcome { Accepted, Stopped, WriteFailed, ChecksumNotSent, LineGone };

// Sends one packet (optionally led by 0x5A) with its 16-bit sum and waits for
// the agent's verdict: 0x69 accepts, 0xA5 or 0x96 stops, other bytes are
// skipped.
PacketOutcome SendPacket(PortHandle handle, bool leadingAck, const uint8_t* data, uint32_t count) {
  if (leadingAck && !wire::SendU8(handle, kAck)) return PacketOutcome::WriteFailed;
  if (!wire::SendData(handle, data, count)) return PacketOutcome::WriteFailed;
  if (!wire::SendU16(handle, wire::Sum16(data, count))) return PacketOutcome::ChecksumNotSent;
  for (;;) {
    uint8_t answer = 0;
    if (!wire::WaitByte(handle, &answer)) return PacketOutcome::LineGone;
    if (answer == kPacketAccepted) return PacketOutcome::Accepted;
    if (answer == kStreamStopA5 || answer == kStreamStop96) return PacketOutcome::Stopped;
  }
}

// ---- bootloader -----------------------------------------------------------

// Every step of the announcement fails the writer the same way (4014).
bool AnnounceBootloaderImages(PortHandle handle) {
  if (!wire::SendBytes(handle, {kCmdBootloader, kBootloaderTarget})) return false;
  if (!wire::ExpectByte(handle, kAck)) return false;
  if (!wire::SendU8(handle, kCmdPacketSize)) return false;
  if (!wire::ExpectByte(handle, kAck)) return false;
  if (!wire::SendU32(handle, kPacketBytes)) return false;
  if (!wire::SendU8(handle, kBootloaderTarget)) return false;
  if (!wire::ExpectByte(handle, kAck)) return false;
  uint8_t answer = 0;
  if (!wire::ReadByte(handle, &answer)) return false;
  if (answer != kAck && answer != kPacketAccepted) return false;
  return wire::SendU32(handle, kBootloaderImageCount);
}

// One image's header block and its acknowledgement; any failure is 4014.
bool SendBootloaderHeaderBlock(PortHandle handle, const ImageHeader& h, uint32_t subHeaderWord) {
  const uint32_t end = h.field36 == kNoEndOffset ? h.start + h.length : h.start + h.field36;
  if (!wire::SendBytes(handle, {kAck, kBootloaderTarget})) return false;
  if (!wire::SendU16(handle, h.field24)) return false;
  if (!wire::SendU32(handle, h.start)) return false;
  if (!wire::SendU32(handle, end)) return false;
  if (!wire::SendU32(handle, subHeaderWord)) return false;
  if (!wire::SendU32(handle, h.field36)) return false;
  if (!wire::SendU8(handle, kHeaderBlockZero)) return false;
  if (!wire::SendU32(handle, h.field40)) return false;
  if (!wire::SendU32(handle, kHeaderBlockZeroWord)) return false;
  if (!wire::SendU32(handle, h.length)) return false;
  if (!wire::SendBytes(handle, kHeaderBlockEnd)) return false;
  return wire::ExpectByte(handle, kAck);
}

int32_t SendBootloaderPackets(PortHandle handle, const ImageSlot& image) {
  for (uint32_t sent = 0; sent < image.length; sent += kPacketBytes) {
    const uint32_t n = std::min(kPacketBytes, image.length - sent);
    switch (SendPacket(handle, true, image.data + sent, n)) {
      case PacketOutcome::Accepted: break;
      case PacketOutcome::ChecksumNotSent: return BOOTLOADER_CHECKSUM_NOT_SENT;
      case PacketOutcome::Stopped: return IMAGE_PACKET_STOPPED;
      case PacketOutcome::WriteFailed:
      case PacketOutcome::LineGone: return BOOTLOADER_FAILED;
    }
  }
  return 0;
}

// ---- NFB -----------------------------------------------------------------

// Words of the layout record R (the first 32 bytes of the 0x020E sub-header),
// by byte offset.
struct LayoutRecord {
  uint32_t word0 = 0;
  uint32_t word8 = 0;
  uint32_t word12 = 0;
  uint8_t id() const { return static_cast<uint8_t>(word0 >> 24); }
};

int32_t CheckOrSetLayout(PortHandle handle, const LayoutRecord& r) {
  uint32_t values[6] = {};
  uint8_t byteValue = 0;
  uint32_t lastValue = 0;
  const int32_t query = DaQueryNfbLayout(handle, values, &byteValue, &lastValue);
  if (query == 0) {
    if (lastValue != r.id()) return NFB_LAYOUT_ID_MISMATCH;
    if (values[1] != r.word8 || values[3] != r.word12) return NFB_LAYOUT_MISMATCH;
    return 0;
  }
  if (query != AGENT_NO_NFB_LAYOUT) return NFB_AGENT_FAILED;
  if (r.word8 == 0) return 0;  // nothing to set
  const uint32_t layout[5] = {r.word8, 0, r.word12, r.word12, kLayoutSetValue};
  return DaSetNfbLayout(handle, layout, 0, r.id()) == 0 ? 0 : NFB_FAILED;
}

int32_t SendNfbHeaderBlock(PortHandle handle, const ImageHeader& h) {
  if (!wire::SendU8(handle, kNfbHeaderTag)) return NFB_FAILED;
  if (!wire::SendU32(handle, h.start)) return NFB_FAILED;
  if (!wire::SendU32(handle, h.start + h.length - 1)) return NFB_FAILED;
  if (!wire::SendU32(handle, h.field36)) return NFB_FAILED;
  if (!wire::SendU32(handle, h.field24)) return NFB_FAILED;
  return wire::ExpectByte(handle, kAck) ? 0 : NFB_HEADER_REFUSED;
}

int32_t SendNfbPackets(PortHandle handle, const ImageSlot& image, uint32_t port) {
  for (uint32_t sent = 0; sent < image.length; sent += kPacketBytes) {
    const uint32_t n = std::min(kPacketBytes, image.length - sent);
    ConsoleLog(".");
    switch (SendPacket(handle, false, image.data + sent, n)) {
      case PacketOutcome::Accepted: break;
      case PacketOutcome::Stopped: return IMAGE_PACKET_STOPPED;
      case PacketOutcome::WriteFailed:
      case PacketOutcome::ChecksumNotSent:
      case PacketOutcome::LineGone: return NFB_FAILED;
    }
    const double percent = static_cast<double>(sent) * 100.0 / static_cast<double>(image.length);
    SendStatus(port, StatusProgress, static_cast<int32_t>(percent), "");
  }
  return 0;
}

}  // namespace

int32_t DaWriteBootloader(PortHandle handle, const ImageSlot* imageA, const ImageSlot* imageB,
                          uint32_t portNumber) {
  SendStatus(portNumber, StatusMessage, 0, "Start Write Bootloader");
  // Both images must carry their header; nothing goes to the agent otherwise.
  if (!HasImageHeader(imageA) || !HasImageHeader(imageB)) return BOOTLOADER_FAILED;
  const ImageSlot* images[2] = {imageA, imageB};
  ImageHeader headers[2];
  uint32_t subHeaderWords[2] = {};
  for (int i = 0; i < 2; ++i) {
    headers[i] = CopyImageHeader(*images[i]);
    uint32_t at = 0;
    if (!FindSubHeader(*images[i], kBootloaderSubHeaderType, kBootloaderSubHeaderBytes, &at))
      return BOOTLOADER_FAILED;
    subHeaderWords[i] = pkg::LoadU32(images[i]->data + at);
  }

  if (!AnnounceBootloaderImages(handle)) return BOOTLOADER_FAILED;
  platform::Pause(kAnnouncePauseMs);
  for (int i = 0; i < 2; ++i) {
    if (!SendBootloaderHeaderBlock(handle, headers[i], subHeaderWords[i])) return BOOTLOADER_FAILED;
  }
  if (!wire::ExpectByte(handle, kAck)) return BOOTLOADER_FAILED;
  if (!wire::ExpectByte(handle, kAck)) return BOOTLOADER_FAILED;

  for (const ImageSlot* image : images) {
    if (const int32_t r = SendBootloaderPackets(handle, *image); r != 0) return r;
  }
  platform::Pause(kBeforeFinalAckPauseMs);
  if (!wire::ExpectByte(handle, kAck)) return BOOTLOADER_FAILED;

  SendStatus(portNumber, StatusProgress, 100, "");
  SendStatus(portNumber, StatusMessage, 100, "Write Bootloader Complete");
  return 0;
}

int32_t DaWriteNfbImages(PortHandle handle, const ImageSlot* nfb1, const ImageSlot* nfb2, const ImageSlot* nfb3,
                         uint32_t portNumber) {
  SendStatus(portNumber, StatusMessage, 0, "Start Write NFB Image");
  // All three images must carry their header; nothing goes to the agent otherwise.
  if (!HasImageHeader(nfb1) || !HasImageHeader(nfb2) || !HasImageHeader(nfb3)) return NFB_FAILED;
  const ImageSlot* images[3] = {nfb1, nfb2, nfb3};
  ImageHeader headers[3];
  for (int i = 0; i < 3; ++i) headers[i] = CopyImageHeader(*images[i]);

  uint32_t at = 0;
  if (!FindSubHeader(*nfb1, kNfbLayoutSubHeaderType, kLayoutRecordBytes, &at)) return NFB_FAILED;
  LayoutRecord layout;
  layout.word0 = pkg::LoadU32(nfb1->data + at);
  layout.word8 = pkg::LoadU32(nfb1->data + at + 8);
  layout.word12 = pkg::LoadU32(nfb1->data + at + 12);

  uint8_t answer = 0;
  if (!wire::SendU8(handle, kCmdNfbStart)) return NFB_FAILED;
  if (!wire::ReadByte(handle, &answer)) return NFB_FAILED;
  if (answer != kAck) {
    uint32_t ignored = 0;  // the agent's code is read and dropped
    if (!wire::ReadU32(handle, &ignored)) return NFB_AGENT_FAILED;
  }

  SendStatus(portNumber, StatusMessage, 0, "Download MAUI");
  if (const int32_t r = CheckOrSetLayout(handle, layout); r != 0) return r;

  SendStatus(portNumber, StatusMessage, 0, "Set Memory Block");
  if (!wire::SendBytes(handle, kSetMemoryBlock)) return NFB_FAILED;
  for (const ImageHeader& h : headers) {
    if (const int32_t r = SendNfbHeaderBlock(handle, h); r != 0) return r;
  }
  if (!wire::SendU8(handle, kCmdNfbImagesDone)) return NFB_FAILED;
  if (!wire::WaitForByte(handle, kAck)) return NFB_FAILED;
  if (!wire::SendU32(handle, kPacketBytes)) return NFB_FAILED;
  if (!wire::WaitForByte(handle, kAck)) return NFB_FAILED;

  SendStatus(portNumber, StatusMessage, 0, "Send ROM Image");
  for (const ImageSlot* image : images) {
    if (const int32_t r = SendNfbPackets(handle, *image, portNumber); r != 0) return r;
  }
  if (!wire::WaitForByte(handle, kAck)) return NFB_FAILED;
  for (const ImageSlot* image : images) {
    if (!wire::SendU16(handle, wire::Sum16(image->data, image->length))) return NFB_FAILED;
    if (!wire::WaitForByte(handle, kAck)) return NFB_FAILED;
  }
  if (!wire::WaitForByte(handle, kAck)) return NFB_FAILED;

  SendStatus(portNumber, StatusProgress, 100, "");
  SendStatus(portNumber, StatusMessage, 100, "Write NFB Image Complete");
  return 0;
}

int32_t DaQueryNfbLayout(PortHandle handle, uint32_t values[6], uint8_t* byteValue, uint32_t* lastValue) {
  if (!wire::SendU8(handle, kCmdQueryLayout)) return kLayoutCommandNotSent;
  uint8_t answer = 0;
  if (!wire::ReadByte(handle, &answer)) return kLayoutAnswerNotRead;
  if (answer != kAck) {
    uint32_t code = 0;
    if (!wire::ReadU32(handle, &code)) return NFB_AGENT_FAILED;
    // A refusal never reads as success: the outputs were not filled.
    return code != 0 ? static_cast<int32_t>(code) : NFB_AGENT_FAILED;
  }
  for (int i = 0; i < 6; ++i) {
    if (!wire::ReadU32(handle, &values[i])) return kLayoutValueFailed + i;
  }
  if (!wire::ReadByte(handle, byteValue)) return kLayoutByteFailed;
  if (!wire::ReadU32(handle, lastValue)) return kLayoutLastValueFailed;
  return 0;
}

int32_t DaSetNfbLayout(PortHandle handle, const uint32_t values[5], uint8_t byteValue, uint32_t lastValue) {
  if (!wire::SendU8(handle, kCmdSetLayout)) return kLayoutCommandNotSent;
  for (int i = 0; i < 5; ++i) {
    if (!wire::SendU32(handle, values[i])) return kLayoutValueFailed + i;
  }
  if (!wire::SendU8(handle, byteValue)) return kLayoutByteFailed;
  if (!wire::SendU32(handle, lastValue)) return kLayoutLastValueFailed;
  uint8_t answer = 0;
  if (!wire::ReadByte(handle, &answer)) return kSetLayoutAnswerNotRead;
  if (answer != kAck) {
    uint32_t ignored = 0;
    if (!wire::ReadU32(handle, &ignored)) return kSetLayoutCodeNotRead;
  }
  return 0;
}
