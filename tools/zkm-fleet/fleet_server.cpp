/*
 * Answers HTTP requests with views of the line database. Start registers the routes and then opens
 * the server; from there a JSON request borrows a session from the pool, runs its view through
 * Serve, and hands the session back. Serve is also where database failures and empty results
 * become HTTP statuses, while /metrics goes around it because it must answer without a database
 * too. The pool is shared between request threads and guarded by its mutex; a session belongs to
 * one request while it is taken.
 */
#include "tools/zkm-fleet/fleet_server.h"

#include <mutex>
#include <vector>

#include "tools/line-db/schema.h"
#include "tools/web/prometheus.h"
#include "tools/web/server.h"
#include "tools/web/shared_assets.h"
#include "tools/zkm-fleet/assets.h"
#include "tools/zkm-fleet/fleet_metrics.h"

namespace fleet {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Limits the sessions kept for reuse, not those in use: twelve requests at once may open twelve,
// of which at most eight are kept afterwards.
constexpr size_t kMaxIdleConnections = 8;
constexpr int kDefaultRecent = 50;
// As long as a station accepts a scanned code.
constexpr size_t kMaxUnitCode = 64;

// Database sessions the request threads share; each is read-only.
class Pool {
 public:
  explicit Pool(std::string target) : target_(std::move(target)) {}
  // Hands over an idle session or opens a new one; null with `error` when that fails. The caller
  // owns it and returns it with Give; one that is not returned is simply closed.
  std::unique_ptr<linedb::Connection> Take(std::string& error) {
    {
      // The lock covers only this block, so a slow connection attempt below does not hold up other
      // requests.
      std::lock_guard<std::mutex> lock(mutex_);
      while (!idle_.empty()) {
        std::unique_ptr<linedb::Connection> c = std::move(idle_.back());
        idle_.pop_back();
        // A session found disconnected is destroyed at the end of this pass, and the next one is
        // tried.
        if (c->Connected()) return c;
      }
    }
    auto c = std::make_unique<linedb::Connection>();
    // Both settings last as long as the session, so reused ones need no setup. The timeout is in
    // milliseconds, thus 5 seconds per statement. If a step fails the session is dropped, so none
    // enters the pool without them.
    if (!c->Open(target_, 3s, nullptr, error) || !c->Run("SET default_transaction_read_only = on", {}, error) ||
        !c->Run("SET statement_timeout = 5000", {}, error))
      return nullptr;
    return c;
  }
  // Needs a non-null session. One that is disconnected or over the limit is closed when `c` is
  // destroyed.
  void Give(std::unique_ptr<linedb::Connection> c) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (c->Connected() && idle_.size() < kMaxIdleConnections) idle_.push_back(std::move(c));
  }

 private:
  std::string target_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<linedb::Connection>> idle_;
};

}  // namespace

struct FleetServer::Impl {
  // `s` has been moved from by the time the pool is built, so the pool takes its target from
  // `settings`, which must stay declared before it.
  explicit Impl(ServerSettings s) : settings(std::move(s)), pool(settings.target) {}

  // Runs one view with a session from the pool: 503 when the database is
  // away, 404 when the view finds nothing.
  template <typename View>
  json Serve(View&& view, const char* notFound = "no such station") {
    std::string error;
    std::unique_ptr<linedb::Connection> db = pool.Take(error);
    if (!db) throw zkmweb::HttpError(503, "line database unreachable: " + error);
    json out;
    const bool ok = view(*db, out, error);
    // Returned before the checks below, so a failed view or a 404 does not cost the pool a
    // session.
    pool.Give(std::move(db));
    if (!ok) throw zkmweb::HttpError(503, "line database: " + error);
    // `out` starts as JSON null and stays so when the view found nothing. An empty list is not
    // null and is answered normally.
    if (out.is_null()) throw zkmweb::HttpError(404, notFound);
    return out;
  }

