#include "core/tags/apefile.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/bytes.h"
#include "core/base/path.h"
#include "core/tags/fixture_testutil.h"
#include "core/tags/id3_strings.h"
#include "core/tags/id3_testutil.h"

namespace sumbra::tags {
namespace {

using namespace testing;
using V = std::vector<std::string>;
namespace fs = std::filesystem;

Properties Props(const std::string& path) {
  auto p = ReadProperties(path);
  EXPECT_TRUE(p) << path << ": " << (p ? "" : p.error().Text());
  return p ? *p : Properties{};
}

// A Monkey's Audio file with an old header (before version 3980).
Bytes OldMonkey(uint16_t version, uint16_t level, uint32_t totalFrames, uint32_t finalBlocks,
                uint16_t channels = 2, uint32_t rate = 44100, size_t audio = 1000) {
  Bytes b = Str("MAC ");
  PutLe(b, version, 2);
  PutLe(b, level, 2);
  PutLe(b, 0, 2);  // format flags
  PutLe(b, channels, 2);
  PutLe(b, rate, 4);
  PutLe(b, 0, 4);  // header bytes
  PutLe(b, 0, 4);  // terminating bytes
  PutLe(b, totalFrames, 4);
  PutLe(b, finalBlocks, 4);
  b.resize(b.size() + audio, 0x11);
  return b;
}

// A Monkey's Audio file with a descriptor (version 3980 on).
Bytes NewMonkey(uint32_t descLen, uint32_t perFrame, uint32_t finalBlocks, uint32_t totalFrames,
                uint32_t rate = 44100, uint16_t channels = 2) {
  Bytes b = Str("MAC ");
  PutLe(b, 3990, 2);
  PutLe(b, 0, 2);
  PutLe(b, descLen, 4);
  b.resize(std::max<size_t>(descLen, 52), 0);
  PutLe(b, 2000, 2);
  PutLe(b, 0, 2);
  PutLe(b, perFrame, 4);
  PutLe(b, finalBlocks, 4);
  PutLe(b, totalFrames, 4);
  PutLe(b, 16, 2);
  PutLe(b, channels, 2);
  PutLe(b, rate, 4);
  b.resize(b.size() + 1000, 0x22);
  return b;
}

// A WavPack block header followed by `data`.
Bytes WvBlock(uint32_t flags, uint32_t total, uint32_t index, uint32_t samples,
              const Bytes& data = {}, uint16_t version = 0x410) {
  Bytes b = Str("wvpk");
  PutLe(b, 24 + data.size(), 4);
  PutLe(b, version, 2);
  PutLe(b, 0, 2);
  PutLe(b, total, 4);
  PutLe(b, index, 4);
  PutLe(b, samples, 4);
  PutLe(b, flags, 4);
  PutLe(b, 0, 4);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

constexpr uint32_t kFirst = 0x800, kLast = 0x1000, kMono = 4;
uint32_t RateIndex(uint32_t i) { return i << 23; }

// An SV7 header: frames, sample-rate index and the low byte of the flags,
// whose top bit is also the top bit of the gapless word read from bytes 5..8.
Bytes Sv7(uint32_t frames, uint32_t rateIndex, uint8_t low = 0, uint8_t version = 0x17) {
  Bytes b = Str("MP+");
  b.push_back(version);
  PutLe(b, frames, 4);
  PutLe(b, (rateIndex << 16) | low, 4);
  b.resize(400, 0x33);
  return b;
}

Bytes MpcVarint(uint64_t v) {
  Bytes out;
  do {
    out.insert(out.begin(), uint8_t((v & 0x7F) | (out.empty() ? 0 : 0x80)));
    v >>= 7;
  } while (v);
  return out;
}

Bytes MpcPacket(std::string_view key, const Bytes& data) {
  // The size counts the key, itself and the data.
  for (size_t n = 1;; ++n) {
    Bytes size = MpcVarint(2 + n + data.size());
    if (size.size() == n) return Cat({Str(key), size, data});
  }
}

Bytes Sv8Header(uint64_t samples, uint64_t silence, uint16_t flags) {
  return Cat({Bytes{0, 0, 0, 0, 8}, MpcVarint(samples), MpcVarint(silence),
              Bytes{uint8_t(flags >> 8), uint8_t(flags)}});
}

TEST(ApeFamily, DetectionByContentAndExtension) {
  struct Case {
    const char* file;
    const char* format;
  } cases[] = {
      {"c2000.ape", "Monkey's Audio"},  {"s16.wv", "WavPack"},      {"sv8.mpc", "Musepack"},
      {"tagged.ape", "Monkey's Audio"}, {"tagged.mpc", "Musepack"}, {"dsd.wv", "WavPack"},
  };
  for (const auto& c : cases) {
    auto l = Load(ApeFixture(c.file));
    ASSERT_TRUE(l) << c.file;
    EXPECT_EQ(l->format->name, c.format) << c.file;
  }
  // Content wins over a foreign extension; a leading ID3v2 tag is stepped over.
  auto b = testutil::ReadBytes(ApeFixture("sv8.mpc"));
  auto withId3 = Cat({Tag(4, 0, Frame("TIT2", Text("x"))), b});
  auto l = LoadBytes(withId3, "song.mp3");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->format->name, "Musepack");
  EXPECT_EQ(l->info.tags->at("TITLE"), V{"Titre"});  // the ID3v2 tag is not read
  // SV4 to SV6 have no signature: only the extension names them.
  Bytes sv5(300, 0);
  StoreU32le(sv5.data(), (5u << 11) | (128u << 23));
  auto byExt = LoadBytes(sv5, "old.mpc");
  ASSERT_TRUE(byExt);
  EXPECT_EQ(byExt->format->name, "Musepack");
  EXPECT_FALSE(LoadBytes(sv5, "old.bin"));
}

TEST(ApeFamily, PropertiesOfEncodedFiles) {
  struct Case {
    const char* file;
    uint32_t rate, channels;
    int64_t ms;
  } cases[] = {
      {"s16.wv", 44100, 2, 500},     {"mono.wv", 44100, 1, 500},   {"r7000.wv", 7000, 1, 500},
      {"unknown.wv", 44100, 2, 500}, {"tagged.wv", 44100, 2, 500}, {"c2000.ape", 44100, 2, 500},
      {"tagged.ape", 44100, 2, 500}, {"sv8.mpc", 44100, 2, 500},
  };
  for (const auto& c : cases) {
    Properties p = Props(ApeFixture(c.file));
    EXPECT_EQ(p.SampleRate, c.rate) << c.file;
    EXPECT_EQ(p.Channels, c.channels) << c.file;
    EXPECT_EQ(Ms(p.Length), c.ms) << c.file;
    EXPECT_GT(p.BitRate, 0u) << c.file;
  }
  // The bit rate counts the stream only, not the tags around it.
  const int64_t size = int64_t(fs::file_size(ApeFixture("s16.wv")));
  EXPECT_EQ(Props(ApeFixture("s16.wv")).BitRate, uint32_t(size * 8 / 500.0 + 0.5));
  EXPECT_EQ(Props(ApeFixture("cover.wv")).BitRate, Props(ApeFixture("s16.wv")).BitRate);
  // A DSD stream: the header's rate shifted by the DSD rate shift, in bytes
  // per second (2.8224 MHz / 8).
  Properties dsd = Props(ApeFixture("dsd.wv"));
  EXPECT_EQ(dsd.SampleRate, 352800u);
  EXPECT_EQ(dsd.Channels, 2u);
  EXPECT_EQ(Ms(dsd.Length), 50);
}

TEST(ApeFamily, TagsAndPicturesOfTaggedFiles) {
  auto ape = Load(ApeFixture("tagged.ape"));
  ASSERT_TRUE(ape);
  EXPECT_EQ(*ape->info.tags,
            (TagMap{{"TITLE", {"Été"}}, {"ARTIST", {"A", "B"}}, {"DATE", {"2004"}}}));
  ASSERT_EQ(ape->info.pictures.size(), 1u);
  EXPECT_EQ(ape->info.pictures[0].Type, 3);
  EXPECT_EQ(ape->info.pictures[0].Description, "front.png");
  EXPECT_EQ(ape->info.pictures[0].MIME, "image/png");
  EXPECT_EQ(ape->info.props.Images, 1);
  auto wv = ReadTags(ApeFixture("tagged.wv"));
  ASSERT_TRUE(wv);
  EXPECT_EQ(*wv,
            (TagMap{{"TITLE", {"Titre"}}, {"ARTIST", {"Artiste"}}, {"TRACKNUMBER", {"3/12"}}}));
  auto wvtag = ReadTags(ApeFixture("wvtag.wv"));
  ASSERT_TRUE(wvtag);
  EXPECT_EQ(*wvtag, (TagMap{{"ALBUM", {"Disque"}}, {"GENRE", {"Jazz"}}}));
}

TEST(ApeFamily, ID3v1Only) {
  Bytes b = testutil::ReadBytes(ApeFixture("s16.wv"));
  Bytes v1 = Str("TAG");
  v1.resize(128, 0);
  std::copy_n("Only v1", 7, v1.begin() + 3);
  v1[127] = 17;
  auto l = LoadBytes(Cat({b, v1}), "x.wv");
  ASSERT_TRUE(l);
  EXPECT_EQ(*l->info.tags, (TagMap{{"TITLE", {"Only v1"}}, {"GENRE", {"Rock"}}}));
  EXPECT_EQ(Ms(l->info.props.Length), 500);
  // An APE tag holding only a binary item hides the ID3v1 tag.
  Bytes tag = Formats().hooks.apeRenderHook({}, {{3, "", "", Str("img")}});
  auto hidden = LoadBytes(Cat({b, tag, v1}), "x.wv");
  ASSERT_TRUE(hidden);
  EXPECT_TRUE(hidden->info.tags->empty());
  EXPECT_EQ(hidden->info.pictures.size(), 1u);
}

TEST(ApeLayout, ID3v1NotRecognisedBehindAnApeBlock) {
  // "APETAGEX" at size - 131 spells "TAG" at size - 128.
  Bytes file(100, 'a');
  Bytes tag = Formats().hooks.apeRenderHook({{"TITLE", {"T"}}}, {});
  file.insert(file.end(), tag.begin(), tag.end());
  auto f = io::MemoryFile(file);
  auto l = ScanApeLayout(*f, int64_t(file.size()), false);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->v1At, -1);
  EXPECT_TRUE(l->apeFound);
  EXPECT_EQ(l->apeAt, 100);
  EXPECT_EQ(l->apeCut, 100);
}

TEST(ApeLayout, MissingAnnouncedHeaderMovesTheCut) {
  Bytes tag = Formats().hooks.apeRenderHook({{"TITLE", {"T"}}}, {});
  Bytes noHeader(tag.begin() + 32, tag.end());
  Bytes file = Cat({Bytes(100, 'a'), noHeader});
  auto f = io::MemoryFile(file);
  auto l = ScanApeLayout(*f, int64_t(file.size()), false);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->apeAt, 100 - 32);
  EXPECT_EQ(l->apeCut, 100);
  EXPECT_EQ(l->StreamLength(), 68);
}

