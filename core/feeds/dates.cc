// parseFeedDate: the layouts feeds write their dates in, tried in a fixed
// order, each against the whole text.
#include <ctime>
#include <string>
#include <string_view>

#include "core/base/text.h"
#include "core/feeds/values.h"

namespace sumbra::feeds {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

// Common abbreviations and their hours from UTC, for those the server's
// own zone does not use.
constexpr std::pair<std::string_view, int> kFeedZones[] = {
    {"EST", -5}, {"EDT", -4}, {"CST", -6}, {"CDT", -5}, {"MST", -7}, {"MDT", -6},  {"PST", -8},
    {"PDT", -7}, {"CET", 1},  {"CEST", 2}, {"BST", 1},  {"JST", 9},  {"AEST", 10}, {"AEDT", 11},
};

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int DaysIn(int m, int64_t y) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

struct Parsed {
  int64_t year = 0;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  enum class Zone { kNone, kOffset, kAbbrev } zone = Zone::kNone;
  int offset = 0;  // seconds east of UTC, for kOffset
  std::string_view abbrev;
};

// A cursor over the text with the pieces of the layouts.
struct Cursor {
  std::string_view s;
  size_t i = 0;

  bool Done() const { return i == s.size(); }
  bool Lit(std::string_view t) {
    if (s.substr(i).starts_with(t)) {
      i += t.size();
      return true;
    }
    return false;
  }
  // Exactly n digits, or (n == 0) one or two.
  bool Num(int n, int* out) {
    size_t max = n == 0 ? 2 : static_cast<size_t>(n);
    size_t k = 0;
    *out = 0;
    while (k < max && i + k < s.size() && IsDigit(s[i + k])) *out = *out * 10 + (s[i + k++] - '0');
    if (k == 0 || (n != 0 && k != static_cast<size_t>(n))) return false;
    i += k;
    return true;
  }
  bool Name(const std::string_view (&names)[12], int count, int* out) {
    if (i + 3 > s.size()) return false;
    for (int k = 0; k < count; k++) {
      if (EqualFoldASCII(s.substr(i, 3), names[k].substr(0, 3))) {
        i += 3;
        *out = k;
        return true;
      }
    }
    return false;
  }
  // A fraction after the seconds, allowed where the layout has none.
  void Fraction() {
    if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && IsDigit(s[i + 1])) {
      i++;
      while (i < s.size() && IsDigit(s[i])) i++;
    }
  }
  // "-0700": a sign and four digits; with `colon`, "-07:00" or "Z".
  bool Offset(bool colon, int* out) {
    if (colon && Lit("Z")) {
      *out = 0;
      return true;
    }
    if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
    int sign = s[i] == '-' ? -1 : 1;
    i++;
    int h, m;
    if (!Num(2, &h) || (colon && !Lit(":")) || !Num(2, &m)) return false;
    if (h > 24 || m > 60) return false;
    *out = sign * (h * 3600 + m * 60);
    return true;
  }
  // A zone abbreviation, as far as it can be told from its shape.
  bool Abbrev(std::string_view* out) {
    std::string_view v = s.substr(i);
    size_t n = 0;
    if (v.starts_with("UTC")) {
      n = 3;
    } else if (v.starts_with("GMT")) {
      n = 3;
      if (v.size() > 3 && (v[3] == '+' || v[3] == '-')) {
        size_t k = 4;
        int h = 0;
        while (k < v.size() && IsDigit(v[k]) && h <= 23) h = h * 10 + (v[k++] - '0');
        if (k > 4 && h <= 23) n = k;
      }
    } else if (v.starts_with("ChST") || v.starts_with("MeST")) {
      n = 4;
    } else if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
      size_t k = 1;
      int h = 0;
      while (k < v.size() && IsDigit(v[k]) && h <= 23) h = h * 10 + (v[k++] - '0');
      if (k == 1 || h > 23) return false;
      n = k;
    } else {
      size_t upper = 0;
      while (upper < 6 && upper < v.size() && IsUpper(v[upper])) upper++;
      if (upper == 3 || (upper == 4 && (v[3] == 'T' || v.starts_with("WITA"))) ||
          (upper == 5 && v[4] == 'T')) {
        n = upper;
      } else {
        return false;
      }
    }
    *out = v.substr(0, n);
    i += n;
    return true;
  }
};

