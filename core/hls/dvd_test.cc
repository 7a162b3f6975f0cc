// DVD titles as presentations: opening titles of discs made by dvdauthor
// (read back against lsdvd's and ffmpeg's view of the same VOBs), and the
// demultiplexer on packs built by hand.
#include "core/hls/dvd.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <sstream>

#include "core/hls/codec.h"
#include "core/hls/ebml_testutil.h"
#include "core/hls/stream.h"
#include "core/msg/error.h"
#include "tests/support/testutil.h"

namespace sumbra::hls {
namespace {

std::string dvdFixture(const std::string& name) {
  return testutil::FixtureDir("hls_dvd") + "/" + name;
}

DiscOpener onDisk(const std::string& path) {
  return [path] { return dvd::Open(path); };
}

// A disc image held in memory, which the test may cut after opening.
DiscOpener inMemory(std::shared_ptr<std::vector<uint8_t>> image) {
  return
      [image] { return dvd::Disc::openImage(std::make_shared<io::SpanFile>(*image), "mem.iso"); };
}

std::vector<Frame> readAll(const File& f, int64_t pos = 0) {
  std::vector<Frame> out;
  Status st = f.source->readFrom(
      pos,
      [&](Frame fr) {
        out.push_back(std::move(fr));
        return true;
      },
      [](int64_t, int64_t) { return true; });
  EXPECT_TRUE(st) << st.error().Text();
  return out;
}

std::string md5(std::span<const uint8_t> b) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), sum, &n, EVP_md5(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", sum[i]);
    out += buf;
  }
  return out;
}

// The md5 column of ffmpeg's framemd5 of one stream of a file.
std::vector<std::string> ffmpegMD5s(const std::string& input, const std::string& map) {
  std::string out =
      testutil::RunCommand("ffmpeg -nostdin -v error -i " + testutil::ShellQuote(input) + " -map " +
                           map + " -c copy -f framemd5 - 2>/dev/null")
          .out;
  std::vector<std::string> sums;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 6 && std::getline(fields, field, ','); ++i) {
    }
    sums.push_back(field.substr(field.find_first_not_of(' ')));
  }
  return sums;
}

std::vector<const Frame*> ofTrack(const std::vector<Frame>& frames, uint64_t track) {
  std::vector<const Frame*> out;
  for (const Frame& f : frames) {
    if (f.Track == track) out.push_back(&f);
  }
  return out;
}

TEST(DVDTitle, FilmTitle) {
  auto f = openDVD(onDisk(dvdFixture("film")), 1);
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_EQ(f->Tracks.size(), 3u);
  const Track& v = f->Tracks[0];
  EXPECT_EQ(v.Number, 1u);
  EXPECT_EQ(v.CodecID, "V_MPEG2");
  EXPECT_EQ(codec(v), kMPEG2Video);
  EXPECT_EQ(v.Width, 352);
  EXPECT_EQ(v.Height, 288);
  EXPECT_EQ(v.DefaultDuration, 40000000u);
  EXPECT_EQ(v.pixelAspect[0], 12);  // 4:3 on 352 x 288
  EXPECT_EQ(v.pixelAspect[1], 11);
  ASSERT_GE(v.Private.size(), 12u);
  EXPECT_EQ(v.Private[3], 0xB3);
  EXPECT_TRUE(v.firstFrame.size() > v.Private.size());

  const Track& a = f->Tracks[1];
  EXPECT_EQ(a.Number, 10u);
  EXPECT_EQ(a.CodecID, "A_AC3");
  EXPECT_EQ(a.Language, "en");
  EXPECT_EQ(a.Channels, 2);
  EXPECT_EQ(a.SampleRate, 48000);
  EXPECT_TRUE(a.Default);
  EXPECT_TRUE(a.Name.empty());
  ASSERT_GE(a.firstFrame.size(), 7u);
  EXPECT_EQ(a.firstFrame[0], 0x0B);

  const Track& s = f->Tracks[2];
  EXPECT_EQ(s.Number, 40u);
  EXPECT_EQ(s.Type, 17);
  EXPECT_EQ(s.CodecID, "S_VOBSUB");
  EXPECT_EQ(s.Language, "fr");
  EXPECT_FALSE(s.Forced);
  std::string palette(s.Private.begin(), s.Private.end());
  EXPECT_TRUE(palette.starts_with("size: 352x288\npalette: ")) << palette;
  EXPECT_EQ(std::count(palette.begin(), palette.end(), ','), 15) << palette;
  // The subpicture shows from 1 s.
  EXPECT_NEAR(double(s.firstPTS), 1e6, 40000);

  EXPECT_EQ(f->scale, 1000);
  EXPECT_NEAR(f->duration, 310e6, 1e5);
  EXPECT_EQ(f->Size, f->segEnd * 2048);
  // A cue at each cell start and about every 3 s within the cells.
  ASSERT_GT(f->cues.size(), 80u);
  EXPECT_EQ(f->cues.front(), (cuePoint{0, 0}));
  for (size_t i = 1; i < f->cues.size(); ++i) {
    EXPECT_GT(f->cues[i].time, f->cues[i - 1].time);
    EXPECT_LE(f->cues[i].time - f->cues[i - 1].time, 4000000) << i;
    EXPECT_GT(f->cues[i].pos, f->cues[i - 1].pos);
  }
  auto* src = dynamic_cast<dvdTitle*>(f->source.get());
  ASSERT_NE(src, nullptr);
  ASSERT_EQ(src->cells.size(), 3u);
  for (const dvdCell& c : src->cells) {
    EXPECT_TRUE(std::any_of(f->cues.begin(), f->cues.end(),
                            [&](const cuePoint& q) { return q.pos == c.pos; }));
  }
}

