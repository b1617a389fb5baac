// Slot learning: the real zkm-bridge learn-slots against simulated USB serial
// devices (symlinks appearing in the folder that stands for
// /dev/serial/by-path), checked against hand-written rules and bridge
// configuration files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "bridge/bridge_harness.h"

namespace {

using bridgetest::TempDir;

// Expected byte for byte, and once only, even after the tool rewrites a file that already had it.
// Its two lines count in the line numbers of error messages.
constexpr char kRulesHeader[] =
    "# Stable device names for the station's slots, written by zkm-bridge learn-slots.\n"
    "# Slot N is /dev/ttyCOM<40+N>; \"zkm-bridge learn-slots --slots N\" learns one slot again.\n";

// USB ports of a bench as udev's by-path names give them.
constexpr char kPortA[] = "pci-0000:00:14.0-usb-0:1.1:1.0-port0";
constexpr char kPortB[] = "pci-0000:00:14.0-usb-0:1.2:1.0-port0";
// A longer hub chain and no "-port0" ending, so a tool that relied on one fixed form of name would
// fail here.
constexpr char kPortC[] = "pci-0000:00:14.0-usb-0:1.3.4:1.0";
constexpr char kPortD[] = "pci-0000:03:00.0-usb-0:2:1.0-port0";

// A file that cannot be opened reads as "", the same as an empty one. The failure test leans on
// this: where a case gives no rules or config, a file that was never created equals the case's
// empty text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Keeps a path one word for the shell that popen starts. The text must hold no single quote of its
// own.
std::string Quote(const std::string& s) { return "'" + s + "'"; }

struct Outcome {
  // Stays -1 when the command could not be started or did not exit normally, which no real exit
  // code can equal.
  int exitCode = -1;
  std::string output;
};

class LearnSlots : public ::testing::Test {
 protected:
  std::string WatchDir() const { return dir_.File("by-path"); }
  std::string Rules() const { return dir_.File("70-zkm410-slots.rules"); }
  std::string Config() const { return dir_.File("bridge.conf"); }

  // A phone plugged in: its by-path name appears (again, if it was there).
  void Plug(const std::string& name) {
    ::mkdir(WatchDir().c_str(), 0755);
    // An old link of this name goes first, since symlink() fails on an existing name; removing and
    // making it again also stands for a replug. The target need not exist, as symlink() does not
    // check it.
    const std::string link = WatchDir() + "/" + name;
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink("../../ttyUSB0", link.c_str()), 0);
  }

  // Runs learn-slots; whenever it asks for slot N, `bench(N)` plugs phones.
  Outcome Learn(const std::string& slots, const std::function<void(int)>& bench, const std::string& timeout = "10") {
    // Slots and timeout reach the shell unquoted, so they must be plain words such as 1-3 or 1,2.
    // Standard error joins the one pipe read below, where the tests look for prompts and errors
    // alike.
    const std::string command = Quote(ZKM_BRIDGE_EXE) + " learn-slots --slots " + slots + " --watch-dir " +
                                Quote(WatchDir()) + " --rules " + Quote(Rules()) + " --config " + Quote(Config()) +
                                " --timeout " + timeout + " 2>&1";
    FILE* out = ::popen(command.c_str(), "r");
    Outcome run;
    if (out == nullptr) return run;
    char line[1024];
    // Read line by line while the tool is still running, so that bench acts between a prompt and
    // whatever the tool prints next.
    while (std::fgets(line, sizeof line, out) != nullptr) {
      run.output += line;
      int slot = 0;
      // The prompt: "Slot N (/dev/ttyCOM<40+N>): plug a phone into slot N".
      const char* ask = std::strstr(line, "plug a phone into slot ");
      // Both checks are needed. A refusal such as "pci-... is slot 1's USB port already: plug a
      // phone into slot 2" holds the same words but starts with the port name. Taking it for a
      // prompt would call bench(2) again, and the count of one prompt per slot would fail.
      if (std::strncmp(line, "Slot ", 5) == 0 && ask != nullptr &&
          std::sscanf(ask, "plug a phone into slot %d", &slot) == 1)
        bench(slot);
    }
    const int status = ::pclose(out);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }

  TempDir dir_{"zkm-learn"};
};

