/*
 * Converts between calendar dates, Unix times and RFC 3339 text, all held as seconds since
 * 0001-01-01 plus nanoseconds. FromDate and Now go through FromUnix, which normalizes the
 * nanoseconds and shifts the epoch; Parse checks its text first and then uses FromDate. Format
 * goes the other way, splitting the seconds into days and time of day.
 */
#include "utils/time.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

namespace ostrel::utils {
namespace {

// Seconds from 0001-01-01 to 1970-01-01.
constexpr std::int64_t kUnixToInternal = 62135596800;
constexpr std::int64_t kNanosPerSecond = 1000000000;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years run from March here, so a leap day comes last in its year and January and February count
  // to the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01: y is 1969, era 4, yoe 369, doy 306 and doe 135080, so 584388 + 135080 - 719468
  // gives 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  int month;
  int day;
};

Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// Steps the truncated quotient down when the signs differ and a remainder is left: -1 by 86400
// gives -1, not 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Saturating a + b, so that absurd Unix times from a peer clamp instead of
// wrapping around.
std::int64_t SatAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  // Only operands of the same sign can overflow, so the sign of b tells which limit was passed.
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}

}  // namespace

Time Time::FromUnix(std::int64_t sec, std::int64_t nsec) {
  // The carry has to be added before nsec is reduced below. With nsec -1, sec drops by one and
  // nsec becomes 999999999.
  sec = SatAdd(sec, FloorDiv(nsec, kNanosPerSecond));
  nsec -= FloorDiv(nsec, kNanosPerSecond) * kNanosPerSecond;
  Time t;
  t.sec_ = SatAdd(sec, kUnixToInternal);
  t.nsec_ = static_cast<std::int32_t>(nsec);
  return t;
}

Time Time::FromDate(std::int64_t year, int month, int day, int hour, int min, int sec, int nsec) {
  const std::int64_t days = DaysFromCivil(year, month, day);
  return FromUnix(days * 86400 + hour * 3600 + min * 60 + sec, nsec);
}

Time Time::Now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  return FromUnix(0, ns);
}

std::int64_t Time::Unix() const {
  // Below this bound the subtraction would overflow, so the result clamps to the minimum.
  if (sec_ < std::numeric_limits<std::int64_t>::min() + kUnixToInternal) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return sec_ - kUnixToInternal;
}

std::string Time::Format() const {
  // Work from 0001-01-01 so that no value overflows.
  const std::int64_t days = FloorDiv(sec_, 86400);
  const std::int64_t rem = sec_ - days * 86400;
  const Civil c = CivilFromDays(days - 719162);  // 719162 days from 0001-01-01 to 1970-01-01
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, rem / 3600,
                                rem / 60 % 60, rem % 60);
  if (nsec_ != 0) {
    // Padding to nine digits keeps the leading zeros: 5000 becomes "000005000", then "000005". The
    // value is not zero, so the trimming stops at a digit.
    std::string frac = fmt::format("{:09}", nsec_);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

Result<Time> Time::Parse(std::string_view s) {
  auto bad = [] { return Fail("invalid RFC 3339 time"); };
  size_t i = 0;
  // Reads exactly n digits; i moves only on success.
  auto digits = [&](size_t n, int& out) {
    if (i + n > s.size()) return false;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      char ch = s[i + k];
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + (ch - '0');
    }
    i += n;
    out = v;
    return true;
  };
  auto lit = [&](char ch) {
    if (i < s.size() && s[i] == ch) {
      ++i;
      return true;
    }
    return false;
  };
  int year, month, day, hour, min, sec;
  if (!digits(4, year) || !lit('-') || !digits(2, month) || !lit('-') || !digits(2, day) || !lit('T') ||
      !digits(2, hour) || !lit(':') || !digits(2, min) || !lit(':') || !digits(2, sec)) {
    return bad();
  }
  int nsec = 0;
  if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
    ++i;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (n == 9) return bad();
      nsec = nsec * 10 + (s[i] - '0');
      ++i;
      ++n;
    }
    if (n == 0) return bad();
    // Scales a short fraction to nanoseconds: ".5" becomes 500000000.
    for (; n < 9; ++n) nsec *= 10;
  }
  int offset = 0;
  if (lit('Z')) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!digits(2, oh) || !lit(':') || !digits(2, om) || oh > 23 || om > 59) return bad();
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  // The month is tested before DaysIn uses it as a table index. A leap second, written as 60, is
  // refused.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || min > 59 || sec > 59) {
    return bad();
  }
  Time t = FromDate(year, month, day, hour, min, sec, nsec);
  // The text gives local time, so the offset is taken away: 12:00:00+02:00 becomes 10:00:00 UTC.
  t.sec_ -= offset;
  return t;
}

std::int64_t UnixTime() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace ostrel::utils
