// Wall-clock times with nanoseconds, a zero time of 0001-01-01T00:00:00Z, RFC 3339 text, and the
// injectable clock every component that reads the time takes.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace tarnwick::base {

class Time {
 public:
  // Unix seconds of 0001-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnix = -62135596800;

  Time() = default;  // the zero time
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromSys(std::chrono::system_clock::time_point tp);
  static Time Now() { return FromSys(std::chrono::system_clock::now()); }
  // Civil UTC fields; out-of-range values are normalised as by timegm.
  static Time FromCivil(int year, unsigned month, unsigned day, int hour = 0, int minute = 0,
                        int second = 0, int64_t nsec = 0);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  int64_t UnixNanos() const { return sec_ * 1000000000 + nsec_; }
  std::chrono::system_clock::time_point Sys() const;

  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(Time other) const;  // this - other
  Time AddDays(int days) const { return Add(std::chrono::hours(24) * days); }
  Time TruncateToSeconds() const { return FromUnix(sec_, 0); }
  Time TruncateToDay() const;
  bool Before(Time o) const { return *this < o; }
  bool After(Time o) const { return *this > o; }

  struct Civil {
    int year;
    unsigned month, day;
    int hour, minute, second;
    int32_t nsec;
    unsigned weekday;  // 0 = Sunday
  };
  Civil UTC() const;

  // RFC 3339 in UTC with the fraction's trailing zeros dropped ("2024-01-02T03:04:05.5Z").
  std::string RFC3339() const;
  // RFC 3339 with exactly nine fraction digits (for identifiers and sortable stamps).
  std::string RFC3339Nano9() const;
  // "YYYY-MM-DD".
  std::string Date() const;
  // The day and time as mail and HTTP write them, "Sun, 06 Nov 1994 08:49:37 " followed by
  // `zone` ("GMT" for an HTTP-date, "+0000" for a mail Date header).
  std::string DayAndTime(std::string_view zone) const;

  friend auto operator<=>(const Time&, const Time&) = default;
  friend bool operator==(const Time&, const Time&) = default;

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
};

// Parses RFC 3339 with any offset ("Z", "+02:00") and an optional fraction; the result is UTC.
// Errors read "parsing time %q: ...".
Result<Time> ParseRFC3339(std::string_view text);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

class SystemClock final : public Clock {
 public:
  Time Now() const override { return Time::Now(); }
  static std::shared_ptr<const Clock> Shared();
};

// A clock for tests: returns the set time, which moves only when told to.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time t) : t_(t) {}
  Time Now() const override {
    std::lock_guard l(m_);
    return t_;
  }
  void Set(Time t) {
    std::lock_guard l(m_);
    t_ = t;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard l(m_);
    t_ = t_.Add(d);
  }

 private:
  mutable std::mutex m_;
  Time t_;
};

// The time of `clock`, or of the system clock when it is null.
inline Time NowFrom(const Clock* clock) { return clock ? clock->Now() : Time::Now(); }

}  // namespace tarnwick::base
