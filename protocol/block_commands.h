// NAND block commands of the Download Agent: erase a range, write a block,
// write listed pages.
#pragma once
#include <cstdint>

#include "transport/port.h"

// Sends NAND erase and write commands through a port handle, with page data and spare data passed
// as separate read-only buffers.
int32_t DaSendPackets(PortHandle handle, const uint8_t* data, uint32_t length, uint32_t packetSize,
                      int32_t withChecksum);
int32_t DaWriteBlock(PortHandle handle, uint32_t blockNumber, uint32_t pageSize, uint32_t spareSize,
                     uint32_t pagesPerBlock, const uint8_t* pageData, const uint8_t* spareData,
                     uint32_t expectedChecksum);
// Unlike DaWriteBlock, this takes a list of page indexes and its length; the checksum parameter is
// named as ignored, so don't count on it to verify the data.
int32_t DaWritePages(PortHandle handle, uint32_t blockNumber, uint32_t pageCount, const uint32_t* pageIndexes,
                     uint32_t pageSize, uint32_t spareSize, uint32_t pagesPerBlock, const uint8_t* pageData,
                     const uint8_t* spareData, uint32_t ignoredChecksum);
int32_t DaEraseRange(PortHandle handle, uint8_t flag1, uint8_t flag2, uint8_t flag3, uint32_t startAddress,
                     uint32_t length);
