/*
 * Sorts configuration lines in a single pass: a line with an equals sign goes to the settings
 * uninterpreted, and a line of two words becomes a link once its path and port number pass the
 * checks. The first bad line ends the pass. Links are gathered aside and appended only after the
 * last line, while settings are appended as they are met, so a failed call leaves `links`
 * untouched but may have added settings.
 */
#include "tools/zkm-bridge/bridge_config.h"

#include <map>

namespace zkmbridge {

bool ParseBridgeConfig(const std::vector<zkmtool::ConfigLine>& lines, std::vector<Link>& links,
                       std::vector<zkmtool::ConfigLine>& settings, std::string& error) {
  std::vector<Link> found;
  std::map<std::string, unsigned> deviceLine;
  std::map<uint32_t, unsigned> portLine;
  for (const zkmtool::ConfigLine& line : lines) {
    const std::string where = zkmtool::Where(line) + ": ";
    if (line.text.find('=') != std::string::npos) {
      // Without this test "/dev/ttyCOM41=41" would pass as a setting whose key is a path.
      if (line.text[0] == '/') {  // the --link form
        error = where + "expected DEVICE PORT, a blank between them (e.g. /dev/ttyCOM41 41), got '" + line.text + "'";
        return false;
      }
      settings.push_back(line);
      continue;
    }
    const std::vector<std::string> words = zkmtool::Words(line.text);
    if (words.size() != 2) {
      error = where + "expected DEVICE PORT (e.g. /dev/ttyCOM41 41) or KEY = VALUE, got '" + line.text + "'";
      return false;
    }
    const std::string& device = words[0];
    const std::string& port = words[1];
    if (device[0] != '/') {
      error = where + "device '" + device + "' is not an absolute path";
      return false;
    }
    // At most five digits and no sign, so std::stoul below can neither throw nor overflow.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
      error = where + "'" + port + "' is not a port number";
      return false;
    }
    const uint32_t number = static_cast<uint32_t>(std::stoul(port));
    if (number < kFirstPortNumber || number > kLastPortNumber) {
      error = where + "port number " + port + " is outside " + std::to_string(kFirstPortNumber) + ".." +
              std::to_string(kLastPortNumber);
      return false;
    }
    if (const auto [at, fresh] = deviceLine.emplace(device, line.number); !fresh) {
      error = where + "device " + device + " is already on line " + std::to_string(at->second);
      return false;
    }
    // Keyed by value, not text, so "41" and "041" clash; emplace keeps the first entry, which
    // gives the earlier line.
    if (const auto [at, fresh] = portLine.emplace(number, line.number); !fresh) {
      error = where + "port number " + port + " is already on line " + std::to_string(at->second);
      return false;
    }
    found.push_back(Link{device, number});
  }
  links.insert(links.end(), found.begin(), found.end());
  return true;
}

std::string BridgeConfigLine(const Link& link) { return link.device + " " + std::to_string(link.portNumber); }

}  // namespace zkmbridge
