#include "support/pg_server.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace zkmtest {

namespace {

constexpr char kBin[] = "/usr/lib/postgresql/15/bin";
constexpr char kUser[] = "zkm";
constexpr int kPort = 5432;  // only names the socket file in our own directory

bool AsRoot() { return geteuid() == 0; }

// The prefix that runs a server program as nobody when we are root.
std::string Unprivileged() {
  if (!AsRoot()) return "";
  const passwd* pw = getpwnam("nobody");
  const unsigned uid = pw != nullptr ? pw->pw_uid : 65534;
  const unsigned gid = pw != nullptr ? pw->pw_gid : 65534;
  return "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid) + " --clear-groups -- ";
}

// Runs a shell command line with a time bound; its output goes to log.
bool Shell(const std::string& command, int timeoutS, const std::string& log, std::string& error) {
  const std::string line = "timeout -k 5 " + std::to_string(timeoutS) + " " + command + " >>" + log + " 2>&1";
  const int rc = std::system(line.c_str());
  if (rc == 0) return true;
  error = "\"" + command + "\" failed (" + std::to_string(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1) + "); see " + log;
  return false;
}

}  // namespace

bool PgServerAvailable() { return access((std::string(kBin) + "/pg_ctl").c_str(), X_OK) == 0; }

const std::string& PgServer::Password() {
  static const std::string pw = "line-pw-" + std::to_string(getpid());
  return pw;
}

PgServer::PgServer() {
  char pattern[] = "/tmp/zkm-pg-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  dir_ = pattern;
  log_ = dir_ + "/server.log";
  std::filesystem::create_directories(dir_ + "/sock");
  if (AsRoot()) {
    const passwd* pw = getpwnam("nobody");
    const uid_t uid = pw != nullptr ? pw->pw_uid : 65534;
    const gid_t gid = pw != nullptr ? pw->pw_gid : 65534;
    (void)!chown(dir_.c_str(), uid, gid);
    (void)!chown((dir_ + "/sock").c_str(), uid, gid);
  }
  // The guardian: waits for this process's end of the pipe to close (the
  // test is over, or died), then stops the server at once and cleans up.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  const std::string script = "read _; " + Unprivileged() + kBin + "/pg_ctl -D " + dir_ +
                             "/data -m immediate -w -t 20 stop >/dev/null 2>&1; rm -rf " + dir_;
  // Twice forked, so it is nobody's child: a test runner that kills the
  // test's whole process tree on a timeout leaves it alone.
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    if (fork() != 0) _exit(0);
    dup2(fds[0], STDIN_FILENO);
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
    }
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[0]);
  if (pid > 0) {
    waitpid(pid, nullptr, 0);
    guardian_ = fds[1];
  } else {
    close(fds[1]);
  }
}

PgServer::~PgServer() {
  std::string ignored;
  if (running_) Stop(ignored);
  if (guardian_ >= 0) close(guardian_);  // the guardian removes the directory
}

bool PgServer::Pg(const std::string& tool, const std::string& args, int timeoutS, std::string& error) {
  return Shell(Unprivileged() + kBin + "/" + tool + " " + args, timeoutS, log_, error);
}

bool PgServer::Start(std::string& error) {
  if (dir_.empty() || guardian_ < 0) {
    error = "cannot prepare a directory for the server";
    return false;
  }
  if (running_) return true;
  if (!created_) {
    const std::string pwfile = dir_ + "/pw";
    std::ofstream(pwfile) << Password() << "\n";
    if (AsRoot()) {
      const passwd* pw = getpwnam("nobody");
      (void)!chown(pwfile.c_str(), pw != nullptr ? pw->pw_uid : 65534, pw != nullptr ? pw->pw_gid : 65534);
    }
    if (!Pg("initdb",
            "-D " + dir_ + "/data -U " + kUser + " --pwfile=" + pwfile + " --auth=scram-sha-256 -E UTF8 --no-locale -N",
            120, error))
      return false;
    created_ = true;
  }
  const std::string options =
      "-k " + dir_ + "/sock -p " + std::to_string(kPort) + " -c listen_addresses= -c fsync=off -c full_page_writes=off";
  if (!Pg("pg_ctl", "-D " + dir_ + "/data -l " + dir_ + "/postgres.log -w -t 60 -o '" + options + "' start", 90, error))
    return false;
  running_ = true;
  return true;
}

bool PgServer::Stop(std::string& error) {
  if (!running_) return true;
  running_ = false;
  return Pg("pg_ctl", "-D " + dir_ + "/data -m fast -w -t 30 stop", 45, error);
}

std::string PgServer::Target(const std::string& password) const {
  return "host=" + dir_ + "/sock port=" + std::to_string(kPort) + " user=" + kUser + " dbname=postgres" +
         (password.empty() ? "" : " password=" + password);
}

std::string PgServer::Url(const std::string& password) const {
  std::string host;
  for (char c : dir_ + "/sock") host += c == '/' ? std::string("%2F") : std::string(1, c);
  return std::string("postgresql://") + kUser + (password.empty() ? "" : ":" + password) + "@" + host + ":" +
         std::to_string(kPort) + "/postgres";
}

}  // namespace zkmtest
