// The fleet page's web server: the page itself from the binary, read-only
// JSON views of the line database and its metrics for Prometheus (/metrics).
// No endpoint changes anything.
#pragma once
#include <memory>
#include <string>

#include "tools/line-db/fleet.h"

namespace fleet {

struct ServerSettings {
  std::string target;  // line database
  std::string address = "127.0.0.1";
  int port = 8090;  // 0 = any free port
  linedb::FleetSettings views;
};

class FleetServer {
 public:
  explicit FleetServer(ServerSettings settings);
  ~FleetServer();
  FleetServer(const FleetServer&) = delete;
  FleetServer& operator=(const FleetServer&) = delete;

  // Binds and serves from a thread of its own; false with error.
  bool Start(std::string& error);
  void Stop();
  int Port() const;  // the port bound (useful after port 0); 0 before Start

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fleet
