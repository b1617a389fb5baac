// The two files slot learning keeps: the udev rules that give each station
// slot its stable device name, and the bridge configuration that links those
// names to the plug-in's ports.
#pragma once
#include <map>
#include <string>

namespace zkmbridge {

// Slot 1..16 is port number 40 + slot and the device /dev/ttyCOM<port>.
std::string SlotDevice(int slot);

// The USB port of each learned slot: the name its serial device has under
// /dev/serial/by-path (e.g. pci-0000:00:14.0-usb-0:1.2:1.0-port0).
using SlotPorts = std::map<int, std::string>;

// A by-path name a rule can hold: no blanks, quotes, control or udev pattern
// characters, nothing that leaves the folder.
bool IsUsableByPathName(const std::string& name);

// Reads a rules file written by WriteRulesFile; a missing file is no slots.
// Any line that is not such a rule fails, naming the file and the line.
bool ReadRulesFile(const std::string& path, SlotPorts& slots, std::string& error);
std::string RulesFileText(const SlotPorts& slots);

// The bridge configuration with the link lines of `slots` in place (the
// slots' USB ports do not matter here, only which slots they are): every
// other line of the existing file (comments, settings, links of other ports)
// is kept, and the links follow in port order. A missing file starts empty.
bool BridgeConfigText(const std::string& path, const SlotPorts& slots, std::string& text, std::string& error);

// Replaces `path` at once (a temporary file renamed over it).
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string& error);

}  // namespace zkmbridge
