// Structured text logging: one line per record, "time=… level=… msg=… k=v",
// values quoted when they need it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

namespace sumbra::log {

enum class Level { kInfo = 0, kWarn = 4, kError = 8 };

struct Attr {
  template <typename T>
  requires std::is_convertible_v<T, std::string_view> Attr(std::string k, T&& v)
      : key(std::move(k)), value(std::string(std::string_view(v))) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Attr(std::string k, T v)
      : key(std::move(k)), value(static_cast<int64_t>(v)) {}

  std::string key;
  std::variant<std::string, int64_t, double, bool> value;
};

class Logger {
 public:
  // Lines go to `sink`, one call per complete line (with its "\n").
  explicit Logger(std::function<void(std::string_view)> sink, Level min = Level::kInfo)
      : sink_(std::move(sink)), min_(min) {}

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
    Log(Level::kError, msg, attrs);
  }

 private:
  std::mutex mu_;
  std::function<void(std::string_view)> sink_;
  Level min_;
};

// A logger that writes to a stdio stream (flushed after each line).
std::shared_ptr<Logger> ToStream(std::FILE* f);

// The process-wide default logger (standard error until replaced).
Logger& Default();
void SetDefault(std::shared_ptr<Logger> l);

// Formats one record; exposed for tests.
std::string FormatLine(std::string_view time, Level level, std::string_view msg,
                       std::initializer_list<Attr> attrs);
// Quotes a value the way the text format does when it needs quoting.
std::string QuoteIfNeeded(std::string_view s);

}  // namespace sumbra::log
