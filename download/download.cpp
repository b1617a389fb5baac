// The download after the Boot ROM stage: connect to the agent, write the
// firmware (NAND path: bootloader, NFB and FS images; NOR path: memory map and
// packet stream), then switch the phone's watchdog on.
#include "download/download.h"

#include <algorithm>

#include "base/failure_note.h"
#include "nand/fs_writer.h"
#include "protocol/da_connect.h"
#include "protocol/da_wire.h"
#include "protocol/nand_images.h"
#include "base/trace.h"

namespace {

constexpr uint8_t kMemoryMapTag = 0xA5;

// Keeps the low 27 bits, so an address is announced as an offset below 128 MiB: 0x08001000 goes
// out as 0x00001000.
constexpr uint32_t kFlashAddressMask = 0x07FFFFFF;
constexpr uint32_t kMemoryMapFlag = 1;
constexpr uint32_t kMaxMemoryMapImages = 0xFF;  // the count goes out as one byte
constexpr uint8_t kNorDownloadMode = 0x00;
constexpr uint32_t kNorPacketBytes = 4096;
constexpr uint16_t kNorPacketChecksum = 0;  // the host sends 0 after every packet
constexpr uint32_t kNorClosingAcks = 3;
constexpr uint32_t kNorMaxRetries = 3;
constexpr uint32_t kWatchdogValue = 64;

// The range test relies on the five resend codes being consecutive values.
bool IsRetryCode(uint32_t code) { return code >= AGENT_RESEND_3061 && code <= AGENT_RESEND_3065; }

// Every image with bytes to send must have them.
bool ImagesReadable(const ImageSlot* images, uint32_t count) {
  // An empty list passes even when the pointer is null, since no slot is then looked at; a null
  // list with a count is refused before anything is sent.
  if (count != 0 && images == nullptr) return false;
  for (uint32_t i = 0; i < count; ++i) {
    // A slot of length 0 may have null data, because the download loop skips it and its checksum
    // is sent without reading the data.
    if (images[i].length != 0 && images[i].data == nullptr) return false;
  }
  return true;
}

// One image in 4096-byte packets; the agent may ask for a packet again (codes
// 3061..3065) up to three times in a row.
int32_t SendNorImage(PortHandle handle, const ImageSlot& image) {
  const auto failed = [] { return note::Fail(ResultRow::NOR_DOWNLOAD_FAILED); };
  // Counts the refusals of the current packet only, as an accepted packet sets it back to 0.
  uint32_t retries = 0;
  uint32_t sent = 0;
  while (sent < image.length) {
    // The last packet carries just what is left: an image of 10000 bytes goes out as 4096, 4096
    // and 1808.
    const uint32_t n = std::min(kNorPacketBytes, image.length - sent);
    ConsoleLog("ImageLen:0x%08x num_bytes_sent:0x%08x \n", image.length, sent);
    note::Exchange("DA NOR download, packet at offset %lu", static_cast<unsigned long>(sent));
    if (!wire::SendU8(handle, kAck, "packet lead-in 0x5A")) return failed();
    if (!wire::SendData(handle, image.data + sent, n, "packet")) return failed();
    if (!wire::SendU16(handle, kNorPacketChecksum, "packet checksum")) return failed();
    uint8_t answer = 0;
    if (!wire::WaitByte(handle, &answer, "packet's acceptance")) return failed();
    // The offset moves only on acceptance, so after a refusal the next pass builds the same packet
    // from the same bytes.
    if (answer == kPacketAccepted) {
      retries = 0;
      sent += n;
      continue;
    }
    uint32_t code = 0;
    if (!wire::ReadU32(handle, &code, "agent's code")) return failed();
    // The test comes before the increment, so refusals one to three lead to a resend and the
    // fourth ends the image: a packet goes out at most four times. A code outside the resend range
    // ends it at once.
    if (!IsRetryCode(code) || retries >= kNorMaxRetries) {
      // A refusal must never read as success.
      return code != 0 ? note::AgentCode(code) : note::Fail(ResultRow::NOR_DOWNLOAD_FAILED, "refused with code 0");
    }
    ++retries;
    // The resend handshake has to finish before the loop starts over: the agent's 0x5A, then the
    // host's 0x69, and only then the packet with its own lead-in.
    if (!wire::WaitForByte(handle, kAck, "readiness for the packet again")) return failed();
    if (!wire::SendU8(handle, kPacketAccepted, "resend 0x69")) return failed();
  }
  return 0;
}

}  // namespace

// Announces the address range of each image ahead of the NOR download: command, tag and count in
// one send, then begin, end and flag per image, with an acknowledgement awaited before the next
// one.
int32_t DaSetMemoryMap(PortHandle handle, const ImageSlot* images, uint32_t count) {
  note::Exchange("DA NOR memory map");
  const auto failed = [] { return note::Fail(ResultRow::NOR_MEMORY_MAP_FAILED); };
  // Checked before the first byte goes out, so a refused list leaves the agent without a half-sent
  // command. A count of 256 would be cast to 0 in the count byte.
  if (!ImagesReadable(images, count) || count > kMaxMemoryMapImages)
    return note::Fail(ResultRow::NOR_MEMORY_MAP_FAILED, "no images to announce");
  if (!wire::SendBytes(handle, {kCmdMemoryMap, kMemoryMapTag, static_cast<uint8_t>(count)}, "memory map command"))
    return failed();
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t begin = images[i].address & kFlashAddressMask;
    // The end is inclusive: begin 0x1000 with length 0x2000 gives 0x2FFF.
    const uint32_t end = begin + images[i].length - 1;
    if (!wire::SendU32(handle, begin, "begin")) return failed();
    if (!wire::SendU32(handle, end, "end")) return failed();
    if (!wire::SendU32(handle, kMemoryMapFlag, "flag")) return failed();
    if (!wire::ExpectByte(handle, kAck, "acknowledgement of the image")) return failed();
  }
  // Only the arrival of the closing byte matters; its value is not checked.
  uint8_t ignored = 0;
  return wire::ReadByte(handle, &ignored, "closing byte") ? 0 : failed();
}