TEST(ApeLayout, LeadingID3v2) {
  struct Case {
    Bytes head;
    int64_t end;
  } cases[] = {
      {Tag(4, 0, Bytes(20, 0)), 30},
      {Tag(4, 0x10, Bytes(20, 0)), 40},                    // footer flag
      {Bytes{'I', 'D', '3', 4, 0, 0, 0x80, 0, 0, 1}, 10},  // size byte with its top bit
      {Bytes{'I', 'D', '3', 4}, 0},                        // fewer than 10 bytes
  };
  for (const auto& c : cases) {
    Bytes file = c.head;
    auto f = io::MemoryFile(file);
    auto l = ScanApeLayout(*f, int64_t(file.size()), true);
    ASSERT_TRUE(l);
    EXPECT_TRUE(l->hasID3v2);
    EXPECT_EQ(l->id3v2End, c.end);
  }
}

TEST(MonkeyProps, HeaderGenerations) {
  struct Case {
    const char* name;
    Bytes file;
    uint64_t frames;
    uint32_t rate, channels;
  } cases[] = {
      {"3970", OldMonkey(3970, 2000, 3, 100), 2 * 294912 + 100, 44100, 2},
      {"3920", OldMonkey(3920, 2000, 3, 100), 2 * 73728 + 100, 44100, 2},
      {"3810 extra high", OldMonkey(3810, 4000, 3, 100), 2 * 73728 + 100, 44100, 2},
      {"3810 normal", OldMonkey(3810, 2000, 3, 100), 2 * 9216 + 100, 44100, 2},
      {"3700 mono 22050", OldMonkey(3700, 1000, 2, 9216, 1, 22050), 2 * 9216, 22050, 1},
      {"3990", NewMonkey(52, 73728, 200, 2), 73728 + 200, 44100, 2},
      {"3990 longer descriptor", NewMonkey(60, 1000, 10, 5, 8000, 1), 4010, 8000, 1},
  };
  for (const auto& c : cases) {
    auto l = LoadBytes(c.file, "x.ape");
    ASSERT_TRUE(l) << c.name;
    const Properties& p = l->info.props;
    EXPECT_EQ(p.SampleRate, c.rate) << c.name;
    EXPECT_EQ(p.Channels, c.channels) << c.name;
    EXPECT_EQ(Ms(p.Length), int64_t(c.frames * 1000.0 / c.rate + 0.5)) << c.name;
  }
}

