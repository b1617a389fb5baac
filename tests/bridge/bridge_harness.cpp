/*
 * Runs the bridge program as a child process and plays both of its neighbours: the phone on the
 * master side of a pty, and the plug-in on a listening TCP socket. Bytes a test sends on one peer
 * pass through the child and are read back on the other. Meanwhile a reader thread gathers the
 * child's output into a log, which the test thread searches and waits on under a shared mutex.
 */
#include "bridge/bridge_harness.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/pty.h"

extern char** environ;

namespace bridgetest {
namespace {

using Clock = std::chrono::steady_clock;

// An expired deadline gives 0, not a negative number, because poll takes a negative timeout as a
// wait without end.
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Reads exactly n bytes from fd within the time; false on timeout, EOF or error.
bool ReadExactly(int fd, uint8_t* out, size_t n, int timeoutMs) {
  // One deadline covers all n bytes, so a peer that sends them in drips cannot stretch the wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, MsLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t k = ::read(fd, out + got, n - got);
    if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

void WriteAll(int fd, const uint8_t* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    // Serves sockets and the pty master alike: MSG_NOSIGNAL turns a closed peer into an error
    // instead of a SIGPIPE that would kill the test, and ENOTSOCK leads the pty master to plain
    // write.
    const ssize_t k = ::send(fd, data + done, n - done, MSG_NOSIGNAL);
    if (k < 0 && errno == ENOTSOCK) {
      const ssize_t w = ::write(fd, data + done, n - done);
      if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      if (w <= 0) throw std::runtime_error(std::string("write failed: ") + strerror(errno));
      done += static_cast<size_t>(w);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) throw std::runtime_error(std::string("send failed: ") + strerror(errno));
    done += static_cast<size_t>(k);
  }
}

// True when nothing (no byte, no end) comes on fd for ms.
bool NothingFor(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const int r = ::poll(&p, 1, MsLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    return r == 0;
  }
}

// The bridge ends with the test, also when the test is killed outright (a
// crash, CTest's SIGKILL at its timeout): it gets SIGKILL when the thread that
// started it ends.
pid_t Spawn(const std::vector<std::string>& args, int outFd, int errFd) {
  std::vector<char*> argv;
  std::string exe = ZKM_BRIDGE_EXE;
  argv.push_back(exe.data());
  // execve wants writable char pointers, hence the copy. It is made before fork, because the child
  // of a process with other threads should not allocate memory before exec.
  std::vector<std::string> copy = args;
  for (std::string& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come. The child then has
    // another parent, sees the mismatch and quits.
    if (::getppid() != parent) ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    ::execve(exe.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  if (pid < 0) throw std::runtime_error("cannot start " + exe + ": " + strerror(errno));
  return pid;
}

// Waits for the child to end; its exit code, or -1 when it ended otherwise.
int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  // Xorshift never leaves a zero state, and the + 1 keeps seed 0 away from it. Seed 0 starts with
  // x = 1, which the three shifts turn into 0x42021, so the first byte is 0x21.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<uint8_t>(x);
  }
  return b;
}

// ---- BridgeProcess ------------------------------------------------------------

BridgeProcess::BridgeProcess(const std::vector<std::string>& args) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  // Stdout and stderr share one pipe. The parent closes its own write end right after, or the
  // reader would see no end of file when the bridge ends.
  pid_ = Spawn(args, pipeFds[1], pipeFds[1]);
  ::close(pipeFds[1]);
  errFd_ = pipeFds[0];
  reader_ = std::thread([this] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(errFd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      if (n <= 0) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      log_.append(buffer, static_cast<size_t>(n));
      cv_.notify_all();
    }
  });
}

BridgeProcess::~BridgeProcess() {
  // Stop comes first: with the bridge gone the pipe ends, the reader leaves its loop and join can
  // return. Only then is the descriptor it reads closed.
  Stop();
  if (reader_.joinable()) reader_.join();
  if (errFd_ >= 0) ::close(errFd_);
}

static int CountIn(const std::string& log, const std::string& text) {
  int count = 0;
  // Counts occurrences without overlap, not lines: "aa" is found twice in "aaaa". The text must
  // not be empty, because the search advances by its length.
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

bool BridgeProcess::WaitLog(const std::string& text, int timeoutMs, int count) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The end of the output also ends the wait, so a dead bridge fails at once, and the count is
  // checked again afterwards. The whole log is searched, so waiting for a repeated message needs a
  // higher count.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return CountIn(log_, text) >= count || ended_;
  }) && CountIn(log_, text) >= count;
}

int BridgeProcess::CountLog(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  return CountIn(log_, text);
}

std::string BridgeProcess::Log() {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

int BridgeProcess::Stop(int timeoutMs) {
  if (pid_ < 0) return exitCode_;
  ::kill(pid_, SIGTERM);
  bool ended;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // waitpid has no timeout, so the end of the pipe, seen by the reader, stands for the end of
    // the bridge.
    ended = cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return ended_; });
  }
  if (!ended) ::kill(pid_, SIGKILL);
  const int code = Reap(pid_);
  // A later Stop, such as the destructor's, now returns the stored code and does not signal a pid
  // that may be in use again.
  pid_ = -1;
  exitCode_ = ended ? code : -1;
  return exitCode_;
}

