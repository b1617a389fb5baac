#include "support/loopback.h"

#include <unistd.h>

namespace zkmtest {

const std::string& TestLoopback() {
  static const std::string address = [] {
    const unsigned pid = static_cast<unsigned>(getpid());
    unsigned low = 1 + pid % 250;
    const unsigned mid = (pid / 250) % 256;
    const unsigned high = (pid / 64000) % 256;
    if (high == 0 && mid == 0 && low == 1) low = 2;
    return "127." + std::to_string(high) + "." + std::to_string(mid) + "." + std::to_string(low);
  }();
  return address;
}

}  // namespace zkmtest