constexpr std::string_view kWeekdays[12] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

enum class Zone { kNone, kOffset, kAbbrev };

// The layouts of the RFC 822 family: [weekday ", "] day month year
// [hours:minutes[:seconds] zone].
struct Layout822 {
  bool weekday;
  bool day2;  // the day has two digits, else one or two
  bool time;
  bool seconds;
  Zone zone;
};

bool Match822(std::string_view text, const Layout822& l, Parsed* p) {
  Cursor c{text};
  int v;
  if (l.weekday && (!c.Name(kWeekdays, 7, &v) || !c.Lit(", "))) return false;
  int year;
  if (!c.Num(l.day2 ? 2 : 0, &p->day) || !c.Lit(" ") || !c.Name(kMonths, 12, &p->month) ||
      !c.Lit(" ") || !c.Num(4, &year)) {
    return false;
  }
  p->month++;
  p->year = year;
  if (l.time) {
    if (!c.Lit(" ") || !c.Num(0, &p->hour) || !c.Lit(":") || !c.Num(2, &p->minute)) return false;
    if (l.seconds) {
      if (!c.Lit(":") || !c.Num(2, &p->second)) return false;
      c.Fraction();
    }
    if (!c.Lit(" ")) return false;
    if (l.zone == Zone::kOffset) {
      if (!c.Offset(false, &p->offset)) return false;
      p->zone = Parsed::Zone::kOffset;
    } else {
      if (!c.Abbrev(&p->abbrev)) return false;
      p->zone = Parsed::Zone::kAbbrev;
    }
  }
  return c.Done();
}

// "2006-01-02" with, as `time` asks, "T15:04:05" and, as `zone` asks, "Z"
// or "-07:00".
bool MatchISO(std::string_view text, bool time, bool zone, Parsed* p) {
  Cursor c{text};
  int year;
  if (!c.Num(4, &year) || !c.Lit("-") || !c.Num(2, &p->month) || !c.Lit("-") ||
      !c.Num(2, &p->day)) {
    return false;
  }
  p->year = year;
  if (time) {
    if (!c.Lit("T") || !c.Num(0, &p->hour) || !c.Lit(":") || !c.Num(2, &p->minute) || !c.Lit(":") ||
        !c.Num(2, &p->second)) {
      return false;
    }
    c.Fraction();
    if (zone) {
      if (!c.Offset(true, &p->offset)) return false;
      p->zone = Parsed::Zone::kOffset;
    }
  }
  return c.Done();
}

bool Valid(const Parsed& p) {
  return p.month >= 1 && p.month <= 12 && p.day >= 1 && p.day <= DaysIn(p.month, p.year) &&
         p.hour < 24 && p.minute < 60 && p.second < 60;
}

// The offset that the server's local zone gives the abbreviation at that
// time (taken as UTC), when that zone uses it then.
bool LocalOffset(std::string_view abbrev, int64_t t, int* out) {
  for (int64_t probe : {t, t - 183 * 86400, t + 183 * 86400}) {
    time_t at = static_cast<time_t>(probe);
    struct tm tm {};
    if (localtime_r(&at, &tm) == nullptr || tm.tm_zone == nullptr || tm.tm_zone != abbrev) {
      continue;
    }
    int off = static_cast<int>(tm.tm_gmtoff);
    time_t local = static_cast<time_t>(t - off);
    struct tm then {};
    if (localtime_r(&local, &then) != nullptr && then.tm_zone != nullptr &&
        then.tm_zone == abbrev) {
      *out = off;
      return true;
    }
  }
  return false;
}

