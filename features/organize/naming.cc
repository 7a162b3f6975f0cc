/*
 * Turns messy media file names into clean ones and lists the reasons a name looks messy, working
 * on text alone. Proposals start in proposeName: a film's name is parsed from its file name, a
 * song's is built from its tags or, when the title is of no use, from its file name, and both
 * routes end in sanitizeFileName. messyReasons checks a name against several of the patterns the
 * cleaning uses. These patterns are function-local statics, compiled on first use and shared
 * afterwards. The order of steps matters in the cleaners: some patterns need the dots still in
 * place, others need the underscores gone.
 */
#include "features/organize/naming.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "core/base/path.h"
#include "core/base/text.h"
#include "features/library/library.h"

namespace sumbra {
namespace {

// The RE2 defaults are what the patterns are written for: leftmost-first
// matching, ASCII \b, \d and \s; \pL is any Unicode letter.
const RE2& EncodedPattern() {
  static const RE2 re("%[0-9A-Fa-f]{2}");
  return re;
}
const RE2& SitePattern() {
  static const RE2 re(
      "(?i)\\bwww\\.|[\\[(][^\\])]*\\.(?:com|net|org|ru|to|info|io|me|cc|ws|tv|xyz|link)[\\])]|"
      "\\b[a-z0-9-]+\\.(?:com|net|org)\\b");
  return re;
}
// The leading word is optional, so a bare "07" is generic too; four digits are not, which keeps a
// title such as "1999".
const RE2& GenericNamePattern() {
  static const RE2 re(
      "(?i)^(?:track|piste|audio ?track|titre|untitled|sans titre|unknown|inconnu|plage)?"
      "[ _.-]*\\d{1,3}$");
  return re;
}
const RE2& AudioTagPattern() {
  static const RE2 re(
      "(?i)[\\[(]?\\b(?:\\d{2,3} ?kbps|vbr|cbr|flac|mp3|aac|m4a|16 ?bit|24 ?bit|"
      "\\d{2}(?:[.,]\\d)? ?khz|cd ?rip|vinyl ?rip|lossless|hi-?res)\\b[\\])]?");
  return re;
}
// Round brackets are left out on purpose of the match, so the year in "Film (1999)" survives this
// pattern.
const RE2& BracketGroupPattern() {
  static const RE2 re("\\s*[\\[{][^\\]}]*[\\]}]");
  return re;
}
const RE2& EmptyBracketsPattern() {
  static const RE2 re("\\(\\s*\\)|\\[\\s*\\]|\\{\\s*\\}");
  return re;
}
const RE2& SpaceRunPattern() {
  static const RE2 re("\\s{2,}");
  return re;
}
const RE2& DashRunPattern() {
  static const RE2 re("(?:\\s*-\\s*){2,}");
  return re;
}
const RE2& DottedLettersPattern() {
  static const RE2 re("\\pL\\.\\pL");
  return re;
}
const RE2& GlueHyphenPattern() {
  static const RE2 re("([^\\s-])-([^\\s-])");
  return re;
}

// The set is compared byte by byte, so it must hold ASCII only. The result is a view into `s` and
// must not outlive it.
std::string_view TrimSet(std::string_view s, std::string_view set) {
  size_t a = s.find_first_not_of(set);
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(set);
  return s.substr(a, b - a + 1);
}

std::string_view TrimRightSet(std::string_view s, std::string_view set) {
  size_t b = s.find_last_not_of(set);
  return b == std::string_view::npos ? std::string_view() : s.substr(0, b + 1);
}

// `with` may use \1 and \2 for the pattern's groups, as the glued hyphen replacement does.
std::string Replaced(std::string text, const RE2& re, std::string_view with) {
  RE2::GlobalReplace(&text, re, re2::StringPiece(with.data(), with.size()));
  return text;
}

// Every "." and "_" read as a space.
std::string DotsAsSpaces(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '.' || c == '_') c = ' ';
  }
  return out;
}

