// The station page's server over real loopback HTTP: what it serves and with
// which types, what it refuses, and that hostile clients cost it a bounded
// amount of memory and time.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "support/loopback.h"
#include "tools/web/server.h"
#include "tools/web/station/station_page.h"
#include "web/http_client.h"

namespace {

using nlohmann::json;
using webtest::Reply;
using zkmtest::TestLoopback;

// The station name holds markup, so comparing the served JSON with this value also shows that such
// text arrives unchanged.
const json kState = {{"station", "bench-7 <script>"},
                     {"totals", {{"phones", 3}, {"passed", 2}, {"failed", 1}}},
                     {"ports", json::array({{{"port", 1}, {"state", "working"}}})}};

// Two workers, two waiting, a second per request: small enough to fill.
zkmweb::ServerLimits TightLimits() {
  zkmweb::ServerLimits limits;
  limits.workers = 2;
  limits.queued = 2;
  limits.requestSeconds = 1;
  return limits;
}

// Runs the station page on a free loopback port over two fake sources that record how they were
// asked. Each test calls Start itself, because the limits differ between tests, and Get works only
// after that. The recorded values are atomic because the server calls the sources while the test
// runs on its own thread.
class StationServer : public ::testing::Test {
 protected:
  void Start(zkmweb::ServerLimits limits = {}) {
    server_ = std::make_unique<zkmweb::Server>(limits);
    stationweb::AddStationPage(
        *server_,
        [this] {
          ++stateCalls_;
          return kState;
        },
        [this](int limit) {
          lastLimit_ = limit;
          json rows = json::array();
          // At most three rows, whatever the limit: a limit of 1 gives one row, the default gives
          // three.
          for (int i = 0; i < std::min(limit, 3); ++i) rows.push_back({{"phone", i + 1}});
          return rows;
        });
    std::string error;
    // Port 0 lets the system pick a free port, which is read back below, so tests do not collide
    // over a fixed one.
    ASSERT_TRUE(server_->Start(TestLoopback(), 0, error)) << error;
    port_ = server_->Port();
  }
  Reply Get(const std::string& target, const std::string& method = "GET") {
    return webtest::Request(TestLoopback(), port_, method, target);
  }

  std::unique_ptr<zkmweb::Server> server_;
  int port_ = 0;
  std::atomic<int> stateCalls_{0};
  // No accepted limit is -1, so this value means the phones source has not been asked.
  std::atomic<int> lastLimit_{-1};
};

TEST_F(StationServer, ServesThePageAndTheJsonWithTheirTypes) {
  Start();
  struct Case {
    const char* target;
    int status;
    const char* type;
  };
  // The client sends targets exactly as written, so the dot segments in the last two rows reach
  // the server, which must answer 404 and not resolve them to a page.
  for (const Case& c : std::vector<Case>{{"/", 200, "text/html; charset=utf-8"},
                                         {"/index.html", 200, "text/html; charset=utf-8"},
                                         {"/station.js", 200, "text/javascript; charset=utf-8"},
                                         {"/station.css", 200, "text/css; charset=utf-8"},
                                         {"/shared/page.js", 200, "text/javascript; charset=utf-8"},
                                         {"/icon.svg", 200, "image/svg+xml"},
                                         {"/api/state", 200, "application/json; charset=utf-8"},
                                         {"/api/phones", 200, "application/json; charset=utf-8"},
                                         {"/api/nothing", 404, "text/plain; charset=utf-8"},
                                         {"/station.js/..", 404, "text/plain; charset=utf-8"},
                                         {"/../index.html", 404, "text/plain; charset=utf-8"}}) {
    SCOPED_TRACE(c.target);
    const Reply r = Get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("content-type"), c.type);
    // Checked on the 404 rows too: refusals carry the same two headers as the pages.
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.Header("cache-control"), "no-store");
  }
  // The page loads nothing from elsewhere and runs no inline script.
  const Reply page = Get("/");
  EXPECT_NE(page.body.find("<script src=\"/station.js\""), std::string::npos);
  EXPECT_NE(page.body.find("<script src=\"/shared/page.js\""), std::string::npos);
  // Deliberately broad: an absolute URL contains "http", but so would plain text, so even a
  // mention of the word in the page fails here.
  EXPECT_EQ(page.body.find("http"), std::string::npos) << "the page refers to another site";
  EXPECT_NE(page.Header("content-security-policy").find("default-src 'self'"), std::string::npos);

  const Reply state = Get("/api/state");
  EXPECT_EQ(json::parse(state.body), kState);
  const Reply phones = Get("/api/phones");
  // With no limit in the query the source is given the default; the fake source then caps the rows
  // at three.
  EXPECT_EQ(lastLimit_.load(), stationweb::kPhonesDefault);
  EXPECT_EQ(json::parse(phones.body).size(), 3u);
  // The maximum itself is still accepted.
  Get("/api/phones?limit=" + std::to_string(stationweb::kPhonesMax));
  EXPECT_EQ(lastLimit_.load(), stationweb::kPhonesMax);
  // A parameter the page does not know is ignored and does not spoil the limit beside it.
  Get("/api/phones?limit=1&other=x");
  EXPECT_EQ(lastLimit_.load(), 1);
}

