#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zanu {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

TimePoint nowTime();
int64_t unixSeconds(TimePoint t);
int64_t unixMillis(TimePoint t);
int64_t unixNanos(TimePoint t);
TimePoint fromUnixNanos(int64_t ns);

// RFC 3339: "2026-12-14T12:00:00Z" in UTC, or with the local ±hh:mm offset when local is true.
std::string formatRFC3339(TimePoint t, bool local = false);
// Nanosecond variant, trailing zeros of the fraction dropped ("...:00.5Z").
std::string formatRFC3339Nano(TimePoint t, bool local = false);

// formatRFC3339 (whole seconds) of the time, made once per second: for stamps taken per event.
class SecondStamp {
 public:
  explicit SecondStamp(bool local = false) : local_(local) {}
  const std::string& of(TimePoint t);

 private:
  bool local_;
  int64_t second_ = -1;
  std::string text_;
};
std::optional<TimePoint> parseRFC3339(std::string_view s);
// "YYYY-MM-DD HH:MM:SS" in UTC (SQLite's CURRENT_TIMESTAMP form) and its parser.
std::string formatSQLiteTime(TimePoint t);
std::optional<TimePoint> parseSQLiteTime(std::string_view s);
// "Mon, 02 Jan 2006 15:04:05 GMT": the HTTP Date header form, always in UTC.
std::string formatHTTPDate(TimePoint t);
// "YYYY/MM/DD HH:MM:SS " in local time: the log prefix.
std::string logTimePrefix(TimePoint t);

// Durations as Go prints them: "0s", "350ms", "1.5s", "10m0s", "1h2m3s", "1.2µs".
std::string formatDuration(std::chrono::nanoseconds d);
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s);

}  // namespace zanu
