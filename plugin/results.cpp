/*
 * Turns the code of a finished stage into an Outcome and keeps the latest one for each port index.
 * TakeOutcome reads the calling thread's failure note, so it must run on the thread that ran the
 * stage. StoreLastResult then fills the port's slot, from which the LastResult functions answer on
 * other threads. The description texts are separate from the slots and depend on the code alone.
 */
#include "plugin/results.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

constexpr int32_t kFirstPortIndex = 1;
constexpr int32_t kPortSlots = 16;
// The name of an agent's own code that the table does not list.
constexpr char kUnlistedAgentCode[] = "UNLISTED_AGENT_CODE";

// One port's last outcome. The code is also readable without the lock, as
// ZkmLastResult always was.
struct Slot {
  std::atomic<int32_t> code{kNoLastResult};
  std::mutex mutex;
  Outcome outcome;
};

Slot g_slots[kPortSlots];

Slot* SlotOf(int32_t portIndex) {
  // Index 1 uses slot 0 and index 16 slot 15; 0 and 17 give null, which each caller turns into its
  // own neutral answer.
  if (portIndex < kFirstPortIndex || portIndex >= kFirstPortIndex + kPortSlots) return nullptr;
  return &g_slots[portIndex - kFirstPortIndex];
}

// "step: meaning", and for a number several steps use, every row joined
// with "; or ". Built once, then only read.
const std::map<int32_t, std::string>& Descriptions() {
  // The language makes this initialisation run once even with several threads arriving together.
  // The map never changes afterwards, so DescribeResult can hand out pointers into its strings
  // without a lock.
  static const std::map<int32_t, std::string> texts = [] {
    std::map<int32_t, std::string> m;
    auto add = [&m](int32_t code, const char* step, const char* meaning) {
      std::string& text = m[code];
      if (!text.empty()) text += "; or ";
      text += std::string(step) + ": " + meaning;
    };
#define ZKM_DESCRIBE_ROW(name, code, step, meaning) add(code, step, meaning);
    ZKM_RESULT_CODES(ZKM_DESCRIBE_ROW)
#undef ZKM_DESCRIBE_ROW
    return m;
  }();
  return texts;
}

}  // namespace

Outcome TakeOutcome(int32_t code) {
  Outcome outcome;
  outcome.code = code;
  if (code == 0) {
    outcome.name = RowInfo(ResultRow::PORT_OK).name;
    return outcome;
  }
  ResultRow row = ResultRow::PORT_OK;
  // The note's row counts only if its code equals the result; otherwise the name could belong to a
  // different failure than the number.
  if (note::HasRow() && RowInfo(note::Row()).code == code)
    outcome.name = RowInfo(note::Row()).name;
  else if (FirstRowOfCode(code, &row))
    outcome.name = RowInfo(row).name;
  else
    outcome.name = kUnlistedAgentCode;
  std::snprintf(outcome.detail, sizeof outcome.detail, "%s", note::Detail());
  return outcome;
}

void ResetLastResult(int32_t portIndex) { StoreLastResult(portIndex, Outcome{}); }

void StoreLastResult(int32_t portIndex, const Outcome& outcome) {
  Slot* slot = SlotOf(portIndex);
  if (slot == nullptr) return;
  std::lock_guard<std::mutex> lock(slot->mutex);
  slot->outcome = outcome;
  // LastResult does not take the mutex, so it may still see the old code while the new outcome is
  // being written.
  slot->code.store(outcome.code);
}

int32_t LastResult(int32_t portIndex) {
  const Slot* slot = SlotOf(portIndex);
  return slot != nullptr ? slot->code.load() : kNoLastResult;
}

const char* LastResultName(int32_t portIndex) {
  Slot* slot = SlotOf(portIndex);
  if (slot == nullptr) return "";
  std::lock_guard<std::mutex> lock(slot->mutex);
  return slot->outcome.name;
}

int32_t LastResultDetail(int32_t portIndex, char* text, int32_t size) {
  Slot* slot = SlotOf(portIndex);
  if (slot == nullptr || text == nullptr || size <= 0) return -1;
  std::lock_guard<std::mutex> lock(slot->mutex);
  if (slot->outcome.code == kNoLastResult) return -1;
  const size_t length = std::strlen(slot->outcome.detail);
  // A 20-byte detail and size 8 copy 7 bytes plus the terminator and return 20, which tells the
  // caller the text was cut.
  const size_t copied = length < static_cast<size_t>(size) ? length : static_cast<size_t>(size) - 1;
  std::memcpy(text, slot->outcome.detail, copied);
  text[copied] = '\0';
  return static_cast<int32_t>(length);
}

const char* DescribeResult(int32_t code) {
  const auto& texts = Descriptions();
  if (auto it = texts.find(code); it != texts.end()) return it->second.c_str();
  thread_local char unknown[64];
  std::snprintf(unknown, sizeof unknown, "unknown result code %ld", static_cast<long>(code));
  return unknown;
}