// The pictures of the title are the VOB's own, in ffmpeg's cut, and the AC-3
// frames are the VOB's packets from the first time stamp on.
TEST(DVDTitle, FramesAsFFmpegReadsThem) {
  if (!testutil::HaveTool("ffmpeg")) GTEST_SKIP();
  auto f = openDVD(onDisk(dvdFixture("film")), 1);
  ASSERT_TRUE(f) << f.error().Text();
  std::vector<Frame> frames = readAll(*f);
  std::vector<std::string> ours;
  for (const Frame* fr : ofTrack(frames, 1)) ours.push_back(md5(fr->Data));
  const std::string vob = dvdFixture("film/VIDEO_TS/VTS_01_1.VOB");
  std::vector<std::string> theirs = ffmpegMD5s(vob, "0:v");
  ASSERT_FALSE(theirs.empty());
  EXPECT_EQ(ours, theirs);

  auto audio = ofTrack(frames, 10);
  std::vector<std::string> ac3 = ffmpegMD5s(vob, "0:a");
  EXPECT_LE(audio.size(), ac3.size());
  EXPECT_GE(audio.size() + 10, ac3.size());
  for (size_t i = 0; i < audio.size(); ++i) {
    EXPECT_EQ(audio[i]->Duration, 32000);
    if (i > 0) {
      EXPECT_GT(audio[i]->PTS, audio[i - 1]->PTS) << i;
    }
  }
  // Every picture lasts a frame period; key frames open GOPs.
  auto video = ofTrack(frames, 1);
  ASSERT_FALSE(video.empty());
  EXPECT_TRUE(video.front()->Key);
  EXPECT_EQ(video.front()->PTS, 0);
  for (const Frame* fr : video) EXPECT_EQ(fr->Duration, 40000);

  // One subpicture, from 1 s, without a duration.
  auto subs = ofTrack(frames, 40);
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_NEAR(double(subs[0]->PTS), 1e6, 40000);
  EXPECT_EQ(subs[0]->Duration, -1);
  ASSERT_GE(subs[0]->Data.size(), 4u);
  EXPECT_EQ(size_t(subs[0]->Data[0]) << 8 | subs[0]->Data[1], subs[0]->Data.size());
}

// Segment by segment, the AC-3 frames of a title are the VOB's, each once and
// in order, also those that straddle a segment's first sector.
TEST(DVDTitle, EveryAC3FrameInOneSegment) {
  if (!testutil::HaveTool("ffmpeg")) GTEST_SKIP();
  for (const char* disc : {"film", "ntsc-long"}) {
    auto f = openDVD(onDisk(dvdFixture(disc)), 1);
    ASSERT_TRUE(f) << disc << ": " << f.error().Text();
    auto s = newStream(std::move(*f));
    ASSERT_GT(s->segments().size(), 10u) << disc;
    std::vector<std::string> ours;
    for (size_t i = 0; i < s->segments().size(); ++i) {
      auto frames = s->gather(i);
      ASSERT_TRUE(frames) << disc << " " << i;
      for (const FrameView& fr : (*frames)->of(10)) ours.push_back(md5(fr.Data));
    }
    const std::vector<std::string> vob =
        ffmpegMD5s(dvdFixture(std::string(disc) + "/VIDEO_TS/VTS_01_1.VOB"), "0:a");
    ASSERT_GT(vob.size(), 3000u) << disc;
    EXPECT_EQ(ours.size(), vob.size()) << disc;
    EXPECT_TRUE(ours == vob) << disc;
  }
}

