/*
 * Turns --link arguments into links and checks the finished list. ParseLink() splits one argument
 * into a device pattern and a port or port range, validates both, and only then appends one link
 * per port. CheckLinks() looks for duplicates separately because ParseLink() never compares its
 * links with those already in the list. The baud table at the top serves both the check and the
 * text that lists the choices.
 */
#include "tools/zkm-bridge/link_config.h"

#include <set>

namespace zkmbridge {
namespace {

constexpr uint32_t kSupportedBauds[] = {9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};

// A port number: decimal digits only, within 41..56.
bool ParsePortNumber(const std::string& text, const std::string& whole, uint32_t& out, std::string& error) {
  // An empty text gets here from a range such as "41-". The five-digit limit keeps std::stoul from
  // throwing on a huge number.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
    error = "--link '" + whole + "': '" + text + "' is not a port number";
    return false;
  }
  const uint32_t value = static_cast<uint32_t>(std::stoul(text));
  if (value < kFirstPortNumber || value > kLastPortNumber) {
    error = "--link '" + whole + "': port number " + text + " is outside " + std::to_string(kFirstPortNumber) + ".." +
            std::to_string(kLastPortNumber) + " (station slot 1 is port " + std::to_string(kFirstPortNumber) +
            ", slot 16 is port " + std::to_string(kLastPortNumber) + ")";
    return false;
  }
  out = value;
  return true;
}

// Counts the %u of a device pattern; -1 for any other conversion or a lone '%'.
int CountPortConversions(const std::string& pattern) {
  int count = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    if (i + 1 >= pattern.size()) return -1;
    // Stepping past the second character makes "%%u" a literal percent sign followed by a plain u,
    // which counts as no conversion.
    const char c = pattern[++i];
    if (c == 'u') {
      ++count;
    } else if (c != '%') {
      return -1;
    }
  }
  return count;
}

// Needs a pattern that CountPortConversions() has accepted: a lone '%' at the end would make the
// ++i below read past the last character.
std::string ExpandPattern(const std::string& pattern, uint32_t portNumber) {
  std::string path;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      path += pattern[i];
      continue;
    }
    const char c = pattern[++i];
    path += c == 'u' ? std::to_string(portNumber) : std::string(1, '%');
  }
  return path;
}

}  // namespace

bool ParseLink(const std::string& text, std::vector<Link>& out, std::string& error) {
  // The last equals sign splits the text, so a device path may itself contain one.
  const size_t eq = text.rfind('=');
  if (eq == std::string::npos) {
    error = "--link '" + text + "': expected DEVICE=PORT or PATTERN=FIRST-LAST";
    return false;
  }
  const std::string device = text.substr(0, eq);
  const std::string ports = text.substr(eq + 1);
  if (device.empty()) {
    error = "--link '" + text + "': no device path before '='";
    return false;
  }
  const int conversions = CountPortConversions(device);
  if (conversions < 0 || conversions > 1) {
    error = "--link '" + text + "': device pattern '" + device + "' may hold one %u and no other conversion";
    return false;
  }

  uint32_t first = 0;
  uint32_t last = 0;
  const size_t dash = ports.find('-');
  if (dash == std::string::npos) {
    if (!ParsePortNumber(ports, text, first, error)) return false;
    last = first;
  } else {
    if (!ParsePortNumber(ports.substr(0, dash), text, first, error)) return false;
    if (!ParsePortNumber(ports.substr(dash + 1), text, last, error)) return false;
    if (last < first) {
      error = "--link '" + text + "': port range " + ports + " runs backwards";
      return false;
    }
    // Without %u each port of the range would get the same device path. A range of one port, such
    // as 41-41, is still fine.
    if (conversions == 0 && last != first) {
      error = "--link '" + text + "': a port range needs a %u in the device pattern";
      return false;
    }
  }
  // "/dev/ttyCOM%u=41-43" appends three links, /dev/ttyCOM41 to /dev/ttyCOM43. A pattern without
  // %u is expanded too, so that its "%%" becomes "%"; the 0 passed there is never used. Nothing
  // was appended before this point, so an error leaves `out` as it was.
  for (uint32_t port = first; port <= last; ++port)
    out.push_back(Link{conversions == 1 ? ExpandPattern(device, port) : ExpandPattern(device, 0), port});
  return true;
}

// Run this on the complete list, since two arguments that are each valid can still name the same
// device or port. It stops at the first repeat.
bool CheckLinks(const std::vector<Link>& links, std::string& error) {
  std::set<std::string> devices;
  std::set<uint32_t> ports;
  for (const Link& link : links) {
    if (!devices.insert(link.device).second) {
      error = "--link: device " + link.device + " is given more than once";
      return false;
    }
    if (!ports.insert(link.portNumber).second) {
      error = "--link: port number " + std::to_string(link.portNumber) + " is given more than once";
      return false;
    }
  }
  return true;
}

bool IsSupportedBaud(uint32_t baud) {
  for (uint32_t b : kSupportedBauds)
    if (b == baud) return true;
  return false;
}

std::string SupportedBauds() {
  std::string list;
  for (uint32_t b : kSupportedBauds) list += (list.empty() ? "" : ", ") + std::to_string(b);
  return list;
}

}  // namespace zkmbridge
