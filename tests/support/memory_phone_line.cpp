/*
 * Adapts the memline functions to PhoneLine: the port number selects the line, PortOpen supplies
 * the library's handle, and the test's calls go straight to memline.
 */
#include "support/memory_phone_line.h"

#include <stdexcept>

#include "transport/memory_line.h"

namespace zkmtest {

MemoryPhoneLine::MemoryPhoneLine(uint32_t portNumber) : portNumber_(portNumber) {
  memline::Attach(portNumber);
  if (PortOpen(&handle_, 19200, portNumber) != PORT_OK) throw std::runtime_error("PortOpen failed");
}

MemoryPhoneLine::~MemoryPhoneLine() {
  // The port closes while its line is still attached, the reverse of the constructor's order.
  PortClose(&handle_);
  memline::Detach(portNumber_);
}

Bytes MemoryPhoneLine::Read(size_t n, int timeoutMs) {
  Bytes b = memline::TakeHostBytes(portNumber_, n, timeoutMs);
  // Callers get exactly n bytes or none.
  if (b.size() != n) return {};
  return b;
}

void MemoryPhoneLine::Write(const Bytes& bytes) { memline::Send(portNumber_, bytes.data(), bytes.size()); }

void MemoryPhoneLine::Hangup() { memline::Hangup(portNumber_); }

std::vector<uint32_t> MemoryPhoneLine::Reads() const { return memline::Reads(portNumber_); }

std::unique_ptr<MemoryPhoneLine> OpenMemoryLine(uint32_t portNumber) {
  return std::make_unique<MemoryPhoneLine>(portNumber);
}

}  // namespace zkmtest
