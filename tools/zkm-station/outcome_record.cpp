/*
 * Gathers one finished phone into a single flat record: what happened comes from the outcome, what
 * it was flashed with and by whom from the station's identity, and the simulator's judgement from
 * the verdict if there is one. It only copies and keeps no state.
 */
#include "tools/zkm-station/outcome_record.h"

#include "tools/station-records/records.h"

namespace station {

records::PhoneRecord RecordOf(const std::string& recordId, int port, const PhoneOutcome& outcome,
                              const StationIdentity& identity, const std::optional<SimVerdict>& verdict) {
  records::PhoneRecord r;
  r.recordId = recordId;
  r.station = identity.station;
  r.port = port;
  r.phone = outcome.phone;
  r.startedAt = records::IsoUtc(outcome.startedAt);
  r.endedAt = records::IsoUtc(outcome.endedAt);
  // The duration is the outcome's own figure, not the difference of the two time texts above.
  r.durationS = outcome.seconds;
  r.passed = outcome.passed;
  r.download = outcome.download;
  r.lastStage = outcome.lastStage;
  r.code = outcome.code;
  r.codeName = outcome.codeName;
  r.codeText = outcome.codeText;
  r.stage = outcome.stage;
  r.stageTimes = outcome.stageTimes;
  r.failure = outcome.failure;
  r.detail = outcome.detail;
  r.packagePath = identity.packagePath;
  r.packageSha256 = identity.packageSha256;
  r.libraryPath = identity.libraryPath;
  r.libraryVersion = identity.libraryVersion;
  r.unitId = outcome.unitId;
  r.operatorName = identity.operatorName;
  r.workOrder = identity.workOrder;
  r.retire = outcome.retire;
  r.logFile = outcome.logFile;
  // An offset means something only inside a named log, so without a file the field keeps its
  // default.
  if (!outcome.logFile.empty()) r.logOffset = outcome.logOffset;
  r.causeClass = outcome.causeClass;
  r.remedy = outcome.remedy;
  r.causeDetail = outcome.causeDetail;
  r.flag = outcome.flag;
  // Summary and report are filled together or not at all.
  if (verdict) {
    r.verdict = verdict->summary;
    r.verdictReport = {{"phone", verdict->phoneNumber},
                       {"good", verdict->good},
                       {"completed", verdict->completed},
                       {"last_stage", verdict->lastStage},
                       {"problems", verdict->problems}};
  }
  return r;
}

}  // namespace station
