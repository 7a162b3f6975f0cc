// The HLS resources of a presentation: master and media playlists, the
// resource name grammar, the still frame and what the route serves.
#include "core/hls/playlist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "core/hls/mp4.h"

namespace sumbra::hls {
namespace {

// Leaves the other fields at the defaults of `Track`, among them the default flag that the film's
// third track relies on.
Track playlistTrack(uint64_t number, int type, std::string codecID, std::string language = "eng") {
  Track t;
  t.Number = number;
  t.Type = type;
  t.CodecID = std::move(codecID);
  t.Language = std::move(language);
  // The codec string is built from these bytes: 0x64, 0x00 and 0x1F come back as "avc1.64001F" in
  // the playlists expected below.
  if (t.CodecID == "V_MPEG4/ISO/AVC") t.Private = {1, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0, 0};
  if (t.CodecID == "A_AAC") t.Private = {0x11, 0x90};
  return t;
}

// Video 1 (H.264 1920x1080), AAC stereo 2 (default flag cleared), AC-3 5.1
// 3 (default), SRT 4, PGS 5.
File film() {
  File f;
  f.Path = "/films/film.mkv";
  f.Size = 1000000000;
  // Nanoseconds. The first factor is widened before the multiplication, which would overflow 32
  // bits.
  f.ModTime = int64_t(1700000000) * 1000000000;
  // With this scale a tick is a millisecond, so the duration below is 3600 s and the cue at 6500
  // lies at 6.5 s.
  f.scale = 1000000;
  f.duration = 3600000;
  f.Tracks = {playlistTrack(1, 1, "V_MPEG4/ISO/AVC", "und"), playlistTrack(2, 2, "A_AAC", "fre"),
              playlistTrack(3, 2, "A_AC3", "eng"), playlistTrack(4, 17, "S_TEXT/UTF8", "fre"),
              playlistTrack(5, 17, "S_HDMV/PGS", "eng")};
  f.Tracks[0].Width = 1920;
  f.Tracks[0].Height = 1080;
  f.Tracks[1].Default = false;
  f.Tracks[1].Channels = 2;
  f.Tracks[2].Channels = 6;
  // Each cue pairs a segment's start with the position its read begins at. These make three
  // segments.
  f.cues = {{0, 10}, {6500, 20}, {12600, 30}};
  return f;
}

// Two audio codecs: one rendition group and one variant per codec, each
// variant naming the video's codec and its group's alone, the variant of the
// default track's group first; the renditions in the order of the tracks.
TEST(Playlists, Master) {
  // The AC-3 variant comes first although AAC is listed first among the renditions. The PGS track
  // gets no line, being a bitmap one. 8000000000 bits over 3600 s give 2222222.2, and 2666666.6
  // with the margin, both cut to whole numbers.
  auto s = newStream(film());
  EXPECT_EQ(master(*s),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio-mp4a.40.2\",NAME=\"Français\","
            "LANGUAGE=\"fr\",DEFAULT=YES,AUTOSELECT=YES,CHANNELS=\"2\",URI=\"a2.m3u8\"\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio-ac-3\",NAME=\"Anglais\",LANGUAGE=\"en\","
            "DEFAULT=YES,AUTOSELECT=YES,CHANNELS=\"6\",URI=\"a3.m3u8\"\n"
            "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"Français\",LANGUAGE=\"fr\","
            "DEFAULT=NO,AUTOSELECT=NO,FORCED=NO,URI=\"s4.m3u8\"\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=2666666,AVERAGE-BANDWIDTH=2222222,"
            "CODECS=\"avc1.64001F,ac-3\",RESOLUTION=1920x1080,AUDIO=\"audio-ac-3\","
            "SUBTITLES=\"subs\"\nv.m3u8\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=2666666,AVERAGE-BANDWIDTH=2222222,"
            "CODECS=\"avc1.64001F,mp4a.40.2\",RESOLUTION=1920x1080,AUDIO=\"audio-mp4a.40.2\","
            "SUBTITLES=\"subs\"\nv.m3u8\n");
}

// One audio codec: the one group "audio" and the one variant, as a film
// with a single codec has always had them.
TEST(Playlists, MasterOfOneCodec) {
  File f = film();
  // A replaced track starts with its default flag set, so track 3 stays the default and track 2,
  // now in the same group, turns to DEFAULT=NO.
  f.Tracks[2] = playlistTrack(3, 2, "A_AAC", "eng");
  // The new track does not inherit the six channels of the one it replaces.
  f.Tracks[2].Channels = 6;
  EXPECT_EQ(master(*newStream(f)),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"Français\",LANGUAGE=\"fr\","
            "DEFAULT=NO,AUTOSELECT=YES,CHANNELS=\"2\",URI=\"a2.m3u8\"\n"
            "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"Anglais\",LANGUAGE=\"en\","
            "DEFAULT=YES,AUTOSELECT=YES,CHANNELS=\"6\",URI=\"a3.m3u8\"\n"
            "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"Français\",LANGUAGE=\"fr\","
            "DEFAULT=NO,AUTOSELECT=NO,FORCED=NO,URI=\"s4.m3u8\"\n"
            "#EXT-X-STREAM-INF:BANDWIDTH=2666666,AVERAGE-BANDWIDTH=2222222,"
            "CODECS=\"avc1.64001F,mp4a.40.2\",RESOLUTION=1920x1080,AUDIO=\"audio\","
            "SUBTITLES=\"subs\"\nv.m3u8\n");
}

// Each case edits a fresh film and looks for fragments of the playlist, so it states only what its
// edit changes; a check common to the cases then counts lines.
TEST(Playlists, MasterCases) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*edit)(File&);
    std::vector<const char*> has, hasNot;
  };
  const Case cases[] = {
      {"no default flag: the first, its group's variant first",
       [](File& f) { f.Tracks[2].Default = false; },
       {"DEFAULT=YES,AUTOSELECT=YES,CHANNELS=\"2\"",
        "DEFAULT=YES,AUTOSELECT=YES,CHANNELS=\"6\"",  // the only one of its group
        "#EXT-X-STREAM-INF:BANDWIDTH=2666666,AVERAGE-BANDWIDTH=2222222,"
        "CODECS=\"avc1.64001F,mp4a.40.2\",RESOLUTION=1920x1080,AUDIO=\"audio-mp4a.40.2\"",
        "v.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=2666666,AVERAGE-BANDWIDTH=2222222,"
        "CODECS=\"avc1.64001F,ac-3\""},
       {}},
      {"one codec string once",
       [](File& f) { f.Tracks[2] = playlistTrack(3, 2, "A_AAC", "eng"); },
       {"CODECS=\"avc1.64001F,mp4a.40.2\"", "GROUP-ID=\"audio\""},
       {"GROUP-ID=\"audio-", "ac-3"}},
      {"one default per group: the group's own, else its first",
       [](File& f) {
         // Track 3 is the film's default and so its group's; this second AC-3 track must come out
         // as NO, since a group has one default.
         f.Tracks.push_back(playlistTrack(6, 2, "A_AC3", "ger"));
         f.Tracks.push_back(playlistTrack(7, 2, "A_AAC", "ita"));
         // The AAC group does not hold the film's default, so its own marked track 7 wins over
         // track 2, which comes first but is not marked.
         f.Tracks.back().Default = true;
         f.Tracks[1].Default = false;
       },
       {"GROUP-ID=\"audio-ac-3\",NAME=\"Anglais\",LANGUAGE=\"en\",DEFAULT=YES",
        "GROUP-ID=\"audio-ac-3\",NAME=\"Allemand\",LANGUAGE=\"de\",DEFAULT=NO",
        "GROUP-ID=\"audio-mp4a.40.2\",NAME=\"Français\",LANGUAGE=\"fr\",DEFAULT=NO",
        "GROUP-ID=\"audio-mp4a.40.2\",NAME=\"Italien\",LANGUAGE=\"it\",DEFAULT=YES"},
       {}},
      {"short film counts as 1 s",
       [](File& f) { f.duration = 200; },
       {"BANDWIDTH=9600000000,AVERAGE-BANDWIDTH=8000000000"},
       {}},
      {"no audio, no subtitles, no size",
       [](File& f) {
         // Only the video remains, so the variant's line must end right after CODECS, with no
         // audio or subtitle group named.
         f.Tracks.resize(1);
         f.Tracks[0].Width = 0;
       },
       {"CODECS=\"avc1.64001F\"\nv.m3u8\n"},
       {"AUDIO=", "SUBTITLES=", "RESOLUTION", "#EXT-X-MEDIA"}},
      {"MPEG-2 video: no CODECS",
       [](File& f) {
         // The audio codecs are still there, but CODECS must be missing from both variants.
         f.Tracks[0].CodecID = "V_MPEG2";
         f.Tracks[0].Private.assign(16, 0);
       },
       {"RESOLUTION=1920x1080"},
       {"CODECS"}},
      {"channels at least 1",
       [](File& f) { f.Tracks[1].Channels = 0; },
       {"CHANNELS=\"1\",URI=\"a2.m3u8\""},
       {}},
      {"forced subtitles",
       [](File& f) { f.Tracks[3].Name = "Français (forcés)"; },
       {"NAME=\"Français (forcés)\",LANGUAGE=\"fr\",DEFAULT=NO,AUTOSELECT=YES,FORCED=YES"},
       {}},
      {"no language tag",
       [](File& f) { f.Tracks[1].Language = "und"; },
       {"NAME=\"Inconnue\",DEFAULT=YES"},
       {}},
      {"a name and a tag from the file cannot add lines",
       [](File& f) {
         // Each line break must turn into a space, the CR LF at the end into two, and the double
         // quotes into single ones, so the name stays inside its attribute.
         f.Tracks[1].Name = "Evil\n#EXT-X-MEDIA:TYPE=AUDIO,URI=\"x.m3u8\"\r\n";
         // A broken tag is dropped with its whole attribute, not cleaned as a name is: the
         // expected text goes straight from NAME to DEFAULT.
         f.Tracks[3].Language = "fr-CA\n#EXT-X-BAD";
         // A hyphen is allowed, so a well-formed regional tag must come through whole.
         f.Tracks[2].Language = "en-GB";
       },
       {"NAME=\"Evil #EXT-X-MEDIA:TYPE=AUDIO,URI='x.m3u8'  \",LANGUAGE=\"fr\",DEFAULT=YES",
        "GROUP-ID=\"subs\",NAME=\"Français\",DEFAULT=NO", "LANGUAGE=\"en-GB\""},
       {"\n#EXT-X-MEDIA:TYPE=AUDIO,URI"}},
  };
  for (const Case& c : cases) {
    // Edited anew for each case, so no change leaks into the next.
    File f = film();
    c.edit(f);
    std::string m = master(*newStream(f));
    for (const char* want : c.has)
      EXPECT_NE(m.find(want), std::string::npos) << c.name << "\n" << m;
    for (const char* not_ : c.hasNot) EXPECT_EQ(m.find(not_), std::string::npos) << c.name;
    // Every line is a tag or a variant's URI.
    size_t lines = std::count(m.begin(), m.end(), '\n');
    size_t tags = 0, variants = 0;
    // A tag is counted by the line break before it, which misses the first line; hence the 1 added
    // below. The unedited film has 10 lines: 7 tags found this way, the first one, and 2 variant
    // addresses.
    for (size_t at = 0; (at = m.find("\n#", at)) != std::string::npos; ++at) ++tags;
    for (size_t at = 0; (at = m.find("#EXT-X-STREAM-INF:", at)) != std::string::npos; ++at) {
      ++variants;
    }
    EXPECT_EQ(lines, tags + 1 + variants) << c.name;
    // Holds for the film without audio as well, where no group exists to bring a variant.
    EXPECT_GE(variants, 1u) << c.name;
  }
}

