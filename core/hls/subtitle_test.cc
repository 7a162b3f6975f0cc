// WebVTT segments of text subtitle tracks and the bitmap track index.
#include "core/hls/subtitle.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/hls/frames_testutil.h"

namespace sumbra::hls {
namespace {

TEST(WebVTT, Times) {
  struct Case {
    double seconds;
    const char* text;
  };
  // Rounding to milliseconds comes before the split into fields: 59.9999 s becomes 60000 ms and
  // carries into the minutes instead of showing 60.000 seconds. Negative times and NaN give zero,
  // and hours may take more than two digits. The last row equals 9.2e18 ms, just under 2^63.
  const Case cases[] = {
      {0, "00:00:00.000"},
      {3723.4567, "01:02:03.457"},
      {3724.9567, "01:02:04.957"},
      {1.0005, "00:00:01.001"},  // halves go up
      {0.0004, "00:00:00.000"},
      {-5, "00:00:00.000"},
      {360000, "100:00:00.000"},
      {59.9999, "00:01:00.000"},
      {std::numeric_limits<double>::quiet_NaN(), "00:00:00.000"},
      {1e300, "2555555555555:33:20.000"},  // beyond 2^63 ms: saturated, not undefined
  };
  for (const Case& c : cases) EXPECT_EQ(vttTime(c.seconds), c.text) << c.seconds;
}

TEST(WebVTT, Texts) {
  struct Case {
    const char* codec;
    const char* data;
    const char* text;
  };
  // A blank line would end a WebVTT cue and "-->" may not stand in its text, so blank lines are
  // dropped and the arrow becomes U+2192. ASS data has eight fields before the text: the split
  // stops at the eighth comma, which keeps the one in "world, again".
  const Case cases[] = {
      {"S_TEXT/UTF8", "<i>Bonjour</i>\r\n   <b>le monde</b>  ", "<i>Bonjour</i>\n<b>le monde</b>"},
      {"S_TEXT/UTF8", "x --> y", "x \xE2\x86\x92 y"},
      {"S_TEXT/UTF8", "a\n\n  \nb\n", "a\nb"},
      {"S_TEXT/UTF8", " \t\r\n ", ""},
      {"S_TEXT/UTF8", "{\\i1}kept{\\i0}", "{\\i1}kept{\\i0}"},  // not ASS: as it is
      {"S_TEXT/ASS", "0,0,Default,,0,0,0,,{\\i1}Hello{\\i0}\\Nworld", "Hello\nworld"},
      {"S_TEXT/ASS", "0,0,Default,,0,0,0,,{\\i1}Hello{\\i0}\\Nworld, again", "Hello\nworld, again"},
      {"S_TEXT/SSA", "0,0,Default,,0,0,0,,a\\nb\\hc", "a\nb c"},
      {"S_TEXT/ASS", "0,0,Default,,0,0,0", ""},  // fewer than nine fields
      {"S_TEXT/ASS", "0,0,Default,,0,0,0,,", ""},
      {"S_TEXT/ASS", "0,0,Default,,0,0,0,,\\\\Nx", "\\\nx"},  // one pass, left to right
      {"S_TEXT/ASS", "0,0,Default,,0,0,0,,x --> y", "x \xE2\x86\x92 y"},
  };
  for (const Case& c : cases) EXPECT_EQ(subtitleText(c.codec, c.data), c.text) << c.data;
}

TEST(WebVTT, StripASSTags) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Braces nest, so "a{b{c}d}e" loses everything from the first brace to its match. An unclosed
  // brace drops the rest, and a lone closing one stays. An invalid byte becomes U+FFFD outside the
  // braces and vanishes inside them.
  const Case cases[] = {
      {"a{b{c}d}e", "ae"},          {"a}b", "a}b"},   {"a{b", "a"},    {"{}", ""},
      {"x\xFFy", "x\xEF\xBF\xBDy"}, {"{\xFF}z", "z"}, {"é{x}è", "éè"},
  };
  for (const Case& c : cases) EXPECT_EQ(stripASSTags(c.in), c.out) << c.in;
}

Frame cue(int64_t pts, int64_t duration, std::string_view text) {
  Frame f;
  f.Track = 4;
  f.PTS = pts;
  f.Duration = duration;
  f.Data.assign(text.begin(), text.end());
  return f;
}

TEST(WebVTT, Segments) {
  File f;
  // Nanoseconds per tick, so the frame times below are in milliseconds.
  f.scale = 1000000;
  f.cues = {{0, 0}};
  Track t;
  t.Number = 4;
  t.Type = 17;
  t.CodecID = "S_TEXT/UTF8";
  auto s = newStream(f);
  EXPECT_EQ(kVTTHeader.size(), 52u);
  EXPECT_EQ(webVTT(*s, t, {}), kVTTHeader);
  EXPECT_EQ(webVTT(*s, t, views({cue(1000, 500, "  ")})), kVTTHeader);
  // Cues come out in the order given, not sorted by time. A duration of 0 or -1 is replaced by 3
  // s: 5000 ends at 8 s and 9000 at 12 s.
  EXPECT_EQ(
      webVTT(*s, t,
             views({cue(3723457, 1500, "Un"), cue(1500, 750, "<i>Bonjour</i>\n  <b>le monde</b>"),
                    cue(5000, 0, "Trois"), cue(9000, -1, "Quatre")})),
      std::string(kVTTHeader) +
          "01:02:03.457 --> 01:02:04.957\nUn\n\n"
          "00:00:01.500 --> 00:00:02.250\n<i>Bonjour</i>\n<b>le monde</b>\n\n"
          "00:00:05.000 --> 00:00:08.000\nTrois\n\n"
          "00:00:09.000 --> 00:00:12.000\nQuatre\n\n");
}

TEST(BitmapIndex, Numbers) {
  struct Case {
    double v;
    const char* text;
  };
  // The notation is that of JavaScript: the shortest digits that read back as the same double,
  // with an exponent only from 1e21 up and below 1e-6.
  const Case cases[] = {
      {20, "20"},
      {6.5, "6.5"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {-2.25, "-2.25"},
      {12.6, "12.6"},
      {1.0 / 3, "0.3333333333333333"},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonSeconds(c.v), c.text) << c.v;

  File f;
  f.scale = 1000000;
  f.duration = 20000;
  f.cues = {{0, 0}, {6500, 1}, {13000, 2}};
  auto s = newStream(f);
  auto j = bitmapIndex(*s);
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, R"({"duration":20,"segments":[0,6.5,13]})");
}

}  // namespace
}  // namespace sumbra::hls
