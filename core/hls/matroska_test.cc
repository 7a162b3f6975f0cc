// The Matroska reader over files from the test writer, whose own list of
// frames is the oracle.
#include "core/hls/matroska.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <cstdio>

#include "core/hls/ebml_testutil.h"
#include "core/msg/error.h"
#include "tests/support/testutil.h"

namespace sumbra::hls {
namespace {

using namespace testing;

// Writes a file into a fresh folder.
std::string writeFile(const testutil::TempDir& dir, const std::string& name, const Buf& b) {
  testutil::WriteBytes(dir / name, b);
  return dir / name;
}

Buf frameOf(char c, size_t n) { return Buf(n, uint8_t(c)); }

// The file of the writer that holds every case of the frame walk at once: no
// cues; a disabled track and an entry without number; the three lacings and
// a fixed lacing that does not divide; header stripping; a damaged zlib
// frame; BlockGroups with and without ReferenceBlock; a block of a track the
// file does not have.
struct sampleFile {
  Buf bytes;
  std::vector<wantFrame> frames;
  std::vector<int64_t> cueTimes;
};

sampleFile makeSampleFile() {
  sampleFile s;
  const Buf strip = text("Dia");
  Buf tracks =
      el(kTracks,
         cat({trackEntry(1, 1, "V_MPEG4/ISO/AVC",
                         {el(kVideo, cat({uintEl(kPixelWidth, 320), uintEl(kPixelHeight, 180)}))}),
              trackEntry(
                  2, 2, "A_AAC",
                  {strEl(kLanguage, "fre"), strEl(kLanguageBCP47, "fr-CA"),
                   el(kAudio, cat({floatEl(kSamplingFrequency, 48000), uintEl(kChannels, 2)}))}),
              trackEntry(3, 2, "A_AC3", {uintEl(kFlagEnabled, 0)}),
              el(kTrackEntry, cat({uintEl(kTrackType, 2), strEl(kCodecID, "A_OPUS")})),
              trackEntry(5, 17, "S_TEXT/UTF8",
                         {el(kContentEncodings,
                             el(kContentEncoding,
                                el(kContentCompression, cat({uintEl(kContentCompAlgo, 3),
                                                             el(kContentCompSettings, strip)}))))}),
              trackEntry(6, 17, "S_HDMV/PGS",
                         {el(kContentEncodings,
                             el(kContentEncoding,
                                el(kContentCompression, uintEl(kContentCompAlgo, 0))))})}));
  Buf info = el(kInfo, strEl(0x4D80, "test writer"));

  auto& out = s.frames;
  clusterWriter c1(0, &out);
  c1.simple(1, 10, true, 0, {frameOf('v', 300)});
  c1.simple(2, 0, true, 1, {frameOf('a', 300), frameOf('b', 20), frameOf('c', 7)});
  c1.simple(5, 5, true, 0, {text("logue")}, std::vector<Buf>{text("Dialogue")});
  Buf pgs = frameOf('p', 2000);
  c1.simple(6, 6, true, 0, {zlibBytes(pgs)}, std::vector<Buf>{pgs});

  clusterWriter c2(1000, &out);
  c2.simple(1, 0, false, 0, {frameOf('w', 50)});  // not a key frame: no cue here
  c2.simple(2, 3, true, 3, {frameOf('d', 100), frameOf('e', 98), frameOf('f', 33)});
  c2.skipped(blockBytes(2, 4, 0x80, 2, {frameOf('g', 10), frameOf('h', 10), frameOf('i', 11)}));
  Buf damaged = zlibBytes(frameOf('q', 500));
  damaged[damaged.size() / 2] ^= 0x55;
  c2.skipped(blockBytes(6, 8, 0x80, 0, {damaged}));
  c2.group(1, 40, true, -1, frameOf('x', 40));

  clusterWriter c3(2000, &out);
  c3.group(1, 2, false, 40, frameOf('y', 60));
  c3.simple(2, 5, false, 2, {frameOf('j', 12), frameOf('k', 12), frameOf('l', 12)});
  c3.skipped(blockBytes(3, 0, 0x80, 0, {frameOf('z', 5)}));  // the disabled track
  c3.skipped(blockBytes(9, 0, 0x80, 0, {frameOf('z', 5)}));  // no such track
  c3.group(6, 9, false, 1000, zlibBytes(frameOf('r', 70000)));
  out.back().data = frameOf('r', 70000);

  s.bytes = matroskaFile(cat({info, tracks, c1.bytes(), c2.bytes(), c3.bytes()}));
  s.cueTimes = {10, 2002};
  return s;
}

std::string md5Hex(const Buf& b) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), sum, &n, EVP_md5(), nullptr);
  char hex[3];
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", sum[i]);
    out += hex;
  }
  return out;
}

