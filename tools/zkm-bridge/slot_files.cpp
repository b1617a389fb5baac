/*
 * Translates between the map of learned slots and two text files: udev rules are parsed into the
 * map and rendered from it, and the bridge configuration is rebuilt by merging the slots' links
 * into what the file already holds. The text builders write nothing themselves; their result is
 * meant for WriteFileAtomically. Slot s, port 40 + s and /dev/ttyCOM<40+s> must agree in all of
 * them. The rules file is rendered from the map alone, so the reader refuses lines it does not
 * understand, which the next write would otherwise drop.
 */
#include "tools/zkm-bridge/slot_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "tools/common/config_file.h"
#include "tools/zkm-bridge/bridge_config.h"
#include "tools/zkm-bridge/link_config.h"

namespace zkmbridge {
namespace {

constexpr char kRulesHeader[] =
    "# Stable device names for the station's slots, written by zkm-bridge learn-slots.\n"
    "# Slot N is /dev/ttyCOM<40+N>; \"zkm-bridge learn-slots --slots N\" learns one slot again.\n";
constexpr char kBridgeConfigHeader[] =
    "# zkm-bridge links, one line per slot: DEVICE PORT. Settings: host, baud, delivery (KEY = VALUE).\n";

// The one form of rule this file holds.
const std::regex& RulePattern() {
  // Compiled once, on first use. Group 1 is the by-path name, group 2 the number in the device
  // name, group 3 the ZKM_PORT value. The pattern has to match the text of RulesFileText down to
  // the blanks; changing one alone makes the tool refuse its own files.
  static const std::regex pattern(R"re(SUBSYSTEM=="tty", SYMLINK=="serial/by-path/([^"]+)", )re"
                                  R"re(SYMLINK\+="ttyCOM([0-9]+)", ENV\{ZKM_PORT\}="([0-9]+)")re");
  return pattern;
}

// The error_code overload does not throw; a failed lookup answers false, as a missing file does.
bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

std::string SlotDevice(int slot) { return "/dev/ttyCOM" + std::to_string(40 + slot); }

bool IsUsableByPathName(const std::string& name) {
  // 255 bytes is the usual Linux limit for one file name. Refusing a leading dot rules out "." and
  // "..".
  if (name.empty() || name[0] == '.' || name.size() > 255) return false;
  // Read as unsigned so that bytes from 0x80 up compare as large values, not negative ones. The
  // first test also catches a NUL byte, which strchr would otherwise find as the end of its list.
  for (unsigned char c : name)
    if (c <= ' ' || c >= 0x7f || std::strchr("\"'\\/*?[]|{}$", c) != nullptr) return false;
  return true;
}

bool ReadRulesFile(const std::string& path, SlotPorts& slots, std::string& error) {
  // Cleared first, so a missing file leaves an empty map. After a failure the map may hold the
  // rules before the bad line, so it is to be used only when the answer is true.
  slots.clear();
  if (!Exists(path)) return true;
  std::vector<zkmtool::ConfigLine> lines;
  if (!zkmtool::ReadConfigLines(path, lines, error)) return false;
  for (const zkmtool::ConfigLine& line : lines) {
    std::smatch m;
    const auto bad = [&](const std::string& why) {
      error = zkmtool::Where(line) + ": " + why;
      return false;
    };
    if (!std::regex_match(line.text, m, RulePattern()))
      return bad("not a slot rule as zkm-bridge learn-slots writes it: '" + line.text + "'");
    // Two digits exactly also keep std::stoi below from overflowing on a long number.
    if (m[2] != m[3] || m[2].length() != 2) return bad("device and port number differ");
    const int port = std::stoi(m[2]);
    if (port < static_cast<int>(kFirstPortNumber) || port > static_cast<int>(kLastPortNumber))
      return bad("port number " + m[2].str() + " is outside 41..56");
    // The pattern accepts anything but a quote here, so a name with a slash or a blank gets this
    // far and is refused now.
    if (!IsUsableByPathName(m[1])) return bad("'" + m[1].str() + "' is not a by-path device name");
    // emplace leaves an existing entry alone and reports it, so a repeated port is an error and
    // not a silent overwrite. Port 43 is stored as slot 3.
    if (!slots.emplace(port - 40, m[1]).second) return bad("a second rule for port " + m[2].str());
  }
  return true;
}

// The map is ordered, so equal slots give equal text. Names go in unescaped and must have passed
// IsUsableByPathName. Slot 2 yields ttyCOM42 and ZKM_PORT 42.
std::string RulesFileText(const SlotPorts& slots) {
  std::string text = kRulesHeader;
  for (const auto& [slot, byPath] : slots) {
    const std::string port = std::to_string(40 + slot);
    text += "SUBSYSTEM==\"tty\", SYMLINK==\"serial/by-path/" + byPath + "\", SYMLINK+=\"ttyCOM" + port +
            "\", ENV{ZKM_PORT}=\"" + port + "\"\n";
  }
  return text;
}

// Goes through an existing file twice: parsed, to learn its links, and raw, to carry over comments
// and blank lines unchanged. `text` is not touched on failure.
bool BridgeConfigText(const std::string& path, const SlotPorts& slots, std::string& text, std::string& error) {
  std::vector<std::string> raw;
  std::vector<Link> links;
  std::set<unsigned> linkLines;
  if (Exists(path)) {
    std::vector<zkmtool::ConfigLine> lines;
    std::vector<zkmtool::ConfigLine> settings;
    if (!zkmtool::ReadConfigLines(path, lines, error) || !ParseBridgeConfig(lines, links, settings, error))
      return false;
    // A setting has the form KEY = VALUE and a link DEVICE PORT, so a parsed line without '=' is a
    // link line.
    for (const zkmtool::ConfigLine& line : lines)
      if (line.text.find('=') == std::string::npos) linkLines.insert(line.number);
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) raw.push_back(line);
  } else {
    // sizeof counts the terminating NUL; subtracting 2 drops it and the last newline, which the
    // output loop adds again.
    raw.push_back(std::string(kBridgeConfigHeader, sizeof kBridgeConfigHeader - 2));
  }
  std::map<uint32_t, Link> byPort;
  for (const Link& link : links) byPort[link.portNumber] = link;
  for (const auto& [slot, byPath] : slots) {
    const uint32_t port = static_cast<uint32_t>(40 + slot);
    // The slot's device might be linked to another port by hand: that line goes.
    for (auto it = byPort.begin(); it != byPort.end();)
      it = it->second.device == SlotDevice(slot) ? byPort.erase(it) : std::next(it);
    // Replaces whatever device the port had. For slot 3, a line "/dev/ttyCOM43 50" has just been
    // removed and "/dev/ttyUSB0 43" is overwritten, leaving "/dev/ttyCOM43 43".
    byPort[port] = Link{SlotDevice(slot), port};
  }
  text.clear();
  // Line numbers count from 1, the index from 0. The old link lines are skipped because the merged
  // links follow below.
  for (size_t i = 0; i < raw.size(); ++i)
    if (linkLines.count(static_cast<unsigned>(i + 1)) == 0) text += raw[i] + "\n";
  for (const auto& [port, link] : byPort) text += BridgeConfigLine(link) + "\n";
  return true;
}

// The temporary file sits beside the target, so the rename stays within one file system and
// readers see either the old or the new content.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error) {
  const std::string temp = path + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  // write() may take only part of the data, so the loop continues at `done`. An interrupted call
  // is repeated; a result of 0 counts as failure, which keeps the loop from spinning.
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (ok) ok = ::fsync(fd) == 0;
  // close() may change errno, so the reason of a failed open, write or fsync is kept for the
  // message.
  const int writeErrno = errno;
  if (fd >= 0 && ::close(fd) != 0 && ok) ok = false;
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  error = "cannot write " + path + ": " + std::strerror(ok ? errno : writeErrno);
  if (fd >= 0) ::unlink(temp.c_str());
  return false;
}

}  // namespace zkmbridge