// Inserted text is not searched again, and `from` must not be empty, or the search would never
// advance.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t at; (at = s.find(from, start)) != std::string_view::npos; start = at + from.size()) {
    out.append(s.substr(start, at - start)).append(to);
  }
  out.append(s.substr(start));
  return out;
}

icu::UnicodeString Unicode(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string Utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool Matches(std::string_view s, const RE2& re) {
  return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re);
}

}  // namespace

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string sanitizeFileName(std::string_view text) {
  // The replacements in one pass, the earlier entry winning at a position.
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Must come before the switch, which would turn the colon into a bare "-": "Best: Night" gives
    // "Best - Night", while "a:b" gives "a-b". The space is consumed with the colon.
    if (c == ':' && i + 1 < text.size() && text[i + 1] == ' ') {
      s += " - ";
      ++i;
      continue;
    }
    switch (c) {
      case ':':
      case '/':
      case '\\':
      case '|':
        s += '-';
        break;
      case '"':
        s += '\'';
        break;
      case '*':
      case '?':
      case '<':
      case '>':
        break;
      default:
        s += c;
    }
  }
  // Control characters, C0 and C1; bytes that are no UTF-8 pass as they are.
  std::string kept;
  kept.reserve(s.size());
  for (int32_t i = 0, n = static_cast<int32_t>(s.size()); i < n;) {
    int32_t start = i;
    UChar32 cp;
    U8_NEXT(s.data(), i, n, cp);
    // Decoding is needed because a C1 control takes two bytes in UTF-8. A malformed sequence gives
    // a negative `cp` and is therefore kept.
    if (cp >= 0 && (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F))) continue;
    kept.append(s, static_cast<size_t>(start), static_cast<size_t>(i - start));
  }
  // Runs after the removals above, since dropping a character between two spaces leaves a double
  // space behind.
  kept = Replaced(std::move(kept), SpaceRunPattern(), " ");
  std::string out(TrimSet(kept, " ."));
  while (out.size() > kMaxFileNameBytes) {
    // Each pass drops one whole character: `end` steps back over continuation bytes (10xxxxxx) to
    // the lead byte. Trimming again keeps the cut from ending in a space or dot, so the result can
    // be shorter than the limit.
    size_t end = out.size() - 1;
    while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
    out.resize(end);
    out.resize(TrimRightSet(out, " .").size());
  }
  return out;
}

// Brackets go first because an empty pair can separate dashes: "Song () -- - Name" becomes "Song -
// Name" only once the pair is a space and the dashes form one run.
std::string tidySeparators(std::string_view text) {
  std::string s = Replaced(std::string(text), EmptyBracketsPattern(), " ");
  s = Replaced(std::move(s), DashRunPattern(), " - ");
  s = Replaced(std::move(s), SpaceRunPattern(), " ");
  return std::string(TrimSet(s, " -_."));
}

std::string tidyTitle(std::string_view text) {
  std::string s = tidySeparators(text);
  return isShouting(s) ? titleCase(s) : s;
}

// Letters without case count as letters but not as capitals, so one of them is enough to make this
// false. Digits and malformed bytes are ignored.
bool isShouting(std::string_view text) {
  int letters = 0;
  int upper = 0;
  for (int32_t i = 0, n = static_cast<int32_t>(text.size()); i < n;) {
    UChar32 cp;
    U8_NEXT(text.data(), i, n, cp);
    if (cp < 0 || !u_isalpha(cp)) continue;
    ++letters;
    if (u_isupper(cp)) ++upper;
  }
  return letters > 7 && upper == letters;
}

// Lowering uses the root locale, so the result does not depend on the machine's language. Only
// white space starts a word: "(LIVE)" becomes "(live)", as the bracket takes the word's first
// place.
std::string titleCase(std::string_view text) {
  icu::UnicodeString lower = Unicode(text);
  lower.toLower(icu::Locale::getRoot());
  icu::UnicodeString out;
  bool word_start = true;
  bool pending_space = false;
  for (int32_t i = 0; i < lower.length();) {
    UChar32 cp = lower.char32At(i);
    i += U16_LENGTH(cp);
    if (u_isUWhiteSpace(cp)) {
      word_start = true;
      // The space is written only when another word follows, which drops leading and trailing
      // white space.
      pending_space = !out.isEmpty();
      continue;
    }
    if (pending_space) out.append(UChar32(' '));
    pending_space = false;
    out.append(word_start ? u_toupper(cp) : cp);
    word_start = false;
  }
  return Utf8(out);
}

