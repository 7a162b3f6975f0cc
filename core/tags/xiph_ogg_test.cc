#include "core/tags/xiph_ogg.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/tags/xiph_ogg_testutil.h"

namespace sumbra::tags {
namespace {

using namespace testing;
using V = std::vector<std::string>;

std::optional<Info> ReadOggBytes(const Bytes& b, XiphKind kind) {
  auto f = io::MemoryFile(b);
  return ReadOgg(Id3Src(*f, int64_t(b.size())), kind);
}

// A file in memory that counts the bytes read from it.
class CountingFile final : public io::ReadableFile {
 public:
  explicit CountingFile(const Bytes& b) : f_(io::MemoryFile(b)) {}
  io::ReadResult ReadAt(std::span<uint8_t> dst, int64_t off) override {
    read += dst.size();
    return f_->ReadAt(dst, off);
  }
  io::ReadResult Read(std::span<uint8_t> dst) override {
    read += dst.size();
    return f_->Read(dst);
  }
  Result<int64_t> Seek(int64_t off, io::Whence whence) override { return f_->Seek(off, whence); }
  Result<int64_t> Size() override { return f_->Size(); }
  Status Close() override { return f_->Close(); }
  const std::string& Name() const override { return f_->Name(); }
  size_t read = 0;

 private:
  std::unique_ptr<io::ReadableFile> f_;
};

// The backward search reads small windows near the end, then larger ones:
// the last match is found wherever it lies, across any window's edge, and
// a last page a few KiB before the end costs a few KiB of reads, not the
// file.
TEST(TlRFind, LastMatchAcrossWindowBoundaries) {
  const int64_t size = 3 << 20;
  std::vector<int64_t> at = {0, 1, size - 4};
  // The windows' edges: 1 KiB, then 16 times larger each up to 1 MiB.
  for (int64_t edge = size, window = 1024; edge > 0;
       window = std::min(window * 16, int64_t(1) << 20)) {
    edge -= window;
    for (int64_t d : {-3, -2, -1, 0, 1}) {
      if (edge + d >= 0 && edge + d + 4 <= size) at.push_back(edge + d);
    }
  }
  for (int64_t a : at) {
    Bytes b(static_cast<size_t>(size), 0);
    std::copy_n("OggS", 4, b.begin() + a);
    auto f = io::MemoryFile(b);
    Id3Src src(*f, size);
    EXPECT_EQ(TlRFind(src, size, "OggS"), a) << a;
    EXPECT_EQ(TlRFind(src, a + 3, "OggS"), -1) << a;
    EXPECT_EQ(TlRFind(src, a + 4, "OggS"), a) << a;
  }
  Bytes b(static_cast<size_t>(size), 0);
  std::copy_n("OggS", 4, b.end() - 5000);
  CountingFile f(b);
  EXPECT_EQ(TlRFind(Id3Src(f, size), size, "OggS"), size - 5000);
  EXPECT_LE(f.read, size_t(32) << 10);
}

TEST(OggCrc, MatchesTheEncodersPages) {
  auto pages = Pages(testutil::ReadBytes(Fx("vorbis.ogg")));
  ASSERT_GE(pages.size(), 3u);
  for (const auto& p : pages) EXPECT_TRUE(CrcOk(p)) << p.off;
  // Not zlib's CRC-32: that one gives 0xCBF43926 for "123456789".
  EXPECT_EQ(OggCrc(Str("123456789")), 0x89A1897Fu);
}

TEST(OggPaginate, LacingOfEdgeLengths) {
  struct Case {
    size_t len;
    Bytes lacing;
  } cases[] = {
      {0, {0}}, {1, {1}}, {254, {254}}, {255, {255, 0}}, {256, {255, 1}}, {510, {255, 255, 0}},
  };
  for (const auto& c : cases) {
    auto pages = OggPaginate({Bytes(c.len, 1)}, 7, 3);
    ASSERT_EQ(pages.size(), 1u) << c.len;
    EXPECT_EQ(pages[0].lacing, c.lacing) << c.len;
    EXPECT_EQ(pages[0].granule, 0);
    EXPECT_EQ(pages[0].flags, 0);
    EXPECT_EQ(pages[0].serial, 7u);
    EXPECT_EQ(pages[0].seq, 3u);
  }
  EXPECT_TRUE(OggPaginate({}, 1, 0).empty());
}

TEST(OggPaginate, SeventyThousandBytesSpanTwoPages) {
  Bytes big = Audio(70000, 1), next = Audio(300, 2);
  auto pages = OggPaginate({big, next}, 9, 1);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].lacing, Bytes(255, 255));
  EXPECT_EQ(pages[0].data.size(), 65025u);
  EXPECT_EQ(pages[0].granule, -1);  // no packet ends there
  EXPECT_EQ(pages[0].flags, 0);
  EXPECT_EQ(pages[1].flags, kOggContinued);
  EXPECT_EQ(pages[1].granule, 0);
  EXPECT_EQ(pages[1].seq, 2u);
  // 4975 bytes end the first packet, then the next one begins.
  Bytes want(19, 255);
  want.push_back(4975 % 255);
  want.push_back(255);
  want.push_back(45);
  EXPECT_EQ(pages[1].lacing, want);
  Bytes joined = Cat({pages[0].data, pages[1].data});
  EXPECT_EQ(joined, Cat({big, next}));
}

