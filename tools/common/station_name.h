// What a station may be called: the one rule the station checks at its start
// and the records, the line database and the fleet page rely on.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace zkmtool {

// 1 to 64 characters, each an ASCII letter, digit, '.', '_' or '-', the first
// a letter or a digit. Such a name is one path segment and one word anywhere.
constexpr std::size_t kStationNameMax = 64;
extern const char kStationNameRule[];  // the rule in words, for messages

bool IsStationName(std::string_view name);

// The host name made into a station name: every character outside the rule
// becomes '-', leading characters that may not start a name are dropped, and
// the rest is cut to the length; "station" when nothing is left.
std::string StationNameFromHost(std::string_view host);

}  // namespace zkmtool
