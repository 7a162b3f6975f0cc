// A film with SRT, ASS, PGS and VobSub tracks made by mkvmerge, spumux and
// our own PGS writer: its WebVTT segments byte for byte, and its bitmap
// events, whose PNGs ffmpeg decodes to the pixels the writers put in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/encoding.h"
#include "core/base/json.h"
#include "core/hls/playlist.h"
#include "core/hls/stream.h"
#include "core/hls/subtitle.h"
#include "tests/support/testutil.h"

namespace sumbra::hls {
namespace {

// Track numbers of the film, which the resource names carry after their letter: s2 and s3 for the
// text tracks, b4 and b5 for the bitmap ones.
constexpr int kSRT = 2, kASS = 3, kPGS = 4, kVobSub = 5;

class SubtitleFilm : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before the load and again in TearDown, so a test neither inherits presentations from an
    // earlier one nor leaves its own behind.
    forgetPresentations();
    auto s = Load(testutil::FixtureDir("hls_subtitles") + "/subs.mkv");
    // A fatal failure in SetUp makes gtest skip the test body, so the tests may dereference
    // stream_ without a check.
    ASSERT_TRUE(s) << s.error().Text();
    stream_ = *s;
  }
  void TearDown() override { forgetPresentations(); }

  std::string text(const std::string& name) {
    auto r = resource(*stream_, name);
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which a function returning
    // a string cannot do. After a failure the caller gets an empty string and its own comparisons
    // fail as well.
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().Text());
    if (!r) return "";
    return std::string(r->data.begin(), r->data.end());
  }
  Json json(const std::string& name) {
    auto j = ParseJSON(text(name));
    EXPECT_TRUE(j) << name;
    return j ? *j : Json();
  }

  std::shared_ptr<Stream> stream_;
};

// The RGBA pixels of a PNG as ffmpeg decodes it, as hex.
std::string ffmpegPixels(const std::string& png64) {
  // The result has 8 hex digits a pixel, two for each of R, G, B and A, row after row without
  // padding: pixel (x, y) of a picture w wide begins at (y * w + x) * 8.
  auto png = Base64Decode(png64);
  EXPECT_TRUE(png);
  if (!png) return "";
  testutil::TempDir dir;
  testutil::WriteBytes(dir / "p.png", *png);
  auto r =
      testutil::RunCommand("ffmpeg -nostdin -v error -i " + testutil::ShellQuote(dir / "p.png") +
                           " -f rawvideo -pix_fmt rgba -");
  EXPECT_EQ(r.exit_code, 0);
  return HexEncode(std::span(reinterpret_cast<const uint8_t*>(r.out.data()), r.out.size()));
}

TEST_F(SubtitleFilm, TextTracksAreOfferedAndBitmapTracksAreNot) {
  const std::string master = text("master.m3u8");
  EXPECT_NE(master.find("TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"Français\",LANGUAGE=\"fr\","
                        "DEFAULT=NO,AUTOSELECT=NO,FORCED=NO,URI=\"s2.m3u8\"\n"),
            std::string::npos)
      << master;
  // The searched text runs from NAME straight to DEFAULT, so it also pins that this track has no
  // LANGUAGE between them. A forced track has AUTOSELECT=YES, unlike the one above.
  EXPECT_NE(master.find("NAME=\"English (Forced)\",DEFAULT=NO,AUTOSELECT=YES,FORCED=YES,"
                        "URI=\"s3.m3u8\"\n"),
            std::string::npos)
      << master;
  EXPECT_EQ(master.find("s4.m3u8"), std::string::npos);
  EXPECT_EQ(master.find("s5.m3u8"), std::string::npos);
}