TEST(Matroska, WriterFileFramesAndCues) {
  sampleFile s = makeSampleFile();
  auto f = parseBytes(s.bytes);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->scale, 1000000);
  std::vector<int64_t> times;
  for (const cuePoint& c : f->cues) times.push_back(c.time);
  EXPECT_EQ(times, s.cueTimes);
  EXPECT_EQ(f->duration, 2002);

  ASSERT_EQ(f->Tracks.size(), 4u);
  const Track* v = f->videoTrack();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Language, "eng");
  EXPECT_TRUE(v->Default);
  EXPECT_EQ(v->Width, 320);
  EXPECT_EQ(v->Height, 180);
  EXPECT_EQ(v->firstPTS, 10);
  EXPECT_EQ(v->firstFrame, frameOf('v', 300));
  const Track* a = f->track(2);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Language, "fr-CA");
  EXPECT_EQ(a->SampleRate, 48000);
  EXPECT_EQ(a->Channels, 2);
  EXPECT_EQ(a->firstFrame, frameOf('a', 300));
  EXPECT_EQ(f->track(3), nullptr);
  EXPECT_EQ(f->track(5)->strip, text("Dia"));
  EXPECT_TRUE(f->track(6)->zlib);
  EXPECT_EQ(f->track(6)->firstPTS, 0);  // subtitles get no first frame

  std::vector<wantFrame> got;
  ASSERT_TRUE(walkBytes(s.bytes, *f, got));
  ASSERT_EQ(got.size(), s.frames.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], s.frames[i]) << "frame " << i;
}

// The test program prints the writer's list, and the File as the reader sees it.
TEST(Matroska, TestProgramOnWriterFile) {
  std::string bin = testutil::BuildDir() + "/tools/sumbra-mkv/sumbra-mkv";
  if (!testutil::Exists(bin)) GTEST_SKIP() << "sumbra-mkv not built";
  sampleFile s = makeSampleFile();
  testutil::TempDir dir;
  std::string path = writeFile(dir, "writer.mkv", s.bytes);
  auto run = [](const std::string& cmd) {
    testutil::CommandResult r = testutil::RunCommand(cmd);
    EXPECT_EQ(r.exit_code, 0) << cmd;
    return r.out;
  };
  std::string want;
  for (const wantFrame& f : s.frames) {
    char line[200];
    std::snprintf(line, sizeof line, "%llu %lld %d %d %lld %zu %s\n",
                  static_cast<unsigned long long>(f.track), static_cast<long long>(f.pts), f.lace,
                  f.key ? 1 : 0, static_cast<long long>(f.duration), f.data.size(),
                  md5Hex(f.data).c_str());
    want += line;
  }
  EXPECT_EQ(run(bin + " -frames " + testutil::ShellQuote(path)), want);
  std::string info = run(bin + " " + testutil::ShellQuote(path));
  EXPECT_NE(info.find("\"scale\":1000000,\"duration\":2002.0,"), std::string::npos) << info;
  EXPECT_NE(info.find("\"cues\":[[10,"), std::string::npos) << info;
  EXPECT_NE(info.find("],[2002,"), std::string::npos) << info;
  EXPECT_NE(
      info.find("\"number\":1,\"type\":1,\"codecID\":\"V_MPEG4/ISO/AVC\",\"language\":\"eng\""),
      std::string::npos);
  EXPECT_NE(info.find("\"number\":2,\"type\":2,\"codecID\":\"A_AAC\",\"language\":\"fr-CA\""),
            std::string::npos);
  EXPECT_EQ(run(bin + " -count " + testutil::ShellQuote(path)), "1 4\n2 9\n5 1\n6 2\n");
}

