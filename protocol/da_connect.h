// First exchange with the Download Agent: version, chip, settings, device
// tables, flash report, scan.
#pragma once
#include <cstdint>

#include "base/image_slot.h"
#include "transport/port.h"

int32_t DaConnect(PortHandle handle, const ImageSlot* table1, const ImageSlot* table2, int32_t waitBeforeReport,
                  uint32_t portNumber);
int32_t DaSendTable(PortHandle handle, const ImageSlot* table, uint32_t recordSize);