TEST(Playlists, MediaPlaylists) {
  File f = film();
  f.duration = 14600;  // segments of 6.5, 6.1 and 2.0 s
  auto s = newStream(f);
  // An ASSERT cannot be used in a lambda that returns a value, so a missing resource gives an
  // empty text and the comparison fails too.
  auto text = [&](std::string_view name) {
    auto r = resource(*s, name);
    EXPECT_TRUE(r) << name;
    if (!r) return std::string();
    EXPECT_EQ(r->type, "application/vnd.apple.mpegurl");
    return std::string(r->data.begin(), r->data.end());
  };
  // The same for the three kinds, since they share the segments. The longest is 6.5 s, so the
  // target is 7.
  const std::string head =
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:7\n#EXT-X-MEDIA-SEQUENCE:0\n"
      "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  EXPECT_EQ(text("v.m3u8"), head +
                                "#EXT-X-MAP:URI=\"v.mp4\"\n#EXTINF:6.500,\nv0.m4s\n"
                                "#EXTINF:6.100,\nv1.m4s\n#EXTINF:2.000,\nv2.m4s\n#EXT-X-ENDLIST\n");
  EXPECT_EQ(text("a2.m3u8"), head +
                                 "#EXT-X-MAP:URI=\"a2.mp4\"\n#EXTINF:6.500,\na2-0.m4s\n"
                                 "#EXTINF:6.100,\na2-1.m4s\n#EXTINF:2.000,\na2-2.m4s\n"
                                 "#EXT-X-ENDLIST\n");
  // WebVTT has no initialization segment, so no map line is expected.
  EXPECT_EQ(text("s4.m3u8"), head +
                                 "#EXTINF:6.500,\ns4-0.vtt\n#EXTINF:6.100,\ns4-1.vtt\n"
                                 "#EXTINF:2.000,\ns4-2.vtt\n#EXT-X-ENDLIST\n");
  EXPECT_EQ(text("master.m3u8"), master(*s));

  // A target of at least 1 s.
  File tiny = film();
  tiny.cues = {{0, 10}};
  tiny.duration = 300;
  EXPECT_NE(mediaPlaylist(*newStream(tiny), "", [](size_t) { return "x"; })
                .find("#EXT-X-TARGETDURATION:1\n"),
            std::string::npos);
}

