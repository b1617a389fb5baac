// The stop request of the job running on this thread. The job's Stop sets
// the flag from another thread; every wait of the library (socket and serial
// waits, pauses) looks at it at least every kStopCheckMs and gives up once it
// is set, so a job ends whatever its peer does.
#pragma once
#include <atomic>
#include <cstdint>

namespace platform {

constexpr long kStopCheckMs = 100;

// The flag (non-zero: stop) watched on this thread for as long as the scope lives.
class StopScope {
 public:
  explicit StopScope(const std::atomic<int32_t>* flag);
  ~StopScope();
  StopScope(const StopScope&) = delete;
  StopScope& operator=(const StopScope&) = delete;

 private:
  const std::atomic<int32_t>* previous_;
};

// True once the job running on this thread has been told to stop.
bool StopRequested();
// True on a job's thread: its waits must look at the stop request.
bool StopWatched();

}  // namespace platform
