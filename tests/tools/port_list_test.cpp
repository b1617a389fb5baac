// Port lists as operators type them, and the text the station prints back.
#include "tools/common/port_list.h"

#include <gtest/gtest.h>

namespace {

// Input order, spaces and overlaps must all vanish: " 3, 1 ,2,9-10" reads as 1, 2, 3, 9, 10 and
// prints as "1-3,9-10", while "5-8,6" gains nothing from the 6.
TEST(PortList, ReadsListsAndRangesAndPrintsThemBackShortest) {
  const struct {
    const char* text;
    std::vector<int> ports;
    const char* printed;
  } cases[] = {
      {"1-16", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, "1-16"},
      {"7", {7}, "7"},
      {" 3, 1 ,2,9-10", {1, 2, 3, 9, 10}, "1-3,9-10"},
      {"5-8,6", {5, 6, 7, 8}, "5-8"},
      {"16,1", {1, 16}, "1,16"},
  };
  for (const auto& c : cases) {
    std::vector<int> ports;
    std::string error;
    ASSERT_TRUE(zkmtool::ParsePortList(c.text, ports, error)) << c.text << ": " << error;
    EXPECT_EQ(ports, c.ports) << c.text;
    EXPECT_EQ(zkmtool::FormatPortList(ports), c.printed) << c.text;
  }
}

TEST(PortList, RefusesWhatIsNotAPortNamingTheItem) {
  // 0 and 17 lie just outside the accepted 1 to 16. A range may not run backwards ("4-2"), though
  // single items may, and "001" is refused despite its value.
  for (const char* text : {"", "0", "17", "1-", "-3", "4-2", "a", "1,,2", "1-16-2", "001"}) {
    std::vector<int> ports;
    std::string error;
    EXPECT_FALSE(zkmtool::ParsePortList(text, ports, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

}  // namespace
