/*
 * Folds text to a key without case or accents and orders strings by that key, an order SQLite
 * receives as the UNICASE collation. Folding and comparing each have a shortcut for pure ASCII,
 * which has to give the same result as the ICU path, because one sort can mix both kinds of pairs.
 */
#include "core/collate.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdlib>
#include <mutex>

#include "core/sqlite/sqlite.h"

namespace sumbra {
namespace {

bool AllASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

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

// Decomposition comes first, so that an accent stands apart and can be dropped: É becomes E plus
// U+0301, the mark is skipped and E is lowered to e.
std::string fold(std::string_view s) {
  if (AllASCII(s)) {
    std::string out(s);
    for (char& c : out) c = LowerASCII(c);
    return out;
  }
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
    // A code point above U+FFFF takes two UTF-16 units, so the step is 1 or 2.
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
  if (AllASCII(a) && AllASCII(b)) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      auto x = static_cast<unsigned char>(LowerASCII(a[i]));
      auto y = static_cast<unsigned char>(LowerASCII(b[i]));
      if (x != y) return x < y ? -1 : 1;
    }
    // After an equal prefix the shorter string sorts first, as in the compare below.
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
  }
  // An ASCII side is folded here too: Zoé against zoey compares zoe with zoey and gives -1.
  int c = fold(a).compare(fold(b));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void RegisterUnicase() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite::RegisterCollation("UNICASE", CompareUnicase); });
}

}  // namespace sumbra
