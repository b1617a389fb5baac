#include <gtest/gtest.h>

#include "support/phone_line.h"

using zkmtest::Bytes;

TEST(BridgeTransport, WriteFramesAndSplitReads) {
  auto line = zkmtest::OpenBridgeLine(41);
  PortHandle h = line->Handle();
  const uint8_t data[3] = {0xAA, 0xBB, 0xCC};
  ASSERT_EQ(PortWrite(h, data, 3), PORT_OK);
  EXPECT_EQ(line->Read(3), (Bytes{0xAA, 0xBB, 0xCC}));
  line->Write({0x01, 0x02, 0x03, 0x04});
  uint32_t v = 0;
  ASSERT_EQ(PortReadU32(h, &v), PORT_OK);
  EXPECT_EQ(v, 0x01020304u);
  EXPECT_EQ(line->ReadRequests().front(), 4u);
}
