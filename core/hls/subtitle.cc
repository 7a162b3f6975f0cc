/*
 * Turns the frames of one subtitle track into what a player fetches: WebVTT text for text codecs,
 * JSON for bitmap ones. For text, webVTT passes each frame's bytes through subtitleText, skips
 * frames that come out empty, and writes the rest as timed cues. For bitmaps, bitmapIndex lists
 * the segment starts and bitmapEvents picks a decoder by codec. The functions share no state and
 * can be called in any order.
 */
#include "core/hls/subtitle.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/base/text.h"
#include "core/hls/bitmap.h"
#include "core/hls/codec.h"

namespace sumbra::hls {

std::string vttTime(double seconds) {
  double ms = std::trunc(seconds * 1000 + 0.5);
  // The negated test also catches NaN, which would fail a plain ms <= 0.
  if (!(ms > 0)) ms = 0;
  // Beyond 2^63 ms (some 292 million years) a damaged time saturates.
  uint64_t total = ms >= 9.2e18 ? uint64_t(9.2e18) : static_cast<uint64_t>(ms);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu.%03llu",
                static_cast<unsigned long long>(total / 3600000),
                static_cast<unsigned long long>(total / 60000 % 60),
                static_cast<unsigned long long>(total / 1000 % 60),
                static_cast<unsigned long long>(total % 1000));
  return buf;
}

// Braces nest, and an unclosed one drops the rest of the text, while a stray closing brace is
// kept. Going byte by byte is sound because ASCII bytes never occur inside a multibyte UTF-8
// character.
std::string stripASSTags(std::string_view text) {
  const std::string valid = ValidUTF8(text);
  std::string out;
  out.reserve(valid.size());
  int depth = 0;
  for (char c : valid) {
    if (c == '{') {
      ++depth;
    } else if (c == '}' && depth > 0) {
      --depth;
    } else if (depth == 0) {
      out += c;
    }
  }
  return out;
}

std::string subtitleText(std::string_view codecID, std::string_view data) {
  std::string text;
  text.reserve(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
    text += data[i];
  }
  if (codecID == "S_TEXT/ASS" || codecID == "S_TEXT/SSA") {
    size_t at = 0;
    // The text follows the eighth comma and keeps its own commas: "0,0,Default,,0,0,0,,Hello, you"
    // gives "Hello, you".
    for (int field = 0; field < 8; ++field) {
      size_t comma = text.find(',', at);
      if (comma == std::string::npos) return "";
      at = comma + 1;
    }
    // Tags go before escapes are read, so a \N inside a block adds no line break.
    const std::string stripped = stripASSTags(std::string_view(text).substr(at));
    text.clear();
    for (size_t i = 0; i < stripped.size(); ++i) {
      if (stripped[i] == '\\' && i + 1 < stripped.size()) {
        char n = stripped[i + 1];
        if (n == 'N' || n == 'n') {
          text += '\n';
          ++i;
          continue;
        }
        if (n == 'h') {
          text += ' ';
          ++i;
          continue;
        }
      }
      text += stripped[i];
    }
  }
  std::string arrows;
  arrows.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // WebVTT forbids "-->" in cue text, so it becomes a single arrow character.
    if (text.compare(i, 3, "-->") == 0) {
      arrows += "\xE2\x86\x92";
      i += 2;
    } else {
      arrows += text[i];
    }
  }
  std::string out;
  size_t start = 0;
  while (start <= arrows.size()) {
    size_t end = arrows.find('\n', start);
    if (end == std::string::npos) end = arrows.size();
    std::string_view line = TrimSpace(std::string_view(arrows).substr(start, end - start));
    // A blank line would end the cue early, so empty lines are dropped.
    if (!line.empty()) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    start = end + 1;
  }
  return out;
}

std::string webVTT(const Stream& s, const Track& t, std::span<const FrameView> frames) {
  std::string out(kVTTHeader);
  const double scale = static_cast<double>(s.file().scale);
  for (const FrameView& f : frames) {
    std::string text = subtitleText(
        t.CodecID, std::string_view(reinterpret_cast<const char*>(f.Data.data()), f.Data.size()));
    if (text.empty()) continue;
    const double start = static_cast<double>(f.PTS) * scale / 1e9;
    // Without a positive duration the cue lasts 3 seconds.
    const double end =
        f.Duration > 0 ? start + static_cast<double>(f.Duration) * scale / 1e9 : start + 3;
    out += vttTime(start);
    out += " --> ";
    out += vttTime(end);
    out += '\n';
    out += text;
    out += "\n\n";
  }
  return out;
}

std::string jsonSeconds(double v) {
  if (!std::isfinite(v)) return "0";
  char buf[64];
  const double a = std::fabs(v);
  const bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  // The range kept for fixed notation fits the buffer, so the result's error code needs no check.
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string out(buf, r.ptr);
  // "1e-07" is written "1e-7".
  if (size_t e = out.find('e'); e != std::string::npos) {
    // Skips the "e" and its sign; at least one exponent digit stays.
    size_t digits = e + 2;
    while (digits + 1 < out.size() && out[digits] == '0') out.erase(digits, 1);
  }
  return out;
}

Result<std::string> bitmapIndex(const Stream& s) {
  const File& f = s.file();
  std::string out = "{\"duration\":" + jsonSeconds(f.DurationSeconds()) + ",\"segments\":[";
  const double scale = static_cast<double>(f.scale);
  for (size_t i = 0; i < s.segments().size(); ++i) {
    if (i > 0) out += ',';
    // The first segment starts at the lowest int64 rather than a real time, so 0 is written.
    out += i == 0 ? "0" : jsonSeconds(static_cast<double>(s.segments()[i].start) * scale / 1e9);
  }
  out += "]}";
  return out;
}

Result<std::string> bitmapEvents(const Stream& s, const Track& t,
                                 std::span<const FrameView> frames) {
  switch (codec(t)) {
    case kPGS:
      return eventsJSON(decodePGS(s, t, frames));
    case kVobSub:
      return eventsJSON(decodeVobSub(s, t, frames));
    default:
      return eventsJSON({});
  }
}

}  // namespace sumbra::hls
