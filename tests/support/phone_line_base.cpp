// The integer reads every phone line shares.
#include "support/phone_line.h"

namespace zkmtest {

// Most significant byte first: 12 34 56 78 gives 0x12345678. A failed read gives 0xDEADBEEF.
uint32_t PhoneLine::ReadU32(int timeoutMs) {
  Bytes b = Read(4, timeoutMs);
  if (b.size() != 4) return 0xDEADBEEF;
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

// Same byte order; 0xDEAD marks a failed read.
uint16_t PhoneLine::ReadU16(int timeoutMs) {
  Bytes b = Read(2, timeoutMs);
  if (b.size() != 2) return 0xDEAD;
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

// The int result keeps -1 apart from the byte 0xFF, which gives 255.
int PhoneLine::ReadU8(int timeoutMs) {
  Bytes b = Read(1, timeoutMs);
  return b.empty() ? -1 : b[0];
}

}  // namespace zkmtest
