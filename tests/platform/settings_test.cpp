// Process-wide settings of the platform layer: the pause scale, the bridge
// listen address and the serial device pattern.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/net.h"
#include "platform/serial.h"

namespace {

// The steady clock is used because a change of the wall clock during a test must not alter the
// measured time.
long ElapsedMs(std::chrono::steady_clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

TEST(PlatformSettings, PauseScaleAnswersThePreviousValueAndRefusesNegatives) {
  // The setting is process-wide, so this holds only while nothing earlier in the process has set
  // the scale.
  EXPECT_EQ(platform::SetPauseScale(0), 100);  // real time until set
  // The -1 is the refusal, not a previous value; the scale stays 0, as the next check shows.
  EXPECT_EQ(platform::SetPauseScale(-1), -1);
  EXPECT_EQ(platform::PauseScale(), 0);
  EXPECT_EQ(platform::SetPauseScale(1), 0);
  EXPECT_EQ(platform::SetPauseScale(0), 1);
}

TEST(PlatformSettings, PauseFollowsTheScale) {
  platform::SetPauseScale(0);
  auto start = std::chrono::steady_clock::now();
  platform::Pause(60000);
  EXPECT_LT(ElapsedMs(start), 500);

  platform::SetPauseScale(1);  // 1 %: 5000 ms become 50 ms
  start = std::chrono::steady_clock::now();
  platform::Pause(5000);
  const long scaled = ElapsedMs(start);
  // The lower bound leaves a little room below 50 ms for rounding; the upper one allows for a slow
  // machine yet stays well under the unscaled 5000 ms.
  EXPECT_GE(scaled, 45);
  EXPECT_LT(scaled, 1000);
  platform::SetPauseScale(0);
}

TEST(PlatformSettings, ListenAddressTakesOnlyDottedIpv4) {
  EXPECT_EQ(platform::ListenAddress(), "127.0.0.1");
  for (const char* bad : {"", "localhost", "1.2.3", "256.1.1.1", "::1", "1.2.3.4 "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(platform::SetListenAddress(bad));
  }
  EXPECT_FALSE(platform::SetListenAddress(nullptr));
  // The refused calls must leave the address in force untouched.
  EXPECT_EQ(platform::ListenAddress(), "127.0.0.1");
  EXPECT_TRUE(platform::SetListenAddress("0.0.0.0"));
  EXPECT_EQ(platform::ListenAddress(), "0.0.0.0");
  // The default is put back because the address outlives this test.
  EXPECT_TRUE(platform::SetListenAddress("127.0.0.1"));
}

TEST(PlatformSettings, SerialDevicePatternNeedsExactlyOnePercentU) {
  EXPECT_EQ(platform::SerialDevicePath(41), "/dev/ttyCOM41");
  // 5 + 300 + 2 = 307 characters with a correct %u, so its length alone is the reason for refusal.
  const std::string overLong = "/dev/" + std::string(300, 'x') + "%u";
  for (const char* bad :
       {"", "/dev/ttyS", "/dev/tty%d", "/dev/%u/%u", "/dev/tty%s%u", "/dev/tty%", "%n%u", overLong.c_str()}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(platform::SetSerialDevicePattern(bad));
  }
  EXPECT_FALSE(platform::SetSerialDevicePattern(nullptr));
  EXPECT_EQ(platform::SerialDevicePath(41), "/dev/ttyCOM41");

  // %% is a literal percent sign and does not count as a second conversion, so port 56 gives
  // /tmp/100%/port56.
  EXPECT_TRUE(platform::SetSerialDevicePattern("/tmp/100%%/port%u"));
  EXPECT_EQ(platform::SerialDevicePath(56), "/tmp/100%/port56");
}

}  // namespace
