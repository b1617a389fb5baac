// The web server under slow clients: connections that send a request head a
// byte at a time and never end it (opened again whenever the server drops
// them, a round of bytes later), while one client asks for /api/state over
// and over. Prints each request's latency as median, 99th percentile and
// maximum, the requests not answered 200, what the slow clients saw, and the
// heap in use per slow connection once they are open (both ends live in this
// process; the kernel's socket buffers are not counted).
//
//   bench_web [slow connections]   (default 1000)
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tools/web/server.h"
#include "web/http_client.h"
#include "web/slow_clients.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kAddress[] = "127.0.0.1";
constexpr int kRequests = 300;
constexpr auto kRequestGap = milliseconds(5);
constexpr auto kScenarioBound = std::chrono::seconds(20);  // requests stop after this, however many
constexpr auto kSettle = milliseconds(500);

struct Scenario {
  const char* what;
  int slow;
  int sources;  // 0: the requesting client's own address
  milliseconds interval;
  std::size_t connections;  // the server's cap (0: its default)
  std::size_t headBytes;    // sent at once before the trickle
};

// Heap bytes in use: unlike the resident size, not hidden by what earlier
// scenarios freed and the allocator kept.
double HeapKiB() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd) / 1024;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Run(const Scenario& s) {
  zkmweb::ServerLimits limits;
  if (s.connections != 0) limits.connections = s.connections;
  zkmweb::Server server(limits);
  const nlohmann::json state = {{"station", "bench-7"}, {"totals", {{"phones", 1234}, {"passed", 1200}}}};
  server.AddJson("/api/state", [&](const zkmweb::Query&) { return state; });
  std::string error;
  if (!server.Start(kAddress, 0, error)) {
    std::fprintf(stderr, "bench_web: %s\n", error.c_str());
    std::exit(1);
  }
  for (int i = 0; i < 20; ++i) webtest::Request(kAddress, server.Port(), "GET", "/api/state");

  const double heapBefore = HeapKiB();
  std::unique_ptr<webtest::SlowClients> slow;
  if (s.slow > 0) {
    slow = std::make_unique<webtest::SlowClients>(kAddress, server.Port(), webtest::LoopbackSources(s.sources), s.slow,
                                                  s.interval, s.headBytes);
    std::this_thread::sleep_for(kSettle);
  }
  const double heapWith = HeapKiB();

  std::vector<double> latencies;
  int failed = 0;
  long openSum = 0;
  const auto end = Clock::now() + kScenarioBound;
  for (int i = 0; i < kRequests && Clock::now() < end; ++i) {
    const auto before = Clock::now();
    const webtest::Reply r = webtest::Exchange(
        kAddress, server.Port(), "GET /api/state HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n", 15000);
    latencies.push_back(Ms(Clock::now() - before));
    if (r.status != 200) ++failed;
    if (slow) openSum += slow->Open();
    std::this_thread::sleep_for(kRequestGap);
  }
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) {
    return latencies[std::min(latencies.size() - 1, std::size_t(q * latencies.size()))];
  };
  std::printf("%-58s %5zu %6d %9.2f %9.2f %9.2f", s.what, latencies.size(), failed, at(0.5), at(0.99),
              latencies.back());
  if (slow) {
    std::printf("   %5ld %6d %6d", openSum / static_cast<long>(latencies.size()), slow->Opened(), slow->Shed());
    std::printf(" %8.1f", (heapWith - heapBefore) / s.slow);
  }
  std::printf("\n");
  std::fflush(stdout);
  slow.reset();
  server.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  const int slow = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (slow < 0 || slow > 20000) {
    std::fprintf(stderr, "bench_web: slow connections 0..20000, not \"%s\"\n", argv[1]);
    return 2;
  }
  // One heap for every thread, so that it counts the server's threads too.
  mallopt(M_ARENA_MAX, 1);
  // Both ends of every slow connection live in this process.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  std::printf("%-58s %5s %6s %9s %9s %9s   %5s %6s %6s %8s\n", "slow clients", "reqs", "!=200", "median ms", "p99 ms",
              "max ms", "open", "opened", "shed", "KiB/conn");
  std::printf("(open: the slow connections open on the clients' side, on average while the requests ran)\n");
  const std::vector<Scenario> scenarios = {
      {"none", 0, 0, milliseconds(0), 0, 0},
      {"20, a byte every 3 s, from the client's own address", 20, 0, milliseconds(3000), 0, 0},
      {"N, a byte every 250 ms, from 100 addresses", slow, 100, milliseconds(250), 0, 0},
      {"N, 15 KiB of head first, then the same", slow, 100, milliseconds(250), 0, 15 * 1024},
      {"N, a byte every 250 ms, from the client's own address", slow, 0, milliseconds(250), 0, 0},
      {"N, a byte every 250 ms, from 100 addresses, cap 256", slow, 100, milliseconds(250), 256, 0},
  };
  for (Scenario s : scenarios) {
    std::string what = s.what;
    if (what[0] == 'N') what = std::to_string(slow) + what.substr(1);
    s.what = what.c_str();
    Run(s);
  }
  return 0;
}