TEST_F(LearnSlots, LearnsEachSlotsUsbPortAndWritesRulesAndBridgeConfig) {
  // The folder comes with the first serial device, as on a bench with nothing plugged in.
  std::map<int, int> asked;
  const Outcome run = Learn("1-3", [&](int slot) {
    ++asked[slot];
    if (slot == 1) Plug(kPortA);
    if (slot == 2) {
      Plug(kPortA);  // slot 1's phone replugged by mistake: refused, still waiting for slot 2
      Plug(kPortB);
    }
    if (slot == 3) {
      // Every phone unplugged: udev removes the folder, and makes it again for the next one.
      std::filesystem::remove_all(WatchDir());
      Plug(kPortC);
    }
  });
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(asked, (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}})) << run.output;
  EXPECT_NE(run.output.find(std::string(kPortA) + " is slot 1's USB port already: plug a phone into slot 2"),
            std::string::npos)
      << run.output;

  EXPECT_EQ(ReadFile(Rules()),
            std::string(kRulesHeader) +
                "SUBSYSTEM==\"tty\", SYMLINK==\"serial/by-path/pci-0000:00:14.0-usb-0:1.1:1.0-port0\", "
                "SYMLINK+=\"ttyCOM41\", ENV{ZKM_PORT}=\"41\"\n"
                "SUBSYSTEM==\"tty\", SYMLINK==\"serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0\", "
                "SYMLINK+=\"ttyCOM42\", ENV{ZKM_PORT}=\"42\"\n"
                "SUBSYSTEM==\"tty\", SYMLINK==\"serial/by-path/pci-0000:00:14.0-usb-0:1.3.4:1.0\", "
                "SYMLINK+=\"ttyCOM43\", ENV{ZKM_PORT}=\"43\"\n");
  EXPECT_EQ(ReadFile(Config()),
            "# zkm-bridge links, one line per slot: DEVICE PORT. Settings: host, baud, delivery (KEY = VALUE).\n"
            "/dev/ttyCOM41 41\n"
            "/dev/ttyCOM42 42\n"
            "/dev/ttyCOM43 43\n");
  // What was written is what the bridge reads.
  const bridgetest::Finished check = bridgetest::RunToEnd({"--config", Config(), "--baud", "12345"});
  // The unsupported speed makes the bridge stop by itself instead of staying up. That it complains
  // about --baud, and not about a line of the config file, is the sign that it accepted the file.
  EXPECT_EQ(check.exitCode, 2);
  EXPECT_NE(check.err.find("--baud: unsupported line speed 12345"), std::string::npos) << check.err;
}

