// Instants with nanosecond resolution in UTC, and the current Unix time.
//
// Time covers the years 1 to 9999 and beyond; its default value is the zero
// time, 0001-01-01T00:00:00Z, which certificate records use for "not known"
// and which std::chrono's system clock cannot hold. Values are plain data:
// safe to copy and share between threads.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ostrel::utils {

class Time {
 public:
  constexpr Time() = default;  // the zero time

  // `nsec` may lie outside [0, 1e9); it is carried into the seconds.
  static Time FromUnix(std::int64_t sec, std::int64_t nsec = 0);
  // A calendar date and time of day in UTC (month 1-12, day 1-31).
  static Time FromDate(std::int64_t year, int month, int day, int hour, int min, int sec, int nsec = 0);
  static Time Now();

  // RFC 3339 date-time with an offset ("Z" or "+hh:mm"); the result is in UTC.
  static Result<Time> Parse(std::string_view text);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  std::int64_t Unix() const;  // whole seconds, rounded down
  int Nanosecond() const { return nsec_; }

  // RFC 3339 in UTC, "2006-01-02T15:04:05.999999999Z", the fraction only
  // when not zero and without trailing zeros.
  std::string Format() const;

  friend bool operator==(const Time&, const Time&) = default;
  friend std::strong_ordering operator<=>(const Time&, const Time&) = default;

 private:
  std::int64_t sec_ = 0;  // seconds since 0001-01-01T00:00:00Z
  std::int32_t nsec_ = 0;  // [0, 1e9)
};

// The current time in whole Unix seconds.
std::int64_t UnixTime();

}  // namespace ostrel::utils
