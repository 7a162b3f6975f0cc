// Presentations: segments cut at cue points, the playability check, sample
// timing, the per-presentation read cache with one read per segment, and the
// process-wide cache of presentations.
#include "core/hls/stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <thread>

#include "core/base/alloc.h"
#include "core/base/clock.h"
#include "core/base/io.h"
#include "core/hls/frames_testutil.h"
#include "core/hls/matroska.h"
#include "core/msg/error.h"
#include "tests/support/failing_file.h"
#include "tests/support/testutil.h"
#include "tests/support/wait.h"

namespace sumbra::hls {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

Track streamTrack(uint64_t number, int type, std::string codecID) {
  Track t;
  t.Number = number;
  t.Type = type;
  t.CodecID = std::move(codecID);
  // Parameter sets long enough for the codec table.
  if (t.CodecID.starts_with("V_")) t.Private = std::vector<uint8_t>(32, 1);
  return t;
}

File withCues(std::vector<int64_t> times, double duration) {
  File f;
  f.scale = 1000000;
  f.duration = duration;
  f.clusters = 100;
  for (int64_t t : times) f.cues.push_back({t, 1000 + t});
  return f;
}

TEST(Presentation, Segments) {
  struct Case {
    std::vector<int64_t> cues;  // ms
    double duration;            // ms
    std::vector<int64_t> starts;
    std::vector<double> seconds;
  };
  const Case cases[] = {
      {{0, 2000, 4000, 6500, 9000, 12600}, 20000, {kMin, 6500, 12600}, {6.5, 6.1, 7.4}},
      {{0}, 5000, {kMin}, {5.0}},
      // Boundaries count from the last one, the first cue included.
      {{500, 6400, 6500, 12400, 12500}, 14000, {kMin, 6500, 12500}, {6.5, 6.0, 1.5}},
      {{0, 6000}, 6050, {kMin, 6000}, {6.0, 0.1}},  // floor of 0.1 s
      {{0, 6000}, 0, {kMin, 6000}, {6.0, 0.1}},     // negative length
  };
  for (const Case& c : cases) {
    Stream s(std::make_shared<const File>(withCues(c.cues, c.duration)));
    ASSERT_EQ(s.segments().size(), c.starts.size()) << c.cues.size();
    for (size_t i = 0; i < c.starts.size(); ++i) {
      EXPECT_EQ(s.segments()[i].start, c.starts[i]);
      EXPECT_NEAR(s.segmentSeconds(i), c.seconds[i], 1e-9) << i;
    }
    EXPECT_EQ(s.segments()[0].pos, 100);
    if (c.starts.size() > 1) {
      EXPECT_EQ(s.segments()[1].pos, 1000 + c.starts[1]);
    }
    EXPECT_EQ(s.end(c.starts.size() - 1), std::numeric_limits<int64_t>::max());
  }
}

TEST(Presentation, Check) {
  struct Case {
    std::vector<std::pair<int, const char*>> tracks;
    const char* error;  // "" for playable
  };
  const Case cases[] = {
      {{{2, "A_AAC"}}, "pas de piste vidéo"},
      {{{1, "V_VP9"}, {2, "A_AAC"}}, "vidéo VP9 : pas encore lue par Sumbra"},
      {{{1, "V_MPEG4/ISO/AVC"}}, ""},
      {{{1, "V_MPEG4/ISO/AVC"}, {2, "A_AC3"}, {2, "A_DTS"}}, ""},
      {{{1, "V_MPEG4/ISO/AVC"}, {2, "A_DTS"}, {2, "A_EAC3"}}, ""},
      {{{1, "V_MPEG4/ISO/AVC"}, {2, "A_DTS"}, {2, "A_FLAC"}},
       "son DTS, FLAC : pas encore lu par Sumbra"},
      {{{1, "V_MPEGH/ISO/HEVC"}, {17, "S_TEXT/UTF8"}, {2, "A_DTS"}},
       "son DTS : pas encore lu par Sumbra"},
  };
  for (const Case& c : cases) {
    File f = withCues({0}, 1000);
    uint64_t n = 0;
    for (auto [type, id] : c.tracks) f.Tracks.push_back(streamTrack(++n, type, id));
    Status st = newStream(std::move(f))->Check();
    if (*c.error == 0) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.error;
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

TEST(Presentation, Ticks) {
  File f = withCues({0}, 1000);
  Stream s(std::make_shared<const File>(f));
  EXPECT_EQ(s.ticks(40, 90000), 3600);
  EXPECT_EQ(s.ticks(1, 44100), 44);  // 44.1
  EXPECT_EQ(s.ticks(-1, 1000), -1);  // whole
  EXPECT_EQ(s.ticks(1, 1500), 2);    // 1.5 away from zero
  EXPECT_EQ(s.ticks(-1, 1500), -2);  // -1.5 away from zero
  f.scale = 1000;                    // microseconds
  Stream us(std::make_shared<const File>(f));
  EXPECT_EQ(us.ticks(1000000, 48000), 48000);
  // A product beyond 64 bits wraps instead of overflowing.
  f.scale = std::numeric_limits<int64_t>::max();
  Stream huge(std::make_shared<const File>(f));
  (void)huge.ticks(std::numeric_limits<int64_t>::max(), 90000);
}

std::vector<Frame> videoFrames(std::vector<int64_t> pts) {
  std::vector<Frame> out;
  for (size_t i = 0; i < pts.size(); ++i) {
    Frame fr;
    fr.Track = 1;
    fr.PTS = pts[i];
    fr.Key = i == 0;
    fr.Data = {uint8_t(i)};
    out.push_back(fr);
  }
  return out;
}

TEST(Presentation, VideoSamples) {
  struct Case {
    std::vector<int64_t> pts;  // ms
    uint64_t defaultDuration;
    std::vector<uint32_t> durations;
    std::vector<int32_t> ctos;
    uint64_t base;
  };
  const Case cases[] = {
      {{40, 160, 80, 120}, 0, {3600, 3600, 3600, 3600}, {0, 7200, -3600, -3600}, 3600},
      {{40, 160, 80, 120}, 41708333, {3600, 3600, 3600, 3753}, {0, 7200, -3600, -3600}, 3600},
      {{0}, 41708333, {3753}, {0}, 0},
      {{0}, 0, {3600}, {0}, 0},
      {{-80, 0, -40}, 0, {3600, 3600, 3600}, {0, 3600, -3600}, 0},  // base never below 0
  };
  for (const Case& c : cases) {
    File f = withCues({0}, 1000);
    f.Tracks = {streamTrack(1, 1, "V_MPEG4/ISO/AVC")};
    f.Tracks[0].DefaultDuration = c.defaultDuration;
    Stream s(std::make_shared<const File>(f));
    const std::vector<Frame> frames = videoFrames(c.pts);
    timedSamples v = s.videoSamples(f.Tracks[0], views(frames));
    ASSERT_EQ(v.samples.size(), c.pts.size());
    for (size_t k = 0; k < c.pts.size(); ++k) {
      EXPECT_EQ(v.samples[k].duration, c.durations[k]) << k;
      EXPECT_EQ(v.samples[k].cto, c.ctos[k]) << k;
      EXPECT_EQ(v.samples[k].key, k == 0);
      // The frame's own bytes, not a copy of them.
      EXPECT_EQ(v.samples[k].data.data(), frames[k].Data.data()) << k;
      EXPECT_EQ(v.samples[k].data.size(), 1u) << k;
    }
    EXPECT_EQ(v.base, c.base);
  }
  File f = withCues({0}, 1000);
  Stream s(std::make_shared<const File>(f));
  EXPECT_TRUE(s.videoSamples(streamTrack(1, 1, "V_MPEG4/ISO/AVC"), {}).samples.empty());
}

TEST(Presentation, AudioSamples) {
  struct Case {
    int64_t firstPTS;  // ms
    int64_t pts;       // of the segment's first frame, ms
    uint64_t base;
  };
  const Case cases[] = {
      {0, 6016, 288768}, {0, 6017, 288768}, {0, 6000, 287744},  // 281.25 frames: 281
      {-50, 0, 2048},                                           // from -2400: 2.34 frames, 2
      {21, 21, 1008},
  };
  for (const Case& c : cases) {
    File f = withCues({0}, 1000);
    f.Tracks = {streamTrack(2, 2, "A_AAC")};
    f.Tracks[0].SampleRate = 48000;
    f.Tracks[0].firstPTS = c.firstPTS;
    Stream s(std::make_shared<const File>(f));
    Frame fr;
    fr.Track = 2;
    fr.PTS = c.pts;
    fr.Data = {1, 2, 3};
    const std::vector<Frame> frames = {fr, fr};
    timedSamples a = s.audioSamples(f.Tracks[0], views(frames));
    EXPECT_EQ(a.base, c.base) << c.pts;
    ASSERT_EQ(a.samples.size(), 2u);
    EXPECT_EQ(a.samples[0].duration, 1024u);
    EXPECT_TRUE(a.samples[1].key);
    EXPECT_EQ(a.samples[1].cto, 0);
    EXPECT_EQ(a.samples[1].data.data(), frames[1].Data.data());
    EXPECT_EQ(s.audioSamples(f.Tracks[0], {}).base,
              uint64_t(std::max<int64_t>(0, c.firstPTS * 48)));
  }
}

// Clusters of 1 s (scale 1 ms) from position 0, each at pos = its index;
// each holds a video key frame at its start when `video`, a non-key frame
// at +500 ms, and an audio frame at +100 ms. Counts reads.
class countingSource : public frameSource {
 public:
  countingSource(int clusters, bool video) : clusters_(clusters), video_(video) {}
  Status readFrom(int64_t pos, const FrameFn& onFrame, const ClusterFn& onCluster) override {
    ++reads;
    std::this_thread::sleep_for(std::chrono::milliseconds(slowMs));
    if (fail) return Error::Plain("source failed");
    if (failures > 0) {
      --failures;
      if (throws) throw std::bad_alloc();
      return failWith;
    }
    for (int64_t c = pos; c < clusters_; ++c) {
      const int64_t t = c * 1000;
      std::vector<Frame> frames;
      if (video_) {
        frames.push_back({1, t, 0, true, -1, {1}});
        frames.push_back({1, t + 500, 0, false, -1, {2}});
      }
      frames.push_back({2, t + 100, 0, true, -1, {3}});
      for (Frame& f : frames) {
        if (!onFrame(std::move(f))) return Ok();
      }
      ++clustersRead;
      if (!onCluster(t, 1000)) return Ok();
    }
    return Ok();
  }
  std::atomic<int> reads{0};
  std::atomic<int> clustersRead{0};
  int slowMs = 0;
  bool fail = false;
  // The next `failures` reads fail with failWith, or throw.
  int failures = 0;
  Error failWith;
  bool throws = false;

 private:
  int clusters_;
  bool video_;
};

std::shared_ptr<Stream> counted(const std::shared_ptr<countingSource>& src, int clusters,
                                bool video, int64_t every = 6000) {
  File f;
  f.scale = 1000000;
  f.duration = double(clusters) * 1000;
  f.Tracks = {streamTrack(2, 2, "A_AAC")};
  if (video) f.Tracks.insert(f.Tracks.begin(), streamTrack(1, 1, "V_MPEG4/ISO/AVC"));
  for (int64_t c = 0; c < clusters; c += every / 1000) f.cues.push_back({c * 1000, c});
  f.source = src;
  return newStream(std::move(f));
}

TEST(Presentation, ReadCutsAtKeyFramesAndTimes) {
  // Video: from the first key frame to the last frame before the key frame
  // at or after the end; audio by time, read on until 3 s past the end.
  auto src = std::make_shared<countingSource>(40, true);
  auto s = counted(src, 40, true);
  ASSERT_EQ(s->segments().size(), 7u);
  auto r = s->read(1);  // 6 s to 12 s
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->of(1).size(), 12u);
  EXPECT_EQ(r->of(1).front().PTS, 6000);
  EXPECT_EQ(r->of(1).back().PTS, 11500);
  ASSERT_EQ(r->of(2).size(), 6u);
  EXPECT_EQ(r->of(2).front().PTS, 6100);
  EXPECT_EQ(r->of(2).back().PTS, 11100);
  EXPECT_EQ(src->clustersRead.load(), 10);  // clusters 6 to 15: the one at 15 s is 3 s past

  // Without video, every track by time.
  auto audio = std::make_shared<countingSource>(40, false);
  auto a = counted(audio, 40, false);
  auto ra = a->read(0);
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->of(2).size(), 6u);
  EXPECT_EQ(audio->clustersRead.load(), 10);  // clusters 0 to 9

  audio->fail = true;
  auto bad = a->read(1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "source failed");
}

TEST(Presentation, OneReadPerSegment) {
  auto src = std::make_shared<countingSource>(40, true);
  src->slowMs = 100;
  auto s = counted(src, 40, true);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = s->gather(2);
      if (r && (*r)->of(1).size() == 12) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(src->reads.load(), 1);
}

TEST(Presentation, ReadCacheKeepsSix) {
  auto src = std::make_shared<countingSource>(60, true);
  auto s = counted(src, 60, true);
  ASSERT_EQ(s->segments().size(), 10u);
  for (size_t i = 0; i < 7; ++i) ASSERT_TRUE(s->gather(i));
  EXPECT_EQ(src->reads.load(), 7);
  EXPECT_EQ(s->cachedReads(), (std::vector<size_t>{1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(s->gather(3));  // cached
  EXPECT_EQ(src->reads.load(), 7);
  ASSERT_TRUE(s->gather(0));  // dropped: read again
  EXPECT_EQ(src->reads.load(), 8);
  EXPECT_EQ(s->cachedReads(), (std::vector<size_t>{2, 3, 4, 5, 6, 0}));

  // A failure of the file's own is kept with its error until it leaves the
  // cache.
  src->failures = 1;
  src->failWith = errInvalidEBML();
  auto a = s->gather(8);
  auto b = s->gather(8);
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(src->reads.load(), 9);
  for (size_t i : {1, 2, 3, 4, 5, 6}) ASSERT_TRUE(s->gather(i));
  EXPECT_TRUE(s->gather(8));
}

// A failure that can pass answers the requests of its read only, and the
// next request reads again; one that the file's bytes give again is kept.
TEST(Presentation, OnlyLastingFailuresAreKept) {
  struct Case {
    const char* name;
    Error err;  // nil: the read throws std::bad_alloc
    bool kept;
  };
  const Case cases[] = {
      {"no memory to map", Error::Sys("mmap", "", ENOMEM), false},
      {"I/O error", Error::Sys("read", "/films/f.mkv", EIO), false},
      {"interrupted", Error::Sys("read", "/films/f.mkv", EINTR), false},
      {"would block", Error::Sys("read", "/films/f.mkv", EAGAIN), false},
      {"file gone", Error::Sys("open", "/films/f.mkv", ENOENT), false},
      {"stale handle", Error::Sys("read", "/films/f.mkv", ESTALE), false},
      {"file cut short", io::UnexpectedEOF(), false},
      {"thrown", Error(), false},
      {"another failure", Error::Plain("source failed"), false},
      {"invalid EBML", errInvalidEBML(), true},
      {"invalid EBML at an offset", errInvalidEBML().At(1234), true},
      {"cluster too large", msg::New("mkv.clusterTooLarge", "cluster trop grand"), true},
      {"cluster of unknown size", msg::New("mkv.clusterSize", "cluster de taille inconnue"), true},
  };
  for (const Case& c : cases) {
    auto src = std::make_shared<countingSource>(20, true);
    auto s = counted(src, 20, true);
    src->failures = 1;
    src->failWith = c.err;
    src->throws = !c.err;
    auto first = s->gather(1);
    ASSERT_FALSE(first) << c.name;
    auto second = s->gather(1);
    if (c.kept) {
      ASSERT_FALSE(second) << c.name;
      EXPECT_EQ(second.error().Text(), first.error().Text()) << c.name;
      EXPECT_EQ(src->reads.load(), 1) << c.name;
      EXPECT_EQ(s->cachedReads(), std::vector<size_t>{1}) << c.name;
    } else {
      ASSERT_TRUE(second) << c.name << ": " << second.error().Text();
      EXPECT_EQ((*second)->of(1).size(), 12u) << c.name;
      EXPECT_EQ(src->reads.load(), 2) << c.name;
      EXPECT_TRUE(s->gather(1)) << c.name;  // kept once it succeeded
      EXPECT_EQ(src->reads.load(), 2) << c.name;
    }
  }
}

// The same through a film's own file: one gone for a moment is read again
// once it is back; one whose bytes are damaged keeps its failure.
TEST(Presentation, FilmFileGoneAndDamaged) {
  testutil::TempDir dir;
  const std::string path = dir / "film.mkv";
  std::filesystem::copy_file(testutil::FixtureDir("hls") + "/av.mkv", path);
  auto opened = Open(path);
  ASSERT_TRUE(opened) << opened.error().Text();
  const int64_t clusters = opened->clusters;
  auto s = newStream(std::move(*opened));

  std::filesystem::rename(path, dir / "away.mkv");
  auto gone = s->gather(0);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(io::IsNotExist(gone.error())) << gone.error().Text();
  std::filesystem::rename(dir / "away.mkv", path);
  auto back = s->gather(0);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_FALSE((*back)->tracks.empty());

  // The first cluster's size made unknown: every read of segment 0 fails
  // the same way.
  back->reset();
  s = newStream(std::move(*Open(path)));
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(clusters + 4);
  const int first = f.get();
  ASSERT_GT(first, 0);
  int width = 1;
  while (!(first & (0x80 >> (width - 1)))) ++width;
  std::string unknown(width, '\xff');
  unknown[0] = static_cast<char>(0xff >> (width - 1));
  f.seekp(clusters + 4);
  f.write(unknown.data(), width);
  f.flush();
  auto damaged = s->gather(0);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().Text(), "cluster de taille inconnue");
  // Mended again, the failure stays the segment's answer while it is kept.
  f.seekp(clusters + 4);
  f.put(static_cast<char>(first));
  f.close();
  auto again = s->gather(0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "cluster de taille inconnue");
}

// A film's clusters read through a file that tests can break; counts reads.
class brokenFilm : public frameSource {
 public:
  brokenFilm(File f, std::unique_ptr<testutil::FailingFile> h)
      : f_(std::move(f)), h_(std::move(h)) {}
  Status readFrom(int64_t pos, const FrameFn& onFrame, const ClusterFn& onCluster) override {
    ++reads;
    return readClusters(*h_, f_, pos, onFrame, onCluster);
  }
  testutil::FailingFile& file() { return *h_; }
  int reads = 0;

 private:
  File f_;
  std::unique_ptr<testutil::FailingFile> h_;
};

// A read that the file cuts short, by an I/O error or by ending sooner than
// when it was opened, answers its request with an error and is not kept:
// the next request reads the whole segment.
TEST(Presentation, ReadsCutShortAreNotKept) {
  const std::string path = testutil::FixtureDir("hls") + "/av.mkv";
  auto opened = Open(path);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto whole = newStream(File(*opened))->read(0);
  ASSERT_TRUE(whole) << whole.error().Text();
  auto h = io::Open(path);
  ASSERT_TRUE(h);
  auto first = headerAt(**h, opened->clusters);
  ASSERT_TRUE(first);
  const int64_t second = opened->clusters + first->length + first->size;
  ASSERT_LT(second, opened->segEnd);

  const Error eio = Error::Sys("read", path, EIO);
  struct Case {
    const char* name;
    int64_t from;  // reads past this offset fail
    Error err;
    const char* code;  // of the request's error, or "" for eio
  };
  const Case cases[] = {
      {"I/O error at a cluster's header", second, eio, ""},
      {"I/O error inside a cluster", second + 20, eio, ""},
      {"file ends before a cluster", second, io::Eof(), "mkv.fileCut"},
      {"file ends inside a cluster", second + 20, io::Eof(), "mkv.fileCut"},
  };
  for (const Case& c : cases) {
    auto file = io::Open(path);
    ASSERT_TRUE(file);
    File f = *opened;
    auto src = std::make_shared<brokenFilm>(
        f, std::make_unique<testutil::FailingFile>(std::move(*file), c.from, c.err));
    f.source = src;
    auto s = newStream(std::move(f));

    auto cut = s->gather(0);
    if (cut) {
      ADD_FAILURE() << c.name << ": " << (*cut)->bytes << " of " << whole->bytes << " bytes";
    } else if (*c.code) {
      EXPECT_TRUE(msg::Is(cut.error(), c.code)) << c.name << ": " << cut.error().Text();
    } else {
      EXPECT_EQ(cut.error().Errno(), EIO) << c.name << ": " << cut.error().Text();
    }
    EXPECT_TRUE(s->cachedReads().empty()) << c.name;

    src->file().broken = false;
    auto again = s->gather(0);
    ASSERT_TRUE(again) << c.name << ": " << again.error().Text();
    EXPECT_EQ((*again)->bytes, whole->bytes) << c.name;
    for (const auto& [number, frames] : whole->tracks) {
      EXPECT_EQ((*again)->of(number).size(), frames.size()) << c.name << ", track " << number;
    }
    EXPECT_EQ(src->reads, 2) << c.name;
    ASSERT_TRUE(s->gather(0));  // kept once whole
    EXPECT_EQ(src->reads, 2) << c.name;
  }
}

// A clock for the reads' rest that lives as long as the process: the
// thread that lets idle reads go may still be waiting on it.
ManualClock& readClock() {
  static ManualClock* clock = new ManualClock;
  return *clock;
}

// The reads of all presentations together, under limits of the test's.
class KeptReads : public ::testing::Test {
 protected:
  static constexpr auto kIdle = std::chrono::seconds(60);

  // Films of 20 one-second clusters; a read of segment 0 keeps `unit` bytes.
  void SetUp() override {
    setReadLimitsForTests({}, readClock());
    auto src = std::make_shared<countingSource>(20, true);
    auto s = counted(src, 20, true);
    auto r = s->gather(0);
    ASSERT_TRUE(r);
    unit = (*r)->bytes;
    ASSERT_GT(unit, 0u);
  }
  void TearDown() override { setReadLimitsForTests({}); }

  void limit(size_t reads) { setReadLimitsForTests({unit * reads + unit / 2, kIdle}, readClock()); }

  struct film {
    std::shared_ptr<countingSource> src = std::make_shared<countingSource>(20, true);
    std::shared_ptr<Stream> s = counted(src, 20, true);
  };

  size_t unit = 0;
};

// Beyond the budget the least recently asked read goes, whichever film's.
TEST_F(KeptReads, BudgetLetsTheLeastRecentlyAskedGo) {
  limit(4);
  std::vector<film> films(10);
  for (size_t i = 0; i < films.size(); ++i) {
    ASSERT_TRUE(films[i].s->gather(0));
    EXPECT_LE(keptReadBytes(), unit * 4 + unit / 2) << i;
    if (i == 3) {
      ASSERT_TRUE(films[0].s->gather(0));  // asked again: the newest
    }
  }
  std::vector<size_t> kept;
  for (size_t i = 0; i < films.size(); ++i) {
    if (!films[i].s->cachedReads().empty()) kept.push_back(i);
  }
  EXPECT_EQ(kept, (std::vector<size_t>{6, 7, 8, 9}));
  EXPECT_EQ(keptReadBytes(), unit * 4);

  // Film 0, asked again after film 3, outlived films 1 to 3.
  limit(4);
  for (size_t i = 0; i < 4; ++i) ASSERT_TRUE(films[i].s->gather(0));
  ASSERT_TRUE(films[0].s->gather(0));
  ASSERT_TRUE(films[4].s->gather(0));
  EXPECT_EQ(films[1].s->cachedReads(), std::vector<size_t>{});
  EXPECT_EQ(films[0].s->cachedReads(), std::vector<size_t>{0});

  // A segment asked twice in a row is read once.
  for (film& f : films) {
    const int reads = f.src->reads.load();
    ASSERT_TRUE(f.s->gather(1));
    ASSERT_TRUE(f.s->gather(1));
    EXPECT_EQ(f.src->reads.load(), reads + 1);
  }
}

// A read larger than the whole budget is still kept, alone.
TEST_F(KeptReads, NewestStaysBeyondTheBudget) {
  setReadLimitsForTests({unit / 2, kIdle}, readClock());
  film a, b;
  ASSERT_TRUE(a.s->gather(0));
  ASSERT_TRUE(b.s->gather(0));
  EXPECT_EQ(keptReadBytes(), unit);
  EXPECT_EQ(a.s->cachedReads(), std::vector<size_t>{});
  ASSERT_TRUE(b.s->gather(0));
  EXPECT_EQ(b.src->reads.load(), 1);
}

// A film's reads go once no request asked for them in the idle time: at the
// next request for any film, or without one.
TEST_F(KeptReads, IdleReadsGo) {
  setReadLimitsForTests({size_t(64) << 20, kIdle}, readClock());
  film a, b, c;
  ASSERT_TRUE(a.s->gather(0));
  ASSERT_TRUE(a.s->gather(1));
  readClock().Advance(kIdle / 2);
  ASSERT_TRUE(b.s->gather(0));
  ASSERT_TRUE(a.s->gather(1));  // asked again: it stays
  readClock().Advance(kIdle / 2);
  ASSERT_TRUE(c.s->gather(0));
  EXPECT_EQ(a.s->cachedReads(), std::vector<size_t>{1});
  EXPECT_EQ(b.s->cachedReads(), std::vector<size_t>{0});

  // Without a request: the reads and their frames are let go.
  std::weak_ptr<const SegmentFrames> read = *c.s->gather(0);
  readClock().Advance(kIdle);
  EXPECT_TRUE(testutil::WaitUntil([&] { return keptReadBytes() == 0 && read.expired(); }));
  for (const film* f : {&a, &b, &c}) EXPECT_EQ(f->s->cachedReads(), std::vector<size_t>{});
  ASSERT_TRUE(c.s->gather(0));
  EXPECT_EQ(c.src->reads.load(), 2);
}

// What leaves the cache is let go at once, with the segments it read, when
// nothing else holds it.
TEST(Presentation, CacheLetsGoWhatLeaves) {
  forgetPresentations();
  auto src = std::make_shared<countingSource>(20, true);
  std::weak_ptr<Stream> oldest;
  std::weak_ptr<const SegmentFrames> read;
  {
    auto s = counted(src, 20, true);
    remember(s);
    auto frames = s->gather(0);
    ASSERT_TRUE(frames);
    oldest = s;
    read = *frames;
  }
  for (size_t i = 1; i < kCachedPresentations; ++i) remember(counted(src, 20, true));
  EXPECT_FALSE(read.expired());
  remember(counted(src, 20, true));
  EXPECT_TRUE(oldest.expired());
  EXPECT_TRUE(read.expired());

  auto s = counted(src, 20, true);
  remember(s);
  auto frames = s->gather(1);
  ASSERT_TRUE(frames);
  read = *frames;
  frames->reset();
  oldest = s;
  s.reset();
  forgetPresentations();
  EXPECT_TRUE(oldest.expired());
  EXPECT_TRUE(read.expired());
}

// A read's frames are kept apart from the allocator's arenas: when its last
// holder lets it go, its memory serves the next read of any thread.
TEST(Presentation, ReadsLetTheirMemoryGoToEveryThread) {
  alloc::ReleaseFreedMemory();
  auto src = std::make_shared<countingSource>(20, true);
  auto s = counted(src, 20, true);
  auto frames = s->gather(0);
  ASSERT_TRUE(frames);
  EXPECT_GT((*frames)->pages.Mapped(), 0u);
  frames->reset();
  EXPECT_EQ(alloc::KeptBytes(), 0u);  // the presentation keeps its reads
  s.reset();
  EXPECT_GT(alloc::KeptBytes(), 0u);
}

TEST(Presentation, Cache) {
  forgetPresentations();
  testutil::TempDir dir;
  const std::string tiny = testutil::FixtureDir("hls") + "/tiny.mkv";
  std::vector<std::string> paths;
  std::vector<std::shared_ptr<Stream>> loaded;
  for (int i = 0; i < 9; ++i) {
    paths.push_back(dir / ("f" + std::to_string(i) + ".mkv"));
    std::filesystem::copy_file(tiny, paths.back());
    auto s = Load(paths.back());
    ASSERT_TRUE(s) << s.error().Text();
    loaded.push_back(*s);
  }
  // The ninth pushed out the first; the others are found.
  auto again = Load(paths[1]);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), loaded[1].get());
  auto first = Load(paths[0]);
  ASSERT_TRUE(first);
  EXPECT_NE(first->get(), loaded[0].get());
  EXPECT_EQ((*Load(paths[8])).get(), loaded[8].get());

  // A file changed on disk is opened anew.
  struct utimbuf times {
    1000000000, 1000000000
  };
  ASSERT_EQ(::utime(paths[8].c_str(), &times), 0);
  auto changed = Load(paths[8]);
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->get(), loaded[8].get());
  EXPECT_EQ((*changed)->file().ModTime, int64_t(1000000000) * 1000000000);

  auto missing = Load(dir / "none.mkv");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(io::IsNotExist(missing.error()));
  auto notMkv = Load(testutil::FixtureDir("hls") + "/.done");
  ASSERT_FALSE(notMkv);
  forgetPresentations();
}

}  // namespace
}  // namespace sumbra::hls
