/*
 * Calendar arithmetic, formatting and parsing for a point in time held as whole seconds since 1970
 * plus a nanosecond part. Construction and arithmetic end in FromUnix, which carries the
 * nanoseconds into 0 to 999999999, and the other methods rely on that range. The formatters take
 * their fields from UTC(); the parser goes the other way, through FromCivil, and then removes the
 * zone offset.
 */
#include "src/base/time.h"

#include <fmt/format.h>

#include <cctype>

namespace tarnwick::base {
namespace {
using namespace std::chrono;

// Rounds down where C++ division rounds toward zero, so times before 1970 land in the right day:
// -1 / 86400 gives -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
}  // namespace

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  Time t;
  // The carry must be taken before nsec is reduced: (5, -1) becomes 4 s and 999999999 ns.
  sec += FloorDiv(nsec, 1000000000);
  nsec -= FloorDiv(nsec, 1000000000) * 1000000000;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::FromSys(system_clock::time_point tp) {
  auto ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(FloorDiv(ns, 1000000000), ns - FloorDiv(ns, 1000000000) * 1000000000);
}

Time Time::FromCivil(int year, unsigned month, unsigned day, int hour, int minute, int second,
                     int64_t nsec) {
  // Normalise the month first so that year_month_day is valid, then let days overflow.
  int64_t m0 = static_cast<int64_t>(month) - 1;
  // Month 13 becomes January of the next year, month 0 December of the year before.
  year += static_cast<int>(FloorDiv(m0, 12));
  m0 -= FloorDiv(m0, 12) * 12;
  sys_days base = sys_days(std::chrono::year(year) / std::chrono::month(m0 + 1) / 1);
  // Counting from the first of the month lets a day run over: 31 February 2023 gives 3 March.
  int64_t days = base.time_since_epoch().count() + static_cast<int64_t>(day) - 1;
  int64_t sec = days * 86400 + int64_t(hour) * 3600 + int64_t(minute) * 60 + second;
  return FromUnix(sec, nsec);
}

system_clock::time_point Time::Sys() const {
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(sec_) +
                                                                         nanoseconds(nsec_)));
}

Time Time::Add(nanoseconds d) const {
  int64_t n = d.count();
  // Both nanosecond parts are below one second, so FromUnix carries at most one: 1.7 s plus -0.5 s
  // is 0 s and 1200000000 ns, hence 1.2 s.
  return FromUnix(sec_ + FloorDiv(n, 1000000000),
                  nsec_ + (n - FloorDiv(n, 1000000000) * 1000000000));
}

nanoseconds Time::Sub(Time o) const {
  // The nanosecond difference may be negative; 2.1 s less 1.9 s is 1 s - 800000000 ns, or 200 ms.
  return seconds(sec_ - o.sec_) + nanoseconds(nsec_ - o.nsec_);
}

Time Time::TruncateToDay() const { return FromUnix(FloorDiv(sec_, 86400) * 86400, 0); }

Time::Civil Time::UTC() const {
  // Flooring keeps rem within 0 to 86399: second -1 is 23:59:59 on 1969-12-31.
  int64_t days = FloorDiv(sec_, 86400);
  int64_t rem = sec_ - days * 86400;
  sys_days sd{std::chrono::days(days)};
  year_month_day ymd(sd);
  weekday wd(sd);
  return Civil{int(ymd.year()),         unsigned(ymd.month()),   unsigned(ymd.day()),
               int(rem / 3600),         int(rem % 3600 / 60),    int(rem % 60),
               nsec_,                   wd.c_encoding()};
}

std::string Time::Date() const {
  auto c = UTC();
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

// `zone` is only printed; the fields stay in UTC whatever it says.
std::string Time::DayAndTime(std::string_view zone) const {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto c = UTC();
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}", kDays[c.weekday % 7], c.day,
                     kMonths[(c.month + 11) % 12], c.year, c.hour, c.minute, c.second, zone);
}

std::string Time::RFC3339() const {
  auto c = UTC();
  std::string s = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                              c.hour, c.minute, c.second);
  // A non-zero part keeps at least one digit after trimming: 500000000 gives ".5".
  if (nsec_ != 0) {
    std::string frac = fmt::format("{:09d}", nsec_);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  s += "Z";
  return s;
}

// The fixed width makes text order match time order for years 0 to 9999, which RFC3339() does not,
// as "." sorts before "Z".
std::string Time::RFC3339Nano9() const {
  auto c = UTC();
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:09d}Z", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, nsec_);
}

Result<Time> ParseRFC3339(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Error(fmt::format("parsing time \"{}\": {}", text, why), ErrorKind::kInvalid);
  };
  size_t i = 0;
  // Moves i only when all n characters are digits.
  auto digits = [&](size_t n, int& out) -> bool {
    if (i + n > text.size()) return false;
    out = 0;
    for (size_t k = 0; k < n; ++k) {
      char ch = text[i + k];
      if (ch < '0' || ch > '9') return false;
      out = out * 10 + (ch - '0');
    }
    i += n;
    return true;
  };
  // A mismatch leaves i in place, so alternatives can be tried in turn.
  auto expect = [&](char ch) -> bool {
    if (i < text.size() && text[i] == ch) {
      ++i;
      return true;
    }
    return false;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day))
    return fail("invalid date");
  if (!(expect('T') || expect('t'))) return fail("missing time");
  if (!digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') || !digits(2, second))
    return fail("invalid time of day");
  int64_t nsec = 0;
  if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // ".25" adds 200000000 and 50000000; digits past the ninth are accepted but dropped, as
      // scale is then 0.
      if (scale > 0) nsec += (text[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return fail("invalid fraction");
  }
  int64_t offset = 0;
  if (expect('Z') || expect('z')) {
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    int sign = text[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om) || oh > 23 || om > 59)
      return fail("invalid time zone offset");
    offset = sign * (int64_t(oh) * 3600 + om * 60);
  } else {
    return fail("missing time zone");
  }
  if (i != text.size()) return fail("extra text");
  if (month < 1 || month > 12) return fail("month out of range");
  year_month_day ymd{std::chrono::year(year), std::chrono::month(unsigned(month)),
                     std::chrono::day(unsigned(day))};
  // ok() knows month lengths and leap years; without it FromCivil would turn 2023-02-29 into 1
  // March.
  if (day < 1 || !ymd.ok()) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  // A leap second, 60, is accepted and rolls into the next minute in FromCivil.
  if (second > 60) return fail("second out of range");
  Time t = Time::FromCivil(year, unsigned(month), unsigned(day), hour, minute, second, nsec);
  // Local time is ahead of UTC by the offset, so 12:00+02:00 becomes 10:00Z.
  return t.Add(std::chrono::seconds(-offset));
}

std::shared_ptr<const Clock> SystemClock::Shared() {
  // Built once, on the first call, and shared by all callers.
  static const auto c = std::make_shared<const SystemClock>();
  return c;
}

}  // namespace tarnwick::base
