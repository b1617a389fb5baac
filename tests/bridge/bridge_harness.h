// Peers for the bridge tests: the zkm-bridge program run as a child process,
// a pty standing in for a phone's serial device, and a scripted plug-in side
// listening on the port's TCP port.
#pragma once
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "support/temp_dir.h"

namespace bridgetest {

using Bytes = std::vector<uint8_t>;

using zkmtest::TempDir;

// The bridge program with its stderr collected line by line.
class BridgeProcess {
 public:
  explicit BridgeProcess(const std::vector<std::string>& args);
  ~BridgeProcess();
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  // Waits until `count` log lines contain `text`.
  bool WaitLog(const std::string& text, int timeoutMs = 5000, int count = 1);
  int CountLog(const std::string& text);
  std::string Log();
  // SIGTERM, then the exit code (-1 if it did not end and had to be killed).
  int Stop(int timeoutMs = 3000);

 private:
  pid_t pid_ = -1;
  int errFd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string log_;
  bool ended_ = false;
  int exitCode_ = -1;
};

// Runs the bridge program to its end (command-line checks).
struct Finished {
  int exitCode = -1;  // -1: did not end in time
  std::string out;
  std::string err;
};
Finished RunToEnd(const std::vector<std::string>& args, int timeoutMs = 5000);

// A phone's serial device: a pty whose slave is published at `path` (a
// symlink, as udev gives a station slot). The test plays the phone on the
// master side.
class FakeDevice {
 public:
  explicit FakeDevice(std::string path, bool plugged = true);
  ~FakeDevice();
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  void Plug();
  void Unplug();  // the node goes and the line hangs up
  // The next n bytes the bridge wrote to the line (empty on timeout).
  Bytes Read(size_t n, int timeoutMs = 3000);
  // Nothing arrives on the line for ms.
  bool Quiet(int ms);
  void Write(const Bytes& bytes);
  void Write(std::initializer_list<uint8_t> bytes) { Write(Bytes(bytes)); }
  // True once the bridge has closed its side of the line.
  bool WaitLineClosed(int timeoutMs = 3000);

 private:
  std::string path_;
  int master_ = -1;
};

// The plug-in's end: listens on TestLoopback():(port number + 3960) and speaks the
// bridge framing by hand, so a test can also send what the plug-in never would.
class PluginSide {
 public:
  explicit PluginSide(uint32_t portNumber);
  ~PluginSide();
  PluginSide(const PluginSide&) = delete;
  PluginSide& operator=(const PluginSide&) = delete;

  // Takes the bridge's next connection. With sendOpen, sends 0B 0A 00 00 00
  // and reads the bridge's 4-byte answer into OpenAnswer().
  bool Accept(int timeoutMs = 3000, bool sendOpen = true);
  const Bytes& OpenAnswer() const { return answer_; }
  // No connection comes in for ms.
  bool NoConnectionWithin(int ms);

  void Send(const Bytes& bytes);
  void Send(std::initializer_list<uint8_t> bytes) { Send(Bytes(bytes)); }
  void SendWrite(const Bytes& data);     // 01 <n> <data>
  void SendReadRequest(uint32_t count);  // 00 <n>
  Bytes Read(size_t n, int timeoutMs = 3000);
  bool Quiet(int ms);                     // no byte arrives for ms
  bool WaitClosed(int timeoutMs = 3000);  // the bridge closed the connection
  void Close();                           // closes the accepted connection

 private:
  int listener_ = -1;
  int conn_ = -1;
  Bytes answer_;
};

Bytes Pattern(size_t n, uint32_t seed);

using zkmtest::TestLoopback;

}  // namespace bridgetest
