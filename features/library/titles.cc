#include "features/library/titles.h"

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>

#include "core/base/path.h"
#include "core/base/text.h"
#include "features/library/collate.h"

namespace sumbra {
namespace {

// Words after which a title keeps its final dot.
constexpr std::array<std::string_view, 20> kTitleAbbreviations = {
    "jr", "sr", "dr", "mr",  "mrs", "ms", "st",   "mt",  "ft",   "vol",
    "pt", "no", "co", "inc", "ltd", "vs", "bros", "mme", "mlle", "cie"};

}  // namespace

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

bool IsTitleSeparator(char c) { return kTitleSeparators.find(c) != std::string_view::npos; }

namespace {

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

const RE2& BracketPattern() {
  static const RE2 re("\\(([^)]*)\\)|\\[([^\\]]*)\\]");
  return re;
}
const RE2& AkaPattern() {
  static const RE2 re("(?i)\\s+aka\\s+");
  return re;
}
const RE2& EditionPattern() {
  static const RE2 re(
      "(?i)\\b(extended|collector'?s|director'?s|theatrical|unrated|remastered|uncut)\\b"
      "( (edition|cut|version))?|\\b(3d|sbs|half|hd|imax)\\b");
  return re;
}

// The last element of the path without its extension; a name without any
// space has its dots and underscores read as spaces.
std::string NameOf(std::string_view path) {
  std::string name(PathStem(path, kAnySlash));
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
    if (start > 0 && IsTitleSeparator(name[start - 1]) &&
        (end == name.size() || IsTitleSeparator(name[end]))) {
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

namespace {

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The words of a text, split at white space.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsBlank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string JoinFields(std::string_view s) {
  std::string out;
  for (std::string_view w : Fields(s)) {
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  }
  return out;
}

bool HasLetter(std::string_view s) {
  int32_t i = 0;
  const auto len = static_cast<int32_t>(s.size());
  while (i < len) {
    UChar32 c;
    U8_NEXT(s.data(), i, len, c);
    if (c >= 0 && (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0) return true;
  }
  return false;
}

std::vector<std::string_view> SplitAt(std::string_view s, const RE2& re) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  size_t from = 0;
  re2::StringPiece m;
  while (from <= s.size() && re.Match(s, from, s.size(), RE2::UNANCHORED, &m, 1)) {
    auto start = static_cast<size_t>(m.data() - s.data());
    out.push_back(s.substr(pos, start - pos));
    pos = start + m.size();
    from = m.empty() ? pos + 1 : pos;
  }
  out.push_back(s.substr(pos));
  return out;
}

// Every bracket group replaced by one blank.
std::string WithoutBrackets(std::string_view s) {
  std::string out(s);
  RE2::GlobalReplace(&out, BracketPattern(), " ");
  return out;
}

std::string_view TrimSet(std::string_view s, std::string_view set) {
  return TrimRight(TrimLeft(s, set), set);
}

class Variants {
 public:
  void Add(std::string_view text) {
    std::string s(text);
    RE2::GlobalReplace(&s, EditionPattern(), " ");
    s = JoinFields(s);
    if (s.ends_with(" 1")) s.resize(s.size() - 2);
    std::string v(TrimSet(s, " -.,:[("));
    if (CodePointCount(v) < 2) return;
    for (const std::string& earlier : list) {
      if (EqualFoldUnicode(earlier, v)) return;
    }
    list.push_back(std::move(v));
  }
  std::vector<std::string> list;
};

}  // namespace

std::string normalizeTitle(std::string_view s) {
  std::string folded = fold(s);
  std::string out;
  bool gap = false;
  int32_t i = 0;
  const auto len = static_cast<int32_t>(folded.size());
  while (i < len) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(folded.data(), i, len, c);
    bool keep = c >= 0 &&
                ((U_GET_GC_MASK(c) & U_GC_L_MASK) != 0 || u_charType(c) == U_DECIMAL_DIGIT_NUMBER);
    if (!keep) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    out.append(folded, static_cast<size_t>(start), static_cast<size_t>(i - start));
  }
  return out;
}

bool sameTitle(std::string_view a, std::string_view b, bool loose) {
  std::string na = normalizeTitle(a);
  std::string nb = normalizeTitle(b);
  if (na.empty() || nb.empty()) return false;
  if (na == nb) return true;
  if (!loose) return false;
  const std::string& shorter = nb.size() < na.size() ? nb : na;
  const std::string& longer = nb.size() < na.size() ? na : nb;
  if (shorter.find(' ') == std::string::npos) return false;
  return longer.starts_with(shorter + " ") || longer.ends_with(" " + shorter);
}

std::vector<std::string> titleVariants(std::string_view title) {
  Variants v;
  std::string first = WithoutBrackets(title);
  if (size_t open = first.find_first_of("(["); open != std::string::npos && open > 0) {
    first.resize(open);
  }
  v.Add(first);

  re2::StringPiece groups[3];
  size_t from = 0;
  while (from < title.size() &&
         BracketPattern().Match(title, from, title.size(), RE2::UNANCHORED, groups, 3)) {
    std::string_view inner = groups[1].data() != nullptr ? groups[1] : groups[2];
    for (std::string_view part : SplitAt(inner, AkaPattern())) v.Add(part);
    from = static_cast<size_t>(groups[0].data() - title.data()) + groups[0].size();
  }

  std::vector<std::string> parts = Split(first, "-");
  if (parts.size() > 1) {
    bool words = true;
    for (const std::string& p : parts) words = words && Fields(p).size() >= 2;
    if (words) {
      for (const std::string& p : parts) v.Add(p);
    }
  }
  v.Add(title);
  return std::move(v.list);
}

std::vector<std::string> alternateTitles(std::string_view path) {
  std::string_view name = PathStem(path, kAnySlash);
  std::vector<std::string> out;
  std::vector<std::string> parts = Split(name, " - ");
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    re2::StringPiece m;
    if (ReleaseTagPattern().Match(part, 0, part.size(), RE2::UNANCHORED, &m, 1)) {
      part = part.substr(0, static_cast<size_t>(m.data() - part.data()));
    }
    std::string t(TrimSpace(WithoutBrackets(part)));
    if (HasLetter(t) && CodePointCount(t) > 1) out.push_back(std::move(t));
  }
  return out;
}

bool releasedAround(std::span<const Json> claims, int year) {
  for (const Json& c : claims) {
    if (!c.is_object()) continue;
    auto it = c.find("time");
    if (it == c.end() || !it->is_string()) continue;
    std::string_view t = it->get_ref<const std::string&>();
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.size() < 4) continue;
    int n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + 4, n);
    if (ec != std::errc() || end != t.data() + 4) continue;
    if (n >= year - 1 && n <= year + 1) return true;
  }
  return false;
}

