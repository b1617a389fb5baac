/*
 * Converts between UTC instants and local wall time, and cuts local time into hours, days and
 * shifts. ParseIsoUtc and ParseBound turn text into an instant, FindZone turns a name into a Zone,
 * and a PeriodClock holding a Zone maps an instant to its period's start, end and label. Local
 * seconds are UTC seconds plus the zone's offset, so the same calendar helpers serve both. The
 * arithmetic runs on whole seconds and on day counts since 1970-01-01, with milliseconds only at
 * the edges.
 */
#include "tools/station-records/history_time.h"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>

namespace records {

namespace {

using std::chrono::seconds;

constexpr int64_t kDay = 86400;

// Rounds toward minus infinity, where C++ division truncates toward zero. Times before 1970 need
// this: second -1 belongs to day -1 at second of day 86399, not to day 0 with a negative clock.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// The civil date of a day count since 1970-01-01.
date::year_month_day Civil(int64_t days) { return date::year_month_day{date::sys_days{date::days{days}}}; }

std::string DateText(int64_t days) {
  const date::year_month_day d = Civil(days);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", int(d.year()), unsigned(d.month()), unsigned(d.day()));
  return text;
}

std::string ClockText(int64_t secondsOfDay, bool withSeconds = false) {
  char text[16];
  if (withSeconds)
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", int(secondsOfDay / 3600), int(secondsOfDay / 60 % 60),
                  int(secondsOfDay % 60));
  else
    std::snprintf(text, sizeof text, "%02d:%02d", int(secondsOfDay / 3600), int(secondsOfDay / 60 % 60));
  return text;
}

std::string OffsetText(int64_t offset) {
  const int64_t a = offset < 0 ? -offset : offset;
  char text[16];
  std::snprintf(text, sizeof text, "%c%02d:%02d", offset < 0 ? '-' : '+', int(a / 3600), int(a / 60 % 60));
  return text;
}

// Days since 1970-01-01 of a civil date; nullopt for one that does not exist.
std::optional<int64_t> DayNumber(int y, int m, int d) {
  const date::year_month_day ymd{date::year{y}, date::month{unsigned(m)}, date::day{unsigned(d)}};
  // The calendar check has to come before the conversion to days: 2026-02-30 fits the digit
  // pattern, and only ok() turns it away.
  if (!ymd.ok()) return std::nullopt;
  return date::sys_days{ymd}.time_since_epoch().count();
}

int Digits(const std::string& s, size_t at, size_t n) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

}  // namespace

std::string IsoMillis(Millis t) {
  const int64_t secs = FloorDiv(t, 1000);
  // Flooring keeps the milliseconds within 0 to 999 before 1970 too: t = -1 gives second -1 and
  // 999 ms, printed as 1969-12-31T23:59:59.999Z.
  const int64_t ms = t - secs * 1000;
  const int64_t days = FloorDiv(secs, kDay);
  char text[48];
  std::snprintf(text, sizeof text, "%sT%s.%03dZ", DateText(days).c_str(), ClockText(secs - days * kDay, true).c_str(),
                int(ms));
  return text;
}

std::optional<Millis> ParseIsoUtc(const std::string& s) {
  // YYYY-MM-DDTHH:MM[:SS[.fff]][Z]
  auto digitsAt = [&](size_t at, size_t n) {
    if (s.size() < at + n) return false;
    for (size_t i = at; i < at + n; ++i)
      if (s[i] < '0' || s[i] > '9') return false;
    return true;
  };
  if (!digitsAt(0, 4) || s.size() < 16 || s[4] != '-' || !digitsAt(5, 2) || s[7] != '-' || !digitsAt(8, 2) ||
      (s[10] != 'T' && s[10] != ' ') || !digitsAt(11, 2) || s[13] != ':' || !digitsAt(14, 2))
    return std::nullopt;
  const auto day = DayNumber(Digits(s, 0, 4), Digits(s, 5, 2), Digits(s, 8, 2));
  const int hour = Digits(s, 11, 2), minute = Digits(s, 14, 2);
  if (!day || hour > 23 || minute > 59) return std::nullopt;
  size_t at = 16;
  int second = 0, ms = 0;
  if (at < s.size() && s[at] == ':') {
    if (!digitsAt(at + 1, 2)) return std::nullopt;
    second = Digits(s, at + 1, 2);
    if (second > 59) return std::nullopt;
    at += 3;
    if (at < s.size() && s[at] == '.') {
      size_t n = 0;
      // The first digit counts hundreds of milliseconds, so .5 is 500 ms. After the third digit
      // the scale is 0 and further digits are read but add nothing: .1239 gives 123 ms.
      int scale = 100;
      for (++at; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at, ++n) {
        ms += (s[at] - '0') * scale;
        scale /= 10;
      }
      if (n == 0) return std::nullopt;
    }
  }
  // A missing Z is still read as UTC, while anything left over, such as +01:00, makes the whole
  // text unreadable.
  if (at < s.size() && s[at] == 'Z') ++at;
  if (at != s.size()) return std::nullopt;
  return ((*day * kDay) + hour * 3600 + minute * 60 + second) * 1000 + ms;
}

