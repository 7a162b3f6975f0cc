#include "core/tags/id3_strings.h"

#include <algorithm>
#include <cstring>

#include "core/base/bytes_text.h"
#include "core/base/charset.h"

namespace sumbra::tags {

namespace {

constexpr uint8_t kZeros[2] = {0, 0};

// Decodes the code point at s[i] (advancing i); invalid bytes give U+FFFD and
// advance by one. Sets *bad for invalid input.
uint32_t NextUTF8(std::string_view s, size_t& i, bool* bad = nullptr) {
  auto fail = [&]() -> uint32_t {
    ++i;
    if (bad) *bad = true;
    return 0xFFFD;
  };
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  uint8_t b0 = p[i];
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len;
  uint32_t c;
  uint32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return fail();
  }
  if (i + len > n) return fail();
  for (size_t k = 1; k < len; ++k) {
    if ((p[i + k] & 0xC0) != 0x80) return fail();
    c = (c << 6) | (p[i + k] & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return fail();
  i += len;
  return c;
}

bool ValidUTF8Bytes(std::span<const uint8_t> b) {
  std::string_view s = AsText(b);
  size_t i = 0;
  bool bad = false;
  while (i < s.size() && !bad) NextUTF8(s, i, &bad);
  return !bad;
}

// ID3 text in UTF-16 is used only when well formed: a broken pair gives "".
std::string UTF16Text(std::u16string_view units) {
  return charset::IsWellFormedUTF16(units) ? charset::UTF16ToUTF8(units) : std::string();
}

// Reads whole 16-bit units in the given byte order up to the first zero unit.
std::string DecodeUTF16(std::span<const uint8_t> b, charset::ByteOrder order) {
  std::u16string units = charset::UTF16Units(AsText(b), order);
  units.resize(std::min(units.size(), units.find(u'\0')));
  return UTF16Text(units);
}

void PutUnit(std::vector<uint8_t>& out, char16_t u, bool bigEndian) {
  if (bigEndian) {
    out.push_back(uint8_t(u >> 8));
    out.push_back(uint8_t(u));
  } else {
    out.push_back(uint8_t(u));
    out.push_back(uint8_t(u >> 8));
  }
}

bool IsId3Space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x2006) || (c >= 0x2008 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x205F || c == 0x3000;
}

}  // namespace

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

size_t Id3TermLen(uint8_t enc) {
  return (enc == kEncUTF16 || enc == kEncUTF16BE || enc == kEncUTF16LE) ? 2 : 1;
}
size_t Id3Step(uint8_t enc) { return (enc == kEncLatin1 || enc == kEncUTF8) ? 1 : 2; }
std::span<const uint8_t> Id3Terminator(uint8_t enc) {
  return std::span<const uint8_t>(kZeros, Id3TermLen(enc));
}

std::string Id3FromUTF16(std::span<const uint16_t> units) {
  return UTF16Text(std::u16string(units.begin(), std::find(units.begin(), units.end(), 0)));
}

std::string Id3Latin1String(std::span<const uint8_t> b) {
  auto z = std::find(b.begin(), b.end(), uint8_t{0});
  return charset::DecodeLatin1(AsText(b.first(static_cast<size_t>(z - b.begin()))));
}

std::string Id3Decode(std::span<const uint8_t> b, uint8_t enc) {
  switch (enc) {
    case kEncLatin1:
      return Id3Latin1String(b);
    case kEncUTF16:
      if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE)
        return DecodeUTF16(b.subspan(2), charset::ByteOrder::kLittle);
      if (b.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF)
        return DecodeUTF16(b.subspan(2), charset::ByteOrder::kBig);
      return {};
    case kEncUTF8: {
      if (!ValidUTF8Bytes(b)) return {};
      auto z = std::find(b.begin(), b.end(), uint8_t{0});
      return std::string(AsText(b.first(static_cast<size_t>(z - b.begin()))));
    }
    case kEncUTF16LE:
      return DecodeUTF16(b, charset::ByteOrder::kLittle);
    default:  // 2, and unknown values read as UTF-16 big endian
      return DecodeUTF16(b, charset::ByteOrder::kBig);
  }
}