TEST(DVDTitle, ImageAndFolderAgree) {
  auto folder = openDVD(onDisk(dvdFixture("film")), 1);
  auto iso = openDVD(onDisk(dvdFixture("film.iso")), 1);
  ASSERT_TRUE(folder) << folder.error().Text();
  ASSERT_TRUE(iso) << iso.error().Text();
  EXPECT_EQ(folder->cues, iso->cues);
  ASSERT_EQ(folder->Tracks.size(), iso->Tracks.size());
  for (size_t i = 0; i < folder->Tracks.size(); ++i) {
    EXPECT_EQ(folder->Tracks[i].Private, iso->Tracks[i].Private);
    EXPECT_EQ(folder->Tracks[i].firstFrame, iso->Tracks[i].firstFrame);
  }
  std::vector<Frame> a = readAll(*folder, folder->cues[5].pos);
  std::vector<Frame> b = readAll(*iso, iso->cues[5].pos);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].PTS, b[i].PTS);
    EXPECT_EQ(a[i].Data, b[i].Data);
  }
}

TEST(DVDTitle, OtherTitles) {
  // 16:9 with MPEG audio, which is listed without frames.
  auto wide = openDVD(onDisk(dvdFixture("film.iso")), 2);
  ASSERT_TRUE(wide) << wide.error().Text();
  ASSERT_EQ(wide->Tracks.size(), 2u);
  EXPECT_EQ(wide->Tracks[0].Width, 720);
  EXPECT_EQ(wide->Tracks[0].pixelAspect[0], 64);
  EXPECT_EQ(wide->Tracks[0].pixelAspect[1], 45);
  EXPECT_EQ(wide->Tracks[1].CodecID, "A_MPEG/L2");
  EXPECT_EQ(wide->Tracks[1].Language, "de");
  EXPECT_EQ(wide->Tracks[1].firstPTS, 0);
  EXPECT_TRUE(wide->Tracks[1].firstFrame.empty());
  EXPECT_TRUE(ofTrack(readAll(*wide), 10).empty());

  // Two AC-3 streams, the second a commentary; two of the three subpicture
  // streams of dvdauthor's title are forced.
  auto two = openDVD(onDisk(dvdFixture("film")), 3);
  ASSERT_TRUE(two) << two.error().Text();
  ASSERT_GE(two->Tracks.size(), 4u);
  EXPECT_TRUE(two->Tracks[1].Default);
  EXPECT_EQ(two->Tracks[2].Number, 11u);
  EXPECT_EQ(two->Tracks[2].Language, "fr");
  EXPECT_FALSE(two->Tracks[2].Default);
  EXPECT_EQ(two->Tracks[2].Name, "Commentaire");
  std::vector<Frame> frames = readAll(*two);
  EXPECT_FALSE(ofTrack(frames, 10).empty());
  EXPECT_FALSE(ofTrack(frames, 11).empty());
  for (size_t i = 3; i < two->Tracks.size(); ++i) {
    EXPECT_EQ(two->Tracks[i].CodecID, "S_VOBSUB");
  }
}

// NTSC frames last 3003 ticks, which microseconds do not hold exactly: a
// sampled cue point is the time of the key frame that opens its VOBU, so a
// segment starting there begins with that frame and the one before ends
// just ahead of it.
TEST(DVDTitle, NTSCCuesFallOnKeyFrames) {
  auto f = openDVD(onDisk(dvdFixture("ntsc")), 1);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->Tracks[0].DefaultDuration, 33366666u);
  ASSERT_GT(f->cues.size(), 1u);
  std::set<int64_t> keys;
  for (const Frame& fr : readAll(*f)) {
    if (fr.Track == 1 && fr.Key) keys.insert(fr.PTS);
  }
  for (const cuePoint& c : f->cues) EXPECT_TRUE(keys.contains(c.time)) << c.time;
}

