// The last result of every port and the texts of the result codes, behind
// ZkmLastResult and ZkmDescribeResult.
#pragma once
#include <cstdint>

#include "include/zkm410_results.h"

// What a port answers before its job has run anything, and for an index
// outside 1..16.
constexpr int32_t kNoLastResult = -1;

// A new job of the port index starts with no result; later stores keep the
// outcome of its last Boot ROM stage or download. Indexes outside 1..16 are
// ignored. Safe from any thread.
void ResetLastResult(int32_t portIndex);
void StoreLastResult(int32_t portIndex, int32_t code);
int32_t LastResult(int32_t portIndex);

// The step and meaning of a code (every step's meaning for a shared number);
// a text that names the number for a code the table does not know. Never
// null. Known codes give static text; an unknown one a text valid until the
// calling thread's next call.
const char* DescribeResult(int32_t code);