// Runs in four phases that share one stream, so their order is fixed: command and packet size, the
// packets of each image, the closing acknowledgements, then one checksum per slot. The first
// failure ends it.
int32_t DaDownloadNorImages(PortHandle handle, const ImageSlot* images, uint32_t count) {
  note::Exchange("DA NOR download");
  const auto failed = [] { return note::Fail(ResultRow::NOR_DOWNLOAD_FAILED); };
  if (!ImagesReadable(images, count)) return note::Fail(ResultRow::NOR_DOWNLOAD_FAILED, "no images to send");
  if (!wire::SendU8(handle, kCmdNorDownload, "download command")) return failed();
  if (!wire::ExpectByte(handle, kAck, "acknowledgement of the command")) return failed();
  if (!wire::SendU8(handle, kNorDownloadMode, "mode")) return failed();
  if (!wire::SendU32(handle, kNorPacketBytes, "packet size")) return failed();
  // The packet size is acknowledged twice, and both bytes must be consumed here, or the second
  // would be left in the stream ahead of the answer to the first packet.
  if (!wire::WaitForByte(handle, kAck, "first acknowledgement of the packet size")) return failed();
  if (!wire::WaitForByte(handle, kAck, "second acknowledgement of the packet size")) return failed();

  for (uint32_t i = 0; i < count; ++i) {
    if (images[i].length == 0) continue;
    // The result is passed on unchanged, so an agent's own code reaches the caller.
    if (const int32_t r = SendNorImage(handle, images[i]); r != 0) return r;
  }

  note::Exchange("DA NOR download, closing");
  // The number of closing acknowledgements is fixed and does not depend on the number of images.
  for (uint32_t i = 0; i < kNorClosingAcks; ++i) {
    if (!wire::WaitForByte(handle, kAck, "closing acknowledgement")) return failed();
  }
  // Goes over every slot again, including the empty ones skipped above: an empty slot still sends
  // a checksum, 0, and waits for its acceptance.
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t checksum = images[i].length != 0 ? wire::Sum16(images[i].data, images[i].length) : 0;
    if (!wire::SendU8(handle, kAck, "checksum lead-in 0x5A")) return failed();
    if (!wire::SendU16(handle, checksum, "image checksum")) return failed();
    // Has its own result row, which tells a failure at this step from one during the packets.
    if (!wire::WaitForByte(handle, kAck, "acceptance of the image checksum"))
      return note::Fail(ResultRow::NOR_CHECKSUM_REFUSED);
  }
  return 0;
}

int32_t DaEnableWatchdog(PortHandle handle, uint32_t value) {
  note::Exchange("DA watchdog command");
  if (!wire::SendU8(handle, kCmdWatchdog, "watchdog command")) return note::Fail(ResultRow::WATCHDOG_FAILED);
  if (!wire::SendU16(handle, value, "watchdog value")) return note::Fail(ResultRow::WATCHDOG_FAILED);
  if (!wire::ExpectByte(handle, kAck, "acknowledgement")) return note::Fail(ResultRow::WATCHDOG_FAILED);
  return 0;
}

// Runs the stages in order and returns the first nonzero result, so a later stage starts only when
// the earlier ones returned 0. The watchdog command is therefore sent only after the whole
// firmware has been written.
int32_t RunDownload(PortHandle handle, const ImageSlot* table1, const ImageSlot* table2,
                    const ImageSlot* bootloaderImage1, const ImageSlot* bootloaderImage2, const ImageSlot* nfbImage1,
                    const ImageSlot* nfbImage2, const ImageSlot* nfbImage3, const ImageSlot* fsImages,
                    uint32_t fsImageCount, int32_t waitBeforeReport, int32_t nandPath, uint32_t portNumber) {
  ConsoleLog("Connecting to DA...\n");
  if (const int32_t r = DaConnect(handle, table1, table2, waitBeforeReport, portNumber); r != 0) return r;

  // Any nonzero value selects the NAND path. On the NOR path the bootloader and NFB slots are not
  // used, and the FS image list supplies both the memory map and the data.
  if (nandPath != 0) {
    ConsoleLog("Write Boot loader...\n");
    if (const int32_t r = DaWriteBootloader(handle, bootloaderImage1, bootloaderImage2, portNumber); r != 0) return r;
    ConsoleLog("Write NFB images...\n");
    if (const int32_t r = DaWriteNfbImages(handle, nfbImage1, nfbImage2, nfbImage3, portNumber); r != 0) return r;
    // Written before the loop and again before each image: the trace is the
    // system's own output and stays as it is.
    ConsoleLog("Write FS images...\n");
    // Has to outlive the loop, since the same object is handed to the writer for each image.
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
    // The map goes first and covers the same list as the download, so its limit of 255 images also
    // holds for the download that follows.
    if (const int32_t r = DaSetMemoryMap(handle, fsImages, fsImageCount); r != 0) return r;
    ConsoleLog("Downloading images...\n");
    if (const int32_t r = DaDownloadNorImages(handle, fsImages, fsImageCount); r != 0) return r;
  }
  ConsoleLog("Enable Watch Dog...\n");
  DaEnableWatchdog(handle, kWatchdogValue);  // its answer does not change the result
  return 0;
}
