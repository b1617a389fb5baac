// Serial mode: the port number is the COM port number; the device path comes
// from the platform (a udev-stable name on POSIX, \\.\COMn on Windows).
#include "base/failure_note.h"
#include "base/trace.h"
#include "platform/serial.h"
#include "platform/stop.h"
#include "transport/port_problem.h"
#include "transport/transport_impl.h"

namespace {
constexpr uint32_t kQueueBytes = 8192;
// These timeouts hold from the open until a later SerialPortSetTimeouts call replaces them.
constexpr uint32_t kOpenReadTimeoutMs = 20;
constexpr uint32_t kOpenWriteTimeoutMs = 5000;

// Words for the failure note when the device itself failed.
void NoteFailed() {
  // A requested stop can also make a device call fail, so it is asked about first and not reported
  // as an unplugged device.
  note::Line(platform::StopRequested() ? "stopped by the host" : "the serial device is gone (unplugged)");
}
}  // namespace

// The handle is stored before any setup step runs. When a later step fails, the result is
// PORT_ERROR but *handle still holds the open device, and the caller releases it with
// SerialPortClose.
int32_t SerialPortOpen(PortHandle* handle, uint32_t baudRate, uint32_t portNumber) {
  ConsoleLog("[com] Opening the communication port: baudrate=%u\n", baudRate);
  const std::string path = platform::SerialDevicePath(portNumber);
  platform::OpenProblem why = platform::OpenProblem::None;
  const platform::OsHandle h = platform::SerialOpen(path, &why);
  *handle = h;
  // A device that is not there is a port without a phone; one that is there
  // but cannot be opened says why on the port until it opens.
  switch (why) {
    case platform::OpenProblem::None:
    case platform::OpenProblem::Absent:
      ClearPortProblem(portNumber);
      break;
    case platform::OpenProblem::Busy:
      SetPortProblem(portNumber, kPortBusy, "%s is used by another program", path.c_str());
      break;
    case platform::OpenProblem::Denied:
      SetPortProblem(portNumber, kPortDenied, "%s: permission denied", path.c_str());
      break;
    case platform::OpenProblem::Other:
      SetPortProblem(portNumber, kPortOpenFailed, "%s cannot be opened", path.c_str());
      break;
  }
  // Failures from here on leave no port problem behind, since the switch has already settled that
  // record from the open alone.
  if (h == platform::kInvalidHandle) return PORT_ERROR;
  if (!platform::SerialClearErrors(h)) return PORT_ERROR;
  if (!platform::SerialSetQueues(h, kQueueBytes, kQueueBytes)) return PORT_ERROR;
  if (!platform::SerialConfigure(h, baudRate)) return PORT_ERROR;
  if (!platform::SerialClearBreak(h) || !platform::SerialPurge(h)) return PORT_ERROR;
  if (SerialPortSetTimeouts(h, kOpenReadTimeoutMs, kOpenWriteTimeoutMs) != PORT_OK) return PORT_ERROR;
  return PORT_OK;
}

int32_t SerialPortClose(PortHandle* handle) {
  ConsoleLog("[com] Closing the communication port\n");
  // Resetting the handle below makes a second close a no-op that still answers PORT_OK.
  if (*handle != kNoPort) {
    platform::SerialClose(*handle);
    *handle = kNoPort;
  }
  return PORT_OK;
}

int32_t SerialPortSetTimeouts(PortHandle handle, uint32_t readMs, uint32_t writeMs) {
  return platform::SerialSetTimeouts(handle, readMs, writeMs) ? PORT_OK : PORT_ERROR;
}

int32_t SerialPortWrite(PortHandle handle, const void* data, uint32_t count) {
  // Must come first: an empty write would otherwise count as zero bytes taken and answer
  // PORT_NOT_SENT.
  if (count == 0) return PORT_OK;
  const long written = platform::SerialWrite(handle, data, count);
  if (written < 0) return NoteFailed(), PORT_ERROR;
  if (written == 0) return note::Line("the serial line took nothing in time"), PORT_NOT_SENT;
  // Negative results have returned by now, so the cast cannot turn -1 into a huge count. For a
  // count of 4, 2 written ends here as PORT_ERROR, while 4 goes on to the flush.
  if (static_cast<uint32_t>(written) < count)
    return note::Line("the serial line took a write only in part"), PORT_ERROR;
  // PORT_OK needs the flush to succeed too, not just the write.
  return platform::SerialFlush(handle) ? PORT_OK : (NoteFailed(), PORT_ERROR);
}

int32_t SerialPortRead(PortHandle handle, void* buffer, uint32_t count) {
  if (count == 0) return PORT_OK;
  const long got = platform::SerialRead(handle, buffer, count);
  if (got < 0) return NoteFailed(), PORT_ERROR;
  // Silence is an ordinary outcome for a polling caller, so it leaves no failure note.
  if (got == 0) return PORT_TIMEOUT;
  // With a count of 4, getting 4 is PORT_OK; getting 2 is PORT_ERROR, and those 2 bytes are
  // already taken from the line, so repeating the read would not bring them back.
  if (static_cast<uint32_t>(got) == count) return PORT_OK;
  note::Line(platform::StopRequested() ? "stopped by the host" : "the serial line brought a read only in part");
  return PORT_ERROR;
}

// Unlike the flush inside SerialPortWrite, a failure here adds no failure note.
int32_t SerialPortFlush(PortHandle handle) { return platform::SerialFlush(handle) ? PORT_OK : PORT_ERROR; }
