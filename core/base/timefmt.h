// Times as RFC 3339 text in UTC, the stored and sent form of every time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/result.h"

namespace sumbra {

using SysTime = std::chrono::system_clock::time_point;

// "2006-01-02T15:04:05Z": whole seconds, UTC.
std::string FormatRFC3339(SysTime t);
std::string FormatRFC3339Unix(int64_t unix_seconds);
// The current time in that form.
std::string NowText();
// Reads RFC 3339 text (fractions and numeric offsets accepted).
Result<SysTime> ParseRFC3339(std::string_view s);
int64_t UnixSeconds(SysTime t);
// The current time in seconds since 1970.
int64_t UnixNow();

}  // namespace sumbra
