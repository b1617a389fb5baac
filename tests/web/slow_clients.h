// Slow clients for the web server's tests and benchmark: connections that
// send a request head a byte at a time and never end it, from chosen
// loopback source addresses. A connection the server drops is opened again
// on the next round, so the pressure holds for as long as they run.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace webtest {

// `count` distinct addresses in 127.0.0.0/8 to send from (127.250.x.y).
std::vector<std::string> LoopbackSources(int count);

class SlowClients {
 public:
  // `count` connections to address:port, spread over `sources` in turn (none:
  // the kernel's choice, as for any other client), a byte on each every
  // `interval`, after a first part of the head of at least `headBytes`.
  // Returns once every connection has been opened once.
  SlowClients(std::string address, int port, std::vector<std::string> sources, int count,
              std::chrono::milliseconds interval, std::size_t headBytes = 0);
  ~SlowClients();  // closes them all
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;

  int Open() const { return open_.load(); }        // connected now
  int Shed() const { return shed_.load(); }        // answered 503 by the server
  int Dropped() const { return dropped_.load(); }  // closed by the server, answered or not
  int Opened() const { return opened_.load(); }    // connections made so far
  int Rounds() const { return rounds_.load(); }    // rounds of a byte each so far

 private:
  int Connect(std::size_t slot);
  void Round();
  void Run();

  const std::string address_;
  const int port_;
  const std::vector<std::string> sources_;
  const std::chrono::milliseconds interval_;
  const std::string start_;
  std::vector<int> fds_;  // -1: to be opened again
  std::atomic<int> open_{0};
  std::atomic<int> shed_{0};
  std::atomic<int> dropped_{0};
  std::atomic<int> opened_{0};
  std::atomic<int> rounds_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace webtest