TEST(OggPaginate, AFullPageIsEmittedBeforeTheNextPacket) {
  // 255 one-byte packets fill the lacing table exactly.
  std::vector<Bytes> packets(256, Bytes{1});
  auto pages = OggPaginate(packets, 1, 0);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].lacing.size(), 255u);
  EXPECT_EQ(pages[1].lacing, Bytes{1});
  EXPECT_EQ(pages[1].flags, 0);  // continues nothing
}

TEST(OggRenderPage, HeaderFields) {
  OggPageSpec s{kOggFirst, -1, 0xA1B2C3D4, 5, {3}, Str("abc")};
  Bytes p = RenderOggPage(s);
  ASSERT_EQ(p.size(), 27u + 1 + 3);
  EXPECT_EQ(std::string(p.begin(), p.begin() + 4), "OggS");
  EXPECT_EQ(p[4], 0);
  EXPECT_EQ(p[5], kOggFirst);
  EXPECT_EQ(LoadU64le(&p[6]), ~uint64_t(0));
  EXPECT_EQ(LoadU32le(&p[14]), 0xA1B2C3D4u);
  EXPECT_EQ(LoadU32le(&p[18]), 5u);
  EXPECT_EQ(p[26], 1);
  auto pages = Pages(p);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_TRUE(CrcOk(pages[0]));
}

