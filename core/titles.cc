#include "core/titles.h"

#include <re2/re2.h>

#include <array>
#include <cstdlib>

#include "core/base/text.h"

namespace sumbra {
namespace {

// Words after which a title keeps its final dot.
constexpr std::array<std::string_view, 20> kTitleAbbreviations = {
    "jr", "sr", "dr", "mr",  "mrs", "ms", "st",   "mt",  "ft",   "vol",
    "pt", "no", "co", "inc", "ltd", "vs", "bros", "mme", "mlle", "cie"};

// A year counts only between two of these (or at the end of the name).
constexpr std::string_view kTitleSeparators = " ()[]._-";

// The RE2 defaults are the semantics the patterns are written for:
// leftmost-first matching, ASCII \b, \d and \s.
const RE2& YearPattern() {
  static const RE2 re("(?:19|20)\\d{2}");
  return re;
}
const RE2& ReleaseTagPattern() {
  static const RE2 re(
      "(?i)(?:^|[\\s.\\[(_-])(\\d{3,4}p|4k|uhd|hdr|hd|fullhd|microhd|micro4k|imax|10bit|"
      "x26[45]|h\\.?26[45]|hevc|xvid|divx|bdrip|brrip|bdmux|bluray|blu-ray|web-?dl|webrip|"
      "dvdrip|hdtv|hdlight|remux|multi|multisubs?|subs?|vostfr|truefrench|french|vff|vfq|vf2?|"
      "ita|eng|e?-?ac3|dts|aac|atmos|ddp?\\d|\\d{3,4}x\\d{3,4})(?:$|[\\s.\\])_-])");
  return re;
}
const RE2& DiscYearPattern() {
  static const RE2 re("\\(([^)]*?\\b((?:19|20)\\d{2}))\\)");
  return re;
}
const RE2& DiscNoisePattern() {
  static const RE2 re("\\[[^\\]]*\\]|\\((?i:by|par|di) [^)]*\\)");
  return re;
}
const RE2& DiscTagPattern() {
  static const RE2 re(
      "(?i)\\b(dvd[59]|dvdr|dvd-r|untouched|perfetto|pal|ntsc|dvd5\\.pal|dvd9\\.pal)\\b");
  return re;
}
const RE2& SpaceRunPattern() {
  static const RE2 re("\\s{2,}");
  return re;
}

bool IsSeparator(char c) { return kTitleSeparators.find(c) != std::string_view::npos; }

// The last element of the path without its extension; a name without any
// space has its dots and underscores read as spaces.
std::string NameOf(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (size_t dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(0, dot);
  std::string name(last);
  if (name.find(' ') == std::string::npos) {
    for (char& c : name) {
      if (c == '.' || c == '_') c = ' ';
    }
  }
  return name;
}

std::string_view TrimLeft(std::string_view s, std::string_view set) {
  size_t i = s.find_first_not_of(set);
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

std::string_view TrimRight(std::string_view s, std::string_view set) {
  size_t i = s.find_last_not_of(set);
  return i == std::string_view::npos ? std::string_view() : s.substr(0, i + 1);
}

}  // namespace

bool keepsFinalDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  size_t cut = s.find_last_of(" -_");
  std::string_view word = cut == std::string_view::npos ? s : s.substr(cut + 1);
  if (word.empty() || word.back() == '.') return false;
  if (word.find('.') != std::string_view::npos) return true;
  std::string lower = ToLowerASCII(word);
  for (std::string_view a : kTitleAbbreviations) {
    if (a == lower) return true;
  }
  return false;
}

std::string trimTitle(std::string_view s) {
  s = TrimLeft(s, " -_.([");
  for (;;) {
    s = TrimRight(s, " -_([");
    if (s.empty() || s.back() != '.' || keepsFinalDot(s)) break;
    s.remove_suffix(1);
  }
  return std::string(s);
}

NameTitle titleFromFileName(std::string_view path) {
  std::string name = NameOf(path);
  size_t cut = name.size();
  NameTitle out;

  re2::StringPiece text(name);
  re2::StringPiece m;
  size_t pos = 0;
  while (pos <= name.size() &&
         YearPattern().Match(text, pos, name.size(), RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - name.data());
    size_t end = start + m.size();
    // Digits glued to letters or other digits, or a year opening the name,
    // are part of the title ("Title2019", "2001 Nights").
    if (start > 0 && IsSeparator(name[start - 1]) &&
        (end == name.size() || IsSeparator(name[end]))) {
      out.year = std::atoi(std::string(m.data(), m.size()).c_str());
      cut = start - 1;
    }
    pos = end > start ? end : start + 1;
  }

  if (ReleaseTagPattern().Match(text, 0, name.size(), RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - name.data());
    if (start > 0 && start < cut) cut = start;
  }

  std::string_view kept = std::string_view(name).substr(0, cut);
  if (size_t dash = kept.find(" - "); dash != std::string_view::npos && dash > 0) {
    kept = kept.substr(0, dash);
  }
  out.title = trimTitle(kept);
  if (out.title.empty()) out.title = name;
  return out;
}

NameTitle discTitleFromFileName(std::string_view path) {
  std::string name = NameOf(path);
  NameTitle out;

  re2::StringPiece groups[3];
  if (DiscYearPattern().Match(name, 0, name.size(), RE2::UNANCHORED, groups, 3)) {
    out.year = std::atoi(std::string(groups[2].data(), groups[2].size()).c_str());
    size_t start = static_cast<size_t>(groups[0].data() - name.data());
    name.replace(start, groups[0].size(), 1, ' ');
  }
  RE2::GlobalReplace(&name, DiscNoisePattern(), " ");
  RE2::GlobalReplace(&name, DiscTagPattern(), " ");
  RE2::GlobalReplace(&name, SpaceRunPattern(), " ");
  std::string_view s = TrimRight(TrimLeft(name, " -_.(["), " -_.([");
  if (s.empty()) return titleFromFileName(path);
  out.title = std::string(s);
  return out;
}

}  // namespace sumbra
