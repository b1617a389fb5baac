/*
 * Answers the NAND erase and program commands and records their results in the report's NAND
 * model. Both program commands read their parameters, may drop the connection, and then pass
 * AcceptProgram, which sends the answer; page data follows only if it returns true. Pages gather
 * in a ProgramCommand that reaches the model once the whole exchange is over, so one broken off
 * halfway leaves no partial block there.
 */
#include "sim/agent.h"

namespace zkmsim {
namespace {

bool GeometryOk(uint32_t pageSize, uint32_t spareSize, uint32_t pagesPerBlock, bool wholeBlock) {
  if (!((pageSize == 512 && spareSize == 16) || (pageSize == 2048 && spareSize == 64))) return false;
  if (pagesPerBlock == 0 || pagesPerBlock > kMaxPagesPerBlock) return false;
  // A whole block must fill its transfer packets exactly, or WriteBlock would store pages past the
  // block's end. 16896 bytes hold 32 pages of 528 or 8 of 2112, so 64 large pages make 8 packets.
  // The size check above also keeps the divisor from being zero.
  return !wholeBlock || pagesPerBlock % (kTransferPacket / (pageSize + spareSize)) == 0;
}

}  // namespace

void Agent::Erase() {
  io_.Recv(3);  // erase options
  EraseRange range;
  range.start = io_.RecvU32();
  range.length = io_.RecvU32();
  io_.SendU8(kAck);
  io_.SendU8(kAck);
  io_.SendU32(kEraseProgress);
  io_.SendU32(range.length);
  io_.SendU8(kPacketOk);
  io_.SendU32(kEraseDone);
  io_.SendU8(0x00);
  io_.Expect(kAck, "erase confirmation");
  if (faults_.RefuseErase()) {
    // The erase failed: five closing values, the last one 0.
    report_.Problem(io_.Stage() + ": erase of " + std::to_string(range.length) + " bytes at " +
                    std::to_string(range.start) + " refused");
    io_.SendU8(kRefuse);
    for (int i = 0; i < 5; ++i) io_.SendU32(0);
    io_.Expect(kAck, "closing acknowledgement");
    return;
  }
  io_.SendU8(kAck);
  // Reached only after the final acknowledgement; a refused erase leaves the model unchanged.
  report_.nand.Erase(range);
}

// The answer to a program command: false when the block is refused.
bool Agent::AcceptProgram(ProgramCommand& command) {
  if (!GeometryOk(command.pageSize, command.spareSize, command.pagesPerBlock, command.wholeBlock)) {
    report_.Problem(io_.Stage() + ": block " + std::to_string(command.block) + " with page size " +
                    std::to_string(command.pageSize) + ", spare " + std::to_string(command.spareSize) + ", " +
                    std::to_string(command.pagesPerBlock) + " pages refused");
    io_.SendU8(kRefuse);
    io_.SendU32(kCodeBadGeometry);
    return false;
  }
  // A refused block is still recorded, marked refused and without pages, whereas bad geometry
  // leaves only a problem in the report.
  if (faults_.RefuseBlock(command.block)) {
    command.refused = true;
    report_.nand.Program(command);
    io_.SendU8(kRefuse);
    io_.SendU32(kCodeRefusedBlock);
    return false;
  }
  io_.SendU8(kAck);
  return true;
}

// One transfer packet: 0x5A and the bytes; asked for again when the fault says so.
Bytes Agent::TakeTransferPacket(size_t size) {
  io_.Expect(kAck, "packet start");
  Bytes packet = io_.Recv(size);
  // Asks again at most once per packet; the second copy replaces the first.
  if (faults_.AskAgain()) {
    io_.SendU8(kAskAgain);
    io_.Expect(kAck, "packet start");
    packet = io_.Recv(size);
  }
  io_.SendU8(kPacketOk);
  return packet;
}

void Agent::WriteBlock() {
  ProgramCommand command;
  command.wholeBlock = true;
  command.block = io_.RecvU32();
  command.pageSize = io_.RecvU32();
  command.spareSize = io_.RecvU32();
  command.pagesPerBlock = io_.RecvU32();
  if (faults_.DropAtBlock(command.block)) io_.DropNow();
  if (!AcceptProgram(command)) return;
  const uint32_t pageBytes = command.pageSize + command.spareSize;
  const uint32_t pagesPerPacket = kTransferPacket / pageBytes;
  Bytes pageData;
  for (uint32_t page = 0; page < command.pagesPerBlock; page += pagesPerPacket) {
    const Bytes packet = TakeTransferPacket(kTransferPacket);
    for (uint32_t j = 0; j < pagesPerPacket; ++j) {
      // Each page is followed directly by its spare bytes, so with 2112 bytes per page, page 3 of
      // a packet starts at 6336.
      const uint8_t* p = packet.data() + size_t(j) * pageBytes;
      PageImage& image = command.pages[page + j];
      image.data.assign(p, p + command.pageSize);
      image.spare.assign(p + command.pageSize, p + pageBytes);
      pageData.insert(pageData.end(), image.data.begin(), image.data.end());
    }
  }
  // One checksum for the whole block, over page data only; the spare bytes are left out.
  io_.SendU16(XorWords(pageData.data(), pageData.size()));
  report_.nand.Program(command);
}

void Agent::WritePages() {
  ProgramCommand command;
  command.block = io_.RecvU32();
  const uint32_t count = io_.RecvU32();
  command.pageSize = io_.RecvU32();
  command.spareSize = io_.RecvU32();
  command.pagesPerBlock = io_.RecvU32();
  if (faults_.DropAtBlock(command.block)) io_.DropNow();
  if (!AcceptProgram(command)) return;
  if (count > command.pagesPerBlock)
    throw DeviceAbort{"write-pages: " + std::to_string(count) + " pages of a " + std::to_string(command.pagesPerBlock) +
                      "-page block"};
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t index = io_.RecvU32();
    const Bytes packet = TakeTransferPacket(command.pageSize + command.spareSize);
    io_.SendU16(XorWords(packet.data(), command.pageSize));
    io_.Expect(kAck, "page end");
    // Tested only after the packet and its checksum exchange, so that skipping the page leaves the
    // stream at the next index.
    if (index >= command.pagesPerBlock) {
      report_.Problem("write-pages: page " + std::to_string(index) + " of block " + std::to_string(command.block) +
                      " is outside the block");
      continue;
    }
    if (command.pages.count(index))
      report_.Problem("write-pages: page " + std::to_string(index) + " of block " + std::to_string(command.block) +
                      " sent twice");
    // A page sent twice is reported above, and the later copy overwrites the earlier one.
    PageImage& image = command.pages[index];
    image.data.assign(packet.begin(), packet.begin() + command.pageSize);
    image.spare.assign(packet.begin() + command.pageSize, packet.end());
  }
  report_.nand.Program(command);
}

}  // namespace zkmsim
