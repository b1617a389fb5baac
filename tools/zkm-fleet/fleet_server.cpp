#include "tools/zkm-fleet/fleet_server.h"

#include <httplib.h>

#include <charconv>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/line/schema.h"
#include "tools/zkm-fleet/assets.h"

namespace fleet {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr size_t kMaxIdleConnections = 8;
constexpr int kDefaultRecent = 50;
constexpr size_t kMaxStationName = 200;
constexpr size_t kMaxRequestBody = 16384;  // a read-only server takes no bodies worth the name

// Database sessions the request threads share; each is read-only.
class Pool {
 public:
  explicit Pool(std::string target) : target_(std::move(target)) {}
  std::unique_ptr<line::Connection> Take(std::string& error) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (!idle_.empty()) {
        std::unique_ptr<line::Connection> c = std::move(idle_.back());
        idle_.pop_back();
        if (c->Connected()) return c;
      }
    }
    auto c = std::make_unique<line::Connection>();
    if (!c->Open(target_, 3s, nullptr, error) ||
        !c->Run("SET default_transaction_read_only = on", {}, error) ||
        !c->Run("SET statement_timeout = 5000", {}, error))
      return nullptr;
    return c;
  }
  void Give(std::unique_ptr<line::Connection> c) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (c->Connected() && idle_.size() < kMaxIdleConnections) idle_.push_back(std::move(c));
  }

 private:
  std::string target_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<line::Connection>> idle_;
};

bool IntParam(const httplib::Request& req, const char* name, int low, int high, int fallback, int& out) {
  out = fallback;
  if (!req.has_param(name)) return true;
  const std::string v = req.get_param_value(name);
  int n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < low || n > high) return false;
  out = n;
  return true;
}

void Send(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body.dump(), "application/json");
}

}  // namespace

struct FleetServer::Impl {
  explicit Impl(ServerSettings s) : settings(std::move(s)), pool(settings.target) {}

  // Runs one view with a session from the pool; 503 when the database is away.
  template <typename View>
  void Serve(httplib::Response& res, View&& view) {
    std::string error;
    std::unique_ptr<line::Connection> db = pool.Take(error);
    if (!db) {
      Send(res, 503, {{"error", "line database unreachable: " + error}});
      return;
    }
    json out;
    if (!view(*db, out, error)) {
      Send(res, 503, {{"error", "line database: " + error}});
    } else {
      Send(res, out.is_null() ? 404 : 200, out.is_null() ? json{{"error", "no such station"}} : out);
    }
    pool.Give(std::move(db));
  }

  void Routes() {
    http.set_payload_max_length(kMaxRequestBody);
    for (const zkmweb::Asset& a : PageAssets()) {
      auto handler = [&a](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Security-Policy", "default-src 'self'");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content(reinterpret_cast<const char*>(a.data), a.size, a.contentType);
      };
      http.Get(a.path, handler);
      if (std::string(a.path) == "/index.html") http.Get("/", handler);
    }
    const line::FleetSettings& v = settings.views;
    http.Get("/api/stations", [this, &v](const httplib::Request&, httplib::Response& res) {
      Serve(res, [&](line::Connection& db, json& out, std::string& e) { return line::StationsJson(db, v, out, e); });
    });
    http.Get(R"(/api/stations/([^/]+))", [this, &v](const httplib::Request& req, httplib::Response& res) {
      const std::string name = req.matches[1];
      int recent = 0;
      if (name.size() > kMaxStationName || !IntParam(req, "recent", 0, 1000, kDefaultRecent, recent)) {
        Send(res, 400, {{"error", "bad station name or recent= (0..1000)"}});
        return;
      }
      Serve(res, [&](line::Connection& db, json& out, std::string& e) {
        return line::StationJson(db, v, name, recent, out, e);
      });
    });
    http.Get("/api/totals", [this, &v](const httplib::Request&, httplib::Response& res) {
      Serve(res, [&](line::Connection& db, json& out, std::string& e) { return line::TotalsJson(db, v, out, e); });
    });
    http.Get("/api/yield", [this](const httplib::Request& req, httplib::Response& res) {
      int hours = 0;
      if (!IntParam(req, "hours", 1, 24 * 31, 24, hours)) {
        Send(res, 400, {{"error", "hours= must be 1..744"}});
        return;
      }
      Serve(res, [&](line::Connection& db, json& out, std::string& e) { return line::YieldJson(db, hours, out, e); });
    });
    http.Get("/api/pareto", [this](const httplib::Request& req, httplib::Response& res) {
      int hours = 0;
      int limit = 0;
      if (!IntParam(req, "hours", 1, 24 * 31, 24, hours) || !IntParam(req, "limit", 1, 100, 10, limit)) {
        Send(res, 400, {{"error", "hours= must be 1..744, limit= 1..100"}});
        return;
      }
      Serve(res, [&](line::Connection& db, json& out, std::string& e) {
        return line::ParetoJson(db, hours, limit, out, e);
      });
    });
    // Everything the page shows, in one answer.
    http.Get("/api/line", [this, &v](const httplib::Request&, httplib::Response& res) {
      Serve(res, [&](line::Connection& db, json& out, std::string& e) {
        json totals, stations, yield, pareto;
        if (!line::TotalsJson(db, v, totals, e) || !line::StationsJson(db, v, stations, e) ||
            !line::YieldJson(db, 24, yield, e) || !line::ParetoJson(db, 24, 10, pareto, e))
          return false;
        out = {{"totals", totals}, {"stations", stations}, {"yield", yield}, {"pareto", pareto},
               {"offline_after_s", v.offlineAfterS}};
        return true;
      });
    });
  }

  ServerSettings settings;
  Pool pool;
  httplib::Server http;
  std::thread thread;
};

FleetServer::FleetServer(ServerSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

FleetServer::~FleetServer() { Stop(); }

bool FleetServer::Start(std::string& error) {
  impl_->Routes();
  const std::string& address = impl_->settings.address;
  if (impl_->settings.port == 0) {
    port_ = impl_->http.bind_to_any_port(address.c_str());
  } else {
    port_ = impl_->http.bind_to_port(address.c_str(), impl_->settings.port) ? impl_->settings.port : -1;
  }
  if (port_ <= 0) {
    error = "cannot listen on " + address + ":" + std::to_string(impl_->settings.port);
    return false;
  }
  impl_->thread = std::thread([this] { impl_->http.listen_after_bind(); });
  return true;
}

void FleetServer::Stop() {
  if (!impl_->thread.joinable()) return;
  impl_->http.stop();
  impl_->thread.join();
}

}  // namespace fleet
