/*
 * Builds the JSON that describes the station at one moment. BuildStateJson walks the port views
 * once, adding up the totals while it appends an object per port, then wraps both with the
 * station's identity. A port's last phone goes through LastPhoneJson, and missing texts and
 * optional values become null rather than empty strings or zeros. The functions keep no state
 * between calls.
 */
#include "tools/zkm-station/live_state.h"

#include "tools/station-records/records.h"

namespace station {

using nlohmann::json;

json OptionalText(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

json LastPhoneJson(const PhoneOutcome& o) {
  return {{"phone", o.phone},
          {"result", o.passed ? "passed" : "failed"},
          {"code", o.code ? json(*o.code) : json(nullptr)},
          {"code_name", OptionalText(o.codeName)},
          {"code_text", OptionalText(o.codeText)},
          {"stage", OptionalText(o.stage)},
          {"cause_class", OptionalText(o.causeClass)},
          {"remedy", OptionalText(o.remedy)},
          {"cause_detail", OptionalText(o.causeDetail)},
          {"duration_s", o.seconds},
          {"ended_at", records::IsoUtc(o.endedAt)},
          {"unit_id", o.unitId ? json(*o.unitId) : json(nullptr)},
          {"retire", o.retire}};
}

json BuildStateJson(const StationIdentity& id, const std::vector<PortView>& ports, double elapsedS,
                    WallClock::time_point now) {
  int phones = 0;
  int passed = 0;
  // With no ports at all the run counts as "running"; otherwise a single unfinished port is enough
  // to keep it so.
  bool allFinished = !ports.empty();
  json portList = json::array();
  // Read once, so that every port's elapsed_s is measured against the same instant.
  const Clock::time_point steadyNow = Clock::now();
  for (const PortView& v : ports) {
    phones += v.phones;
    passed += v.passes;
    allFinished = allFinished && v.finished;
    std::string stage = v.stage;
    // Only a working port gets the stage's name in front; in other states the text stands alone.
    if (v.state == PortState::kWorking && !v.stageName.empty()) stage = v.stageName + ": " + v.stage;
    // Progress is forced to 100 for a port that is resetting or has passed, whatever the view last
    // held.
    portList.push_back(
        {{"port", v.port},
         {"state", PortStateName(v.state)},
         {"stage", stage},
         {"progress", v.state == PortState::kResetting || v.state == PortState::kPassed ? 100 : v.progress},
         {"countdown_s", v.countdown ? json(*v.countdown) : json(nullptr)},
         {"phone", v.phone},
         {"passes", v.passes},
         {"failures", v.failures},
         {"elapsed_s", std::chrono::duration<double>(steadyNow - v.since).count()},
         {"last", v.last ? LastPhoneJson(*v.last) : json(nullptr)},
         {"unit_id", v.unitId ? json(*v.unitId) : json(nullptr)},
         {"scan", v.scanWaiting},
         {"notice", OptionalText(v.notice)},
         {"flag", OptionalText(v.flag)},

         {"problem", OptionalText(v.problem)},
         {"port_events", v.portEvents}});
  }
  // 12 phones in 1800 s are 0.5 hours and so 24 units per hour. At zero elapsed time the rate is
  // 0.0, which avoids a division by zero; the yield is null until there is a phone.
  const double hours = elapsedS / 3600.0;
  return {{"station", id.station},
          {"now", records::IsoUtc(now)},
          {"started_at", id.startedAt},
          // "finished" once every port has served its phones (the station
          // holds on with --hold); the shipper's last heartbeat says "stopped".
          {"run", allFinished ? "finished" : "running"},
          {"package", {{"path", id.packagePath}, {"sha256", id.packageSha256}}},
          {"library", {{"path", id.libraryPath}, {"version", id.libraryVersion}}},
          {"operator", OptionalText(id.operatorName)},
          {"work_order", OptionalText(id.workOrder)},
          {"totals",
           {{"phones", phones},
            {"passed", passed},
            {"failed", phones - passed},
            {"yield", phones > 0 ? json(double(passed) / phones) : json(nullptr)},
            {"units_per_hour", hours > 0 ? double(phones) / hours : 0.0}}},
          {"ports", portList}};
}

}  // namespace station