TEST(MonkeyProps, ZeroPropertiesAndTheForwardSearch) {
  // No frame in an old header: everything zero.
  auto none = LoadBytes(OldMonkey(3970, 2000, 0, 100), "x.ape");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->info.props, Properties{});
  // No frame in a new header: rate and channels stay.
  auto rateOnly = LoadBytes(NewMonkey(52, 73728, 0, 0), "x.ape");
  ASSERT_TRUE(rateOnly);
  EXPECT_EQ(rateOnly->info.props.SampleRate, 44100u);
  EXPECT_EQ(rateOnly->info.props.Length.count(), 0);
  // A descriptor shorter than itself.
  auto shortDesc = LoadBytes(NewMonkey(40, 73728, 200, 2), "x.ape");
  ASSERT_TRUE(shortDesc);
  EXPECT_EQ(shortDesc->info.props, Properties{});
  // "MAC " not right after the ID3v2 tag, past the sniffer's window: found
  // by the forward search (the extension names the format).
  Bytes far =
      Cat({Tag(4, 0, Frame("TIT2", Text("x"))), Bytes(3000, 0), NewMonkey(52, 1000, 10, 5)});
  auto found = LoadBytes(far, "x.ape");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->info.props.SampleRate, 44100u);
  EXPECT_EQ(Ms(found->info.props.Length), int64_t(4010 * 1000.0 / 44100 + 0.5));
  auto missing = LoadBytes(Bytes(3000, 0), "x.ape");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->info.props, Properties{});
}

