#include <gtest/gtest.h>

#include "support/phone_line.h"

using zkmtest::Bytes;

TEST(SerialTransport, BytesAndBigEndianIntegersCrossThePty) {
  auto line = zkmtest::OpenSerialLine(41);
  PortHandle h = line->Handle();
  ASSERT_EQ(PortWriteU32(h, 0x40005000), PORT_OK);
  EXPECT_EQ(line->Read(4), (Bytes{0x40, 0x00, 0x50, 0x00}));
  ASSERT_EQ(PortWriteU8(h, 0x1A5), PORT_OK);
  EXPECT_EQ(line->Read(1), (Bytes{0xA5}));
  line->Write({0x12, 0x34});
  uint16_t v = 0;
  ASSERT_EQ(PortSetTimeouts(h, 1000, 1000), PORT_OK);
  ASSERT_EQ(PortReadU16(h, &v), PORT_OK);
  EXPECT_EQ(v, 0x1234);
}