std::string FormatUTC(int64_t t) {
  int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  int64_t secs = t - days * 86400;
  // civil_from_days
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  // Room for every field at its widest, so that no output can be cut.
  char buf[80];
  snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(y),
           static_cast<long long>(m), static_cast<long long>(d),
           static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
           static_cast<long long>(secs % 60));
  return buf;
}

std::string ParseNormalized(const std::string& s);

bool IsASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string parseFeedDate(std::string_view text) {
  std::string s;
  for (size_t i = 0; i < text.size();) {
    size_t j = i;
    while (j < text.size() && IsASCIISpace(text[j])) j++;
    // U+00A0 and the other Unicode spaces count as white space too.
    if (j == i && static_cast<unsigned char>(text[i]) >= 0x80) {
      std::string_view rest = text.substr(i);
      for (std::string_view sp : {"\xC2\xA0", "\xC2\x85", "\xE2\x80\xAF", "\xE3\x80\x80"}) {
        if (rest.starts_with(sp)) j = i + sp.size();
      }
      if (rest.starts_with("\xE2\x80") && rest.size() > 2 &&
          (static_cast<unsigned char>(rest[2]) <= 0x8A || rest[2] == '\xA8' || rest[2] == '\xA9')) {
        j = i + 3;
      }
    }
    if (j > i) {
      if (!s.empty()) s.push_back(' ');
      i = j;
      continue;
    }
    s.push_back(text[i++]);
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  if (s.empty()) return "";
  bool stripped = false;
  if (s.ends_with(" UT")) s.resize(s.size() - 3), stripped = true;
  if (s.ends_with(" Z")) s.resize(s.size() - 2), stripped = true;
  std::string out = ParseNormalized(s);
  // "UT" and "Z" name UTC: a time of the RFC 822 family that loses its zone
  // with them is read again with "UTC" rather than dropped.
  if (out.empty() && stripped) out = ParseNormalized(s + " UTC");
  return out;
}

namespace {

std::string ParseNormalized(const std::string& s) {
  static constexpr Layout822 k822[] = {
      {true, true, true, true, Zone::kOffset},   {true, true, true, true, Zone::kAbbrev},
      {true, false, true, true, Zone::kOffset},  {true, false, true, true, Zone::kAbbrev},
      {true, false, true, false, Zone::kOffset}, {true, true, true, false, Zone::kAbbrev},
      {false, false, true, true, Zone::kOffset}, {false, true, true, true, Zone::kAbbrev},
      {true, false, false, false, Zone::kNone},
  };
  Parsed p;
  bool ok = false;
  for (const Layout822& l : k822) {
    p = Parsed{};
    if (Match822(s, l, &p) && Valid(p)) {
      ok = true;
      break;
    }
  }
  for (int k = 0; !ok && k < 3; k++) {
    p = Parsed{};
    ok = MatchISO(s, k < 2, k == 0, &p) && Valid(p);
  }
  if (!ok) return "";
  int64_t t =
      DaysFromCivil(p.year, p.month, p.day) * 86400 + p.hour * 3600 + p.minute * 60 + p.second;
  if (p.zone == Parsed::Zone::kOffset) {
    t -= p.offset;
  } else if (p.zone == Parsed::Zone::kAbbrev && p.abbrev != "UTC") {
    int off = 0;
    if (p.abbrev.starts_with("GMT") && p.abbrev.size() > 3) {
      off = std::stoi(std::string(p.abbrev.substr(3))) * 3600;
    } else if (!LocalOffset(p.abbrev, t, &off)) {
      off = 0;
    }
    if (off == 0) {
      for (const auto& [name, hours] : kFeedZones) {
        if (name == p.abbrev) off = hours * 3600;
      }
    }
    t -= off;
  }
  return FormatUTC(t);
}

}  // namespace
}  // namespace sumbra::feeds
