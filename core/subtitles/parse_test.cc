#include "core/subtitles/parse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/base/json.h"

namespace sumbra::subtitles {
namespace {

struct Want {
  double start, end;
  std::string text;
};

void ExpectCues(const std::vector<Cue>& got, const std::vector<Want>& want, const char* name) {
  ASSERT_EQ(got.size(), want.size()) << name;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_DOUBLE_EQ(got[i].Start, want[i].start) << name << " #" << i;
    EXPECT_DOUBLE_EQ(got[i].End, want[i].end) << name << " #" << i;
    EXPECT_EQ(got[i].Text, want[i].text) << name << " #" << i;
  }
}

TEST(ParseCueTime, Forms) {
  struct Case {
    const char* text;
    double want;
    bool found;
  };
  const std::vector<Case> cases = {
      {"00:00:01,5", 1.5, true},
      {"00:00:02,250", 2.25, true},
      {"00:00:01,05", 1.05, true},
      {"1:02:03.4", 3723.4, true},
      {"1:02:04.000", 3724, true},
      {"123:00:00.000", 442800, true},
      {"01:02.500", 62.5, true},  // WebVTT without hours
      {"1:02.500", 0, false},     // one digit of minutes and no hours
      {"01:02.50", 0, false},     // the short form needs three digits of fraction
      {"00:00:01", 0, false},
      {" x 00:00:03,000 line:0", 3, true},  // the first time anywhere
      {"", 0, false},
  };
  for (const Case& c : cases) {
    auto [v, found] = parseCueTime(c.text);
    EXPECT_EQ(found, c.found) << c.text;
    if (c.found) {
      EXPECT_DOUBLE_EQ(v, c.want) << c.text;
    }
  }
}

TEST(ParseASSTime, Forms) {
  struct Case {
    const char* text;
    double want;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"0:00:01.00", 1, true}, {" 1:02:03.5 ", 3723.5, true}, {"0:00:02", 2, true},
      {"0:01", 0, false},      {"0:00:01:00", 0, false},      {"a:00:01.00", 0, false},
      {"0:00:", 0, false},     {"0:00:1e3", 0, false},        {"0:00:nan", 0, false},
      {"-1:00:00", 0, false},
  };
  for (const Case& c : cases) {
    auto [v, valid] = parseASSTime(c.text);
    EXPECT_EQ(valid, c.valid) << c.text;
    if (c.valid) {
      EXPECT_DOUBLE_EQ(v, c.want) << c.text;
    }
  }
}

TEST(CleanCue, Cases) {
  struct Case {
    const char* text;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"<i>Hello</i>\n   <b>world</b>  ", "Hello\nworld"},
      {"{\\an8}Top", "Top"},
      {"<font color=\"red\">Red</font> &amp; blue", "Red &amp; blue"},
      {"a\n\n  \nb", "a\nb"},
      {"{\\i1}", ""},
      {"<i></i>", ""},
      {"1 < 2 > 0", "1 < 2 > 0"},  // not a tag: no letter after <
      {"{open", "{open"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanCue(c.text), c.want) << c.text;
}

TEST(SubtitleFormat, Detection) {
  struct Case {
    std::string text;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"WEBVTT\n\n00:01.000 --> 00:02.000\nx", "vtt"},
      {"\xEF\xBB\xBF \r\nwebvtt", "vtt"},
      {"[Script Info]\nTitle: x", "ass"},
      {"junk\n[EVENTS]", "ass"},
      {"1\n00:00:01,000 --> 00:00:02,000\nx", "srt"},
      {"hello", ""},
      {"", ""},
      // Only the first 4096 bytes are looked at.
      {std::string(4096, 'a') + "-->", ""},
      {std::string(4093, 'a') + "-->", "srt"},
  };
  for (const Case& c : cases) EXPECT_EQ(subtitleFormat(c.text), c.want) << c.text.substr(0, 30);
}