TEST(Matroska, Unlace) {
  struct Case {
    const char* name;
    int lacing;
    Buf data;
    std::vector<size_t> sizes;  // empty: fails
  };
  const Buf x(300, 7);
  auto with = [&](Buf head, size_t rest) { return cat({head, Buf(rest, 1)}); };
  const Case cases[] = {
      {"none", 0, with({}, 5), {5}},
      {"none, empty", 0, {}, {0}},
      {"xiph", 1, with({2, 255, 45, 20}, 300 + 20 + 7), {300, 20, 7}},
      {"xiph, 255 then 0", 1, with({1, 255, 0}, 260), {255, 5}},
      {"xiph, sizes run out", 1, {2, 255, 255}, {}},
      {"xiph, sizes past the data", 1, with({1, 20}, 10), {}},
      {"xiph, last empty", 1, with({1, 4}, 4), {4, 0}},
      {"fixed", 2, with({2}, 33), {11, 11, 11}},
      {"fixed, not dividing", 2, with({2}, 32), {}},
      {"fixed, empty frames", 2, {3}, {0, 0, 0, 0}},
      {"ebml 100, -2, rest", 3, with({2, 0xE4, 0xBD}, 100 + 98 + 30), {100, 98, 30}},
      {"ebml, two-byte difference", 3, with({2, 0x81, 0x60, 0x1E}, 1 + 32 + 1), {1, 32, 1}},
      {"ebml, negative size", 3, with({2, 0x82, 0xBA}, 20), {}},
      {"ebml, sizes past the data", 3, with({1, 0xC0}, 10), {}},
      {"ebml, unreadable size", 3, {1, 0x00, 1, 2}, {}},
      {"ebml, one frame", 3, with({0}, 9), {9}},
      {"laced, no count", 1, {}, {}},
  };
  for (const Case& c : cases) {
    auto frames = unlace(c.data, c.lacing);
    if (c.sizes.empty()) {
      EXPECT_FALSE(frames) << c.name;
      continue;
    }
    ASSERT_TRUE(frames) << c.name;
    std::vector<size_t> sizes;
    for (bytes b : *frames) sizes.push_back(b.size());
    EXPECT_EQ(sizes, c.sizes) << c.name;
  }
}

