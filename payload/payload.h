// The Download Agent the library carries: two stages for the Boot ROM and the
// two device tables the agent receives after it starts.
#pragma once
#include <cstdint>

#include "base/image_slot.h"

constexpr uint32_t kDa1Size = 952;
constexpr uint32_t kDa1LoadAddress = 0x40005000;
constexpr uint32_t kDa2Size = 145004;
constexpr uint32_t kDa2LoadAddress = 0x20000;
constexpr uint32_t kDeviceTable1Size = 8856;
constexpr uint32_t kDeviceTable2Size = 5564;

// The four payload descriptors an engine holds.
struct DaPayload {
  ImageSlot da1;
  ImageSlot da2;
  ImageSlot table1;
  ImageSlot table2;
};

// Points the descriptors at the constant blocks; nothing is copied.
void SetUpDaPayload(DaPayload& payload);
