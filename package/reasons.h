// Rejection reasons of the package code: a false result with one line that
// names the offending entry or offset.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace package_detail {

inline bool Fail(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return false;
}

inline std::string Format(const char* fmt, auto... args) {
  char line[512];
  std::snprintf(line, sizeof line, fmt, args...);
  return line;
}

inline unsigned long long U64(uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace package_detail
