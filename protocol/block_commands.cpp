// NAND block commands of the Download Agent: erase a byte range, write a
// whole block, write listed pages. Page data and spare bytes arrive
// separately and are interleaved here, page by page, into transfer packets.
//
// Every transfer packet (0x5A, the packet bytes, the zero padding of a short
// last packet and, when asked for, its 16-bit sum) leaves in one PortWrite,
// so over the bridge it is one frame; the bytes on the line are the same as
// when the pieces are written one by one.
#include "protocol/block_commands.h"

#include <cstring>
#include <vector>

#include "protocol/da_wire.h"
#include "base/trace.h"

namespace {

// Commands.

// One transfer group: 32 pages of 512 + 16 bytes or 8 pages of 2048 + 64.
constexpr uint32_t kTransferPacketBytes = 16896;
constexpr uint32_t kSmallPage = 512;
constexpr uint32_t kLargePage = 2048;
constexpr uint32_t kSmallPageGroup = 32;
constexpr uint32_t kLargePageGroup = 8;

// Erase status values.
constexpr uint32_t kEraseDone = 0;
constexpr int kEraseClosingValues = 5;

// Sends one framed packet (frame[0] is the 0x5A lead-in) and waits for the
// agent's verdict; a packet the agent asks for again goes out again, for no
// longer than the stage bound. Returns 0 when the agent took it or stopped
// the stream (*stopped set).
int32_t TransferPacket(PortHandle handle, const uint8_t* frame, uint32_t frameBytes, bool* stopped) {
  const auto failed = [] { return note::Fail(ResultRow::BLOCK_PACKET_NOT_SENT); };
  const wire::StageBound stage;
  for (;;) {
    if (!wire::SendData(handle, frame, frameBytes, "transfer packet")) return failed();
    uint8_t answer = 0;
    if (!wire::WaitByte(handle, &answer, "transfer packet's acceptance")) return failed();
    if (answer == kPacketAccepted) return 0;
    if (answer == kStreamStopA5 || answer == kStreamStop96) {
      *stopped = true;
      return 0;
    }
    if (stage.Over()) {
      wire::NoteStageBound(stage.Ms(), "acceptance of the transfer packet (it was asked for again and again)");
      return failed();
    }
  }
}

// Transfer group page count for a page size; 0 when the size has none.
uint32_t GroupPages(uint32_t pageSize) {
  if (pageSize == kSmallPage) return kSmallPageGroup;
  if (pageSize == kLargePage) return kLargePageGroup;
  return 0;
}

// Sends a command byte and its 32-bit arguments, then waits for the agent's
// answer: 0x5A goes on (0); any other byte is followed by the agent's own
// 32-bit code, which becomes the result.
int32_t SendBlockCommand(PortHandle handle, uint8_t command, std::initializer_list<uint32_t> args) {
  const auto failed = [] { return note::Fail(ResultRow::BLOCK_COMMAND_FAILED); };
  if (!wire::SendU8(handle, command, "command")) return failed();
  for (uint32_t a : args) {
    if (!wire::SendU32(handle, a, "command's arguments")) return failed();
  }
  uint8_t answer = 0;
  if (!wire::WaitByte(handle, &answer, "acknowledgement of the command")) return failed();
  if (answer == kAck) return 0;
  uint32_t agentCode = 0;
  if (!wire::ReadU32(handle, &agentCode, "agent's code")) return failed();
  return note::AgentCode(agentCode);
}

// Copies page p's data and then its spare bytes to out.
uint8_t* PutPage(uint8_t* out, const uint8_t* pageData, const uint8_t* spareData, uint32_t p, uint32_t pageSize,
                 uint32_t spareSize) {
  std::memcpy(out, pageData + static_cast<size_t>(p) * pageSize, pageSize);
  out += pageSize;
  std::memcpy(out, spareData + static_cast<size_t>(p) * spareSize, spareSize);
  return out + spareSize;
}

}  // namespace

