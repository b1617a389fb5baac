// A phone line held in memory (the in-memory transport): for tests that
// watch what the protocol code does on the line without a pty or a socket.
// Link zkm_test_memory_line instead of zkm_test_support.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "support/phone_line.h"

namespace zkmtest {

class MemoryPhoneLine : public PhoneLine {
 public:
  explicit MemoryPhoneLine(uint32_t portNumber);
  ~MemoryPhoneLine() override;
  PortHandle Handle() const override { return handle_; }
  Bytes Read(size_t n, int timeoutMs = 5000) override;
  void Write(const Bytes& bytes) override;
  using PhoneLine::Write;
  void Hangup() override;
  // The byte count of every read the library made on this line, in order.
  std::vector<uint32_t> Reads() const;

 private:
  uint32_t portNumber_;
  PortHandle handle_ = kNoPort;
};

// Opens the port in the transport mode already set (the mode still decides
// how the protocol code reads).
std::unique_ptr<MemoryPhoneLine> OpenMemoryLine(uint32_t portNumber = 41);

}  // namespace zkmtest
