// A small read-only HTTP server for the station's pages: GET and HEAD only,
// exact paths, pages and scripts compiled into the program, JSON and text
// endpoints fed by callbacks. Every request is bounded in size and time, the
// connections open at once are bounded (in all and per client address), and
// so are the handlers running at once and the requests waiting for them.
// Request heads are read without holding a thread: a client that sends its
// request slowly, or never, costs a connection slot, not a worker.
#pragma once
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>

namespace zkmweb {

// One file compiled into the program (see zkm_embed_assets in cmake/).
struct Asset {
  const char* path;         // the URL path, e.g. "/app.js"
  const char* contentType;  // e.g. "text/javascript; charset=utf-8"
  const unsigned char* data;
  std::size_t size;
};

// Thrown by a JSON endpoint for a request it will not answer: that status,
// with {"error": text} as the body.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, const std::string& text) : std::runtime_error(text), status_(status) {}
  int Status() const { return status_; }

 private:
  int status_;
};

// The request itself is wrong: 400.
class BadRequest : public HttpError {
 public:
  explicit BadRequest(const std::string& text) : HttpError(400, text) {}
};

// The query parameters of one request, read through bounds.
class Query {
 public:
  explicit Query(std::multimap<std::string, std::string> params) : params_(std::move(params)) {}
  // The decimal integer parameter `name` in [min, max]; `fallback` when absent.
  // Anything else (repeated, not a number, out of range) throws BadRequest.
  long Int(const std::string& name, long fallback, long min, long max) const;

 private:
  std::multimap<std::string, std::string> params_;
};

using JsonHandler = std::function<nlohmann::json(const Query&)>;
// The body of a text endpoint (e.g. metrics in the Prometheus text format).
using TextHandler = std::function<std::string()>;
// For a path of one item under a prefix: the item's text (percent-decoded).
using ItemJsonHandler = std::function<nlohmann::json(const std::string& item, const Query&)>;

// "[ADDR:]PORT" with a dotted IPv4 address (default 127.0.0.1) and a port
// 1..65535, or 0 for any free port. False with a message naming the value.
bool ParseListenAddress(const std::string& text, std::string& address, int& port, std::string& error);

struct ServerLimits {
  std::size_t workers = 8;           // handlers running at once
  std::size_t queued = 64;           // complete requests waiting for a worker; beyond: 503
  std::size_t requestBytes = 16384;  // request line and headers together (a body is never read); beyond: 431
  int requestSeconds = 5;            // to read the whole request
  int headSeconds = 2;               // to read the request line and headers (the sooner of the two applies)
  int writeSeconds = 5;              // to write the whole answer
  // Connections open at once, at most half the process's open-file limit.
  // When all are taken, the one that has waited longest for its request
  // head is answered 503 and closed to make room; when none is waiting for
  // its head, the newcomer is answered 503.
  std::size_t connections = 1024;
  // Connections open at once from one client address (0: workers + queued,
  // as many as the server can have in hand for it). Beyond, the oldest of
  // that address still waiting for its head makes room, as above.
  std::size_t clientConnections = 0;
};

class Server {
 public:
  explicit Server(ServerLimits limits = {});
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Before Start. An asset at "/index.html" also answers "/".
  void AddAssets(std::span<const Asset> assets);
  void AddJson(const std::string& path, JsonHandler handler);
  // The handler's text with that Content-Type, e.g. "text/plain; version=0.0.4;
  // charset=utf-8" for Prometheus. An HttpError it throws is answered as for JSON.
  void AddText(const std::string& path, TextHandler handler, std::string contentType);
  // Answers prefix + ITEM, where ITEM is one path segment as the client sent
  // it: not empty, no "/" (e.g. "/api/stations/" for "/api/stations/line-3").
  // The handler gets it decoded, so "line%2F3" is the item "line/3".
  void AddJsonItems(const std::string& prefix, ItemJsonHandler handler);

  // Binds and starts serving on a thread of its own; false with a message
  // naming the address when it cannot listen there.
  bool Start(const std::string& address, int port, std::string& error);
  // The port bound (useful after port 0); 0 before Start.
  int Port() const { return port_; }
  // Stops accepting, lets running requests end, joins. Idempotent.
  void Stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace zkmweb
