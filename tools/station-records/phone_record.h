// One ended phone's record, described once. The fields below, in their order,
// make the station's SQLite row, the outbox batches the shipper reads, the
// line database's row and the --report line; adding a field is one line here
// (and a schema step on each side).
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace records {

struct PhoneRecord {
  std::string recordId;  // a UUID the station makes; the line database's key
  std::string station;
  int port = 0;
  int phone = 0;
  std::string startedAt;  // ISO UTC
  std::string endedAt;
  double durationS = 0;
  bool passed = false;
  int download = 0;       // what Download answered
  std::string lastStage;  // the last stage message seen
  std::optional<int> code;
  std::string codeName;
  std::string codeText;
  std::string stage;  // the stage the phone failed in
  nlohmann::json stageTimes = nlohmann::json::object();
  std::string failure;  // "", "download-failed", "no-verdict", "verdict-bad"
  std::string detail;
  std::string packagePath;
  std::string packageSha256;
  std::string libraryPath;
  std::string libraryVersion;
  std::optional<std::string> verdict;      // simulated phones: the phone's own summary
  nlohmann::json verdictReport = nullptr;  // simulated phones: the verdict as the report line has it
  std::optional<std::string> unitId;       // the unit's scanned code; none without --scan
  std::string operatorName;                // --operator; empty = none
  std::string workOrder;                   // --work-order; empty = none
  bool retire = false;                     // the unit failed before and failed again
  std::string logFile;                     // the port log holding the phone's lines; empty: no log
  std::optional<int64_t> logOffset;        // the byte in logFile where the phone's lines start
  std::string causeClass;                  // the failure's class: line, phone, package, station, unknown; empty: passed
  std::string remedy;                      // what the operator does about it; empty: none known
  std::string causeDetail;                 // the library's line on the exchange that failed
  std::string flag;                        // the port's flag at this phone; empty: none
};

enum class FieldType { kText, kInteger, kReal, kJson };

struct PhoneField {
  const char* name;                              // the column in both databases
  FieldType type;                                // as SQLite holds it (JSON as text)
  const char* lineType;                          // the line database's column type
  bool inRows;                                   // a column of the phone rows (else the report line only)
  const char* reportKey;                         // the key in the report line; null: not there
  bool reportOmitsNull;                          // the report line leaves the key out when the value is null
  nlohmann::json (*row)(const PhoneRecord&);     // the value as stored; null for an empty text
  nlohmann::json (*report)(const PhoneRecord&);  // the value in the report line; null: as stored
};

// Every field, in column order.
const std::vector<PhoneField>& PhoneFields();

// The result as the rows hold it ("passed", "failed") and as the report line
// has it ("pass", "fail").
const char* RowResult(bool passed);
const char* ReportResult(bool passed);

// "col, col, ..." of the phone rows, each with the prefix ("p." in a join).
std::string RowColumns(const std::string& prefix = "");
// The number of columns of the phone rows.
int RowColumnCount();
// The value of each row column, in order, as stored.
std::vector<nlohmann::json> RowValues(const PhoneRecord& record);
// The --report line: one JSON object.
nlohmann::json ReportLine(const PhoneRecord& record);

}  // namespace records
