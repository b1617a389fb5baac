// A loopback address of this process's own (127.x.y.z from the process id),
// for bridge listeners and the peers that reach them, so test runs side by
// side never meet on the fixed ports 4001..4016.
#pragma once
#include <string>

namespace zkmtest {

const std::string& TestLoopback();

// Moves this process into a network namespace of its own with only its
// loopback interface, up: for a test that listens on the wildcard address,
// which takes its port from every loopback address and so would meet the
// tests of another suite running at the same time. Call it first, before the
// test starts a thread. False where the system allows no such namespace (no
// root, no user namespaces): then the test shares the machine's network.
bool PrivateNetwork();

}  // namespace zkmtest
