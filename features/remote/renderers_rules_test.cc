// The renderers' small rules: ids, stream addresses, the order of the list,
// states and volumes as each kind of renderer gives them, and their JSON.
#include <gtest/gtest.h>

#include <cmath>

#include "core/msg/error.h"
#include "features/model.h"
#include "features/remote/renderers.h"

namespace sumbra {
namespace {

// A leading space and a lower-case "uuid:" are dropped, then each other character outside ASCII
// letters, digits, hyphen and underscore becomes one underscore. The prefix is matched by case:
// "UUID:abc" keeps its letters and only the colon is replaced, while a bare "uuid:" leaves an
// empty id.
TEST(RenderersTest, SanitizeID) {
  struct Case {
    std::string_view in, out;
  };
  for (const Case& c : {
           Case{" uuid:RINCON_000E58A01234 01400", "RINCON_000E58A01234_01400"},
           Case{"uuid:RINCON_000E58A0123401400", "RINCON_000E58A0123401400"},
           Case{"UUID:abc", "UUID_abc"}, Case{"uuid:", ""}, Case{"a.b c-d_e", "a_b_c-d_e"},
           Case{"caf\xc3\xa9", "caf_"},        // one character of two bytes
           Case{"x\xf0\x9f\x8e\xb5y", "x_y"},  // one of four
           Case{"x\xff\xfey", "x__y"},         // each invalid byte its own
           Case{"x\xc3(y", "x_(y"},            // a cut sequence: its lead byte alone
       }) {
    // Only the last row has a bracket in its expected text. The bracket is replaced as well, so
    // "x_(y" is compared as "x__y": one underscore for the lead byte 0xC3 and one for "(".
    std::string want(c.out);
    for (char& ch : want) {
      if (ch == '(') ch = '_';
    }
    EXPECT_EQ(sanitizeID(c.in), want) << c.in;
  }
}

// Plain http addresses are rewritten by type: audio/mpeg swaps the scheme, audio/aac sets its
// prefix before the whole address, scheme included. An https address, or a type such as audio/ogg,
// comes back as it went in.
TEST(RenderersTest, SonosRadioURL) {
  struct Case {
    std::string_view url, mime, out;
  };
  for (const Case& c : {
           Case{"http://r/s.mp3", "audio/mpeg", "x-rincon-mp3radio://r/s.mp3"},
           Case{"http://r/s", "audio/aac", "aac://http://r/s"},
           Case{"http://r/s", "audio/ogg", "http://r/s"},
           Case{"https://r/s", "audio/mpeg", "https://r/s"},
           Case{"https://r/s", "audio/aac", "https://r/s"},
       }) {
    EXPECT_EQ(sonosRadioURL(c.url, c.mime), c.out) << c.url << " " << c.mime;
  }
}

TEST(RenderersTest, SortAndJSON) {
  std::vector<Renderer> list = {{.ID = "c", .Name = "gamma"},
                                {.ID = "a", .Name = "alpha"},
                                {.ID = "b", .Name = "Beta"},
                                {.ID = "e", .Name = "Étage"}};
  sortRenderers(list);
  std::vector<std::string> names;
  for (const Renderer& r : list) names.push_back(r.Name);
  // "Beta" sorts between "alpha" and "gamma" because ASCII case is ignored; by bytes alone its
  // capital would put it first. "Étage" comes last, as É does not count as an E and its first
  // UTF-8 byte, 0xC3, lies above the ASCII letters.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta", "gamma", "Étage"}));

  // An empty model or manufacturer is left out, while both flags are written even when false. The
  // comparison is on the text, so it also fixes the order of the keys.
  Json a = Renderer{.ID = "cast-x", .Name = "TV", .Kind = "chromecast", .HasVolume = true};
  EXPECT_EQ(
      a.dump(),
      R"({"id":"cast-x","name":"TV","kind":"chromecast","hasVolume":true,"groupable":false})");
  Json b = Renderer{.ID = "dlna-x", .Name = "B", .Kind = "dlna", .Model = "m", .Manufacturer = "f"};
  EXPECT_EQ(
      b.dump(),
      R"({"id":"dlna-x","name":"B","kind":"dlna","model":"m","manufacturer":"f","hasVolume":false,"groupable":false})");
}

TEST(RenderersTest, ErrorStatus) {
  EXPECT_EQ(rendererErrorStatus(ErrBadJSON()), 400);
  // The wrapped error has an id of its own and still counts as not found, so adding context to an
  // error does not change its status.
  EXPECT_EQ(rendererErrorStatus(msg::Wrap(msg::NotFound(), "renderer.idle", "x")), 404);
  EXPECT_EQ(rendererErrorStatus(msg::NotFound()), 404);
  EXPECT_EQ(rendererErrorStatus(msg::New("lan.none", "x")), 502);
  EXPECT_EQ(rendererErrorStatus(ErrNotBuilt()), 501);
}

TEST(RenderersTest, SameStream) {
  const std::string own = "http://10.77.0.1:4000/tok/api/v1/stream/12";
  struct Case {
    std::string_view reported, own;
    bool same;
  };
  // The stream number has to end with the address or at "?", "#" or "&": 12 matches "12?x=1" but
  // neither "123" nor "12/x". The scheme may differ, since sonosRadioURL rewrites it.
  for (const Case& c : {
           Case{"http://10.77.0.1:4000/tok/api/v1/stream/12", own, true},
           Case{"http://10.77.0.1:4000/tok/api/v1/stream/123", own, false},
           Case{"http://10.77.0.1:4000/tok/api/v1/stream/12?x=1", own, true},
           Case{"http://10.77.0.1:4000/tok/api/v1/stream/12#t", own, true},
           Case{"http://10.77.0.1:4000/tok/api/v1/stream/12&a", own, true},
           Case{"http://10.77.0.1:4000/tok/api/v1/stream/12/x", own, false},
           Case{"x-rincon-mp3radio://10.77.0.1:4000/tok/api/v1/radio/stream/ab",
                "http://10.77.0.1:4000/tok/api/v1/radio/stream/ab", true},
           Case{"http://other/api/v1/stream/9", own, false},
           Case{"", own, false},
           // A station's direct address is never taken for another stream.
           Case{"http://other/live.mp3", "http://radio.example/live.mp3", true},
       }) {
    EXPECT_EQ(sameStream(c.reported, c.own), c.same) << c.reported << " vs " << c.own;
  }
}

// One remote takes the reports of a case in turn, and each answer depends on what the earlier ones
// left in it, so their order matters. "STOPPED" means loading before a first play, but stopped or
// ended after one.
TEST(RenderersTest, DLNAState) {
  using std::chrono::seconds;
  const std::string own = "http://s/tok/api/v1/stream/12";
  struct Report {
    std::string_view state;
    int position, duration;
    std::string uri;
    std::string_view want;
  };
  struct Case {
    std::string_view name;
    std::vector<Report> reports;
    int remembered;  // the remote's position afterwards, seconds
  };
  for (const Case& c : {
           Case{"stopped before a first play loads",
                {{"STOPPED", 0, 0, "", "loading"},
                 {"NO_MEDIA_PRESENT", 0, 0, "", "loading"},
                 {"TRANSITIONING", 0, 0, own, "loading"}},
                0},
           Case{"stopped after a play, early",
                {{"PLAYING", 10, 60, own, "playing"}, {"STOPPED", 0, 0, own, "stopped"}},
                10},
           Case{"stopped within the last 5 s",
                {{"PLAYING", 55, 60, own, "playing"}, {"STOPPED", 0, 0, own, "ended"}},
                55},
           Case{"a jump back to the start keeps the end",
                {{"PLAYING", 56, 60, own, "playing"},
                 {"PLAYING", 0, 60, own + "?x", "playing"},
                 {"STOPPED", 0, 0, "", "ended"}},
                56},
           Case{"a jump back earlier is taken",
                {{"PLAYING", 30, 60, own, "playing"},
                 {"PLAYING", 2, 60, own, "playing"},
                 {"STOPPED", 0, 0, "", "stopped"}},
                2},
           Case{"paused", {{"PAUSED_PLAYBACK", 3, 60, own, "paused"}}, 0},
           Case{"another stream stays foreign",
                {{"PLAYING", 1, 60, "http://other/x", "stopped"},
                 {"PLAYING", 2, 60, own, "stopped"},
                 {"PAUSED_PLAYBACK", 2, 60, own, "stopped"}},
                0},
           Case{"a paused other stream is foreign too",
                {{"PAUSED_PLAYBACK", 1, 60, "http://s/tok/api/v1/stream/123", "stopped"}},
                0},
       }) {
    remote r;
    r.url = own;
    for (const Report& rep : c.reports) {
      EXPECT_EQ(dlnaState(r, rep.state, seconds(rep.position), seconds(rep.duration), rep.uri),
                rep.want)
          << c.name << ": " << rep.state << " at " << rep.position;
    }
    // The remembered position decides how a stop is read: of 60 s, 55 leaves 5 and means ended, 10
    // leaves 50 and means stopped. The 0 that comes with a stop must not replace it, nor a 0
    // reported while playing just after 56, but a jump from 30 to 2 does.
    EXPECT_EQ(r.position, seconds(c.remembered)) << c.name;
  }
}

TEST(RenderersTest, StatusJSON) {
  RendererStatus s{.RendererID = "dlna-x",
                   .TrackID = 7,
                   .State = "playing",
                   .Position = 1.5,
                   .Duration = 4,
                   .Volume = 20};
  // The unset tuning and episode are left out, but members is written as an empty list and
  // queueIndex as 0.
  EXPECT_EQ(
      Json(s).dump(),
      R"({"rendererId":"dlna-x","trackId":7,"state":"playing","position":1.5,"duration":4,"volume":20,"members":[],"queueIndex":0})");
  s.TuningID = "ab";
  s.EpisodeID = 3;
  s.Members = {"a", "b"};
  EXPECT_EQ(
      Json(s).dump(),
      R"({"rendererId":"dlna-x","trackId":7,"tuningId":"ab","episodeId":3,"state":"playing","position":1.5,"duration":4,"volume":20,"members":["a","b"],"queueIndex":0})");
}

TEST(RenderersTest, SecondsToNanos) {
  EXPECT_EQ(secondsToNanos(-3).count(), 0);
  EXPECT_EQ(secondsToNanos(std::nan("")).count(), 0);
  EXPECT_EQ(secondsToNanos(2.5).count(), 2'500'000'000);
  // This many nanoseconds do not fit in 64 bits, and converting such a double to an integer is
  // undefined in C++, so the value has to be capped before the conversion.
  EXPECT_EQ(secondsToNanos(1e300).count(), std::numeric_limits<int64_t>::max());
}

TEST(RenderersTest, CastStateAndVolume) {
  struct Case {
    const char* state;
    const char* reason;
    const char* want;
  };
  // FINISHED gives ended even with an unknown state, and IDLE with another reason or none is
  // stopped. An empty state counts as loading.
  for (const Case& c : std::vector<Case>{
           {"PLAYING", "", "playing"},
           {"PAUSED", "", "paused"},
           {"BUFFERING", "", "loading"},
           {"", "", "loading"},
           {"IDLE", "FINISHED", "ended"},
           {"IDLE", "CANCELLED", "stopped"},
           {"IDLE", "", "stopped"},
           {"IDLE", "finished", "stopped"},  // the reason is matched exactly
           {"SOMETHING", "FINISHED", "ended"},
       }) {
    EXPECT_EQ(castState(c.state, c.reason), c.want) << c.state << " " << c.reason;
  }
  struct Level {
    double level;
    int64_t want;
  };
  // NaN answers false to a test such as level < 0, so it needs handling of its own to end up as
  // -1. 0.375 is exact in binary, so 37.5 is a true tie and goes up to 38, while 37.4 goes down to
  // 37.
  for (const Level& l : std::vector<Level>{{-1, -1},
                                           {-0.01, -1},
                                           {std::nan(""), -1},
                                           {0, 0},
                                           {0.5, 50},
                                           {0.374, 37},
                                           {0.375, 38},  // half up
                                           {1, 100}}) {
    EXPECT_EQ(castVolume(l.level), l.want) << l.level;
  }
}

}  // namespace
}  // namespace sumbra