// Clusters of 1 s each holding a video key frame and an AAC frame; records
// where each read started.
class recordingSource : public frameSource {
 public:
  // Positions here are cluster numbers: position 6 is the cluster at 6000 ms. Reading goes on
  // until a callback returns false or the clusters run out.
  Status readFrom(int64_t pos, const FrameFn& onFrame, const ClusterFn& onCluster) override {
    // Noted on each call, so the list gives both where reads began and how many there were.
    starts.push_back(pos);
    for (int64_t c = pos; c < 200; ++c) {
      if (!onFrame({1, c * 1000, 0, true, -1, {0, 0, 0, 1, 0x65}})) return Ok();
      if (!onFrame({2, c * 1000 + 10, 0, true, -1, {0x21, 0x10}})) return Ok();
      if (!onCluster(c * 1000, 100)) return Ok();
    }
    return Ok();
  }
  std::vector<int64_t> starts;
};

// Segments of exactly 6 s, hence six clusters each: segment i starts at i * 6000 ms and is read
// from position i * 6.
std::shared_ptr<Stream> recorded(const std::shared_ptr<recordingSource>& src, int segments) {
  File f = film();
  f.duration = segments * 6000.0;
  f.cues.clear();
  for (int i = 0; i < segments; ++i) f.cues.push_back({i * 6000, i * 6});
  // Frames then come from the recording source, and the film's path need not exist.
  f.source = src;
  return newStream(std::move(f));
}

