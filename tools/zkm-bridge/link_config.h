// What the bridge is asked to serve: pairs of serial device and plug-in port
// number, as given on the command line.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace zkmbridge {

// The plug-in serves the port numbers 41..56 and listens for each on TCP port
// number + 3960 (4001..4016).
constexpr uint32_t kFirstPortNumber = 41;
constexpr uint32_t kLastPortNumber = 56;
constexpr uint32_t kTcpPortOffset = 3960;

constexpr uint32_t kDefaultBaud = 19200;

struct Link {
  std::string device;   // path of the serial device (a stable udev name)
  uint32_t portNumber;  // 41..56
};

// Parses one --link value and appends its links to `out`:
//   DEVICE=PORT           one link, e.g. /dev/ttyUSB0=41
//   PATTERN=FIRST-LAST    one link per port, the pattern's %u replaced by the
//                         port number, e.g. /dev/ttyCOM%u=41-56
// A single PORT may also go with a pattern. "%%" stands for a literal '%'; no
// other conversion is allowed. On failure nothing is appended, `error` names
// the offending value and the answer is false.
bool ParseLink(const std::string& text, std::vector<Link>& out, std::string& error);

// No device and no port number may be served twice.
bool CheckLinks(const std::vector<Link>& links, std::string& error);

// The line speeds the serial layer can set.
bool IsSupportedBaud(uint32_t baud);
std::string SupportedBauds();

}  // namespace zkmbridge
