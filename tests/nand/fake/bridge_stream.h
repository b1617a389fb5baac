// The block agent behind a socket that carries the host's side of the TCP
// bridge: write frames (0x01, 32-bit count, bytes) bring the host's bytes,
// read requests (0x00, count) are passed over, and the agent's answers go
// back raw at once, as from a bridge that relays eagerly.
#pragma once
#include <string>

#include "platform/net.h"
#include "tests/nand/fake/block_agent.h"

namespace nandtest {

// Serves until the host closes the stream (an empty result), the agent is
// confused or a frame is not the bridge's (what went wrong).
std::string ServeBridgeStream(platform::Socket socket, AgentPlan plan = {});

}  // namespace nandtest
