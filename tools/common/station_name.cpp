/*
 * Checks station names and makes one from a host name. Both ways share the same character tests,
 * so whatever StationNameFromHost returns, the fallback included, passes IsStationName.
 */
#include "tools/common/station_name.h"

namespace zkmtool {

namespace {

constexpr char kFallbackName[] = "station";

bool Alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool Allowed(char c) { return Alnum(c) || c == '.' || c == '_' || c == '-'; }

}  // namespace

const char kStationNameRule[] =
    "1 to 64 characters: letters, digits, '.', '_' or '-', starting with a letter or a digit";

bool IsStationName(std::string_view name) {
  if (name.empty() || name.size() > kStationNameMax || !Alnum(name.front())) return false;
  for (char c : name) {
    if (!Allowed(c)) return false;
  }
  return true;
}

std::string StationNameFromHost(std::string_view host) {
  std::string name;
  for (char c : host) {
    // Characters are dropped only while nothing has been kept; later ones become '-'. "-_lab 7"
    // gives "lab-7".
    if (name.empty() && !Alnum(c)) continue;
    name += Allowed(c) ? c : '-';
    if (name.size() == kStationNameMax) break;
  }
  return name.empty() ? kFallbackName : name;
}

}  // namespace zkmtool
