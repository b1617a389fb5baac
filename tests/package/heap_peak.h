// The heap's peak of live bytes while a piece of code runs: every operator
// new and delete of the test program is counted (see heap_peak.cpp).
#pragma once
#include <cstddef>
#include <functional>

namespace pkgtest {

// Runs `work` and answers the most bytes it had allocated at once beyond
// what was live when it started.
size_t HeapPeakOf(const std::function<void()>& work);

}  // namespace pkgtest