TEST(Playlists, UnknownResources) {
  auto src = std::make_shared<recordingSource>();
  auto s = recorded(src, 3);
  // The names fail for different reasons: an index past the three segments, a track that does not
  // exist, a letter that does not suit the subtitle's kind, an extension that does not suit the
  // letter, or bad syntax. The 20-digit number is 2^64 + 1: if parsing wrapped, it would become
  // track 1, which exists.
  for (const char* name : {"v3.m4s",   "a9.m3u8",   "b4.json",
                           "s5.m3u8",  "b5.m3u8",   "b5.mp4",
                           "b5-0.m4s", "x.m3u8",    ".m3u8",
                           "",         "a.m3u8",    "a-0.m4s",
                           "a2-x.m4s", "a2--1.m4s", "a2-0.vtt",
                           "s4-0.m4s", "s4.mp4",    "v.vtt",
                           "v0.json",  "a+2.m3u8",  "a18446744073709551617.m3u8",
                           "v-1.m4s",  "v99.m4s",   "V.m3u8",
                           "a2-0",     "v0",        "frame.png",
                           "v.m3u8.x"}) {
    auto r = resource(*s, name);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().SameAs(errNoResource())) << name;
  }
  // The letter is not otherwise tied to the type; an index may carry a sign.
  for (const char* name : {"s2.m3u8", "a1.mp4", "v+1.m4s", "a2-00.m4s"}) {
    EXPECT_TRUE(resource(*s, name)) << name;
  }
  // An initialization segment takes its type from the track, so the letter 'a' does not make this
  // one audio.
  EXPECT_EQ(resource(*s, "a1.mp4")->type, "video/mp4");
  EXPECT_EQ(resource(*s, "a2.mp4")->type, "audio/mp4");
  EXPECT_EQ(resource(*s, "a2-1.m4s")->type, "audio/mp4");
  // The source gives no frames for track 4, so a segment without subtitles must still be answered.
  EXPECT_EQ(resource(*s, "s4-0.vtt")->type, "text/vtt");

  File audioOnly = film();
  // With the video gone, what depends on it is unknown, while the audio playlist below still
  // works.
  audioOnly.Tracks.erase(audioOnly.Tracks.begin());
  auto a = newStream(audioOnly);
  EXPECT_FALSE(resource(*a, "master.m3u8"));
  EXPECT_FALSE(resource(*a, "v.m3u8"));
  EXPECT_FALSE(resource(*a, "frame.mp4"));
  EXPECT_TRUE(resource(*a, "a2.m3u8"));
}

