// Serial COM ports through the Win32 communications API: synchronous
// (not overlapped) handles, total timeouts with multiplier 1.
#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "platform/serial.h"
#include "platform/stop.h"

namespace platform {
namespace {

constexpr DWORD kPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;  // 0x0F

// The DCB's flag word (fBinary .. fAbortOnError) follows BaudRate. Cleared:
// fParity, fOutxCtsFlow, fOutxDsrFlow, the high bits of fDtrControl and
// fRtsControl, fDsrSensitivity, fOutX, fInX, fAbortOnError. Set: the low bits
// of fDtrControl and fRtsControl (DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE).
// fBinary, fTXContinueOnXoff, fErrorChar and fNull keep the driver's values.
constexpr DWORD kDcbFlagsClear = 0x636E;
constexpr DWORD kDcbFlagsSet = 0x1010;
constexpr size_t kDcbFlagsOffset = offsetof(DCB, BaudRate) + sizeof(DWORD);
static_assert(offsetof(DCB, wReserved) == kDcbFlagsOffset + sizeof(DWORD), "DCB flag word not where expected");

HANDLE Native(OsHandle h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

std::string SerialDevicePath(unsigned comNumber) {
  char path[32];
  std::snprintf(path, sizeof path, "\\\\.\\COM%u", comNumber);
  return path;
}

// Windows always opens \\.\COMn; the pattern is a POSIX setting.
bool SetSerialDevicePattern(const char*) { return false; }

OsHandle SerialOpen(const std::string& path) {
  OpenProblem ignored = OpenProblem::None;
  return SerialOpen(path, &ignored);
}

OsHandle SerialOpen(const std::string& path, OpenProblem* why) {
  *why = OpenProblem::None;
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) return reinterpret_cast<OsHandle>(h);
  // A COM port another program holds answers "access denied".
  const DWORD error = ::GetLastError();
  *why = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND     ? OpenProblem::Absent
         : error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? OpenProblem::Busy
                                                                            : OpenProblem::Other;
  return kInvalidHandle;
}

bool SerialClearErrors(OsHandle h) {
  DWORD errors = 0;
  COMSTAT status{};
  return ::ClearCommError(Native(h), &errors, &status) != FALSE;
}

bool SerialSetQueues(OsHandle h, uint32_t inBytes, uint32_t outBytes) {
  return ::SetupComm(Native(h), inBytes, outBytes) != FALSE;
}

bool SerialConfigure(OsHandle h, uint32_t baud) {
  DCB dcb;
  std::memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(Native(h), &dcb)) return false;
  dcb.BaudRate = baud;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  DWORD flags;
  auto* raw = reinterpret_cast<unsigned char*>(&dcb);
  std::memcpy(&flags, raw + kDcbFlagsOffset, sizeof flags);
  flags = (flags & ~kDcbFlagsClear) | kDcbFlagsSet;
  std::memcpy(raw + kDcbFlagsOffset, &flags, sizeof flags);
  return ::SetCommState(Native(h), &dcb) != FALSE;
}

bool SerialClearBreak(OsHandle h) { return ::ClearCommBreak(Native(h)) != FALSE; }

bool SerialPurge(OsHandle h) { return ::PurgeComm(Native(h), kPurgeAll) != FALSE; }

bool SerialSetTimeouts(OsHandle h, uint32_t readMs, uint32_t writeMs) {
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = 0;
  t.ReadTotalTimeoutMultiplier = 1;
  t.ReadTotalTimeoutConstant = readMs;
  t.WriteTotalTimeoutMultiplier = 1;
  t.WriteTotalTimeoutConstant = writeMs;
  return ::SetCommTimeouts(Native(h), &t) != FALSE;
}

// A job told to stop reads and writes no more; one under way ends with its
// own timeout.
long SerialRead(OsHandle h, void* buffer, size_t n) {
  if (StopRequested()) return -1;
  DWORD got = 0;
  if (n > MAXDWORD) return -1;
  if (!::ReadFile(Native(h), buffer, static_cast<DWORD>(n), &got, nullptr)) return -1;
  return static_cast<long>(got);
}

long SerialWrite(OsHandle h, const void* data, size_t n) {
  if (StopRequested()) return -1;
  DWORD written = 0;
  if (n > MAXDWORD) return -1;
  if (!::WriteFile(Native(h), data, static_cast<DWORD>(n), &written, nullptr)) return -1;
  return static_cast<long>(written);
}

bool SerialFlush(OsHandle h) { return ::FlushFileBuffers(Native(h)) != FALSE; }

bool SerialClose(OsHandle h) { return ::CloseHandle(Native(h)) != FALSE; }

}  // namespace platform
