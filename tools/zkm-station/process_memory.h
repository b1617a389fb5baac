// The station's own memory, as its live state shows it: a station runs for
// months, and what it keeps must not grow with the phones.
#pragma once
#include <nlohmann/json.hpp>

namespace station {

// {"resident_kb": pages in memory, "heap_kb": bytes the allocator has handed out and not got back}
nlohmann::json MemoryJson();

}  // namespace station
