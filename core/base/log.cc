/*
 * Builds one text line per log record and hands it to a logger's sink. Logger::Log filters by
 * level, stamps the time, lets FormatLine join the message and attributes, and takes the logger's
 * lock only to deliver the finished line. The process-wide logger sits in a slot behind its own
 * mutex, and replaced loggers are kept so that references already handed out stay valid.
 */
#include "core/base/log.h"

#include <fmt/format.h>
#include <sys/time.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <atomic>
#include <ctime>

#include "core/base/text.h"
#include "core/msg/msg.h"

namespace sumbra::log {
namespace {

// Local time with milliseconds and the zone's offset, as in 2024-01-02T03:04:05.678+02:00.
std::string Now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm;
  localtime_r(&ts.tv_sec, &tm);
  std::string zone;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    zone = "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is already taken, so the divisions work on a positive number: -12600 seconds gives
    // "-", 3 hours and 30 minutes, "-03:30".
    if (off < 0) off = -off;
    zone = fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     ts.tv_nsec / 1000000, zone);
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only by a number cast to Level that is none of the enumerators.
  return "INFO";
}

std::string Value(const Attr& a) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // Only strings can need quotes. Booleans get their own branch because std::to_string would
        // print them as 1 or 0.
        if constexpr (std::is_same_v<T, std::string>) {
          return QuoteIfNeeded(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          return msg::detail::GoFloat(v);
        } else {
          return std::to_string(v);
        }
      },
      a.value);
}

// Created on first use, as is the mutex below; callers must hold DefaultMu() while they touch the
// slot.
std::shared_ptr<Logger>& DefaultSlot() {
  static std::shared_ptr<Logger> l = ToStream(stderr);
  return l;
}
std::mutex& DefaultMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string QuoteIfNeeded(std::string_view s) {
  // Empty text is written as a pair of quotes so that the value stays visible after its "=".
  if (s.empty()) return "\"\"";
  int32_t i = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // U8_NEXT sets c below zero on invalid UTF-8. Spaces, quotes and "=" would blur where a pair
    // ends, so "a b" is quoted while "café" goes out as it is.
    if (c < 0 || c == ' ' || c == '"' || c == '=' || c < 0x20 || c == 0x7f ||
        (c >= 0x80 && (!u_isprint(c) || u_isUWhiteSpace(c)))) {
      return GoQuote(s);
    }
  }
  return std::string(s);
}

std::string FormatLine(std::string_view time, Level level, std::string_view msg,
                       std::initializer_list<Attr> attrs) {
  std::string line =
      fmt::format("time={} level={} msg={}", time, LevelName(level), QuoteIfNeeded(msg));
  for (const Attr& a : attrs) {
    line += ' ';
    line += QuoteIfNeeded(a.key);
    line += '=';
    line += Value(a);
  }
  line += '\n';
  return line;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (static_cast<int>(level) < static_cast<int>(min_)) return;
  // Formatting runs before the lock, which then covers just the sink call. The sink must not log
  // to this same logger, as mu_ is not recursive.
  std::string line = FormatLine(Now(), level, msg, attrs);
  std::lock_guard lock(mu_);
  sink_(line);
}

// The logger keeps the bare pointer and never closes it, so f must stay open as long as the logger
// is used.
std::shared_ptr<Logger> ToStream(std::FILE* f) {
  return std::make_shared<Logger>([f](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fflush(f);
  });
}

Logger& Default() {
  std::lock_guard lock(DefaultMu());
  return *DefaultSlot();
}

// l must not be null, because Default() dereferences the slot without a test.
void SetDefault(std::shared_ptr<Logger> l) {
  std::lock_guard lock(DefaultMu());
  // The old logger stays alive: callers may still hold a reference to it.
  static std::vector<std::shared_ptr<Logger>> retired;
  retired.push_back(DefaultSlot());
  DefaultSlot() = std::move(l);
}

}  // namespace sumbra::log