TEST_F(SubtitleFilm, WebVTTSegments) {
  ASSERT_EQ(stream_->segments().size(), 3u);
  const std::string header = "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:0,LOCAL:00:00:00.000\n\n";
  struct Case {
    std::string name, body;
  };
  // A cue belongs to the segment in which it starts, with times counted from the start of the film
  // and not of the segment. A segment without cues is still served, as the bare header.
  const Case cases[] = {
      {"s2-0.vtt", header + "00:00:01.500 --> 00:00:02.250\n<i>Bonjour</i>\n<b>le monde</b>\n\n"
                            // Begins in segment 0 and ends in segment 1: whole, here only.
                            "00:00:05.500 --> 00:00:06.500\nÀ cheval \xE2\x86\x92 entre deux\n\n"},
      {"s2-1.vtt", header + "00:00:07.000 --> 00:00:08.000\nSecond segment\n\n"},
      {"s2-2.vtt", header},
      {"s3-0.vtt", header + "00:00:01.000 --> 00:00:02.000\nHello\nworld, again\n\n"},
      {"s3-1.vtt", header},
  };
  for (const Case& c : cases) EXPECT_EQ(text(c.name), c.body) << c.name;
  EXPECT_EQ(resource(*stream_, "s2-0.vtt")->type, "text/vtt");
  // The header alone: 7 bytes for the WEBVTT line, 44 for the timestamp map and 1 for the empty
  // line.
  EXPECT_EQ(text("s2-2.vtt").size(), 52u);
}

TEST_F(SubtitleFilm, BitmapIndexFollowsTheSegments) {
  const std::string index = text("b4.json");
  // Whole seconds are written without a fraction. The last segment runs from 12 to the duration,
  // 14, which is the 2 s entry of the video playlist below.
  EXPECT_EQ(index, R"({"duration":14,"segments":[0,6,12]})");
  EXPECT_EQ(text("b5.json"), index);
  // The same starts as the video playlist's segments.
  const std::string v = text("v.m3u8");
  EXPECT_NE(v.find("#EXTINF:6.000,\nv0.m4s\n#EXTINF:6.000,\nv1.m4s\n#EXTINF:2.000,\nv2.m4s\n"),
            std::string::npos)
      << v;
}

TEST_F(SubtitleFilm, PGSEvents) {
  const std::string body = text("b4-0.json");
  // Looks for a whole number written as 1.0 before a comma, a closing bracket or a closing brace.
  // The base64 of the pictures has no dot, so it cannot match by chance.
  for (const char* trailing : {".0,", ".0]", ".0}"}) {
    EXPECT_EQ(body.find(trailing), std::string::npos) << trailing;
  }
  Json j = json("b4-0.json");
  ASSERT_EQ(j["events"].size(), 2u) << body.substr(0, 300);
  const Json& shown = j["events"][0];
  EXPECT_EQ(shown["start"], 1);
  EXPECT_FALSE(shown.contains("end"));  // the block has no duration
  EXPECT_EQ(shown["width"], 1920);
  EXPECT_EQ(shown["height"], 1080);
  auto expected =
      ParseJSON(testutil::ReadText(testutil::FixtureDir("hls_subtitles") + "/pgs_expected.json"));
  ASSERT_TRUE(expected);
  ASSERT_EQ(shown["images"].size(), expected->size());
  for (size_t i = 0; i < expected->size(); ++i) {
    const Json& got = shown["images"][i];
    const Json& want = (*expected)[i];
    for (const char* key : {"x", "y", "w", "h"}) EXPECT_EQ(got[key], want[key]) << i << key;
    // Iteration follows the order of the keys in the document, so the comparison pins their order
    // as well as their set.
    std::vector<std::string> keys;
    for (auto it = got.begin(); it != got.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"x", "y", "w", "h", "png"}));
    EXPECT_EQ(ffmpegPixels(got["png"]), want["rgba"].get<std::string>()) << "image " << i;
  }
  // The first event has no end, so this one without images is what tells a player to clear the
  // screen at 3 s.
  EXPECT_EQ(DumpJSON(j["events"][1]), R"({"start":3,"width":1920,"height":1080,"images":[]})");

  // Object 0 was defined in segment 0: a request for segment 1 knows nothing
  // of it.
  EXPECT_EQ(text("b4-1.json"),
            R"({"events":[{"start":7,"width":1920,"height":1080,"images":[]}]})");
  EXPECT_EQ(text("b4-2.json"), R"({"events":[]})");
  EXPECT_EQ(resource(*stream_, "b4-0.json")->type, "application/json");
}

