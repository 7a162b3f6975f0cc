#include "core/cue/text.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/base/text.h"

namespace sumbra::cue {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Every byte sequence a legacy decoder cannot map becomes one U+FFFD, whatever
// the converter's own substitute would be (some use U+001A, which the scoring
// below would not see).
void ToUReplace(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
  *err = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, reinterpret_cast<const UChar*>(&kReplacement), 1, 0, err);
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// The bytes decoded by one ICU converter; nothing when the converter is
// missing or fails.
std::optional<std::u16string> Decode(const char* charset, std::string_view bytes) {
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> cnv(ucnv_open(charset, &err));
  if (U_FAILURE(err) || !cnv) return std::nullopt;
  ucnv_setToUCallBack(cnv.get(), ToUReplace, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return std::nullopt;
  // A byte gives at most one unit here (two only for four-byte sequences).
  std::u16string out(bytes.size() * 2 + 16, u'\0');
  int32_t n = ucnv_toUChars(cnv.get(), reinterpret_cast<UChar*>(out.data()),
                            static_cast<int32_t>(out.size()), bytes.data(),
                            static_cast<int32_t>(bytes.size()), &err);
  if (U_FAILURE(err) || n < 0 || static_cast<size_t>(n) > out.size()) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  return out;
}

// Two-byte GBK sequences outside the GB2312 rows (lead or trail byte below
// 0xA1). Chinese text rarely needs them, while every kana and most kanji of a
// Shift JIS text land there when read as GBK: without this count such a text
// reads as GBK without a single replacement character.
int RareGBKPairs(std::string_view bytes) {
  int n = 0;
  for (size_t i = 0; i < bytes.size();) {
    auto lead = static_cast<uint8_t>(bytes[i]);
    if (lead < 0x81 || lead == 0xFF || i + 1 == bytes.size()) {
      ++i;
      continue;
    }
    auto trail = static_cast<uint8_t>(bytes[i + 1]);
    if (trail < 0x40 || trail == 0x7F || trail == 0xFF) {
      ++i;
      continue;
    }
    if (lead < 0xA1 || trail < 0xA1) ++n;
    i += 2;
  }
  return n;
}

enum class Charset { kWindows1252, kGBK, kShiftJIS };

// Lower is likelier: 10 per replacement character, 1 per Latin-1 character
// that follows another one (a run of them is what a double-byte text looks
// like through a single-byte code page), 2 for leaving Windows-1252. The
// two double-byte code pages read each other's text without error, so each
// also counts what the other's text looks like through it: a half-width
// katakana after another in Shift JIS (GB2312 bytes), a rare GBK pair in GBK
// (Shift JIS bytes).
int Score(std::u16string_view text, Charset charset, std::string_view bytes) {
  int score = charset == Charset::kWindows1252 ? 0 : 2;
  bool prev_latin = false;
  bool prev_halfwidth = false;
  for (char16_t u : text) {
    if (u == kReplacement) score += 10;
    bool latin = u >= 0x80 && u <= 0xFF;
    if (latin && prev_latin) score += 1;
    prev_latin = latin;
    bool halfwidth = u >= 0xFF61 && u <= 0xFF9F;
    if (charset == Charset::kShiftJIS && halfwidth && prev_halfwidth) score += 1;
    prev_halfwidth = halfwidth;
  }
  if (charset == Charset::kGBK) score += RareGBKPairs(bytes);
  return score;
}

// Kana in Shift JIS are all two-byte sequences led by 0x81 to 0x83, which
// Windows-1252 reads as punctuation followed by single Latin-1 letters: no run
// of Latin-1 characters forms, so the score above ranks a kana-only title as
// Windows-1252. A clean Shift JIS reading that holds kana, of a text whose
// high bytes include such lead bytes, is Japanese. Kanji alone are left to the
// score: a Windows-1252 apostrophe (0x92) before a letter reads as a kanji,
// and upper-case accented letters read as half-width katakana.
bool IsKanaShiftJIS(std::u16string_view text, std::string_view bytes) {
  bool kana = false;
  for (char16_t u : text) {
    if (u == kReplacement) return false;
    if (u >= 0x3041 && u <= 0x30FF) kana = true;
  }
  if (!kana) return false;
  return std::any_of(bytes.begin(), bytes.end(), [](char b) {
    auto v = static_cast<uint8_t>(b);
    return v >= 0x81 && v <= 0x9F;
  });
}

}  // namespace

std::string utf16Decode(std::span<const char16_t> units) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    if (IsHighSurrogate(u) && i + 1 < units.size() && IsLowSurrogate(units[i + 1])) {
      uint32_t cp = 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) +
                    (static_cast<uint32_t>(units[i + 1]) - 0xDC00);
      AppendUTF8(out, cp);
      ++i;
    } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
      AppendUTF8(out, kReplacement);
    } else {
      AppendUTF8(out, u);
    }
  }
  return out;
}

std::string decodeUTF16(std::string_view bytes, bool little_endian) {
  std::vector<char16_t> units(bytes.size() / 2);
  for (size_t i = 0; i < units.size(); ++i) {
    auto a = static_cast<uint8_t>(bytes[2 * i]);
    auto b = static_cast<uint8_t>(bytes[2 * i + 1]);
    units[i] =
        little_endian ? static_cast<char16_t>(a | (b << 8)) : static_cast<char16_t>((a << 8) | b);
  }
  return utf16Decode(units);
}

std::string decodeCueText(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (IsValidUTF8(bytes)) return std::string(bytes);
  if (bytes.starts_with("\xFF\xFE")) return decodeUTF16(bytes.substr(2), true);
  if (bytes.starts_with("\xFE\xFF")) return decodeUTF16(bytes.substr(2), false);

  // The legacy code pages in order of preference: an equal score keeps the
  // earlier one.
  struct Candidate {
    const char* name;
    Charset charset;
  };
  static constexpr std::array<Candidate, 3> kCharsets = {{
      {"windows-1252", Charset::kWindows1252},
      {"GBK", Charset::kGBK},
      {"Shift_JIS", Charset::kShiftJIS},
  }};
  std::optional<std::u16string> best;
  int best_score = 0;
  for (const Candidate& c : kCharsets) {
    auto text = Decode(c.name, bytes);
    if (!text) continue;
    if (c.charset == Charset::kShiftJIS && IsKanaShiftJIS(*text, bytes)) return utf16Decode(*text);
    int score = Score(*text, c.charset, bytes);
    if (!best || score < best_score) {
      best = std::move(text);
      best_score = score;
    }
  }
  if (!best) return std::string(bytes);
  return utf16Decode(*best);
}

}  // namespace sumbra::cue
