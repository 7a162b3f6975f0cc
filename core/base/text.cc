/*
 * Escapes, checks, trims, folds and splits strings held in memory. Routines that need whole code
 * points walk the bytes with ICU's U8_NEXT, which moves the index past a sequence and gives a
 * negative code point for an ill-formed one; they differ in whether they then go back to the byte
 * after its start or carry on where the macro stopped. ToLowerUnicode and EqualFoldUnicode try the
 * ASCII way first and build UTF-16 strings when it does not settle the answer. No state is kept
 * between calls.
 */
#include "core/base/text.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace sumbra {

std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  int32_t i = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      // Going back to the byte after the start gives one escape per byte: a text ending in the cut
      // sequence E2 82 yields \xe2\x82, where the macro alone would have skipped both bytes at
      // once.
      out += fmt::format("\\x{:02x}", p[start]);
      i = start + 1;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c >= 0x80 && !u_isprint(c)) {
      out += c > 0xffff ? fmt::format("\\U{:08x}", c) : fmt::format("\\u{:04x}", c);
    } else {
      out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  out += '"';
  return out;
}

std::string EscapeMarkup(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Going byte by byte cannot split a character: the five escaped ones are ASCII, and every byte
  // of a longer UTF-8 sequence is 0x80 or more.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

bool IsValidUTF8(std::string_view s) {
  int32_t i = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size());
  while (i < n) {
    // The length test must come before the memcpy, which would otherwise read past the end; memcpy
    // also allows any alignment. Eleven ASCII bytes take one step of 8, then three single ones.
    if (p[i] < 0x80) {
      // Texts are mostly ASCII: 8 bytes at a time while no byte has its high bit.
      uint64_t w;
      while (n - i >= 8 && (std::memcpy(&w, p + i, 8), (w & 0x8080808080808080) == 0)) i += 8;
      while (i < n && p[i] < 0x80) ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::string ValidUTF8(std::string_view s) {
  if (IsValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  int32_t i = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // E2 82 at the end of the text becomes two U+FFFD here, one per byte, although CodePointCount
    // counts it as one.
    if (c < 0) {
      out += "\xEF\xBF\xBD";
      i = start + 1;
    } else {
      out.append(s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  return out;
}

size_t CodePointCount(std::string_view s) {
  size_t count = 0;
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    ++count;
  }
  return count;
}

size_t CodePointPrefix(std::string_view s, size_t n) {
  int32_t i = 0;
  const auto len = static_cast<int32_t>(s.size());
  // An n beyond the text's count stops at the end and gives the full length. For "éa", n = 1 gives
  // 2, since "é" takes two bytes.
  for (size_t count = 0; count < n && i < len; ++count) {
    UChar32 c;
    U8_NEXT(s.data(), i, len, c);
  }
  return static_cast<size_t>(i);
}

std::string ToLowerUnicode(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return ToLowerASCII(s);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto is_space = [](UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); };
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size());
  int32_t start = 0;
  while (start < n) {
    int32_t i = start;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (!is_space(c)) break;
    start = i;
  }
  int32_t end = n;
  while (end > start) {
    int32_t i = end;
    UChar32 c;
    // The already trimmed start bounds the backward step, so the two scans cannot cross; text that
    // is all white space leaves end == start and gives an empty view.
    U8_PREV(p, start, i, c);
    if (!is_space(c)) break;
    end = i;
  }
  // The result points into the caller's bytes, which must outlive it.
  return s.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool EqualFoldUnicode(std::string_view a, std::string_view b) {
  if (EqualFoldASCII(a, b)) return true;
  // The ASCII comparison above has already given the answer for text that is not UTF-8.
  if (!IsValidUTF8(a) || !IsValidUTF8(b)) return false;
  auto ua = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), int32_t(a.size())));
  auto ub = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), int32_t(b.size())));
  return ua.caseCompare(ub, U_FOLD_CASE_DEFAULT) == 0;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would be found at start each time without moving it, and the loop below
  // would not end.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      // The rest is added even when empty, so there is at least one piece: "a,,b" gives "a", ""
      // and "b", and an empty s gives one empty string.
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

}  // namespace sumbra
