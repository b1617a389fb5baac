// Port lists as the station and the bridge's slot learning take them: "1-16", "1,3,5-8".
#pragma once
#include <string>
#include <vector>

namespace zkmtool {

constexpr int kFirstPortIndex = 1;
constexpr int kLastPortIndex = 16;

// Parses a comma-separated list of port indexes and ranges (1..16) into an
// ascending list without repeats. False with a reason naming the bad item.
bool ParsePortList(const std::string& text, std::vector<int>& ports, std::string& error);

// The shortest text ParsePortList reads back as `ports` (ascending): "1-4,7".
std::string FormatPortList(const std::vector<int>& ports);

}  // namespace zkmtool
