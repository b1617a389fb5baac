// The simulated phone as a serial device: a pty published under the COM
// port's name, unplugged when the host only checks for it.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "sim/phone_sim.h"
#include "support/wait_for.h"

namespace {

using Clock = std::chrono::steady_clock;

bool Present(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Waits (sleeping) until the link is present or absent; false on timeout.
bool WaitFor(const std::string& path, bool present, int timeoutMs) {
  return zkmtest::WaitFor([&] { return Present(path) == present; }, std::chrono::milliseconds(timeoutMs),
                          std::chrono::milliseconds(5));
}

int ReadByte(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) != 1) return -1;
  uint8_t b = 0;
  return ::read(fd, &b, 1) == 1 ? b : -1;
}

TEST(PhoneSimSerial, ProbeUnplugsTheDeviceUntilTheReplugDelayHasPassed) {
  char tmpl[] = "/tmp/zkm-simtest-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  zkmsim::PhoneConfig config;
  config.transport = zkmsim::Transport::Serial;
  config.portIndex = 16;
  config.serialPattern = dir + "/ttyCOM%u";
  config.replugDelayMs = 400;
  const std::string link = dir + "/ttyCOM56";
  {
    zkmsim::PhoneSimulator sim(config);
    sim.Start(1);
    ASSERT_TRUE(WaitFor(link, true, 3000)) << "published at the COM number";

    int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    close(fd);  // the host's check: no byte
    ASSERT_TRUE(WaitFor(link, false, 2000)) << "the phone unplugs";
    const auto gone = Clock::now();
    ASSERT_TRUE(WaitFor(link, true, 3000)) << "and comes back";
    EXPECT_GE(Clock::now() - gone, std::chrono::milliseconds(350));

    fd = open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    const uint8_t sync = 0xA0;
    ASSERT_EQ(write(fd, &sync, 1), 1);
    EXPECT_EQ(ReadByte(fd, 2000), 0x5F);
    close(fd);  // the host lets go mid-way
    zkmsim::PhoneVerdict v;
    ASSERT_TRUE(sim.WaitVerdict(v, 3000));
    EXPECT_FALSE(v.downloadCompleted);
    EXPECT_EQ(v.lastStage, "handshake");
    EXPECT_TRUE(WaitFor(link, false, 1000)) << "removed when the phone goes away";
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
