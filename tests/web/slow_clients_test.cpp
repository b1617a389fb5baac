// Slow, idle and greedy clients against the server over real loopback: each
// costs a connection slot at most, never a worker, and never a real client
// its answer.
#include "web/slow_clients.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/loopback.h"
#include "tools/web/server.h"
#include "tools/web/station/station_page.h"
#include "web/http_client.h"

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using webtest::Reply;
using zkmtest::TestLoopback;

// Far above what a real answer takes here, far below the seconds the slow
// clients could hold a request for.
constexpr auto kAnswerBound = std::chrono::seconds(2);

std::unique_ptr<zkmweb::Server> StationPageServer(const zkmweb::ServerLimits& limits) {
  auto server = std::make_unique<zkmweb::Server>(limits);
  stationweb::AddStationPage(
      *server,
      [] {
        return json{{"station", "bench-7"}};
      },
      [](int) { return json::array(); });
  std::string error;
  EXPECT_TRUE(server->Start(TestLoopback(), 0, error)) << error;
  return server;
}

// Slow clients hold the connections, under the caps or beyond them, from
// many addresses or from the real client's own; the real client's requests
// are answered at once all the same.
TEST(SlowClients, ARealClientIsServedWhileSlowOnesHoldTheConnections) {
  struct Case {
    const char* what;
    std::size_t connections;  // the server's cap (0: its default)
    int sources;              // 0: the kernel's choice, as for the real client
    bool shed;                // the caps are reached: slow ones are turned away
  };
  for (const Case& c : std::vector<Case>{{"300 from 30 addresses, under the caps", 0, 30, false},
                                         {"300 from 30 addresses, the total cap of 100 reached", 100, 30, true},
                                         {"300 from the real client's own address", 0, 0, true}}) {
    SCOPED_TRACE(c.what);
    zkmweb::ServerLimits limits;
    if (c.connections != 0) limits.connections = c.connections;
    auto server = StationPageServer(limits);
    webtest::SlowClients slow(TestLoopback(), server->Port(), webtest::LoopbackSources(c.sources), 300,
                              milliseconds(100));
    for (int i = 0; i < 10; ++i) {
      const auto before = steady_clock::now();
      const Reply r = webtest::Request(TestLoopback(), server->Port(), "GET", i % 2 ? "/" : "/api/state");
      const auto took = steady_clock::now() - before;
      EXPECT_EQ(r.status, 200) << "request " << i;
      EXPECT_LT(took, kAnswerBound) << "request " << i << " took "
                                    << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
    }
    // The slow clients read what the server told them on their next round.
    const int rounds = slow.Rounds();
    for (int i = 0; i < 100 && (slow.Rounds() < rounds + 2 || (c.shed && slow.Shed() == 0)); ++i) {
      std::this_thread::sleep_for(milliseconds(50));
    }
    if (c.shed) {
      EXPECT_GT(slow.Shed(), 0) << "the caps were never reached";
    } else {
      EXPECT_EQ(slow.Shed(), 0) << "turned away below the caps";
    }
  }
}

// A head that does not end in time is cut off, whether its bytes trickle or
// never come; the sooner of the head's and the request's deadlines applies.
TEST(SlowClients, AHeadNotEndedInTimeIsCutOff) {
  struct Case {
    int headSeconds;
    int requestSeconds;
  };
  for (const Case& c : std::vector<Case>{{1, 5}, {5, 1}}) {
    SCOPED_TRACE("head " + std::to_string(c.headSeconds) + " s, request " + std::to_string(c.requestSeconds) + " s");
    zkmweb::ServerLimits limits;
    limits.headSeconds = c.headSeconds;
    limits.requestSeconds = c.requestSeconds;
    auto server = StationPageServer(limits);
    const int idle = webtest::Connect(TestLoopback(), server->Port());
    const int trickling = webtest::Connect(TestLoopback(), server->Port());
    ASSERT_GE(idle, 0);
    ASSERT_GE(trickling, 0);
    const auto start = steady_clock::now();
    // A byte every 100 ms until the server ends it (10 s at most).
    std::string reply;
    const std::string head = "GET /api/state HTTP/1.1\r\nX-Slow: ";
    for (int i = 0; i < 100; ++i) {
      const bool sent = send(trickling, i == 0 ? head.data() : "a", i == 0 ? head.size() : 1, MSG_NOSIGNAL) > 0;
      const Reply r = webtest::ReadReply(trickling, 100);
      if (r.status != 0 || !sent) {
        reply = std::to_string(r.status);
        break;
      }
    }
    const auto trickled = steady_clock::now() - start;
    EXPECT_EQ(reply, "408");
    EXPECT_GE(trickled, milliseconds(900));
    EXPECT_LT(trickled, std::chrono::seconds(4));
    // The idle one is closed without a word (a browser's spare connection).
    const timeval bound{5, 0};
    setsockopt(idle, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char byte;
    EXPECT_EQ(recv(idle, &byte, 1, 0), 0);
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(4));
    close(idle);
    close(trickling);
    EXPECT_EQ(webtest::Request(TestLoopback(), server->Port(), "GET", "/api/state").status, 200);
  }
}

