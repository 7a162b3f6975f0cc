#include "core/cue/sheet.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <limits>

#include "core/base/io.h"
#include "core/base/text.h"
#include "core/cue/text.h"

namespace sumbra::cue {
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

// The text split at runs of white space, empty parts left out.
std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  int32_t start = -1;
  while (i < n) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    bool space = c >= 0 && u_isUWhiteSpace(c);
    if (space && start >= 0) {
      out.push_back(s.substr(start, at - start));
      start = -1;
    } else if (!space && start < 0) {
      start = at;
    }
  }
  if (start >= 0) out.push_back(s.substr(start));
  return out;
}

// A decimal integer with an optional sign; nothing when the text is anything
// else or out of range.
std::optional<int64_t> Decimal(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The number that a text starts with (ASCII digits only); the largest
// integer when it does not fit.
int64_t LeadingNumber(std::string_view s) {
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    int d = c - '0';
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) {
      return std::numeric_limits<int64_t>::max();
    }
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

Fields cueFields(std::string_view line) {
  if (line.starts_with(kBOM)) line.remove_prefix(kBOM.size());
  line = TrimSpace(line);
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return {ToUpperASCII(line), ""};
  return {ToUpperASCII(line.substr(0, sp)), std::string(TrimSpace(line.substr(sp + 1)))};
}

FileFields cueFileFields(std::string_view rest) {
  if (rest.starts_with('"')) {
    size_t last = rest.rfind('"');
    if (last > 0) {
      return {std::string(rest.substr(1, last - 1)),
              ToUpperASCII(TrimSpace(rest.substr(last + 1)))};
    }
  }
  size_t sp = rest.rfind(' ');
  if (sp == std::string_view::npos || sp == 0) return {std::string(rest), ""};
  return {std::string(rest.substr(0, sp)), ToUpperASCII(rest.substr(sp + 1))};
}

std::string unquote(std::string_view s) {
  s = TrimSpace(s);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return std::string(TrimSpace(s));
}

std::optional<int64_t> cueSheetTime(std::string_view s) {
  std::vector<int64_t> parts;
  size_t start = 0;
  while (true) {
    size_t colon = s.find(':', start);
    auto v = Decimal(s.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (!v || *v < 0) return std::nullopt;
    parts.push_back(*v);
    if (colon == std::string_view::npos) break;
    if (parts.size() == 3) return std::nullopt;
    start = colon + 1;
  }
  if (parts.size() != 3 || parts[1] >= 60 || parts[2] >= kFramesPerSecond) return std::nullopt;
  constexpr int64_t kMaxMinutes = std::numeric_limits<int64_t>::max() / kFramesPerMinute - 1;
  if (parts[0] > kMaxMinutes) return std::nullopt;
  return parts[0] * kFramesPerMinute + parts[1] * kFramesPerSecond + parts[2];
}

std::optional<cueSheet> parseCue(std::string path, std::string_view text) {
  cueSheet sheet;
  sheet.Path = std::move(path);
  cueFile* file = nullptr;
  cueTrack* track = nullptr;

  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxLineBytes) break;

    Fields f = cueFields(line);
    if (f.command == "REM") {
      if (track) continue;
      Fields kv = cueFields(f.rest);
      std::string value = unquote(kv.rest);
      if (kv.command == "DATE") {
        sheet.Date = std::move(value);
      } else if (kv.command == "GENRE") {
        sheet.Genre = std::move(value);
      } else if (kv.command == "DISCNUMBER") {
        sheet.Disc = LeadingNumber(value);
      }
    } else if (f.command == "FILE") {
      FileFields ff = cueFileFields(f.rest);
      sheet.Files.push_back(cueFile{std::move(ff.name), std::move(ff.type), {}});
      file = &sheet.Files.back();
      track = nullptr;
    } else if (f.command == "TRACK") {
      if (!file) continue;
      auto parts = SplitFields(f.rest);
      if (parts.empty()) continue;
      cueTrack t;
      t.Number = Decimal(parts[0]).value_or(0);
      if (parts.size() > 1) t.Type = ToUpperASCII(parts[1]);
      file->Tracks.push_back(std::move(t));
      track = &file->Tracks.back();
    } else if (f.command == "INDEX") {
      if (!track) continue;
      auto parts = SplitFields(f.rest);
      if (parts.size() != 2 || parts[0] != "01") continue;
      if (auto start = cueSheetTime(parts[1])) track->Start = *start;
    } else if (f.command == "TITLE") {
      (track ? track->Title : sheet.Title) = unquote(f.rest);
    } else if (f.command == "PERFORMER") {
      (track ? track->Performer : sheet.Performer) = unquote(f.rest);
    } else if (f.command == "SONGWRITER") {
      if (track) track->Songwriter = unquote(f.rest);
    }
  }
  if (sheet.Files.empty()) return std::nullopt;
  return sheet;
}

std::optional<cueSheet> readCue(const std::string& path) {
  auto bytes = io::ReadFile(path, kMaxSheetBytes);
  if (!bytes) return std::nullopt;
  std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return parseCue(path, decodeCueText(raw));
}

}  // namespace sumbra::cue
