/*
 * Points the four descriptors at constant blocks by address and size; the two tables get 0 where
 * the agent stages get a load address.
 */
#include "payload/payload.h"

extern const uint8_t kDa1Block[kDa1Size];
extern const uint8_t kDa2Block[kDa2Size];
extern const uint8_t kDeviceTable1Block[kDeviceTable1Size];
extern const uint8_t kDeviceTable2Block[kDeviceTable2Size];

void SetUpDaPayload(DaPayload& payload) {
  payload.da1 = {kDa1Block, kDa1Size, kDa1LoadAddress};
  payload.da2 = {kDa2Block, kDa2Size, kDa2LoadAddress};
  payload.table1 = {kDeviceTable1Block, kDeviceTable1Size, 0};
  payload.table2 = {kDeviceTable2Block, kDeviceTable2Size, 0};
}
