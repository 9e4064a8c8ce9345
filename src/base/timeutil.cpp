#include "base/timeutil.h"

#include <ctime>

#include <fmt/format.h>

namespace zanu {
namespace {

using std::chrono::nanoseconds;

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;   // 0..999999999
  int offsetSec;   // east of UTC
};

Civil civilUTC(TimePoint t, int offsetSec = 0) {
  int64_t ns = unixNanos(t);
  int64_t sec = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --sec;
  }
  sec += offsetSec;
  int64_t days = sec / 86400;
  int64_t rem = sec % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return Civil{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()), static_cast<unsigned>(rem / 3600),
               static_cast<unsigned>(rem % 3600 / 60), static_cast<unsigned>(rem % 60), frac,
               offsetSec};
}

int localOffset(TimePoint t) {
  int64_t ns = unixNanos(t);
  time_t sec = static_cast<time_t>(ns / 1'000'000'000 - (ns % 1'000'000'000 < 0 ? 1 : 0));
  struct tm tm {};
  if (!localtime_r(&sec, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

Civil civil(TimePoint t, bool local) { return civilUTC(t, local ? localOffset(t) : 0); }

std::string zoneSuffix(int offsetSec) {
  if (offsetSec == 0) return "Z";
  char sign = offsetSec < 0 ? '-' : '+';
  int a = offsetSec < 0 ? -offsetSec : offsetSec;
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, a % 3600 / 60);
}

std::string dateTime(const Civil& c, char dateSep, char mid) {
  // Every record carries stamps, several per turn: the common years skip the formatter.
  if (c.year >= 0 && c.year <= 9999) {
    char b[19];
    auto two = [](char* p, int v) {
      p[0] = static_cast<char>('0' + v / 10);
      p[1] = static_cast<char>('0' + v % 10);
    };
    two(b, c.year / 100);
    two(b + 2, c.year % 100);
    b[4] = dateSep;
    two(b + 5, c.month);
    b[7] = dateSep;
    two(b + 8, c.day);
    b[10] = mid;
    two(b + 11, c.hour);
    b[13] = ':';
    two(b + 14, c.minute);
    b[16] = ':';
    two(b + 17, c.second);
    return std::string(b, sizeof b);
  }
  return fmt::format("{:04}{}{:02}{}{:02}{}{:02}:{:02}:{:02}", c.year, dateSep, c.month, dateSep,
                     c.day, mid, c.hour, c.minute, c.second);
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Date and time fields checked for range; days since the epoch plus seconds of the day.
std::optional<int64_t> toUnixSeconds(int y, int mo, int d, int h, int mi, int s) {
  using namespace std::chrono;
  if (mo < 1 || mo > 12 || h > 23 || mi > 59 || s > 59) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  int64_t days = sys_days{ymd}.time_since_epoch().count();
  return days * 86400 + h * 3600 + mi * 60 + s;
}

constexpr uint64_t kMaxDur = uint64_t{1} << 63;

// Go's fmtFrac: ".123" with trailing zeros (and the dot) dropped.
std::string fracPart(uint64_t& v, int prec) {
  std::string out;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) out.insert(out.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(out.begin(), '.');
  return out;
}

}  // namespace

TimePoint nowTime() {
  return std::chrono::time_point_cast<nanoseconds>(Clock::now());
}

const std::string& SecondStamp::of(TimePoint t) {
  if (int64_t second = unixSeconds(t); second != second_) {
    second_ = second;
    text_ = formatRFC3339(t, local_);
  }
  return text_;
}

int64_t unixSeconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

int64_t unixMillis(TimePoint t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t unixNanos(TimePoint t) { return t.time_since_epoch().count(); }

TimePoint fromUnixNanos(int64_t ns) { return TimePoint(nanoseconds(ns)); }

std::string formatRFC3339(TimePoint t, bool local) {
  Civil c = civil(t, local);
  return dateTime(c, '-', 'T') + zoneSuffix(c.offsetSec);
}

std::string formatRFC3339Nano(TimePoint t, bool local) {
  Civil c = civil(t, local);
  uint64_t frac = static_cast<uint64_t>(c.nanos);
  std::string f = fracPart(frac, 9);
  return dateTime(c, '-', 'T') + f + zoneSuffix(c.offsetSec);
}

std::optional<TimePoint> parseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (s.size() < 20) return std::nullopt;
  if (!digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;  // digits past the ninth are dropped
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  std::string_view zone = s.substr(pos);
  int offset = 0;
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, oh) ||
        zone[3] != ':' || !digits(zone, 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 60 + om) * 60 * (zone[0] == '-' ? -1 : 1);
  }
  auto unix = toUnixSeconds(y, mo, d, h, mi, sec);
  if (!unix) return std::nullopt;
  return fromUnixNanos((*unix - offset) * 1'000'000'000 + nanos);
}

std::string formatSQLiteTime(TimePoint t) { return dateTime(civil(t, false), '-', ' '); }

std::optional<TimePoint> parseSQLiteTime(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (s.size() != 19 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) ||
      s[7] != '-' || !digits(s, 8, 2, d) || s[10] != ' ' || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  auto unix = toUnixSeconds(y, mo, d, h, mi, sec);
  if (!unix) return std::nullopt;
  return fromUnixNanos(*unix * 1'000'000'000);
}

std::string formatHTTPDate(TimePoint t) {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Civil c = civil(t, false);
  std::chrono::weekday wd{std::chrono::sys_days{std::chrono::year{c.year} / std::chrono::month{c.month} /
                                                std::chrono::day{c.day}}};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[wd.c_encoding()], c.day,
                     kMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
}

std::string logTimePrefix(TimePoint t) { return dateTime(civil(t, true), '/', ' ') + " "; }

std::string formatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000) {
    // Below a second the unit shrinks: "1.2ms", "350µs", "7ns".
    int prec;
    std::string unit;
    if (u < 1'000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac = fracPart(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac = fracPart(u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return std::nullopt;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return std::nullopt;
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (v > (kMaxDur - 1) / 10) return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxDur) return std::nullopt;
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kMaxDur - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMaxDur) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return std::nullopt;
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !isDigit(s[k])) ++k;
    if (k == 0) return std::nullopt;
    std::string_view unitName = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    if (unitName == "ns") unit = 1;
    else if (unitName == "us" || unitName == "\xC2\xB5s" || unitName == "\xCE\xBCs") unit = 1'000;
    else if (unitName == "ms") unit = 1'000'000;
    else if (unitName == "s") unit = 1'000'000'000;
    else if (unitName == "m") unit = 60'000'000'000;
    else if (unitName == "h") unit = 3'600'000'000'000;
    else return std::nullopt;
    if (v > kMaxDur / unit) return std::nullopt;
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxDur) return std::nullopt;
    }
    total += v;
    if (total > kMaxDur) return std::nullopt;
  }
  if (neg) return nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kMaxDur - 1) return std::nullopt;
  return nanoseconds(static_cast<int64_t>(total));
}

}  // namespace zanu