  void Routes() {
    http.AddAssets(zkmweb::SharedPageAssets());
    http.AddAssets(PageAssets());
    // Refers to the member, not to a local copy, so the handlers may keep using it after Routes
    // has returned.
    const linedb::FleetSettings& v = settings.views;
    http.AddJson("/api/stations", [this, &v](const zkmweb::Query&) {
      return Serve(
          [&](linedb::Connection& db, json& out, std::string& e) { return linedb::StationsJson(db, v, out, e); });
    });
    http.AddJsonItems("/api/stations/", [this, &v](const std::string& name, const zkmweb::Query& q) {
      // Any name the line database holds is served whole; the request's own
      // bound limits its length.
      const int recent = static_cast<int>(q.Int("recent", kDefaultRecent, 0, 1000));
      return Serve([&](linedb::Connection& db, json& out, std::string& e) {
        return linedb::StationJson(db, v, name, recent, out, e);
      });
    });
    http.AddJson("/api/totals", [this, &v](const zkmweb::Query&) {
      return Serve(
          [&](linedb::Connection& db, json& out, std::string& e) { return linedb::TotalsJson(db, v, out, e); });
    });
    http.AddJson("/api/yield", [this](const zkmweb::Query& q) {
      // One day by default, at most 744 hours, which is 31 days.
      const int hours = static_cast<int>(q.Int("hours", 24, 1, 24 * 31));
      return Serve(
          [&](linedb::Connection& db, json& out, std::string& e) { return linedb::YieldJson(db, hours, out, e); });
    });
    http.AddJson("/api/pareto", [this](const zkmweb::Query& q) {
      const int hours = static_cast<int>(q.Int("hours", 24, 1, 24 * 31));
      const int limit = static_cast<int>(q.Int("limit", 10, 1, 100));
      return Serve([&](linedb::Connection& db, json& out, std::string& e) {
        return linedb::ParetoJson(db, hours, limit, out, e);
      });
    });
    // The same failures by cause class: the line, the phones, the package, the station.
    http.AddJson("/api/pareto/classes", [this](const zkmweb::Query& q) {
      const int hours = static_cast<int>(q.Int("hours", 24, 1, 24 * 31));
      return Serve([&](linedb::Connection& db, json& out, std::string& e) {
        return linedb::ParetoByClassJson(db, hours, out, e);
      });
    });
    // Every attempt of one unit, wherever on the line it was flashed.
    http.AddJsonItems("/api/units/", [this](const std::string& unit, const zkmweb::Query&) {
      // Checked before a session is taken, so an overlong code costs no database work. The size is
      // in bytes: 64 pass, 65 are refused.
      if (unit.size() > kMaxUnitCode)
        throw zkmweb::BadRequest("unit code longer than " + std::to_string(kMaxUnitCode) + " bytes");
      return Serve(
          [&](linedb::Connection& db, json& out, std::string& e) { return linedb::UnitJson(db, unit, out, e); },
          "no record of this unit");
    });
    // Everything the page shows, in one answer.
    http.AddJson("/api/line", [this, &v](const zkmweb::Query&) {
      // The views share one session and run in turn; the first failure ends the chain and Serve
      // answers 503, so the page does not get a partial result.
      return Serve([&](linedb::Connection& db, json& out, std::string& e) {
        json totals, stations, yield, pareto, byClass;
        if (!linedb::TotalsJson(db, v, totals, e) || !linedb::StationsJson(db, v, stations, e) ||
            !linedb::YieldJson(db, 24, yield, e) || !linedb::ParetoJson(db, 24, 10, pareto, e) ||
            !linedb::ParetoByClassJson(db, 24, byClass, e))
          return false;
        // The windows above equal the defaults of the separate routes. The offline limit goes
        // along so that the page can apply the same one.
        out = {{"totals", totals}, {"stations", stations},       {"yield", yield},
               {"pareto", pareto}, {"pareto_by_class", byClass}, {"offline_after_s", v.offlineAfterS}};
        return true;
      });
    });
    // Always answered: a database that is away is what zkm_fleet_database_up says.
    http.AddText(
        "/metrics",
        [this, &v] {
          std::string error;
          std::unique_ptr<linedb::Connection> db = pool.Take(error);
          // Without a session this passes null, which yields the text with zkm_fleet_database_up 0
          // instead of an HTTP error. Give dereferences its argument, hence the test below.
          std::string text = FleetMetricsText(db.get(), v);
          if (db) pool.Give(std::move(db));
          return text;
        },
        zkmweb::kPrometheusContentType);
  }

  ServerSettings settings;
  Pool pool;
  // Declared last and so destroyed first: the handlers registered in it use the pool and the
  // settings.
  zkmweb::Server http;
};

FleetServer::FleetServer(ServerSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

FleetServer::~FleetServer() { Stop(); }

bool FleetServer::Start(std::string& error) {
  // Routes come first, so the earliest request already finds them. A second Start on the same
  // object would register them again.
  impl_->Routes();
  return impl_->http.Start(impl_->settings.address, impl_->settings.port, error);
}

int FleetServer::Port() const { return impl_->http.Port(); }

// Also runs from the destructor, so after an explicit Stop the server's own Stop is called twice.
void FleetServer::Stop() { impl_->http.Stop(); }

}  // namespace fleet