TEST(ParseSubtitles, Files) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Want> want;
  };
  const std::vector<Case> cases = {
      {"srt times",
       "1\n00:00:01,5 --> 00:00:02,250\nA\n\n2\n1:02:03.4 --> 1:02:04.000\nB\n",
       {{1.5, 2.25, "A"}, {3723.4, 3724, "B"}}},
      {"crlf and cr line ends",
       "1\r\n00:00:01,000 --> 00:00:02,000\r\nA\r\nB\r\n\r\n2\r00:00:03,000 --> 00:00:04,000\rC\r",
       {{1, 2, "A\nB"}, {3, 4, "C"}}},
      {"short form and refused start",
       "WEBVTT\n\n01:02.500 --> 01:03.000\nA\n\n1:02.500 --> 01:04.000\nB\n",
       {{62.5, 63, "A"}}},
      {"end not after start",
       "1\n00:00:02,000 --> 00:00:01,000\nA\n\n2\n00:00:03,000 --> 00:00:03,000\nB\n",
       {}},
      {"text empty after cleaning",
       "1\n00:00:01,000 --> 00:00:02,000\n{\\an8}\n\n2\n00:00:03,000 --> 00:00:04,000\n<i></i>\n\n"
       "3\n00:00:05,000 --> 00:00:06,000\n",
       {}},
      {"webvtt header, note, style and settings",
       "WEBVTT - title\n\nNOTE a comment\n--> not a cue, no time\n\nSTYLE\n::cue { color: red }\n\n"
       "intro\n00:00:01.000 --> 00:00:02.000 line:0 position:20% align:start\n<v Bob>Hi</v>\n",
       {{1, 2, "Hi"}}},
      {"srt markup",
       "1\n00:00:01,000 --> 00:00:02,000\n<i>Hello</i>\n   <b>world</b>\n",
       {{1, 2, "Hello\nworld"}}},
      {"second timing line is text",
       "1\n00:00:01,000 --> 00:00:02,000\n00:00:03,000 --> 00:00:04,000\n",
       {{1, 2, "00:00:03,000 --> 00:00:04,000"}}},
      {"space-only line does not end a block",
       "1\n00:00:01,000 --> 00:00:02,000\nA\n \nB\n",
       {{1, 2, "A\nB"}}},
      {"out of order, equal starts keep file order",
       "1\n00:00:05,000 --> 00:00:06,000\nlate\n\n2\n00:00:01,000 --> 00:00:02,000\nfirst\n\n"
       "3\n00:00:01,000 --> 00:00:03,000\nsecond\n",
       {{1, 2, "first"}, {1, 3, "second"}, {5, 6, "late"}}},
      {"ass events",
       "[Script Info]\nTitle: x\n\n[V4+ Styles]\nFormat: Name, Fontname\nStyle: Default,Arial\n\n"
       "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
       "Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,Hi, you\\Nthere\n"
       "Comment: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,not shown\n"
       "Dialogue: 0,0:00:05.00,0:00:06.00,Default,,0,0,0,,{\\p1}m 0 0 l 100 0 100 100\n"
       "Dialogue: 0,0:00:07.00,0:00:08.00,Default,,0,0,0,,{\\i1}soft\\hspace\\nnext{\\i0}\n"
       "Dialogue: 0,0:00:09.00,0:00:10.00,Default,,0,0\n",
       {{1, 2.5, "Hi, you\nthere"}, {7, 8, "soft space\nnext"}}},
      {"ass drawing in upper case",
       "[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,D,,0,0,0,,{\\P2}x\n",
       {}},
      {"ass reordered format",
       "[Events]\nFormat: Start, End, Text, Layer\n"
       "Dialogue: 0:00:01.00,0:00:02.00,a, b,0\n",
       {{1, 2, "a"}}},
      {"ass format without text",
       "[Events]\nFormat: Start, End\nDialogue: 0:00:01.00,0:00:02.00\n",
       {}},
      {"ass lines outside events",
       "[Script Info]\nDialogue: 0,0:00:01.00,0:00:02.00,D,,0,0,0,,x\n[events]\n"
       "Dialogue: 0,0:00:03.00,0:00:04.00,D,,0,0,0,,y\n[Fonts]\n"
       "Dialogue: 0,0:00:05.00,0:00:06.00,D,,0,0,0,,z\n",
       {{3, 4, "y"}}},
      {"ass escapes next to backslashes",
       "[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,D,,0,0,0,,a\\\\Nb\\\\hc\\xd\\\\\\N\\Ne\\h\\\n",
       {{1, 2, "a\\\nb\\ c\\xd\\\\\ne \\"}}},
      {"cr before crlf, and a final cr",
       "1\r00:00:01,000 --> 00:00:02,000\rA\r\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\nB\r",
       {{1, 2, "A"}, {3, 4, "B"}}},
      {"[Events] inside an srt file", "1\n00:00:01,000 --> 00:00:02,000\nSee [Events] below\n", {}},
      {"no recognised format", "hello\nworld\n", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) ExpectCues(parseSubtitles(c.bytes), c.want, c.name);
}

TEST(ParseSubtitles, CueJSON) {
  Json j = Cue{1.5, 2.25, "a\nb"};
  EXPECT_EQ(j.dump(), R"({"start":1.5,"end":2.25,"text":"a\nb"})");
}

