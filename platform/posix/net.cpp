/*
 * Wraps the system's IPv4 socket calls, turning errno into small results and repeating most calls
 * that a signal interrupts. WaitFor alone keeps time limits and looks at the job's stop request.
 * Accept, Receive and SendAll can block inside the system with neither, so a caller that needs
 * them waits for readiness first. TcpConnect uses the same wait on its own new socket.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>

#include "platform/net.h"
#include "platform/stop.h"

namespace platform {
namespace {

// A job's waits look at its stop request between slices of kStopCheckMs. A
// timeout is never reported before the whole time has passed (the time left
// is rounded up), so a caller measuring the same clock sees it run out.
WaitResult WaitFor(Socket s, short events, long timeoutMs) {
  pollfd p{static_cast<int>(s), events, 0};
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  // The first pass polls even when no time is left, so a timeout of 0 still finds a socket that is
  // ready.
  for (bool first = true;; first = false) {
    if (StopRequested()) return WaitResult::Failed;
    long wait = -1;
    if (timeoutMs >= 0) {
      const auto left = deadline - steady_clock::now();
      if (!first && left <= steady_clock::duration::zero()) return WaitResult::Timeout;
      // With 0.4 ms left this gives 1; cutting it to 0 would make the loop spin until the
      // deadline.
      wait = left > steady_clock::duration::zero() ? static_cast<long>(ceil<milliseconds>(left).count()) : 0;
    }
    // On a watched thread an unlimited wait (-1) also becomes a slice; a slice that ends empty
    // just goes round again.
    if (StopWatched() && (wait < 0 || wait > kStopCheckMs)) wait = kStopCheckMs;
    const int r = ::poll(&p, 1, static_cast<int>(wait));
    // An error or hang-up also counts as Ready: the caller's next socket call reports it.
    if (r > 0) return (p.revents & POLLNVAL) ? WaitResult::Failed : WaitResult::Ready;
    if (r < 0 && errno != EINTR) return WaitResult::Failed;
  }
}

// The pieces (at most eight) as one message, sent with `flags`: the count
// sent, or -1 with errno set.
long SendPieces(Socket s, const ConstBuffer* pieces, size_t count, int flags) {
  iovec iov[8];
  if (count > 8) {
    // Sets errno itself, so that SendGatheredNow cannot take a stale EAGAIN for a full socket.
    errno = EINVAL;
    return -1;
  }
  for (size_t i = 0; i < count; ++i) {
    iov[i].iov_base = const_cast<void*>(pieces[i].data);
    iov[i].iov_len = pieces[i].size;
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  for (;;) {
    // The count may be less than the sum of the pieces; sending the rest is left to the caller.
    ssize_t r = ::sendmsg(static_cast<int>(s), &msg, flags);
    if (r >= 0) return static_cast<long>(r);
    if (errno != EINTR) return -1;
  }
}

}  // namespace

bool NetStartup() { return true; }

bool IsIpv4Address(const char* text) {
  in_addr addr{};
  return text != nullptr && inet_pton(AF_INET, text, &addr) == 1;
}

Socket TcpSocket() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return s < 0 ? kInvalidSocket : s;
}

bool SetReuseAddress(Socket s) {
  // Takes effect at bind, so it must precede Listen; it allows a restart while old connections
  // linger in TIME_WAIT.
  int one = 1;
  return ::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
}

bool SetNoDelay(Socket s) {
  int one = 1;
  return ::setsockopt(static_cast<int>(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

ListenResult Listen(Socket s, uint16_t port, int backlog) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, ListenAddress().c_str(), &addr.sin_addr) != 1) return ListenResult::Failed;
  // listen runs only after bind succeeds, so errno belongs to the call that failed. The socket
  // stays open for the caller to close.
  if (::bind(static_cast<int>(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(static_cast<int>(s), backlog) != 0) {
    if (errno == EADDRINUSE) return ListenResult::InUse;
    if (errno == EACCES || errno == EPERM) return ListenResult::Denied;
    return ListenResult::Failed;
  }
  return ListenResult::Ok;
}

bool BindAndListen(Socket s, uint16_t port, int backlog) { return Listen(s, port, backlog) == ListenResult::Ok; }

Socket Accept(Socket listener) {
  for (;;) {
    int c = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return c;
    if (errno != EINTR) return kInvalidSocket;
  }
}

bool CloseSocket(Socket s) { return s >= 0 && ::close(static_cast<int>(s)) == 0; }

WaitResult WaitReadable(Socket s, long timeoutMs) { return WaitFor(s, POLLIN, timeoutMs); }
WaitResult WaitWritable(Socket s, long timeoutMs) { return WaitFor(s, POLLOUT, timeoutMs); }

long Receive(Socket s, void* buffer, size_t n) {
  for (;;) {
    ssize_t r = ::recv(static_cast<int>(s), buffer, n, 0);
    if (r >= 0) return static_cast<long>(r);
    if (errno != EINTR) return -1;
  }
}

long SendGathered(Socket s, const ConstBuffer* pieces, size_t count) {
  return SendPieces(s, pieces, count, MSG_NOSIGNAL);
}

long SendGatheredNow(Socket s, const ConstBuffer* pieces, size_t count) {
  const long r = SendPieces(s, pieces, count, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return r;
}

bool SendAll(Socket s, const void* data, size_t n) {
  auto* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t r = ::send(static_cast<int>(s), p, n, MSG_NOSIGNAL);
    // If 60 of 100 bytes were taken, the next send starts at byte 60 with 40 left.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

Socket TcpConnect(const std::string& host, uint16_t port, long timeoutMs) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return kInvalidSocket;
  // Non-blocking, so that connect returns at once and timeoutMs limits the wait.
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return kInvalidSocket;
  int r = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (r != 0 && errno != EINPROGRESS) {
    ::close(s);
    return kInvalidSocket;
  }
  if (r != 0) {
    if (WaitFor(s, POLLOUT, timeoutMs) != WaitResult::Ready) {
      ::close(s);
      return kInvalidSocket;
    }
    // Writable means only that the attempt has ended; SO_ERROR tells whether it succeeded or was
    // refused.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(s);
      return kInvalidSocket;
    }
  }
  // Back to blocking mode: Receive and SendAll treat EAGAIN as a failure.
  int flags = fcntl(s, F_GETFL);
  fcntl(s, F_SETFL, flags & ~O_NONBLOCK);
  SetNoDelay(s);
  return s;
}

}  // namespace platform