TEST(DVDTitle, Errors) {
  testutil::TempDir tmp;
  auto copyFolder = [&](const std::string& name) {
    std::filesystem::copy(dvdFixture("film"), tmp.path() + "/" + name,
                          std::filesystem::copy_options::recursive);
    return tmp.path() + "/" + name;
  };
  // The first sector of the title's first cell is not a navigation pack.
  const std::string noNav = copyFolder("nonav");
  {
    std::vector<uint8_t> vob = testutil::ReadBytes(noNav + "/VIDEO_TS/VTS_01_1.VOB");
    std::fill(vob.begin(), vob.begin() + 2048, 0);
    testutil::WriteBytes(noNav + "/VIDEO_TS/VTS_01_1.VOB", vob);
  }
  // No sequence header anywhere: the start codes become user data ones.
  const std::string noSeq = copyFolder("noseq");
  {
    std::vector<uint8_t> vob = testutil::ReadBytes(noSeq + "/VIDEO_TS/VTS_02_1.VOB");
    for (size_t i = 0; i + 4 <= vob.size(); ++i) {
      if (vob[i] == 0 && vob[i + 1] == 0 && vob[i + 2] == 1 && vob[i + 3] == 0xB3)
        vob[i + 3] = 0xB2;
    }
    testutil::WriteBytes(noSeq + "/VIDEO_TS/VTS_02_1.VOB", vob);
  }
  // A title set without its VOB files.
  const std::string noVOB = copyFolder("novob");
  std::filesystem::remove(noVOB + "/VIDEO_TS/VTS_02_1.VOB");
  struct Case {
    std::string path;
    int title;
    const char* code;
  };
  const Case cases[] = {
      {dvdFixture("film"), 9, "dvd.titleMissing"},
      {noNav, 1, "dvd.navPack"},
      {noSeq, 2, "dvd.noMPEG2"},
      {noVOB, 2, "dvd.noVOB"},
      {tmp.path() + "/gone", 1, ""},
  };
  for (const Case& c : cases) {
    auto f = openDVD(onDisk(c.path), c.title);
    ASSERT_FALSE(f) << c.path;
    if (*c.code) {
      EXPECT_TRUE(msg::Is(f.error(), c.code)) << c.path << ": " << f.error().Text();
    }
  }
  auto missing = openDVD(onDisk(dvdFixture("film")), 9);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "titre 9 absent du disque");
}

// A disc image cut anywhere opens with an error or plays what it holds; a
// title whose VOB is cut after opening ends its reads quietly.
TEST(DVDTitle, CutImages) {
  std::vector<uint8_t> whole = testutil::ReadBytes(dvdFixture("seeds/ntsc.iso"));
  ASSERT_GT(whole.size(), 100000u);
  for (size_t cut : {size_t(0), size_t(2048), size_t(40000), whole.size() / 3, whole.size() / 2,
                     whole.size() - 100000, whole.size() - 2048, whole.size() - 1}) {
    auto image = std::make_shared<std::vector<uint8_t>>(whole.begin(), whole.begin() + cut);
    auto f = openDVD(inMemory(image), 1);
    if (f) (void)readAll(*f);
  }
  auto image = std::make_shared<std::vector<uint8_t>>(whole);
  auto f = openDVD(inMemory(image), 1);
  ASSERT_TRUE(f) << f.error().Text();
  const size_t all = readAll(*f).size();
  // Cut inside the VOB, which follows the IFO files.
  const uint8_t pack[] = {0, 0, 1, 0xBA};
  auto vob = std::search(whole.begin(), whole.end(), std::begin(pack), std::end(pack));
  ASSERT_NE(vob, whole.end());
  image->resize(size_t(vob - whole.begin()) + 150000);
  const size_t some = readAll(*f).size();
  EXPECT_GT(some, 0u);
  EXPECT_LT(some, all);
  // The image cut before its directories: the disc no longer opens.
  image->resize(40000);
  EXPECT_FALSE(f->source->readFrom(
      0, [](Frame) { return true; }, [](int64_t, int64_t) { return true; }));
}

// Every prefix of real sectors goes through the pack parser and the
// navigation reader without reading past its end.
TEST(DVDTitle, CutSectors) {
  std::vector<uint8_t> vob = testutil::ReadBytes(dvdFixture("ntsc/VIDEO_TS/VTS_01_1.VOB"));
  ASSERT_GT(vob.size(), 20u * 2048);
  dvdTitle t;
  t.audio[0x80] = 10;
  t.subs[0x20] = 40;
  int frames = 0;
  FrameFn count = [&](Frame) {
    ++frames;
    return true;
  };
  demuxer d(t, count);
  for (size_t s = 0; s < 20; ++s) {
    bytes sector(vob.data() + s * 2048, 2048);
    for (size_t n = 0; n <= 2048; n += (n < 64 ? 1 : 61)) {
      (void)navTimes(sector.first(n));
      d.pack(sector.first(n));
      (void)sequenceHeader(sector.first(n));
      if (n >= 4)
        (void)pictureCodingExtension(sector.subspan(n - 4, std::min<size_t>(20, 2048 - n + 4)));
    }
  }
  d.flush();
}

// ---- Packs built by hand ----

