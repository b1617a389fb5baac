// TCP sockets, standing in for the Windows Sockets calls. A socket is the
// system's own value; -1 means none.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

using Socket = std::intptr_t;
constexpr Socket kInvalidSocket = -1;

// Starts the socket layer once for the process (WSAStartup 2.2). POSIX: true.
bool NetStartup();

// True when text is a dotted IPv4 address.
bool IsIpv4Address(const char* text);

// Local address the listeners bind to ("127.0.0.1" unless set). A text that
// is no dotted IPv4 address is refused and changes nothing.
bool SetListenAddress(const char* ipv4);
std::string ListenAddress();

Socket TcpSocket();
bool SetReuseAddress(Socket s);
bool SetNoDelay(Socket s);
// Binds to the configured listen address and the port, then listens.
bool BindAndListen(Socket s, uint16_t port, int backlog);
// The same, saying why it failed: the port is used by another program, the
// system denies it, or anything else.
enum class ListenResult { Ok, InUse, Denied, Failed };
ListenResult Listen(Socket s, uint16_t port, int backlog);
Socket Accept(Socket listener);
bool CloseSocket(Socket s);

enum class WaitResult { Ready, Timeout, Failed };
// Waits until the socket is readable / writable. timeoutMs < 0 waits without
// limit. On a job's thread the wait ends as Failed once the job is told to
// stop (platform/stop.h).
WaitResult WaitReadable(Socket s, long timeoutMs);
WaitResult WaitWritable(Socket s, long timeoutMs);

// One receive of at most n bytes: count received, 0 when the peer closed, -1 on failure.
long Receive(Socket s, void* buffer, size_t n);

struct ConstBuffer {
  const void* data;
  size_t size;
};
// One gathered send of the pieces (never raises SIGPIPE). Returns the count
// the system took, or -1 on failure.
long SendGathered(Socket s, const ConstBuffer* pieces, size_t count);
// One gathered send of what the system takes at once, without waiting: the
// count taken (0 when it would have had to wait), or -1 on failure.
long SendGatheredNow(Socket s, const ConstBuffer* pieces, size_t count);
// Sends all bytes, repeating partial sends. False on failure.
bool SendAll(Socket s, const void* data, size_t n);

// Client side, for the tools that connect to the plug-in's listeners.
// Returns kInvalidSocket when the connection is refused or fails.
Socket TcpConnect(const std::string& host, uint16_t port, long timeoutMs);

}  // namespace platform