TEST(FindForward, AcrossWindowBoundaries) {
  for (int64_t at : {int64_t(0), (int64_t(1) << 20) - 2, (int64_t(1) << 20) + 5}) {
    Bytes b(size_t(1) << 21, 0);
    std::copy_n("MAC ", 4, b.begin() + at);
    auto f = io::MemoryFile(b);
    auto r = FindForward(*f, int64_t(b.size()), "MAC ", 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, at);
  }
}

TEST(WavPackProps, BlocksSubBlocksAndFinalIndex) {
  // Rate index 15 with the rate in sub-block 0x27.
  Bytes rate = {0x27, 2, 0x58, 0x1B, 0, 0};  // 7000
  Bytes odd = {0x27 | 0x40, 2, 0x58, 0x1B, 0, 0x7F};
  Bytes dsd = {0x0E, 1, 3, 0};  // rate shift 3
  struct Case {
    const char* name;
    Bytes file;
    uint32_t rate, channels;
    int64_t ms;
  } cases[] = {
      {"sub-block rate", WvBlock(kFirst | kLast | RateIndex(15), 7000, 0, 7000, rate), 7000, 2,
       1000},
      {"odd size flag ignores the top byte",
       WvBlock(kFirst | kLast | kMono | RateIndex(15), 7000, 0, 7000, odd), 7000, 1, 1000},
      {"dsd shift", WvBlock(kFirst | kLast | 0x80000000u | RateIndex(9), 44100 * 8, 0, 1, dsd),
       44100 * 8, 2, 1000},
      {"two blocks of a frame",
       Cat({WvBlock(kFirst | RateIndex(9), 44100, 0, 44100),
            WvBlock(kLast | kMono | RateIndex(9), 44100, 0, 44100)}),
       44100, 3, 1000},
      {"empty block stepped over",
       Cat({WvBlock(RateIndex(9), 0, 0, 0),
            WvBlock(kFirst | kLast | RateIndex(10), 48000, 0, 48000)}),
       48000, 2, 1000},
      {"bad version", WvBlock(kFirst | kLast | RateIndex(9), 44100, 0, 44100, {}, 0x401), 0, 0, 0},
      {"unknown length",
       Cat({WvBlock(kFirst | kLast | RateIndex(9), 0xFFFFFFFF, 0, 22050, Bytes(10, 0)),
            WvBlock(kFirst | kLast | RateIndex(9), 0xFFFFFFFF, 22050, 22050, Bytes(10, 0))}),
       44100, 2, 1000},
  };
  for (const auto& c : cases) {
    auto l = LoadBytes(c.file, "x.wv");
    ASSERT_TRUE(l) << c.name;
    EXPECT_EQ(l->info.props.SampleRate, c.rate) << c.name;
    EXPECT_EQ(l->info.props.Channels, c.channels) << c.name;
    EXPECT_EQ(Ms(l->info.props.Length), c.ms) << c.name;
  }
}