int64_t Zone::OffsetAt(int64_t unixSeconds) const {
  if (zone == nullptr) return 0;
  return zone->get_info(date::sys_seconds{seconds{unixSeconds}}).offset.count();
}

int64_t Zone::ToUtc(int64_t localSeconds) const {
  if (zone == nullptr) return localSeconds;
  const date::local_seconds local{seconds{localSeconds}};
  const date::local_info info = zone->get_info(local);
  // In the gap of a spring change `first` is the span before the jump, so its end is the jump
  // itself: 02:30 on 2026-03-29 in Europe/Berlin becomes 01:00Z.
  if (info.result == date::local_info::nonexistent) return (info.first.end).time_since_epoch().count();
  // For a unique time `first` is the span that applies; for a repeated one it is the earlier, so
  // 02:30 on 2026-10-25 in Europe/Berlin takes +02:00 and becomes 00:30Z.
  return (local - info.first.offset).time_since_epoch().count();
}

bool FindZone(const std::string& text, Zone& out, std::string& error) {
  std::string name = text;
  if (name.empty() || name == "UTC" || name == "utc" || name == "Etc/UTC" || name == "Z") {
    out = Zone{};
    return true;
  }
  try {
    if (name == "local") {
      // TZ names the zone when set ("Europe/Berlin" or ":Europe/Berlin"), else the system's own.
      const char* tz = std::getenv("TZ");
      std::string fromEnv = tz != nullptr ? tz : "";
      if (!fromEnv.empty() && fromEnv[0] == ':') fromEnv.erase(0, 1);
      const date::time_zone* zone = nullptr;
      if (!fromEnv.empty()) {
        try {
          zone = date::locate_zone(fromEnv);
        } catch (const std::exception&) {
          // A TZ that names no known zone is not an error; the search goes on with the system's
          // own zone.
          zone = nullptr;
        }
      }
      if (zone == nullptr) {
        // A system without a zone of its own (no /etc/localtime) keeps UTC.
        try {
          zone = date::current_zone();
        } catch (const std::exception&) {
          out = Zone{};
          return true;
        }
      }
      name = std::string(zone->name());
      if (name == "UTC" || name == "Etc/UTC" || name == "Etc/Universal" || name == "Etc/Zulu") {
        out = Zone{};
        out.name = "UTC";
        return true;
      }
      out.zone = zone;
      out.name = name;
      return true;
    }
    if (name.size() > 64 || name.find("..") != std::string::npos) throw std::runtime_error("bad name");
    out.zone = date::locate_zone(name);
    out.name = std::string(out.zone->name());
    if (out.name == "Etc/UTC" || out.name == "UTC") out = Zone{};
    return true;
  } catch (const std::exception&) {
    error = "--tz: no such time zone in the system's database (/usr/share/zoneinfo): \"" + text +
            "\" (UTC, local, or a name like Europe/Berlin)";
    return false;
  }
}

