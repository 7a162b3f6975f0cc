/*
 * Turns bytes in the encodings of the WHATWG standard into UTF-8. EncodingForLabel maps a label to
 * an encoding name by binary search; Decode looks that name up in kEncodings, lets a byte order
 * mark overrule it, and hands the bytes to a decoder here or, through ConvertToUTF16, to ICU.
 * Ill-formed input does not fail: it comes out as U+FFFD, and errors are kept for unknown names
 * and converters that cannot run. The tables are constant and checked against each other at
 * compile time, so calls share no changing state.
 */
#include "core/base/charset.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>

#include "core/base/text.h"

namespace sumbra::charset {
namespace {

constexpr std::string_view kUTF8Mark = "\xEF\xBB\xBF";
// Both UTF-16 marks are two bytes long, which the remove_prefix(2) calls in DecodeUTF16 rely on.
constexpr std::string_view kUTF16LEMark = "\xFF\xFE";
constexpr std::string_view kUTF16BEMark = "\xFE\xFF";

bool IsHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Bytes 80 to 9F of Windows-1252.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Bytes A0 to FF of ISO-8859-16 (80 to 9F are the C1 controls), from the
// standard's index-iso-8859-16.txt: ICU's data as shipped has no converter
// for it.
constexpr std::array<char16_t, 96> kISO885916High = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
    0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
    0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
    0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF};

// The label must be in lower case, since EncodingForLabel lowers its key and then compares
// exactly. The encoding must be spelled as in kEncodings.
struct LabelEntry {
  std::string_view label;
  std::string_view encoding;
};

constexpr LabelEntry kLabels[] = {
#include "core/base/charset_labels.inc"
};

// EncodingForLabel's lower_bound needs this order; with an entry out of place some labels would
// silently not be found. Equal labels pass this check, and the search would then return the first.
static_assert(std::is_sorted(std::begin(kLabels), std::end(kLabels),
                             [](const LabelEntry& a, const LabelEntry& b) {
                               return a.label < b.label;
                             }),
              "charset_labels.inc must be sorted by label");

// How each WHATWG encoding is decoded: by our own code where the standard's
// mapping is simple or ICU's differs, else by the ICU converter whose mapping
// is the standard's.
enum class Decoder {
  kUTF8,
  kUTF16LE,
  kUTF16BE,
  kWindows1252,
  kISO885916,
  kUserDefined,
  // No bytes are mapped at all: Decode gives a single U+FFFD for any input that is not empty.
  kNone,
  kICU
};

struct EncodingEntry {
  std::string_view name;
  Decoder decoder;
  // Needed by kICU entries only. ICU takes a null name as its default converter, so a kICU entry
  // without one would decode by the platform's settings instead of failing.
  const char* converter = nullptr;
};

// Decode scans this from the front and compares names exactly, so the order of entries is free but
// names must be in lower case, as callers pass them.
constexpr EncodingEntry kEncodings[] = {
    {"utf-8", Decoder::kUTF8},
    {"ibm866", Decoder::kICU, "IBM866"},
    {"iso-8859-2", Decoder::kICU, "ISO-8859-2"},
    {"iso-8859-3", Decoder::kICU, "ISO-8859-3"},
    {"iso-8859-4", Decoder::kICU, "ISO-8859-4"},
    {"iso-8859-5", Decoder::kICU, "ISO-8859-5"},
    {"iso-8859-6", Decoder::kICU, "ISO-8859-6"},
    {"iso-8859-7", Decoder::kICU, "ISO-8859-7"},
    {"iso-8859-8", Decoder::kICU, "ISO-8859-8"},
    // Logical and visual order differ in display only, not in the bytes.
    {"iso-8859-8-i", Decoder::kICU, "ISO-8859-8"},
    {"iso-8859-10", Decoder::kICU, "ISO-8859-10"},
    {"iso-8859-13", Decoder::kICU, "ISO-8859-13"},
    {"iso-8859-14", Decoder::kICU, "ISO-8859-14"},
    {"iso-8859-15", Decoder::kICU, "ISO-8859-15"},
    {"iso-8859-16", Decoder::kISO885916},
    {"koi8-r", Decoder::kICU, "KOI8-R"},
    {"koi8-u", Decoder::kICU, "KOI8-U"},
    {"macintosh", Decoder::kICU, "macintosh"},
    {"windows-874", Decoder::kICU, "windows-874"},
    {"windows-1250", Decoder::kICU, "windows-1250"},
    {"windows-1251", Decoder::kICU, "windows-1251"},
    // The same table as DecodeWindows1252, which the readers that guess a
    // code page call directly: a text reads the same either way.
    {"windows-1252", Decoder::kWindows1252},
    {"windows-1253", Decoder::kICU, "windows-1253"},
    {"windows-1254", Decoder::kICU, "windows-1254"},
    {"windows-1255", Decoder::kICU, "windows-1255"},
    {"windows-1256", Decoder::kICU, "windows-1256"},
    {"windows-1257", Decoder::kICU, "windows-1257"},
    {"windows-1258", Decoder::kICU, "windows-1258"},
    {"x-mac-cyrillic", Decoder::kICU, "x-mac-cyrillic"},
    // The standard decodes GBK with the GB18030 decoder, a superset of it.
    {"gbk", Decoder::kICU, "GB18030"},
    {"gb18030", Decoder::kICU, "GB18030"},
    // The standard's Big5 carries the Hong Kong extensions.
    {"big5", Decoder::kICU, "Big5-HKSCS"},
    {"euc-jp", Decoder::kICU, "EUC-JP"},
    {"iso-2022-jp", Decoder::kICU, "ISO-2022-JP"},
    // ICU's Shift_JIS is Microsoft's code page 932, as the standard's is.
    {"shift_jis", Decoder::kICU, "Shift_JIS"},
    // The standard's EUC-KR is Microsoft's code page 949, its superset.
    {"euc-kr", Decoder::kICU, "windows-949"},
    {"replacement", Decoder::kNone},
    {"utf-16be", Decoder::kUTF16BE},
    {"utf-16le", Decoder::kUTF16LE},
    {"x-user-defined", Decoder::kUserDefined},
};

// Checks one direction only: each label leads to an entry of kEncodings. An entry that no label
// names is not reported.
constexpr bool EveryLabelHasADecoder() {
  for (const LabelEntry& l : kLabels) {
    if (std::none_of(std::begin(kEncodings), std::end(kEncodings),
                     [&](const EncodingEntry& e) { return e.name == l.encoding; }))
      return false;
  }
  return true;
}
static_assert(EveryLabelHasADecoder(), "an encoding of charset_labels.inc has no decoder");

// Every sequence a converter cannot map becomes one U+FFFD.
void ToUReplace(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                UConverterCallbackReason reason, UErrorCode* err) {
  // For the reasons that do go on, clearing the error tells ICU that the sequence is dealt with.
  // Left set, it would stop ucnv_toUnicode and make ConvertToUTF16 return nullopt.
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
  *err = U_ZERO_ERROR;
  const UChar replacement = static_cast<UChar>(kReplacement);
  // When the target is full, ICU keeps the unit inside the converter and reports an overflow, so
  // ConvertToUTF16 picks it up on its next round.
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, err);
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Ill-formed sequences become one U+FFFD each, as the standard's UTF-8
// decoder makes them: the longest start of a sequence that could still have
// been valid counts as one.
std::string DecodeUTF8(std::string_view bytes) {
  // Valid text is copied as it is; the loop below runs only when at least one sequence is
  // ill-formed.
  if (IsValidUTF8(bytes)) return std::string(bytes);
  std::string out;
  // U+FFFD takes three bytes, so a lone bad byte grows the text by two. The spare 8 bytes cover
  // four of them; beyond that the string grows by itself.
  out.reserve(bytes.size() + 8);
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto n = static_cast<int64_t>(bytes.size());
  for (int64_t i = 0; i < n;) {
    UChar32 c;
    // Moves i past one sequence, by at least one byte and never beyond n, and sets c negative if
    // it is ill-formed. E2 82 41 gives U+FFFD for the cut E2 82, then A.
    U8_NEXT(p, i, n, c);
    AppendUTF8(out, c < 0 ? kReplacement : static_cast<char32_t>(c));
  }
  return out;
}

std::string DecodeUserDefined(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (char ch : bytes) {
    auto b = static_cast<uint8_t>(ch);
    // Bytes 80 to FF land on U+F780 to U+F7FF, which take three bytes each in UTF-8; hence the
    // reserve of three times the input.
    AppendUTF8(out, b < 0x80 ? b : 0xF780 + (b - 0x80));
  }
  return out;
}

std::string DecodeISO885916(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    auto b = static_cast<uint8_t>(ch);
    // Bytes below A0 are their own code points, which keeps the table index within 0 to 95. Three
    // table values (20AC, 201E, 201D) need three bytes, so the reserve is an estimate and not a
    // bound.
    AppendUTF8(out, b < 0xA0 ? b : kISO885916High[b - 0xA0]);
  }
  return out;
}

}  // namespace

void AppendUTF8(std::string& out, char32_t cp) {
  // Surrogates and values above U+10FFFF have no UTF-8 form. Replacing them here keeps the output
  // valid whatever the caller passes.
  if (cp > 0x10FFFF || IsHighSurrogate(cp) || IsLowSurrogate(cp)) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC, for example, becomes E2 82 AC: its top 4 bits, then 6 and 6.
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

// An odd last byte is left out by the division; DecodeUTF16 accounts for it.
std::u16string UTF16Units(std::string_view bytes, ByteOrder order) {
  std::u16string units(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    // The cast to uint8_t matters where char is signed: a byte such as D8 would otherwise be
    // sign-extended and spoil the other half of the unit.
    auto a = static_cast<uint8_t>(bytes[2 * i]);
    auto b = static_cast<uint8_t>(bytes[2 * i + 1]);
    units[i] = order == ByteOrder::kLittle ? static_cast<char16_t>(a | (b << 8))
                                           : static_cast<char16_t>((a << 8) | b);
  }
  return units;
}

std::string UTF16ToUTF8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size() + units.size() / 2);
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (IsHighSurrogate(u) && i + 1 < units.size() && IsLowSurrogate(units[i + 1])) {
      // Each half carries ten bits above 0x10000: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
      // U+1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    }
    AppendUTF8(out, u);  // an unpaired surrogate comes out as U+FFFD
  }
  return out;
}

bool IsWellFormedUTF16(std::u16string_view units) {
  for (size_t i = 0; i < units.size(); ++i) {
    // The second half of a good pair is skipped below, so a low surrogate met here has no high one
    // before it. Empty input is well-formed.
    if (IsLowSurrogate(units[i])) return false;
    if (!IsHighSurrogate(units[i])) continue;
    if (i + 1 == units.size() || !IsLowSurrogate(units[i + 1])) return false;
    ++i;
  }
  return true;
}

// A mark at the start overrules the order passed in and is not part of the output. Removing its
// two bytes leaves the odd or even length unchanged for the test at the end.
std::string DecodeUTF16(std::string_view bytes, ByteOrder order) {
  if (bytes.starts_with(kUTF16LEMark)) {
    order = ByteOrder::kLittle;
    bytes.remove_prefix(2);
  } else if (bytes.starts_with(kUTF16BEMark)) {
    order = ByteOrder::kBig;
    bytes.remove_prefix(2);
  }
  std::u16string units = UTF16Units(bytes, order);
  std::string out = UTF16ToUTF8(units);
  // A text cut inside the second half of a pair has lost one character: the
  // high surrogate's U+FFFD already stands for it.
  bool cut_pair = !units.empty() && IsHighSurrogate(units.back());
  // A leftover byte is half a unit and becomes U+FFFD. For little-endian 41 00 3D D8 00 the result
  // is A and one U+FFFD, not two, because the last whole unit, D83D, is a high surrogate.
  if (bytes.size() % 2 != 0 && !cut_pair) AppendUTF8(out, kReplacement);
  return out;
}

std::string DecodeLatin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  // Each byte is its own code point, so E9 becomes C3 A9. Without the cast a signed char would
  // turn into a huge value and come out as U+FFFD.
  for (char ch : bytes) AppendUTF8(out, static_cast<uint8_t>(ch));
  return out;
}

namespace {

// The UTF-8 of Windows-1252's bytes 80 to FF, made at compile time.
struct UTF8Unit {
  // Not NUL-terminated: size says how many of the three bytes count.
  char bytes[3];
  uint8_t size;
};
constexpr std::array<UTF8Unit, 128> kWindows1252UTF8 = [] {
  std::array<UTF8Unit, 128> units{};
  for (size_t b = 0x80; b < 0x100; ++b) {
    // Only 80 to 9F differ from Latin-1; from A0 on the byte is the code point.
    char32_t cp = b <= 0x9F ? kWindows1252High[b - 0x80] : static_cast<char32_t>(b);
    UTF8Unit& u = units[b - 0x80];
    // Two lengths are enough, as the code points here lie between U+0081 and U+2122. Byte E9 gives
    // C3 A9, and byte 80 (U+20AC) gives E2 82 AC.
    if (cp < 0x800) {
      u = {{static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F)), 0}, 2};
    } else {
      u = {{static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
            static_cast<char>(0x80 | (cp & 0x3F))},
           3};
    }
  }
  return units;
}();

// The length of the longest prefix of s in ASCII, read 8 bytes at a time.
size_t ASCIIPrefix(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    // Copied and not cast, since the text may start at any address.
    std::memcpy(&w, s.data() + i, 8);
    // The mask picks the top bit of all eight bytes, so the byte order of the machine does not
    // matter. On a hit i stays at the start of this word, and the loop below finds the exact byte;
    // it also handles a tail shorter than 8.
    if ((w & 0x8080808080808080) != 0) break;
  }
  while (i < s.size() && static_cast<uint8_t>(s[i]) < 0x80) i++;
  return i;
}

}  // namespace