TEST_F(SubtitleFilm, VobSubEvents) {
  Json j = json("b5-0.json");
  ASSERT_EQ(j["events"].size(), 1u);
  const Json& e = j["events"][0];
  EXPECT_EQ(e["start"], 1);
  // spumux writes the stop 176 ticks of 1024/90000 s after the start.
  EXPECT_DOUBLE_EQ(e["end"].get<double>(), 1 + 176 * 1024.0 / 90000);
  EXPECT_EQ(e["width"], 352);
  EXPECT_EQ(e["height"], 288);
  ASSERT_EQ(e["images"].size(), 1u);
  const Json& im = e["images"][0];
  // spumux leaves out the picture's transparent border.
  const int x = im["x"], y = im["y"], w = im["w"], h = im["h"];
  // The source picture is 40 by 12 and sits at (100, 200). Without a border of 2 pixels on each
  // side it starts at (102, 202) and measures 36 by 8.
  EXPECT_EQ(x, 102);
  EXPECT_EQ(y, 202);
  EXPECT_EQ(w, 36);
  EXPECT_EQ(h, 8);
  const std::string ours = ffmpegPixels(im["png"]);
  testutil::TempDir dir;
  auto given = testutil::RunCommand(
      "ffmpeg -nostdin -v error -i " +
      testutil::ShellQuote(testutil::FixtureDir("hls_subtitles") + "/spu.png") +
      " -f rawvideo -pix_fmt rgba -");
  ASSERT_EQ(given.exit_code, 0);
  // Guards the substr calls below, which throw when they start past the end of the string.
  ASSERT_EQ(ours.size(), size_t(w * h * 8));
  const int givenWidth = 40, givenHeight = 12;
  ASSERT_EQ(given.out.size(), size_t(givenWidth * givenHeight * 4));
  int opaque = 0;
  for (int gy = 0; gy < givenHeight; ++gy) {
    for (int gx = 0; gx < givenWidth; ++gx) {
      const auto* p =
          reinterpret_cast<const uint8_t*>(&given.out[size_t(gy * givenWidth + gx) * 4]);
      // From source to cropped coordinates: gx = 2 gives ox = 100 + 2 - 102 = 0, the first column
      // kept, while gx = 0 gives -2, outside.
      const int ox = 100 + gx - x, oy = 200 + gy - y;
      const bool inside = ox >= 0 && ox < w && oy >= 0 && oy < h;
      if (p[3] == 0) {
        if (inside) {
          // Only the alpha digits, at offset 6 of the 8, are compared: the colour under a fully
          // transparent pixel is never seen and may differ.
          EXPECT_EQ(ours.substr(size_t(oy * w + ox) * 8 + 6, 2), "00") << gx << "," << gy;
        }
        continue;
      }
      ASSERT_TRUE(inside) << gx << "," << gy;
      ++opaque;
      EXPECT_EQ(ours.substr(size_t(oy * w + ox) * 8, 8), HexEncode(std::span(p, 4)))
          << gx << "," << gy;
    }
  }
  // 288 opaque pixels, the area of the cropped picture: the crop is tight and the loop did compare
  // colours.
  EXPECT_EQ(opaque, 36 * 8);
}

TEST_F(SubtitleFilm, UnknownResources) {
  // Segment 3 is the first past the end, since the film has segments 0 to 2. The other names ask
  // for a bitmap track as text, a text track as bitmap, a playlist of a bitmap track, or track 9,
  // which the film does not have.
  for (const char* name : {"b4-99.json", "b4-3.json", "s4.m3u8", "s4-0.vtt", "b2.json", "b2-0.json",
                           "b5.m3u8", "b9.json"}) {
    auto r = resource(*stream_, name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Text(), "ressource inconnue") << name;
  }
}

}  // namespace
}  // namespace sumbra::hls
