// The bridge's configuration file (/etc/zkm410/bridge.conf on a station):
// one line per slot, "DEVICE PORT" (e.g. "/dev/ttyCOM41 41"), and settings
// "KEY = VALUE" for the other options (host, baud, delivery).
#pragma once
#include <string>
#include <vector>

#include "tools/common/config_file.h"
#include "tools/zkm-bridge/link_config.h"

namespace zkmbridge {

// Sorts the file's lines into links (appended to `links`) and settings. A
// link needs an absolute device path and a port number 41..56, and names a
// device and a port no other line names; every error names file and line.
bool ParseBridgeConfig(const std::vector<zkmtool::ConfigLine>& lines, std::vector<Link>& links,
                       std::vector<zkmtool::ConfigLine>& settings, std::string& error);

// The link line for a port as the configuration file holds it.
std::string BridgeConfigLine(const Link& link);

}  // namespace zkmbridge
