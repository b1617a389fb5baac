// A small read-only HTTP server for the station's pages: GET and HEAD only,
// exact paths, pages and scripts compiled into the program, JSON endpoints
// fed by callbacks. Every request is bounded in size and time, and the
// number of connections served at once is bounded too.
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
// For a path of one item under a prefix: the item's text (percent-decoded).
using ItemJsonHandler = std::function<nlohmann::json(const std::string& item, const Query&)>;

// "[ADDR:]PORT" with a dotted IPv4 address (default 127.0.0.1) and a port
// 1..65535, or 0 for any free port. False with a message naming the value.
bool ParseListenAddress(const std::string& text, std::string& address, int& port, std::string& error);

struct ServerLimits {
  std::size_t workers = 8;          // requests served at once
  std::size_t queued = 64;          // accepted connections waiting for a worker; beyond: 503
  std::size_t requestBytes = 16384; // request line, headers and body together
  int requestSeconds = 5;           // to read the whole request
  int writeSeconds = 5;             // for every write of the answer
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
  // Answers prefix + ITEM, where ITEM is one path segment: not empty, no "/"
  // (e.g. "/api/stations/" for "/api/stations/line-3").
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
