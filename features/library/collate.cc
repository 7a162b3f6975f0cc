#include "features/library/collate.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <mutex>

#include "core/base/text.h"
#include "core/sqlite/sqlite.h"

namespace sumbra {
namespace {

// One character of ToLowerASCII, for the comparisons below that lower as
// they go rather than build a string for every name they meet.
char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool AllASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

const icu::Normalizer2& NFD() {
  static const icu::Normalizer2* nfd = [] {
    UErrorCode ec = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(ec);
    if (U_FAILURE(ec) || n == nullptr) std::abort();  // ICU data missing: nothing can compare names
    return n;
  }();
  return *nfd;
}

}  // namespace

std::string fold(std::string_view s) {
  if (AllASCII(s)) return ToLowerASCII(s);
  // Ill-formed bytes become U+FFFD on the way in.
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  UErrorCode ec = U_ZERO_ERROR;
  icu::UnicodeString d = NFD().normalize(u, ec);
  if (U_FAILURE(ec)) d = u;
  std::string out;
  out.reserve(s.size());
  for (int32_t i = 0; i < d.length();) {
    UChar32 c = d.char32At(i);
    i += U16_LENGTH(c);
    if (u_charType(c) == U_NON_SPACING_MARK) continue;
    c = u_tolower(c);
    char buf[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int CompareUnicase(std::string_view a, std::string_view b) {
  // The collation runs for every comparison of every sort and indexed
  // lookup; names are mostly ASCII, compared here without building anything.
  // Folding maps an ASCII character to exactly one ASCII character and never
  // moves, merges or drops it (it is a starter, decoded alone even among
  // ill-formed bytes), so the folded forms of a and b agree as far as their
  // ASCII prefixes agree once lowered. The comparison therefore goes byte by
  // byte while both sides are ASCII and folds only what follows.
  //
  // Equal texts fold alike: grouping compares each row with the one before,
  // most often the same name, which needs no folding at all. And a text cut
  // just before an ASCII character (a starter, which no mark before it can
  // join or pass, and never part of an ill-formed sequence) folds as its two
  // pieces do: the beginning that both texts share is skipped up to the
  // last such place, so that names alike but for their ends ("Élodie 7",
  // "Élodie 14") compare their ends only.
  if (a == b) return 0;
  size_t n = std::min(a.size(), b.size());
  size_t same = 0;
  while (same < n && a[same] == b[same]) ++same;
  auto cuttable = [](std::string_view s, size_t at) {
    return at == s.size() || static_cast<unsigned char>(s[at]) < 0x80;
  };
  while (same > 0 && !(cuttable(a, same) && cuttable(b, same))) --same;
  a.remove_prefix(same);
  b.remove_prefix(same);
  n -= same;
  size_t i = 0;
  for (; i < n; ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 0x80 || y >= 0x80) break;
    x = static_cast<unsigned char>(LowerASCII(static_cast<char>(x)));
    y = static_cast<unsigned char>(LowerASCII(static_cast<char>(y)));
    if (x != y) return x < y ? -1 : 1;
  }
  std::string_view ra = a.substr(i), rb = b.substr(i);
  if (ra.empty() && rb.empty()) return 0;
  if (ra.empty() || rb.empty()) {
    // A rest that starts with an ASCII character folds to something; one that
    // starts otherwise may fold to nothing (marks alone) and is folded.
    std::string_view rest = ra.empty() ? rb : ra;
    if (static_cast<unsigned char>(rest[0]) < 0x80) return ra.empty() ? -1 : 1;
  }
  int c = fold(ra).compare(fold(rb));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

namespace {

// Appends the case-folded form of s to out.
void appendFolded(std::string_view s, std::string& out) {
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    if (b[i] < 0x80) {
      out += LowerASCII(static_cast<char>(b[i++]));
      continue;
    }
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(b, i, n, c);
    if (c < 0) {
      out.append(s.substr(size_t(start), size_t(i - start)));
      continue;
    }
    c = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    char buf[U8_MAX_LENGTH];
    int32_t k = 0;
    U8_APPEND_UNSAFE(buf, k, c);
    out.append(buf, static_cast<size_t>(k));
  }
}

// The length of the UTF-8 sequence at t[i] (1 for a byte that starts none).
size_t sequenceLength(std::string_view t, size_t i) {
  const auto c = static_cast<unsigned char>(t[i]);
  size_t n = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  size_t k = 1;
  while (k < n && i + k < t.size() && (static_cast<unsigned char>(t[i + k]) & 0xC0) == 0x80) ++k;
  return k;
}

// LIKE on folded texts: "%" any run, "_" one character. The last "%" is
// gone back to on a mismatch, which is enough since a later "%" can take
// whatever an earlier one would have.
bool likeMatch(std::string_view p, std::string_view t) {
  size_t pi = 0, ti = 0;
  size_t starP = std::string_view::npos, starT = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '%') {
      starP = ++pi;
      starT = ti;
    } else if (pi < p.size() && p[pi] == '_') {
      ++pi;
      ti += sequenceLength(t, ti);
    } else if (pi < p.size() && p[pi] == t[ti]) {
      ++pi;
      ++ti;
    } else if (starP != std::string_view::npos) {
      pi = starP;
      starT += sequenceLength(t, starT);
      ti = starT;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '%') ++pi;
  return pi == p.size();
}

// Whether the folded, all-ASCII `needle` occurs in the all-ASCII `text`
// once lowered: the text's folded form, read without being made.
bool containsLowered(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return false;
  for (size_t i = 0, last = text.size() - needle.size(); i <= last; ++i) {
    size_t k = 0;
    while (k < needle.size() && LowerASCII(text[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

sqlite::TextMatcher makeLikeMatcher(std::string_view pattern) { return likeAnyCase(pattern); }

}  // namespace

std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendFolded(s, out);
  return out;
}

std::function<bool(std::string_view)> likeAnyCase(std::string_view pattern) {
  std::string p = foldCase(pattern);
  // The search's own pattern, "%text%" without other wildcards, is a plain
  // search for the text.
  if (p.size() >= 2 && p.front() == '%' && p.back() == '%' &&
      p.find_first_of("%_", 1) == p.size() - 1) {
    std::string inner = p.substr(1, p.size() - 2);
    const bool asciiInner = AllASCII(inner);
    return [inner = std::move(inner), asciiInner](std::string_view text) {
      // Most names are ASCII, and so is their folded form: a needle with
      // other letters is never in them.
      if (AllASCII(text)) return asciiInner && containsLowered(text, inner);
      thread_local std::string folded;
      folded.clear();
      appendFolded(text, folded);
      return folded.find(inner) != std::string::npos;
    };
  }
  return [p = std::move(p)](std::string_view text) {
    thread_local std::string folded;
    folded.clear();
    appendFolded(text, folded);
    return likeMatch(p, folded);
  };
}

void RegisterUnicase() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite::RegisterCollation("UNICASE", CompareUnicase);
    sqlite::RegisterMatchFunction("UNILIKE", makeLikeMatcher);
  });
}

}  // namespace sumbra
