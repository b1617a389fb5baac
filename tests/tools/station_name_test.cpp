// The station name rule, and host names made to fit it.
#include "tools/common/station_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(StationName, AcceptsWhatTheRuleAllowsAndNothingElse) {
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"st-07", true},
      {"A", true},
      {"line3.bench_2", true},
      {"7", true},
      {std::string(64, 'x'), true},
      {"", false},
      {std::string(65, 'x'), false},
      {"-st", false},  // reads as an option
      {".hidden", false},
      {"_x", false},
      {"line/3", false},  // a path segment of its own in the fleet's URLs
      {"st 07", false},
      {"st%2F07", false},
      {"b\xC3\xA4nk", false},  // not ASCII
      {std::string("st\0x", 4), false},
      {"st\n07", false},
  };
  for (const auto& c : cases) EXPECT_EQ(zkmtool::IsStationName(c.name), c.ok) << '"' << c.name << '"';
}

TEST(StationName, HostNamesAreMadeToFitTheRule) {
  const struct {
    std::string host;
    std::string name;
  } cases[] = {
      {"bench-3", "bench-3"},
      {"bench-3.line.example.org", "bench-3.line.example.org"},
      {"-odd host!", "odd-host-"},
      {"..--", "station"},
      {"", "station"},
      {std::string(80, 'h'), std::string(64, 'h')},
      {"k\xC3\xBC"
       "che",
       "k--che"},
  };
  for (const auto& c : cases) {
    const std::string made = zkmtool::StationNameFromHost(c.host);
    EXPECT_EQ(made, c.name) << '"' << c.host << '"';
    EXPECT_TRUE(zkmtool::IsStationName(made)) << made;
  }
}

}  // namespace