// Appends a pack header (no stuffing) and PES packets to make one sector.
class packWriter {
 public:
  packWriter() { b_ = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xF8}; }
  packWriter& pes(uint8_t id, const std::vector<uint8_t>& payload, int64_t pts = -1) {
    std::vector<uint8_t> header = {0x81, uint8_t(pts >= 0 ? 0x80 : 0), uint8_t(pts >= 0 ? 5 : 0)};
    if (pts >= 0) {
      header.push_back(uint8_t(0x21 | (pts >> 29 & 0x0E)));
      header.push_back(uint8_t(pts >> 22));
      header.push_back(uint8_t(pts >> 14 | 1));
      header.push_back(uint8_t(pts >> 7));
      header.push_back(uint8_t(pts << 1 | 1));
    }
    const size_t len = header.size() + payload.size();
    b_.insert(b_.end(), {0, 0, 1, id, uint8_t(len >> 8), uint8_t(len)});
    b_.insert(b_.end(), header.begin(), header.end());
    b_.insert(b_.end(), payload.begin(), payload.end());
    return *this;
  }
  std::vector<uint8_t> sector() const {
    std::vector<uint8_t> s = b_;
    s.resize(2048, 0xFF);
    return s;
  }

 private:
  std::vector<uint8_t> b_;
};

std::vector<uint8_t> seqHeader(bool progressive, int rate = 3) {
  // 352 x 288, 4:3, then a sequence extension.
  return {0,    0,
          1,    0xB3,
          0x16, 0x01,
          0x20, uint8_t(0x20 | rate),
          0xFF, 0xFF,
          0xE0, 0x18,
          0,    0,
          1,    0xB5,
          0x14, uint8_t(progressive ? 0x8A : 0x82),
          0x00, 0x01,
          0x00, 0x00};
}
std::vector<uint8_t> gopHeader() { return {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x00}; }
// A picture header, its coding extension and one slice.
std::vector<uint8_t> pic(int tref, int kind, int structure = 3, bool rff = false,
                         uint8_t fill = 0x55) {
  return {0,
          0,
          1,
          0x00,
          uint8_t(tref >> 2),
          uint8_t((tref & 3) << 6 | kind << 3),
          0xFF,
          0xF8,
          0,
          0,
          1,
          0xB5,
          0x8F,
          0xFF,
          uint8_t(0xF0 | structure),
          uint8_t(rff ? 0x82 : 0x80),
          0x80,
          0,
          0,
          1,
          0x01,
          fill,
          fill,
          fill};
}
std::vector<uint8_t> dvdCat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct demuxRun {
  dvdTitle title;
  std::vector<Frame> frames;
  FrameFn fn = [this](Frame f) {
    frames.push_back(std::move(f));
    return true;
  };
  demuxer d{title, fn};
  explicit demuxRun(int64_t ptsBase = 0) {
    title.audio[0x80] = 10;
    title.subs[0x20] = 40;
    d.setCell(dvdCell{dvd::Cell{0, 100, 0, 10}, 0, ptsBase});
  }
  void video(const std::vector<uint8_t>& es, int64_t pts = -1) {
    d.pack(packWriter().pes(0xE0, es, pts).sector());
  }
  std::vector<int64_t> pts() const {
    std::vector<int64_t> out;
    for (const Frame& f : frames) out.push_back(f.PTS);
    return out;
  }
};

TEST(DVDDemuxer, GOPsInDisplayOrder) {
  // I0 P3 B1 B2 at 25 frames/s, the I picture at 1000 ticks: 1000, 11800,
  // 4600 and 8200 ticks, each lasting 3600 (the cell's base is 1000).
  demuxRun r(1000);
  r.video(dvdCat({seqHeader(false), gopHeader(), pic(0, 1)}), 1000);
  r.video(pic(3, 2));
  r.video(pic(1, 3));
  r.video(pic(2, 3));
  r.d.flush();
  ASSERT_EQ(r.frames.size(), 4u);
  EXPECT_EQ(r.pts(), (std::vector<int64_t>{0, 120000, 40000, 80000}));
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.frames[i].Duration, 40000);
    EXPECT_EQ(r.frames[i].Key, i == 0);
    EXPECT_EQ(r.frames[i].Track, 1u);
  }
  // Sequence and GOP headers go with the picture that follows them.
  EXPECT_EQ(r.frames[0].Data, dvdCat({seqHeader(false), gopHeader(), pic(0, 1)}));
  EXPECT_EQ(r.frames[1].Data, pic(3, 2));
}

