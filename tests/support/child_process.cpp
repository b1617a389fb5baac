#include "support/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace zkmtest {

namespace {

// Everything below until the keeper's end runs in a child of a threaded
// process: system calls only, no allocation, no locks.

// Whether the text starts with the decimal number n and then a blank.
bool NumberIs(const char* text, long n) {
  char digits[24];
  int k = 0;
  do {
    digits[k++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0 && k < 23);
  for (int i = 0; i < k; ++i)
    if (text[i] != digits[k - 1 - i]) return false;
  return text[k] == ' ';
}

// Sends SIGKILL to every process whose parent is the keeper (the program's
// orphans come to the keeper, the subreaper); how many it found.
int KillAdopted(pid_t keeper) {
  const int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  int found = 0;
  alignas(8) char buffer[8192];
  for (;;) {
    const long n = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      struct Entry {
        unsigned long long ino;
        long long off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const Entry* e = reinterpret_cast<const Entry*>(buffer + at);
      at += e->reclen;
      long pid = 0;
      const char* p = e->name;
      for (; *p >= '0' && *p <= '9'; ++p) pid = pid * 10 + (*p - '0');
      if (*p != '\0' || pid <= 0) continue;
      char path[40] = "/proc/";
      int len = 6;
      for (const char* q = e->name; *q != '\0' && len < 30; ++q) path[len++] = *q;
      memcpy(path + len, "/stat", 6);
      const int fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char stat[512];
      const ssize_t r = read(fd, stat, sizeof stat - 1);
      close(fd);
      if (r <= 0) continue;
      stat[r] = '\0';
      // "pid (comm) state ppid ...": the command may hold blanks and parentheses.
      const char* end = strrchr(stat, ')');
      if (end == nullptr || end[1] != ' ' || end[2] == '\0' || end[3] != ' ') continue;
      if (NumberIs(end + 4, keeper)) {
        kill(static_cast<pid_t>(pid), SIGKILL);
        ++found;
      }
    }
  }
  close(dir);
  return found;
}

// Kills the program's process group and every process the keeper adopted,
// reaping them, until the keeper has no child left (at most a few seconds).
void KillLeftovers(pid_t program) {
  const pid_t self = getpid();
  for (int round = 0; round < 500; ++round) {
    kill(-program, SIGKILL);
    KillAdopted(self);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = 0;
    if (waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD) return;
    const timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

// The keeper: starts the program, then waits for it or for the test's end.
[[noreturn]] void Keeper(pid_t test, int report, char* const* argv, char* const* envp, int errFd, const char* workDir,
                         const sigset_t& testMask) {
  sigset_t waited;
  sigemptyset(&waited);
  for (int s : {SIGCHLD, SIGUSR1, SIGTERM, SIGINT, SIGHUP}) sigaddset(&waited, s);
  sigprocmask(SIG_BLOCK, &waited, nullptr);
  // SIGUSR1 when the thread that made us ends; it may have ended already.
  prctl(PR_SET_PDEATHSIG, SIGUSR1);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  const bool orphaned = getppid() != test;

  pid_t program = orphaned ? -1 : fork();
  if (program == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // should the keeper be killed
    setpgid(0, 0);
    sigprocmask(SIG_SETMASK, &testMask, nullptr);
    if (errFd >= 0) {
      const int out = open("/dev/null", O_WRONLY);
      if (out >= 0) dup2(out, STDOUT_FILENO);
      dup2(errFd, STDERR_FILENO);
    }
    if (workDir != nullptr && chdir(workDir) != 0) _exit(127);
    execve(argv[0], argv, envp);
    _exit(127);
  }
  if (program > 0) setpgid(program, program);
  (void)!write(report, &program, sizeof program);
  // The keeper holds nothing of the test's: no socket, no pipe another
  // process waits to see closed.
  const int devnull = open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    dup2(devnull, STDIN_FILENO);
    dup2(devnull, STDOUT_FILENO);
    dup2(devnull, STDERR_FILENO);
  }
  syscall(SYS_close_range, 3u, ~0u, 0u);
  if (program <= 0) _exit(127);

  int code = -1;
  for (;;) {
    siginfo_t info;
    const int s = sigwaitinfo(&waited, &info);
    if (s == SIGCHLD) {
      // The program, or orphans it left to the keeper.
      int status = 0;
      pid_t r;
      while ((r = waitpid(-1, &status, WNOHANG)) > 0) {
        if (r == program) code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (code >= 0) break;
    } else if (s > 0) {
      break;  // the test ended, or asked for the end
    }
  }
  KillLeftovers(program);
  _exit(code < 0 ? 128 + SIGKILL : code);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& errPath, const std::string& workDir,
                           const std::vector<std::string>& env)
    : errPath_(errPath) {
  // Everything the keeper and the program need, made before the fork.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> overrides = env;
  std::vector<char*> envp;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* eq = strchr(*e, '=');
    const size_t nameLen = eq != nullptr ? static_cast<size_t>(eq - *e) : strlen(*e);
    bool replaced = false;
    for (const std::string& o : overrides)
      replaced |= o.size() > nameLen && o.compare(0, nameLen + 1, *e, nameLen + 1) == 0;
    if (!replaced) envp.push_back(*e);
  }
  for (std::string& o : overrides) envp.push_back(o.data());
  envp.push_back(nullptr);
  const int errFd = errPath.empty() ? -1 : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  sigset_t testMask;
  pthread_sigmask(SIG_SETMASK, nullptr, &testMask);
  int report[2];
  if (args.size() < 2 || pipe2(report, O_CLOEXEC) != 0) {
    if (errFd >= 0) close(errFd);
    return;
  }
  const pid_t test = getpid();
  const pid_t keeper = fork();
  if (keeper == 0) {
    close(report[0]);
    Keeper(test, report[1], args.data(), envp.data(), errFd, workDir.empty() ? nullptr : workDir.c_str(), testMask);
  }
  close(report[1]);
  if (errFd >= 0) close(errFd);
  if (keeper < 0) {
    close(report[0]);
    return;
  }
  keeper_ = keeper;
  pid_t program = -1;
  ssize_t n;
  do {
    n = read(report[0], &program, sizeof program);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof program) && program > 0) {
    pid_ = program;
  } else {
    waitpid(keeper_, nullptr, 0);
    keeper_ = -1;
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0 || ended_) return;
  Signal(SIGTERM);
  Wait(10000);
}

void ChildProcess::Signal(int signal) {
  if (pid_ > 0 && !ended_) kill(pid_, signal);
}

int ChildProcess::Wait(int boundMs) {
  if (pid_ <= 0) return -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  while (!ended_) {
    int status = 0;
    const pid_t r = waitpid(keeper_, &status, WNOHANG);
    if (r == keeper_) {
      ended_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= until) {
      // The keeper kills the program and all it started, then ends.
      kill(keeper_, SIGTERM);
      const auto last = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (waitpid(keeper_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= last) {
          kill(keeper_, SIGKILL);  // the program dies with it
          kill(-pid_, SIGKILL);
          waitpid(keeper_, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ended_ = true;
      status_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

std::string ChildProcess::Errors() const {
  std::ifstream in(errPath_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace zkmtest
