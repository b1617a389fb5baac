// A loopback address of this process's own (127.x.y.z from the process id),
// for bridge listeners and the peers that reach them, so test runs side by
// side never meet on the fixed ports 4001..4016.
#pragma once
#include <string>

namespace zkmtest {

const std::string& TestLoopback();

}  // namespace zkmtest