// Documents in Windows-1252 are mostly ASCII: its runs are copied whole.
std::string DecodeWindows1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  while (!bytes.empty()) {
    // The run may be empty, but then the inner loop takes at least one byte, so each round makes
    // progress.
    size_t run = ASCIIPrefix(bytes);
    out.append(bytes.substr(0, run));
    bytes.remove_prefix(run);
    for (; !bytes.empty() && static_cast<uint8_t>(bytes[0]) >= 0x80; bytes.remove_prefix(1)) {
      const UTF8Unit& u = kWindows1252UTF8[static_cast<uint8_t>(bytes[0]) - 0x80];
      out.append(u.bytes, u.size);
    }
  }
  return out;
}

// Gives nullopt when the converter cannot be opened or set up, or when ICU fails for another
// reason than a full buffer. Ill-formed bytes are no failure, as ToUReplace handles them.
std::optional<std::u16string> ConvertToUTF16(std::string_view bytes, const char* converter) {
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> cnv(ucnv_open(converter, &err));
  if (U_FAILURE(err) || !cnv) return std::nullopt;
  ucnv_setToUCallBack(cnv.get(), ToUReplace, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return std::nullopt;
  // In pieces, so that no size has to fit ICU's 32-bit lengths.
  std::u16string out;
  out.reserve(bytes.size());
  std::array<UChar, 4096> buf;
  const char* src = bytes.data();
  const char* const end = src + bytes.size();
  for (;;) {
    UChar* target = buf.data();
    // ICU calls return at once when handed an error that is already set, so the overflow of the
    // round before has to be cleared.
    err = U_ZERO_ERROR;
    // src moves forward with each call while target starts again at the buffer. The flush argument
    // is true because end is the real end of the text: a sequence cut off there is then reported
    // to the callback and not held back for more input.
    ucnv_toUnicode(cnv.get(), &target, buf.data() + buf.size(), &src, end, nullptr, true, &err);
    // Appended before err is examined, because a call that overflows has still filled the buffer.
    out.append(reinterpret_cast<const char16_t*>(buf.data()),
               static_cast<size_t>(target - buf.data()));
    if (err == U_BUFFER_OVERFLOW_ERROR) continue;
    if (U_FAILURE(err)) return std::nullopt;
    return out;
  }
}

std::optional<std::string_view> EncodingForLabel(std::string_view label) {
  auto is_space = [](char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
  };
  while (!label.empty() && is_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_space(label.back())) label.remove_suffix(1);
  std::string key = ToLowerASCII(label);
  auto it = std::lower_bound(std::begin(kLabels), std::end(kLabels), key,
                             [](const LabelEntry& e, const std::string& k) { return e.label < k; });
  // lower_bound gives the first label not less than the key, which may be a different one, so
  // equality is checked separately.
  if (it == std::end(kLabels) || it->label != key) return std::nullopt;
  // The view points into the constant table, so it outlives the label passed in.
  return it->encoding;
}

Result<std::string> Decode(std::string_view bytes, std::string_view encoding) {
  auto entry = std::find_if(std::begin(kEncodings), std::end(kEncodings),
                            [&](const EncodingEntry& e) { return e.name == encoding; });
  // Checked before the marks, so an unknown name is an error even if the bytes begin with one.
  if (entry == std::end(kEncodings))
    return Error::Plain("charset: unknown encoding " + std::string(encoding));
  if (bytes.starts_with(kUTF8Mark)) return DecodeUTF8(bytes.substr(kUTF8Mark.size()));
  // The order passed here has no effect: DecodeUTF16 finds the same mark and sets the order from
  // it.
  if (bytes.starts_with(kUTF16LEMark) || bytes.starts_with(kUTF16BEMark))
    return DecodeUTF16(bytes, ByteOrder::kLittle);
  switch (entry->decoder) {
    case Decoder::kUTF8:
      return DecodeUTF8(bytes);
    case Decoder::kUTF16LE:
      return DecodeUTF16(bytes, ByteOrder::kLittle);
    case Decoder::kUTF16BE:
      return DecodeUTF16(bytes, ByteOrder::kBig);
    case Decoder::kWindows1252:
      return DecodeWindows1252(bytes);
    case Decoder::kISO885916:
      return DecodeISO885916(bytes);
    case Decoder::kUserDefined:
      return DecodeUserDefined(bytes);
    case Decoder::kNone: {
      std::string out;
      if (!bytes.empty()) AppendUTF8(out, kReplacement);
      return out;
    }
    case Decoder::kICU:
      break;
  }
  // Only kICU entries get here, the ones that carry a converter name.
  auto units = ConvertToUTF16(bytes, entry->converter);
  if (!units) return Error::Plain("charset: no converter for " + std::string(encoding));
  return UTF16ToUTF8(*units);
}

}  // namespace sumbra::charset
