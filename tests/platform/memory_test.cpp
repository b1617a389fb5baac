// Whole-file buffers: zero-filled and writable over exactly their size on
// either side of the large-page threshold, and owned by one object at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "platform/memory.h"

namespace {

constexpr size_t kMiB = size_t{1} << 20;

TEST(LargeBuffer, ZeroFilledAndWritableToTheLastByte) {
  for (size_t size : {size_t{1}, size_t{4095}, 2 * kMiB - 1, 2 * kMiB, 2 * kMiB + 1, 5 * kMiB + 17}) {
    SCOPED_TRACE(size);
    platform::LargeBuffer buffer(size);
    ASSERT_NE(buffer.data(), nullptr);
    ASSERT_EQ(buffer.size(), size);
    EXPECT_TRUE(std::all_of(buffer.data(), buffer.data() + size, [](uint8_t b) { return b == 0; }));
    buffer.data()[0] = 0xA5;
    buffer.data()[size - 1] = 0x5A;
    EXPECT_EQ(buffer.data()[size - 1], 0x5A);
  }
}

TEST(LargeBuffer, EmptyHoldsNothing) {
  platform::LargeBuffer buffer(0);
  EXPECT_EQ(buffer.data(), nullptr);
  EXPECT_EQ(buffer.size(), 0u);
}

TEST(LargeBuffer, MovingHandsOverTheBytes) {
  platform::LargeBuffer a(3 * kMiB);
  a.data()[3 * kMiB - 1] = 7;
  platform::LargeBuffer b(std::move(a));
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(a.size(), 0u);
  ASSERT_EQ(b.size(), 3 * kMiB);
  EXPECT_EQ(b.data()[3 * kMiB - 1], 7);

  platform::LargeBuffer c(100);
  c = std::move(b);  // the small buffer c held is released, b's pages move over
  EXPECT_EQ(b.data(), nullptr);
  ASSERT_EQ(c.size(), 3 * kMiB);
  EXPECT_EQ(c.data()[3 * kMiB - 1], 7);
}

}  // namespace