TEST(Matroska, ParseBlockKeysAndTimes) {
  File f;
  f.Tracks.push_back(Track{.Number = 1, .Type = 1});
  struct Case {
    const char* name;
    Buf block;
    bool simple;
    bool key;  // for a Block
    int64_t clusterTime;
    int64_t wantPTS;
    bool wantKey;
    bool skipped;
  };
  const Case cases[] = {
      {"simple key", blockBytes(1, -5, 0x80, 0, {{1}}), true, false, 100, 95, true, false},
      {"simple, not key", blockBytes(1, 7, 0x00, 0, {{1}}), true, true, 100, 107, false, false},
      {"block without reference", blockBytes(1, 0, 0x00, 0, {{1}}), false, true, 0, 0, true, false},
      {"block with reference", blockBytes(1, 0, 0x80, 0, {{1}}), false, false, 0, 0, false, false},
      {"time wraps", blockBytes(1, 1, 0x80, 0, {{1}}), true, false, INT64_MAX, INT64_MIN, true,
       false},
      {"other track", blockBytes(2, 0, 0x80, 0, {{1}}), true, false, 0, 0, false, true},
      {"too short", {0x81, 0x00, 0x00}, true, false, 0, 0, false, true},
      {"no track number", {0x00, 0x81, 0x00, 0x00, 0x80}, true, false, 0, 0, false, true},
  };
  for (const Case& c : cases) {
    std::vector<Frame> got;
    bool go = parseBlock(c.block, f, c.clusterTime, c.simple, -1, c.key, [&](Frame fr) {
      got.push_back(std::move(fr));
      return true;
    });
    EXPECT_TRUE(go) << c.name;
    if (c.skipped) {
      EXPECT_TRUE(got.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0].PTS, c.wantPTS) << c.name;
    EXPECT_EQ(got[0].Key, c.wantKey) << c.name;
  }
  // A callback that asks to stop ends the block and says so.
  int calls = 0;
  EXPECT_FALSE(parseBlock(blockBytes(1, 0, 0x80, 1, {{1}, {2}, {3}}), f, 0, true, -1, false,
                          [&](Frame) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

TEST(Matroska, Inflate) {
  Buf data = frameOf('z', 3 << 20);  // more than one first pass keeps
  auto big = inflate(zlibBytes(data));
  ASSERT_TRUE(big);
  EXPECT_EQ(*big, data);
  auto small = inflate(zlibBytes(text("hello")));
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, text("hello"));
  auto empty = inflate(zlibBytes({}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  Buf z = zlibBytes(text("hello hello hello"));
  EXPECT_FALSE(inflate(Buf(z.begin(), z.end() - 3)));  // cut before its end
  EXPECT_FALSE(inflate({}));
  EXPECT_FALSE(inflate(text("not zlib at all")));
  EXPECT_FALSE(inflate(zlibBytes(frameOf('z', 1001)), 1000));  // over the bound
  EXPECT_TRUE(inflate(zlibBytes(frameOf('z', 1000)), 1000));
  // A stream that asks for a preset dictionary.
  Buf dict = {0x78, 0xBB, 0, 0, 0, 1, 0x03, 0x00};
  EXPECT_FALSE(inflate(dict));
}

TEST(Matroska, SortCues) {
  struct Case {
    const char* name;
    std::vector<cuePoint> in, want;
  };
  const Case cases[] = {
      {"sorted", {{0, 10}, {5, 20}}, {{0, 10}, {5, 20}}},
      {"unsorted", {{5, 20}, {0, 10}, {9, 30}}, {{0, 10}, {5, 20}, {9, 30}}},
      {"same cluster twice keeps the first", {{0, 10}, {4, 10}, {8, 20}}, {{0, 10}, {8, 20}}},
      {"same time", {{0, 10}, {5, 20}, {5, 20}}, {{0, 10}, {5, 20}}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<cuePoint> cues = c.in;
    sortCues(cues);
    EXPECT_EQ(cues, c.want) << c.name;
  }
}

// Cue points as the reader keeps them, from Cues elements in several places.
TEST(Matroska, Cues) {
  const Buf video = trackEntry(1, 1, "V_VP9");
  const Buf audio = trackEntry(2, 2, "A_OPUS");
  std::vector<wantFrame> sink;
  clusterWriter c(0, &sink);
  c.simple(1, 0, true, 0, {{1}});
  c.simple(2, 0, true, 0, {{2}});
  const Buf cluster = c.bytes();
  auto cues = [](std::initializer_list<Buf> points) {
    Buf body;
    for (const Buf& p : points) body = cat({body, p});
    return el(kCues, body);
  };
  struct Case {
    const char* name;
    Buf segment;
    std::vector<int64_t> times;
  };
  // Offsets are relative to the Segment's data; the cluster sits where the
  // layout puts it, and cue positions only need to differ.
  const Case cases[] = {
      {"video track only",
       cat({el(kTracks, cat({video, audio})),
            cues({cuePointEl(0, 1, 100), cuePointEl(5, 2, 200), cuePointEl(9, 1, 300)}), cluster}),
       {0, 9}},
      {"tracks after cues: any track",
       cat({cues({cuePointEl(0, 1, 100), cuePointEl(5, 2, 200)}), el(kTracks, cat({video, audio})),
            cluster}),
       {0, 5}},
      {"same cluster twice",
       cat({el(kTracks, video),
            cues({cuePointEl(0, 1, 100), cuePointEl(4, 1, 100), cuePointEl(8, 1, 300)}), cluster}),
       {0, 8}},
      {"position before time is ignored",
       cat({el(kTracks, video),
            cues({el(kCuePoint, cat({el(kCueTrackPositions, cat({uintEl(kCueTrack, 1),
                                                                 uintEl(kCueClusterPosition, 5)})),
                                     uintEl(kCueTime, 3)})),
                  cuePointEl(7, 1, 300)}),
            cluster}),
       {7}},
      {"no SeekHead: the walk skips clusters to the Cues",
       cat({el(kTracks, video), cluster, cluster,
            cues({cuePointEl(0, 1, 1), cuePointEl(6, 1, 2)})}),
       {0, 6}},
  };
  for (const Case& k : cases) {
    auto f = parseBytes(matroskaFile(k.segment));
    ASSERT_TRUE(f) << k.name << ": " << f.error().Text();
    std::vector<int64_t> times;
    for (const cuePoint& p : f->cues) times.push_back(p.time);
    EXPECT_EQ(times, k.times) << k.name;
    EXPECT_EQ(f->duration, static_cast<double>(k.times.back())) << k.name;
  }
}

// ffmpeg's layout: a SeekHead that points to Cues after the clusters.
TEST(Matroska, SeekHeadToCuesAtTheEnd) {
  const Buf tracks = el(kTracks, trackEntry(1, 1, "V_VP9"));
  const Buf info = el(kInfo, cat({uintEl(kTimestampScale, 100000), floatEl(kDuration, 12345)}));
  std::vector<wantFrame> sink;
  clusterWriter c1(0, &sink), c2(50, &sink);
  c1.simple(1, 0, true, 0, {{1}});
  c2.simple(1, 0, true, 0, {{2}});
  // The SeekHead has a fixed size, so the Cues position is known before it
  // is written.
  auto seekHead = [](uint64_t pos) {
    return el(kSeekHead,
              el(kSeek, cat({el(kSeekID, idBytes(kCues)),
                             el(kSeekPosition, {0, 0, 0, 0, uint8_t(pos >> 24), uint8_t(pos >> 16),
                                                uint8_t(pos >> 8), uint8_t(pos)})})));
  };
  const size_t before = seekHead(0).size() + info.size() + tracks.size();
  const uint64_t cuesPos = before + c1.bytes().size() + c2.bytes().size();
  const uint64_t c2Pos = before + c1.bytes().size();
  Buf body = cat({seekHead(cuesPos), info, tracks, c1.bytes(), c2.bytes(),
                  el(kCues, cat({cuePointEl(0, 1, before), cuePointEl(50, 1, c2Pos)}))});
  Buf file = matroskaFile(body);
  auto f = parseBytes(file);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->scale, 100000);
  EXPECT_EQ(f->duration, 12345);
  ASSERT_EQ(f->cues.size(), 2u);
  EXPECT_EQ(f->cues[0].pos, f->segStart + int64_t(before));
  EXPECT_EQ(f->cues[1].pos, f->segStart + int64_t(c2Pos));
  EXPECT_EQ(f->clusters, f->cues[0].pos);
  EXPECT_DOUBLE_EQ(f->Seconds(50), 0.005);
  EXPECT_DOUBLE_EQ(f->DurationSeconds(), 1.2345);

  // Cues that cannot be read there: the clusters are indexed instead.
  Buf broken = matroskaFile(cat({seekHead(cuesPos + 1), info, tracks, c1.bytes(), c2.bytes(),
                                 el(kCues, cuePointEl(0, 1, before))}));
  f = parseBytes(broken);
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_EQ(f->cues.size(), 2u);
  EXPECT_EQ(f->cues[1], (cuePoint{50, f->segStart + int64_t(c2Pos)}));
}

TEST(Matroska, IndexClusters) {
  struct Case {
    const char* name;
    Buf tracks;
    std::function<void(clusterWriter&)> c1, c2;
    std::vector<int64_t> times;
  };
  const Buf video = trackEntry(1, 1, "V_VP9");
  const Buf audio = trackEntry(2, 2, "A_OPUS");
  const Case cases[] = {
      {"video key frames only",
       el(kTracks, cat({video, audio})),
       [](clusterWriter& c) {
         c.simple(2, 0, true, 0, {{1}});
         c.simple(1, 3, true, 0, {{1}});
       },
       [](clusterWriter& c) {
         c.simple(1, 0, false, 0, {{1}});
         c.simple(1, 2, true, 0, {{1}});
       },
       {3}},
      {"no video: the first block of any track",
       el(kTracks, audio),
       [](clusterWriter& c) { c.simple(2, 4, true, 0, {{1}}); },
       [](clusterWriter& c) { c.simple(2, 6, false, 0, {{1}}); },
       {4}},
      {"no video, no block: the cluster's time",
       el(kTracks, audio),
       [](clusterWriter&) {},
       [](clusterWriter& c) { c.simple(2, 6, true, 0, {{1}}); },
       {0, 1006}},
  };
  for (const Case& k : cases) {
    std::vector<wantFrame> sink;
    clusterWriter c1(0, &sink), c2(1000, &sink);
    k.c1(c1);
    k.c2(c2);
    auto f = parseBytes(matroskaFile(cat({k.tracks, c1.bytes(), c2.bytes()})));
    ASSERT_TRUE(f) << k.name << ": " << f.error().Text();
    std::vector<int64_t> times;
    for (const cuePoint& p : f->cues) times.push_back(p.time);
    EXPECT_EQ(times, k.times) << k.name;
  }
}

TEST(Matroska, TrackEntries) {
  Buf priv = text("codec private data");
  Buf tracks = el(
      kTracks,
      cat({trackEntry(
               1, 2, "A_VORBIS",
               {uintEl(kFlagDefault, 0), uintEl(kFlagForced, 1), strEl(kName, "Commentaire"),
                uintEl(kDefaultDuration, 20000000), el(kAudio, Buf{}),
                el(kCodecPrivate, zlibBytes(priv)),
                el(kContentEncodings,
                   el(kContentEncoding, cat({el(kContentCompression, uintEl(kContentCompAlgo, 0)),
                                             uintEl(kContentEncodingScope, 2)})))}),
           trackEntry(2, 17, "S_VOBSUB",
                      {el(kCodecPrivate, priv), strEl(kLanguageBCP47, ""),
                       el(kContentEncodings,
                          el(kContentEncoding, cat({uintEl(kContentEncodingScope, 3),
                                                    el(kContentCompression,
                                                       cat({uintEl(kContentCompAlgo, 3),
                                                            el(kContentCompSettings, {1})}))})))}),
           trackEntry(3, 2, "A_AAC",
                      {strEl(kLanguageBCP47, "pt-BR"), strEl(kLanguage, "por"),
                       el(kCodecPrivate, text("bad")),
                       el(kContentEncodings,
                          el(kContentEncoding,
                             cat({uintEl(kContentEncodingScope, 2),
                                  el(kContentCompression, uintEl(kContentCompAlgo, 0))})))}),
           trackEntry(
               4, 1, "V_MPEG4/ISO/AVC",
               {el(kContentEncodings,
                   el(kContentEncoding, el(kContentCompression, uintEl(kContentCompAlgo, 1))))}),
           trackEntry(0, 1, "V_VP9"), trackEntry(1, 1, "V_VP8")}));
  std::vector<wantFrame> sink;
  clusterWriter c(0, &sink);
  c.simple(4, 0, true, 0, {{1}});
  auto f = parseBytes(matroskaFile(cat({tracks, c.bytes()})));
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_EQ(f->Tracks.size(), 5u);
  const Track& vorbis = f->Tracks[0];
  EXPECT_FALSE(vorbis.Default);
  EXPECT_TRUE(vorbis.Forced);
  EXPECT_EQ(vorbis.Name, "Commentaire");
  EXPECT_EQ(vorbis.DefaultDuration, 20000000u);
  EXPECT_EQ(vorbis.SampleRate, 8000);  // an Audio element without values
  EXPECT_EQ(vorbis.Channels, 1);
  EXPECT_EQ(vorbis.Private, priv);  // scope 2: inflated once the entry is read
  EXPECT_FALSE(vorbis.zlib);
  EXPECT_EQ(vorbis.timescale(), 8000u);
  const Track& vobsub = f->Tracks[1];
  EXPECT_EQ(vobsub.Language, "eng");  // an empty LanguageBCP47 changes nothing
  EXPECT_EQ(vobsub.Private, priv);    // header stripping leaves the private alone
  EXPECT_EQ(vobsub.strip, Buf{1});
  EXPECT_EQ(vobsub.SampleRate, 0);
  EXPECT_EQ(vobsub.timescale(), 48000u);
  const Track& aac = f->Tracks[2];
  EXPECT_EQ(aac.Language, "por");       // the later element wins
  EXPECT_EQ(aac.Private, text("bad"));  // does not inflate: kept as read
  EXPECT_TRUE(f->Tracks[3].compressed);
  EXPECT_EQ(f->Tracks[3].timescale(), 90000u);
  // Two tracks of one number: the lookup finds the first.
  EXPECT_EQ(f->track(1)->CodecID, "A_VORBIS");
  EXPECT_EQ(f->videoTrack()->CodecID, "V_MPEG4/ISO/AVC");
}

// Each failure of Open with its message, "colon" with the path.
TEST(Matroska, OpenErrors) {
  const Buf tracks = el(kTracks, trackEntry(1, 1, "V_VP9"));
  std::vector<wantFrame> sink;
  clusterWriter key(0, &sink), nonKey(0, &sink);
  key.simple(1, 0, true, 0, {{1}});
  nonKey.simple(1, 0, false, 0, {{1}});
  struct Case {
    const char* name;
    Buf file;
    const char* key;   // of Open's error; null when Open succeeds
    const char* text;  // after "<path> : "
    const char* walkKey = nullptr;
    const char* walkText = nullptr;
  };
  const Case cases[] = {
      {"not Matroska", text("RIFF....WAVEfmt "), "mkv.notMatroska", "pas un fichier Matroska"},
      {"header of unknown size", cat({elUnknown(kEBMLHeader, {}), el(kSegment, {})}),
       "mkv.notMatroska", "pas un fichier Matroska"},
      {"doc type mka", cat({ebmlHeader("mka"), el(kSegment, cat({tracks, key.bytes()}))}),
       "mkv.docType", "type de document « mka » non pris en charge"},
      {"no segment", cat({ebmlHeader(), tracks}), "mkv.noSegment", "segment Matroska introuvable"},
      {"tracks of unknown size", matroskaFile(elUnknown(kTracks, trackEntry(1, 1, "V_VP9"))),
       "mkv.ebml", "structure EBML invalide"},
      {"tracks above 64 MiB", matroskaFile(elDeclared(kTracks, (64 << 20) + 1, {})), "mkv.ebml",
       "structure EBML invalide"},
      {"EBML header above 64 KiB", elDeclared(kEBMLHeader, 1 << 30, {}), "mkv.ebml",
       "structure EBML invalide"},
      {"no track", matroskaFile(cat({el(kTracks, trackEntry(0, 1, "V_VP9")), key.bytes()})),
       "mkv.noTrack", "aucune piste"},
      {"no cluster", matroskaFile(tracks), "mkv.noCluster", "aucun cluster"},
      {"unknown-size clusters without cues",
       matroskaFile(cat({tracks, key.unknownSize(), key.unknownSize()})), "mkv.unindexable",
       "clusters de taille inconnue : fichier non indexable"},
      {"no key frame", matroskaFile(cat({tracks, nonKey.bytes()})), "mkv.noKeyframe",
       "aucun point d'accès"},
      {"unknown-size cluster with cues",
       matroskaFile(cat({tracks, el(kCues, cuePointEl(0, 1, 1)), key.unknownSize()})), nullptr,
       nullptr, "mkv.clusterSize", "cluster de taille inconnue"},
      {"cluster above 256 MiB with cues",
       matroskaFile(cat({tracks, el(kCues, cuePointEl(0, 1, 1)),
                         elDeclared(kCluster, (256 << 20) + 1, key.bytes())})),
       nullptr, nullptr, "mkv.clusterTooLarge", "cluster trop grand"},
  };
  testutil::TempDir dir;
  for (const Case& c : cases) {
    std::string path = writeFile(dir, "f.mkv", c.file);
    auto f = Open(path);
    if (c.key == nullptr) {
      ASSERT_TRUE(f) << c.name << ": " << f.error().Text();
      std::vector<wantFrame> frames;
      Status st = walkBytes(c.file, *f, frames);
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(msg::Is(st.error(), c.walkKey)) << c.name;
      EXPECT_EQ(st.error().Text(), c.walkText) << c.name;
      continue;
    }
    ASSERT_FALSE(f) << c.name;
    EXPECT_TRUE(msg::Is(f.error(), "colon")) << c.name;
    EXPECT_TRUE(msg::Is(f.error(), c.key)) << c.name;
    EXPECT_EQ(f.error().Text(), path + " : " + c.text) << c.name;
  }
  // The structure error is the module's one value.
  std::string path = writeFile(dir, "g.mkv", matroskaFile(elUnknown(kTracks, {})));
  EXPECT_TRUE(sumbra::Is(Open(path).error(), errInvalidEBML()));
  // A file that cannot be opened: its own error, without "colon".
  auto missing = Open(writeFile(dir, "h.mkv", {}) + ".absent");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(msg::Is(missing.error(), "colon"));
  EXPECT_TRUE(io::IsNotExist(missing.error()));
}

TEST(Matroska, OpenRecordsFileFacts) {
  sampleFile s = makeSampleFile();
  testutil::TempDir dir;
  std::string path = writeFile(dir, "f.mkv", s.bytes);
  auto f = Open(path);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->Path, path);
  EXPECT_EQ(f->Size, int64_t(s.bytes.size()));
  EXPECT_GT(f->ModTime, int64_t(1500000000) * 1000000000);
  EXPECT_EQ(f->source, nullptr);
  EXPECT_EQ(f->segEnd, f->Size);
}

TEST(Matroska, SegmentBounds) {
  const Buf body = cat({el(kTracks, trackEntry(1, 2, "A_OPUS"))});
  std::vector<wantFrame> sink;
  clusterWriter c(0, &sink);
  c.simple(1, 0, true, 0, {{1}});
  const Buf segBody = cat({body, c.bytes()});
  struct Case {
    const char* name;
    Buf file;
    int64_t tail;  // bytes of the file after segEnd
  };
  const Case cases[] = {
      {"known size", cat({matroskaFile(segBody), Buf(10, 0xEC)}), 10},
      {"unknown size", matroskaFile(segBody, true), 0},
      {"size past the file", cat({ebmlHeader(), elDeclared(kSegment, 1 << 20, segBody)}), 0},
  };
  for (const Case& k : cases) {
    auto f = parseBytes(k.file);
    ASSERT_TRUE(f) << k.name << ": " << f.error().Text();
    EXPECT_EQ(f->segEnd, int64_t(k.file.size()) - k.tail) << k.name;
  }
}

// A size field claiming far more than the file: memory follows the file.
long maxRSSKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(Matroska, BoundsKeepMemoryLow) {
  const long before = maxRSSKiB();
  const Buf tracks = el(
      kTracks,
      cat({trackEntry(1, 1, "V_VP9"),
           trackEntry(
               2, 17, "S_HDMV/PGS",
               {el(kContentEncodings,
                   el(kContentEncoding, el(kContentCompression, uintEl(kContentCompAlgo, 0))))})}));
  testutil::TempDir dir;
  // An EBML header declared at 1 GiB.
  EXPECT_TRUE(
      sumbra::Is(Open(writeFile(dir, "a.mkv", elDeclared(kEBMLHeader, 1 << 30, {}))).error(),
                 errInvalidEBML()));
  // A cluster of 200 MiB in a small file: read as far as the file goes.
  std::vector<wantFrame> want;
  clusterWriter c(0, &want);
  c.simple(1, 0, true, 0, {{1, 2, 3}});
  Buf big = c.body;
  Buf file = matroskaFile(cat({tracks, elDeclared(kCluster, 200 << 20, big)}), true);
  auto f = Open(writeFile(dir, "b.mkv", file));
  ASSERT_TRUE(f) << f.error().Text();
  std::vector<wantFrame> got;
  EXPECT_TRUE(walkBytes(file, *f, got));
  EXPECT_EQ(got, want);
  // A frame that inflates to 65 MiB is skipped alone.
  want.clear();
  clusterWriter z(0, &want);
  z.simple(1, 0, true, 0, {{4}});
  z.skipped(blockBytes(2, 1, 0x80, 0, {zlibZeros(size_t(65) << 20)}));
  z.simple(2, 2, true, 0, {zlibBytes(text("next"))}, std::vector<Buf>{text("next")});
  file = matroskaFile(cat({tracks, z.bytes()}));
  f = Open(writeFile(dir, "c.mkv", file));
  ASSERT_TRUE(f) << f.error().Text();
  got.clear();
  EXPECT_TRUE(walkBytes(file, *f, got));
  EXPECT_EQ(got, want);
  EXPECT_LT(maxRSSKiB() - before, 150 * 1000) << "peak grew by " << maxRSSKiB() - before << " KiB";
}

}  // namespace
}  // namespace sumbra::hls
