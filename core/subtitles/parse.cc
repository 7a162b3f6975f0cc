#include "core/subtitles/parse.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/base/json.h"
#include "core/base/text.h"
#include "core/subtitles/text.h"

namespace sumbra::subtitles {
namespace {

constexpr size_t kFormatWindow = 4096;

// Compiled once and shared by every caller (RE2 objects are thread-safe).
struct Patterns {
  RE2 time{R"((\d+):(\d{2}):(\d{2})[,.](\d{1,3})|(\d{2}):(\d{2})[,.](\d{3}))"};
  RE2 override_block{R"(\{[^}]*\})"};
  RE2 markup{R"(</?[a-zA-Z][^>]*>)"};
  RE2 drawing{R"((?i)\\p[1-9])"};
};
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Digits as a number; a run too long for any real time becomes infinite and
// is refused by the callers' finiteness check.
double digits(std::string_view s) {
  double v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // Built anew rather than replaced in place, which GCC 12 takes for an
  // overlapping copy (-Wrestrict).
  if (from.empty()) return;
  std::string out;
  out.reserve(s.size());
  size_t last = 0;
  for (size_t at = 0; (at = s.find(from, last)) != std::string::npos; last = at + from.size()) {
    out.append(s, last, at - last);
    out.append(to);
  }
  out.append(s, last, std::string::npos);
  s = std::move(out);
}

std::vector<std::string_view> splitAt(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (size_t at = 0;;) {
    size_t next = s.find(sep, at);
    if (next == std::string_view::npos) {
      out.push_back(s.substr(at));
      return out;
    }
    out.push_back(s.substr(at, next - at));
    at = next + sep.size();
  }
}

// At most n pieces, the last keeping the rest of the text.
std::vector<std::string_view> splitAtMost(std::string_view s, char sep, size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    size_t next = s.find(sep);
    if (next == std::string_view::npos) break;
    out.push_back(s.substr(0, next));
    s.remove_prefix(next + 1);
  }
  out.push_back(s);
  return out;
}

bool keep(double start, double end, const std::string& text) {
  return std::isfinite(start) && std::isfinite(end) && start < end && !text.empty();
}

// A decimal number of digits with an optional fraction ("1", "01.5", "2.").
bool decimal(std::string_view s, double& out) {
  size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? "" : s.substr(dot + 1);
  auto all_digits = [](std::string_view d) {
    return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (whole.empty() || !all_digits(whole) || !all_digits(frac)) return false;
  out = digits(whole);
  double scale = 1;
  for (char c : frac) {
    scale /= 10;
    out += (c - '0') * scale;
  }
  return std::isfinite(out);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Cue& c) {
  j = Json{{"start", c.Start}, {"end", c.End}, {"text", c.Text}};
}

std::string subtitleFormat(std::string_view text) {
  std::string head = ToLowerASCII(text.substr(0, kFormatWindow));
  std::string_view rest = head;
  for (;;) {
    if (rest.starts_with("\xEF\xBB\xBF")) {
      rest.remove_prefix(3);
    } else if (!rest.empty() && (rest[0] == ' ' || rest[0] == '\r' || rest[0] == '\n')) {
      rest.remove_prefix(1);
    } else {
      break;
    }
  }
  if (rest.starts_with("webvtt")) return "vtt";
  if (head.find("[script info]") != std::string::npos || head.find("[events]") != std::string::npos)
    return "ass";
  if (head.find("-->") != std::string::npos) return "srt";
  return "";
}

std::vector<Cue> parseSubtitles(std::string_view bytes) {
  std::string text = toUTF8(bytes);
  replaceAll(text, "\r\n", "\n");
  std::replace(text.begin(), text.end(), '\r', '\n');
  std::vector<Cue> cues = subtitleFormat(text) == "ass" ? parseASS(text) : parseSRT(text);
  std::stable_sort(cues.begin(), cues.end(),
                   [](const Cue& a, const Cue& b) { return a.Start < b.Start; });
  return cues;
}

std::vector<Cue> parseSRT(std::string_view text) {
  std::vector<Cue> cues;
  for (std::string_view block : splitAt(text, "\n\n")) {
    size_t first = block.find_first_not_of('\n');
    if (first == std::string_view::npos) continue;
    block = block.substr(first, block.find_last_not_of('\n') + 1 - first);
    std::vector<std::string_view> lines = splitAt(block, "\n");
    auto timing = std::find_if(lines.begin(), lines.end(), [](std::string_view l) {
      return l.find("-->") != std::string_view::npos;
    });
    if (timing == lines.end()) continue;
    size_t arrow = timing->find("-->");
    auto [start, has_start] = parseCueTime(timing->substr(0, arrow));
    auto [end, has_end] = parseCueTime(timing->substr(arrow + 3));
    if (!has_start || !has_end) continue;
    std::string body;
    for (auto l = timing + 1; l != lines.end(); ++l) {
      if (l != timing + 1) body += '\n';
      body += *l;
    }
    std::string clean = cleanCue(body);
    if (keep(start, end, clean)) cues.push_back({start, end, std::move(clean)});
  }
  return cues;
}

std::vector<Cue> parseASS(std::string_view text) {
  std::vector<std::string> fields = {"layer",   "start",   "end",     "style",  "name",
                                     "marginl", "marginr", "marginv", "effect", "text"};
  std::vector<Cue> cues;
  bool events = false;
  for (std::string_view raw : splitAt(text, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.starts_with("[")) {
      events = EqualFoldASCII(line, "[events]");
      continue;
    }
    if (!events) continue;
    if (line.starts_with("Format:")) {
      fields.clear();
      for (std::string_view name : splitAt(line.substr(7), ",")) {
        fields.push_back(ToLowerASCII(TrimSpace(name)));
      }
      continue;
    }
    if (!line.starts_with("Dialogue:")) continue;
    std::vector<std::string_view> values =
        splitAtMost(TrimSpace(line.substr(9)), ',', fields.size());
    if (values.size() < fields.size()) continue;
    auto field = [&](std::string_view name) -> std::pair<std::string_view, bool> {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i] == name) return {values[i], true};
      }
      return {{}, false};
    };
    auto [start_text, has_start] = field("start");
    auto [end_text, has_end] = field("end");
    if (!has_start || !has_end) continue;
    auto [start, start_ok] = parseASSTime(start_text);
    auto [end, end_ok] = parseASSTime(end_text);
    if (!start_ok || !end_ok) continue;
    std::string body(field("text").first);
    if (RE2::PartialMatch(body, patterns().drawing)) continue;
    replaceAll(body, "\\N", "\n");
    replaceAll(body, "\\n", "\n");
    replaceAll(body, "\\h", " ");
    RE2::GlobalReplace(&body, patterns().override_block, "");
    std::string clean = cleanCue(body);
    if (keep(start, end, clean)) cues.push_back({start, end, std::move(clean)});
  }
  return cues;
}

