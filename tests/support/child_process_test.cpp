// The test's child process helper: a program ends with the test, however the
// test ends, and takes along what it started, even what left its process
// group; its exit code, environment and standard error reach the test.
#include "support/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// A shell that starts a process in a session of its own (out of the
// program's process group), writes its pid to pidFile, then sleeps itself.
std::vector<std::string> ShellWithAnEscapedChild(const std::string& pidFile) {
  return {"/bin/sh", "-c", "setsid sh -c 'echo $$ > " + pidFile + "; exec sleep 300' & exec sleep 301"};
}

int PidIn(const std::string& file, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  do {
    int pid = 0;
    std::ifstream(file) >> pid;
    if (pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < until);
  return -1;
}

// Whether the process is gone (or a zombie nobody will run again) within the bound.
bool GoneWithin(int pid, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  do {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    if (!stat || end == std::string::npos || text.compare(end, 3, ") Z") == 0) return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

TEST(ChildProcess, ExitCodeEnvironmentAndStandardErrorReachTheTest) {
  zkmtest::TempDir dir("zkm-child");
  zkmtest::ChildProcess child({"/bin/sh", "-c", "echo \"[$ZKM_CHILD_SECRET]\" >&2; exit 3"}, dir.File("err"), "",
                              {"ZKM_CHILD_SECRET=s3cret"});
  ASSERT_TRUE(child.Started());
  EXPECT_EQ(child.Wait(30000), 3);
  EXPECT_EQ(child.Errors(), "[s3cret]\n");
  zkmtest::ChildProcess missing({dir.File("no-such-program")}, dir.File("err2"));
  EXPECT_EQ(missing.Wait(30000), 127);
}

TEST(ChildProcess, AWaitPastItsBoundKillsTheProgramAndAllItStarted) {
  zkmtest::TempDir dir("zkm-child");
  zkmtest::ChildProcess child(ShellWithAnEscapedChild(dir.File("pid")), dir.File("err"));
  const int escaped = PidIn(dir.File("pid"), 30s);
  ASSERT_GT(escaped, 0) << child.Errors();
  const int program = child.Pid();
  EXPECT_EQ(child.Wait(100), -1);
  EXPECT_TRUE(GoneWithin(program, 10s));
  EXPECT_TRUE(GoneWithin(escaped, 10s));
}

// A test that dies outright (a crash, CTest's SIGKILL at its timeout) runs no
// destructor: the keeper ends the program and what it started all the same.
TEST(ChildProcess, ATestKilledOutrightTakesItsProgramAlong) {
  zkmtest::TempDir dir("zkm-child");
  int pids[2];
  ASSERT_EQ(pipe(pids), 0);
  const pid_t test = fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    auto* child = new zkmtest::ChildProcess(ShellWithAnEscapedChild(dir.File("pid")), dir.File("err"));
    const int both[2] = {child->Pid(), PidIn(dir.File("pid"), 30s)};
    (void)!write(pids[1], both, sizeof both);
    kill(getpid(), SIGKILL);
  }
  close(pids[1]);
  int both[2] = {-1, -1};
  ASSERT_EQ(read(pids[0], both, sizeof both), static_cast<ssize_t>(sizeof both));
  close(pids[0]);
  int status = 0;
  ASSERT_EQ(waitpid(test, &status, 0), test);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GT(both[0], 0);
  ASSERT_GT(both[1], 0);
  EXPECT_TRUE(GoneWithin(both[0], 10s)) << "the program";
  EXPECT_TRUE(GoneWithin(both[1], 10s)) << "what it started in a session of its own";
}

}  // namespace
