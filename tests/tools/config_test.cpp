// Configuration files: lines, settings applied to a tool's command line, and
// the bridge's slot lines. Every malformed input names the file and the line.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/temp_dir.h"
#include "tools/common/cli_settings.h"
#include "tools/common/config_file.h"
#include "tools/zkm-bridge/bridge_config.h"

namespace {

using zkmtool::ConfigLine;
using namespace std::string_literals;

// Write puts its text into the same tool.conf on each call, replacing what was there. Tests can
// therefore compute the expected file prefix once, before the file exists, and use it for a whole
// table of cases.
class ConfigFile : public ::testing::Test {
 protected:
  // The stream is a temporary that is destroyed at the end of its statement, so the text is
  // flushed and the file closed before the path is handed to a reader.
  std::string Write(const std::string& text) {
    const std::string path = dir_.File("tool.conf");
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::vector<ConfigLine> Lines(const std::string& text) {
    std::vector<ConfigLine> lines;
    std::string error;
    EXPECT_TRUE(zkmtool::ReadConfigLines(Write(text), lines, error)) << error;
    return lines;
  }
  std::string ReadError(const std::string& text) {
    std::vector<ConfigLine> lines;
    std::string error;
    EXPECT_FALSE(zkmtool::ReadConfigLines(Write(text), lines, error));
    return error;
  }
  zkmtest::TempDir dir_{"zkm-config"};
};

TEST_F(ConfigFile, KeepsEntriesWithTheirLineNumbers) {
  // The text has five lines: a comment, a blank, two entries and a bare '#'. The entries keep
  // numbers 3 and 4 of the file, not 1 and 2, and lose their indentation, trailing comment and
  // carriage return.
  const auto lines = Lines("# header\n\n  ports = 1-4   # four\r\n\t/dev/ttyCOM41 41\n#\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].number, 3u);
  EXPECT_EQ(lines[0].text, "ports = 1-4");
  EXPECT_EQ(lines[1].number, 4u);
  EXPECT_EQ(lines[1].text, "/dev/ttyCOM41 41");
  EXPECT_EQ(zkmtool::Where(lines[1]), dir_.File("tool.conf") + ":4");
  EXPECT_TRUE(Lines("").empty());
}

TEST_F(ConfigFile, RefusesUnreadableAndMalformedFiles) {
  const std::string where = dir_.File("tool.conf");
  EXPECT_EQ(ReadError("a = 1\nb = \x01\n"), where + ":2: control character in the line");
  // The s suffix builds the string from the literal's full length. As a plain C string it would
  // end at the embedded NUL, and the control character under test would never reach the file.
  EXPECT_EQ(ReadError("a = 1\nb = 2\0\n"s), where + ":2: control character in the line");
  EXPECT_EQ(ReadError("# fine\n" + std::string(zkmtool::kMaxConfigLine + 1, 'x') + "\n"),
            where + ":2: line longer than 4096 characters");
  // The size limit concerns the file as a whole, so this message carries no line number, unlike
  // the line-length error above.
  EXPECT_EQ(ReadError(std::string(zkmtool::kMaxConfigBytes + 1, '#')), where + ": larger than 1048576 bytes");
  std::vector<ConfigLine> lines;
  std::string error;
  EXPECT_FALSE(zkmtool::ReadConfigLines(dir_.File("missing.conf"), lines, error));
  EXPECT_EQ(error, dir_.File("missing.conf") + ": cannot read: No such file or directory");
}

// A tool's command line as the station's is built: options with checks, a flag.
struct Tool {
  // Options bind to the members below, so those hold the outcome of the command line and the file
  // together. The initial values are what remains when neither sets an option.
  CLI::App app{"tool"};
  std::string package;
  std::string ports = "1-16";
  unsigned phones = 0;
  int scale = -1;
  bool fast = false;
  bool hold = false;
  std::string http;
  Tool() {
    app.add_option("--package", package);
    app.add_option("--ports", ports);
    app.add_option("--phones", phones);
    // The option pointer is kept because --fast declares its exclusion against it, so
    // --pause-scale has to be registered first. Likewise --http is registered inside the needs()
    // call of --hold.
    auto* pause = app.add_option("--pause-scale", scale)->check(CLI::Range(0, 100000));
    app.add_flag("--fast", fast)->excludes(pause);
    app.add_option("--config");
    app.add_flag("--hold", hold)->needs(app.add_option("--http", http));
  }
  bool Apply(const std::vector<ConfigLine>& lines, std::vector<std::string> args, std::string& error) {
    // CLI11's vector overload of parse takes its arguments last first, hence the reversal. The
    // command line is parsed before the file's settings are applied, so an option given there
    // keeps its value.
    std::reverse(args.begin(), args.end());
    app.parse(args);
    // The list names options a file may not set: a 'config' line is reported as an unknown setting
    // although --config exists on the command line.
    return zkmtool::ApplySettings(app, lines, {"config"}, error);
  }
};

TEST_F(ConfigFile, SettingsSetOptionsAndTheCommandLineWins) {
  Tool tool;
  std::string error;
  // Ports appears in both places: the file says 1-4, the command line says 5, and 5 stays. The
  // other three come from the file alone.
  ASSERT_TRUE(tool.Apply(Lines("package = /var/lib/zkm410/firmware.pkg\nports = 1-4\nphones = 3\nfast = true\n"),
                         {"--ports", "5"}, error))
      << error;
  EXPECT_EQ(tool.package, "/var/lib/zkm410/firmware.pkg");
  EXPECT_EQ(tool.ports, "5");
  EXPECT_EQ(tool.phones, 3u);
  EXPECT_TRUE(tool.fast);
}

TEST_F(ConfigFile, BadSettingsNameFileLineAndKey) {
  const std::string where = dir_.File("tool.conf");
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"ports = 1\nspeed = 3\n", where + ":2: unknown setting 'speed'"},
      {"ports 1-4\n", where + ":1: expected KEY = VALUE, got 'ports 1-4'"},
      {"ports =\n", where + ":1: 'ports =' needs a key and a value"},
      {"ports = 1\nports = 2\n", where + ":2: 'ports' is set twice"},
      {"phones = many\n", where + ":1: phones = many: "},
      {"pause-scale = 200000\n", where + ":1: pause-scale = 200000: "},
      {"config = other.conf\n", where + ":1: unknown setting 'config'"},
      {"help = true\n", where + ":1: unknown setting 'help'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh Tool per case keeps options parsed or set by one case from counting as given in the
    // next.
    Tool tool;
    std::string error;
    EXPECT_FALSE(tool.Apply(Lines(c.text), {}, error));
    // Just the expected prefix is compared. For 'phones = many' and the out-of-range pause-scale,
    // the text after the last colon is left open.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
  }
  // Exclusions hold between the file and the command line.
  Tool tool;
  std::string error;
  EXPECT_FALSE(tool.Apply(Lines("fast = true\n"), {"--pause-scale", "50"}, error));
  EXPECT_EQ(error, where + ":1: 'fast' cannot go with --pause-scale");
  // A needed option may come from a later line.
  Tool needs;
  EXPECT_TRUE(needs.Apply(Lines("hold = true\nhttp = 8080\n"), {}, error)) << error;
  EXPECT_TRUE(needs.hold);
  Tool alone;
  EXPECT_FALSE(alone.Apply(Lines("ports = 3\nhold = true\n"), {}, error));
  EXPECT_EQ(error, where + ":2: 'hold' needs --http");
}

TEST_F(ConfigFile, BridgeConfigSortsSlotLinesFromSettings) {
  std::vector<zkmbridge::Link> links;
  std::vector<ConfigLine> settings;
  std::string error;
  ASSERT_TRUE(zkmbridge::ParseBridgeConfig(Lines("/dev/ttyCOM41 41\nhost = 127.0.0.2\n/dev/ttyUSB3\t56\n"), links,
                                           settings, error))
      << error;
  // Three lines go in; the two starting with a device path become links and the KEY = VALUE line
  // stays a setting with its own number, 2. A tab separates device and port as well as a space
  // does.
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].device, "/dev/ttyCOM41");
  EXPECT_EQ(links[0].portNumber, 41u);
  EXPECT_EQ(links[1].device, "/dev/ttyUSB3");
  EXPECT_EQ(links[1].portNumber, 56u);
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].number, 2u);

  const std::string where = dir_.File("tool.conf");
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"/dev/ttyCOM41\n", where + ":1: expected DEVICE PORT (e.g. /dev/ttyCOM41 41) or KEY = VALUE, got "},
      {"/dev/ttyCOM41 41 42\n", where + ":1: expected DEVICE PORT"},
      {"ttyCOM41 41\n", where + ":1: device 'ttyCOM41' is not an absolute path"},
      {"/dev/ttyCOM41 4x\n", where + ":1: '4x' is not a port number"},
      {"/dev/ttyCOM40 40\n", where + ":1: port number 40 is outside 41..56"},
      {"/dev/ttyCOM41 99999999999\n", where + ":1: '99999999999' is not a port number"},
      {"/dev/a 41\n# b\n/dev/a 42\n", where + ":3: device /dev/a is already on line 1"},
      {"/dev/a 41\n/dev/b 41\n", where + ":2: port number 41 is already on line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<zkmbridge::Link> out;
    std::vector<ConfigLine> rest;
    EXPECT_FALSE(zkmbridge::ParseBridgeConfig(Lines(c.text), out, rest, error));
    EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    // A refused file yields no links at all, even where its first line was good, as with '/dev/a
    // 41' in the two duplicate cases.
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace
