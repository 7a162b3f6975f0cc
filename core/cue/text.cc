#include "core/cue/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "core/base/charset.h"
#include "core/base/text.h"

namespace sumbra::cue {
namespace {

constexpr char16_t kReplacement = charset::kReplacement;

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

std::string decodeCueText(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (IsValidUTF8(bytes)) return std::string(bytes);
  // UTF16Units leaves out a last odd byte, which a sheet's text drops rather
  // than showing it as U+FFFD.
  if (bytes.starts_with("\xFF\xFE"))
    return charset::UTF16ToUTF8(charset::UTF16Units(bytes.substr(2), charset::ByteOrder::kLittle));
  if (bytes.starts_with("\xFE\xFF"))
    return charset::UTF16ToUTF8(charset::UTF16Units(bytes.substr(2), charset::ByteOrder::kBig));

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
    auto text = charset::ConvertToUTF16(bytes, c.name);
    if (!text) continue;
    if (c.charset == Charset::kShiftJIS && IsKanaShiftJIS(*text, bytes))
      return charset::UTF16ToUTF8(*text);
    int score = Score(*text, c.charset, bytes);
    if (!best || score < best_score) {
      best = std::move(text);
      best_score = score;
    }
  }
  if (!best) return std::string(bytes);
  return charset::UTF16ToUTF8(*best);
}

}  // namespace sumbra::cue
