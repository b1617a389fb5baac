// The bootloader and NFB writers: each describes its images to the agent in a
// header block taken from the images' own 56-byte image header, then streams
// the image bytes in 1024-byte packets with a 16-bit sum per packet.
#include "protocol/nand_images.h"

#include <algorithm>
#include <initializer_list>

#include "base/le_bytes.h"
#include "platform/clock.h"
#include "protocol/status_proc.h"
#include "protocol/da_wire.h"
#include "base/trace.h"

namespace {

constexpr uint8_t kBootloaderTarget = 0x02;
constexpr uint8_t kNfbHeaderTag = 0x01;
// "Set Memory Block": the command and its fixed arguments.
constexpr std::initializer_list<uint8_t> kSetMemoryBlock = {kCmdSetMemoryBlock, 0xA5, 0xA5, 0xA5, 0x03, 0x03};
// Fixed fields of the bootloader header block.
constexpr uint8_t kHeaderBlockZero = 0x00;
constexpr uint32_t kHeaderBlockZeroWord = 0;
constexpr std::initializer_list<uint8_t> kHeaderBlockEnd = {0x00, 0x00};

// This size is announced to the agent and also used to cut the images, so both sides agree on
// where a packet ends.
constexpr uint32_t kPacketBytes = 1024;
// Must match the two-element arrays and loops in DaWriteBootloader, since the agent is told this
// number before the header blocks arrive.
constexpr uint32_t kBootloaderImageCount = 2;
constexpr uint32_t kAnnouncePauseMs = 1000;
constexpr uint32_t kBeforeFinalAckPauseMs = 5000;

// The image header and its sub-header chain.
constexpr uint32_t kImageHeaderBytes = 56;
constexpr uint32_t kSubHeaderScanLimit = 10;
constexpr uint16_t kBootloaderSubHeaderType = 0x0001;
constexpr uint16_t kNfbLayoutSubHeaderType = 0x020E;
// FindSubHeader reads the word at offset 4 of a sub-header, so a needed size must be at least
// these 8 bytes.
constexpr uint32_t kBootloaderSubHeaderBytes = 8;  // words at 0 and 4
// The whole record must lie inside the image, although just the words at 0, 8 and 12 are used.
constexpr uint32_t kLayoutRecordBytes = 32;
constexpr uint32_t kNoEndOffset = 0xFFFFFFFF;
constexpr uint32_t kLayoutSetValue = 16;

// Answers of the two layout commands, which never leave the NFB writer: the
// failing item of the exchange (value i of the list answers 4 + i).
constexpr int32_t kLayoutCommandNotSent = 1;
constexpr int32_t kLayoutAnswerNotRead = 2;
// The six query values take 4 to 9 and the five set values 4 to 8, so the fixed codes that follow
// start at 10.
constexpr int32_t kLayoutValueFailed = 4;
constexpr int32_t kLayoutByteFailed = 10;
constexpr int32_t kLayoutLastValueFailed = 11;
constexpr int32_t kSetLayoutAnswerNotRead = 12;
constexpr int32_t kSetLayoutCodeNotRead = 13;

// The fields of a 56-byte image header that the writers use (little-endian).
struct ImageHeader {
  // Stored as 16 bits. The bootloader block sends it at that width, while the NFB block widens it
  // to 32 bits.
  uint16_t field24 = 0;
  uint32_t start = 0;   // 28
  uint32_t length = 0;  // 32
  // Sent as it stands in both kinds of header block; for the bootloader it also decides how the
  // end is computed.
  uint32_t field36 = 0;
  uint32_t field40 = 0;
};

// An image is usable once its slot holds at least the image header.
bool HasImageHeader(const ImageSlot* image) {
  // The length test is what lets CopyImageHeader read up to byte 43 without checks of its own.
  return image != nullptr && image->data != nullptr && image->length >= kImageHeaderBytes;
}

ImageHeader CopyImageHeader(const ImageSlot& image) {
  const uint8_t* h = image.data;
  ImageHeader header;
  header.field24 = le::LoadU16(h + 24);
  header.start = le::LoadU32(h + 28);
  header.length = le::LoadU32(h + 32);
  header.field36 = le::LoadU32(h + 36);
  header.field40 = le::LoadU32(h + 40);
  return header;
}

// Walks the sub-header chain from offset 0: at most 10 sub-headers, never
// past the image (each needs `neededBytes` in the image), and never twice the
// same one (a size of 0 ends the chain). Answers the offset of the first one
// of `type`, or false.
bool FindSubHeader(const ImageSlot& image, uint16_t type, uint32_t neededBytes, uint32_t* offset) {
  uint32_t at = 0;
  for (uint32_t i = 0; i < kSubHeaderScanLimit; ++i) {
    // Testing the length first keeps the subtraction from wrapping. With 56 bytes and 8 needed, an
    // offset of 48 passes and 49 fails.
    if (image.length < neededBytes || at > image.length - neededBytes) return false;
    // The upper half is the type and the lower half the size: 0x020E0020 is type 0x020E with 32
    // bytes, so the next sub-header would start 32 bytes further on.
    const uint32_t sizeAndType = le::LoadU32(image.data + at + 4);
    // The type is compared before the size, so a matching sub-header is found even when its size
    // is 0.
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

// Tells the packet loops where a packet failed. The bootloader loop gives an unsent checksum its
// own row, while the NFB loop folds it into NFB_FAILED.
enum class PacketOutcome { Accepted, Stopped, WriteFailed, ChecksumNotSent, LineGone };

// Sends one packet (optionally led by 0x5A) with its 16-bit sum and waits for
// the agent's verdict: 0x69 accepts, 0xA5 or 0x96 stops, other bytes are
// skipped, for no longer than the stage bound.
PacketOutcome SendPacket(PortHandle handle, bool leadingAck, const uint8_t* data, uint32_t count) {
  // The bootloader stream needs this lead-in; the NFB stream starts directly with the data.
  if (leadingAck && !wire::SendU8(handle, kAck, "packet lead-in 0x5A")) return PacketOutcome::WriteFailed;
  if (!wire::SendData(handle, data, count, "packet")) return PacketOutcome::WriteFailed;
  // The sum covers the packet data and leaves out the lead-in byte.
  if (!wire::SendU16(handle, wire::Sum16(data, count), "packet checksum")) return PacketOutcome::ChecksumNotSent;
  // WaitByte starts a fresh silence bound on each call, so an agent that keeps sending other bytes
  // would hold the loop forever without this second clock. It starts once the packet and its sum
  // are written.
  const wire::StageBound stage;
  for (;;) {
    uint8_t answer = 0;
    if (!wire::WaitByte(handle, &answer, "packet's acceptance")) return PacketOutcome::LineGone;
    if (answer == kPacketAccepted) return PacketOutcome::Accepted;
    if (answer == kStreamStopA5 || answer == kStreamStop96) {
      note::Saw("the agent stopped the packet with 0x%02X", answer);
      return PacketOutcome::Stopped;
    }
    // Tested after the byte has been judged, so an acceptance that arrives late still counts.
    if (stage.Over()) {
      wire::NoteStageBound(stage.Ms(), "packet's acceptance (other bytes came)");
      return PacketOutcome::LineGone;
    }
  }
}

// ---- bootloader -----------------------------------------------------------

// Every step of the announcement fails the writer the same way (4014).
bool AnnounceBootloaderImages(PortHandle handle) {
  // The exchange runs in lockstep: each command is acknowledged before the next is sent, because
  // the answers share the value 0x5A and can be told apart just by their order.
  note::Exchange("DA bootloader announcement");
  if (!wire::SendBytes(handle, {kCmdBootloader, kBootloaderTarget}, "bootloader command")) return false;
  if (!wire::ExpectByte(handle, kAck, "acknowledgement of the command")) return false;
  if (!wire::SendU8(handle, kCmdPacketSize, "packet size command")) return false;
  if (!wire::ExpectByte(handle, kAck, "acknowledgement of the packet size command")) return false;
  if (!wire::SendU32(handle, kPacketBytes, "packet size")) return false;
  if (!wire::SendU8(handle, kBootloaderTarget, "target")) return false;
  if (!wire::ExpectByte(handle, kAck, "acknowledgement of the target")) return false;
  uint8_t answer = 0;
  if (!wire::ReadByte(handle, &answer, "readiness")) return false;
  // Both 0x5A and 0x69 count as ready. For another byte the comma expression writes the note and
  // then yields false; the note names 0x5A as the wanted value.
  if (answer != kAck && answer != kPacketAccepted) return wire::NoteWrong("readiness", answer, kAck), false;
  return wire::SendU32(handle, kBootloaderImageCount, "image count");
}

// One image's header block and its acknowledgement; any failure is 4014.
bool SendBootloaderHeaderBlock(PortHandle handle, const ImageHeader& h, uint32_t subHeaderWord, int image) {
  note::Exchange("DA bootloader header block of image %d", image);
  // With start 0x1000 and length 0x400, a field36 of 0xFFFFFFFF gives 0x1400, while a field36 of
  // 0x300 gives 0x1300. No 1 is subtracted, unlike in the NFB block.
  const uint32_t end = h.field36 == kNoEndOffset ? h.start + h.length : h.start + h.field36;
  // The fields carry no tags, so the agent knows them by position; order and widths below must
  // stay as they are.
  if (!wire::SendBytes(handle, {kAck, kBootloaderTarget}, "block lead-in")) return false;
  if (!wire::SendU16(handle, h.field24, "field 24")) return false;
  if (!wire::SendU32(handle, h.start, "start")) return false;
  if (!wire::SendU32(handle, end, "end")) return false;
  if (!wire::SendU32(handle, subHeaderWord, "sub-header word")) return false;
  if (!wire::SendU32(handle, h.field36, "field 36")) return false;
  if (!wire::SendU8(handle, kHeaderBlockZero, "zero byte")) return false;
  if (!wire::SendU32(handle, h.field40, "field 40")) return false;
  if (!wire::SendU32(handle, kHeaderBlockZeroWord, "zero word")) return false;
  if (!wire::SendU32(handle, h.length, "length")) return false;
  if (!wire::SendBytes(handle, kHeaderBlockEnd, "block end")) return false;
  return wire::ExpectByte(handle, kAck, "acknowledgement of the header block");
}

int32_t SendBootloaderPackets(PortHandle handle, const ImageSlot& image, int index) {
  // The final step may pass the image length, which ends the loop. An image of 2500 bytes goes out
  // as 1024, 1024 and 452.
  for (uint32_t sent = 0; sent < image.length; sent += kPacketBytes) {
    note::Exchange("DA bootloader image %d, packet at offset %lu", index, static_cast<unsigned long>(sent));
    const uint32_t n = std::min(kPacketBytes, image.length - sent);
    // There is no resend on this path: an outcome other than Accepted ends the image and with it
    // the whole writer.
    switch (SendPacket(handle, true, image.data + sent, n)) {
      case PacketOutcome::Accepted:
        break;
      case PacketOutcome::ChecksumNotSent:
        return note::Fail(ResultRow::BOOTLOADER_CHECKSUM_NOT_SENT);
      case PacketOutcome::Stopped:
        return note::Fail(ResultRow::IMAGE_PACKET_STOPPED);
      case PacketOutcome::WriteFailed:
      case PacketOutcome::LineGone:
        return note::Fail(ResultRow::BOOTLOADER_FAILED);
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
  // The identifier is the top byte of word0, so 0x12345678 gives 0x12.
  uint8_t id() const { return static_cast<uint8_t>(word0 >> 24); }
};

// Compares the image's layout with the one the phone reports, and sets it just when the agent
// answers that there is none. An existing layout that differs is refused, not overwritten.
int32_t CheckOrSetLayout(PortHandle handle, const LayoutRecord& r) {
  uint32_t values[6] = {};
  uint8_t byteValue = 0;
  uint32_t lastValue = 0;
  const int32_t query = DaQueryNfbLayout(handle, values, &byteValue, &lastValue);
  if (query == 0) {
    // The full 32-bit answer is compared with an 8-bit identifier, so a value above 255 is a
    // mismatch too.
    if (lastValue != r.id())
      return note::Fail(ResultRow::NFB_LAYOUT_ID_MISMATCH, "the phone's layout identifier %lu, the image's %u",
                        static_cast<unsigned long>(lastValue), r.id());
    // In the query's answer the image's word8 is matched at index 1 and its word12 at index 3; the
    // set command uses a different order.
    if (values[1] != r.word8 || values[3] != r.word12)
      return note::Fail(ResultRow::NFB_LAYOUT_MISMATCH, "the phone's layout 0x%lX/0x%lX, the image's 0x%lX/0x%lX",
                        static_cast<unsigned long>(values[1]), static_cast<unsigned long>(values[3]),
                        static_cast<unsigned long>(r.word8), static_cast<unsigned long>(r.word12));
    return 0;
  }
  // Catches the small local codes of the query, such as an unread value, as well as other agent
  // codes; they are replaced by one row.
  if (query != AGENT_NO_NFB_LAYOUT) return note::Fail(ResultRow::NFB_AGENT_FAILED);
  if (r.word8 == 0) return 0;  // nothing to set
  // word12 fills two places. With word8 0x10 and word12 0x20 the list is 0x10, 0, 0x20, 0x20, 16.
  const uint32_t layout[5] = {r.word8, 0, r.word12, r.word12, kLayoutSetValue};
  return DaSetNfbLayout(handle, layout, 0, r.id()) == 0 ? 0 : note::Fail(ResultRow::NFB_FAILED);
}

int32_t SendNfbHeaderBlock(PortHandle handle, const ImageHeader& h, int image) {
  note::Exchange("DA NFB header block of image %d", image);
  const auto failed = [] { return note::Fail(ResultRow::NFB_FAILED); };
  if (!wire::SendU8(handle, kNfbHeaderTag, "block tag")) return failed();
  if (!wire::SendU32(handle, h.start, "start")) return failed();
  // The end is inclusive here: start 0x1000 and length 0x400 give 0x13FF.
  if (!wire::SendU32(handle, h.start + h.length - 1, "end")) return failed();
  if (!wire::SendU32(handle, h.field36, "field 36")) return failed();
  if (!wire::SendU32(handle, h.field24, "field 24")) return failed();
  uint8_t answer = 0;
  // A missing answer and a wrong one get different rows, so this reads the byte itself instead of
  // using ExpectByte, which would merge the two.
  if (!wire::ReadByte(handle, &answer, "acknowledgement of the header block"))
    return note::Fail(ResultRow::NFB_HEADER_UNANSWERED);
  if (answer != kAck) {
    wire::NoteWrong("acknowledgement of the header block", answer, kAck);
    return note::Fail(ResultRow::NFB_HEADER_REFUSED);
  }
  return 0;
}

int32_t SendNfbPackets(PortHandle handle, const ImageSlot& image, uint32_t port, int index) {
  for (uint32_t sent = 0; sent < image.length; sent += kPacketBytes) {
    note::Exchange("DA NFB image %d, packet at offset %lu", index, static_cast<unsigned long>(sent));
    const uint32_t n = std::min(kPacketBytes, image.length - sent);
    ConsoleLog(".");
    switch (SendPacket(handle, false, image.data + sent, n)) {
      case PacketOutcome::Accepted:
        break;
      case PacketOutcome::Stopped:
        return note::Fail(ResultRow::IMAGE_PACKET_STOPPED);
      case PacketOutcome::WriteFailed:
      case PacketOutcome::ChecksumNotSent:
      case PacketOutcome::LineGone:
        return note::Fail(ResultRow::NFB_FAILED);
    }
    // Uses the offset before this packet, so an image of 4096 bytes reports 0, 25, 50 and 75. The
    // 100 comes from DaWriteNfbImages after the last image, and the figure restarts at 0 for each
    // image.
    const double percent = static_cast<double>(sent) * 100.0 / static_cast<double>(image.length);
    SendStatus(port, StatusProgress, static_cast<int32_t>(percent), "");
  }
  return 0;
}

}  // namespace

// Checks both images first, then announces them, sends both header blocks, streams both images and
// waits for the final acknowledgement. The agent expects this order, so the first failure ends the
// writer.
int32_t DaWriteBootloader(PortHandle handle, const ImageSlot* imageA, const ImageSlot* imageB, uint32_t portNumber) {
  SendStatus(portNumber, StatusMessage, 0, "Start Write Bootloader");
  note::Exchange("DA bootloader");
  // Both images must carry their header; nothing goes to the agent otherwise.
  const ImageSlot* images[2] = {imageA, imageB};
  for (int i = 0; i < 2; ++i) {
    if (!HasImageHeader(images[i]))
      return note::Fail(ResultRow::BOOTLOADER_IMAGE_UNUSABLE, "bootloader image %d has no image header", i + 1);
  }
  ImageHeader headers[2];
  uint32_t subHeaderWords[2] = {};
  // Headers and sub-header words of both images are gathered before the announcement, so a fault
  // in the second image is found while nothing has been sent.
  for (int i = 0; i < 2; ++i) {
    headers[i] = CopyImageHeader(*images[i]);
    uint32_t at = 0;
    if (!FindSubHeader(*images[i], kBootloaderSubHeaderType, kBootloaderSubHeaderBytes, &at))
      return note::Fail(ResultRow::BOOTLOADER_IMAGE_UNUSABLE, "bootloader image %d has no type-1 sub-header", i + 1);
    // FindSubHeader has made sure that 8 bytes lie in the image from this offset, which covers the
    // word read here.
    subHeaderWords[i] = le::LoadU32(images[i]->data + at);
  }

  const auto failed = [] { return note::Fail(ResultRow::BOOTLOADER_FAILED); };
  if (!AnnounceBootloaderImages(handle)) return failed();
  platform::Pause(kAnnouncePauseMs);
  for (int i = 0; i < 2; ++i) {
    if (!SendBootloaderHeaderBlock(handle, headers[i], subHeaderWords[i], i + 1)) return failed();
  }
  note::Exchange("DA bootloader header blocks");
  // These two come on top of the acknowledgement that each header block has already received. Left
  // unread, they would be taken for packet answers and skipped, since SendPacket waits for 0x69.
  if (!wire::ExpectByte(handle, kAck, "first acknowledgement of the header blocks")) return failed();
  if (!wire::ExpectByte(handle, kAck, "second acknowledgement of the header blocks")) return failed();

  for (int i = 0; i < 2; ++i) {
    if (const int32_t r = SendBootloaderPackets(handle, *images[i], i + 1); r != 0) return r;
  }
  // ExpectByte makes a single read attempt, so this pause adds to the time the agent has to finish
  // before its last answer is required.
  platform::Pause(kBeforeFinalAckPauseMs);
  note::Exchange("DA bootloader, end of the images");
  if (!wire::ExpectByte(handle, kAck, "final acknowledgement")) return failed();

  SendStatus(portNumber, StatusProgress, 100, "");
  SendStatus(portNumber, StatusMessage, 100, "Write Bootloader Complete");
  return 0;
}

// Validates all three images, settles the layout, describes the images in header blocks, then
// streams them and sends their sums. The layout comes first because a mismatch must stop the work
// before image data is sent.
int32_t DaWriteNfbImages(PortHandle handle, const ImageSlot* nfb1, const ImageSlot* nfb2, const ImageSlot* nfb3,
                         uint32_t portNumber) {
  SendStatus(portNumber, StatusMessage, 0, "Start Write NFB Image");
  note::Exchange("DA NFB images");
  // All three images must carry their header; nothing goes to the agent otherwise.
  const ImageSlot* images[3] = {nfb1, nfb2, nfb3};
  for (int i = 0; i < 3; ++i) {
    if (!HasImageHeader(images[i]))
      return note::Fail(ResultRow::NFB_IMAGE_UNUSABLE, "NFB image %d has no image header", i + 1);
  }
  ImageHeader headers[3];
  for (int i = 0; i < 3; ++i) headers[i] = CopyImageHeader(*images[i]);

  uint32_t at = 0;
  // The layout is taken from the first image alone; the other two need just their image header.
  if (!FindSubHeader(*nfb1, kNfbLayoutSubHeaderType, kLayoutRecordBytes, &at))
    return note::Fail(ResultRow::NFB_IMAGE_UNUSABLE, "NFB image 1 has no layout sub-header");
  LayoutRecord layout;
  layout.word0 = le::LoadU32(nfb1->data + at);
  layout.word8 = le::LoadU32(nfb1->data + at + 8);
  layout.word12 = le::LoadU32(nfb1->data + at + 12);

  const auto failed = [] { return note::Fail(ResultRow::NFB_FAILED); };
  note::Exchange("DA NFB start");
  uint8_t answer = 0;
  if (!wire::SendU8(handle, kCmdNfbStart, "start command")) return failed();
  if (!wire::ReadByte(handle, &answer, "answer to the start command")) return failed();
  // An answer other than 0x5A does not end the writer as long as the code can be read. Reading
  // those four bytes keeps them from being taken for the answer to the layout query.
  if (answer != kAck) {
    uint32_t ignored = 0;  // the agent's code is read and dropped
    if (!wire::ReadU32(handle, &ignored, "agent's code")) return note::Fail(ResultRow::NFB_AGENT_FAILED);
  }

  SendStatus(portNumber, StatusMessage, 0, "Download MAUI");
  if (const int32_t r = CheckOrSetLayout(handle, layout); r != 0) return r;

  SendStatus(portNumber, StatusMessage, 0, "Set Memory Block");
  note::Exchange("DA NFB set memory block");
  if (!wire::SendBytes(handle, kSetMemoryBlock, "set memory block command")) return failed();
  // The blocks follow the command directly, in the same order as the images and checksums later,
  // so the three loops must keep one order.
  for (int i = 0; i < 3; ++i) {
    if (const int32_t r = SendNfbHeaderBlock(handle, headers[i], i + 1); r != 0) return r;
  }
  note::Exchange("DA NFB send images");
  if (!wire::SendU8(handle, kCmdNfbSendImages, "send images command")) return failed();
  // From here the waits use WaitForByte, which repeats timed-out reads, where the header blocks
  // allow a single attempt.
  if (!wire::WaitForByte(handle, kAck, "acknowledgement of the command")) return failed();
  if (!wire::SendU32(handle, kPacketBytes, "packet size")) return failed();
  if (!wire::WaitForByte(handle, kAck, "acknowledgement of the packet size")) return failed();

  SendStatus(portNumber, StatusMessage, 0, "Send ROM Image");
  for (int i = 0; i < 3; ++i) {
    if (const int32_t r = SendNfbPackets(handle, *images[i], portNumber, i + 1); r != 0) return r;
  }
  note::Exchange("DA NFB checksums");
  // One acknowledgement for the whole stream comes before the sums and must be taken first, as
  // each sum is answered with the same byte.
  if (!wire::WaitForByte(handle, kAck, "acknowledgement of the images")) return failed();
  for (const ImageSlot* image : images) {
    // This sum runs over the whole image, in addition to the sum already sent with each packet.
    if (!wire::SendU16(handle, wire::Sum16(image->data, image->length), "image checksum")) return failed();
    if (!wire::WaitForByte(handle, kAck, "acknowledgement of the image checksum")) return failed();
  }
  if (!wire::WaitForByte(handle, kAck, "final acknowledgement")) return failed();

  SendStatus(portNumber, StatusProgress, 100, "");
  SendStatus(portNumber, StatusMessage, 100, "Write NFB Image Complete");
  return 0;
}

// The outputs are complete just when the answer is 0. A failure part way leaves the earlier values
// filled, so CheckOrSetLayout looks at them after success alone.
int32_t DaQueryNfbLayout(PortHandle handle, uint32_t values[6], uint8_t* byteValue, uint32_t* lastValue) {
  note::Exchange("DA NFB layout query");
  if (!wire::SendU8(handle, kCmdQueryLayout, "query command")) return kLayoutCommandNotSent;
  uint8_t answer = 0;
  if (!wire::ReadByte(handle, &answer, "answer to the query")) return kLayoutAnswerNotRead;
  // A refusal is followed by a 32-bit code, which is passed on through AgentCode. This is how
  // CheckOrSetLayout can recognise the answer that no layout exists.
  if (answer != kAck) {
    uint32_t code = 0;
    if (!wire::ReadU32(handle, &code, "agent's code")) return note::Fail(ResultRow::NFB_AGENT_FAILED);
    // A refusal never reads as success: the outputs were not filled.
    return code != 0 ? note::AgentCode(code) : note::Fail(ResultRow::NFB_AGENT_FAILED, "refused with code 0");
  }
  // The order on the line is six words, one byte, then the identifier word.
  for (int i = 0; i < 6; ++i) {
    if (!wire::ReadU32(handle, &values[i], "layout value")) return kLayoutValueFailed + i;
  }
  if (!wire::ReadByte(handle, byteValue, "layout byte")) return kLayoutByteFailed;
  if (!wire::ReadU32(handle, lastValue, "layout identifier")) return kLayoutLastValueFailed;
  return 0;
}

// Sends five words, a byte and the identifier in one run, with a single answer at the end. Its
// failure numbers tell which item failed, but CheckOrSetLayout turns a nonzero result into
// NFB_FAILED.
int32_t DaSetNfbLayout(PortHandle handle, const uint32_t values[5], uint8_t byteValue, uint32_t lastValue) {
  note::Exchange("DA NFB layout set");
  if (!wire::SendU8(handle, kCmdSetLayout, "set command")) return kLayoutCommandNotSent;
  for (int i = 0; i < 5; ++i) {
    if (!wire::SendU32(handle, values[i], "layout value")) return kLayoutValueFailed + i;
  }
  if (!wire::SendU8(handle, byteValue, "layout byte")) return kLayoutByteFailed;
  if (!wire::SendU32(handle, lastValue, "layout identifier")) return kLayoutLastValueFailed;
  uint8_t answer = 0;
  if (!wire::ReadByte(handle, &answer, "answer to the set command")) return kSetLayoutAnswerNotRead;
  if (answer != kAck) {
    uint32_t ignored = 0;
    if (!wire::ReadU32(handle, &ignored, "agent's code")) return kSetLayoutCodeNotRead;
  }
  return 0;
}
