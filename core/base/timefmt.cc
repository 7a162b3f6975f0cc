/*
 * Turns instants into RFC 3339 text and back, with whole seconds since 1970 as the meeting point.
 * The formatting calls all end in FormatRFC3339Unix, after UnixSeconds has dropped the fraction.
 * ParseRFC3339 checks the fixed-width part, then the fraction, then the zone, and keeps
 * nanoseconds as far as the clock's unit can hold them.
 */
#include "core/base/timefmt.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>

namespace sumbra {

std::string FormatRFC3339Unix(int64_t s) {
  time_t t = static_cast<time_t>(s);
  std::tm tm;
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int64_t UnixSeconds(SysTime t) {
  // Floor keeps times before 1970 in the right second: -0.5 s becomes -1, where a plain cast would
  // give 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string FormatRFC3339(SysTime t) { return FormatRFC3339Unix(UnixSeconds(t)); }

std::string NowText() { return FormatRFC3339(std::chrono::system_clock::now()); }

int64_t UnixNow() { return UnixSeconds(std::chrono::system_clock::now()); }

namespace {
bool Num(std::string_view s, size_t at, size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}
}  // namespace

Result<SysTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Error::Plain("heure invalide : " + std::string(s)); };
  int y, mo, d, h, mi, se;
  // The size test stands before the first direct index; 20 is the length of the shortest accepted
  // form, the one ending in "Z".
  if (!Num(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Num(s, 5, 2, &mo) || s[7] != '-' ||
      !Num(s, 8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !Num(s, 11, 2, &h) || s[13] != ':' ||
      !Num(s, 14, 2, &mi) || s[16] != ':' || !Num(s, 17, 2, &se)) {
    return bad();
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // ".5" adds 5 * 100000000 ns. After nine digits scale is 0, so further digits are read but
      // add nothing.
      if (scale > 0) nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!Num(s, i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !Num(s, i + 4, 2, &om)) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // timegm reads the fields as UTC whatever the local zone. The offset is subtracted: 12:00 at
  // +02:00 is 10:00 UTC.
  int64_t secs = static_cast<int64_t>(timegm(&tm)) - offset;
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(secs) +
                                                               std::chrono::nanoseconds(nanos)));
}

}  // namespace sumbra
