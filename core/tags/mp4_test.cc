/*
 * Checks the reading side of the MP4 code: the atom tree, the items and their tag keys, the covers
 * and the audio properties. Most tests build a small file in memory from nested byte helpers and
 * load it through the general loader, so format detection and the parser run together and the
 * result is compared as tags, pictures or properties. The key tests call the name mappings
 * directly. The last group loads fixture files from disk, including shortened ones, where a
 * refusal must be the "unrecognized" error and no other.
 */
#include "core/tags/mp4.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/tags/mp4_testutil.h"
#include "tests/support/testutil.h"

namespace sumbra::tags {
namespace {

using namespace mp4testing;
using testing::Ms;
using V = std::vector<std::string>;
namespace fs = std::filesystem;

// Goes through LoadFile rather than Mp4Read, so detection by content is part of each test that
// uses it. A failure is handed back to the caller, since many tests expect a refusal.
Result<Loaded> LoadM4a(const Bytes& b, const std::string& name = "x.m4a") {
  auto f = io::MemoryFile(b, name);
  return LoadFile(*f, name);
}

// A moov-first file whose `ilst` holds these items.
Bytes WithItems(const Bytes& ilstBody) { return MakeSample(Udta(ilstBody), true).file; }

// Uses EXPECT, because gtest's ASSERT macros can't be used in a function that returns a value.
// After a failed load it returns an empty map, but the failure is already recorded, so a case that
// wants no tags can't pass by accident.
TagMap TagsOf(const Bytes& ilstBody) {
  auto l = LoadM4a(WithItems(ilstBody));
  EXPECT_TRUE(l) << l.error().Text();
  return l ? *l->info.tags : TagMap{};
}

TEST(Mp4Sniff, FtypAtFourWhateverTheName) {
  Bytes b = WithItems(Item("\251nam", {Utf8Data("T")}));
  auto l = LoadM4a(b, "song.ogg");  // detected before the extension is looked at
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(l->format->name, "MP4");
  // The signature "ftyp" fills bytes 4 to 7, so 7 bytes lack its last letter and match no format,
  // while 8 bytes are just enough.
  auto f = io::MemoryFile(Bytes(b.begin(), b.begin() + 7));
  EXPECT_EQ(DetectHead(*f, Bytes(b.begin(), b.begin() + 7)), nullptr);
  EXPECT_NE(DetectHead(*f, Bytes(b.begin(), b.begin() + 8)), nullptr);
}

TEST(Mp4Atoms, SizesZeroAndSixtyFourBit) {
  Bytes ftyp = Ftyp();
  Bytes moov = Box("moov", Cat({Mvhd(1000, 2000), Udta(Item("\251nam", {Utf8Data("T")}))}));
  // A `moov` with a 64-bit size, then an `mdat` of size 0 reaching to the end.
  Bytes b64 = Cat({ftyp, Box64("moov", Bytes(moov.begin() + 8, moov.end())), U32(0), Str("mdat"),
                   Bytes(50, 7)});
  auto f = io::MemoryFile(b64);
  auto m = Mp4Open(*f, int64_t(b64.size()));
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_EQ(m->atoms.size(), 3u);
  EXPECT_EQ(m->atoms[1].hdr, 16);
  EXPECT_EQ(m->atoms[1].size, int64_t(moov.size() + 8));
  EXPECT_EQ(m->atoms[2].size, 58);
  EXPECT_EQ(m->MdatLength(), 58);
  auto l = LoadM4a(b64);
  ASSERT_TRUE(l);
  EXPECT_EQ(*l->info.tags, (TagMap{{"TITLE", {"T"}}}));
}

TEST(Mp4Atoms, HugeSixtyFourBitSizesAreBad) {
  Bytes good = WithItems(Item("\251nam", {Utf8Data("T")}));
  Bytes ftyp = Ftyp();
  Bytes rest(good.begin() + ftyp.size(), good.end());
  // Sizes whose end would overflow a signed 64-bit offset, or are negative.
  for (uint64_t size : {uint64_t(INT64_MAX) - 4, ~uint64_t(0), uint64_t(1) << 63}) {
    // A 32-bit size of 1 says that the real size follows the type as 64 bits. Read as signed, the
    // three values are close to the maximum, -1 and the minimum, so adding the offset to the first
    // would overflow. After a complete `moov` such an atom costs nothing; ahead of it the file is
    // refused.
    Bytes huge = Cat({U32(1), Str("free"), U64(size), Bytes(8, 0)});
    auto after = LoadM4a(Cat({good, huge}));
    ASSERT_TRUE(after) << size;
    EXPECT_EQ(*after->info.tags, (TagMap{{"TITLE", {"T"}}}));
    auto before = LoadM4a(Cat({ftyp, huge, rest}));
    ASSERT_FALSE(before) << size;
    EXPECT_TRUE(Is(before.error(), ErrUnrecognized()));
  }
}

TEST(Mp4Atoms, DamageAfterMoovIsCutBeforeOrInMoofRefused) {
  Bytes good = WithItems(Item("\251nam", {Utf8Data("T")}));
  // Claims 1000 bytes where only 28 are left.
  Bytes truncated = Cat({U32(1000), Str("junk"), Bytes(20, 0)});  // runs past the end
  auto after = LoadM4a(Cat({good, truncated}));
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(*after->info.tags, (TagMap{{"TITLE", {"T"}}}));

  Bytes ftyp = Ftyp();
  Bytes rest(good.begin() + ftyp.size(), good.end());
  // A size of 3 can't even cover the 8-byte header, so the parser has no way to step over the atom
  // and reach the `moov` behind it.
  auto before = LoadM4a(Cat({ftyp, Box("free", Bytes{}), U32(3), Str("bad!"), rest}));
  ASSERT_FALSE(before);
  EXPECT_TRUE(Is(before.error(), ErrUnrecognized()));

  // The `moof` itself has a correct size, but its `traf` child claims 500 bytes with 8 present.
  // Unlike the junk above, this is refused even though a good `moov` comes first.
  Bytes badMoof = Box("moof", Cat({U32(500), Str("traf")}));
  auto moof = LoadM4a(Cat({good, badMoof}));
  ASSERT_FALSE(moof);
  EXPECT_TRUE(Is(moof.error(), ErrUnrecognized()));

  auto noMoov = LoadM4a(Cat({ftyp, Box("mdat", Bytes(10, 0))}));
  ASSERT_FALSE(noMoov);
  EXPECT_TRUE(Is(noMoov.error(), ErrUnrecognized()));
}

TEST(Mp4Atoms, NestingDepthIsCapped) {
  Bytes inner = Box("free", {});
  // 80 nested levels exceed kMp4MaxDepth (64). The second tree has 60 `trak` levels plus the
  // `free`, 61 below `moov`, and stays within it.
  for (int i = 0; i < 80; ++i) inner = Box("trak", inner);
  Bytes b = Cat({Ftyp(), Box("moov", inner)});
  auto l = LoadM4a(b);
  ASSERT_FALSE(l);  // the too-deep atom is bad, and it is inside the only moov
  EXPECT_TRUE(Is(l.error(), ErrUnrecognized()));
  Bytes shallow = Box("free", {});
  for (int i = 0; i < 60; ++i) shallow = Box("trak", shallow);
  EXPECT_TRUE(LoadM4a(Cat({Ftyp(), Box("moov", shallow)})));
}

TEST(Mp4Atoms, ChildRunningPastItsParentIsRead) {
  // The `udta` claims 8 bytes less than its `meta` needs; the position
  // carries on after the `meta`.
  Bytes udta = Udta(Item("\251nam", {Utf8Data("T")}));
  // Only the size field changes; the bytes stay, and `moov` is sized from all of them. The `meta`
  // therefore ends 8 bytes past the end its parent states, yet its items must still be found.
  StoreU32be(udta.data(), uint32_t(udta.size() - 8));
  Bytes moov = Box("moov", Cat({Mvhd(1000, 2000), udta}));
  auto l = LoadM4a(Cat({Ftyp(), moov}));
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ(*l->info.tags, (TagMap{{"TITLE", {"T"}}}));
}

TEST(Mp4Atoms, MetaWithoutVersionAndFlags) {
  // Box writes no version and flags, so the children of this `meta` start right after the 8-byte
  // header, 4 bytes earlier than in the usual form. The parser has to accept both.
  Bytes meta = Box("meta", Cat({MetaHandler(), Box("ilst", Item("\251nam", {Utf8Data("T")}))}));
  Bytes moov = Box("moov", Cat({Mvhd(1000, 2000), Box("udta", meta)}));
  auto l = LoadM4a(Cat({Ftyp(), moov}));
  ASSERT_TRUE(l);
  EXPECT_EQ(*l->info.tags, (TagMap{{"TITLE", {"T"}}}));
}

// Numbers are big-endian, so U32(5) in a `trkn` is two zero bytes and then the 16-bit track 5; the
// next 16 bits are the total, left out when 0. A `gnre` value is one above the ID3v1 number: 18
// gives genre 17, Rock, 0 gives no key, and 200 gives the key with an empty value.
TEST(Mp4Items, Values) {
  struct Case {
    const char* what;
    Bytes items;
    // The whole expected map, so a stray extra key fails too. Repeats of one item name keep the
    // first in file order, and `gnre` shares its name with the text genre. Different names for one
    // key are settled by sorted order instead: "MUSICBRAINZ_TRACKID" sorts before "MusicBrainz
    // Track Id" because 'U' is less than 'u', so the latter's value wins.
    TagMap want;
  } cases[] = {
      {"trkn",
       Item("trkn", {Data(0, Cat({U32(5), U16(12), U16(0)}))}),
       {{"TRACKNUMBER", {"5/12"}}}},
      {"trkn no total", Item("trkn", {Data(0, Cat({U32(5), U32(0)}))}), {{"TRACKNUMBER", {"5"}}}},
      {"trkn 3 bytes", Item("trkn", {Data(0, Bytes{0, 0, 7})}), {{"TRACKNUMBER", {"7"}}}},
      {"trkn 0/12", Item("trkn", {Data(0, Cat({U32(0), U16(12)}))}), {{"TRACKNUMBER", {"0/12"}}}},
      {"disk 4 bytes", Item("disk", {Data(0, U32(2))}), {{"DISCNUMBER", {"2"}}}},
      {"gnre 18", Item("gnre", {Data(0, U16(18))}), {{"GENRE", {"Rock"}}}},
      {"gnre 0", Item("gnre", {Data(0, U16(0))}), {}},
      {"gnre 200", Item("gnre", {Data(0, U16(200))}), {{"GENRE", {""}}}},
      {"cpil 1", Item("cpil", {Data(21, Bytes{1})}), {{"COMPILATION", {"1"}}}},
      {"cpil 0", Item("cpil", {Data(21, Bytes{0})}), {{"COMPILATION", {"0"}}}},
      {"tmpo", Item("tmpo", {Data(21, U16(128))}), {{"BPM", {"128"}}}},
      {"tvsn negative", Item("tvsn", {Data(21, U32(0xFFFFFFFF))}), {{"TVSEASON", {"-1"}}}},
      {"stik has no key", Item("stik", {Data(21, Bytes{1})}), {}},
      {"two artists", Item("\251ART", {Utf8Data("A"), Utf8Data("B")}), {{"ARTIST", {"A", "B"}}}},
      {"text needs type 1", Item("\251alb", {Data(0, Str("x"))}), {}},
      {"purl any type", Item("purl", {Data(0, Str("http://x"))}), {{"PODCASTURL", {"http://x"}}}},
      {"invalid UTF-8 is empty", Item("\251nam", {Data(1, Bytes{0xFF, 0xFE})}), {{"TITLE", {""}}}},
      {"freeform MB",
       Freeform("com.apple.iTunes", "MusicBrainz Album Id", {Utf8Data("mb")}),
       {{"MUSICBRAINZ_ALBUMID", {"mb"}}}},
      {"freeform lower case",
       Freeform("com.apple.iTunes", "replaygain_album_gain", {Utf8Data("-1 dB")}),
       {{"REPLAYGAIN_ALBUM_GAIN", {"-1 dB"}}}},
      {"freeform type 0", Freeform("com.apple.iTunes", "X", {Data(0, Str("b"))}), {}},
      {"freeform other namespace", Freeform("org.example", "X", {Utf8Data("b")}), {}},
      {"freeform without data", Freeform("com.apple.iTunes", "X", {}), {}},
      {"two titles: first wins",
       Cat({Item("\251nam", {Utf8Data("first")}), Item("\251nam", {Utf8Data("second")})}),
       {{"TITLE", {"first"}}}},
      {"gnre before text genre",
       Cat({Item("gnre", {Data(0, U16(18))}), Item("\251gen", {Utf8Data("Jazz")})}),
       {{"GENRE", {"Rock"}}}},
      {"text genre before gnre",
       Cat({Item("\251gen", {Utf8Data("Jazz")}), Item("gnre", {Data(0, U16(18))})}),
       {{"GENRE", {"Jazz"}}}},
      {"of two names for one key the last sorted wins",
       Cat({Freeform("com.apple.iTunes", "MusicBrainz Track Id", {Utf8Data("canonical")}),
            Freeform("com.apple.iTunes", "MUSICBRAINZ_TRACKID", {Utf8Data("other")})}),
       {{"MUSICBRAINZ_TRACKID", {"canonical"}}}},
      {"a bad sub-atom ends the walk",
       Item("\251nam", {Utf8Data("T"), Box("junk", Bytes(8, 0)), Utf8Data("U")}),
       {{"TITLE", {"T"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(TagsOf(c.items), c.want) << c.what;
}

TEST(Mp4Items, CountedCoversAreThoseOfAWholeRead) {
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 1};
  Bytes png = {0x89, 'P', 'N', 'G', 2};
  struct {
    const char* what;
    Bytes items;
    // The count a whole read gives. In the second case it is 3 out of four `data` atoms: type 99
    // with unknown content is dropped, while type 0 counts because its bytes are a PNG.
    int64_t images;
  } cases[] = {
      {"none", Item("\251nam", {Utf8Data("T")}), 0},
      {"typed and by content",
       Item("covr", {Data(13, jpeg), Data(14, png), Data(99, Bytes{9}), Data(0, png)}), 3},
      {"large", Cat({Item("\251nam", {Utf8Data("T")}), Item("covr", {Data(13, Bytes(50000, 1))})}),
       1},
      {"unknown type only", Item("covr", {Data(99, Bytes{9})}), 0},
  };
  for (const auto& c : cases) ExpectCountedLikeWhole(WithItems(c.items), "x.m4a", c.images, c.what);
}

TEST(Mp4Items, Covers) {
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 1};
  Bytes png = {0x89, 'P', 'N', 'G', 2};
  Bytes covr = Item("covr", {Data(13, jpeg), Data(14, png), Data(99, Bytes{9}), Data(0, png)});
  auto l = LoadM4a(WithItems(covr));
  ASSERT_TRUE(l);
  auto& pics = l->info.pictures;
  ASSERT_EQ(pics.size(), 3u);
  EXPECT_EQ(pics[0], (Picture{3, "image/jpeg", "", jpeg}));
  EXPECT_EQ(pics[1], (Picture{3, "image/png", "", png}));
  EXPECT_EQ(pics[2].MIME, "image/png");  // typed by its content
  EXPECT_EQ(l->info.props.Images, 3);
  // Covers are reported only as pictures; a `covr` item adds no key to the tag map.
  EXPECT_TRUE(l->info.tags->empty());
}

TEST(Mp4Keys, NamesAndCanonicalAtoms) {
  // Mp4KeyFor takes the UTF-8 form of a name, where © is two bytes (\302\251). Mp4CanonicalName
  // below returns the raw atom bytes, where it is the single byte \251.
  EXPECT_EQ(Mp4KeyFor("\302\251nam"), "TITLE");
  EXPECT_EQ(Mp4KeyFor("----:com.apple.iTunes:MusicBrainz Track Id"), "MUSICBRAINZ_TRACKID");
  EXPECT_EQ(Mp4KeyFor("----:com.apple.iTunes:replaygain_track_gain"), "REPLAYGAIN_TRACK_GAIN");
  EXPECT_EQ(Mp4KeyFor("----:com.apple.iTunes:"), "");
  EXPECT_EQ(Mp4KeyFor("----:org.example:X"), "");
  EXPECT_EQ(Mp4KeyFor("stik"), "");
  EXPECT_EQ(Mp4CanonicalName("TITLE"), "\251nam");
  EXPECT_EQ(Mp4CanonicalName("MUSICBRAINZ_TRACKID"), "----:com.apple.iTunes:MusicBrainz Track Id");
  // With no table entry the key itself becomes the freeform name. The lower-case spelling accepted
  // above thus maps back to an upper-case one.
  EXPECT_EQ(Mp4CanonicalName("REPLAYGAIN_TRACK_GAIN"),
            "----:com.apple.iTunes:REPLAYGAIN_TRACK_GAIN");
  // A freeform name is made up only for keys starting with A-Z, so an underscore or a digit yields
  // none.
  EXPECT_EQ(Mp4CanonicalName("_X"), std::nullopt);
  EXPECT_EQ(Mp4CanonicalName("1ST"), std::nullopt);
}

// A moov holding the given tracks, for the property rules.
Properties PropsOf(const Bytes& moovBody, const Bytes& mdat = {}) {
  Bytes b = Cat({Ftyp(), Box("moov", moovBody), mdat});
  auto l = LoadM4a(b);
  EXPECT_TRUE(l) << l.error().Text();
  return l ? l->info.props : Properties{};
}

TEST(Mp4Props, RulesOfTheSoundTrack) {
  Bytes stbl = StsdMp4a(2, 44100, 128000);
  // 441,000 units at 44,100 per second are 10 s. The movie header's zero duration plays no part,
  // as it is consulted only when the track's own is 0.
  Properties p = PropsOf(Cat({Mvhd(1000, 0), Trak("soun", Mdhd(44100, 441000), stbl)}));
  EXPECT_EQ(Ms(p.Length), 10000);
  EXPECT_EQ(p.BitRate, 128u);
  EXPECT_EQ(p.SampleRate, 44100u);
  EXPECT_EQ(p.Channels, 2u);

  // Average 0: the media data over the length (10,000,000 bytes, 40 s).
  Bytes mdat = Cat({U32(1), Str("mdat"), U64(10000000)});
  Bytes big = Cat(
      {Ftyp(),
       Box("moov", Cat({Mvhd(1000, 0), Trak("soun", Mdhd(1000, 40000), StsdMp4a(2, 44100, 0))})),
       mdat});
  // The declared size includes the 16-byte header already written, so this adds the remaining
  // 9,999,984 bytes and the atom ends exactly at the end of the file. 80,000,000 bits over 40,000
  // ms make 2000 kbit/s.
  big.resize(big.size() + 10000000 - 16);
  auto l = LoadM4a(big);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->info.props.BitRate, 2000u);

  // An empty track duration: the movie header's (48,000 Hz, 480,000).
  p = PropsOf(Cat({Mvhd(48000, 480000), Trak("soun", Mdhd(44100, 0), stbl)}));
  // The time scale must be replaced together with the duration: 480,000 over the track's own
  // 44,100 would give 10,884 ms.
  EXPECT_EQ(Ms(p.Length), 10000);
  // Both empty (a fragmented file): no length.
  p = PropsOf(Cat({Mvhd(1000, 0), Trak("soun", Mdhd(44100, 0), stbl)}));
  EXPECT_EQ(Ms(p.Length), 0);

  // A length past a signed 32-bit count of milliseconds is clamped, never
  // wrapped into a negative one.
  p = PropsOf(Trak("soun", Mdhd(1, 0xFFFFFFFF), stbl));
  // 4,294,967,295 s at a scale of 1 is about 4.3e12 ms, far above INT32_MAX.
  EXPECT_EQ(Ms(p.Length), INT32_MAX);

  // A first track without a handler ends the search.
  Bytes noHdlr = Box("trak", Box("mdia", Mdhd(1000, 1000)));
  // The second track is complete, so all-zero properties show that the search stopped at the first
  // one instead of moving on.
  p = PropsOf(Cat({Mvhd(1000, 1000), noHdlr, Trak("soun", Mdhd(1000, 1000), stbl)}));
  EXPECT_EQ(p, Properties{});
  // A video track first is passed over.
  p = PropsOf(Cat({Trak("vide", Mdhd(1000, 5000), {}), Trak("soun", Mdhd(1000, 1000), stbl)}));
  EXPECT_EQ(Ms(p.Length), 1000);
  EXPECT_EQ(p.Channels, 2u);
}

TEST(Mp4Props, AlacNeedsItsExactLayout) {
  // `extra` adds zero bytes at the end of the sample entry. The reader takes ALAC values at fixed
  // offsets (channels at 73, bit rate at 80, sample rate at 84) and only when the whole `stsd` is
  // exactly 88 bytes.
  auto stsdOf = [](size_t extra) {
    Bytes alac = Full(
        "alac", 0, 0,
        Cat({U32(4096), Bytes{0, 16, 40, 10, 14, 1}, U16(255), U32(0), U32(705600), U32(48000)}));
    Bytes entry = Box("alac", Cat({Bytes(6, 0), U16(1), Bytes(8, 0), U16(1), U16(16), U32(0),
                                   U16(48000), U16(0), alac, Bytes(extra, 0)}));
    return Full("stsd", 0, 0, Cat({U32(1), entry}));
  };
  ASSERT_EQ(stsdOf(0).size(), 88u);
  Properties p = PropsOf(Trak("soun", Mdhd(48000, 48000), stsdOf(0)));
  EXPECT_EQ(p.Channels, 1u);
  EXPECT_EQ(p.SampleRate, 48000u);
  // 705,600 bit/s is 705.6 kbit/s, rounded to the nearest integer.
  EXPECT_EQ(p.BitRate, 706u);
  // At 92 bytes the entry is ignored, so channels and rates stay 0. The length survives because it
  // was set from `mdhd` before the sample description was read.
  p = PropsOf(Trak("soun", Mdhd(48000, 48000), stsdOf(4)));
  EXPECT_EQ(p.Channels, 0u);
  EXPECT_EQ(p.SampleRate, 0u);
  EXPECT_EQ(p.BitRate, 0u);
  EXPECT_EQ(Ms(p.Length), 1000);
}

// The files an encoder made: lengths are the track duration over its time
// scale (AAC priming included), fragmented files have none.
TEST(Mp4Files, PropertiesOfEncoderFiles) {
  struct Case {
    const char* file;
    int64_t ms;
    uint32_t rate, channels;
  } cases[] = {
      {"aac_first.m4a", 3023, 44100, 2}, {"aac_last.m4a", 3023, 44100, 2},
      {"aac_frag.m4a", 0, 44100, 2},     {"alac_first.m4a", 1000, 44100, 1},
      {"alac_last.m4a", 1000, 44100, 1}, {"co64.m4a", 3023, 44100, 2},
  };
  for (const auto& c : cases) {
    auto p = ReadProperties(Mp4Fixture(c.file));
    ASSERT_TRUE(p) << c.file << ": " << p.error().Text();
    EXPECT_EQ(Ms(p->Length), c.ms) << c.file;
    EXPECT_EQ(p->SampleRate, c.rate) << c.file;
    EXPECT_EQ(p->Channels, c.channels) << c.file;
    // This holds for the fragmented file too. Its length is 0, which rules out a rate computed
    // from the media data, so the value must come from the average in its `esds`.
    EXPECT_GT(p->BitRate, 0u) << c.file;
  }
  auto t = ReadTags(Mp4Fixture("aac_first.m4a"));
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)["TITLE"], V{"T"});
}

TEST(Mp4Files, ItemsOfAnIndependentTagger) {
  auto l = Load(Mp4Fixture("mutagen.m4a"));
  ASSERT_TRUE(l) << l.error().Text();
  TagMap want = {
      {"TITLE", {"Été"}},
      {"ARTIST", {"A", "B"}},
      {"ALBUM", {"Album"}},
      {"TRACKNUMBER", {"3/12"}},
      {"DISCNUMBER", {"1/2"}},
      {"COMPILATION", {"1"}},
      {"BPM", {"128"}},
      {"MUSICBRAINZ_TRACKID", {"mbid-track"}},
      {"REPLAYGAIN_TRACK_GAIN", {"-3.00 dB"}},
  };
  TagMap got = *l->info.tags;
  // Removed before the comparison because the map is otherwise matched in full.
  got.erase("ENCODING");  // the encoder's own name
  EXPECT_EQ(got, want);
  ASSERT_EQ(l->info.pictures.size(), 2u);
  EXPECT_EQ(l->info.pictures[0].MIME, "image/jpeg");
  EXPECT_EQ(l->info.pictures[0].Data, testutil::ReadBytes(Mp4Fixture("cover.jpg")));
  EXPECT_EQ(l->info.pictures[1].MIME, "image/png");
  auto img = ReadImage(Mp4Fixture("ffmpeg_covr.m4a"));
  ASSERT_TRUE(img);
  EXPECT_EQ(*img, testutil::ReadBytes(Mp4Fixture("cover.jpg")));
}

// Every prefix of a real file reads or fails cleanly.
TEST(Mp4Files, TruncatedPrefixes) {
  for (const char* name : {"mutagen.m4a", "aac_frag.m4a"}) {
    Bytes whole = testutil::ReadBytes(Mp4Fixture(name));
    ASSERT_FALSE(whole.empty()) << name;
    // Lengths below 4096 are tried one by one, starting with the empty file, so cuts fall inside
    // headers as well as between atoms. Beyond that only every 97th length is tried.
    for (size_t n = 0; n < whole.size(); n += (n < 4096 ? 1 : 97)) {
      auto l = LoadM4a(Bytes(whole.begin(), whole.begin() + n));
      // Both outcomes are allowed: once the `moov` is complete a shortened file may load, since
      // damage after it is cut off. Only the kind of error is fixed.
      if (!l) {
        EXPECT_TRUE(Is(l.error(), ErrUnrecognized())) << name << " " << n;
      }
    }
  }
}

// Odd files from other taggers' test suites: read or refused, never more.
TEST(Mp4Files, RealWorldOddities) {
  std::string dir = testutil::SharedFixtures();
  // These fixtures are optional; without them the test is reported as skipped, not failed.
  if (dir.empty() || !fs::exists(dir + "/taglib")) GTEST_SKIP() << testutil::RealWorldAbsent();
  auto tags = [&](const char* n) { return ReadTags(dir + "/taglib/" + n); };
  auto nonFull = tags("non-full-meta.m4a");
  ASSERT_TRUE(nonFull) << nonFull.error().Text();
  EXPECT_FALSE(nonFull->empty());
  auto gnre = tags("gnre.m4a");
  ASSERT_TRUE(gnre);
  EXPECT_EQ((*gnre)["GENRE"], V{"Ska"});
  for (const auto& e : fs::directory_iterator(dir + "/taglib")) {
    std::string ext = e.path().extension();
    if (ext != ".m4a" && ext != ".mp4" && ext != ".m4v" && ext != ".3g2") continue;
    // Loads each file in full, pictures and properties included, and accepts a refusal only as
    // "unrecognized". Any other error means that damage in the file was reported as something
    // else.
    auto l = Load(e.path());
    if (!l) {
      EXPECT_TRUE(Is(l.error(), ErrUnrecognized())) << e.path();
    }
  }
}

}  // namespace
}  // namespace sumbra::tags
