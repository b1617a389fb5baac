// The download after the Boot ROM stage: connect to the agent, write the
// firmware (NAND path: bootloader, NFB and FS images; NOR path: memory map and
// packet stream), then switch the phone's watchdog on.
#include "protocol/download.h"

#include <algorithm>

#include "nand/fs_writer.h"
#include "protocol/da_connect.h"
#include "protocol/da_wire.h"
#include "protocol/nand_images.h"

namespace {

constexpr int32_t kMemoryMapFailed = 4007;
constexpr int32_t kNorFailed = 4008;
constexpr int32_t kNorChecksumRefused = 4009;
constexpr int32_t kWatchdogFailed = 4012;

constexpr uint8_t kAck = 0x5A;
constexpr uint8_t kPacketAccepted = 0x69;
constexpr uint8_t kCmdMemoryMap = 0xD3;
constexpr uint8_t kMemoryMapTag = 0xA5;
constexpr uint8_t kCmdNorDownload = 0xD5;
constexpr uint8_t kCmdWatchdog = 0xDB;

// Keeps the low 27 bits of an image address, so 0x08010000 goes to the agent as 0x00010000.
constexpr uint32_t kFlashAddressMask = 0x07FFFFFF;
constexpr uint32_t kMemoryMapFlag = 1;
constexpr uint32_t kMaxMemoryMapImages = 0xFF;  // the count goes out as one byte
constexpr uint32_t kNorPacketBytes = 4096;
constexpr uint32_t kNorMaxRetries = 3;
constexpr uint32_t kRetryCodeFirst = 3061;
constexpr uint32_t kRetryCodeLast = 3065;
constexpr uint32_t kWatchdogValue = 64;

bool IsRetryCode(uint32_t code) { return code >= kRetryCodeFirst && code <= kRetryCodeLast; }

// Every image with bytes to send must have them.
bool ImagesReadable(const ImageSlot* images, uint32_t count) {
  // An empty list passes even with a null pointer, since no element of it is read.
  if (count != 0 && images == nullptr) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (images[i].length != 0 && images[i].data == nullptr) return false;
  }
  return true;
}

// One image in 4096-byte packets; the agent may ask for a packet again (codes
// 3061..3065) up to three times in a row.
int32_t SendNorImage(PortHandle handle, const ImageSlot& image) {
  // Counts refusals of the current packet; an accepted packet sets it back to 0, so the limit
  // holds per packet and not per image.
  uint32_t retries = 0;
  uint32_t sent = 0;
  while (sent < image.length) {
    // The last packet may be short: 10000 bytes go out as 4096, 4096 and 1808.
    const uint32_t n = std::min(kNorPacketBytes, image.length - sent);
    ConsoleLog("ImageLen:0x%08x num_bytes_sent:0x%08x \n", image.length, sent);
    // The 16-bit field after the data is sent as 0; the real sums follow per image at the end of
    // DaDownloadNorImages.
    if (!wire::SendU8(handle, kAck) || !wire::SendData(handle, image.data + sent, n) || !wire::SendU16(handle, 0))
      return kNorFailed;
    uint8_t answer = 0;
    if (!wire::WaitByte(handle, &answer)) return kNorFailed;
    if (answer == kPacketAccepted) {
      retries = 0;
      sent += n;
      continue;
    }
    uint32_t code = 0;
    if (!wire::ReadU32(handle, &code)) return kNorFailed;
    // The first three retry codes lead to a resend. A fourth in a row, or a code outside the
    // range, ends the image with that code as the result.
    if (!IsRetryCode(code) || retries >= kNorMaxRetries) {
      // A refusal must never read as success.
      return code != 0 ? static_cast<int32_t>(code) : kNorFailed;
    }
    ++retries;
    // The agent and the host exchange 0x5A and 0x69 before the resend. As sent has not moved, the
    // next pass repeats the same bytes.
    if (!wire::WaitForByte(handle, kAck) || !wire::SendU8(handle, kPacketAccepted)) return kNorFailed;
  }
  return 0;
}

}  // namespace

int32_t DaSetMemoryMap(PortHandle handle, const ImageSlot* images, uint32_t count) {
  // Checked before the first byte goes out, so a bad list leaves the agent untouched. Above 255
  // the count would be cut by the cast: 256 would go out as 0.
  if (!ImagesReadable(images, count) || count > kMaxMemoryMapImages) return kMemoryMapFailed;
  if (!wire::SendBytes(handle, {kCmdMemoryMap, kMemoryMapTag, static_cast<uint8_t>(count)}))
    return kMemoryMapFailed;
  for (uint32_t i = 0; i < count; ++i) {
    // The end is inclusive: an image of 0x1000 bytes at 0x08010000 is sent as 0x00010000 to
    // 0x00010FFF.
    const uint32_t begin = images[i].address & kFlashAddressMask;
    const uint32_t end = begin + images[i].length - 1;
    if (!wire::SendU32(handle, begin) || !wire::SendU32(handle, end) || !wire::SendU32(handle, kMemoryMapFlag) ||
        !wire::ExpectByte(handle, kAck))
      return kMemoryMapFailed;
  }
  // One more byte follows the per-image acknowledgements. It must arrive, but its value is not
  // tested.
  uint8_t ignored = 0;
  return wire::ReadByte(handle, &ignored) ? 0 : kMemoryMapFailed;
}