TEST_F(LearnSlots, LearningSlotsAgainChangesOnlyThoseSlots) {
  const std::string rule41 =
      "SUBSYSTEM==\"tty\", SYMLINK==\"serial/by-path/pci-0000:00:14.0-usb-0:1.1:1.0-port0\", SYMLINK+=\"ttyCOM41\", "
      "ENV{ZKM_PORT}=\"41\"\n";
  const std::string rule42 =
      "SUBSYSTEM==\"tty\", SYMLINK==\"serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0\", SYMLINK+=\"ttyCOM42\", "
      "ENV{ZKM_PORT}=\"42\"\n";
  const std::string rule43 =
      "SUBSYSTEM==\"tty\", SYMLINK==\"serial/by-path/pci-0000:00:14.0-usb-0:1.3.4:1.0\", SYMLINK+=\"ttyCOM43\", "
      "ENV{ZKM_PORT}=\"43\"\n";
  WriteFile(Rules(), std::string(kRulesHeader) + rule41 + rule42 + rule43);
  WriteFile(Config(),
            "# bench 7\n"
            "/dev/ttyCOM43 43\n"
            "host = 127.0.0.2\n"
            "/dev/ttyUSB9 50   # a phone on a hub, by hand\n"
            "/dev/ttyCOM41 41\n");

  // Slot 3 moves to another USB port; slots 1 and 2 stay as they were.
  const Outcome one = Learn("3", [&](int) { Plug(kPortD); });
  ASSERT_EQ(one.exitCode, 0) << one.output;
  const std::string rule43New =
      "SUBSYSTEM==\"tty\", SYMLINK==\"serial/by-path/pci-0000:03:00.0-usb-0:2:1.0-port0\", SYMLINK+=\"ttyCOM43\", "
      "ENV{ZKM_PORT}=\"43\"\n";
  EXPECT_EQ(ReadFile(Rules()), std::string(kRulesHeader) + rule41 + rule42 + rule43New);
  // The comment line and the setting come first, then the links by port: 41, 43, 50. The remark
  // behind the ttyUSB9 link is dropped, but the link itself stays. Port 42 has a rule but no link,
  // and learning slot 3 does not add one.
  EXPECT_EQ(ReadFile(Config()),
            "# bench 7\n"
            "host = 127.0.0.2\n"
            "/dev/ttyCOM41 41\n"
            "/dev/ttyCOM43 43\n"
            "/dev/ttyUSB9 50\n");

  // Two slots swapped: slot 1 may take slot 2's port, as slot 2 is learned next.
  const Outcome swap = Learn("1,2", [&](int slot) { Plug(slot == 1 ? kPortB : kPortA); });
  ASSERT_EQ(swap.exitCode, 0) << swap.output;
  // Slot 1 takes a port that slot 2's rule still names in the file. The first test's refusal
  // differs: there the port had already been learned for slot 1 in the same run, while here slot 2
  // is still to come.
  const std::string rule41Swapped =
      "SUBSYSTEM==\"tty\", SYMLINK==\"serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0\", SYMLINK+=\"ttyCOM41\", "
      "ENV{ZKM_PORT}=\"41\"\n";
  const std::string rule42Swapped =
      "SUBSYSTEM==\"tty\", SYMLINK==\"serial/by-path/pci-0000:00:14.0-usb-0:1.1:1.0-port0\", SYMLINK+=\"ttyCOM42\", "
      "ENV{ZKM_PORT}=\"42\"\n";
  EXPECT_EQ(ReadFile(Rules()), std::string(kRulesHeader) + rule41Swapped + rule42Swapped + rule43New);
  EXPECT_EQ(ReadFile(Config()),
            "# bench 7\n"
            "host = 127.0.0.2\n"
            "/dev/ttyCOM41 41\n"
            "/dev/ttyCOM42 42\n"
            "/dev/ttyCOM43 43\n"
            "/dev/ttyUSB9 50\n");
}

TEST_F(LearnSlots, FailsClearlyAndKeepsTheFiles) {
  struct Case {
    const char* name;
    std::string rules;
    std::string config;
    std::string slots;
    int exitCode;
    std::string inOutput;
  };
  const std::string goodRule =
      "SUBSYSTEM==\"tty\", SYMLINK==\"serial/by-path/pci-0000:00:14.0-usb-0:1.1:1.0-port0\", SYMLINK+=\"ttyCOM41\", "
      "ENV{ZKM_PORT}=\"41\"\n";
  const Case cases[] = {
      {"no phone comes", goodRule, "", "2", 1, "slot 2: no new device appeared in "},
      {"hand-edited rule", goodRule + "KERNELS==\"1-1.2:1.0\", SYMLINK+=\"ttyCOM42\"\n", "", "2", 2,
       "70-zkm410-slots.rules:2: not a slot rule"},
      {"rule for a port twice", goodRule + goodRule, "", "2", 2, "70-zkm410-slots.rules:2: a second rule for port 41"},
      {"pattern in a by-path name",
       std::string(kRulesHeader) + "SUBSYSTEM==\"tty\", SYMLINK==\"serial/by-path/*\", "
                                   "SYMLINK+=\"ttyCOM41\", ENV{ZKM_PORT}=\"41\"\n",
       "", "2", 2, "70-zkm410-slots.rules:3: '*' is not a by-path"},
      {"broken bridge config", goodRule, "# links\n/dev/ttyCOM41 41\n/dev/ttyCOM42\n", "2", 2,
       "bridge.conf:3: expected DEVICE PORT"},
      {"slot out of range", "", "", "17", 2, "--slots"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(Rules().c_str());
    ::unlink(Config().c_str());
    if (!c.rules.empty()) WriteFile(Rules(), c.rules);
    if (!c.config.empty()) WriteFile(Config(), c.config);
    // Nothing is ever plugged in, so the case with valid files can only end by the timeout, set to
    // 1 here to keep that wait short.
    const Outcome run = Learn(
        c.slots, [](int) {}, "1");
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_NE(run.output.find(c.inOutput), std::string::npos) << run.output;
    EXPECT_EQ(ReadFile(Rules()), c.rules);
    EXPECT_EQ(ReadFile(Config()), c.config);
  }
}

}  // namespace
