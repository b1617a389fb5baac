// Bootloader and NFB image writers.
#pragma once
#include <cstdint>

#include "base/image_slot.h"
#include "transport/port.h"

// The image slots arrive as pointers to const, so a writer reads its images and leaves the slots
// unchanged.
int32_t DaWriteBootloader(PortHandle handle, const ImageSlot* imageA, const ImageSlot* imageB, uint32_t portNumber);
int32_t DaWriteNfbImages(PortHandle handle, const ImageSlot* nfb1, const ImageSlot* nfb2, const ImageSlot* nfb3,
                         uint32_t portNumber);
// Six words where DaSetNfbLayout takes five: the simulated agent sends a presence word ahead of
// the layout.
int32_t DaQueryNfbLayout(PortHandle handle, uint32_t values[6], uint8_t* byteValue, uint32_t* lastValue);
int32_t DaSetNfbLayout(PortHandle handle, const uint32_t values[5], uint8_t byteValue, uint32_t lastValue);
