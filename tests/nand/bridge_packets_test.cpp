// Over the TCP bridge every transfer packet is one write frame.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_agent.h"
#include "tests/nand/fake/fs_image_builder.h"
#include "host_call.h"
#include "nand/fs_writer.h"
#include "platform/clock.h"
#include "protocol/block_commands.h"

namespace {

TEST(nand_bridge_packets, EachTransferPacketIsOneFrame) {
  platform::SetPauseScale(0);
  auto line = zkmtest::OpenBridgeLine(55);
  ASSERT_EQ(PortSetTimeouts(line->Handle(), 2000, 5000), PORT_OK);

  // A padded last packet with its sum: 0x5A + 4 bytes + 2 in one frame.
  {
    const std::vector<uint8_t> data{1, 2, 3, 4, 5};
    nandtest::HostCall host(*line, [&] { return DaSendPackets(line->Handle(), data.data(), 5, 4, 1); });
    line->Read(7);
    line->Write({0x69});
    line->Read(7);
    line->Write({0x69});
    EXPECT_EQ(host.Result(), 0);
    EXPECT_EQ(line->WriteFrames(), (std::vector<uint32_t>{7, 7}));
  }

  // A whole FS image: 2048-byte pages, 128 KiB blocks, two data blocks with
  // every page used and the table block: 3 x 8 packets.
  nandtest::FsImageLayout s;
  s.pageSize = 2048;
  s.blockSizeKiB = 128;
  s.mapped = {{0, 10}, {0, 11}};
  s.reserve = {{0, 20}};
  const auto image = nandtest::BuildFsImage(s);
  nandtest::FakeAgent agent(*line);
  agent.Start();
  nandtest::HostCall host(
      *line, [&] { return WriteFsImage(image.data(), static_cast<uint32_t>(image.size()), line->Handle(), 55); });
  EXPECT_EQ(host.Result(), 0);
  agent.Stop();
  EXPECT_FALSE(agent.Confused());
  const auto all = line->WriteFrames();
  const std::vector<uint32_t> frames(all.begin() + 2, all.end());
  EXPECT_EQ(std::count(frames.begin(), frames.end(), 1u + 16896u), 24);
  // Everything else is a command byte, an argument or an acknowledgement.
  EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](uint32_t n) { return n > 4 && n != 16897; }), 0);
}

}  // namespace