TEST(OggCountRules, SpeexAndFlac) {
  Bytes speex = Str("Speex   ");
  speex.resize(80, 0);
  auto withExtra = [&](uint32_t n) {
    Bytes b = speex;
    StoreU32le(b.data() + 68, n);
    return b;
  };
  EXPECT_EQ(OggSpeexHeaderCount({}), 0);
  EXPECT_EQ(OggSpeexHeaderCount({Bytes(71, 0)}), 2);
  EXPECT_EQ(OggSpeexHeaderCount({withExtra(0)}), 2);
  EXPECT_EQ(OggSpeexHeaderCount({withExtra(2)}), 4);
  EXPECT_EQ(OggSpeexHeaderCount({withExtra(64)}), 66);
  EXPECT_EQ(OggSpeexHeaderCount({withExtra(65)}), 2);

  Bytes map = Cat({Str("\x7F"
                       "FLAC"),
                   Bytes{1, 0, 0, 1}, Str("fLaC"), Block(0, StreamInfo(44100, 2, 1))});
  Bytes mapLast = Cat({Str("\x7F"
                           "FLAC"),
                       Bytes{1, 0, 0, 0}, Str("fLaC"), Block(0, StreamInfo(44100, 2, 1), true)});
  Bytes more = Block(4, XiphBlock("", {})), last = Block(3, {}, true);
  EXPECT_EQ(OggFLACHeaderCount({}), 0);
  EXPECT_EQ(OggFLACHeaderCount({mapLast}), 1);
  EXPECT_EQ(OggFLACHeaderCount({Bytes{0x7F, 'F'}}), 1);
  EXPECT_EQ(OggFLACHeaderCount({map}), 0);
  EXPECT_EQ(OggFLACHeaderCount({map, more}), 0);
  EXPECT_EQ(OggFLACHeaderCount({map, more, last}), 3);
  EXPECT_EQ(OggFLACHeaderCount({map, Bytes{}}), 2);
  // The older layout: "fLaC", then STREAMINFO in packet 1.
  EXPECT_EQ(OggFLACHeaderCount({Str("fLaC")}), 0);
  EXPECT_EQ(OggFLACHeaderCount({Str("fLaC"), Block(0, StreamInfo(8000, 1, 1), true)}), 2);
}

TEST(XiphTrailing, BytesAfterTheLastField) {
  Bytes block = XiphBlock("v", {"A=1"});
  EXPECT_TRUE(XiphTrailing(block).empty());
  EXPECT_EQ(XiphTrailing(Cat({block, Bytes{1, 2, 3}})), (Bytes{1, 2, 3}));
  Bytes cut(block.begin(), block.end() - 1);
  EXPECT_TRUE(XiphTrailing(Cat({cut})).empty());
  EXPECT_TRUE(XiphTrailing(Bytes{1, 0}).empty());
}

TEST(OggTL, PacketsAcrossPages) {
  Bytes big = Audio(70000, 3);
  Bytes file = OggStream({Str("first"), big, Bytes{}, Str("last")}, 5);
  auto f = io::MemoryFile(file);
  OggTL tl(Id3Src(*f, int64_t(file.size())));
  EXPECT_EQ(tl.Packet(3), Str("last"));  // ends on the last page: found at once
  EXPECT_EQ(tl.Packet(1), big);
  EXPECT_EQ(tl.Packet(0), Str("first"));
  EXPECT_TRUE(tl.Packet(2).empty());
  EXPECT_TRUE(tl.Packet(4).empty());
  auto g = tl.Granules();
  ASSERT_TRUE(g);

  // A packet that never ends on a page with the last-page flag.
  OggPageSpec s{kOggFirst | kOggLast, 0, 5, 0, Bytes(3, 255), Bytes(765, 1)};
  Bytes open = RenderOggPage(s);
  auto g2 = io::MemoryFile(open);
  OggTL tl2(Id3Src(*g2, int64_t(open.size())));
  EXPECT_TRUE(tl2.Packet(0).empty());
}

TEST(OggProps, OpusLengthFromGranulesAndPreSkip) {
  Bytes file = Cat({OggPageOf({OpusHead(2, 312)}, 1, 0, kOggFirst, 0),
                    OggPageOf({Cat({Str("OpusTags"), XiphBlock("enc", {"TITLE=t"})})}, 1, 1, 0, 0),
                    OggPageOf({Audio(1000, 1), Audio(1000, 2)}, 1, 2, 0, 240000),
                    OggPageOf({Audio(1000, 3)}, 1, 3, kOggLast, 480312)});
  auto info = ReadOggBytes(file, XiphKind::kOggOpus);
  ASSERT_TRUE(info);
  EXPECT_EQ(Ms(info->props.Length), 10000);
  EXPECT_EQ(info->props.SampleRate, 48000u);
  EXPECT_EQ(info->props.Channels, 2u);
  EXPECT_EQ(*info->tags, (TagMap{{"TITLE", {"t"}}}));
  // Audio bytes: the file less the two header packets, over 10 s.
  const int64_t audio = int64_t(file.size()) - 19 - (8 + 4 + 3 + 4 + 4 + 7);
  EXPECT_EQ(info->props.BitRate, uint32_t(8.0 * double(audio) / 10000 + 0.5));
  // Not Opus: no result.
  EXPECT_FALSE(ReadOggBytes(file, XiphKind::kOggVorbis));
  EXPECT_FALSE(ReadOggBytes(file, XiphKind::kOggSpeex));
}

