// zkm-station run for a long time with simulated phones and no pauses,
// its resident memory sampled from /proc as the phones go by: the soak
// benchmark and the soak test share it. The station's standard error goes
// through a pipe and is only counted (a million phones write gigabytes of
// stage lines), its operator page is read now and then as a browser would.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace zkmtest {

struct SoakSettings {
  std::string station;  // the zkm-station program
  std::string package;
  std::string dir;             // the run's files (database)
  std::string ports = "1-16";  // serial mode: no fixed TCP ports
  unsigned phonesPerPort = 100;
  int sampleMs = 500;
  std::string address = "127.0.0.1";  // the operator page's
  // Once every port has finished, the station stays up (--hold) while what
  // it holds with no phone at work is read; then it is stopped.
  bool idleFigure = true;
  // Settings of the station's environment, "NAME=value" (MALLOC_ARENA_MAX=1:
  // one heap for every thread, whose growth shows at once).
  std::vector<std::string> environment;
};

struct SoakSample {
  double seconds = 0;
  long long phones = 0;  // ended so far
  long rssKb = 0;        // resident, from /proc
  long heapKb = -1;      // what the station's allocator has handed out, from its live state; -1: unknown
};

struct SoakResult {
  int exitCode = -1;
  long long phones = 0;
  double seconds = 0;
  std::vector<SoakSample> samples;
  std::string lastLines;  // the station's last lines of standard error
  long idleHeapKb = -1;   // held by the allocator with every port finished; -1: not read
};

// Runs the station to its end (bounded by boundS, then killed), calling
// progress with every sample.
SoakResult RunStationSoak(const SoakSettings& settings, double boundS,
                          const std::function<void(const SoakSample&)>& progress = nullptr);

// Over the samples of the second half of the phones, of one of their
// figures: the first, last, smallest and largest in KiB.
struct SecondHalf {
  long firstKb = 0;
  long lastKb = 0;
  long smallestKb = 0;
  long largestKb = 0;
  size_t samples = 0;
  double Spread() const { return smallestKb > 0 ? double(largestKb - smallestKb) / double(smallestKb) : 0; }
};
SecondHalf SecondHalfOf(const SoakResult& result, long SoakSample::*figure = &SoakSample::rssKb);

// VmRSS of a process in KiB; -1 when it cannot be read.
long ResidentKb(int pid);

}  // namespace zkmtest