TEST(DVDDemuxer, FieldsAndRepeats) {
  struct Case {
    const char* name;
    bool progressive;
    std::vector<std::vector<uint8_t>> pictures;
    std::vector<int64_t> durations;
  };
  const Case cases[] = {
      {"field pair", false, {pic(0, 1, 1), pic(0, 1, 2)}, {40000}},
      {"lone field", false, {pic(0, 1, 1), pic(1, 2, 3)}, {20000, 40000}},
      {"fields of two pictures",
       false,
       {pic(0, 1, 1), pic(0, 1, 2), pic(1, 2, 1), pic(1, 2, 2)},
       {40000, 40000}},
      {"repeat_first_field, interlaced", false, {pic(0, 1, 3, true), pic(1, 2)}, {60000, 40000}},
      {"repeat_first_field, progressive", true, {pic(0, 1, 3, true), pic(1, 2)}, {40000, 40000}},
  };
  for (const Case& c : cases) {
    demuxRun r;
    r.video(dvdCat({seqHeader(c.progressive), gopHeader()}), 0);
    for (const auto& p : c.pictures) r.video(p);
    r.d.flush();
    std::vector<int64_t> durations;
    for (const Frame& f : r.frames) durations.push_back(f.Duration);
    EXPECT_EQ(durations, c.durations) << c.name;
  }
  // The two fields make one frame holding both.
  demuxRun r;
  r.video(dvdCat({seqHeader(false), gopHeader(), pic(0, 1, 1)}), 0);
  r.video(pic(0, 1, 2));
  r.d.flush();
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].Data, dvdCat({seqHeader(false), gopHeader(), pic(0, 1, 1), pic(0, 1, 2)}));
}

TEST(DVDDemuxer, GOPsWithoutTime) {
  // Inside a cell a GOP without a time continues the one before.
  demuxRun in;
  in.video(dvdCat({seqHeader(false), gopHeader(), pic(0, 1)}), 0);
  in.video(pic(1, 2));
  in.video(dvdCat({gopHeader(), pic(0, 1)}));
  in.video(pic(1, 2));
  in.d.flush();
  EXPECT_EQ(in.pts(), (std::vector<int64_t>{0, 40000, 80000, 120000}));
  EXPECT_TRUE(in.frames[2].Key);

  // After a cell boundary it is dropped, and the next timed GOP plays.
  demuxRun after;
  after.video(dvdCat({seqHeader(false), gopHeader(), pic(0, 1)}), 0);
  after.d.flush();
  after.video(dvdCat({seqHeader(false), gopHeader(), pic(0, 1)}));
  after.video(pic(1, 2));
  after.video(dvdCat({gopHeader(), pic(0, 1)}), 9000);
  after.d.flush();
  EXPECT_EQ(after.pts(), (std::vector<int64_t>{0, 100000}));

  // A read starting inside a GOP: the pictures before the first GOP header
  // make a GOP of their own, a key frame only when it starts with an I.
  for (int kind : {2, 1}) {
    demuxRun r;
    r.video(pic(5, kind), 900);
    r.video(pic(6, 3));
    r.video(dvdCat({seqHeader(false), gopHeader(), pic(0, 1)}), 9000);
    r.d.flush();
    ASSERT_EQ(r.frames.size(), 3u);
    EXPECT_EQ(r.pts(), (std::vector<int64_t>{10000, 50000, 100000}));
    EXPECT_EQ(r.frames[0].Key, kind == 1);
    EXPECT_FALSE(r.frames[1].Key);
    EXPECT_TRUE(r.frames[2].Key);
  }
}

TEST(DVDDemuxer, PicturesAcrossPackets) {
  demuxRun r;
  std::vector<uint8_t> es =
      dvdCat({seqHeader(false), gopHeader(), pic(0, 1), pic(2, 2), pic(1, 3)});
  // Cut into packets of 5 bytes, the time on the first.
  for (size_t i = 0; i < es.size(); i += 5) {
    r.video(std::vector<uint8_t>(es.begin() + i, es.begin() + std::min(es.size(), i + 5)),
            i == 0 ? 0 : -1);
  }
  r.d.flush();
  EXPECT_EQ(r.pts(), (std::vector<int64_t>{0, 80000, 40000}));
  ASSERT_EQ(r.frames.size(), 3u);
  EXPECT_EQ(r.frames[2].Data, pic(1, 3));
  // A picture shorter than its header is dropped.
  demuxRun shortPic;
  shortPic.video(dvdCat({seqHeader(false), gopHeader(), pic(0, 1), {0, 0, 1, 0, 0}}), 0);
  shortPic.d.flush();
  EXPECT_EQ(shortPic.frames.size(), 1u);
}

// An AC-3 sync frame of 256 bytes: 48 kHz, 64 kbit/s, stereo.
std::vector<uint8_t> dvdAc3Frame(uint8_t fill) {
  std::vector<uint8_t> f(256, fill);
  const uint8_t header[] = {0x0B, 0x77, 0x00, 0x00, 0x08, 0x40, 0x43};
  std::copy(std::begin(header), std::end(header), f.begin());
  return f;
}

