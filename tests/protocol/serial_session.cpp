// The sessions over a real serial line (a pty).
#include "protocol/scripted_phone.h"

namespace ptest {

std::unique_ptr<Session> SerialSession(uint32_t readTimeoutMs) {
  auto s = std::make_unique<Session>(zkmtest::OpenSerialLine(kPort));
  PortSetTimeouts(s->Handle(), readTimeoutMs, 2000);
  return s;
}

}  // namespace ptest
