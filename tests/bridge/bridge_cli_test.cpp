// The bridge's command line: link parsing and the program's answers to bad
// values (exit code 2, the offending value named).
#include <gtest/gtest.h>

#include <fstream>

#include "bridge/bridge_harness.h"
#include "tools/zkm-bridge/link_config.h"

using zkmbridge::Link;

namespace {

// Flattens the parsed links to device and port pairs, so a test can compare a whole list at once.
// A refusal fails the test with the parser's reason, but does not stop it.
std::vector<std::pair<std::string, uint32_t>> Parsed(const std::string& text) {
  std::vector<Link> links;
  std::string error;
  EXPECT_TRUE(zkmbridge::ParseLink(text, links, error)) << error;
  std::vector<std::pair<std::string, uint32_t>> out;
  for (const Link& l : links) out.emplace_back(l.device, l.portNumber);
  return out;
}

TEST(BridgeLinks, ParsesSingleLinksAndStationPatterns) {
  using V = std::vector<std::pair<std::string, uint32_t>>;
  EXPECT_EQ(Parsed("/dev/ttyUSB0=41"), (V{{"/dev/ttyUSB0", 41}}));
  // %u in the device takes the port number, here 56.
  EXPECT_EQ(Parsed("/dev/ttyCOM%u=56"), (V{{"/dev/ttyCOM56", 56}}));
  // %% gives one plain percent sign, and a range gives one link for each port in ascending order,
  // each with its own number in the path.
  EXPECT_EQ(Parsed("/dev/x%%y%u=43-45"), (V{{"/dev/x%y43", 43}, {"/dev/x%y44", 44}, {"/dev/x%y45", 45}}));
  // The last '=' separates the ports: a device name may hold one.
  EXPECT_EQ(Parsed("/dev/serial/by-path/a=b=42"), (V{{"/dev/serial/by-path/a=b", 42}}));
  // Both ends of the range count: 56 - 41 + 1 = 16, which is the whole span of accepted ports.
  EXPECT_EQ(Parsed("/dev/ttyCOM%u=41-56").size(), 16u);
}

TEST(BridgeLinks, RefusesBadLinksNamingTheValue) {
  struct Case {
    std::string text;
    std::string inError;
  };
  // 40 and 57 are the nearest values outside the accepted range. The plain path with 41-42 is
  // refused because both ports would name the same device. The last three patterns fail on a wrong
  // conversion, a second %u and a lone percent sign.
  const Case cases[] = {
      {"/dev/ttyUSB0", "expected DEVICE=PORT"},
      {"=41", "no device path"},
      {"/dev/ttyUSB0=40", "port number 40 is outside 41..56"},
      {"/dev/ttyUSB0=57", "port number 57"},
      {"/dev/ttyUSB0=4x", "'4x' is not a port number"},
      {"/dev/ttyUSB0=", "'' is not a port number"},
      {"/dev/tty%u=45-41", "port range 45-41 runs backwards"},
      {"/dev/ttyUSB0=41-42", "needs a %u"},
      {"/dev/tty%d=41", "one %u and no other conversion"},
      {"/dev/tty%u%u=41", "one %u"},
      {"/dev/tty%=41", "one %u"},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so the check for an empty list speaks of this call alone: a refused
    // text must leave no links behind.
    std::vector<Link> links;
    std::string error;
    EXPECT_FALSE(zkmbridge::ParseLink(c.text, links, error)) << c.text;
    EXPECT_TRUE(links.empty()) << c.text;
    EXPECT_NE(error.find(c.inError), std::string::npos) << c.text << " -> " << error;
  }
}

TEST(BridgeCommandLine, HelpAndBadValues) {
  // Help is a success: exit code 0 and text on standard output, while the refusals below are
  // looked for in the error output.
  const auto help = bridgetest::RunToEnd({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* option : {"--link", "--host", "--baud", "--delivery"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;

  struct Case {
    std::vector<std::string> args;
    std::string inError;
  };
  // In the two duplicate cases each link is valid by itself; only the pair is refused, once for a
  // shared port and once for a shared device.
  const Case cases[] = {
      {{}, "--link"},
      {{"--link", "/dev/ttyUSB0=39"}, "port number 39"},
      {{"--link", "/dev/a=41", "--link", "/dev/b=41"}, "port number 41 is given more than once"},
      {{"--link", "/dev/a=41", "--link", "/dev/a=42"}, "device /dev/a is given more than once"},
      {{"--link", "/dev/a=41", "--baud", "12345"}, "--baud: unsupported line speed 12345"},
      {{"--link", "/dev/a=41", "--baud", "fast"}, "fast"},
      {{"--link", "/dev/a=41", "--host", "plugin.local"}, "--host: 'plugin.local' is not a dotted IPv4 address"},
      {{"--link", "/dev/a=41", "--delivery", "sometimes"}, "sometimes"},
      {{"--link", "/dev/a=41", "--frobnicate"}, "--frobnicate"},
  };
  for (const Case& c : cases) {
    const auto r = bridgetest::RunToEnd(c.args);
    // The joined arguments serve only to identify the failing case in the messages.
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.exitCode, 2) << joined << "\n" << r.err;
    EXPECT_NE(r.err.find(c.inError), std::string::npos) << joined << "\n" << r.err;
  }
}

// The service's configuration file: a malformed line stops the bridge with
// the file and the line, before it opens any device.
TEST(BridgeCommandLine, ConfigFileErrorsNameFileAndLine) {
  // Each case rewrites this one file. Its path is fixed before the table is built, because the
  // expected messages contain it.
  bridgetest::TempDir dir("zkm-bridge-conf");
  const std::string path = dir.File("bridge.conf");
  struct Case {
    std::string text;
    std::string inError;
  };
  const Case cases[] = {
      {"/dev/a 41\nbaud = 12345\n", path + ":2: baud = 12345: --baud: unsupported line speed 12345"},
      {"# slots\n/dev/a 41\nhost = plugin.local\n", path + ":3: host = plugin.local: --host: 'plugin.local' is not"},
      {"/dev/a 41\ndelivery = sometimes\n", path + ":2: delivery = sometimes: "},
      {"link = /dev/a=41\n", path + ":1: unknown setting 'link'"},
      {"/dev/a 41\n/dev/a 42\n", path + ":2: device /dev/a is already on line 1"},
      {"/dev/a=41\n", path + ":1: expected DEVICE PORT, a blank between them"},
      {"# nothing learned yet\n", "no links: give --link or a --config file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // bridge starts. Opening it also cuts off the previous case's text.
    std::ofstream(path) << c.text;
    const auto r = bridgetest::RunToEnd({"--config", path});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find(c.inError), std::string::npos) << r.err;
  }
  // A link given twice, once in the file and once on the command line.
  std::ofstream(path) << "/dev/a 41\n";
  // The devices differ, so only port 41 clashes: the check for duplicates has to span both
  // sources.
  const auto twice = bridgetest::RunToEnd({"--config", path, "--link", "/dev/b=41"});
  EXPECT_EQ(twice.exitCode, 2);
  EXPECT_NE(twice.err.find("port number 41 is given more than once"), std::string::npos) << twice.err;
}

}  // namespace