TEST(OggProps, VorbisWithoutALastGranuleFallsBackToTheNominalRate) {
  Bytes head = Cat({OggPageOf({VorbisIdent(2, 44100, 128000)}, 3, 0, kOggFirst, 0),
                    OggPageOf({VorbisComment({"TITLE=t"}), VorbisSetup()}, 3, 1, 0, 0)});
  Bytes file = Cat({head, OggPageOf({Audio(500, 1)}, 3, 2, kOggLast, -1)});
  auto info = ReadOggBytes(file, XiphKind::kOggVorbis);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->props.Length.count(), 0);
  EXPECT_EQ(info->props.BitRate, 128u);
  EXPECT_EQ(info->props.SampleRate, 44100u);
  EXPECT_EQ(info->props.Channels, 2u);
  // The last "OggS" is no page header: the same.
  Bytes broken = Cat({head, OggPageOf({Audio(500, 1)}, 3, 2, 0, 44100), Str("OggS")});
  info = ReadOggBytes(broken, XiphKind::kOggVorbis);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->props.Length.count(), 0);
  EXPECT_EQ(info->props.BitRate, 128u);
  // With a last granule: one second.
  Bytes good = Cat({head, OggPageOf({Audio(500, 1)}, 3, 2, kOggLast, 44100)});
  info = ReadOggBytes(good, XiphKind::kOggVorbis);
  ASSERT_TRUE(info);
  EXPECT_EQ(Ms(info->props.Length), 1000);
}

TEST(OggProps, SpeexAndOggFlacHeaders) {
  Bytes speex = Str("Speex   ");
  speex.resize(80, 0);
  StoreU32le(&speex[36], 16000);
  StoreU32le(&speex[48], 1);
  StoreU32le(&speex[52], 24600);
  Bytes file = Cat({OggPageOf({speex}, 4, 0, kOggFirst, 0),
                    OggPageOf({XiphBlock("s", {"TITLE=sp"})}, 4, 1, 0, 0),
                    OggPageOf({Audio(100, 1)}, 4, 2, kOggLast, -1)});
  auto info = ReadOggBytes(file, XiphKind::kOggSpeex);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->props.SampleRate, 16000u);
  EXPECT_EQ(info->props.Channels, 1u);
  EXPECT_EQ(info->props.BitRate, 25u);  // 24.6 rounded
  EXPECT_EQ(*info->tags, (TagMap{{"TITLE", {"sp"}}}));

  Bytes map = Cat({Str("\x7F"
                       "FLAC"),
                   Bytes{1, 0, 0, 2}, Str("fLaC"), Block(0, StreamInfo(44100, 2, 441000))});
  Bytes ogg = Cat({OggPageOf({map}, 6, 0, kOggFirst, 0),
                   OggPageOf({Block(4, XiphBlock("f", {"TITLE=a"})),
                              Block(4, XiphBlock("f", {"TITLE=b"}), true)},
                             6, 1, 0, 0),
                   OggPageOf({Audio(1000, 1)}, 6, 2, kOggLast, 441000)});
  info = ReadOggBytes(ogg, XiphKind::kOggFlac);
  ASSERT_TRUE(info);
  EXPECT_EQ(*info->tags, (TagMap{{"TITLE", {"b"}}}));  // the last comment block
  EXPECT_EQ(Ms(info->props.Length), 10000);
  EXPECT_EQ(info->props.SampleRate, 44100u);
  // A mapping version with major 2 and minor 1 is refused.
  Bytes v21 = ogg;
  v21[28 + 5] = 2;
  v21[28 + 6] = 1;
  EXPECT_FALSE(ReadOggBytes(v21, XiphKind::kOggFlac));
}

