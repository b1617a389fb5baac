// Writes one FS image into the phone's NAND through the running agent.
#pragma once
#include <cstdint>

#include "transport/port.h"

// The image describes itself; imageLength bounds every read of it, so a
// malformed image is refused before anything is sent.
int32_t WriteFsImage(const uint8_t* image, uint32_t imageLength, PortHandle handle, uint32_t portNumber);