TEST(Playlists, Segments) {
  auto src = std::make_shared<recordingSource>();
  auto s = recorded(src, 3);
  auto v = resource(*s, "v1.m4s");
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(v->type, "video/mp4");
  const File& f = s->file();
  // Gathered again to build the expected bytes by hand; the count of reads below shows that it
  // reuses the read `resource` made.
  auto frames = s->gather(1);
  ASSERT_TRUE(frames);
  timedSamples vs = s->videoSamples(f.Tracks[0], (*frames)->of(1));
  // One key frame per cluster of 1 s, and six clusters in the segment.
  EXPECT_EQ(vs.samples.size(), 6u);
  // Segment 1 starts at 6 s, which is 540000 on the 90 kHz clock.
  EXPECT_EQ(vs.base, 6u * 90000);
  // Segment 1 carries the sequence number 2, as fragments count from 1.
  EXPECT_EQ(v->data, mediaSegment(2, vs.base, vs.samples, true));
  auto a = resource(*s, "a2-1.m4s");
  ASSERT_TRUE(a);
  timedSamples as = s->audioSamples(f.Tracks[1], (*frames)->of(2));
  EXPECT_EQ(a->data, mediaSegment(2, as.base, as.samples, false));
  // Two resources and one direct gather of segment 1 led to a single read, from position 6.
  EXPECT_EQ(src->starts, (std::vector<int64_t>{6}));  // one read for both
  EXPECT_EQ(resource(*s, "v.mp4")->data, initSegment(f.Tracks[0]));
}

