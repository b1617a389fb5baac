/*
 * Keeps test processes on one machine apart, by an address computed from the process id or by a
 * separate network namespace.
 */
#include "support/loopback.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace zkmtest {

const std::string& TestLoopback() {
  static const std::string address = [] {
    const unsigned pid = static_cast<unsigned>(getpid());
    // Low stays within 1..250, and high moves on every 250 * 256 = 64000 ids: pid 12345 gives
    // 127.0.49.96.
    unsigned low = 1 + pid % 250;
    const unsigned mid = (pid / 250) % 256;
    const unsigned high = (pid / 64000) % 256;
    if (high == 0 && mid == 0 && low == 1) low = 2;
    return "127." + std::to_string(high) + "." + std::to_string(mid) + "." + std::to_string(low);
  }();
  return address;
}

bool PrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) {
    // Not root: a user namespace of its own may still be allowed.
    const uid_t uid = geteuid();
    // Both ids are read before unshare, as they show as the overflow id in the new namespace until
    // mapped.
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    // Without root, gid_map can be written only after setgroups is denied.
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << uid << " " << uid << " 1\n";
    std::ofstream("/proc/self/gid_map") << gid << " " << gid << " 1\n";
  }
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(s, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ioctl(s, SIOCSIFFLAGS, &request) == 0;
  close(s);
  return up;
}

}  // namespace zkmtest