bool ParseBound(const std::string& option, const std::string& text, std::chrono::system_clock::time_point now,
                const Zone& zone, Millis& out, std::string& error) {
  static const std::regex span(R"(([0-9]{1,6})([mhd]))");
  static const std::regex stamp(
      R"(([0-9]{4})-([0-9]{2})-([0-9]{2})(?:[T ]([0-9]{2}):([0-9]{2})(?::([0-9]{2})(?:\.([0-9]{1,3}))?)?)?(Z|[+-][0-9]{2}:?[0-9]{2})?)");
  std::smatch m;
  if (std::regex_match(text, m, span)) {
    const long long n = std::stoll(m[1]);
    const long long unit = m[2] == "m" ? 60 : m[2] == "h" ? 3600 : 86400;
    const Millis nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    out = nowMs - n * unit * 1000;
    return true;
  }
  if (std::regex_match(text, m, stamp)) {
    const auto day = DayNumber(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]));
    const int hour = m[4].matched ? std::stoi(m[4]) : 0;
    const int minute = m[5].matched ? std::stoi(m[5]) : 0;
    const int second = m[6].matched ? std::stoi(m[6]) : 0;
    int ms = 0;
    if (m[7].matched) {
      std::string f = m[7].str();
      f.resize(3, '0');
      ms = std::stoi(f);
    }
    bool offsetOk = true;
    int64_t offset = 0;
    if (m[8].matched && m[8] != "Z") {
      std::string o = m[8].str();
      o.erase(std::remove(o.begin(), o.end(), ':'), o.end());
      const int oh = std::stoi(o.substr(1, 2)), om = std::stoi(o.substr(3, 2));
      offsetOk = oh <= 14 && om < 60;
      offset = (o[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    }
    if (day && hour < 24 && minute < 60 && second < 60 && offsetOk) {
      const int64_t local = *day * kDay + hour * 3600 + minute * 60 + second;
      // A written offset, Z included, overrides the zone: 06:00+01:00 is 05:00Z whatever the zone.
      // Without one the local time goes through ToUtc and its handling of clock changes.
      const int64_t utc = m[8].matched ? local - offset : zone.ToUtc(local);
      out = utc * 1000 + ms;
      return true;
    }
  }
  error = option + ": not a date or time (2026-12-18, 2026-12-18T06:00, in " + zone.name +
          " time; Z or +01:00 after it for another offset) nor a span back from now (90m, 12h, 7d): \"" + text + "\"";
  return false;
}

bool ParseShifts(const std::string& text, std::vector<int>& minutes, std::string& error) {
  static const std::regex clock(R"(([0-9]{1,2}):([0-9]{2}))");
  std::vector<int> starts;
  size_t at = 0;
  // `<=` gives one more pass when the text is empty or ends in a comma; the empty item then fails
  // the pattern and is reported.
  while (at <= text.size()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    std::smatch m;
    if (!std::regex_match(item, m, clock) || std::stoi(m[1]) > 23 || std::stoi(m[2]) > 59) {
      error = "--shift: \"" + item + "\" is not a time of day HH:MM (e.g. --shift 06:00,14:00,22:00)";
      return false;
    }
    starts.push_back(std::stoi(m[1]) * 60 + std::stoi(m[2]));
    at = comma + 1;
  }
  // StartOf and Of search this list in order and need it ascending. Sorting also puts equal starts
  // side by side for adjacent_find, so 6:00,06:00 is caught, both being minute 360.
  std::sort(starts.begin(), starts.end());
  if (std::adjacent_find(starts.begin(), starts.end()) != starts.end()) {
    error = "--shift: a shift starts twice at the same time: \"" + text + "\"";
    return false;
  }
  if (starts.size() > 24) {
    error = "--shift: more than 24 shifts: \"" + text + "\"";
    return false;
  }
  minutes = std::move(starts);
  return true;
}

PeriodClock::PeriodClock(Zone zone, PeriodKind kind, std::vector<int> shiftMinutes)
    : zone_(std::move(zone)), kind_(kind), shifts_(std::move(shiftMinutes)) {
  // Without a list there is one shift from midnight to midnight; StartOf and Of index the list, so
  // it must not be empty. It is not sorted here, so the caller has to pass it ascending.
  if (kind_ == PeriodKind::kShift && shifts_.empty()) shifts_ = {0};
}

