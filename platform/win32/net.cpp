// TCP sockets through Windows Sockets 2. Sockets stay blocking; waits use
// select(), gathered sends use WSASend.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/net.h"
#include "platform/stop.h"

namespace platform {
namespace {

constexpr WORD kWinsockVersion = MAKEWORD(2, 2);
// Sizes the stack array in SendGathered, which refuses a longer list with -1 before sending
// anything.
constexpr size_t kMaxPieces = 8;

SOCKET Native(Socket s) { return static_cast<SOCKET>(s); }

bool ParseIpv4(const char* text, in_addr& out) { return ::inet_pton(AF_INET, text, &out) == 1; }

// select() with a bound: timeoutMs < 0 waits without limit.
WaitResult WaitOnce(Socket s, bool forWrite, long timeoutMs) {
  if (s == kInvalidSocket) return WaitResult::Failed;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(Native(s), &set);
  fd_set errors;
  FD_ZERO(&errors);
  FD_SET(Native(s), &errors);
  timeval tv{};
  timeval* bound = nullptr;
  if (timeoutMs >= 0) {
    // Whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us.
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    bound = &tv;
  }
  // A failed non-blocking connect is reported in the error set, not as writable.
  const int r = ::select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, forWrite ? &errors : nullptr, bound);
  if (r == SOCKET_ERROR) return WaitResult::Failed;
  if (r == 0) return WaitResult::Timeout;
  // Must come before the Ready result: select() counts a socket in the error set as a hit too, so
  // a refused connect would otherwise pass as writable.
  if (forWrite && FD_ISSET(Native(s), &errors)) return WaitResult::Failed;
  return WaitResult::Ready;
}

// A job's waits look at its stop request between slices of kStopCheckMs.
WaitResult WaitFor(Socket s, bool forWrite, long timeoutMs) {
  // With no flag to watch, a single select() covers the whole wait.
  if (!StopWatched()) return WaitOnce(s, forWrite, timeoutMs);
  const DWORD start = ::GetTickCount();
  for (;;) {
    // A stop is reported as Failed, not Timeout, so callers give up instead of waiting again.
    if (StopRequested()) return WaitResult::Failed;
    long slice = kStopCheckMs;
    if (timeoutMs >= 0) {
      // The unsigned tick difference stays right when the tick counter wraps. With timeoutMs 250
      // the slices are about 100, 100 and 50 ms, then left reaches 0 and the wait times out.
      const long left = timeoutMs - static_cast<long>(::GetTickCount() - start);
      if (left <= 0) return WaitResult::Timeout;
      if (left < slice) slice = left;
    }
    const WaitResult r = WaitOnce(s, forWrite, slice);
    // A timed-out slice only leads to another look at the flag and the time left; readiness or
    // failure ends the wait at once.
    if (r != WaitResult::Timeout) return r;
  }
}

}  // namespace

// Must succeed before any other socket call in the process.
bool NetStartup() {
  WSADATA data{};
  return ::WSAStartup(kWinsockVersion, &data) == 0;
}

bool IsIpv4Address(const char* text) {
  in_addr addr{};
  return text != nullptr && ParseIpv4(text, addr);
}

Socket TcpSocket() {
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  return s == INVALID_SOCKET ? kInvalidSocket : static_cast<Socket>(s);
}

bool SetReuseAddress(Socket s) {
  BOOL one = TRUE;
  return ::setsockopt(Native(s), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one) == 0;
}