int32_t DaSendPackets(PortHandle handle, const uint8_t* data, uint32_t length, uint32_t packetSize,
                      int32_t withChecksum) {
  if (data == nullptr || length == 0 || packetSize == 0)
    return note::Fail(ResultRow::BLOCK_PACKET_NOT_SENT, "nothing to send");
  const size_t sumBytes = withChecksum != 0 ? 2 : 0;
  std::vector<uint8_t> frame(1 + static_cast<size_t>(packetSize) + sumBytes);
  for (uint32_t offset = 0; offset < length; offset += packetSize) {
    const uint32_t dataBytes = length - offset < packetSize ? length - offset : packetSize;
    frame[0] = kAck;
    std::memcpy(frame.data() + 1, data + offset, dataBytes);
    std::memset(frame.data() + 1 + dataBytes, 0, packetSize - dataBytes);  // padding of a short last packet
    if (withChecksum != 0) {
      uint32_t sum = 0;
      for (uint32_t i = 0; i < dataBytes; ++i) sum += data[offset + i];
      frame[1 + packetSize] = static_cast<uint8_t>(sum >> 8);
      frame[2 + packetSize] = static_cast<uint8_t>(sum);
    }
    bool stopped = false;
    const int32_t r = TransferPacket(handle, frame.data(), static_cast<uint32_t>(frame.size()), &stopped);
    if (r != 0) return r;
    if (stopped) return 0;
    if (length - offset <= packetSize) break;  // last packet (also guards offset wrap-around)
  }
  return 0;
}

int32_t DaWriteBlock(PortHandle handle, uint32_t blockNumber, uint32_t pageSize, uint32_t spareSize,
                     uint32_t pagesPerBlock, const uint8_t* pageData, const uint8_t* spareData,
                     uint32_t expectedChecksum) {
  ConsoleLog("Write Block num = %u\n", blockNumber);
  note::Exchange("DA block write, block %lu", static_cast<unsigned long>(blockNumber));
  const int32_t answer = SendBlockCommand(handle, kCmdWriteBlock, {blockNumber, pageSize, spareSize, pagesPerBlock});
  if (answer != 0) return answer;

  // Every group must fill the packet exactly: page size 512 or 2048, spare
  // size page size / 32, whole groups per block.
  const uint32_t group = GroupPages(pageSize);
  if (group == 0 || spareSize != pageSize / 32 || pagesPerBlock % group != 0)
    return note::Fail(ResultRow::BLOCK_GEOMETRY_UNSENDABLE, "pages of %lu + %lu bytes, %lu per block",
                      static_cast<unsigned long>(pageSize), static_cast<unsigned long>(spareSize),
                      static_cast<unsigned long>(pagesPerBlock));
  if (pagesPerBlock != 0 && (pageData == nullptr || spareData == nullptr))
    return note::Fail(ResultRow::BLOCK_COMMAND_FAILED, "no page data to send");

  // Byte 0 is the packet's 0x5A lead-in, so each group goes out as filled.
  std::vector<uint8_t> frame(1 + kTransferPacketBytes);
  frame[0] = kAck;
  bool stopped = false;
  for (uint32_t first = 0; first < pagesPerBlock && !stopped; first += group) {
    uint8_t* out = frame.data() + 1;
    for (uint32_t p = first; p < first + group; ++p) out = PutPage(out, pageData, spareData, p, pageSize, spareSize);
    note::Exchange("DA block write, block %lu, pages %lu to %lu", static_cast<unsigned long>(blockNumber),
                   static_cast<unsigned long>(first), static_cast<unsigned long>(first + group - 1));
    if (TransferPacket(handle, frame.data(), static_cast<uint32_t>(frame.size()), &stopped) != 0)
      return note::Fail(ResultRow::BLOCK_TRANSFER_FAILED);
  }

  note::Exchange("DA block write, block %lu", static_cast<unsigned long>(blockNumber));
  uint16_t agentChecksum = 0;
  if (!wire::WaitU16(handle, &agentChecksum, "block checksum")) return note::Fail(ResultRow::BLOCK_COMMAND_FAILED);
  if (agentChecksum != static_cast<uint16_t>(expectedChecksum))
    return note::Fail(ResultRow::BLOCK_CHECKSUM_MISMATCH, "the agent's checksum 0x%04X, the block's 0x%04X",
                      agentChecksum, static_cast<uint16_t>(expectedChecksum));
  return 0;
}

