// Writes one FS image into the phone's NAND through the running agent.
#pragma once
#include <cstdint>

#include "transport/port.h"

// Results of WriteFsImage besides 0.
constexpr int32_t kFsNoTableRecord = 4057;     // no page of the table block carries the record marker
constexpr int32_t kFsWriteFailed = 4008;       // an erase run or a block write failed
constexpr int32_t kFsOutOfReserve = 3055;      // a pool had no free reserve block when one was needed
constexpr int32_t kMalformedFsImage = 4058;    // the image does not fit its own layout; nothing was sent

// The image describes itself; imageLength bounds every read of it, so a
// malformed image is refused before anything is sent.
int32_t WriteFsImage(const uint8_t* image, uint32_t imageLength, PortHandle handle, uint32_t portNumber);
