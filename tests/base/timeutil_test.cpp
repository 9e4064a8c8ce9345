#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/timeutil.h"

namespace zanu {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// 2026-12-14T12:00:00Z
constexpr int64_t kNoonSec = 1797249600;

TimePoint at(int64_t sec, int64_t nanos = 0) { return fromUnixNanos(sec * 1'000'000'000 + nanos); }

// Sets TZ for one test and restores it afterwards.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(RFC3339, Format) {
  EXPECT_EQ(formatRFC3339(at(kNoonSec)), "2026-12-14T12:00:00Z");
  EXPECT_EQ(formatRFC3339(at(kNoonSec, 999'999'999)), "2026-12-14T12:00:00Z");
  EXPECT_EQ(formatRFC3339(at(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(formatRFC3339(at(-1)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(formatRFC3339(at(951782400)), "2000-02-29T00:00:00Z");

  struct Case {
    int64_t nanos;
    std::string want;
  };
  std::vector<Case> nanoCases = {
      {0, "2026-12-14T12:00:00Z"},
      {500'000'000, "2026-12-14T12:00:00.5Z"},
      {120'000'000, "2026-12-14T12:00:00.12Z"},
      {1, "2026-12-14T12:00:00.000000001Z"},
      {123'456'789, "2026-12-14T12:00:00.123456789Z"},
  };
  for (const auto& c : nanoCases) EXPECT_EQ(formatRFC3339Nano(at(kNoonSec, c.nanos)), c.want);
  // Before the epoch the fraction still counts forward from the second.
  EXPECT_EQ(formatRFC3339Nano(fromUnixNanos(-500'000'000)), "1969-12-31T23:59:59.5Z");
}

// Made once per second, it still follows the clock across seconds, either way round.
TEST(RFC3339, SecondStampFollowsEachSecond) {
  SecondStamp utc, local(true);
  for (int64_t sec : {kNoonSec, kNoonSec, kNoonSec + 1, kNoonSec - 1, int64_t{-1}}) {
    for (int64_t nanos : {int64_t{0}, int64_t{999'999'999}}) {
      EXPECT_EQ(utc.of(at(sec, nanos)), formatRFC3339(at(sec))) << sec << " " << nanos;
      EXPECT_EQ(local.of(at(sec, nanos)), formatRFC3339(at(sec), true)) << sec << " " << nanos;
    }
  }
}

TEST(RFC3339, LocalOffsets) {
  {
    ScopedTZ tz("CET-1");
    EXPECT_EQ(formatRFC3339(at(kNoonSec), true), "2026-12-14T13:00:00+01:00");
    EXPECT_EQ(formatRFC3339Nano(at(kNoonSec, 250'000'000), true), "2026-12-14T13:00:00.25+01:00");
    EXPECT_EQ(logTimePrefix(at(kNoonSec)), "2026/12/14 13:00:00 ");
  }
  {
    ScopedTZ tz("IST-5:30");
    EXPECT_EQ(formatRFC3339(at(kNoonSec), true), "2026-12-14T17:30:00+05:30");
  }
  {
    ScopedTZ tz("EST5");
    EXPECT_EQ(formatRFC3339(at(kNoonSec), true), "2026-12-14T07:00:00-05:00");
  }
  {
    ScopedTZ tz("UTC0");
    EXPECT_EQ(formatRFC3339(at(kNoonSec), true), "2026-12-14T12:00:00Z");
  }
}

TEST(RFC3339, Parse) {
  struct Case {
    std::string in;
    std::optional<int64_t> nanos;  // since the epoch
  };
  const int64_t noon = kNoonSec * 1'000'000'000;
  std::vector<Case> cases = {
      {"2026-12-14T12:00:00Z", noon},
      {"2026-12-14t12:00:00z", noon},
      {"2026-12-14T13:00:00+01:00", noon},
      {"2026-12-14T06:30:00-05:30", noon},
      {"2026-12-14T12:00:00.5Z", noon + 500'000'000},
      {"2026-12-14T12:00:00.000000001Z", noon + 1},
      {"2026-12-14T12:00:00.1234567891Z", noon + 123'456'789},
      {"1969-12-31T23:59:59.5Z", -500'000'000},
      {"2000-02-29T00:00:00Z", 951782400LL * 1'000'000'000},
      {"2001-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-14T24:00:00Z", std::nullopt},
      {"2026-12-14T12:00:60Z", std::nullopt},
      {"2026-12-14 12:00:00Z", std::nullopt},
      {"2026-12-14T12:00:00", std::nullopt},
      {"2026-12-14T12:00:00.Z", std::nullopt},
      {"2026-12-14T12:00:00+0100", std::nullopt},
      {"2026-12-14T12:00:00+24:00", std::nullopt},
      {"2026-12-14T12:00:00ZZ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.in);
    ASSERT_EQ(t.has_value(), c.nanos.has_value()) << c.in;
    if (t) {
      EXPECT_EQ(unixNanos(*t), *c.nanos) << c.in;
    }
  }
  // Round trip through the nano form.
  TimePoint t = at(kNoonSec, 42);
  EXPECT_EQ(parseRFC3339(formatRFC3339Nano(t)), t);
}

TEST(SQLiteTime, BothWays) {
  EXPECT_EQ(formatSQLiteTime(at(kNoonSec, 900'000'000)), "2026-12-14 12:00:00");
  EXPECT_EQ(parseSQLiteTime("2026-12-14 12:00:00"), at(kNoonSec));
  for (const char* bad : {"2026-12-14T12:00:00", "2026-12-14 12:00", "2026-02-30 00:00:00", ""})
    EXPECT_FALSE(parseSQLiteTime(bad).has_value()) << bad;
}

TEST(UnixTime, FloorsBeforeEpoch) {
  EXPECT_EQ(unixSeconds(fromUnixNanos(-1)), -1);
  EXPECT_EQ(unixMillis(fromUnixNanos(-1)), -1);
  EXPECT_EQ(unixMillis(at(kNoonSec, 1'999'999)), kNoonSec * 1000 + 1);
  EXPECT_EQ(unixSeconds(at(kNoonSec, 999'999'999)), kNoonSec);
}

TEST(Duration, FormatLikeGo) {
  struct Case {
    nanoseconds d;
    std::string want;
  };
  std::vector<Case> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1200ns, "1.2\u00b5s"},
      {1us, "1\u00b5s"},
      {350ms, "350ms"},
      {1'500'001ns, "1.500001ms"},
      {1500ms, "1.5s"},
      {1s, "1s"},
      {10min, "10m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s, "1h2m3s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {100h, "100h0m0s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
      {nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
}

TEST(Duration, ParseLikeGo) {
  struct Case {
    std::string in;
    std::optional<nanoseconds> want;
  };
  std::vector<Case> cases = {
      {"0", 0ns},
      {"-0", 0ns},
      {"1h2m", 1h + 2min},
      {"1.5s", 1500ms},
      {"300ms", 300ms},
      {"2us", 2us},
      {"2\u00b5s", 2us},
      {"2\u03bcs", 2us},
      {"7ns", 7ns},
      {"-1s", -1s},
      {"+5m", 5min},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1h0m0.000000001s", 1h + 1ns},
      {"0.1h", 6min},
      {"10m0s", 10min},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
      {"9223372036854775808ns", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"5", std::nullopt},
      {"1d", std::nullopt},
      {"s", std::nullopt},
      {".s", std::nullopt},
      {"1s ", std::nullopt},
      {"3000000h", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDuration(c.in), c.want) << c.in;
  // Everything formatted reads back as the same value.
  for (nanoseconds d : std::vector<nanoseconds>{1200ns, 350ms, 1h + 2min + 3s + 4ns, -90s})
    EXPECT_EQ(parseDuration(formatDuration(d)), d) << d.count();
}

}  // namespace
}  // namespace zanu
