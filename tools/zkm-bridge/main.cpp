// zkm-bridge: owns the phones' serial lines and relays each one to the
// ZKM410 plug-in's TCP bridge port of its slot (port number + 3960).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/net.h"
#include "tools/common/cli_settings.h"
#include "tools/common/tool_cli.h"
#include "tools/zkm-bridge/bridge.h"
#include "tools/zkm-bridge/bridge_config.h"
#include "tools/zkm-bridge/learn_slots.h"
#include "tools/zkm-bridge/link_config.h"

namespace {

constexpr char kTool[] = "zkm-bridge";

// The handler takes no context argument, so the pipe has to live at file scope. Index 0, the read
// end, goes to RunBridge; index 1 is written by OnStopSignal. Both stay -1 until
// InstallStopHandlers has run.
int g_stopPipe[2] = {-1, -1};

// Does nothing but write(), which is async-signal-safe; logging or allocating here could deadlock
// on a lock the interrupted code holds. The write end is non-blocking, so a full pipe makes the
// call fail instead of hanging, and the bytes already in it carry the stop request.
void OnStopSignal(int) {
  const char byte = 1;
  ssize_t ignored = ::write(g_stopPipe[1], &byte, 1);
  (void)ignored;
}

int UsageError(const std::string& message) { return zkmtool::UsageError(kTool, message); }

// The pipe is created before the handlers are registered, because a signal may arrive straight
// after sigaction and needs a valid descriptor to write to. On false, errno still holds the
// reason, which Run prints with perror.
bool InstallStopHandlers() {
  if (::pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGINT, &sa, nullptr) != 0 || sigaction(SIGTERM, &sa, nullptr) != 0) return false;
  // Without this, writing to a TCP connection the peer has closed would end the whole process and
  // with it the other links; ignored, the write fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  return true;
}

int Run(int argc, char** argv) {
  // Decided before the option parser sees the arguments. Shifting by one makes "learn-slots" the
  // argv[0] of the subcommand, so "zkm-bridge learn-slots --slots 3" arrives there as three
  // arguments.
  if (argc > 1 && std::string(argv[1]) == "learn-slots") return zkmbridge::RunLearnSlots(argc - 1, argv + 1);

  CLI::App app{
      "zkm-bridge - relays phones' serial lines to the ZKM410 plug-in's TCP bridge ports.\n"
      "For every link it waits for the device, connects to the plug-in at HOST:(port number + 3960), answers the\n"
      "open message and relays bytes; when the device goes it disconnects, when it comes back it connects again;\n"
      "when the plug-in ends the connection it waits for the device to go and come back first.",
      kTool};
  zkmtool::SetUpTool(
      app, kTool, "stopped by SIGINT or SIGTERM", "the relay loop failed",
      "Example: zkm-bridge --link /dev/ttyCOM%u=41-56 --host 127.0.0.1\n"
      "--config FILE: one line per slot, DEVICE PORT (e.g. /dev/ttyCOM41 41), and KEY = VALUE lines for the\n"
      "options host, baud and delivery; '#' starts a comment. Options on the command line win over the file.\n"
      "zkm-bridge learn-slots (see zkm-bridge learn-slots --help) writes that file and the slots' udev rules.\n"
      "Log lines go to stderr.");
  // Kept as raw text while parsing; the links are built further down, after those of the config
  // file.
  std::vector<std::string> linkTexts;
  std::string host = "127.0.0.1";
  uint32_t baud = zkmbridge::kDefaultBaud;
  std::string delivery = "on-request";
  app.add_option("--link", linkTexts,
                 "A serial device and the plug-in port number it belongs to (41..56), repeatable:\n"
                 "DEVICE=PORT (e.g. /dev/ttyUSB0=41) or PATTERN=FIRST-LAST, the pattern's %u being\n"
                 "the port number (e.g. /dev/ttyCOM%u=41-56)")
      ->type_name("DEVICE=PORT")
      ->take_all();
  std::string configPath;
  app.add_option("--config", configPath, "read links and options from this file")->check(zkmtool::InputFile());
  // Checked as they are read, so that a bad value from the --config file is named with its line.
  app.add_option("--host", host, "IPv4 address of the machine running the plug-in")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](std::string& text) {
            // CLI11 takes an empty string from a validator as acceptance and any other text as the
            // error message.
            return platform::IsIpv4Address(text.c_str()) ? std::string()
                                                         : "'" + text + "' is not a dotted IPv4 address";
          },
          "IPV4"));
  app.add_option("--baud", baud, "Line speed (8N1, no flow control, DTR and RTS raised)")
      ->capture_default_str()
      ->check(CLI::Validator(
          [](std::string& text) {
            uint32_t value = 0;
            // Text that is not a number is let through here, so that CLI11's own conversion
            // reports it; only a real number outside the supported speeds gets the message below.
            if (!CLI::detail::lexical_cast(text, value) || zkmbridge::IsSupportedBaud(value)) return std::string();
            return "unsupported line speed " + text + " (supported: " + zkmbridge::SupportedBauds() + ")";
          },
          "BAUD"));
  app.add_option("--delivery", delivery,
                 "on-request: read from the line only what the plug-in's read requests ask for;\n"
                 "eager: pass every byte from the line on at once")
      ->capture_default_str()
      ->check(CLI::IsMember({"on-request", "eager"}));
  // A value here is a finished exit status, and the run ends with it.
  if (const auto done = zkmtool::ParseCommandLine(app, argc, argv)) return *done;

  zkmbridge::BridgeConfig config;
  std::string error;
  if (!configPath.empty()) {
    std::vector<zkmtool::ConfigLine> lines;
    std::vector<zkmtool::ConfigLine> settings;
    // The steps build on each other and stop at the first failure, whose message is in `error`.
    // ApplySettings can still change host, baud and delivery, so they are copied into `config`
    // only afterwards.
    if (!zkmtool::ReadConfigLines(configPath, lines, error) ||
        !zkmbridge::ParseBridgeConfig(lines, config.links, settings, error) ||
        !zkmtool::ApplySettings(app, settings, {"config", "link"}, error))
      return UsageError(error);
  }
  // These links are added to those of the file and do not replace them. A file line "/dev/ttyCOM41
  // 41" together with --link /dev/ttyUSB0=41 therefore serves port 41 twice, which CheckLinks
  // refuses below.
  for (const std::string& text : linkTexts)
    if (!zkmbridge::ParseLink(text, config.links, error)) return UsageError(error);
  if (config.links.empty()) return UsageError("no links: give --link or a --config file that lists them");
  if (!zkmbridge::CheckLinks(config.links, error)) return UsageError(error);
  config.host = host;
  config.baud = baud;
  // The option's check admits just two words, so whatever is not "eager" is "on-request".
  config.delivery = delivery == "eager" ? zkmbridge::Delivery::Eager : zkmbridge::Delivery::OnRequest;

  if (!InstallStopHandlers()) {
    std::perror("zkm-bridge: cannot install the signal handlers");
    return zkmtool::kExitFault;
  }
  zkmbridge::LogLine("serving %zu link(s) at %u baud, %s delivery", config.links.size(), config.baud, delivery.c_str());
  // The read end becomes readable once a stop signal has been caught, which lets the relay loop
  // wait for it like for its other descriptors.
  const int rc = zkmbridge::RunBridge(config, g_stopPipe[0]);
  return rc == 0 ? zkmtool::kExitOk : zkmtool::kExitFault;
}

}  // namespace

int main(int argc, char** argv) {
  return zkmtool::RunGuarded(kTool, [&] { return Run(argc, argv); });
}
