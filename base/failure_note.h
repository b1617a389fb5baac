// The failure note of this thread: the row of the result table that the
// failing step raised, and one line of detail naming the exchange that failed
// and what was seen ("DA block write, block 67: no acknowledgement (got 0x69,
// wanted 0x5A)").
//
// A step names the exchange it is in (Exchange), the wire helpers write down
// what went wrong in it (Saw), and each of the step's failing exits stamps its
// row, answering the row's code:
//
//   note::Exchange("DA block write, block %u", block);
//   if (!wire::ExpectByte(handle, kAck, "acknowledgement")) return note::Fail(ResultRow::BLOCK_COMMAND_FAILED);
//
// A step that turns an inner failure into its own code stamps its own row and
// keeps the inner detail. Each job runs on its own thread, so the note of a
// thread is the note of the job that runs there.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/result_rows.h"

namespace note {

constexpr size_t kDetailBytes = 256;

// A stage starts: no row, no detail, no exchange.
void Begin();
// Names the exchange under way; later details start with it.
void Exchange(const char* format, ...) __attribute__((format(printf, 1, 2)));
// What went wrong in the exchange: the detail becomes "<exchange>: <text>".
void Saw(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Stamps the row, keeps the detail noted last, answers the row's code.
int32_t Fail(ResultRow row);
// Stamps the row with a detail of the step's own, answers the row's code.
int32_t Fail(ResultRow row, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The agent refused with a code of its own: the detail says so, the row is
// the table's row of that agent code (none for a code the table lacks).
// Answers the code.
int32_t AgentCode(uint32_t code);

// What was stamped last on this thread.
bool HasRow();
ResultRow Row();
const char* Detail();

// The line's own words for why its last operation failed ("line closed by
// the bridge"), set by the transport, read once by the wire helpers. A static
// text.
void Line(const char* cause);
const char* TakeLine();

}  // namespace note
