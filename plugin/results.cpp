#include "plugin/results.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <string>

namespace {

constexpr int32_t kFirstPortIndex = 1;
constexpr int32_t kPortSlots = 16;

std::atomic<int32_t> g_lastResult[kPortSlots] = {
    kNoLastResult, kNoLastResult, kNoLastResult, kNoLastResult, kNoLastResult, kNoLastResult,
    kNoLastResult, kNoLastResult, kNoLastResult, kNoLastResult, kNoLastResult, kNoLastResult,
    kNoLastResult, kNoLastResult, kNoLastResult, kNoLastResult};

std::atomic<int32_t>* Slot(int32_t portIndex) {
  if (portIndex < kFirstPortIndex || portIndex >= kFirstPortIndex + kPortSlots) return nullptr;
  return &g_lastResult[portIndex - kFirstPortIndex];
}

// "step: meaning", and for a number several steps use, every row joined
// with "; or ". Built once, then only read.
const std::map<int32_t, std::string>& Descriptions() {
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

void ResetLastResult(int32_t portIndex) { StoreLastResult(portIndex, kNoLastResult); }

void StoreLastResult(int32_t portIndex, int32_t code) {
  if (std::atomic<int32_t>* slot = Slot(portIndex)) slot->store(code);
}

int32_t LastResult(int32_t portIndex) {
  const std::atomic<int32_t>* slot = Slot(portIndex);
  return slot != nullptr ? slot->load() : kNoLastResult;
}

const char* DescribeResult(int32_t code) {
  const auto& texts = Descriptions();
  if (auto it = texts.find(code); it != texts.end()) return it->second.c_str();
  thread_local char unknown[64];
  std::snprintf(unknown, sizeof unknown, "unknown result code %ld", static_cast<long>(code));
  return unknown;
}
