// Time for the history report: the records hold UTC ("2026-12-18T19:20:01.123Z"),
// a line engineer thinks in the line's local time. A time zone turns the
// instants into local days, hours and shifts and back; the window's bounds
// are read in that zone.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace date {
class time_zone;
}

namespace records {

// Milliseconds since 1970-01-01T00:00:00Z.
using Millis = int64_t;

// "2026-12-18T19:20:01.123Z"; the form the records hold, so that text
// comparisons with ended_at agree with the instants.
std::string IsoMillis(Millis t);
// Reads the records' form (and shorter ones: without milliseconds, without
// seconds); nullopt for anything else.
std::optional<Millis> ParseIsoUtc(const std::string& text);

// A time zone of the system's database. "UTC" (also "" and "Etc/UTC"),
// "local" (TZ if it names a zone, else the system's zone) or an IANA name
// ("Europe/Berlin"). False with a reason naming the text.
struct Zone {
  const date::time_zone* zone = nullptr;  // null: UTC
  std::string name = "UTC";
  // Seconds east of UTC at that instant.
  int64_t OffsetAt(int64_t unixSeconds) const;
  // The instant of a local wall time (seconds since the local epoch); a wall
  // time that the clock skipped is the instant the clock jumped, one that
  // came twice its first instance.
  int64_t ToUtc(int64_t localSeconds) const;
  bool IsUtc() const { return zone == nullptr; }
};
bool FindZone(const std::string& text, Zone& out, std::string& error);

// A bound of the window: "2026-12-18", "2026-12-18T06:00", "2026-12-18 06:00:30"
// as local wall time in `zone`; with "Z" or "+01:00" after it in that offset;
// or a span back from now, "90m", "12h", "7d". `option` names the option in
// the error ("--since").
bool ParseBound(const std::string& option, const std::string& text, std::chrono::system_clock::time_point now,
                const Zone& zone, Millis& out, std::string& error);

// "06:00,14:00,22:00": the local start of each shift, in minutes after
// midnight, ascending. A shift ends where the next starts; the last runs past
// midnight into the first.
bool ParseShifts(const std::string& text, std::vector<int>& minutes, std::string& error);

enum class PeriodKind { kDay, kHour, kShift };

// The period (local day, local hour or shift) an instant falls in.
struct Period {
  int64_t start = 0;  // Unix seconds
  int64_t end = 0;    // the next period's start
  std::string label;  // "2026-12-18", "2026-12-18T11:00" (+01:00 outside UTC), "2026-12-18 06:00-14:00"
};

class PeriodClock {
 public:
  PeriodClock(Zone zone, PeriodKind kind, std::vector<int> shiftMinutes);
  Period Of(int64_t unixSeconds) const;
  PeriodKind Kind() const { return kind_; }
  const Zone& TimeZone() const { return zone_; }

 private:
  int64_t StartOf(int64_t unixSeconds, std::string* label) const;
  Zone zone_;
  PeriodKind kind_;
  std::vector<int> shifts_;
};

// "2026-12-18T20:20:01+01:00" (whole seconds) for a stored UTC time shown in
// the zone; the stored text itself when the zone is UTC or it cannot be read.
std::string LocalText(const std::string& isoUtc, const Zone& zone);

}  // namespace records
