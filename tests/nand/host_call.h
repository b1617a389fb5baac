// Runs the host side of an exchange on its own thread while the test plays
// the phone; Result() never waits for ever: after the limit the line is hung
// up, which ends any wait of the host.
#pragma once
#include <chrono>
#include <future>
#include <utility>

#include "support/phone_line.h"

namespace nandtest {

class HostCall {
 public:
  template <class F>
  HostCall(zkmtest::PhoneLine& line, F&& f)
      : line_(line), result_(std::async(std::launch::async, std::forward<F>(f))) {}
  ~HostCall() {
    if (result_.valid()) Result();
  }
  // The host's result; timedOut tells whether the line had to be cut.
  int32_t Result(int limitMs = 20000) {
    timedOut_ = result_.wait_for(std::chrono::milliseconds(limitMs)) != std::future_status::ready;
    if (timedOut_) line_.Hangup();
    return result_.get();
  }
  bool TimedOut() const { return timedOut_; }

 private:
  zkmtest::PhoneLine& line_;
  std::future<int32_t> result_;
  bool timedOut_ = false;
};

}  // namespace nandtest
