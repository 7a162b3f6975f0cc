/*
 * Table-driven checks of the feed value conversions, of time-zone handling in dates and of address
 * resolution. Most tests walk an array of inputs and expected results with EXPECT_EQ and stream
 * the input into the message, so one failing row is named and the later rows still run. The
 * tag-stripping test instead builds random texts and compares cleanText with the regular
 * expressions it has to agree with. The date tests depend on the process-wide TZ variable, so they
 * run in a fixture that puts the earlier value back after each test.
 */
#include "core/feeds/values.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <random>
#include <string>

#include "core/feeds/address.h"

namespace sumbra::feeds {
namespace {

// Both functions get the same type and address, since they read them differently. For " VIDEO/MP4
// " mediaTypeFor trims and answers "video/mp4", while isMediaType keeps the leading space, finds
// no "video/" prefix and no extension in the empty address, and so answers false.
TEST(FeedValuesTest, MediaTypes) {
  struct Case {
    const char* type;
    const char* address;
    // Filled even where media is false: mediaTypeFor ends in "audio/mpeg" whenever neither type
    // nor extension decides, as for "b.pdf". The ".wav" and ".flac" rows reach that same fallback.
    const char* mime;
    bool media;
  } cases[] = {
      {"application/octet-stream", "http://h/a.MP3?x=1", "audio/mpeg", true},
      {"application/octet-stream", "http://h/b.pdf", "audio/mpeg", false},
      {"Audio/MP3; charset=x", "x", "audio/mpeg", true},
      {"audio/x-m4a", "", "audio/mp4", true},
      {"audio/mpeg3", "", "audio/mpeg", true},
      {"audio/x-mpeg", "", "audio/mpeg", true},
      {"audio/aac", "", "audio/aac", true},
      {" VIDEO/MP4 ", "", "video/mp4", false},  // only mediaTypeFor trims
      {"", "http://h/e.opus", "audio/ogg", true},
      {"", "http://h/e.wav", "audio/mpeg", true},
      {"", "http://h/e.flac", "audio/mpeg", true},
      {"", "http://h/e.mov#t", "video/quicktime", true},
      {"", "http://h/e.M4V", "video/mp4", true},
      {"", "e.aac", "audio/mp4", true},
      {"text/html", "http://h/page", "audio/mpeg", false},
      {"", "http://h/dir.mp3/file", "audio/mpeg", false},
      {"image/jpeg", "http://h/a.mp3", "audio/mpeg", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mediaTypeFor(c.type, c.address), c.mime) << c.type << " " << c.address;
    EXPECT_EQ(isMediaType(c.type, c.address), c.media) << c.type << " " << c.address;
  }
}

TEST(FeedValuesTest, PathExt) {
  struct Case {
    const char* address;
    // Expected with its dot and in its original case. Only the last dot counts, so "y.tar.gz"
    // gives ".gz", and a trailing dot gives "." rather than an empty result.
    const char* ext;
  } cases[] = {
      {"http://h/a.MP3?x=1.pdf#y.ogg", ".MP3"},
      {"http://h.test/", ""},
      {"http://h.test", ""},
      {"a.b/c", ""},
      {"/x/y.tar.gz", ".gz"},
      {"http://h/%2Emp3", ".mp3"},
      {"http://h/a%zz.mp3", ".mp3"},  // not a URI reference: the whole text
      {"ep1.mp3", ".mp3"},
      {"http://h/file.", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(pathExt(c.address), c.ext) << c.address;
}

// After trimming and one optional sign, a single character that is not a digit makes the whole
// size 0, which covers "12 MB", "1.5" and "0x10". Twenty nines overflow: after nineteen of them
// the value already exceeds the guard of about 1.8e18, so the last digit is not added and the
// result is clamped. With a minus sign the same digits give 0, because the sign is tested before
// the clamp.
TEST(FeedValuesTest, Sizes) {
  struct Case {
    const char* text;
    // A 0 here does not tell an unreadable text from a negative one or from a real zero. The last
    // row is exactly the largest int64_t, so it passes through as a value, not by clamping.
    int64_t size;
  } cases[] = {
      {" 12345 ", 12345},
      {"12 MB", 0},
      {"-1", 0},
      {"+7", 7},
      {"", 0},
      {"1.5", 0},
      {"0x10", 0},
      {"99999999999999999999", INT64_MAX},
      {"-99999999999999999999", 0},
      {"9223372036854775807", INT64_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(parseSize(c.text), c.size) << c.text;
}

// Each colon multiplies the running total by 60: "1:02:03" goes 1, then 62, then 3723 seconds.
// Parts are not held below 60, so "4:61" is 4 * 60 + 61 = 301 seconds. An empty part, as in
// "1::2", or a fourth part makes the whole text 0. "inf" and "nan" are refused for having no
// digits, before from_chars could accept them.
TEST(FeedValuesTest, Durations) {
  struct Case {
    const char* text;
    int64_t ns;
  } cases[] = {
      {"1:02:03", 3723000000000},
      {"62:03", 3723000000000},
      {"90", 90000000000},
      {"4:61", 301000000000},
      {"1.5", 1500000000},
      {" 1:30 ", 90000000000},
      {"1:2:3:4", 0},
      {"-5", 0},
      {"1::2", 0},
      {"", 0},
      {"abc", 0},
      {"1e2", 100000000000},
      {"1: 30", 90000000000},
      {"inf", 0},
      {"nan", 0},
      {"1e999", 0},
      {".5", 500000000},
      {"5.", 5000000000},
  };
  for (const Case& c : cases) EXPECT_EQ(parseDuration(c.text), c.ns) << c.text;
}

// Tags are removed before references are decoded, which is why "&lt;b&gt;" survives as a literal
// "<b>". Only the closing "</p>" breaks a line, so "x<p>para</p>" starts as "xpara". Five "<br>"
// give five line feeds, which the paragraph step reduces to two.
TEST(FeedValuesTest, CleanText) {
  std::string letters(5000, 'a');
  // "é" is two bytes: a cut at 4 falls inside the second one.
  struct Case {
    std::string text;
    // Counted in bytes of the cleaned text, without the three bytes of the ellipsis. In
    // "ab\xC3\xA9\xC3\xA9" with limit 3, byte 3 is a continuation byte, so the cut steps back to
    // 2. In "ab cd" the cut leaves "ab ", which is trimmed before the ellipsis is added. A text of
    // exactly the limit, like "abc", stays whole.
    size_t limit;
    std::string want;
  } cases[] = {
      {"<p>One</p><p>Two</p>", 4000, "One\nTwo"},
      {"a<br>b", 4000, "a\nb"},
      {"a< BR / >b<br/>c", 4000, "a\nb\nc"},
      {"a<br><br><br><br><br>b", 4000, "a\n\nb"},
      {"x<p>para</p>\n\n\n \n<div>y</div>", 4000, "xpara\n\ny"},
      {"&lt;b&gt;kept&lt;/b&gt;", 4000, "<b>kept</b>"},
      {"<a\nhref='x'>link</a> text", 4000, "link text"},
      {"  lots \t of\xC2\xA0\xC2\xA0space  ", 4000, "lots of space"},
      {"one two  three four\t five six ", 4000, "one two three four five six"},
      {"a b\xC2\xA0"
       "c d \xC3\xA9 f \n g h",
       4000, "a b c d \xC3\xA9 f\ng h"},
      {"caf&eacute; &amp; th&eacute", 4000, "caf\xC3\xA9 & th\xC3\xA9"},
      {"&nbsp;x&nbsp;", 4000, "x"},
      {letters, 4000, letters.substr(0, 4000) + "\xE2\x80\xA6"},
      {"ab\xC3\xA9\xC3\xA9", 3, "ab\xE2\x80\xA6"},
      {"ab cd", 3, "ab\xE2\x80\xA6"},
      {"abc", 3, "abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanText(c.text, c.limit), c.want) << c.text;
}

// The tags go as the two patterns replace them one after the other: line
// breaks first, then whatever lies between "<" and the next ">". Stripping
// them is idempotent, so a text stripped by the patterns themselves cleans
// into the same result.
TEST(FeedValuesTest, CleanTextStripsTagsAsThePatterns) {
  // The same two expressions that cleanText itself falls back to for text that is not valid UTF-8;
  // a change to one copy has to be made in the other.
  const RE2 breaks(R"((?i)<\s*(br|/p|/div|/li|/h[1-6])\s*/?\s*>)");
  const RE2 tags(R"((?s)<[^>]*>)");
  // Real break tags are mixed with near misses such as "</h7>", "<brx>" and "</pre>", and with
  // lone brackets that may join neighbouring pieces into a tag. "\v" is there because RE2's "\s"
  // does not match it. "\xFF" makes the text invalid UTF-8, which sends cleanText to its RE2
  // branch instead of StripTags.
  const char* pieces[] = {"<br>",  "<BR/>", "< br / >", "<br/ / >", "</p>",   "</P >",   "</div>",
                          "</li>", "</h1>", "</h7>",    "</H6/>",   "<p>",    "<",       ">",
                          "a",     " ",     "\n",       "\f",       "\v",     "</pre>",  "<brx>",
                          "<b r>", "&lt;",  "\xC3\xA9", "\xFF",     "</ li>", "<\n/p\t>"};
  // The fixed seed makes every run build the same texts, so a failure can be repeated.
  std::mt19937 rng(83);
  for (int n = 0; n < 3000; n++) {
    std::string text;
    // Up to 15 pieces, and none at all in some rounds, which covers the empty text. At no more
    // than 8 bytes a piece the result stays far below the limit of 4000, so truncation plays no
    // part.
    for (size_t k = rng() % 16; k > 0; k--) text += pieces[rng() % std::size(pieces)];
    std::string stripped = text;
    // Breaks have to go first: the general tag pattern also matches "<br>" and would delete it
    // without leaving a line feed.
    RE2::GlobalReplace(&stripped, breaks, "\n");
    RE2::GlobalReplace(&stripped, tags, "");
    // Both sides go through cleanText because it also decodes references and collapses white
    // space, which the two patterns alone do not. PrintToString keeps control and invalid bytes
    // readable in the message.
    ASSERT_EQ(cleanText(text, 4000), cleanText(stripped, 4000)) << testing::PrintToString(text);
  }
}

// Python's html.unescape is the reference of this step; these cases, most of
// them random strings of references and their pieces, were made with it.
TEST(FeedValuesTest, UnescapeAsPython) {
  // Without a semicolon the longest known prefix wins: "&notit;" is tried as "notit", "noti" and
  // then "not", giving the sign followed by "it;". Decoding is a single pass, so "&ampnbsp55296"
  // becomes "&nbsp55296" and stops there. The expected bytes are octal escapes because those end
  // after three digits, whereas a hexadecimal escape would swallow following characters such as
  // the "0" in "\302\2510".
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"&amp", "&"},
      {"&amp;", "&"},
      {"&ampx", "&x"},
      {"&notin", "\302\254in"},
      {"&notit;", "\302\254it;"},
      {"&eacute", "\303\251"},
      {"&#128;", "\342\202\254"},
      {"&#x80", "\342\202\254"},
      {"&#0;", "\357\277\275"},
      {"&#55296;", "\357\277\275"},
      {"&#1114112;", "\357\277\275"},
      {"&#x1F600;", "\360\237\230\200"},
      {"&#65534;", ""},
      {"&#13;", "\015"},
      {"&#", "&#"},
      {"&#x;", "&#x;"},
      {"&aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "&aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"&AElig", "\303\206"},
      {"&aeligx", "\303\246x"},
      {"&lt;&gt", "<>"},
      {"&frac12x", "\302\275x"},
      {"&#00000000065;", "A"},
      {"&128xD800", "&128xD800"},
      {"X;#not&<", "X;#not&<"},
      {"gtfrac120&55296", "gtfrac120&55296"},
      {"&;x80zz", "&;x80zz"},
      {"x80a0&; frac12", "x80a0&; frac12"},
      {"&copy9x80F", "\302\2519x80F"},
      {"&", "&"},
      {"nbspxx1F600&AEliga128", "nbspxx1F600\303\206a128"},
      {"gt1a& x1F600", "gt1a& x1F600"},
      {"lt&55296", "lt&55296"},
      {" &xD800xD800150", " &xD800xD800150"},
      {"; \303\251# &\303\251frac12", "; \303\251# &\303\251frac12"},
      {"&x80gtltFF<", "&x80gtltFF<"},
      {"notF1500;&not\011", "notF1500;\302\254\011"},
      {"x80&&1114112x;xD800", "x80&&1114112x;xD800"},
      {"&1509not1280ampfrac12", "&1509not1280ampfrac12"},
      {"&aFzzAElignbsp;", "&aFzzAElignbsp;"},
      {"amp&128", "amp&128"},
      {"&ampnbsp55296", "&nbsp55296"},
      {"155296&x80zz150\011notin", "155296&x80zz150\011notin"},
      {"x1F600xD800&;ampXAEligxD800", "x1F600xD800&;ampXAEligxD800"},
      {"&notAElig1114112x1F600notinAElig", "\302\254AElig1114112x1F600notinAElig"},
      {"1114112AEligcopy&\011128", "1114112AEligcopy&\011128"},
      {"\303\251&", "\303\251&"},
      {"1x1F600x&AElig\303\251128", "1x1F600x\303\206\303\251128"},
      {"copyfrac12X1114112notin\011<&", "copyfrac12X1114112notin\011<&"},
      {"&x80#ampx", "&x80#ampx"},
      {"xD800&AElig", "xD800\303\206"},
      {"eacutegt&X nbsp0&", "eacutegt&X nbsp0&"},
      {"1114112&1\303\251AElig0;", "1114112&1\303\251AElig0;"},
      {"&ampgt 0&\011", "&gt 0&\011"},
      {"not10;ampx&AElig150", "not10;ampx\303\206150"},
      {" &", " &"},
      {"gt1&Fcopy<ampx#", "gt1&Fcopy<ampx#"},
      {"&eacute", "\303\251"},
      {"x80&9nbspnotin0F", "x80&9nbspnotin0F"},
      {"9ampx<ltzz&zz", "9ampx<ltzz&zz"},
      {" ;55296\303\251not&", " ;55296\303\251not&"},
      {"\303\251frac129&", "\303\251frac129&"},
      {"&FAElig", "&FAElig"},
      {"0;\011&copy0notinnbspF", "0;\011\302\2510notinnbspF"},
      {"1gtzz&notAEligampgt", "1gtzz\302\254AEligampgt"},
      {"ampx&copyampanbsp&", "ampx\302\251ampanbsp&"},
      {"eacute\303\251\011ltF&", "eacute\303\251\011ltF&"},
      {"&a#<x1F6009ltxD800", "&a#<x1F6009ltxD800"},
      {"X0;zz&1501114112", "X0;zz&1501114112"},
      {"notAElig&", "notAElig&"},
      {"zz&", "zz&"},
      {"1&x80150AElig0\303\2511", "1&x80150AElig0\303\2511"},
      {"&Fampx\303\2510", "&Fampx\303\2510"},
      {"x80lt&xa128frac12\011", "x80lt&xa128frac12\011"},
      {"notnbsplt#0ltlt&", "notnbsplt#0ltlt&"},
      {"ampampx&ltfrac12", "ampampx<frac12"},
      {"&55296ampampxFampzz", "&55296ampampxFampzz"},
      {"&55296zzx80X0", "&55296zzx80X0"},
      {"x1F600copynot &\303\251150", "x1F600copynot &\303\251150"},
      {"&0;#gt", "&0;#gt"},
      {"aAElig#a#&a55296", "aAElig#a#&a55296"},
      {"not128copy&", "not128copy&"},
      {"1114112nbspeacute9nbsp&x1F600", "1114112nbspeacute9nbsp&x1F600"},
      {"<150zz9copy150&&", "<150zz9copy150&&"},
      {"zz&gteacute0;eacutelt", "zz>eacute0;eacutelt"},
      {"Xa&150gt1", "Xa&150gt1"},
      {"150 &", "150 &"},
      {"&ampx", "&x"},
      {"eacutea128 &\011x80xD800", "eacutea128 &\011x80xD800"},
      {"&0;xD800x1F600gtx", "&0;xD800x1F600gtx"},
      {"&a\303\251ltx80Xnotin", "&a\303\251ltx80Xnotin"},
      {"\011x1F600notinx&xD800Xx80", "\011x1F600notinx&xD800Xx80"},
      {"Fnotin128&gt", "Fnotin128>"},
      {"zzampx#&lt&X;", "zzampx#<&X;"},
      {"x80\011 gt&copyeacute", "x80\011 gt\302\251eacute"},
      {"ampxxD800&not1 &", "ampxxD800\302\2541 &"},
      {"<lteacute&", "<lteacute&"},
      {"&amp", "&"},
      {"FF#&nbspgt", "FF#\302\240gt"},
      {"ampx&552960\303\251", "ampx&552960\303\251"},
      {"<zzxD8001114112&", "<zzxD8001114112&"},
      {"notAEligxD800nbspa&", "notAEligxD800nbspa&"},
      {"ampX#xD800&eacute", "ampX#xD800\303\251"},
      {"&zzX#", "&zzX#"},
      {"9&x1F600Fgt", "9&x1F600Fgt"},
      {"&;xD800eacute<gtamp", "&;xD800eacute<gtamp"},
      {"xD8001114112ampx128F& ", "xD8001114112ampx128F& "},
      {"150nbspamp&ampxAElig", "150nbspamp&xAElig"},
      {"9AElig&#9;xD800", "9AElig\011xD800"},
      {"#55296notin&", "#55296notin&"},
      {"FxD800&AElig0", "FxD800\303\2060"},
      {"copy;150<&eacute\303\251 ", "copy;150<\303\251\303\251 "},
      {"#eacuteampcopy&x", "#eacuteampcopy&x"},
      {"copycopy&F", "copycopy&F"},
      {"frac12\011eacutegt1&<", "frac12\011eacutegt1&<"},
      {"gt128gtax80&", "gt128gtax80&"},
      {"amp<not9&nbspeacute", "amp<not9\302\240eacute"},
      {"F1114112\011lt&;", "F1114112\011lt&;"},
      {"9&955296x1F600", "9&955296x1F600"},
      {"\303\251&X1114112a", "\303\251&X1114112a"},
      {"eacute128&lt1", "eacute128<1"},
      {"eacute&eacuteeacutexD800X", "eacute\303\251eacutexD800X"},
      {"not150frac12 &not55296#", "not150frac12 \302\25455296#"},
      {"x1F6001114112notfrac121&", "x1F6001114112notfrac121&"},
      {"xD8001114112zz&zz", "xD8001114112zz&zz"},
      {"acopy&0;notin", "acopy&0;notin"},
      {"&150frac12F1281114112", "&150frac12F1281114112"},
      {"#&9F#0128frac12", "#&9F#0128frac12"},
      {"&ltx1F60091114112128", "<x1F60091114112128"},
      {"lt1zzAElig ;&gt", "lt1zzAElig ;>"},
      {"ampxfrac12&frac12#", "ampxfrac12\302\275#"},
      {"&zzFa;", "&zzFa;"},
      {"150&x&", "150&x&"},
      {"& 150", "& 150"},
      {"<F&copy#552960;x80", "<F\302\251#552960;x80"},
      {"frac1200;x&", "frac1200;x&"},
      {"ampnotina128&1114112", "ampnotina128&1114112"},
      {";9xD8001notin&lt", ";9xD8001notin<"},
      {"X&<9a", "X&<9a"},
      {"copyzz;&gteacute1", "copyzz;>eacute1"},
      {"x80&lt0;<", "x80<0;<"},
      {"150X&ampx", "150X&x"},
      {"&\011zz0;9xnot", "&\011zz0;9xnot"},
      {" 128&afrac121114112", " 128&afrac121114112"},
      {"frac12&gtFx1F600", "frac12>Fx1F600"},
      {"\303\251zz&ltnot", "\303\251zz<not"},
      {"amp&x80x80<1114112 x1F600", "amp&x80x80<1114112 x1F600"},
      {"ampx#copy&150copy", "ampx#copy&150copy"},
      {"nbsp&ampxnoteacute1", "nbsp&xnoteacute1"},
      {"AEligX&zzaeacutezz", "AEligX&zzaeacutezz"},
      {"nbspAElig&", "nbspAElig&"},
  };
  for (const Case& c : cases) EXPECT_EQ(unescapeHTML(c.text), c.want) << c.text;
}

// Runs the date cases under a time zone, restoring the one before.
class FeedDateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Keeps an unset TZ apart from an empty one, since the C library treats the two differently.
    had_ = tz != nullptr;
    // Copied into a string because the pointer from getenv may no longer be valid once setenv
    // changes the variable.
    if (had_) saved_ = tz;
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library has to reread TZ here, or later tests could keep using the zone set by this
    // one.
    tzset();
  }
  // Changes the zone for the whole process, so it must be called before the parseFeedDate calls
  // that rely on it and not while other threads read the environment.
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  bool had_ = false;
  std::string saved_;
};

// These results must not depend on the local zone, so the whole table runs under two of them. The
// offset is subtracted to reach UTC: 14:00 at +0100 is 13:00Z, and "GMT+3" gives 11:00Z. An
// unknown abbreviation such as "XYZ" counts as UTC, while "Eastern" fails the whole date.
// Fractions of a second are dropped.
TEST_F(FeedDateTest, Layouts) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"Tue, 05 Mar 2024 14:00:00 +0100", "2024-03-05T13:00:00Z"},
      {"Tue, 05 Mar 2024 14:00:00 GMT", "2024-03-05T14:00:00Z"},
      {"Tue, 5 Mar 2024 14:00:00 -0500", "2024-03-05T19:00:00Z"},
      {"Tue, 5 Mar 2024 14:00:00 EST", "2024-03-05T19:00:00Z"},
      {"tue, 5 MAR 2024 14:00 +0000", "2024-03-05T14:00:00Z"},
      {"Tue, 05 Mar 2024 14:00 PST", "2024-03-05T22:00:00Z"},
      {"5 Mar 2024 14:00:00 +0200", "2024-03-05T12:00:00Z"},
      {"05 Mar 2024 14:00:00 UTC", "2024-03-05T14:00:00Z"},
      {"Tue, 5 Mar 2024", "2024-03-05T00:00:00Z"},
      {"2024-03-05T14:00:00+01:00", "2024-03-05T13:00:00Z"},
      {"2024-03-05T14:00:00.123Z", "2024-03-05T14:00:00Z"},
      {"2024-03-05T14:00:00", "2024-03-05T14:00:00Z"},
      {"2024-03-05", "2024-03-05T00:00:00Z"},
      {"2024-03-05T14:00:00 Z", "2024-03-05T14:00:00Z"},
      {"Tue, 05 Mar 2024 14:00:00 UT", "2024-03-05T14:00:00Z"},
      {"05 Mar 2024 14:00:00 Z", "2024-03-05T14:00:00Z"},
      {"  Tue,   05 Mar 2024\n14:00:00  +0100 ", "2024-03-05T13:00:00Z"},
      {"Tue, 05 Mar 2024 14:00:00.5 +0100", "2024-03-05T13:00:00Z"},
      {"Tue, 05 Mar 2024 14:00:00 GMT+3", "2024-03-05T11:00:00Z"},
      {"Tue, 05 Mar 2024 14:00:00 AEDT", "2024-03-05T03:00:00Z"},
      {"Tue, 05 Mar 2024 14:00:00 XYZ", "2024-03-05T14:00:00Z"},
      {"Tue, 05 Mar 2024 14:00:00 ChST", "2024-03-05T14:00:00Z"},
      {"5 mars 2024", ""},
      {"Tue, 30 Feb 2024 14:00:00 +0100", ""},
      {"Tue, 05 Mar 2024 24:00:00 +0100", ""},
      {"Foo, 05 Mar 2024 14:00:00 +0100", ""},
      {"Tue, 05 Mar 2024 14:00:00 Eastern", ""},
      {"Tue, 5 Mar 2024 14:00 EST", ""},
      {"", ""},
      {"2024-3-5", ""},
  };
  // On 5 March 2024 New York is still on standard time, so its own "EST" agrees with the five
  // hours expected under UTC.
  for (const char* tz : {"UTC", "America/New_York"}) {
    Zone(tz);
    for (const Case& c : cases) EXPECT_EQ(parseFeedDate(c.text), c.want) << c.text << " " << tz;
  }
}

TEST_F(FeedDateTest, LocalZone) {
  Zone("Europe/Paris");
  // CET is not in force in summer, so its table offset applies.
  EXPECT_EQ(parseFeedDate("Fri, 05 Jul 2024 14:00:00 CET"), "2024-07-05T13:00:00Z");
  // CEST is in force in Paris on that date and is two hours ahead, so the result is one hour
  // earlier than for CET.
  EXPECT_EQ(parseFeedDate("Fri, 05 Jul 2024 14:00:00 CEST"), "2024-07-05T12:00:00Z");
  EXPECT_EQ(parseFeedDate("Tue, 05 Mar 2024 14:00:00 CET"), "2024-03-05T13:00:00Z");
  Zone("Asia/Kolkata");
  // The local zone's own abbreviation, which the table does not list.
  EXPECT_EQ(parseFeedDate("Tue, 05 Mar 2024 14:00:00 IST"), "2024-03-05T08:30:00Z");
  Zone("UTC");
  // The same text as under Asia/Kolkata, where it meant 5:30 ahead. With no local meaning and no
  // table entry, IST now adds no offset and 14:00 stays as it is.
  EXPECT_EQ(parseFeedDate("Tue, 05 Mar 2024 14:00:00 IST"), "2024-03-05T14:00:00Z");
}

}  // namespace
}  // namespace sumbra::feeds

