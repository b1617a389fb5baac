// The phone's end of the line: how the simulated phone is plugged in (as the
// peer of the plug-in's TCP-bridge listener, or as a pty published under the
// COM port's device name), how it exchanges bytes with the host, and how it
// goes away when it resets.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "sim/phone_sim.h"
#include "sim/wire.h"

namespace zkmsim {

// The host closed its side, or the line went away under the phone.
struct LinkClosed : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The simulator was stopped while the phone waited.
struct SimStopped : std::runtime_error {
  SimStopped() : std::runtime_error("stopped") {}
};

class PhoneLink {
 public:
  virtual ~PhoneLink() = default;
  // Exactly n bytes from the host, waiting without limit.
  // Throws LinkClosed or SimStopped.
  virtual void Read(uint8_t* out, size_t n) = 0;
  // Bytes for the host (queued until asked for in OnRequest delivery).
  virtual void Write(const uint8_t* data, size_t n) = 0;
  // Waits until the host has taken everything written, or it closed, or
  // timeoutMs passed.
  virtual void Flush(int timeoutMs) = 0;
  // Waits up to timeoutMs for the host to close its side, dropping whatever it
  // still sends. True when it closed.
  virtual bool WaitHostClose(int timeoutMs) = 0;
  // The phone goes away: the connection closes, the device node disappears.
  virtual void Disconnect() = 0;
};

// Plugs a phone in and waits until the host starts talking to it. A host that
// opens the port and closes it again before any byte (its check that the
// previous phone is still there) sees the phone unplugged for replugDelayMs
// and plugged in again. Null when stopped; throws std::runtime_error when the
// port cannot be published at all.
std::unique_ptr<PhoneLink> AwaitSession(const PhoneConfig& config, const std::atomic<bool>& stop);

// The device path for a COM number from a pattern holding one "%u".
std::string SerialLinkPath(const std::string& pattern, uint32_t comNumber);

// Sleeps up to ms, waking early when stop is set. False when stopped.
bool SleepUnlessStopped(uint32_t ms, const std::atomic<bool>& stop);

}  // namespace zkmsim