std::optional<std::pair<size_t, size_t>> lastYear(std::string_view text) {
  std::optional<std::pair<size_t, size_t>> found;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  size_t pos = 0;
  while (pos <= text.size() &&
         YearPattern().Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - text.data());
    size_t end = start + m.size();
    if (start > 0 && IsTitleSeparator(text[start - 1]) &&
        (end == text.size() || IsTitleSeparator(text[end]))) {
      found = {start, end};
    }
    // Searching resumes at the end of the match; an empty match steps one further so that the loop
    // ends.
    pos = end > start ? end : end + 1;
  }
  return found;
}

std::string cutUnclosed(std::string_view text) {
  std::string s(text);
  for (auto [open, close] : {std::pair{'[', ']'}, std::pair{'(', ')'}}) {
    size_t at = s.rfind(open);
    if (at != std::string::npos && s.find(close, at + 1) == std::string::npos) s.resize(at);
  }
  return s;
}

NameTitle videoNameFromFile(std::string_view path) {
  std::string name(PathStem(path));
  int dotted = 0;
  {
    // Counts letter-dot-letter spots. Three or more mark a dotted name even when it also holds a
    // space; each match consumes both letters, so "a.b.c" counts once.
    re2::StringPiece input(name);
    while (RE2::FindAndConsume(&input, DottedLettersPattern())) ++dotted;
  }
  if (name.find(' ') == std::string::npos || dotted >= 3) {
    // Double dots are replaced before single ones, otherwise the break in "Harbour..Part" would be
    // lost as two plain spaces.
    name = DotsAsSpaces(ReplaceAll(name, "..", " - "));
  }
  std::string text = Replaced(name, BracketGroupPattern(), "");
  // The brackets may have held the only year: then they stay.
  if (!lastYear(text) && lastYear(name)) text = name;
  NameTitle out;
  size_t cut = text.size();
  if (auto year = lastYear(text)) {
    out.year = std::stoi(text.substr(year->first, year->second - year->first));
    // Drops the separator before the year as well; lastYear never reports a year at position 0, so
    // this cannot wrap below zero.
    cut = year->first - 1;
  }
  re2::StringPiece m;
  if (ReleaseTagPattern().Match(text, 0, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - text.data());
    // A tag can only shorten the title further, and one at the very start is ignored because it
    // would leave no title.
    if (start > 0 && start < cut) cut = start;
  }
  out.title = std::string(TrimSet(cutUnclosed(text.substr(0, cut)), " -_.(["));
  return out;
}

// Sites are removed while their dots are still there. Underscores must be spaces before the audio
// tags are sought, because \b sees no boundary between "_" and "3" in "_320kbps".
std::string cleanAudioName(std::string_view name) {
  std::string s = Replaced(std::string(name), SitePattern(), " ");
  if (s.find('_') != std::string::npos || s.find(' ') == std::string::npos) {
    // Hyphens are spaced out only when no " - " exists yet: "artist-song" becomes "artist - song",
    // and "01_-_ARTIST" becomes "01_ - _ARTIST", whose extra spaces tidyTitle collapses.
    if (s.find(" - ") == std::string::npos)
      s = Replaced(std::move(s), GlueHyphenPattern(), "\\1 - \\2");
    for (char& c : s) {
      if (c == '_') c = ' ';
    }
    if (s.find(' ') == std::string::npos) s = DotsAsSpaces(s);
  }
  s = tidyTitle(Replaced(std::move(s), AudioTagPattern(), " "));
  // tidyTitle has dealt with all capitals; this handles all lower case, and mixed case is left as
  // written.
  return ToLowerUnicode(s) == s ? titleCase(s) : s;
}

