// Boot ROM stage: handshake, watchdog, power key, loading and starting the
// Download Agent.
#pragma once
#include <cstdint>

#include "base/image_slot.h"
#include "transport/port.h"

// Builds register access, image loads and the jump from values the chip must echo unchanged;
// BromStage runs them in order once BromStart has synchronised the line.
int32_t BromEchoU8(PortHandle handle, uint32_t value);
int32_t BromEchoU16(PortHandle handle, uint32_t value);
int32_t BromEchoU32(PortHandle handle, uint32_t value);
int32_t BromStart(PortHandle handle);
int32_t BromSendFE(PortHandle handle);
int32_t BromWrite16(PortHandle handle, uint32_t address, uint16_t value);
int32_t BromRead16(PortHandle handle, uint32_t address, uint16_t* value);
int32_t BromDisableWatchdog(PortHandle handle);
int32_t BromLatchPowerKey(PortHandle handle);
// An odd length is refused. The chip's checksum must equal the XOR of the image's little-endian
// words: bytes 01 02 03 04 give 0x0602.
int32_t BromSendDa(PortHandle handle, const ImageSlot* image, int32_t noEcho);
int32_t BromJumpDa(PortHandle handle, const ImageSlot* image);
int32_t BromStage(PortHandle handle, const ImageSlot* da1, const ImageSlot* da2, int32_t noEcho, int32_t ignoredFlag,
                  uint32_t portNumber);