TEST_F(StationServer, RefusesBadLimitsWithoutAskingTheStation) {
  Start();
  // Values outside the range, text that is no plain number (%2B5 decodes to "+5"), a number too
  // big for an integer, a parameter given twice, and a digit followed by a NUL byte, which must
  // not pass as 5.
  for (const char* query : {"limit=0", "limit=-1", "limit=1001", "limit=abc", "limit=", "limit=1e3", "limit=%2B5",
                            "limit=99999999999999999999999999", "limit=5&limit=6", "limit=5%00"}) {
    SCOPED_TRACE(query);
    // Reset for each query, so that one that slipped through cannot affect the check of the next.
    lastLimit_ = -1;
    const Reply r = Get(std::string("/api/phones?") + query);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
    EXPECT_TRUE(json::parse(r.body).at("error").get<std::string>().starts_with("limit: ")) << r.body;
    EXPECT_EQ(lastLimit_.load(), -1);
  }
}

TEST_F(StationServer, ReadOnly) {
  Start();
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    SCOPED_TRACE(method);
    const Reply r = Get("/api/state", method);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.Header("allow"), "GET, HEAD");
  }
  // The refused methods were turned down before the state source was called.
  EXPECT_EQ(stateCalls_.load(), 0);
  const Reply head = Get("/", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // An unknown method word, and a GET that announces a body it never sends.
  EXPECT_EQ(webtest::Exchange(TestLoopback(), port_, "BREW / HTTP/1.1\r\nConnection: close\r\n\r\n").status, 400);
  const Reply big = webtest::Exchange(
      TestLoopback(), port_, "GET /api/state HTTP/1.1\r\nContent-Length: 1000000000000\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(big.status, 200);  // answered without reading the body
}

// A client that sends headers without end, one with a huge target, and
// garbage: each is cut off within the server's bounds and the page stays
// served.
TEST_F(StationServer, HostileClientsAreCutOff) {
  Start(TightLimits());

  {
    const int fd = webtest::Connect(TestLoopback(), port_);
    ASSERT_GE(fd, 0);
    // If the server stops reading but keeps the connection open, send gives up after two seconds
    // instead of hanging the test. That counts as cut as well, since no more bytes are taken.
    const timeval sendTimeout{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    std::string flood = "GET /api/state HTTP/1.1\r\n";
    const std::string header = "X-Flood: " + std::string(1000, 'a') + "\r\n";
    size_t sent = 0;
    bool cut = false;
    for (int i = 0; i < 64 * 1024 && !cut; ++i) {  // up to 64 MB of headers
      // Only the first chunk carries the request line, and the blank line that would end the
      // headers never comes.
      const std::string chunk = i == 0 ? flood + header : header;
      cut = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0;
      if (!cut) sent += chunk.size();
    }
    EXPECT_TRUE(cut) << "the server took " << sent << " bytes of headers";
    close(fd);
  }
  EXPECT_EQ(webtest::Request(TestLoopback(), port_, "GET", "/" + std::string(10000, 'x')).status, 414);
  std::string garbage(3000, '\0');
  // A fixed pattern, so each run sends the same bytes. The odd factor makes it pass through all
  // 256 byte values, NUL, CR and LF among them: 7, 138, 13 and so on.
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 131 + 7);
  // Both an error status and a bare close, which reads as status 0, are acceptable.
  EXPECT_NE(webtest::Exchange(TestLoopback(), port_, garbage + "\r\n\r\n").status, 200);

  // With only two workers, this also shows that the clients above did not leave them occupied.
  EXPECT_EQ(Get("/api/state").status, 200);
}

// Connections that never send a request fill the workers and the queue; the
// ones beyond are turned away at once, and once the idle ones reach their
// deadline the page is served again.
TEST_F(StationServer, ConnectionsBeyondTheQueueAreTurnedAway) {
  Start(TightLimits());
  std::vector<int> idle;
  // All at once: more than the library's own listen backlog of five.
  for (int i = 0; i < 8; ++i) idle.push_back(webtest::Connect(TestLoopback(), port_));
  int busy = 0;
  // A held connection stays silent and reads as status 0 after 100 ms, while one turned away has a
  // 503. Eight reads take about 0.8 s at most, less than the one-second request deadline.
  for (int fd : idle) busy += webtest::ReadReply(fd, 100).status == 503 ? 1 : 0;
  // Two in the workers and two queued at most; more while the workers start.
  EXPECT_GE(busy, 4);
  // Eight less two in workers and two queued leaves 4. If no worker has taken a connection yet,
  // only the two queue places hold, and 6 are refused.
  EXPECT_LE(busy, 6);
  // Longer than the one-second request deadline, so the idle connections in the workers have run
  // out by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(Get("/api/state").status, 200);
  // Closed only after the check, so the recovery comes from the server's deadline and not from
  // clients leaving.
  for (int fd : idle) close(fd);
}

// A source that throws costs one 500, not the server.
TEST(WebServer, AThrowingSourceIsAnInternalError) {
  zkmweb::Server server;
  server.AddJson("/api/state", [](const zkmweb::Query&) -> json { throw std::runtime_error("database gone"); });
  server.AddJson("/api/ok", [](const zkmweb::Query&) { return json{{"ok", true}}; });
  std::string error;
  ASSERT_TRUE(server.Start(TestLoopback(), 0, error)) << error;
  const Reply r = webtest::Request(TestLoopback(), server.Port(), "GET", "/api/state");
  EXPECT_EQ(r.status, 500);
  // The exception's own text, "database gone", is not passed on to the client.
  EXPECT_EQ(json::parse(r.body), (json{{"error", "internal error"}}));
  EXPECT_EQ(webtest::Request(TestLoopback(), server.Port(), "GET", "/api/ok").status, 200);
}

// One item under a prefix reaches its handler with the item's text, whatever
// it holds once decoded ('/' and '%' too); deeper or empty paths do not. A
// handler's HttpError is its status and its text.
TEST(WebServer, ItemPathsAndTheStatusAHandlerThrows) {
  zkmweb::Server server;
  server.AddJsonItems("/api/stations/", [](const std::string& item, const zkmweb::Query& q) -> json {
    if (item == "gone") throw zkmweb::HttpError(503, "line database: gone");
    if (item == "nobody") throw zkmweb::HttpError(404, "no such station");
    // 50 applies when the parameter is absent, and 0..1000 is the accepted range. A value outside
    // it becomes a 400 that names the parameter, as the row with 5000 shows.
    return json{{"item", item}, {"recent", q.Int("recent", 50, 0, 1000)}};
  });
  std::string error;
  ASSERT_TRUE(server.Start(TestLoopback(), 0, error)) << error;
  struct Case {
    const char* target;
    int status;
    json body;  // null: not JSON
  };
  // Paths are split before they are decoded: line%2F3 is one item, "line/3", while a/b is two
  // segments and gets 404. Decoding happens once, so 100%25%20up becomes "100% up".
  for (const Case& c :
       std::vector<Case>{{"/api/stations/line-3", 200, {{"item", "line-3"}, {"recent", 50}}},
                         {"/api/stations/a%20b%3Cx%3E?recent=7", 200, {{"item", "a b<x>"}, {"recent", 7}}},
                         {"/api/stations/line-3?recent=5000", 400, {{"error", "recent: 5000 is outside 0..1000"}}},
                         {"/api/stations/gone", 503, {{"error", "line database: gone"}}},
                         {"/api/stations/nobody", 404, {{"error", "no such station"}}},
                         {"/api/stations/", 404, nullptr},
                         {"/api/stations/a/b", 404, nullptr},
                         {"/api/stations/line%2F3", 200, {{"item", "line/3"}, {"recent", 50}}},
                         {"/api/stations/%2F%2F?recent=1", 200, {{"item", "//"}, {"recent", 1}}},
                         {"/api/stations/100%25%20up", 200, {{"item", "100% up"}, {"recent", 50}}},
                         {"/api/stations/a%2Fb/c", 404, nullptr},
                         {"/api/stationsx", 404, nullptr}}) {
    const Reply r = webtest::Request(TestLoopback(), server.Port(), "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (!c.body.is_null()) {
      // Parsing without exceptions turns a body that is not JSON into a plain mismatch, with the
      // body printed.
      EXPECT_EQ(json::parse(r.body, nullptr, false), c.body) << c.target << ": " << r.body;
    }
  }
}

TEST(WebServer, BindFailureNamesTheAddress) {
  zkmweb::Server first;
  std::string error;
  ASSERT_TRUE(first.Start(TestLoopback(), 0, error)) << error;
  zkmweb::Server second;
  // The first server still holds the port, so the second cannot bind it.
  EXPECT_FALSE(second.Start(TestLoopback(), first.Port(), error));
  EXPECT_EQ(error,
            "cannot listen on " + TestLoopback() + ":" + std::to_string(first.Port()) + ": Address already in use");
  EXPECT_FALSE(second.Start("localhost", 8080, error));
  // Host names are not looked up, not even localhost; the address is refused as text.
  EXPECT_EQ(error, "cannot listen on localhost:8080: not a dotted IPv4 address");
  second.Stop();  // never started: nothing to do
}

TEST(WebServer, StopsPromptlyWithAClientConnected) {
  auto server = std::make_unique<zkmweb::Server>();
  std::string error;
  ASSERT_TRUE(server->Start(TestLoopback(), 0, error)) << error;
  // This client connects and sends nothing, so the server may be waiting for its request when it
  // is destroyed.
  const int fd = webtest::Connect(TestLoopback(), server->Port());
  ASSERT_GE(fd, 0);
  const auto before = std::chrono::steady_clock::now();
  // No Stop call comes first: the destructor alone has to end the server.
  server.reset();
  // Bounded by the request deadline, not by the client.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(7));
  // Still open during the measurement, so the client's leaving cannot be what let the server
  // finish.
  close(fd);
}

TEST(WebServer, ParsesListenAddresses) {
  struct Case {
    const char* text;
    bool ok;
    const char* address;
    int port;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {"8080", true, "127.0.0.1", 8080, ""},
           {"0.0.0.0:80", true, "0.0.0.0", 80, ""},
           {"127.0.0.5:0", true, "127.0.0.5", 0, ""},
           {"65536", false, "", 0, "not a port number 0..65535: \"65536\""},
           {"127.0.0.1:", false, "", 0, "not a port number 0..65535: \"\""},
           {"host:80", false, "", 0, "not a dotted IPv4 address: \"host\""},
           {"1.2.3:80", false, "", 0, "not a dotted IPv4 address: \"1.2.3\""},
           {"-1", false, "", 0, "not a port number 0..65535: \"-1\""},
           {"99999999999999999999", false, "", 0, "not a port number 0..65535: \"99999999999999999999\""}}) {
    SCOPED_TRACE(c.text);
    std::string address;
    // Starts at -1 so that the row with port 0 proves the port was really written.
    int port = -1;
    std::string error;
    EXPECT_EQ(zkmweb::ParseListenAddress(c.text, address, port, error), c.ok);
    if (c.ok) {
      EXPECT_EQ(address, c.address);
      EXPECT_EQ(port, c.port);
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
}

}  // namespace
