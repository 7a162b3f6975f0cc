// Dates in HTTP headers (RFC 9110, section 5.6.7): written in the IMF-fixdate
// form, read in that form and in the two obsolete ones.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/http/content.h"

namespace sumbra::http {

namespace {

// Indexed by tm_wday, where 0 is Sunday; kMonths is likewise indexed by tm_mon, where 0 is
// January.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The match is exact in case, and -1 marks an unknown name.
int Month(std::string_view m) {
  for (int i = 0; i < 12; ++i) {
    if (m == kMonths[i]) return i;
  }
  return -1;
}

// Reads exactly n digits.
bool Digits(std::string_view& s, size_t n, int& out) {
  // On failure `s` stays as it was, but `out` may already hold a partial number, so callers must
  // drop it.
  if (s.size() < n) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  return true;
}

// Consumes the text only when it matches, so a caller can try another spelling at the same place.
bool Lit(std::string_view& s, std::string_view lit) {
  if (!s.starts_with(lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}

bool TimeOfDay(std::string_view& s, std::tm& tm) {
  return Digits(s, 2, tm.tm_hour) && Lit(s, ":") && Digits(s, 2, tm.tm_min) && Lit(s, ":") &&
         Digits(s, 2, tm.tm_sec);
}

bool MonthName(std::string_view& s, std::tm& tm) {
  if (s.size() < 3) return false;
  tm.tm_mon = Month(s.substr(0, 3));
  s.remove_prefix(3);
  return tm.tm_mon >= 0;
}

// The name is not compared with the date. "Sun" also matches the start of "Sunday", and it is the
// ", " expected next that turns the long form away.
bool DayName(std::string_view& s, bool long_form) {
  for (int i = 0; i < 7; ++i) {
    if (Lit(s, long_form ? kLongDays[i] : kDays[i])) return true;
  }
  return false;
}

std::optional<SysTime> ToTime(std::tm& tm) {
  // No lower bounds for the time, since Digits can't give a negative number. Second 60 admits a
  // leap second, which timegm carries over: 23:59:60 becomes 00:00:00 of the next day.
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) {
    return std::nullopt;
  }
  // Takes the fields as UTC; mktime would shift them by the local time zone.
  time_t t = timegm(&tm);
  return std::chrono::system_clock::from_time_t(t);
}

}  // namespace

std::string FormatHTTPTime(SysTime t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  // The names come from the tables because strftime would follow the locale. With a four-digit
  // year the text takes 29 characters.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// Tries the three forms in turn, each on a fresh copy of the input and a zeroed tm, so a
// half-matched form leaves nothing behind. Text left over after a form makes it fail.
std::optional<SysTime> ParseHTTPTime(std::string_view in) {
  int year = 0;
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  {
    std::string_view s = in;
    std::tm tm{};
    if (DayName(s, false) && Lit(s, ", ") && Digits(s, 2, tm.tm_mday) && Lit(s, " ") &&
        MonthName(s, tm) && Lit(s, " ") && Digits(s, 4, year) && Lit(s, " ") && TimeOfDay(s, tm) &&
        Lit(s, " GMT") && s.empty()) {
      tm.tm_year = year - 1900;
      return ToTime(tm);
    }
  }
  // "Sunday, 06-Nov-94 08:49:37 GMT"
  {
    std::string_view s = in;
    std::tm tm{};
    if (DayName(s, true) && Lit(s, ", ") && Digits(s, 2, tm.tm_mday) && Lit(s, "-") &&
        MonthName(s, tm) && Lit(s, "-") && Digits(s, 2, year) && Lit(s, " ") && TimeOfDay(s, tm) &&
        Lit(s, " GMT") && s.empty()) {
      // tm_year counts from 1900: 94 stays 94 (1994), while 68 becomes 168 (2068).
      tm.tm_year = year < 69 ? year + 100 : year;  // two-digit years pivot at 1969
      return ToTime(tm);
    }
  }
  // "Sun Nov  6 08:49:37 1994"
  {
    std::string_view s = in;
    std::tm tm{};
    if (DayName(s, false) && Lit(s, " ") && MonthName(s, tm) && Lit(s, " ")) {
      // A second blank pads a one-digit day, as in "Nov  6"; otherwise two digits must follow, as
      // in "Nov 16".
      if (Lit(s, " ")) {
        if (!Digits(s, 1, tm.tm_mday)) return std::nullopt;
      } else if (!Digits(s, 2, tm.tm_mday)) {
        return std::nullopt;
      }
      if (Lit(s, " ") && TimeOfDay(s, tm) && Lit(s, " ") && Digits(s, 4, year) && s.empty()) {
        tm.tm_year = year - 1900;
        return ToTime(tm);
      }
    }
  }
  return std::nullopt;
}

}  // namespace sumbra::http
