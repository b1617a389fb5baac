// The library's line: every port operation goes to the serial or the bridge
// implementation by the transport mode at the time of the call.
#include "transport/port.h"
#include "transport/transport_impl.h"

namespace {
// A handle carries no mark of the mode it was opened in, so the mode has to stay the same from
// PortOpen to PortClose; otherwise the handle reaches the other implementation.
bool SerialModeNow() { return GetTransportMode() == kSerialMode; }
}  // namespace

int32_t PortOpen(PortHandle* handle, uint32_t baudRate, uint32_t portNumber) {
  if (handle == nullptr) return PORT_ERROR;
  // The baud rate goes no further than serial mode: the bridge program owns the real line.
  return SerialModeNow() ? SerialPortOpen(handle, baudRate, portNumber) : BridgePortOpen(handle, portNumber);
}

int32_t PortClose(PortHandle* handle) {
  if (handle == nullptr) return PORT_ERROR;
  return SerialModeNow() ? SerialPortClose(handle) : BridgePortClose(handle);
}

int32_t PortSetTimeouts(PortHandle handle, uint32_t readMs, uint32_t writeMs) {
  return SerialModeNow() ? SerialPortSetTimeouts(handle, readMs, writeMs)
                         : BridgePortSetTimeouts(handle, readMs, writeMs);
}

int32_t PortWrite(PortHandle handle, const void* data, uint32_t count) {
  if (data == nullptr && count != 0) return PORT_ERROR;
  return SerialModeNow() ? SerialPortWrite(handle, data, count) : BridgePortWrite(handle, data, count);
}

int32_t PortRead(PortHandle handle, void* buffer, uint32_t count) {
  // A count of 0 may come with a null buffer; on the bridge it sends no request and only clears
  // the mark of a pending one.
  if (buffer == nullptr && count != 0) return PORT_ERROR;
  return SerialModeNow() ? SerialPortRead(handle, buffer, count) : BridgePortRead(handle, buffer, count);
}

// The bridge has nothing to flush, so there the handle is not even checked.
int32_t PortFlush(PortHandle handle) { return SerialModeNow() ? SerialPortFlush(handle) : PORT_OK; }
