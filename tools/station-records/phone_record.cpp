/*
 * Turns a phone's record into two outputs, a table row and a JSON report line, both driven by one
 * list of fields. PhoneFields builds that list; an entry says whether the field belongs in rows,
 * under which key it is reported and which functions read its value. RowColumns, RowColumnCount
 * and RowValues walk the list in the same order with the same filter, so names, count and values
 * line up by position. ReportLine walks it too, but selects by report key and can leave out nulls.
 */
#include "tools/station-records/phone_record.h"

namespace records {

namespace {

using nlohmann::json;

// Turns an empty text into null, so an unset value looks the same in a row and in the report line.
// ReportLine tests for null only, so an empty string would not be left out there.
json Text(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

}  // namespace

// Rows say passed or failed while report lines say pass or fail, so the two functions are not
// interchangeable; the result field uses one for each output.
const char* RowResult(bool passed) { return passed ? "passed" : "failed"; }
const char* ReportResult(bool passed) { return passed ? "pass" : "fail"; }

const std::vector<PhoneField>& PhoneFields() {
  using T = FieldType;
  using R = const PhoneRecord&;
  // Built once, on the first call, and shared by later ones. Entry order sets the column order. A
  // null report key keeps a field out of the report line, and a null last function makes the
  // report reuse the row's value. Fields such as retire need both functions: a row holds 1, 0 or
  // null, the report true or nothing.
  static const std::vector<PhoneField> fields = {
      {"record_id", T::kText, "uuid", true, "record_id", false, [](R r) { return json(r.recordId); }, nullptr},
      {"station", T::kText, "text", true, nullptr, false, [](R r) { return json(r.station); }, nullptr},
      {"port", T::kInteger, "integer", true, "port", false, [](R r) { return json(r.port); }, nullptr},
      {"phone", T::kInteger, "integer", true, "phone", false, [](R r) { return json(r.phone); }, nullptr},
      {"started_at", T::kText, "timestamptz", true, nullptr, false, [](R r) { return json(r.startedAt); }, nullptr},
      {"ended_at", T::kText, "timestamptz", true, nullptr, false, [](R r) { return json(r.endedAt); }, nullptr},
      {"duration_s", T::kReal, "double precision", true, "duration_s", false, [](R r) { return json(r.durationS); },
       nullptr},
      {"result", T::kText, "text", true, "result", false, [](R r) { return json(RowResult(r.passed)); },
       [](R r) { return json(ReportResult(r.passed)); }},
      {"download", T::kInteger, nullptr, false, "download", false, [](R r) { return json(r.download); }, nullptr},
      {"last_stage", T::kText, nullptr, false, "last_stage", false, [](R r) { return json(r.lastStage); }, nullptr},
      {"code", T::kInteger, "integer", true, "code", false, [](R r) { return r.code ? json(*r.code) : json(nullptr); },
       nullptr},
      {"code_name", T::kText, "text", true, "code_name", false, [](R r) { return Text(r.codeName); }, nullptr},
      {"code_text", T::kText, "text", true, "code_text", false, [](R r) { return Text(r.codeText); }, nullptr},
      {"stage", T::kText, "text", true, "stage", false, [](R r) { return Text(r.stage); }, nullptr},
      {"stage_times", T::kJson, "jsonb", true, "stage_times", false, [](R r) { return r.stageTimes; }, nullptr},
      {"failure", T::kText, "text", true, "failure", false, [](R r) { return Text(r.failure); }, nullptr},
      {"detail", T::kText, "text", true, "detail", true, [](R r) { return Text(r.detail); }, nullptr},
      {"package_path", T::kText, "text", true, nullptr, false, [](R r) { return Text(r.packagePath); }, nullptr},
      {"package_sha256", T::kText, "text", true, nullptr, false, [](R r) { return Text(r.packageSha256); }, nullptr},
      {"library_path", T::kText, "text", true, nullptr, false, [](R r) { return Text(r.libraryPath); }, nullptr},
      {"library_version", T::kText, "text", true, nullptr, false, [](R r) { return Text(r.libraryVersion); }, nullptr},
      {"verdict", T::kText, "text", true, "verdict", true,
       [](R r) { return r.verdict ? json(*r.verdict) : json(nullptr); }, [](R r) { return r.verdictReport; }},
      // The unit and who flashed it for which order; a report line without them
      // (no --scan, --operator or --work-order) is the line it always was.
      {"unit_id", T::kText, "text", true, "unit_id", true,
       [](R r) { return r.unitId ? json(*r.unitId) : json(nullptr); }, nullptr},
      {"operator", T::kText, "text", true, "operator", true, [](R r) { return Text(r.operatorName); }, nullptr},
      {"work_order", T::kText, "text", true, "work_order", true, [](R r) { return Text(r.workOrder); }, nullptr},
      // 1: a unit that already had a failure in this file failed again; null
      // when the phone has no unit to tell by. The report line has it only when set.
      {"retire", T::kInteger, "boolean", true, "retire", true,
       [](R r) { return r.unitId ? json(r.retire ? 1 : 0) : json(nullptr); },
       [](R r) { return r.retire ? json(true) : json(nullptr); }},
      {"log_file", T::kText, "text", true, "log_file", true, [](R r) { return Text(r.logFile); }, nullptr},
      {"log_offset", T::kInteger, "bigint", true, "log_offset", true,
       [](R r) { return r.logOffset ? json(*r.logOffset) : json(nullptr); }, nullptr},
      // The cause of a failure: the class of the library's row ("line",
      // "phone", "package", "station", "unknown"), its remedy, the library's
      // line of detail on the exchange that failed, and the port's flag
      // ("check the cable / fixture of slot 3") when it stood at this phone.
      {"cause_class", T::kText, "text", true, "cause_class", true, [](R r) { return Text(r.causeClass); }, nullptr},
      {"remedy", T::kText, "text", true, "remedy", true, [](R r) { return Text(r.remedy); }, nullptr},
      {"cause_detail", T::kText, "text", true, "cause_detail", true, [](R r) { return Text(r.causeDetail); }, nullptr},
      {"flag", T::kText, "text", true, "flag", true, [](R r) { return Text(r.flag); }, nullptr},
  };
  return fields;
}

// The prefix goes before each name: with "r." the text begins r.record_id, r.station, r.port.
std::string RowColumns(const std::string& prefix) {
  std::string text;
  for (const PhoneField& f : PhoneFields()) {
    if (!f.inRows) continue;
    if (!text.empty()) text += ", ";
    text += prefix + f.name;
  }
  return text;
}

int RowColumnCount() {
  int n = 0;
  // download and last_stage appear only in the report line, which leaves 30 of the 32 entries as
  // columns.
  for (const PhoneField& f : PhoneFields()) n += f.inRows ? 1 : 0;
  return n;
}

std::vector<json> RowValues(const PhoneRecord& record) {
  std::vector<json> values;
  for (const PhoneField& f : PhoneFields()) {
    // A null value is still pushed; leaving it out would shift the later values against the names
    // from RowColumns.
    if (f.inRows) values.push_back(f.row(record));
  }
  return values;
}

json ReportLine(const PhoneRecord& record) {
  json line = json::object();
  for (const PhoneField& f : PhoneFields()) {
    if (f.reportKey == nullptr) continue;
    json value = f.report != nullptr ? f.report(record) : f.row(record);
    // Only fields marked for it vanish when null: a record with neither code nor detail gives a
    // line with "code": null but no detail key.
    if (value.is_null() && f.reportOmitsNull) continue;
    line[f.reportKey] = std::move(value);
  }
  return line;
}

}  // namespace records