TEST(WavPackProps, FinalIndexSkipsUnusableBlocks) {
  // The last block is not the end of a frame: the search goes on before it.
  Bytes file = Cat({WvBlock(kFirst | kLast, 0, 0, 100), WvBlock(kFirst, 0, 100, 50)});
  auto f = io::MemoryFile(file);
  auto n = WavPackFinalIndex(*f, int64_t(file.size()));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 100u);
  Bytes none(500, 0);
  auto g = io::MemoryFile(none);
  auto z = WavPackFinalIndex(*g, 500);
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, 0u);
}

TEST(WvMeta, SubBlockWalk) {
  EXPECT_EQ(WvMeta(Bytes{0x27, 2, 1, 2, 3, 0x81}, 0x27), 0x01030201u);
  EXPECT_EQ(WvMeta(Bytes{0x27, 1, 1, 2}, 0x27), 0u);  // not 4 bytes
  EXPECT_EQ(WvMeta(Bytes{0x21, 1, 9, 9, 0x27, 2, 1, 0, 0, 0}, 0x27), 1u);
  EXPECT_EQ(WvMeta(Bytes{0x80 | 0x21, 1, 0, 0, 9, 9, 0x0E, 1, 4, 0}, 0x0E), 4u);  // large
  EXPECT_EQ(WvMeta(Bytes{0x0E, 1, 40, 0, 0x0E, 1, 5, 0}, 0x0E), 5u);  // first byte above 31
  EXPECT_EQ(WvMeta(Bytes{0x21, 9, 0}, 0x27), 0u);                     // runs past the data
}

