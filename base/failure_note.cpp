/*
 * Keeps one note per thread in thread-local storage, so concurrent jobs fill theirs without a
 * lock. Text passes through a bounded formatter and is then joined to the exchange's name, so
 * Exchange has to run before the Saw or Fail it should label. Stamping a row leaves the detail
 * alone unless a format comes with it, and Begin resets everything, the line's cause included.
 */
#include "base/failure_note.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace note {
namespace {

constexpr size_t kExchangeBytes = 96;

struct Note {
  bool hasRow = false;
  ResultRow row = ResultRow::PORT_OK;
  char exchange[kExchangeBytes] = {};
  char detail[kDetailBytes] = {};
  const char* line = nullptr;
};

thread_local Note t_note;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void Format(char* out, size_t size, const char* format, va_list args) {
  // A negative result is an encoding error and gives no usable text, so the buffer is emptied;
  // text that is too long is cut at size - 1 and stays terminated.
  if (std::vsnprintf(out, size, format, args) < 0) out[0] = '\0';
}
#pragma GCC diagnostic pop

void SetDetail(const char* text) {
  Note& n = t_note;
  if (n.exchange[0] != '\0')
    std::snprintf(n.detail, sizeof n.detail, "%s: %s", n.exchange, text);
  else
    std::snprintf(n.detail, sizeof n.detail, "%s", text);
}

// What was seen, formatted, after the exchange's name.
void SawFormatted(const char* format, va_list args) {
  // A buffer of its own lets an argument point into the current detail, as Detail() returns it,
  // without being overwritten while it is read.
  char text[kDetailBytes];
  Format(text, sizeof text, format, args);
  SetDetail(text);
}

}  // namespace

void Begin() { t_note = Note{}; }

void Exchange(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Format(t_note.exchange, sizeof t_note.exchange, format, args);
  va_end(args);
}

void Saw(const char* format, ...) {
  va_list args;
  va_start(args, format);
  SawFormatted(format, args);
  va_end(args);
}

int32_t Fail(ResultRow row) {
  t_note.hasRow = true;
  t_note.row = row;
  return RowInfo(row).code;
}

int32_t Fail(ResultRow row, const char* format, ...) {
  va_list args;
  va_start(args, format);
  SawFormatted(format, args);
  va_end(args);
  return Fail(row);
}

int32_t AgentCode(uint32_t code) {
  Saw("refused with the agent's code %lu", static_cast<unsigned long>(code));
  ResultRow row = ResultRow::PORT_OK;
  // Code 0 never counts as a row, even when the table has one with that number.
  t_note.hasRow = FirstRowOfCode(static_cast<int32_t>(code), &row) && code != 0;
  t_note.row = row;
  return static_cast<int32_t>(code);
}

bool HasRow() { return t_note.hasRow; }
ResultRow Row() { return t_note.row; }
const char* Detail() { return t_note.detail; }

void Line(const char* cause) { t_note.line = cause; }

const char* TakeLine() {
  const char* cause = t_note.line;
  t_note.line = nullptr;
  return cause;
}

}  // namespace note
