// ConsoleLog: one formatted line to standard output, at most 511 characters.
#include <string>

#include <gtest/gtest.h>

#include "base/trace.h"

namespace {

TEST(Console, PrintsTheFormattedTextUnchangedAndCutsAt511) {
  testing::internal::CaptureStdout();
  ConsoleLog("[com] Opening the communication port: baudrate=%u\n", 19200u);
  ConsoleLog("%s", "100% done %d\n");  // a percent sign after formatting stays as it is
  ConsoleLog("%s", std::string(600, 'x').c_str());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[com] Opening the communication port: baudrate=19200\n100% done %d\n" + std::string(511, 'x'));
}

}  // namespace
