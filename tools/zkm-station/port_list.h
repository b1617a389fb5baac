// Port lists as the station takes them: "1-16", "1,3,5-8".
#pragma once
#include <string>
#include <vector>

namespace station {

constexpr int kFirstPortIndex = 1;
constexpr int kLastPortIndex = 16;

// Parses a comma-separated list of port indexes and ranges (1..16) into an
// ascending list without repeats. False with a reason naming the bad item.
bool ParsePortList(const std::string& text, std::vector<int>& ports, std::string& error);

}  // namespace station
