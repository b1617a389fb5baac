/*
 * Unwraps a framed byte stream and feeds the payload to a BlockAgent, whose answers go back on the
 * same socket without frames. Frame heads and payloads may be cut anywhere between receives, so
 * the head gathered so far and the payload still due are kept across them. The agent is checked
 * after each piece, and its confusion ends the service.
 */
#include "tests/nand/fake/bridge_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace nandtest {
namespace {

constexpr uint8_t kReadRequest = 0x00;
constexpr uint8_t kWriteFrame = 0x01;
constexpr size_t kFrameHeadBytes = 5;  // type, little-endian count

}  // namespace

std::string ServeBridgeStream(platform::Socket socket, AgentPlan plan) {
  BlockAgent agent(std::move(plan), [socket](const uint8_t* data, size_t n) { platform::SendAll(socket, data, n); });
  std::vector<uint8_t> buffer(65536);
  uint8_t head[kFrameHeadBytes];
  size_t headBytes = 0;
  uint64_t payloadLeft = 0;  // of the write frame in hand
  for (;;) {
    const long got = platform::Receive(socket, buffer.data(), buffer.size());
    // A failed receive ends the service like a closed stream, with an empty result.
    if (got <= 0) return {};
    const uint8_t* p = buffer.data();
    size_t n = static_cast<size_t>(got);
    while (n > 0) {
      if (payloadLeft > 0) {  // straight to the agent, however the frame was cut
        const size_t take = static_cast<size_t>(std::min<uint64_t>(n, payloadLeft));
        agent.OnHostBytes(p, take);
        if (agent.Confused()) return agent.Confusion();
        p += take, n -= take, payloadLeft -= take;
        continue;
      }
      const size_t take = std::min(n, kFrameHeadBytes - headBytes);
      std::memcpy(head + headBytes, p, take);
      p += take, n -= take, headBytes += take;
      // The received bytes are used up here, and the partial head waits for the next receive.
      if (headBytes < kFrameHeadBytes) break;
      headBytes = 0;
      if (head[0] == kReadRequest) continue;
      if (head[0] != kWriteFrame) {
        char text[48];
        std::snprintf(text, sizeof text, "not a bridge frame: type 0x%02X", head[0]);
        return text;
      }
      // A count of 0 leaves no payload, so the next byte starts a new head.
      payloadLeft = uint32_t{head[1]} | uint32_t{head[2]} << 8 | uint32_t{head[3]} << 16 | uint32_t{head[4]} << 24;
    }
  }
}

}  // namespace nandtest