bool articleIsFilm(std::string_view article, std::string_view title, int year) {
  std::string_view name = article;
  std::string_view qualifier;
  if (size_t open = article.find(" ("); open != std::string_view::npos) {
    name = article.substr(0, open);
    qualifier = article.substr(open + 2);
  }
  // An article without a qualifier may name the film of any year.
  if (!qualifier.empty()) {
    if (qualifier.find("film") == std::string_view::npos) return false;
    if (year > 0 && qualifier.find_first_of("0123456789") != std::string_view::npos &&
        qualifier.find(std::to_string(year)) == std::string_view::npos) {
      return false;
    }
  }
  return sameTitle(name, title, false);
}

FileTitle fileTitle(std::string_view path, std::string_view artist) {
  // Names may come from Windows paths, whose elements a backslash separates too.
  std::string name(PathStem(path, kAnySlash));
  std::replace(name.begin(), name.end(), '_', ' ');

  // A disc-track pair first, else a lone number; either must be followed by
  // a separator, so "2024 Song" and "01.flac" carry no number.
  static const RE2 numbered(R"(^\s*(?:(\d{1,2})[-.](\d{1,3})|(\d{1,3}))(?:\s*[-._)]\s*|\s+)(.*)$)");
  FileTitle out;
  std::string disc, pair_track, lone, rest;
  if (RE2::FullMatch(name, numbered, &disc, &pair_track, &lone, &rest)) {
    if (!disc.empty()) {
      out.disc = std::stoi(disc);
      out.track = std::stoi(pair_track);
    } else {
      int n = std::stoi(lone);
      // "101 Song": the first track of disc 1.
      out.disc = n >= 100 ? n / 100 : 0;
      out.track = n >= 100 ? n % 100 : n;
    }
  } else {
    rest = name;
  }

  std::string_view title = rest;
  if (!artist.empty() && title.size() >= artist.size() &&
      foldCase(title.substr(0, artist.size())) == foldCase(artist)) {
    title.remove_prefix(artist.size());
    for (;;) {
      if (!title.empty() &&
          std::string_view(" -_.").find(title.front()) != std::string_view::npos) {
        title.remove_prefix(1);
      } else if (title.starts_with("\u2013")) {
        title.remove_prefix(std::string_view("\u2013").size());
      } else {
        break;
      }
    }
  }
  out.title = std::string(TrimSpace(title));
  return out;
}

}  // namespace sumbra
