// A program a test starts (zkm-station, zkm-fleet, a browser script): its
// standard error goes to a file, a wait for it has a bound, and it ends with
// the test however the test ends, together with everything it started.
//
// Between the test and the program stands a keeper process. The keeper is
// tied to the test's thread (PR_SET_PDEATHSIG) and adopts the program's
// orphans (PR_SET_CHILD_SUBREAPER). When the program ends, or the test ends
// without waiting for it (a failed ASSERT unwinds the destructor; a crash or
// a CTest timeout kills the test outright), the keeper kills whatever the
// program left behind and ends; should the keeper itself be killed, the
// program dies with it. Create and destroy a ChildProcess on the same thread:
// the tie is to the thread that made it.
#pragma once
#include <string>
#include <vector>

namespace zkmtest {

class ChildProcess {
 public:
  // argv[0] is the program's path; its standard error goes to errPath (an
  // empty errPath: it keeps the test's standard output and error, else its
  // standard output is dropped); a non-empty workDir is its working
  // directory; env holds NAME=value entries set for the program on top of
  // this process's environment (a secret such as PGPASSWORD goes there, never
  // into argv, which every local user can read).
  ChildProcess(const std::vector<std::string>& argv, const std::string& errPath, const std::string& workDir = "",
               const std::vector<std::string>& env = {});
  ~ChildProcess();  // SIGTERM, then SIGKILL after a while
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void Signal(int signal);  // to the program
  // The exit code (128 + signal when killed); -1 when it did not end within
  // boundMs (then it and all it started are killed).
  int Wait(int boundMs);
  bool Started() const { return pid_ > 0; }
  int Pid() const { return pid_; }
  std::string Errors() const;  // what it wrote to standard error so far

 private:
  int keeper_ = -1;
  int pid_ = -1;
  bool ended_ = false;
  int status_ = -1;
  std::string errPath_;
};

}  // namespace zkmtest
