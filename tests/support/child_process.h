// A program a test starts (zkm-station, zkm-fleet): its standard
// error goes to a file, it ends with the test, and a wait for it has a bound.
#pragma once
#include <string>
#include <vector>

namespace zkmtest {

class ChildProcess {
 public:
  // argv[0] is the program's path; a non-empty workDir is its working directory.
  ChildProcess(const std::vector<std::string>& argv, const std::string& errPath, const std::string& workDir = "");
  ~ChildProcess();  // SIGTERM, then SIGKILL after a while
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void Signal(int signal);
  // The exit code (128 + signal when killed); -1 when it did not end within boundMs (then it is killed).
  int Wait(int boundMs);
  bool Started() const { return pid_ > 0; }
  std::string Errors() const;  // what it wrote to standard error so far

 private:
  int pid_ = -1;
  bool ended_ = false;
  int status_ = -1;
  std::string errPath_;
};

}  // namespace zkmtest