TEST(OggFiles, FixturesAgreeWithMutagen) {
  const char* script =
      "import sys, mutagen\n"
      "f = mutagen.File(sys.argv[1])\n"
      "lines = sorted(k.upper() + ' ' + '|'.join(v) for k, v in f.tags.items()\n"
      "               if k.upper() not in ('METADATA_BLOCK_PICTURE', 'COVERART'))\n"
      "print(''.join(l + '\\n' for l in lines), end='')\n";
  struct Case {
    const char* fixture;
    uint32_t rate, channels;
    size_t pictures;
    int64_t ms;
  } cases[] = {
      {"vorbis.ogg", 44100, 2, 0, 1000},
      {"big.ogg", 44100, 2, 0, 1000},
      {"opus.opus", 48000, 2, 1, 1000},
      {"speex.spx", 16000, 1, 0, 1000},
      {"flac.oga", 44100, 2, 0, 1000},
      // Ogg FLAC's length comes from STREAMINFO, where ffmpeg leaves the
      // sample count at 0.
      {"ffmpeg_flac.oga", 44100, 2, 0, 0},
  };
  for (const auto& c : cases) {
    auto l = Load(Fx(c.fixture));
    ASSERT_TRUE(l) << c.fixture;
    std::string ours;
    std::map<std::string, std::string> lines;
    for (const auto& [k, v] : *l->info.tags) {
      std::string joined;
      for (const auto& x : v) joined += (joined.empty() ? "" : "|") + x;
      lines[k] = joined;
    }
    for (const auto& [k, v] : lines) ours += k + " " + v + "\n";
    EXPECT_EQ(ours, Mutagen(script, Fx(c.fixture))) << c.fixture;
    EXPECT_EQ(l->info.props.SampleRate, c.rate) << c.fixture;
    EXPECT_EQ(l->info.props.Channels, c.channels) << c.fixture;
    EXPECT_NEAR(double(Ms(l->info.props.Length)), double(c.ms), 30) << c.fixture;
    EXPECT_EQ(l->info.props.BitRate > 0, c.ms > 0) << c.fixture;
    EXPECT_EQ(l->info.pictures.size(), c.pictures) << c.fixture;
  }
}

TEST(OggFiles, Id3TagBeforeTheFirstPageIsSkipped) {
  Bytes tag = Str("ID3\x04");
  tag.resize(10, 0);
  tag[9] = 20;
  tag.resize(30, 'i');
  Bytes file = Cat({tag, testutil::ReadBytes(Fx("vorbis.ogg"))});
  auto f = io::MemoryFile(file, "a.ogg");
  auto l = LoadFile(*f, "a.ogg");
  ASSERT_TRUE(l);
  EXPECT_EQ((*l->info.tags)["TITLE"], V{"T"});
}

TEST(OggFiles, EveryTruncatedPrefixReadsOrFails) {
  for (const char* name : {"vorbis.ogg", "speex.spx", "opus.opus", "flac.oga"}) {
    Bytes full = testutil::ReadBytes(Fx(name));
    const std::string as = std::string("x") + name;
    for (size_t n = 0; n <= full.size(); n += (n < 8000 ? 1 : 331)) {
      auto f = io::MemoryFile(Bytes(full.begin(), full.begin() + n), as);
      auto l = LoadFile(*f, as);
      if (!l) {
        EXPECT_TRUE(Is(l.error(), ErrUnrecognized())) << name << " " << n;
      }
    }
  }
}

}  // namespace
}  // namespace sumbra::tags
