// The listeners' local address, the same setting on every platform.
#include <mutex>
#include <string>

#include "platform/net.h"

namespace platform {
namespace {
std::mutex g_addressMutex;
std::string g_listenAddress = "127.0.0.1";
}  // namespace

bool SetListenAddress(const char* ipv4) {
  if (!IsIpv4Address(ipv4)) return false;
  std::lock_guard<std::mutex> lock(g_addressMutex);
  g_listenAddress = ipv4;
  return true;
}

std::string ListenAddress() {
  std::lock_guard<std::mutex> lock(g_addressMutex);
  return g_listenAddress;
}

}  // namespace platform