TEST(MusepackProps, StreamVersion7) {
  struct Case {
    const char* name;
    Bytes file;
    uint32_t rate;
    int64_t samples;
  } cases[] = {
      {"no gapless", Sv7(100, 0), 44100, 100 * 1152 - 576},
      // Gapless word 0x80000064 >> 20: 0 samples in the last frame.
      {"true gapless", Sv7(100, 1, 0x80), 48000, 100 * 1152},
      // Byte 8 = 0x90: bits 20..30 of the gapless word hold 0x10 << 4.
      {"last frame from the word", Sv7(100, 0, 0x90), 44100, 100 * 1152 - 256},
      {"rate index 3", Sv7(10, 3), 32000, 10 * 1152 - 576},
      {"version 6 with magic", Sv7(100, 0, 0, 0x06), 0, 0},
  };
  for (const auto& c : cases) {
    auto l = LoadBytes(c.file, "x.mpc");
    ASSERT_TRUE(l) << c.name;
    EXPECT_EQ(l->info.props.SampleRate, c.rate) << c.name;
    EXPECT_EQ(Ms(l->info.props.Length), c.rate ? int64_t(c.samples * 1000.0 / c.rate + 0.5) : 0)
        << c.name;
  }
}

TEST(MusepackProps, StreamVersions4To6) {
  Bytes v4(400, 0);
  StoreU32le(v4.data(), (4u << 11) | (160u << 23));
  StoreU16le(v4.data() + 6, 50);
  auto l = LoadBytes(v4, "x.mpc");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->info.props.SampleRate, 44100u);
  EXPECT_EQ(l->info.props.BitRate, 160u);  // the header's own bit rate
  EXPECT_EQ(Ms(l->info.props.Length), int64_t((50 * 1152 - 576) * 1000.0 / 44100 + 0.5));
}