std::vector<uint8_t> ac3Payload(const std::vector<uint8_t>& data, int pointer) {
  std::vector<uint8_t> p = {0x80, 1, uint8_t(pointer >> 8), uint8_t(pointer)};
  p.insert(p.end(), data.begin(), data.end());
  return p;
}

TEST(DVDDemuxer, AC3Frames) {
  bool ok = false;
  ASSERT_EQ(parseDolby(dvdAc3Frame(0), &ok).size, 256);
  ASSERT_TRUE(ok);
  demuxRun r(900);
  // Half a frame, then a packet whose time belongs to the frame after it.
  std::vector<uint8_t> a = dvdAc3Frame(1), b = dvdAc3Frame(2), c = dvdAc3Frame(3);
  r.d.pack(packWriter()
               .pes(0xBD, ac3Payload(std::vector<uint8_t>(a.begin() + 128, a.end()), 0))
               .sector());
  r.d.pack(packWriter().pes(0xBD, ac3Payload(dvdCat({b, c}), 1), 900).sector());
  std::vector<uint8_t> d = dvdAc3Frame(4);
  r.d.pack(packWriter()
               .pes(0xBD, ac3Payload(std::vector<uint8_t>(d.begin(), d.begin() + 100), 0))
               .sector());
  r.d.pack(packWriter()
               .pes(0xBD, ac3Payload(std::vector<uint8_t>(d.begin() + 100, d.end()), 0))
               .sector());
  ASSERT_EQ(r.frames.size(), 3u);
  EXPECT_EQ(r.pts(), (std::vector<int64_t>{0, 32000, 64000}));
  EXPECT_EQ(r.frames[0].Data, b);
  EXPECT_EQ(r.frames[2].Data, d);
  for (const Frame& f : r.frames) {
    EXPECT_EQ(f.Track, 10u);
    EXPECT_EQ(f.Duration, 32000);
    EXPECT_TRUE(f.Key);
  }
  // Frames before the first time stamp are skipped.
  demuxRun none;
  none.d.pack(packWriter().pes(0xBD, ac3Payload(dvdCat({a, b}), 0)).sector());
  EXPECT_TRUE(none.frames.empty());
}

TEST(DVDDemuxer, Subpictures) {
  demuxRun r(9000);
  std::vector<uint8_t> spu(300);
  for (size_t i = 0; i < spu.size(); ++i) spu[i] = uint8_t(i * 7);
  spu[0] = 300 >> 8;
  spu[1] = 300 & 0xFF;
  auto packet = [](std::vector<uint8_t> part) {
    part.insert(part.begin(), 0x20);
    return part;
  };
  // A packet that does not start a subpicture (no time) is dropped.
  r.d.pack(packWriter().pes(0xBD, packet({1, 2, 3})).sector());
  r.d.pack(packWriter().pes(0xBD, packet({spu.begin(), spu.begin() + 100}), 18000).sector());
  r.d.pack(packWriter().pes(0xBD, packet({spu.begin() + 100, spu.begin() + 200}), 27000).sector());
  EXPECT_TRUE(r.frames.empty());
  std::vector<uint8_t> last(spu.begin() + 200, spu.end());
  last.push_back(0xEE);  // beyond the announced size
  r.d.pack(packWriter().pes(0xBD, packet(last)).sector());
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].Track, 40u);
  EXPECT_EQ(r.frames[0].PTS, 100000);
  EXPECT_EQ(r.frames[0].Duration, -1);
  EXPECT_EQ(r.frames[0].Data, spu);
  // A stream the title does not list is skipped.
  r.d.pack(packWriter().pes(0xBD, {0x21, 0, 4, 0, 0}, 9000).sector());
  EXPECT_EQ(r.frames.size(), 1u);
}