// Complete requests beyond the workers and the queue are answered 503 at
// once; the page's files still load while every worker is busy; Stop lets
// the running request end with its answer and closes the waiting one.
TEST(WebServer, CompleteRequestsBeyondTheQueueAndStop) {
  zkmweb::ServerLimits limits;
  limits.workers = 1;
  limits.queued = 1;
  limits.clientConnections = 16;  // not the per-address cap: the queue
  // Before the server: its handler waits on them until the server is gone.
  std::atomic<int> entered{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  zkmweb::Server server(limits);
  server.AddJson("/api/slow", [&](const zkmweb::Query&) {
    ++entered;
    released.wait_for(std::chrono::seconds(20));
    return json{{"done", true}};
  });
  server.AddAssets(stationweb::PageAssets());
  std::string error;
  ASSERT_TRUE(server.Start(TestLoopback(), 0, error)) << error;
  const std::string request = "GET /api/slow HTTP/1.1\r\nConnection: close\r\n\r\n";
  auto open = [&] {
    const int fd = webtest::Connect(TestLoopback(), server.Port());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    return fd;
  };
  const int running = open();
  for (int i = 0; i < 200 && entered.load() == 0; ++i) std::this_thread::sleep_for(milliseconds(25));
  ASSERT_EQ(entered.load(), 1);
  const int waiting = open();
  const Reply busy = webtest::Exchange(TestLoopback(), server.Port(), request, 5000);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.Header("retry-after"), "1");
  EXPECT_EQ(webtest::Request(TestLoopback(), server.Port(), "GET", "/").status, 200);

  std::thread stopper([&] { server.Stop(); });
  EXPECT_EQ(webtest::ReadReply(waiting, 5000).status, 0) << "the waiting request was served after Stop";
  release.set_value();
  const Reply done = webtest::ReadReply(running, 5000);
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(json::parse(done.body, nullptr, false), (json{{"done", true}}));
  stopper.join();
  EXPECT_EQ(entered.load(), 1);
  close(running);
  close(waiting);
}

// A text endpoint, as for metrics in the Prometheus text format.
TEST(WebServer, ServesTextWithItsOwnType) {
  zkmweb::Server server;
  constexpr char kPrometheus[] = "text/plain; version=0.0.4; charset=utf-8";
  const std::string metrics = "# TYPE zkm_phones_total counter\nzkm_phones_total{result=\"passed\"} 3\n";
  server.AddText(
      "/metrics", [&] { return metrics; }, kPrometheus);
  server.AddText(
      "/metrics/away", []() -> std::string { throw zkmweb::HttpError(503, "store away"); }, kPrometheus);
  std::string error;
  ASSERT_TRUE(server.Start(TestLoopback(), 0, error)) << error;
  const Reply r = webtest::Request(TestLoopback(), server.Port(), "GET", "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), kPrometheus);
  EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.body, metrics);
  const Reply head = webtest::Request(TestLoopback(), server.Port(), "HEAD", "/metrics");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("content-length"), std::to_string(metrics.size()));
  EXPECT_TRUE(head.body.empty());
  const Reply away = webtest::Request(TestLoopback(), server.Port(), "GET", "/metrics/away");
  EXPECT_EQ(away.status, 503);
  EXPECT_EQ(json::parse(away.body, nullptr, false), (json{{"error", "store away"}}));
}

}  // namespace
