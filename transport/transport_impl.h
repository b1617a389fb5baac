// The two implementations behind the port operations; port.cpp picks one by
// the transport mode at every call.
#pragma once
#include "transport/port.h"

int32_t SerialPortOpen(PortHandle* handle, uint32_t baudRate, uint32_t portNumber);
int32_t SerialPortClose(PortHandle* handle);
int32_t SerialPortSetTimeouts(PortHandle handle, uint32_t readMs, uint32_t writeMs);
int32_t SerialPortWrite(PortHandle handle, const void* data, uint32_t count);
int32_t SerialPortRead(PortHandle handle, void* buffer, uint32_t count);
int32_t SerialPortFlush(PortHandle handle);

int32_t BridgePortOpen(PortHandle* handle, uint32_t portNumber);
int32_t BridgePortClose(PortHandle* handle);
int32_t BridgePortSetTimeouts(PortHandle handle, uint32_t readMs, uint32_t writeMs);
int32_t BridgePortWrite(PortHandle handle, const void* data, uint32_t count);
int32_t BridgePortRead(PortHandle handle, void* buffer, uint32_t count);