std::pair<double, bool> parseCueTime(std::string_view text) {
  re2::StringPiece g[7];
  if (!RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), patterns().time, &g[0], &g[1],
                         &g[2], &g[3], &g[4], &g[5], &g[6])) {
    return {0, false};
  }
  auto sv = [&](int i) { return std::string_view(g[i].data(), g[i].size()); };
  if (!g[0].empty()) {
    std::string ms(sv(3));
    ms.resize(3, '0');
    return {digits(sv(0)) * 3600 + digits(sv(1)) * 60 + digits(sv(2)) + digits(ms) / 1000, true};
  }
  return {digits(sv(4)) * 60 + digits(sv(5)) + digits(sv(6)) / 1000, true};
}

std::pair<double, bool> parseASSTime(std::string_view text) {
  std::vector<std::string_view> parts = splitAt(TrimSpace(text), ":");
  if (parts.size() != 3) return {0, false};
  double v[3];
  for (int i = 0; i < 3; ++i) {
    if (!decimal(parts[i], v[i])) return {0, false};
  }
  double total = v[0] * 3600 + v[1] * 60 + v[2];
  return {total, std::isfinite(total)};
}

std::string cleanCue(std::string_view text) {
  std::string s(text);
  RE2::GlobalReplace(&s, patterns().override_block, "");
  RE2::GlobalReplace(&s, patterns().markup, "");
  std::string out;
  for (std::string_view line : splitAt(s, "\n")) {
    line = TrimSpace(line);
    if (line.empty()) continue;
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace sumbra::subtitles