int32_t DaDownloadNorImages(PortHandle handle, const ImageSlot* images, uint32_t count) {
  if (!ImagesReadable(images, count)) return kNorFailed;
  if (!wire::SendU8(handle, kCmdNorDownload) || !wire::ExpectByte(handle, kAck)) return kNorFailed;
  if (!wire::SendU8(handle, 0x00) || !wire::SendU32(handle, kNorPacketBytes)) return kNorFailed;
  // Two separate acknowledgements are taken here; leaving one unread would make it pass for the
  // answer to the first packet.
  if (!wire::WaitForByte(handle, kAck) || !wire::WaitForByte(handle, kAck)) return kNorFailed;

  for (uint32_t i = 0; i < count; ++i) {
    // An empty image sends no packets, but it keeps its turn in the checksum loop below with a sum
    // of 0.
    if (images[i].length == 0) continue;
    if (const int32_t r = SendNorImage(handle, images[i]); r != 0) return r;
  }

  // Three acknowledgements close the packet stream and must be read before the checksums, whose
  // own answers use the same byte.
  for (int i = 0; i < 3; ++i) {
    if (!wire::WaitForByte(handle, kAck)) return kNorFailed;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t checksum = images[i].length != 0 ? wire::Sum16(images[i].data, images[i].length) : 0;
    if (!wire::SendU8(handle, kAck) || !wire::SendU16(handle, checksum)) return kNorFailed;
    // Silence or a line failure here also returns 4009, not just a wrong byte.
    if (!wire::WaitForByte(handle, kAck)) return kNorChecksumRefused;
  }
  return 0;
}

int32_t DaEnableWatchdog(PortHandle handle, uint32_t value) {
  if (!wire::SendU8(handle, kCmdWatchdog) || !wire::SendU16(handle, value) || !wire::ExpectByte(handle, kAck))
    return kWatchdogFailed;
  return 0;
}

int32_t RunDownload(PortHandle handle, const ImageSlot* table1, const ImageSlot* table2,
                    const ImageSlot* bootloaderImage1, const ImageSlot* bootloaderImage2,
                    const ImageSlot* nfbImage1, const ImageSlot* nfbImage2, const ImageSlot* nfbImage3,
                    const ImageSlot* fsImages, uint32_t fsImageCount, int32_t waitBeforeReport,
                    int32_t nandPath, uint32_t portNumber) {
  ConsoleLog("Connecting to DA...\n");
  if (const int32_t r = DaConnect(handle, table1, table2, waitBeforeReport, portNumber); r != 0) return r;

  // The two paths share the connection and the watchdog step. Here fsImages go through
  // WriteFsImage; on the other path the same list supplies the memory map and the NOR packets.
  if (nandPath != 0) {
    ConsoleLog("Write Boot loader...\n");
    if (const int32_t r = DaWriteBootloader(handle, bootloaderImage1, bootloaderImage2, portNumber); r != 0)
      return r;
    ConsoleLog("Write NFB images...\n");
    if (const int32_t r = DaWriteNfbImages(handle, nfbImage1, nfbImage2, nfbImage3, portNumber); r != 0)
      return r;
    ConsoleLog("Write FS images...\n");
    FsDownloadState fsState;  // the regions of one package image continue each other
    for (uint32_t i = 0; i < fsImageCount; ++i) {
      ConsoleLog("Write FS images...\n");
      // A missing list hands the writer no image, which it refuses.
      const uint8_t* data = fsImages != nullptr ? fsImages[i].data : nullptr;
      const uint32_t length = fsImages != nullptr ? fsImages[i].length : 0;
      // The first failing image ends the download, so neither later images nor the watchdog
      // command are sent.
      if (const int32_t r = WriteFsImage(data, length, handle, portNumber, fsState); r != 0) return r;
    }
  } else {
    ConsoleLog("Configuring memory map...\n");
    if (const int32_t r = DaSetMemoryMap(handle, fsImages, fsImageCount); r != 0) return r;
    ConsoleLog("Downloading images...\n");
    if (const int32_t r = DaDownloadNorImages(handle, fsImages, fsImageCount); r != 0) return r;
  }
  ConsoleLog("Enable Watch Dog...\n");
  DaEnableWatchdog(handle, kWatchdogValue);  // its answer does not change the result
  return 0;
}
