// The Download Agent side of the FS writer's fuzz target: follows the
// host's block commands byte for byte on the in-memory line and answers them
// well, refusing every block whose number ends in 3 or 8 (3044) so that the
// reserve paths run too. An exchange it cannot follow is reported on stderr
// and it hangs up, so the writer's next read fails at once.
// Built without the fuzzer's coverage instrumentation: its branches follow
// the input too, but they are the harness's, not findings.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace fuzzagent {

constexpr uint32_t kPortNumber = 41;

class Agent {
 public:
  bool HungUp() const { return hungUp_; }
  void OnHostBytes(const uint8_t* data, size_t count);

 private:
  enum class Wait { kCommand, kEraseArgs, kEraseEnd, kBlockArgs, kBlockGroup, kPagesArgs, kPage, kPageAck };

  void Reply(std::initializer_list<uint8_t> bytes);
  void Expect(Wait what, size_t bytes) {
    wait_ = what;
    need_ = bytes;
  }
  void NextCommand() { Expect(Wait::kCommand, 1); }
  void HangUp(const char* why, uint8_t byte);
  bool Refuse(uint32_t block);
  void EndBlock();
  void Step(const uint8_t* b);

  std::vector<uint8_t> pending_;
  Wait wait_ = Wait::kCommand;
  size_t need_ = 1;
  bool hungUp_ = false;
  uint32_t pageSize_ = 0, spare_ = 0, group_ = 0, left_ = 0;
  uint16_t sum_ = 0;
};

}  // namespace fuzzagent
