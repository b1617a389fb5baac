// The last outcome of every port and the texts of the result codes, behind
// ZkmLastResult, ZkmLastResultName, ZkmLastResultDetail and ZkmDescribeResult.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/failure_note.h"
#include "include/zkm410_results.h"

// What a port answers before its job has run anything, and for an index
// outside 1..16.
constexpr int32_t kNoLastResult = -1;

// What a Boot ROM stage or a download ended with: its code, the name of the
// table row it raised and one line of detail ("" after a success).
struct Outcome {
  int32_t code = kNoLastResult;
  const char* name = "";  // static
  char detail[note::kDetailBytes] = {};
};

// The outcome of the stage that just ran on this thread: its code and what
// the thread's failure note says of it. A code whose row the note does not
// name is given the table's first row of that number.
Outcome TakeOutcome(int32_t code);

// A new job of the port index starts with no result; later stores keep the
// outcome of its last Boot ROM stage or download. Indexes outside 1..16 are
// ignored. Safe from any thread.
void ResetLastResult(int32_t portIndex);
void StoreLastResult(int32_t portIndex, const Outcome& outcome);
int32_t LastResult(int32_t portIndex);
// The row's name ("" before any run or for a bad index); static text.
const char* LastResultName(int32_t portIndex);
// Copies the detail (cut to size - 1 bytes) and answers its full length; -1
// for a bad index, before any run, or for a null or empty buffer.
int32_t LastResultDetail(int32_t portIndex, char* text, int32_t size);

// The step and meaning of a code (every step's meaning for a shared number);
// a text that names the number for a code the table does not know. Never
// null. Known codes give static text; an unknown one a text valid until the
// calling thread's next call.
const char* DescribeResult(int32_t code);