TEST(MusepackProps, StreamVersion8Packets) {
  const uint16_t stereo48k = (1u << 13) | (1u << 4);
  struct Case {
    const char* name;
    Bytes file;
    uint32_t rate, channels;
    int64_t samples;
  } cases[] = {
      {"header first",
       Cat({Str("MPCK"), MpcPacket("SH", Sv8Header(48000, 480, stereo48k)), Bytes(100, 0)}), 48000,
       2, 47520},
      {"other packet first",
       Cat({Str("MPCK"), MpcPacket("XX", Bytes(30, 1)),
            MpcPacket("SH", Sv8Header(44100, 0, 1u << 4))}),
       44100, 2, 44100},
      {"replay gain first",
       Cat({Str("MPCK"), MpcPacket("RG", Bytes(10, 0)), MpcPacket("SH", Sv8Header(44100, 0, 0))}),
       0, 0, 0},
      {"stream end first",
       Cat({Str("MPCK"), MpcPacket("SE", {}), MpcPacket("SH", Sv8Header(1, 0, 0))}), 0, 0, 0},
      {"short header", Cat({Str("MPCK"), MpcPacket("SH", Bytes(5, 0))}), 0, 0, 0},
      {"packet past the end", Cat({Str("MPCK"), Str("SH"), MpcVarint(5000), Bytes(20, 0)}), 0, 0,
       0},
      {"size never ends", Cat({Str("MPCK"), Str("SH"), Bytes(40, 0xFF)}), 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto l = LoadBytes(c.file, "x.mpc");
    ASSERT_TRUE(l) << c.name;
    EXPECT_EQ(l->info.props.SampleRate, c.rate) << c.name;
    EXPECT_EQ(l->info.props.Channels, c.channels) << c.name;
    EXPECT_EQ(Ms(l->info.props.Length), c.rate ? int64_t(c.samples * 1000.0 / c.rate + 0.5) : 0)
        << c.name;
  }
}

// The hand-made headers above are valid for an independent reader too.
TEST(ApeFamily, HandMadeHeadersConfirmedByMutagen) {
  testutil::TempDir dir;
  Bytes sv6(400, 0);
  StoreU32le(sv6.data(), (6u << 11) | (128u << 23));
  StoreU32le(sv6.data() + 4, 200);
  struct Case {
    const char* name;
    Bytes file;
  } cases[] = {
      {"old.ape", OldMonkey(3970, 2000, 3, 100)},
      {"mono.ape", OldMonkey(3700, 1000, 2, 9216, 1, 22050)},
      {"new.ape", NewMonkey(52, 73728, 200, 2)},
      {"sv7.mpc", Sv7(100, 1)},
      {"sv6.mpc", sv6},
  };
  for (const auto& c : cases) {
    std::string p = dir / c.name;
    testutil::WriteBytes(p, c.file);
    auto ours = ReadProperties(p);
    ASSERT_TRUE(ours) << c.name;
    std::string theirs =
        Py("import sys, mutagen\ni = mutagen.File(sys.argv[1]).info\n"
           "print(i.sample_rate, i.channels, int(i.length * 1000 + 0.5))",
           p);
    EXPECT_EQ(theirs, std::to_string(ours->SampleRate) + " " + std::to_string(ours->Channels) +
                          " " + std::to_string(Ms(ours->Length)) + "\n")
        << c.name;
  }
}

// Every prefix of real files reads without fault: an error or a result.
// A cut file keeps the properties of its complete header and reads its tag
// whole or not at all. The tag of tagged.ape ends 128 bytes before the file
// (an ID3v1 tag follows): once the APE tag is complete it is found, and lost
// again while only part of the ID3v1 tag is there. Every block of a WavPack
// file tells its own length, so a cut one gives the length of its last block.
TEST(ApeFamily, TruncatedPrefixes) {
  const PrefixCase cases[] = {
      {"tagged.ape", 76, {"props", "props+tags", "props", "props+tags"}},
      {"tagged.wv", 32, {"props", "props+tags"}},
      {"tagged.mpc", 18, {"props", "props+tags"}},
      {"unknown.wv", 32, {"head", "props"}, true},
      {"dsd.wv", 208, {"props"}},
  };
  for (const auto& c : cases) {
    const std::string name = std::string("x") + std::string(PathExt(c.file, kAnySlash));
    EXPECT_EQ(PrefixStages(testutil::ReadBytes(ApeFixture(c.file)), name, c, 97), c.stages)
        << c.file;
  }
}

TEST(ApeFamily, SharedRealWorldFiles) {
  std::string dir = testutil::SharedFixtures();
  if (dir.empty()) GTEST_SKIP() << testutil::RealWorldAbsent();
  dir += "/taglib/";
  struct Case {
    const char* file;
    uint32_t rate, channels;
  } cases[] = {
      {"mac-390-hdr.ape", 44100, 2},
      {"mac-396.ape", 44100, 2},
      {"mac-399.ape", 44100, 2},
      {"mac-399-id3v2.ape", 44100, 2},
      {"click.mpc", 44100, 2},
      {"sv8_header.mpc", 44100, 2},
      {"sv4_header.mpc", 44100, 2},
      {"sv5_header.mpc", 44100, 2},
      {"click.wv", 44100, 2},
      {"no_length.wv", 44100, 2},
      {"non_standard_rate.wv", 1000, 2},
      {"four_channels.wv", 44100, 4},
      {"dsd_stereo.wv", 352800, 2},
  };
  for (const auto& c : cases) {
    Properties p = Props(dir + c.file);
    EXPECT_EQ(p.SampleRate, c.rate) << c.file;
    EXPECT_EQ(p.Channels, c.channels) << c.file;
  }
  for (const char* f : {"longloop.ape", "zerodiv.ape", "infloop.mpc", "segfault.mpc",
                        "segfault2.mpc", "zerodiv.mpc", "infloop.wv", "tagged.wv"}) {
    (void)Load(dir + f);  // read or refused, never a fault
  }
}

}  // namespace
}  // namespace sumbra::tags