// Moves t to local time, rounds down there to the period's start and converts back. `label` may be
// null when only the start is wanted.
int64_t PeriodClock::StartOf(int64_t t, std::string* label) const {
  const int64_t offset = zone_.OffsetAt(t);
  const int64_t local = t + offset;
  const int64_t day = FloorDiv(local, kDay);
  switch (kind_) {
    case PeriodKind::kHour: {
      const int64_t startLocal = FloorDiv(local, 3600) * 3600;
      if (label != nullptr) {
        *label = DateText(day) + "T" + ClockText(startLocal - day * kDay);
        if (!zone_.IsUtc()) *label += OffsetText(offset);
      }
      // Uses t's own offset instead of ToUtc, which would send a repeated hour back to its first
      // instance. When clocks go back in Europe/Berlin, the two 02:00 hours thus keep separate
      // starts, with labels ending in +02:00 and +01:00.
      return startLocal - offset;
    }
    case PeriodKind::kDay:
      if (label != nullptr) *label = DateText(day);
      return std::min(zone_.ToUtc(day * kDay), t);
    case PeriodKind::kShift: {
      const int64_t secondOfDay = local - day * kDay;
      int64_t startDay = day;
      // Walks back to the last start not later than the second of day. With 06:00,14:00,22:00 at
      // 15:00, i stops at 2 and the shift is 14:00-22:00.
      size_t i = shifts_.size();
      while (i > 0 && int64_t(shifts_[i - 1]) * 60 > secondOfDay) --i;
      // Before the day's first start, the shift still running is the last one of the day before:
      // 03:00 on 2026-12-18 gives "2026-12-17 22:00-06:00".
      if (i == 0) {
        startDay = day - 1;
        i = shifts_.size();
      }
      const int startMinute = shifts_[i - 1];
      const int endMinute = shifts_[i % shifts_.size()];
      if (label != nullptr)
        *label =
            DateText(startDay) + " " + ClockText(int64_t(startMinute) * 60) + "-" + ClockText(int64_t(endMinute) * 60);
      return std::min(zone_.ToUtc(startDay * kDay + int64_t(startMinute) * 60), t);
    }
  }
  return t;
}

Period PeriodClock::Of(int64_t t) const {
  Period p;
  p.start = StartOf(t, &p.label);
  // The next period starts at the first instant whose period starts later.
  int64_t probe = p.start;
  switch (kind_) {
    case PeriodKind::kHour:
      probe += 3600;
      break;
    case PeriodKind::kDay:
      probe += 26 * 3600;  // a day of 23, 24 or 25 hours: well inside the next one
      break;
    case PeriodKind::kShift: {
      // The next shift start, as local wall time of the shift's day.
      const int64_t offset = zone_.OffsetAt(p.start);
      const int64_t localStart = p.start + offset;
      const int64_t day = FloorDiv(localStart, kDay);
      const int64_t minute = (localStart - day * kDay) / 60;
      // Finds the first start later than the current one. Past the end of the list the next shift
      // is the first of the following day, so 22:00 (minute 1320) leads to 06:00 tomorrow.
      size_t i = 0;
      while (i < shifts_.size() && shifts_[i] <= minute) ++i;
      const int64_t nextLocal =
          i < shifts_.size() ? day * kDay + int64_t(shifts_[i]) * 60 : (day + 1) * kDay + int64_t(shifts_[0]) * 60;
      p.end = zone_.ToUtc(nextLocal);
      if (p.end <= p.start) p.end = p.start + 60;
      return p;
    }
  }
  p.end = StartOf(probe, nullptr);
  if (kind_ == PeriodKind::kDay) {
    // The start of the day after: its local midnight.
    const int64_t offset = zone_.OffsetAt(probe);
    // Takes local midnight of the day the probe fell in. For 2026-03-29 in Europe/Berlin the start
    // is 23:00Z the day before, the probe is 03:00 local on the 30th, and the end is 22:00Z on the
    // 29th, 23 hours after the start.
    p.end = std::max(zone_.ToUtc(FloorDiv(probe + offset, kDay) * kDay), p.start + 1);
  }
  if (p.end <= p.start) p.end = p.start + 3600;
  return p;
}

std::string LocalText(const std::string& isoUtc, const Zone& zone) {
  if (zone.IsUtc()) return isoUtc;
  const auto t = ParseIsoUtc(isoUtc);
  if (!t) return isoUtc;
  // The offset is looked up by UTC instant, which is unambiguous even in a repeated hour; rounding
  // down drops the milliseconds.
  const int64_t s = FloorDiv(*t, 1000);
  const int64_t offset = zone.OffsetAt(s);
  const int64_t local = s + offset;
  const int64_t day = FloorDiv(local, kDay);
  return DateText(day) + "T" + ClockText(local - day * kDay, true) + OffsetText(offset);
}

}  // namespace records