Finished RunToEnd(const std::vector<std::string>& args, int timeoutMs) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
  const pid_t pid = Spawn(args, outPipe[1], errPipe[1]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  Finished f;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Both pipes are drained together, since a child blocked on one full pipe would never end the
  // other.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    const int r = ::poll(fds, 2, MsLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? f.out : f.err).append(buffer, static_cast<size_t>(n));
    }
  }
  if (open > 0) ::kill(pid, SIGKILL);
  const int code = Reap(pid);
  // If stdout has ended but stderr is still open at the deadline, open is 1: the child was killed
  // and the result is -1.
  f.exitCode = open > 0 ? -1 : code;
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  return f;
}

// ---- FakeDevice ---------------------------------------------------------------

FakeDevice::FakeDevice(std::string path, bool plugged) : path_(std::move(path)) {
  if (plugged) Plug();
}

FakeDevice::~FakeDevice() { Unplug(); }

void FakeDevice::Plug() {
  if (master_ >= 0) return;
  platform::Pty pty;
  if (!platform::OpenPty(pty)) throw std::runtime_error("no pty");
  master_ = pty.master;
  std::filesystem::create_symlink(pty.slavePath, path_);
}

void FakeDevice::Unplug() {
  if (master_ < 0) return;
  std::error_code ec;
  // The path goes before the master closes, so a bridge that reacts to the hang-up no longer finds
  // the old device there.
  std::filesystem::remove(path_, ec);
  ::close(master_);
  master_ = -1;
}

Bytes FakeDevice::Read(size_t n, int timeoutMs) {
  Bytes b(n);
  if (master_ < 0 || !ReadExactly(master_, b.data(), n, timeoutMs)) return {};
  return b;
}

bool FakeDevice::Quiet(int ms) {
  if (master_ < 0) return true;
  pollfd p{master_, POLLIN, 0};
  const int r = ::poll(&p, 1, ms);
  // A hang-up without data counts as quiet, because poll reports one whenever nobody holds the
  // slave open.
  return r == 0 || (r > 0 && !(p.revents & POLLIN));
}

void FakeDevice::Write(const Bytes& bytes) {
  if (master_ >= 0) WriteAll(master_, bytes.data(), bytes.size());
}

bool FakeDevice::WaitLineClosed(int timeoutMs) {
  // The master reports a hang-up while no one holds the slave open.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pollfd p{master_, 0, 0};
    // No events are asked for, yet poll still reports a hang-up, and unread bytes do not cut the
    // 20 ms pause short.
    const int r = ::poll(&p, 1, 20);
    if (r > 0 && (p.revents & POLLHUP)) return true;
    if (MsLeft(deadline) == 0) return false;
  }
}

// ---- PluginSide ---------------------------------------------------------------

PluginSide::PluginSide(uint32_t portNumber) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port number 41 gives TCP port 4001.
  addr.sin_port = htons(static_cast<uint16_t>(portNumber + 3960));
  inet_pton(AF_INET, TestLoopback().c_str(), &addr.sin_addr);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 4) != 0)
    throw std::runtime_error("cannot listen on port " + std::to_string(portNumber + 3960) + ": " + strerror(errno));
}

PluginSide::~PluginSide() {
  Close();
  if (listener_ >= 0) ::close(listener_);
}

bool PluginSide::Accept(int timeoutMs, bool sendOpen) {
  Close();
  pollfd p{listener_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return false;
  conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn_ < 0) return false;
  int one = 1;
  ::setsockopt(conn_, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
  if (!sendOpen) return true;
  Send({0x0B, 0x0A, 0x00, 0x00, 0x00});
  // The timeout starts anew for the answer, so Accept can take up to twice timeoutMs. An
  // incomplete answer leaves answer_ empty.
  answer_ = Read(4, timeoutMs);
  return answer_.size() == 4;
}

bool PluginSide::NoConnectionWithin(int ms) {
  // Only looks: a connection that did come stays queued for the next Accept.
  pollfd p{listener_, POLLIN, 0};
  return ::poll(&p, 1, ms) == 0;
}

void PluginSide::Send(const Bytes& bytes) { WriteAll(conn_, bytes.data(), bytes.size()); }

static Bytes Header(uint8_t type, uint32_t n) {
  // The count goes out lowest byte first: 306200 is 0x0004AC18 and becomes 18 AC 04 00.
  return {type, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
          static_cast<uint8_t>(n >> 24)};
}

void PluginSide::SendWrite(const Bytes& data) {
  Bytes frame = Header(0x01, static_cast<uint32_t>(data.size()));
  frame.insert(frame.end(), data.begin(), data.end());
  Send(frame);
}

void PluginSide::SendReadRequest(uint32_t count) { Send(Header(0x00, count)); }

Bytes PluginSide::Read(size_t n, int timeoutMs) {
  Bytes b(n);
  if (conn_ < 0 || !ReadExactly(conn_, b.data(), n, timeoutMs)) return {};
  return b;
}

// Without a connection this is false, so a lost link does not pass as silence.
bool PluginSide::Quiet(int ms) { return conn_ >= 0 && NothingFor(conn_, ms); }

bool PluginSide::WaitClosed(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pollfd p{conn_, POLLIN, 0};
    const int r = ::poll(&p, 1, MsLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    uint8_t sink[4096];
    const ssize_t n = ::recv(conn_, sink, sizeof sink, 0);
    // Leftover bytes are read and dropped until the end comes; a reset counts as closed too.
    if (n <= 0) return true;
  }
}

void PluginSide::Close() {
  if (conn_ >= 0) ::close(conn_);
  conn_ = -1;
}

}  // namespace bridgetest
