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

constexpr uint8_t kCmdMemoryMap = 0xD3;
constexpr uint8_t kMemoryMapTag = 0xA5;
constexpr uint8_t kCmdNorDownload = 0xD5;
constexpr uint8_t kCmdWatchdog = 0xDB;

constexpr uint32_t kFlashAddressMask = 0x07FFFFFF;
constexpr uint32_t kMemoryMapFlag = 1;
constexpr uint32_t kMaxMemoryMapImages = 0xFF;  // the count goes out as one byte
constexpr uint8_t kNorDownloadMode = 0x00;
constexpr uint32_t kNorPacketBytes = 4096;
constexpr uint16_t kNorPacketChecksum = 0;  // the host sends 0 after every packet
constexpr uint32_t kNorClosingAcks = 3;
constexpr uint32_t kNorMaxRetries = 3;
constexpr uint32_t kWatchdogValue = 64;

bool IsRetryCode(uint32_t code) { return code >= AGENT_RESEND_3061 && code <= AGENT_RESEND_3065; }

// Every image with bytes to send must have them.
bool ImagesReadable(const ImageSlot* images, uint32_t count) {
  if (count != 0 && images == nullptr) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (images[i].length != 0 && images[i].data == nullptr) return false;
  }
  return true;
}

// One image in 4096-byte packets; the agent may ask for a packet again (codes
// 3061..3065) up to three times in a row.
int32_t SendNorImage(PortHandle handle, const ImageSlot& image) {
  uint32_t retries = 0;
  uint32_t sent = 0;
  while (sent < image.length) {
    const uint32_t n = std::min(kNorPacketBytes, image.length - sent);
    ConsoleLog("ImageLen:0x%08x num_bytes_sent:0x%08x \n", image.length, sent);
    if (!wire::SendU8(handle, kAck)) return NOR_DOWNLOAD_FAILED;
    if (!wire::SendData(handle, image.data + sent, n)) return NOR_DOWNLOAD_FAILED;
    if (!wire::SendU16(handle, kNorPacketChecksum)) return NOR_DOWNLOAD_FAILED;
    uint8_t answer = 0;
    if (!wire::WaitByte(handle, &answer)) return NOR_DOWNLOAD_FAILED;
    if (answer == kPacketAccepted) {
      retries = 0;
      sent += n;
      continue;
    }
    uint32_t code = 0;
    if (!wire::ReadU32(handle, &code)) return NOR_DOWNLOAD_FAILED;
    if (!IsRetryCode(code) || retries >= kNorMaxRetries) {
      // A refusal must never read as success.
      return code != 0 ? static_cast<int32_t>(code) : NOR_DOWNLOAD_FAILED;
    }
    ++retries;
    if (!wire::WaitForByte(handle, kAck)) return NOR_DOWNLOAD_FAILED;
    if (!wire::SendU8(handle, kPacketAccepted)) return NOR_DOWNLOAD_FAILED;
  }
  return 0;
}

}  // namespace

int32_t DaSetMemoryMap(PortHandle handle, const ImageSlot* images, uint32_t count) {
  if (!ImagesReadable(images, count) || count > kMaxMemoryMapImages) return NOR_MEMORY_MAP_FAILED;
  if (!wire::SendBytes(handle, {kCmdMemoryMap, kMemoryMapTag, static_cast<uint8_t>(count)}))
    return NOR_MEMORY_MAP_FAILED;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t begin = images[i].address & kFlashAddressMask;
    const uint32_t end = begin + images[i].length - 1;
    if (!wire::SendU32(handle, begin)) return NOR_MEMORY_MAP_FAILED;
    if (!wire::SendU32(handle, end)) return NOR_MEMORY_MAP_FAILED;
    if (!wire::SendU32(handle, kMemoryMapFlag)) return NOR_MEMORY_MAP_FAILED;
    if (!wire::ExpectByte(handle, kAck)) return NOR_MEMORY_MAP_FAILED;
  }
  uint8_t ignored = 0;
  return wire::ReadByte(handle, &ignored) ? 0 : NOR_MEMORY_MAP_FAILED;
}

