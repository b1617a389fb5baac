// Serial devices. The handle is the operating system's own (a file
// descriptor on POSIX); -1 means none. Every function reports failure through
// its result and leaves errno / the last error as the system set it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

using OsHandle = std::intptr_t;
constexpr OsHandle kInvalidHandle = -1;

// The device path serial mode opens for a COM port number. POSIX: made from a
// pattern with exactly one %u (default "/dev/ttyCOM%u"). Windows: "\\.\COM%u".
std::string SerialDevicePath(unsigned comNumber);
// Replaces the POSIX pattern. False (and nothing changed) for a null,
// over-long or malformed pattern, and always on Windows.
bool SetSerialDevicePattern(const char* pattern);

// Opens the device for exclusive synchronous read and write.
OsHandle SerialOpen(const std::string& path);
// The same, saying why an open failed: no such device (no phone plugged in),
// used by another program, permission denied, or anything else.
enum class OpenProblem { None, Absent, Busy, Denied, Other };
OsHandle SerialOpen(const std::string& path, OpenProblem* why);
// Clears pending line errors (ClearCommError role).
bool SerialClearErrors(OsHandle h);
// Input and output queue sizes, where the platform has them (SetupComm role).
bool SerialSetQueues(OsHandle h, uint32_t inBytes, uint32_t outBytes);
// 8 data bits, no parity, one stop bit, no flow control, DTR and RTS raised,
// at the given baud rate (GetCommState / SetCommState role).
bool SerialConfigure(OsHandle h, uint32_t baud);
// Clears a break condition (ClearCommBreak role).
bool SerialClearBreak(OsHandle h);
// Drops both queues (PurgeComm role).
bool SerialPurge(OsHandle h);
// Total timeouts with the meaning of the Win32 ones with multiplier 1: a read
// of n bytes may take up to readMs + n milliseconds, a write writeMs + n.
bool SerialSetTimeouts(OsHandle h, uint32_t readMs, uint32_t writeMs);
// Reads up to n bytes within the read timeout; returns the count read (0 when
// nothing arrived) or -1 on failure. On a job's thread, reads and writes give
// up (-1) once the job is told to stop (platform/stop.h).
long SerialRead(OsHandle h, void* buffer, size_t n);
// Writes up to n bytes within the write timeout; returns the count written or -1.
long SerialWrite(OsHandle h, const void* data, size_t n);
// Waits until everything written has left (FlushFileBuffers role).
bool SerialFlush(OsHandle h);
bool SerialClose(OsHandle h);

}  // namespace platform