namespace sumbra::feeds {
namespace {

// References replace the last segment of the base path, "d;p", and ".." steps beyond the root are
// discarded. "?y" keeps that segment, and "#s" keeps the query too.
TEST(FeedAddressTest, Resolution) {
  // The examples of RFC 3986, section 5.4, and what a feed may hold besides.
  const char* base = "http://a/b/c/d;p?q";
  struct Case {
    const char* ref;
    // Empty means refused: a blank reference, a scheme other than http or https, or a missing or
    // malformed host or port. Accepted addresses come back normalised, with scheme and host in
    // lower case, "/" for an empty path, and spaces and non-ASCII bytes percent-encoded, while the
    // path keeps its case.
    const char* want;
  } cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {";x", "http://a/b/c/;x"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"  g  ", "http://a/b/c/g"},
      {"", ""},
      {"   ", ""},
      {"g:h", ""},
      {"ftp://a/x", ""},
      {"mailto:a@b", ""},
      {"javascript:alert(1)", ""},
      {"HTTPS://A.Test:8443/X", "https://a.test:8443/X"},
      {"http://h/a b/\xC3\xA9?q=a b", "http://h/a%20b/%C3%A9?q=a%20b"},
      {"http://h<x>/", ""},
      {"http://h:port/", ""},
      {"http:///x", ""},
      {"http://[::1]:80/x", "http://[::1]:80/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolveAddress(base, c.ref), c.want) << c.ref;
}

}  // namespace
}  // namespace sumbra::feeds