int32_t DaDownloadNorImages(PortHandle handle, const ImageSlot* images, uint32_t count) {
  if (!ImagesReadable(images, count)) return NOR_DOWNLOAD_FAILED;
  if (!wire::SendU8(handle, kCmdNorDownload)) return NOR_DOWNLOAD_FAILED;
  if (!wire::ExpectByte(handle, kAck)) return NOR_DOWNLOAD_FAILED;
  if (!wire::SendU8(handle, kNorDownloadMode)) return NOR_DOWNLOAD_FAILED;
  if (!wire::SendU32(handle, kNorPacketBytes)) return NOR_DOWNLOAD_FAILED;
  if (!wire::WaitForByte(handle, kAck)) return NOR_DOWNLOAD_FAILED;
  if (!wire::WaitForByte(handle, kAck)) return NOR_DOWNLOAD_FAILED;

  for (uint32_t i = 0; i < count; ++i) {
    if (images[i].length == 0) continue;
    if (const int32_t r = SendNorImage(handle, images[i]); r != 0) return r;
  }

  for (uint32_t i = 0; i < kNorClosingAcks; ++i) {
    if (!wire::WaitForByte(handle, kAck)) return NOR_DOWNLOAD_FAILED;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t checksum = images[i].length != 0 ? wire::Sum16(images[i].data, images[i].length) : 0;
    if (!wire::SendU8(handle, kAck)) return NOR_DOWNLOAD_FAILED;
    if (!wire::SendU16(handle, checksum)) return NOR_DOWNLOAD_FAILED;
    if (!wire::WaitForByte(handle, kAck)) return NOR_CHECKSUM_REFUSED;
  }
  return 0;
}

int32_t DaEnableWatchdog(PortHandle handle, uint32_t value) {
  if (!wire::SendU8(handle, kCmdWatchdog)) return WATCHDOG_FAILED;
  if (!wire::SendU16(handle, value)) return WATCHDOG_FAILED;
  if (!wire::ExpectByte(handle, kAck)) return WATCHDOG_FAILED;
  return 0;
}

int32_t RunDownload(PortHandle handle, const ImageSlot* table1, const ImageSlot* table2,
                    const ImageSlot* bootloaderImage1, const ImageSlot* bootloaderImage2,
                    const ImageSlot* nfbImage1, const ImageSlot* nfbImage2, const ImageSlot* nfbImage3,
                    const ImageSlot* fsImages, uint32_t fsImageCount, int32_t waitBeforeReport,
                    int32_t nandPath, uint32_t portNumber) {
  ConsoleLog("Connecting to DA...\n");
  if (const int32_t r = DaConnect(handle, table1, table2, waitBeforeReport, portNumber); r != 0) return r;

  if (nandPath != 0) {
    ConsoleLog("Write Boot loader...\n");
    if (const int32_t r = DaWriteBootloader(handle, bootloaderImage1, bootloaderImage2, portNumber); r != 0)
      return r;
    ConsoleLog("Write NFB images...\n");
    if (const int32_t r = DaWriteNfbImages(handle, nfbImage1, nfbImage2, nfbImage3, portNumber); r != 0)
      return r;
    // Written before the loop and again before each image: the trace is the
    // system's own output and stays as it is.
    ConsoleLog("Write FS images...\n");
    FsDownloadState fsState;  // the regions of one package image continue each other
    for (uint32_t i = 0; i < fsImageCount; ++i) {
      ConsoleLog("Write FS images...\n");
      // A missing list hands the writer no image, which it refuses.
      const uint8_t* data = fsImages != nullptr ? fsImages[i].data : nullptr;
      const uint32_t length = fsImages != nullptr ? fsImages[i].length : 0;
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
