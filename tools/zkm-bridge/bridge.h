// The serial-to-TCP bridge: owns the phones' serial lines and relays each one
// to the plug-in's TCP bridge port of its slot.
//
// Per link, one event loop for all:
//   device absent      -> poll for it every 200 ms
//   device present     -> connect to host:port+3960 (retry every 100 ms while
//                         the plug-in is not listening)
//   connected          -> answer the open message 0B 0A 00 00 00 with four
//                         zero bytes, then relay: 01 <n> <bytes> frames go to
//                         the line, 00 <n> read requests bring the line's
//                         bytes back
//   device gone        -> close the connection, wait for the device again
//   plug-in closed     -> wait until the device has gone and come back before
//                         connecting again (the plug-in's probe connection)
//
// The frames are read by frames.h; device_watch.h notices device nodes that
// come and go between two polls.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tools/zkm-bridge/link_config.h"

namespace zkmbridge {

enum class Delivery {
  // The line is read only as far as the plug-in's open read request asks;
  // each request (00 <n>) replaces the open count with the n bytes it still
  // wants.
  OnRequest,
  // Every byte from the line goes to the plug-in as soon as it arrives.
  Eager,
};

struct BridgeConfig {
  std::vector<Link> links;
  std::string host = "127.0.0.1";  // dotted IPv4
  uint32_t baud = kDefaultBaud;
  Delivery delivery = Delivery::OnRequest;
  uint32_t devicePollMs = 200;
  uint32_t connectRetryMs = 100;
  uint32_t connectTimeoutMs = 3000;  // one TCP connect attempt
  uint32_t openWaitMs = 5000;        // open message after the TCP connect
};

// Relays until stopFd becomes readable (the signal handler writes to it).
// Answers 0 after a clean stop, 1 when the loop itself failed.
int RunBridge(const BridgeConfig& config, int stopFd);

// One line on stderr: time, "zkm-bridge:", text.
void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zkmbridge
