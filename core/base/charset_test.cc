#include "core/base/charset.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/text.h"

namespace sumbra::charset {
namespace {

constexpr std::string_view kFFFD = "\xEF\xBF\xBD";

TEST(AppendUTF8, CodePoints) {
  struct Case {
    char32_t cp;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0x00, std::string(1, '\0')},
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      // What UTF-8 cannot carry.
      {0xD800, std::string(kFFFD)},
      {0xDFFF, std::string(kFFFD)},
      {0x110000, std::string(kFFFD)},
      {0xFFFFFFFF, std::string(kFFFD)},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    AppendUTF8(out, c.cp);
    EXPECT_EQ(out, "x" + c.want) << std::hex << static_cast<uint32_t>(c.cp);
  }
}

TEST(Charset, Primitives) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  using std::string_literals::operator""s;
  const std::vector<Case> cases = {
      {"latin1 is bytes as code points", DecodeLatin1("a\x80\x9F\xE9\xFF"),
       "a\xC2\x80\xC2\x9F\xC3\xA9\xC3\xBF"},
      {"windows-1252 high half", DecodeWindows1252("\x80\x92\x9F\xA0\xFF"),
       "\xE2\x82\xAC\xE2\x80\x99\xC5\xB8\xC2\xA0\xC3\xBF"},
      {"windows-1252 undefined bytes", DecodeWindows1252("\x81\x8D\x8F\x90\x9D"),
       "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
      {"utf16 no mark, little", DecodeUTF16("A\0\xE9\0"s, ByteOrder::kLittle), "A\xC3\xA9"},
      {"utf16 no mark, big", DecodeUTF16("\0A\x20\xAC"s, ByteOrder::kBig), "A\xE2\x82\xAC"},
      {"utf16 mark overrides order", DecodeUTF16("\xFE\xFF\0A"s, ByteOrder::kLittle), "A"},
      {"utf16 little mark",
       DecodeUTF16("\xFF\xFE"
                   "A\0"s,
                   ByteOrder::kBig),
       "A"},
      {"utf16 mark alone", DecodeUTF16("\xFF\xFE", ByteOrder::kBig), ""},
      {"utf16 odd last byte", DecodeUTF16("A\0B"s, ByteOrder::kLittle), "A" + std::string(kFFFD)},
      {"utf16 single byte", DecodeUTF16("A", ByteOrder::kLittle), std::string(kFFFD)},
      {"utf16 pair", DecodeUTF16("\x3D\xD8\x00\xDE"s, ByteOrder::kLittle), "\xF0\x9F\x98\x80"},
      {"utf16 lone high",
       DecodeUTF16("\x3D\xD8"
                   "A\0"s,
                   ByteOrder::kLittle),
       std::string(kFFFD) + "A"},
      {"utf16 lone high at end", DecodeUTF16("\xD8\x3D", ByteOrder::kBig), std::string(kFFFD)},
      // A pair cut inside its second half is one lost character.
      {"utf16 cut pair", DecodeUTF16("\xD8\x3D\xDE", ByteOrder::kBig), std::string(kFFFD)},
      {"utf16 lone low", DecodeUTF16("\xDE\x00\0A"s, ByteOrder::kBig), std::string(kFFFD) + "A"},
      {"utf16 two highs then low", DecodeUTF16("\xD8\x3D\xD8\x3D\xDE\x00"s, ByteOrder::kBig),
       std::string(kFFFD) + "\xF0\x9F\x98\x80"},
      {"utf16 units drop odd byte", UTF16ToUTF8(UTF16Units("A\0B"s, ByteOrder::kLittle)), "A"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// ASCII is copied a word at a time: a high byte is decoded wherever it
// falls in a word.
TEST(Charset, Windows1252HighBytesAtEveryOffset) {
  const std::string ascii(20, 'a');
  for (size_t at = 0; at <= ascii.size(); at++) {
    EXPECT_EQ(DecodeWindows1252(std::string(ascii).insert(at, "\x80\xE9")),
              std::string(ascii).insert(at, "\xE2\x82\xAC\xC3\xA9"))
        << at;
  }
}

TEST(Charset, WellFormedUTF16) {
  struct Case {
    std::u16string units;
    bool want;
  };
  const std::vector<Case> cases = {
      {u"", true},
      {u"ab", true},
      {u"\U0001F600", true},
      {std::u16string(1, char16_t(0xD83D)), false},
      {std::u16string(1, char16_t(0xDE00)), false},
      {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, false},
      {std::u16string{char16_t(0xD83D), u'a', char16_t(0xDE00)}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsWellFormedUTF16(c.units), c.want) << UTF16ToUTF8(c.units);
}

TEST(Charset, Decode) {
  struct Case {
    const char* encoding;
    std::string bytes;
    std::string want;
  };
  using std::string_literals::operator""s;
  const std::string r(kFFFD);
  const std::vector<Case> cases = {
      {"utf-8", "Caf\xC3\xA9", "Caf\xC3\xA9"},
      {"utf-8",
       "\xEF\xBB\xBF"
       "a",
       "a"},
      // One U+FFFD for each longest start of a sequence that could have been valid.
      {"utf-8", "a\xF0\x9F\x98", "a" + r},
      {"utf-8", "\xC3(", r + "("},
      {"utf-8", "\xED\xA0\x80", r + r + r},
      {"utf-8", "\xFF", r},
      {"utf-16le", "A\0\xE9\0"s, "A\xC3\xA9"},
      {"utf-16le", "A\0B"s, "A" + r},
      {"utf-16le", "\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80"},
      {"utf-16le", "\x3D\xD8", r},
      {"utf-16be", "\0A\x20\xAC"s, "A\xE2\x82\xAC"},
      {"utf-16be",
       "\xFF\xFE"
       "A\0"s,
       "A"},
      // A byte-order mark wins over the declared encoding.
      {"windows-1252", "\xEF\xBB\xBF\xC3\xA9", "\xC3\xA9"},
      {"windows-1252", "\xFE\xFF\0A"s, "A"},
      {"shift_jis",
       "\xFF\xFE"
       "A\0"s,
       "A"},
      {"replacement",
       "\xEF\xBB\xBF"
       "a",
       "a"},
      {"windows-1252", "l\x92\xE9t\xE9 \x80", "l\xE2\x80\x99\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"},
      {"windows-1252", "\x81", "\xC2\x81"},
      {"iso-8859-2",
       "\xA3\xF3"
       "d\xBC",
       "\xC5\x81\xC3\xB3"
       "d\xC5\xBA"},
      {"iso-8859-15", "\xA4", "\xE2\x82\xAC"},
      {"iso-8859-16", "\xA4\xAA\xDE", "\xE2\x82\xAC\xC8\x98\xC8\x9A"},
      {"iso-8859-16",
       "\x85"
       "e",
       "\xC2\x85"
       "e"},
      {"ibm866", "\x80\xAF", "\xD0\x90\xD0\xBF"},
      {"koi8-r", "\xC1\xE1", "\xD0\xB0\xD0\x90"},
      {"windows-1251", "\xC0\xFF", "\xD0\x90\xD1\x8F"},
      {"macintosh", "\x8E", "\xC3\xA9"},
      {"x-mac-cyrillic", "\x80", "\xD0\x90"},
      {"shift_jis", "\x82\xB3\x82\xAD\x82\xE7", "\xE3\x81\x95\xE3\x81\x8F\xE3\x82\x89"},
      {"shift_jis", "a\x82", "a" + r},
      {"shift_jis", "\xB1", "\xEF\xBD\xB1"},  // half-width katakana
      {"euc-jp", "\xA4\xA2", "\xE3\x81\x82"},
      {"iso-2022-jp", "\x1B$B$\"\x1B(B!", "\xE3\x81\x82!"},
      {"gbk", "\xD6\xD0", "\xE4\xB8\xAD"},
      {"gb18030", "\x81\x30\x81\x30", "\xC2\x80"},
      {"big5", "\xA4\xA4", "\xE4\xB8\xAD"},
      {"euc-kr", "\xB0\xA1", "\xEA\xB0\x80"},
      {"replacement", "anything", r},
      {"replacement", "", ""},
      {"x-user-defined", "a\x80\xFF", "a\xEF\x9E\x80\xEF\x9F\xBF"},
  };
  for (const Case& c : cases) {
    auto got = Decode(c.bytes, c.encoding);
    ASSERT_TRUE(got) << c.encoding << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.encoding << " " << GoQuote(c.bytes);
  }
}

// Each encoding that a label can give has a decoder, ICU's data included.
TEST(Charset, EveryEncodingDecodes) {
  const char* const ascii_compatible[] = {
      "utf-8",        "ibm866",        "iso-8859-2",   "iso-8859-3",     "iso-8859-4",
      "iso-8859-5",   "iso-8859-6",    "iso-8859-7",   "iso-8859-8",     "iso-8859-8-i",
      "iso-8859-10",  "iso-8859-13",   "iso-8859-14",  "iso-8859-15",    "iso-8859-16",
      "koi8-r",       "koi8-u",        "macintosh",    "windows-874",    "windows-1250",
      "windows-1251", "windows-1252",  "windows-1253", "windows-1254",   "windows-1255",
      "windows-1256", "windows-1257",  "windows-1258", "x-mac-cyrillic", "gbk",
      "gb18030",      "big5",          "euc-jp",       "iso-2022-jp",    "shift_jis",
      "euc-kr",       "x-user-defined"};
  for (const char* name : ascii_compatible) {
    auto got = Decode("Hi!", name);
    ASSERT_TRUE(got) << name << ": " << got.error().Text();
    EXPECT_EQ(*got, "Hi!") << name;
  }
  for (const char* name : {"replacement", "utf-16be", "utf-16le"}) {
    auto got = Decode("Hi", name);
    EXPECT_TRUE(got) << name;
  }
  for (const char* name : {"", "latin1", "UTF-8", "utf-7", "ISO-8859-1"}) {
    EXPECT_FALSE(Decode("Hi", name)) << name;
  }
}

TEST(Charset, EncodingForLabel) {
  struct Case {
    std::string label;
    std::optional<std::string_view> want;
  };
  const std::vector<Case> cases = {
      {"utf-8", "utf-8"},
      {"UTF8", "utf-8"},
      {"unicode-1-1-utf-8", "utf-8"},
      {" \t\n\f\rUtF-8\r\n ", "utf-8"},
      {"latin1", "windows-1252"},
      {"ISO-8859-1", "windows-1252"},
      {"us-ascii", "windows-1252"},
      {"ansi_x3.4-1968", "windows-1252"},
      {"cp1252", "windows-1252"},
      {"866", "ibm866"},
      {"l2", "iso-8859-2"},
      {"iso_8859-9:1989", "windows-1254"},
      {"iso-8859-11", "windows-874"},
      {"logical", "iso-8859-8-i"},
      {"visual", "iso-8859-8"},
      {"iso-8859-16", "iso-8859-16"},
      {"koi8_r", "koi8-r"},
      {"x-mac-ukrainian", "x-mac-cyrillic"},
      {"Shift-JIS", "shift_jis"},
      {"sjis", "shift_jis"},
      {"windows-31J", "shift_jis"},
      {"ms932", "shift_jis"},
      {"euc-jp", "euc-jp"},
      {"csiso2022jp", "iso-2022-jp"},
      {"GB2312", "gbk"},
      {"x-gbk", "gbk"},
      {"gb18030", "gb18030"},
      {"big5-hkscs", "big5"},
      {"ks_c_5601-1987", "euc-kr"},
      {"windows-949", "euc-kr"},
      {"utf-16", "utf-16le"},
      {"UTF-16BE", "utf-16be"},
      {"iso-2022-kr", "replacement"},
      {"hz-gb-2312", "replacement"},
      {"x-user-defined", "x-user-defined"},
      // Not labels.
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"replacement", std::nullopt},
      {"utf-7", std::nullopt},
      {"utf-32", std::nullopt},
      {"latin-1", std::nullopt},
      {"utf 8", std::nullopt},
      {"utf-8x", std::nullopt},
      {"utf-", std::nullopt},
      {"zzzz", std::nullopt},
      // Only ASCII white space is trimmed.
      {"utf-8\v", std::nullopt},
      {"\xC2\xA0utf-8", std::nullopt},
      {std::string("utf-8\0", 6), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodingForLabel(c.label), c.want) << GoQuote(c.label);
}

TEST(Charset, ConvertToUTF16) {
  EXPECT_EQ(ConvertToUTF16("\x82\xA0", "Shift_JIS"), u"\u3042");
  EXPECT_EQ(ConvertToUTF16("", "Shift_JIS"), u"");
  EXPECT_EQ(ConvertToUTF16("a", "no-such-charset"), std::nullopt);
  // Longer than the converter's working buffer.
  std::string long_text;
  for (int i = 0; i < 5000; ++i) long_text += "\x82\xA0";
  auto got = ConvertToUTF16(long_text, "Shift_JIS");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::u16string(5000, u'\u3042'));
}

// A text cut anywhere decodes to valid UTF-8: what its whole characters give,
// then at most one U+FFFD for the cut character.
TEST(Charset, EveryPrefixDecodes) {
  using std::string_literals::operator""s;
  struct Case {
    const char* encoding;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"shift_jis", "\x82\xB3\x82\xAD\x82\xE7 a\x8C\x8E"},
      {"euc-jp", "\xA4\xA2\x8E\xB1 a\x8F\xB0\xA1"},
      {"iso-2022-jp", "a\x1B$B$\"$$\x1B(Bb"},
      {"gb18030", "\xD6\xD0\x81\x30\x81\x30 a"},
      {"big5", "\xA4\xA4 a\xA4\xA4"},
      {"utf-8", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"utf-16le",
       "\xFF\xFE"
       "A\0\x3D\xD8\x00\xDE\xE9\0"s},
      {"utf-16be", "\0A\xD8\x3D\xDE\x00\0\xE9"s},
  };
  for (const Case& c : cases) {
    auto whole = Decode(c.bytes, c.encoding);
    ASSERT_TRUE(whole) << c.encoding;
    for (size_t n = 0; n <= c.bytes.size(); ++n) {
      auto got = Decode(std::string_view(c.bytes).substr(0, n), c.encoding);
      ASSERT_TRUE(got) << c.encoding << " " << n;
      EXPECT_TRUE(IsValidUTF8(*got)) << c.encoding << " " << n;
      std::string_view kept = *got;
      if (kept.ends_with(kFFFD) && !whole->starts_with(kept)) kept.remove_suffix(kFFFD.size());
      EXPECT_TRUE(whole->starts_with(kept)) << c.encoding << " " << n << ": " << GoQuote(*got);
    }
  }
}

}  // namespace
}  // namespace sumbra::charset