TEST(DVDDemuxer, StreamsWithoutFrames) {
  demuxRun r(0);
  r.title.audio[0x88] = 11;
  r.title.audio[0xA0] = 12;
  r.title.audio[0xC0] = 13;
  std::vector<uint8_t> payload = ac3Payload(dvdCat({dvdAc3Frame(1), dvdAc3Frame(2)}), 1);
  for (uint8_t sub : {0x88, 0xA0}) {
    payload[0] = sub;
    r.d.pack(packWriter().pes(0xBD, payload, 0).sector());
  }
  r.d.pack(packWriter().pes(0xC0, dvdCat({dvdAc3Frame(1), dvdAc3Frame(2)}), 0).sector());
  r.d.pack(packWriter().pes(0xE2, dvdCat({seqHeader(false), gopHeader(), pic(0, 1)}), 0).sector());
  r.d.flush();
  EXPECT_TRUE(r.frames.empty());

  // They are listed all the same; two logical subpicture streams on one
  // physical stream make one track.
  dvdTitle t;
  t.title.Width = 720;
  t.title.Height = 576;
  t.title.Audio = {{0x88, "dts", "fr", 6, 0},
                   {0xA0, "lpcm", "en", 2, 3},
                   {0xC0, "mpeg", "", 2, 4},
                   {0x80, "ac3", "de", 6, 0}};
  t.title.Subtitles = {{0x20, "fr", 0}, {0x20, "en", 9}, {0x21, "de", 9}};
  File f;
  dvdTracks(f, t);
  std::vector<std::pair<uint64_t, std::string>> got;
  for (const Track& tr : f.Tracks) got.emplace_back(tr.Number, tr.CodecID);
  EXPECT_EQ(got, (std::vector<std::pair<uint64_t, std::string>>{{1, "V_MPEG2"},
                                                                {10, "A_DTS"},
                                                                {11, "A_PCM/INT/BIG"},
                                                                {12, "A_MPEG/L2"},
                                                                {13, "A_AC3"},
                                                                {40, "S_VOBSUB"},
                                                                {42, "S_VOBSUB"}}));
  EXPECT_TRUE(f.Tracks[1].Default);
  EXPECT_FALSE(f.Tracks[2].Default);
  EXPECT_EQ(f.Tracks[2].Name, "Commentaire");
  EXPECT_EQ(f.Tracks[3].Name, "Commentaire");
  EXPECT_EQ(f.Tracks[4].Name, "");
  EXPECT_FALSE(f.Tracks[5].Forced);
  EXPECT_TRUE(f.Tracks[6].Forced);
  EXPECT_EQ(f.Tracks[6].Language, "de");
  EXPECT_EQ(t.subs, (std::map<int, uint64_t>{{0x20, 40}, {0x21, 42}}));
}

TEST(DVDDemuxer, Parsers) {
  auto seq = sequenceHeader(dvdCat({{9, 9}, seqHeader(true, 4), gopHeader()}));
  ASSERT_TRUE(seq);
  EXPECT_EQ(seq->width, 352);
  EXPECT_EQ(seq->height, 288);
  EXPECT_EQ(seq->aspect, 2);
  EXPECT_TRUE(seq->progressive);
  EXPECT_DOUBLE_EQ(seq->frameDuration, 1001.0 / 30000);
  EXPECT_EQ(seq->config, seqHeader(true, 4));
  struct Rate {
    int code;
    double period;
  };
  for (Rate r :
       {Rate{1, 1001.0 / 24000}, Rate{2, 1.0 / 24}, Rate{3, 0.04}, Rate{5, 1.0 / 30}, Rate{6, 0.02},
        Rate{7, 1001.0 / 60000}, Rate{8, 1.0 / 60}, Rate{0, 0.04}, Rate{15, 0.04}}) {
    EXPECT_DOUBLE_EQ(sequenceHeader(seqHeader(false, r.code))->frameDuration, r.period) << r.code;
  }
  EXPECT_FALSE(sequenceHeader(std::vector<uint8_t>{0, 0, 1, 0xB3, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_FALSE(pictureCodingExtension(dvdCat({{0, 0, 1, 0, 0, 0}, gopHeader()})));
  auto ext = pictureCodingExtension(pic(0, 1, 2, true));
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->structure, 2);
  EXPECT_TRUE(ext->repeatFirstField);

  struct Colour {
    int y, cr, cb;
    std::array<uint8_t, 3> rgb;
  };
  for (Colour c : {Colour{16, 128, 128, {0, 0, 0}}, Colour{235, 128, 128, {255, 255, 255}},
                   Colour{81, 240, 90, {254, 0, 0}}, Colour{0, 0, 0, {0, 135, 0}},
                   Colour{41, 110, 240, {0, 0, 255}}}) {
    EXPECT_EQ(yCrCbToRGB(c.y, c.cr, c.cb), c.rgb) << c.y;
  }
  dvd::Title t;
  t.Width = 720;
  t.Height = 480;
  t.Palette[0] = 0x108080;
  t.Palette[1] = 0xEB8080;
  EXPECT_TRUE(paletteText(t).starts_with("size: 720x480\npalette: 000000, ffffff, 008700, "));
  EXPECT_TRUE(paletteText(t).ends_with(", 008700\n"));
}

}  // namespace
}  // namespace sumbra::hls