int32_t DaWritePages(PortHandle handle, uint32_t blockNumber, uint32_t pageCount, const uint32_t* pageIndexes,
                     uint32_t pageSize, uint32_t spareSize, uint32_t pagesPerBlock, const uint8_t* pageData,
                     const uint8_t* spareData, uint32_t /*ignoredChecksum*/) {
  ConsoleLog("Write Block num = %u\n", blockNumber);
  note::Exchange("DA page write, block %lu", static_cast<unsigned long>(blockNumber));
  const int32_t answer =
      SendBlockCommand(handle, kCmdWritePages, {blockNumber, pageCount, pageSize, spareSize, pagesPerBlock});
  if (answer != 0) return answer;
  if (GroupPages(pageSize) == 0)
    return note::Fail(ResultRow::BLOCK_GEOMETRY_UNSENDABLE, "pages of %lu bytes", static_cast<unsigned long>(pageSize));

  // Every listed page must lie inside the caller's block buffers.
  if (pageCount != 0 && (pageIndexes == nullptr || pageData == nullptr || spareData == nullptr))
    return note::Fail(ResultRow::BLOCK_COMMAND_FAILED, "no page data to send");
  for (uint32_t i = 0; i < pageCount; ++i)
    if (pageIndexes[i] >= pagesPerBlock)
      return note::Fail(ResultRow::BLOCK_COMMAND_FAILED, "page %lu is not in a block of %lu pages",
                        static_cast<unsigned long>(pageIndexes[i]), static_cast<unsigned long>(pagesPerBlock));

  std::vector<uint8_t> frame(1 + static_cast<size_t>(pageSize) + spareSize);
  frame[0] = kAck;
  for (uint32_t i = 0; i < pageCount; ++i) {
    const uint32_t p = pageIndexes[i];
    note::Exchange("DA page write, block %lu, page %lu", static_cast<unsigned long>(blockNumber),
                   static_cast<unsigned long>(p));
    if (!wire::SendU32(handle, p, "page number")) return note::Fail(ResultRow::BLOCK_COMMAND_FAILED);
    PutPage(frame.data() + 1, pageData, spareData, p, pageSize, spareSize);
    bool stopped = false;
    const bool sent = TransferPacket(handle, frame.data(), static_cast<uint32_t>(frame.size()), &stopped) == 0;
    // Failure of the closing exchange reports a failed transfer first.
    const ResultRow closingFailed = sent ? ResultRow::BLOCK_COMMAND_FAILED : ResultRow::BLOCK_TRANSFER_FAILED;
    uint16_t pageAnswer = 0;  // not examined
    if (!wire::WaitU16(handle, &pageAnswer, "page's answer")) return note::Fail(closingFailed);
    if (!wire::SendU8(handle, kAck, "closing 0x5A")) return note::Fail(closingFailed);
    if (!sent) return note::Fail(ResultRow::BLOCK_TRANSFER_FAILED);
  }
  return 0;
}

int32_t DaEraseRange(PortHandle handle, uint8_t flag1, uint8_t flag2, uint8_t flag3, uint32_t startAddress,
                     uint32_t length) {
  note::Exchange("DA erase of %lu bytes at 0x%08lX", static_cast<unsigned long>(length),
                 static_cast<unsigned long>(startAddress));
  const auto failed = [] { return note::Fail(ResultRow::BLOCK_ERASE_FAILED); };
  if (!wire::SendBytes(handle, {kCmdEraseRange, flag1, flag2, flag3}, "erase command")) return failed();
  if (!wire::SendU32(handle, startAddress, "start address")) return failed();
  if (!wire::SendU32(handle, length, "length")) return failed();
  if (!wire::WaitForByte(handle, kAck, "first acknowledgement of the erase command")) return failed();
  if (!wire::WaitForByte(handle, kAck, "second acknowledgement of the erase command")) return failed();

  // Status loop until the agent reports the erase done, for no longer than
  // the stage bound.
  const wire::StageBound stage;
  uint8_t b = 0;
  uint32_t status = 0;
  if (!wire::ReadU32(handle, &status, "erase status")) return failed();
  while (status != kEraseDone) {
    if (stage.Over()) {
      wire::NoteStageBound(stage.Ms(), "end of the erase (the status went on)");
      return failed();
    }
    if (status == AGENT_ERASE_IN_PROGRESS) {
      if (!wire::ReadByte(handle, &b, "progress byte")) return failed();  // not examined
      if (!wire::SendU8(handle, kAck, "progress acknowledgement")) return failed();
    } else {
      uint32_t detail = 0;  // not examined
      if (!wire::ReadU32(handle, &detail, "status value")) return failed();
      if (!wire::ExpectByte(handle, kPacketAccepted, "status acceptance 0x69")) return failed();
    }
    if (!wire::ReadU32(handle, &status, "erase status")) return failed();
  }
  if (!wire::ReadByte(handle, &b, "closing byte")) return failed();  // not examined
  if (!wire::SendU8(handle, kAck, "closing acknowledgement")) return failed();

  // Closing: 0x5A, or five values of which the fifth decides.
  if (!wire::WaitByte(handle, &b, "erase result")) return failed();
  if (b == kAck) return 0;
  uint32_t closing = 0;
  for (int i = 0; i < kEraseClosingValues; ++i) {
    if (!wire::ReadU32(handle, &closing, "closing value")) return failed();
  }
  if (!wire::SendU8(handle, kAck, "closing acknowledgement")) return failed();
  return closing != 0 ? 0 : note::Fail(ResultRow::BLOCK_ERASE_REFUSED, "the agent reported the erase failed");
}