// Hours written with more digits than any number holds give no cue, rather
// than an infinite time that JSON cannot carry.
TEST(ParseSubtitles, HugeHours) {
  std::string big(400, '9');
  EXPECT_TRUE(parseSubtitles("1\n" + big + ":00:00,000 --> " + big + ":00:01,000\nx\n").empty());
  EXPECT_TRUE(parseSubtitles("1\n00:00:00,000 --> " + big + ":00:01,000\nx\n").empty());
  EXPECT_TRUE(parseSubtitles("[Events]\nDialogue: 0,0:00:00.00," + big + ":00:00.00,D,,0,0,0,,x\n")
                  .empty());
}

// Texts of a few MB that each replacement's shift of the rest of the text
// would turn into hours of work: 4 MB of CRLF cues, and one ASS event of a
// million line breaks.
TEST(ParseSubtitles, LargeFiles) {
  std::string text, lines_crlf;
  for (int i = 0; i < 20; ++i) {
    text += (i ? "\n" : "") + std::string("line ") + std::to_string(i);
    lines_crlf += "line " + std::to_string(i) + "\r\n";
  }
  std::string srt;
  size_t n = 0;
  while (srt.size() < (size_t(4) << 20)) {
    ++n;
    srt += std::to_string(n) + "\r\n00:00:01,000 --> 00:00:02,000\r\n" + lines_crlf + "\r\n";
  }
  std::vector<Cue> cues = parseSubtitles(srt);
  ASSERT_EQ(cues.size(), n);
  EXPECT_EQ(cues.back().Text, text);

  std::string lines;
  for (int i = 0; i < 1000000; ++i) lines += "x\\N";
  cues = parseSubtitles("[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,D,,0,0,0,," + lines + "\n");
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0].Text.size(), 2 * 1000000 - 1);
  EXPECT_EQ(std::count(cues[0].Text.begin(), cues[0].Text.end(), '\n'), 1000000 - 1);
}

// Latin-1 text as UTF-16 little-endian with its mark.
std::string UTF16LE(std::string_view latin1) {
  std::string out = "\xFF\xFE";
  for (char c : latin1) {
    out += c;
    out += '\0';
  }
  return out;
}

// Every prefix of a file parses, its cues keep the promises of a cue, and a
// cut after a whole cue keeps that cue as it is in the whole file.
TEST(ParseSubtitles, Truncation) {
  struct File {
    std::string bytes;
    size_t cues;
    size_t first_cue_end;  // a cut from here on keeps the first cue whole
  };
  const std::string srt =
      "1\r\n00:00:01,000 --> 00:00:02,500\r\n<i>Un</i>\r\n\r\n2\r\n00:00:03,000 --> "
      "00:00:04,000\r\nDeux\r\nlignes\r\n";
  const std::string vtt =
      "WEBVTT\n\nNOTE n\n\nid\n00:01.000 --> 00:02.000 align:start\nA\n\n00:03.000 --> "
      "00:04.000\nB\n";
  const std::string ass =
      "[Script Info]\nScriptType: v4.00+\n\n[Events]\nFormat: Layer, Start, End, Style, Name, "
      "MarginL, MarginR, MarginV, Effect, Text\nDialogue: 0,0:00:01.00,0:00:02.00,D,,0,0,0,,"
      "{\\b1}Un\\Ndeux\nDialogue: 0,0:00:03.00,0:00:04.00,D,,0,0,0,,trois\n";
  const std::string utf16 = UTF16LE("1\n00:00:01,000 --> 00:00:02,000\n\xE9\n");
  const std::vector<File> files = {
      {srt, 2, srt.find("\r\n\r\n") + 4},
      {vtt, 2, vtt.find("\nA\n") + 3},
      {ass, 2, ass.find("deux\n") + 5},
      {utf16, 1, utf16.size()},
  };
  for (const File& f : files) {
    std::vector<Cue> whole = parseSubtitles(f.bytes);
    ASSERT_EQ(whole.size(), f.cues) << f.bytes;
    for (size_t n = 0; n <= f.bytes.size(); ++n) {
      std::vector<Cue> cues = parseSubtitles(std::string_view(f.bytes).substr(0, n));
      EXPECT_LE(cues.size(), whole.size()) << n;
      for (size_t i = 0; i < cues.size(); ++i) {
        EXPECT_LT(cues[i].Start, cues[i].End);
        EXPECT_TRUE(std::isfinite(cues[i].End));
        EXPECT_FALSE(cues[i].Text.empty());
        if (i > 0) {
          EXPECT_LE(cues[i - 1].Start, cues[i].Start);
        }
      }
      if (n >= f.first_cue_end) {
        ASSERT_FALSE(cues.empty()) << n;
        EXPECT_EQ(cues[0].Start, whole[0].Start) << n;
        EXPECT_EQ(cues[0].End, whole[0].End) << n;
        EXPECT_EQ(cues[0].Text, whole[0].Text) << n;
      }
    }
  }
}

}  // namespace
}  // namespace sumbra::subtitles