TEST(Playlists, Frame) {
  auto src = std::make_shared<recordingSource>();
  // 25 / 10 gives segment 2, whose read starts at position 2 * 6 = 12.
  auto s = recorded(src, 25);
  auto r = resource(*s, "frame.mp4");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(src->starts, (std::vector<int64_t>{12}));  // segment 2
  std::vector<uint8_t> want = initSegment(s->file().Tracks[0]);
  auto frames = s->gather(2);
  // Its cto is left as it is, so the comparison also needs it to be 0 already. `frames` must stay
  // in scope while the sample's data is used.
  sample one = s->videoSamples(s->file().Tracks[0], (*frames)->of(1)).samples.front();
  std::vector<uint8_t> seg = mediaSegment(1, 0, {one}, true);
  want.insert(want.end(), seg.begin(), seg.end());
  EXPECT_EQ(r->data, want);
  EXPECT_EQ(r->type, "video/mp4");
}

std::vector<uint8_t> readAll(io::ReadableFile& f) {
  std::vector<uint8_t> out;
  auto size = f.Size();
  EXPECT_TRUE(size);
  if (!size) return out;
  // Sized before the read, because `ReadFull` fills the buffer it is given.
  out.resize(static_cast<size_t>(*size));
  EXPECT_TRUE(io::ReadFull(f, out));
  return out;
}

// Compares what the route serves with the copy made by `resource`, then checks who keeps a
// segment's read alive.
TEST(Playlists, Serve) {
  auto src = std::make_shared<recordingSource>();
  auto s = recorded(src, 3);
  struct Case {
    const char* name;
    const char* type;  // "" when there is no such resource
    const char* cache;
  };
  const Case cases[] = {
      {"master.m3u8", "application/vnd.apple.mpegurl", "no-cache"},
      {"v0.m4s", "video/mp4", "max-age=3600"},
      {"s4-0.vtt", "text/vtt", "max-age=3600"},
      {"v99.m4s", "", ""},
      {"a9.m3u8", "", ""},
  };
  for (const Case& c : cases) {
    auto served = Serve(*s, c.name);
    // An empty type marks a name that must fail; there is no answer to look at, so the case ends
    // here.
    if (*c.type == 0) {
      ASSERT_FALSE(served) << c.name;
      EXPECT_EQ(served.error().Text(), "ressource inconnue") << c.name;
      continue;
    }
    ASSERT_TRUE(served) << c.name << ": " << served.error().Text();
    EXPECT_EQ(served->type, c.type) << c.name;
    EXPECT_EQ(served->cacheControl, c.cache) << c.name;
    // The film's time: Tue, 14 Nov 2023 22:13:20 GMT.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(served->modified.time_since_epoch())
                  .count(),
              1700000000)
        << c.name;
    auto whole = resource(*s, c.name);
    ASSERT_TRUE(whole);
    // The body joined from pieces must read the same as the single buffer.
    EXPECT_EQ(readAll(*served->body), whole->data) << c.name;
  }
  // A segment's answer reads the samples where its read keeps them, which
  // lives as long as the answer.
  auto served = Serve(*s, "a2-2.m4s");
  ASSERT_TRUE(served);
  // A weak pointer watches the read without holding it; a shared one would keep it alive and prove
  // nothing.
  std::weak_ptr<const SegmentFrames> read = *s->gather(2);
  // Taken while the stream still exists, as it is dropped on the next line.
  const std::vector<uint8_t> want = resource(*s, "a2-2.m4s")->data;
  // With the stream gone, the answer's body is what still holds the read.
  s.reset();
  EXPECT_FALSE(read.expired());
  EXPECT_EQ(readAll(*served->body), want);
  // Releasing the body must free the read, which shows that nothing else kept a share of it.
  served->body.reset();
  EXPECT_TRUE(read.expired());

  // A failed read gives its own error.
  File gone = film();
  // No source is set here, so the segment is read from this path, and the error must name it
  // instead of being the one for an unknown resource.
  gone.Path = "/nonexistent/film.mkv";
  auto g = newStream(gone);
  auto failed = Serve(*g, "v0.m4s");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("/nonexistent/film.mkv"), std::string::npos)
      << failed.error().Text();
}

}  // namespace
}  // namespace sumbra::hls