std::u16string Id3ToUTF16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    uint32_t c = NextUTF8(text, i);
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(char16_t(0xD800 + (c >> 10)));
      out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(char16_t(c));
    }
  }
  return out;
}

std::string Id3UTF16ToText(std::u16string_view units) { return charset::UTF16ToUTF8(units); }

bool Id3IsLatin1(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (NextUTF8(text, i) > 0xFF) return false;
  }
  return true;
}

std::vector<uint8_t> Id3Encode(std::string_view text, uint8_t enc) {
  std::vector<uint8_t> out;
  switch (enc) {
    case kEncLatin1:
      for (char16_t u : Id3ToUTF16(text)) out.push_back(uint8_t(u));
      return out;
    case kEncUTF8: {
      // Invalid bytes are written as U+FFFD, as every other form writes them.
      size_t i = 0;
      std::string s;
      s.reserve(text.size());
      while (i < text.size()) charset::AppendUTF8(s, NextUTF8(text, i));
      out.assign(s.begin(), s.end());
      return out;
    }
    case kEncUTF16:
      out = {0xFF, 0xFE};
      for (char16_t u : Id3ToUTF16(text)) PutUnit(out, u, false);
      return out;
    case kEncUTF16BE:
      for (char16_t u : Id3ToUTF16(text)) PutUnit(out, u, true);
      return out;
    case kEncUTF16LE:
      for (char16_t u : Id3ToUTF16(text)) PutUnit(out, u, false);
      return out;
    default:
      return out;
  }
}

size_t Id3Len16(std::string_view text) {
  size_t n = 0, i = 0;
  while (i < text.size()) n += NextUTF8(text, i) >= 0x10000 ? 2 : 1;
  return n;
}

std::string Id3Substr(std::string_view text, int64_t start, int64_t count) {
  std::u16string u = Id3ToUTF16(text);
  int64_t len = static_cast<int64_t>(u.size());
  start = std::clamp<int64_t>(start, 0, len);
  int64_t end = count < 0 ? len : std::min(len, start + count);
  if (end < start) end = start;
  return Id3UTF16ToText(std::u16string_view(u).substr(start, end - start));
}

Id3Int Id3ToInt(std::string_view text) {
  constexpr int64_t kMax = 2147483647, kMin = -2147483648LL;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    if (!IsId3Space(NextUTF8(text, j))) break;
    i = j;
  }
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    neg = text[i] == '-';
    ++i;
  }
  size_t digits = 0;
  int64_t v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    if (v <= kMax + 1) v = v * 10 + (text[i] - '0');
    ++i;
    ++digits;
  }
  Id3Int r;
  if (neg) v = -v;
  r.value = std::clamp(v, kMin, kMax);
  r.ok = digits > 0 && i == text.size() && v > kMin && v < kMax;
  return r;
}

int64_t Id3LeadingInt(std::string_view text) { return Id3ToInt(text).value; }

std::vector<std::span<const uint8_t>> Id3SplitBytes(std::span<const uint8_t> b,
                                                    std::span<const uint8_t> sep, size_t step,
                                                    size_t max) {
  std::vector<std::span<const uint8_t>> out;
  if (step == 0) step = 1;
  const size_t n = b.size(), k = sep.size();
  size_t start = 0;
  for (;;) {
    if (max > 0 && out.size() + 1 == max) break;
    size_t found = n;
    for (size_t i = start; k > 0 && i + k <= n; i += step) {
      if (std::memcmp(b.data() + i, sep.data(), k) == 0) {
        found = i;
        break;
      }
    }
    if (found == n) break;
    out.push_back(b.subspan(start, found - start));
    start = found + k;
  }
  if (start < n) out.push_back(b.subspan(start));
  return out;
}

}  // namespace sumbra::tags
