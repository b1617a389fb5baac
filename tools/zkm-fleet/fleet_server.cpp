#include "tools/zkm-fleet/fleet_server.h"

#include <mutex>
#include <vector>

#include "tools/line/schema.h"
#include "tools/web/server.h"
#include "tools/zkm-fleet/assets.h"

namespace fleet {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr size_t kMaxIdleConnections = 8;
constexpr int kDefaultRecent = 50;
constexpr size_t kMaxStationName = 200;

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

}  // namespace

struct FleetServer::Impl {
  explicit Impl(ServerSettings s) : settings(std::move(s)), pool(settings.target) {}

  // Runs one view with a session from the pool: 503 when the database is
  // away, 404 when the view finds nothing.
  template <typename View>
  json Serve(View&& view) {
    std::string error;
    std::unique_ptr<line::Connection> db = pool.Take(error);
    if (!db) throw zkmweb::HttpError(503, "line database unreachable: " + error);
    json out;
    const bool ok = view(*db, out, error);
    pool.Give(std::move(db));
    if (!ok) throw zkmweb::HttpError(503, "line database: " + error);
    if (out.is_null()) throw zkmweb::HttpError(404, "no such station");
    return out;
  }

  void Routes() {
    http.AddAssets(PageAssets());
    const line::FleetSettings& v = settings.views;
    http.AddJson("/api/stations", [this, &v](const zkmweb::Query&) {
      return Serve([&](line::Connection& db, json& out, std::string& e) { return line::StationsJson(db, v, out, e); });
    });
    http.AddJsonItems("/api/stations/", [this, &v](const std::string& name, const zkmweb::Query& q) {
      if (name.size() > kMaxStationName)
        throw zkmweb::BadRequest("station name longer than " + std::to_string(kMaxStationName) + " bytes");
      const int recent = static_cast<int>(q.Int("recent", kDefaultRecent, 0, 1000));
      return Serve([&](line::Connection& db, json& out, std::string& e) {
        return line::StationJson(db, v, name, recent, out, e);
      });
    });
    http.AddJson("/api/totals", [this, &v](const zkmweb::Query&) {
      return Serve([&](line::Connection& db, json& out, std::string& e) { return line::TotalsJson(db, v, out, e); });
    });
    http.AddJson("/api/yield", [this](const zkmweb::Query& q) {
      const int hours = static_cast<int>(q.Int("hours", 24, 1, 24 * 31));
      return Serve([&](line::Connection& db, json& out, std::string& e) { return line::YieldJson(db, hours, out, e); });
    });
    http.AddJson("/api/pareto", [this](const zkmweb::Query& q) {
      const int hours = static_cast<int>(q.Int("hours", 24, 1, 24 * 31));
      const int limit = static_cast<int>(q.Int("limit", 10, 1, 100));
      return Serve([&](line::Connection& db, json& out, std::string& e) {
        return line::ParetoJson(db, hours, limit, out, e);
      });
    });
    // Everything the page shows, in one answer.
    http.AddJson("/api/line", [this, &v](const zkmweb::Query&) {
      return Serve([&](line::Connection& db, json& out, std::string& e) {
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
  zkmweb::Server http;
};

FleetServer::FleetServer(ServerSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

FleetServer::~FleetServer() { Stop(); }

bool FleetServer::Start(std::string& error) {
  impl_->Routes();
  return impl_->http.Start(impl_->settings.address, impl_->settings.port, error);
}

int FleetServer::Port() const { return impl_->http.Port(); }

void FleetServer::Stop() { impl_->http.Stop(); }

}  // namespace fleet