std::string proposeName(int discs, const Track& track) {
  std::string_view current = PathStem(track.path);
  if (track.mediaType == "video") {
    NameTitle v = videoNameFromFile(track.path);
    // The file name comes first; the stored title and year only fill what it lacks, so "Film.mkv"
    // with the year 2004 gives "Film (2004)".
    if (v.title.empty()) v.title = track.title;
    if (v.year == 0) v.year = track.year;
    std::string name = tidyTitle(v.title);
    if (v.year > 0) name += fmt::format(" ({})", v.year);
    return sanitizeFileName(name);
  }
  std::string_view title = TrimSpace(track.title);
  // A title that merely repeats the file name, or is generic like "Track 1", adds nothing, so the
  // name itself is cleaned up.
  if (title.empty() || title == current || Matches(title, GenericNamePattern())) {
    return sanitizeFileName(cleanAudioName(current));
  }
  std::string name;
  if (track.trackNumber > 0) {
    if (discs > 1 && track.discNumber > 0) name += fmt::format("{}-", track.discNumber);
    name += fmt::format("{:02d} - ", track.trackNumber);
  }
  // The artist is added when it differs from the album artist, ignoring case, or when there is no
  // track number: "03 - A - Song" on a compilation, "A - Song" without a number.
  if (!track.artist.empty() &&
      ((!track.albumArtist.empty() && !EqualFoldUnicode(track.albumArtist, track.artist)) ||
       track.trackNumber <= 0)) {
    name += track.artist + " - ";
  }
  name += title;
  return sanitizeFileName(name);
}

std::vector<msg::Msg> messyReasons(std::string_view name, const Track& track) {
  bool video = track.mediaType == "video";
  std::vector<msg::Msg> out;
  if (Matches(name, EncodedPattern()))
    out.push_back(msg::Make("rename.reason.encoded", "caractères codés (%%20…)"));
  bool spaceless = name.find(' ') == std::string_view::npos;
  // Dots count only in a name without spaces and longer than 12 bytes, so "My.Song" passes. A
  // shorter name with an underscore falls to the next branch, which gives at most one of the two
  // reasons.
  if (spaceless && name.find_first_of("._") != std::string_view::npos && name.size() > 12) {
    out.push_back(
        msg::Make("rename.reason.dotsUnderscores", "points ou soulignés à la place des espaces"));
  } else if (name.find('_') != std::string_view::npos) {
    out.push_back(msg::Make("rename.reason.underscores", "soulignés à la place des espaces"));
  }
  if (Matches(name, SitePattern()))
    out.push_back(msg::Make("rename.reason.site", "adresse de site"));
  // The tag patterns are tried on this copy so that underscores do not hide word boundaries; the
  // site pattern above needs the raw name with its dots.
  std::string spaced = DotsAsSpaces(name);
  if (!video && Matches(spaced, AudioTagPattern()))
    out.push_back(msg::Make("rename.reason.audioTags", "mentions techniques (débit, format…)"));
  // Reported only when the tags offer something better, that is a title that is neither empty nor
  // generic.
  if (!video && Matches(TrimSpace(name), GenericNamePattern()) && !track.title.empty() &&
      !Matches(track.title, GenericNamePattern())) {
    out.push_back(msg::Make("rename.reason.generic", "nom générique alors que le titre est connu"));
  }
  if (video && Matches(spaced, ReleaseTagPattern())) {
    out.push_back(msg::Make("rename.reason.videoTags",
                            "mentions techniques (1080p, x264, langues, groupe…)"));
  }
  if (isShouting(name)) out.push_back(msg::Make("rename.reason.upper", "tout en majuscules"));
  std::string_view trimmed = TrimSpace(name);
  if (name.find("  ") != std::string_view::npos || trimmed.size() != name.size() ||
      (!name.empty() && name.front() == '-')) {
    out.push_back(msg::Make("rename.reason.spaces", "espaces ou tirets en trop"));
  }
  return out;
}

}  // namespace sumbra