bool SetNoDelay(Socket s) {
  BOOL one = TRUE;
  return ::setsockopt(Native(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one) == 0;
}

ListenResult Listen(Socket s, uint16_t port, int backlog) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (!ParseIpv4(ListenAddress().c_str(), addr.sin_addr)) return ListenResult::Failed;
  // Either call failing leads to the same error mapping, read before another socket call can
  // replace it. The socket stays open on failure and remains the caller's to close.
  if (::bind(Native(s), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(Native(s), backlog) != 0) {
    const int error = ::WSAGetLastError();
    if (error == WSAEADDRINUSE) return ListenResult::InUse;
    if (error == WSAEACCES) return ListenResult::Denied;
    return ListenResult::Failed;
  }
  return ListenResult::Ok;
}

bool BindAndListen(Socket s, uint16_t port, int backlog) { return Listen(s, port, backlog) == ListenResult::Ok; }

Socket Accept(Socket listener) {
  // Blocks until a peer connects, so a caller that needs a time limit uses WaitReadable on the
  // listener first.
  const SOCKET c = ::accept(Native(listener), nullptr, nullptr);
  return c == INVALID_SOCKET ? kInvalidSocket : static_cast<Socket>(c);
}

bool CloseSocket(Socket s) { return s != kInvalidSocket && ::closesocket(Native(s)) == 0; }

WaitResult WaitReadable(Socket s, long timeoutMs) { return WaitFor(s, false, timeoutMs); }
WaitResult WaitWritable(Socket s, long timeoutMs) { return WaitFor(s, true, timeoutMs); }

long Receive(Socket s, void* buffer, size_t n) {
  // recv takes an int length, so a larger request is cut to the int maximum; the caller gets a
  // short count. A result of 0 for a non-empty buffer means the peer closed its side.
  const int want = n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n);
  const int r = ::recv(Native(s), static_cast<char*>(buffer), want, 0);
  return r == SOCKET_ERROR ? -1 : static_cast<long>(r);
}

long SendGathered(Socket s, const ConstBuffer* pieces, size_t count) {
  if (count > kMaxPieces) return -1;
  WSABUF buffers[kMaxPieces];
  for (size_t i = 0; i < count; ++i) {
    if (pieces[i].size > 0xFFFFFFFFu) return -1;
    buffers[i].len = static_cast<ULONG>(pieces[i].size);
    // WSABUF has no const form; WSASend only reads the bytes.
    buffers[i].buf = static_cast<CHAR*>(const_cast<void*>(pieces[i].data));
  }
  DWORD sent = 0;
  if (::WSASend(Native(s), buffers, static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) != 0) return -1;
  return static_cast<long>(sent);
}

long SendGatheredNow(Socket s, const ConstBuffer* pieces, size_t count) {
  // The socket is blocking for everything else: non-blocking for this send only.
  u_long nonBlocking = 1;
  if (::ioctlsocket(Native(s), FIONBIO, &nonBlocking) != 0) return -1;
  long sent = SendGathered(s, pieces, count);
  // A full send buffer is not an error: 0 tells the caller nothing was taken and it may retry. The
  // error code is read before blocking mode is restored, since that call could overwrite it.
  if (sent < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) sent = 0;
  nonBlocking = 0;
  ::ioctlsocket(Native(s), FIONBIO, &nonBlocking);
  return sent;
}

// Loops because send may take only part of a chunk. After false, some bytes may already have gone
// out, so the stream cannot simply be resent from the start.
bool SendAll(Socket s, const void* data, size_t n) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    // Keeps the length within an int: 0x50000000 bytes go as 0x40000000, then 0x10000000, if each
    // send takes its whole chunk.
    const int chunk = n > 0x40000000 ? 0x40000000 : static_cast<int>(n);
    const int r = ::send(Native(s), p, chunk, 0);
    if (r == SOCKET_ERROR || r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

Socket TcpConnect(const std::string& host, uint16_t port, long timeoutMs) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Names are not looked up. Parsing first means a bad address leaves no socket to close.
  if (!ParseIpv4(host.c_str(), addr.sin_addr)) return kInvalidSocket;
  const Socket s = TcpSocket();
  if (s == kInvalidSocket) return kInvalidSocket;
  // A blocking connect would ignore timeoutMs and the stop request; non-blocking, it returns at
  // once and WaitFor does the waiting.
  u_long nonBlocking = 1;
  ::ioctlsocket(Native(s), FIONBIO, &nonBlocking);
  const int r = ::connect(Native(s), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // WSAEWOULDBLOCK means the connect is under way; other errors are final.
  if (r != 0 && ::WSAGetLastError() != WSAEWOULDBLOCK) {
    CloseSocket(s);
    return kInvalidSocket;
  }
  // Skipped when the connect finished at once. Timeout, refusal and stop all end here, with the
  // socket closed.
  if (r != 0 && WaitFor(s, true, timeoutMs) != WaitResult::Ready) {
    CloseSocket(s);
    return kInvalidSocket;
  }
  // Back to blocking, which the send and receive functions here rely on.
  nonBlocking = 0;
  ::ioctlsocket(Native(s), FIONBIO, &nonBlocking);
  SetNoDelay(s);
  return s;
}

}  // namespace platform
