// zkm_test_keeper PROGRAM [ARGS...]: runs a test program that is not a
// GoogleTest executable (a browser script) under the keeper of ChildProcess,
// so that it and everything it started (a station, a browser) end with the
// test, also when CTest kills the test at its timeout. Its exit code is the
// program's.
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "support/child_process.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: zkm_test_keeper PROGRAM [ARGS...]\n");
    return 2;
  }
  zkmtest::ChildProcess program(std::vector<std::string>(argv + 1, argv + argc), "");
  if (!program.Started()) {
    std::fprintf(stderr, "zkm_test_keeper: cannot start %s\n", argv[1]);
    return 127;
  }
  // CTest bounds the test; this waits for as long as it lets it run.
  return program.Wait(INT_MAX);
}
