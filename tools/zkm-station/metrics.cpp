/*
 * Turns finished phones and a sampled moment of the station into one metrics page. PhoneEnded
 * files each outcome under a key of five labels in phones_, and Text writes those counts next to
 * the port, line database and record figures handed to it in the sample. The two meet only in
 * phones_, which mutex_ guards, so a phone may end while a page is being written. CauseClass fills
 * in the class label when an outcome brings none.
 */
#include "tools/zkm-station/metrics.h"

#include <array>
#include <chrono>

#include "tools/common/tool_version.h"
#include "tools/web/prometheus.h"
#include "tools/zkm-station/result_names.h"

namespace station {

namespace {

using zkmweb::PrometheusText;

// Codes outside the library's table get a series each up to this many; the
// rest share code="other", so a library that answers numbers at random
// cannot grow the page without bound.
constexpr int kMaxUnknownCodes = 32;

// Text writes one series per port for each entry here, so a state left out of this list would
// leave a port in that state with no series at 1.
constexpr std::array kPortStates = {PortState::kIdle,   PortState::kWaiting, PortState::kWorking, PortState::kResetting,
                                    PortState::kPassed, PortState::kFailed,  PortState::kStopped};
// "off": the station ships to no line database.
constexpr std::array<const char*, 5> kLineStates = {"off", "connecting", "connected", "retrying", "auth-failed"};

// The cause class of one row of the library's table of codes, by the row's name.
std::string ClassOfRow(std::string_view row) {
  const std::optional<ResultRow> found = RowByName(row);
  return found ? found->causeClass : "unknown";
}

// A double keeps the fraction of a second, in the base unit Prometheus expects for times.
double SecondsSinceEpoch(WallClock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

// Cuts the name at each " or " and looks every piece up by itself. "A or B" is cut at 1, gives row
// "A", goes on at 1 + 4 = 5 and gives row "B"; the shared class comes back only if both rows have
// the same one.
std::string CauseClass(std::string_view codeName) {
  constexpr std::string_view kOr = " or ";
  std::string cls;
  for (size_t start = 0;;) {
    const size_t end = codeName.find(kOr, start);
    // With no further separator the count is npos, which substr takes as the rest of the text, so
    // a single name passes through whole.
    const std::string row = ClassOfRow(codeName.substr(start, end == std::string_view::npos ? end : end - start));
    // A row that is not in the table counts as class "unknown", so it also disagrees with a known
    // neighbour and settles the answer.
    if (!cls.empty() && row != cls) return "unknown";
    cls = row;
    if (end == std::string_view::npos) break;
    start = end + kOr.size();
  }
  return cls.empty() ? "unknown" : cls;
}

// The time is taken once, at construction, and is const, so Text can read it without the lock.
StationMetrics::StationMetrics() : startedAt_(SecondsSinceEpoch(WallClock::now())) {}

// The key is built in full before it is looked up, since all five labels together decide which
// series a phone belongs to.
void StationMetrics::PhoneEnded(const PhoneOutcome& o) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (o.passed) {
    // Text looks for this same key to decide whether to write a zero, so the two must be changed
    // together.
    ++phones_[PhoneKey("passed", "0", "", "", "")];
    return;
  }
  std::string code, name;
  // A failure without a code keeps code and name empty, which sets it apart from a code whose name
  // is unknown.
  if (o.code) {
    code = std::to_string(*o.code);
    name = o.codeName.empty() ? "unknown" : o.codeName;
  }
  PhoneKey key("failed", code, name, o.causeClass.empty() ? CauseClass(name) : o.causeClass, o.failure);
  // The lookup uses the real code, so a series that already exists goes on counting under its own
  // number after the limit is reached. With 32 such series taken, a new code is filed as "other",
  // still split by class and failure.
  if (name == "unknown" && phones_.find(key) == phones_.end()) {
    if (unknownCodes_ < kMaxUnknownCodes)
      ++unknownCodes_;
    else
      std::get<1>(key) = "other";
  }
  ++phones_[key];
}

std::string StationMetrics::Text(const StationIdentity& id, const StationSample& sample) const {
  PrometheusText out;
  out.Gauge("zkm_station_build_info",
            "Always 1: the station's name and version, the plug-in library's version and the package's SHA-256.");
  out.Add("zkm_station_build_info",
          {{"station", id.station},
           {"version", zkmtool::ProjectVersion()},
           {"revision", zkmtool::GitRevision()},
           {"library_version", id.libraryVersion},
           {"package_sha256", id.packageSha256}},
          1);
  out.Gauge("zkm_station_start_time_seconds", "When the station started, in seconds since the Unix epoch.");
  out.Add("zkm_station_start_time_seconds", startedAt_);

  out.Counter("zkm_station_phones_total",
              "Phones ended since the station started, by result; a failure also by the library's result code, "
              "its name in the table of codes, its cause class and the station's reason.");
  {
    // The lock covers only the walk over phones_; everything after this block comes from the
    // caller's sample and needs none.
    std::lock_guard<std::mutex> lock(mutex_);
    // Until the first phone passes, the series is written as 0, so that a rate or increase over it
    // has a starting point and sees the first pass.
    const PhoneKey passed("passed", "0", "", "", "");
    if (phones_.find(passed) == phones_.end())
      out.Add("zkm_station_phones_total",
              {{"result", "passed"}, {"code", "0"}, {"code_name", ""}, {"class", ""}, {"failure", ""}}, 0);
    for (const auto& [key, count] : phones_) {
      const auto& [result, code, name, cls, failure] = key;
      out.Add("zkm_station_phones_total",
              {{"result", result}, {"code", code}, {"code_name", name}, {"class", cls}, {"failure", failure}},
              static_cast<double>(count));
    }
  }

  out.Counter("zkm_station_port_phones_total", "Phones ended on each port since the station started, by result.");
  out.Gauge("zkm_station_port_state",
            "1 for each port's current state, 0 for its other states (idle, waiting, working, resetting, passed, "
            "failed, stopped).");
  out.Counter("zkm_station_port_events_total",
              "Connections to each port that closed before a single byte of the Boot ROM handshake (port scans, a "
              "bridge restarting): no phones.");
  out.Gauge("zkm_station_port_flagged",
            "1 while a port is flagged for its cable or fixture (three line failures in a row), else 0.");
  out.Gauge("zkm_station_phones_running", "Phones attached to a port and being served now.");
  int running = 0;
  // The loop adds to four metrics in turn for each port, while the text format wants the lines of
  // one metric together; that grouping is left to PrometheusText.
  for (const PortView& v : sample.ports) {
    const std::string port = std::to_string(v.port);
    out.Add("zkm_station_port_phones_total", {{"port", port}, {"result", "passed"}}, v.passes);
    out.Add("zkm_station_port_phones_total", {{"port", port}, {"result", "failed"}}, v.failures);
    out.Add("zkm_station_port_events_total", {{"port", port}}, v.portEvents);
    out.Add("zkm_station_port_flagged", {{"port", port}}, v.flag.empty() ? 0 : 1);
    // One of a port's seven series is 1 and six are 0, so a change of state moves the 1 instead of
    // leaving an old series behind.
    for (PortState s : kPortStates)
      out.Add("zkm_station_port_state", {{"port", port}, {"state", PortStateName(s)}}, v.state == s ? 1 : 0);
    if (v.attached) ++running;
  }
  out.Add("zkm_station_phones_running", running);

  out.Gauge("zkm_station_line_db_state",
            "1 for the line database shipper's current state, 0 for the others; \"off\" when the station ships to "
            "no line database.");
  const std::string lineState = sample.line ? sample.line->state : "off";
  bool listed = false;
  for (const char* s : kLineStates) {
    listed = listed || lineState == s;
    out.Add("zkm_station_line_db_state", {{"state", s}}, lineState == s ? 1 : 0);
  }
  // A state that is not in kLineStates still gets a series of its own at 1, so the current state
  // shows even when the list lags behind the shipper.
  if (!listed) out.Add("zkm_station_line_db_state", {{"state", lineState}}, 1);
  // Without a line database these series are absent, not 0, which would look like an outbox fully
  // shipped.
  if (sample.line) {
    out.Gauge("zkm_station_records_waiting", "Records in the station's outbox not yet in the line database.");
    out.Add("zkm_station_records_waiting", static_cast<double>(sample.line->waiting));
    out.Counter("zkm_station_line_records_shipped_total", "Records handed over to the line database by this run.");
    out.Add("zkm_station_line_records_shipped_total", static_cast<double>(sample.line->shipped));
    out.Gauge("zkm_station_line_records_rejected",
              "Outbox records the line database cannot take; they stay in the outbox.");
    out.Add("zkm_station_line_records_rejected", static_cast<double>(sample.line->rejected));
  }

  out.Counter("zkm_station_records_unsaved_total",
              "Phones whose record could not be saved in the station's database this run.");
  out.Add("zkm_station_records_unsaved_total", static_cast<double>(sample.records.unsaved));
  // This tests whether the answer is known, not whether it is true; the value is read below.
  // Writing 0 for an unset answer would report a failure to save that nobody saw.
  if (sample.records.saving) {
    out.Gauge("zkm_station_records_saving", "1 while records are saved, 0 while they cannot be saved.");
    out.Add("zkm_station_records_saving", *sample.records.saving ? 1 : 0);
  }
  if (sample.records.heldInMemory) {
    out.Gauge("zkm_station_records_held", "Records held in memory until they can be saved.");
    out.Add("zkm_station_records_held", static_cast<double>(*sample.records.heldInMemory));
  }
  return out.Text();
}

}  // namespace station
