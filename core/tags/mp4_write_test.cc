/*
 * Checks the MP4 tag writer from the smallest unit to real files: single rendered items, then
 * whole item lists, then the layout of rewritten files, and last fixtures on disk. The layout
 * tests build a file in memory, merge tag changes into it, apply the planned pieces and parse the
 * result again. Since each media chunk is filled with its own byte value, a wrong chunk offset
 * shows up as wrong content. The disk tests go through the public write calls and let ffmpeg and
 * mutagen judge the outcome, so they don't depend on this program's own reader.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/tags/mp4.h"
#include "core/tags/mp4_testutil.h"
#include "tests/support/testutil.h"

namespace sumbra::tags {
namespace {

using namespace mp4testing;
using V = std::vector<std::string>;
namespace fs = std::filesystem;

// --- Items rendered for keys ---

// The payload of the single `data` atom of a rendered item, with its type.
std::pair<uint32_t, Bytes> OnlyData(const Bytes& item) {
  // Skips the item's own 8-byte header. If there is no payload the expectation has already failed,
  // and the empty pair lets the calling test go on.
  auto d = Mp4Data(std::span(item).subspan(8), -1, false);
  EXPECT_EQ(d.payloads.size(), 1u);
  if (d.payloads.empty()) return {};
  return {d.types[0], Bytes(d.payloads[0].begin(), d.payloads[0].end())};
}

// Number kinds use the first value only, so "5" in {"2/3/9", "5"} has no effect, nor has the third
// part. A negative season is stored in two's complement, and "yes" is 0 because it doesn't start
// with a number. "\251" is the single byte 0xA9 that begins many item names.
TEST(Mp4Render, PayloadsByKind) {
  struct Case {
    const char* key;
    V vals;
    const char* atom;
    uint32_t type;
    Bytes payload;
  } cases[] = {
      {"TRACKNUMBER", {"3/12"}, "trkn", 0, {0, 0, 0, 3, 0, 12, 0, 0}},
      {"TRACKNUMBER", {"7"}, "trkn", 0, {0, 0, 0, 7, 0, 0, 0, 0}},
      {"DISCNUMBER", {"1"}, "disk", 0, {0, 0, 0, 1, 0, 0}},
      {"DISCNUMBER", {"2/3/9", "5"}, "disk", 0, {0, 0, 0, 2, 0, 3}},
      {"BPM", {"128"}, "tmpo", 21, {0, 0x80}},
      {"COMPILATION", {"1"}, "cpil", 21, {1}},
      {"COMPILATION", {"0"}, "cpil", 21, {0}},
      {"COMPILATION", {"yes"}, "cpil", 21, {0}},
      {"TVSEASON", {"-2"}, "tvsn", 21, {0xFF, 0xFF, 0xFF, 0xFE}},
      {"PODCASTURL", {"http://x"}, "purl", 0, Str("http://x")},
      {"GENRE", {"Rock"}, "\251gen", 1, Str("Rock")},
  };
  for (const auto& c : cases) {
    Bytes item = Mp4RenderProperty(c.key, c.vals);
    ASSERT_GE(item.size(), 8u) << c.key;
    EXPECT_EQ(std::string(item.begin() + 4, item.begin() + 8), c.atom) << c.key;
    // The size field must equal the real length, or a reader would lose its place in the list
    // after this item.
    EXPECT_EQ(LoadU32be(item.data()), item.size()) << c.key;
    auto [type, payload] = OnlyData(item);
    EXPECT_EQ(type, c.type) << c.key;
    EXPECT_EQ(payload, c.payload) << c.key << " " << c.vals[0];
  }
}

// Several values share one item with a `data` atom each. Keys that have no MP4 name and keys
// without values must give no bytes at all, not an empty atom.
TEST(Mp4Render, TextFreeformAndUnwritableKeys) {
  Bytes artist = Mp4RenderProperty("ARTIST", {"A", "B"});
  EXPECT_EQ(artist, Item("\251ART", {Utf8Data("A"), Utf8Data("B")}));
  EXPECT_EQ(Mp4RenderProperty("MUSICBRAINZ_TRACKID", {"id"}),
            Freeform("com.apple.iTunes", "MusicBrainz Track Id", {Utf8Data("id")}));
  EXPECT_EQ(Mp4RenderProperty("REPLAYGAIN_TRACK_GAIN", {"-3 dB"}),
            Freeform("com.apple.iTunes", "REPLAYGAIN_TRACK_GAIN", {Utf8Data("-3 dB")}));
  for (const char* key : {"COMMENT:EN", "_X", "1ST", ""}) {
    EXPECT_TRUE(Mp4RenderProperty(key, {"v"}).empty()) << key;
  }
  EXPECT_TRUE(Mp4RenderProperty("TITLE", {}).empty());
}

// The two long numbers have more digits than 32 bits can hold and must clamp in their own
// direction, not wrap. The last cover has no MIME type, so its type comes from the four leading
// bytes.
TEST(Mp4Render, NumbersAndCoverTypes) {
  struct Case {
    const char* text;
    int32_t want;
  } cases[] = {
      {" 7", 7},
      {"7 of 12", 7},
      {"abc", 0},
      {"true", 0},
      {"\t\n-12x", -12},
      {"+5", 5},
      {"", 0},
      {"99999999999", INT32_MAX},
      {"-99999999999", INT32_MIN},
      {"00042", 42},
  };
  for (const auto& c : cases) EXPECT_EQ(Mp4ToInt(c.text), c.want) << c.text;
  EXPECT_EQ(Mp4CoverFlag({3, "image/jpeg", "", {}}), 13u);
  EXPECT_EQ(Mp4CoverFlag({3, "image/png", "", {}}), 14u);
  EXPECT_EQ(Mp4CoverFlag({3, "image/gif", "", {}}), 12u);
  EXPECT_EQ(Mp4CoverFlag({3, "image/bmp", "", {}}), 27u);
  EXPECT_EQ(Mp4CoverFlag({3, "image/webp", "", {}}), 0u);
  EXPECT_EQ(Mp4CoverFlag({3, "", "", {0x89, 'P', 'N', 'G'}}), 14u);
}

// --- The new item list ---

std::vector<Mp4Item> ItemsOf(const Bytes& ilstBody) {
  std::vector<Mp4Item> out;
  // Steps by the size in each header, so the body must be well-formed: a size of zero would keep
  // the loop at the same place.
  for (size_t pos = 0; pos + 8 <= ilstBody.size();) {
    uint32_t size = LoadU32be(ilstBody.data() + pos);
    std::string name(ilstBody.begin() + pos + 4, ilstBody.begin() + pos + 8);
    out.push_back(Mp4ParseItem(name, std::span(ilstBody).subspan(pos, size)));
    pos += size;
  }
  return out;
}

// `tags` is the whole wanted map, as in Mp4RenderItems: passing an empty one removes every key and
// doesn't mean "no change".
Bytes RenderWith(const Bytes& ilstBody, const TagMap& tags, bool setPictures = false,
                 std::vector<Picture> pics = {}) {
  return Mp4RenderItems(ItemsOf(ilstBody), Edit{tags, std::move(pics), setPictures});
}

// Only the title has a key here, so the map says nothing about the other items, and they must
// survive all the same. The second `©nam` goes because reading takes the first one.
TEST(Mp4RenderItems, UnchangedMapKeepsEveryItemButDuplicates) {
  Bytes title = Item("\251nam", {Utf8Data("T")});
  Bytes stik = Item("stik", {Data(21, Bytes{1})});
  Bytes other = Freeform("org.example", "X", {Utf8Data("x")});
  Bytes junk = Item("zzzz", {Bytes{1, 2, 3}});
  Bytes covr = Item("covr", {Data(13, Bytes{0xFF, 0xD8, 0xFF})});
  Bytes body = Cat({title, stik, Item("\251nam", {Utf8Data("again")}), other, junk, covr});
  TagMap current = Mp4Properties(ItemsOf(body));
  EXPECT_EQ(current, (TagMap{{"TITLE", {"T"}}}));
  EXPECT_EQ(RenderWith(body, current), Cat({title, stik, other, junk, covr}));
  // Replacing the pictures drops every `covr`, even one without an image.
  Bytes badCovr = Item("covr", {Data(99, Bytes{1})});
  // The bad `covr` has a data type that is no image. It is dropped as well, because the decision
  // rests on the item's name.
  EXPECT_EQ(RenderWith(Cat({badCovr, title, covr}), current, true), title);
  Bytes png = {0x89, 'P', 'N', 'G', 0};
  // No MIME type is given, so type 14 shows that the bytes were examined. The new cover also moves
  // from before the title to the end.
  EXPECT_EQ(RenderWith(Cat({covr, title}), current, true, {Picture{3, "", "", png}}),
            Cat({title, Item("covr", {Data(14, png)})}));
}

// ALBUM is changed and ARTIST is new, so both are rendered after the untouched items, in the order
// of the map. The album therefore loses its first place in the list.
TEST(Mp4RenderItems, ChangedKeysComeAfterTheKeptItemsInKeyOrder) {
  Bytes title = Item("\251nam", {Utf8Data("T")});
  Bytes stik = Item("stik", {Data(21, Bytes{1})});
  Bytes album = Item("\251alb", {Utf8Data("old")});
  Bytes got = RenderWith(Cat({album, title, stik}),
                         {{"TITLE", {"T"}}, {"ALBUM", {"new"}}, {"ARTIST", {"A"}}});
  EXPECT_EQ(got, Cat({title, stik, Item("\251alb", {Utf8Data("new")}),
                      Item("\251ART", {Utf8Data("A")})}));
}

TEST(Mp4RenderItems, RemovalDropsOnlyTheCanonicalItem) {
  // The item is stored as `gnre` but counts under the canonical name of GENRE, so removing that
  // key drops it.
  Bytes gnre = Item("gnre", {Data(0, U16(18))});
  EXPECT_TRUE(RenderWith(gnre, {}).empty());  // named ©gen, the canonical name of GENRE

  Bytes canonical = Freeform("com.apple.iTunes", "MusicBrainz Track Id", {Utf8Data("a")});
  Bytes other = Freeform("com.apple.iTunes", "MUSICBRAINZ_TRACKID", {Utf8Data("b")});
  // Both freeform names lead to the same key. Removing the key deletes the canonical item alone,
  // after which the other one supplies the value "b" where "a" was read before.
  Bytes kept = RenderWith(Cat({canonical, other}), {});
  EXPECT_EQ(kept, other);
  EXPECT_EQ(Mp4Properties(ItemsOf(kept)), (TagMap{{"MUSICBRAINZ_TRACKID", {"b"}}}));

  // A keyed item without values (a freeform item of another data type) stays.
  Bytes typeless = Freeform("com.apple.iTunes", "X", {Data(0, Str("b"))});
  EXPECT_EQ(RenderWith(typeless, {}), typeless);
}

// --- Layout of rewritten files ---

// Applies the planned pieces to the bytes in memory.
Result<Bytes> Rewrite(const Bytes& src, const Edit& e) {
  // Does in memory what Mp4Write does with a file, so the layout can be tested without a disk.
  // Pieces that copy an empty range are skipped.
  auto f = io::MemoryFile(src);
  auto pieces = Mp4Plan(*f, int64_t(src.size()), e);
  if (!pieces) return pieces.error();
  Bytes out;
  for (const auto& p : *pieces) {
    if (p.data) {
      out.insert(out.end(), p.data->begin(), p.data->end());
    } else if (p.off >= 0 && p.n > 0) {
      out.insert(out.end(), src.begin() + p.off, src.begin() + p.off + p.n);
    }
  }
  return out;
}

// The file's tags with `changes` merged in, as WriteTags does.
Result<Bytes> Merge(const Bytes& src, const TagMap& changes) {
  // The file's own tags must be loaded first, because an Edit lists all tags to keep. An empty
  // value list erases its key. Pictures aren't set, so existing covers stay.
  auto f = io::MemoryFile(src, "x.m4a");
  auto l = LoadFile(*f, "x.m4a");
  if (!l) return l.error();
  Edit e{*l->info.tags, {}, false};
  for (const auto& [k, v] : changes) {
    if (v.empty()) {
      e.tags.erase(k);
    } else {
      e.tags[k] = v;
    }
  }
  return Rewrite(src, e);
}

// Returns the atoms by value. Pointers that Path finds in them are good for as long as the caller
// keeps the vector.
std::vector<Mp4Atom> TreeOf(const Bytes& b) {
  auto f = io::MemoryFile(b);
  auto m = Mp4Open(*f, int64_t(b.size()));
  EXPECT_TRUE(m) << m.error().Text();
  return m ? m->atoms : std::vector<Mp4Atom>{};
}

// The first name is looked up among the top-level atoms, taking the first match, and each later
// one among the children of the atom before. Gives null as soon as a name isn't found.
const Mp4Atom* Path(const std::vector<Mp4Atom>& atoms, const std::vector<const char*>& names) {
  const Mp4Atom* cur = nullptr;
  for (const char* n : names) {
    if (!cur) {
      for (const auto& a : atoms) {
        if (a.name == n && !cur) cur = &a;
      }
    } else {
      cur = cur->Child(n);
    }
    if (!cur) return nullptr;
  }
  return cur;
}

// Accepts null and then returns an empty list, so a path that doesn't exist fails the comparison
// and doesn't crash the test.
std::vector<std::string> Names(const Mp4Atom* a) {
  std::vector<std::string> out;
  if (a) {
    for (const auto& c : a->children) out.push_back(c.name);
  }
  return out;
}

// Reads the tables directly from the bytes. The count is 12 bytes into the atom, after the 8-byte
// header and the version and flags, and the entries start at 16.
std::vector<uint64_t> ChunkOffsets(const Bytes& b) {
  std::vector<uint64_t> out;
  auto atoms = TreeOf(b);
  const Mp4Atom* moov = Path(atoms, {"moov"});
  if (!moov) return out;
  for (const char* name : {"stco", "co64"}) {
    for (const Mp4Atom* t : moov->FindAll(name)) {
      size_t width = t->name == "co64" ? 8 : 4;
      uint32_t n = LoadU32be(b.data() + t->off + 12);
      for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* p = b.data() + t->off + 16 + i * width;
        out.push_back(width == 8 ? LoadU64be(p) : LoadU32be(p));
      }
    }
  }
  return out;
}

// Every chunk offset still points at its own media bytes.
void ExpectChunksIntact(const Bytes& b) {
  // Expects a file from MakeSample, with three chunks of 100 bytes filled with 1, 2 and 3.
  // Comparing the content finds a wrong offset even if all of them moved by the same amount.
  auto offs = ChunkOffsets(b);
  ASSERT_EQ(offs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_LE(offs[i] + 100, b.size());
    EXPECT_EQ(Bytes(b.begin() + offs[i], b.begin() + offs[i] + 100), Bytes(100, uint8_t(i + 1)))
        << "chunk " << i;
  }
}

TagMap TagsIn(const Bytes& b) {
  auto f = io::MemoryFile(b, "x.m4a");
  auto l = LoadFile(*f, "x.m4a");
  EXPECT_TRUE(l) << l.error().Text();
  return l ? *l->info.tags : TagMap{};
}

// The old `ilst` of 41 bytes and the free atom of 100 form a slot of 141. The new list needs 55,
// which leaves a free atom of 86, so the file keeps its length and no chunk offset changes.
TEST(Mp4Layout, ChangedTitleFitsInTheFollowingFree) {
  Sample s = MakeSample(Udta(Item("\251nam", {Utf8Data("Old title")}), Free(100)), true);
  auto out = Merge(s.file, {{"TITLE", {"A much longer new title"}}});
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->size(), s.file.size());
  EXPECT_EQ(ChunkOffsets(*out), ChunkOffsets(s.file));
  auto before = TreeOf(s.file), after = TreeOf(*out);
  const Mp4Atom* meta = Path(after, {"moov", "udta", "meta"});
  EXPECT_EQ(Names(meta), (V{"hdlr", "ilst", "free"}));
  EXPECT_EQ(Path(after, {"moov", "udta", "meta", "ilst"})->off,
            Path(before, {"moov", "udta", "meta", "ilst"})->off);
  // The remaining free atom must reach exactly to the end of the `meta`, with no gap or overlap.
  EXPECT_EQ(meta->children[2].End(), meta->End());
  EXPECT_EQ(TagsIn(*out)["TITLE"], V{"A much longer new title"});
  ExpectChunksIntact(*out);
}

// 64 free bytes before a list of 33 give a slot of 97. The new list takes 65 from the start of the
// slot, and the remaining 32 become a free atom behind it, so the padding changes sides.
TEST(Mp4Layout, FreeBeforeTheIlstJoinsTheSlot) {
  Sample s = MakeSample(Udta(Item("\251nam", {Utf8Data("T")}), {}, Free(64)), true);
  auto out = Merge(s.file, {{"ALBUM", {"An album"}}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), s.file.size());
  auto after = TreeOf(*out);
  EXPECT_EQ(Names(Path(after, {"moov", "udta", "meta"})), (V{"hdlr", "ilst", "free"}));
  EXPECT_EQ(TagsIn(*out), (TagMap{{"TITLE", {"T"}}, {"ALBUM", {"An album"}}}));
}

TEST(Mp4Layout, ExactFitWritesNoFree) {
  Sample s = MakeSample(Udta(Item("\251nam", {Utf8Data("abc")})), true);
  auto out = Merge(s.file, {{"TITLE", {"xyz"}}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), s.file.size());
  // The temporary tree lives until the end of the full expression, and Names returns copies of the
  // strings, so nothing dangles here.
  EXPECT_EQ(Names(Path(TreeOf(*out), {"moov", "udta", "meta"})), (V{"hdlr", "ilst"}));
  EXPECT_EQ(ChunkOffsets(*out), ChunkOffsets(s.file));
}

// The old list has 38 bytes and no free atom beside it. "abc" needs 35, and the 3 bytes left are
// too few for a free atom; "abcdefgh" needs 40. Both therefore get the reserve, and the file grows
// by 2045 and 2050 bytes.
TEST(Mp4Layout, ShorterByLessThanAFreeOrLongerAddsTheReserve) {
  for (const char* title : {"abc", "abcdefgh"}) {
    Sample s = MakeSample(Udta(Item("\251nam", {Utf8Data("abcdef")})), true);
    auto out = Merge(s.file, {{"TITLE", {title}}});
    ASSERT_TRUE(out);
    const int64_t d = int64_t(std::string_view(title).size()) - 6 + kMp4FreeReserve;
    EXPECT_EQ(int64_t(out->size()), int64_t(s.file.size()) + d) << title;
    auto before = TreeOf(s.file), after = TreeOf(*out);
    // The growth must appear in the size of every atom around the list, by the same amount.
    for (const std::vector<const char*>& path : std::vector<std::vector<const char*>>{
             {"moov"}, {"moov", "udta"}, {"moov", "udta", "meta"}}) {
      EXPECT_EQ(Path(after, path)->size, Path(before, path)->size + d) << title;
    }
    const Mp4Atom* meta = Path(after, {"moov", "udta", "meta"});
    ASSERT_EQ(Names(meta), (V{"hdlr", "ilst", "free"}));
    EXPECT_EQ(meta->children[2].size, kMp4FreeReserve);
    ExpectChunksIntact(*out);
    auto offs = ChunkOffsets(*out), old = ChunkOffsets(s.file);
    EXPECT_EQ(offs[0], old[0] + d);
  }
}

// Without a `udta` the whole chain is created and appended as the last child, so the tables
// already in the `moov` keep their place in it. Their offsets still have to move, as the media
// follows.
TEST(Mp4Layout, NewUdtaAtTheEndOfTheMoov) {
  Sample s = MakeSample(std::nullopt, true);
  auto out = Merge(s.file, {{"TITLE", {"T"}}});
  ASSERT_TRUE(out) << out.error().Text();
  auto after = TreeOf(*out);
  const Mp4Atom* moov = Path(after, {"moov"});
  EXPECT_EQ(moov->children.back().name, "udta");
  const Mp4Atom* meta = Path(after, {"moov", "udta", "meta"});
  ASSERT_EQ(Names(meta), (V{"hdlr", "ilst", "free"}));
  EXPECT_EQ(meta->children[0].size, 33);
  // Compares the writer's handler with the test's own builder byte by byte; the two are written
  // separately.
  EXPECT_EQ(Bytes(out->begin() + meta->children[0].off, out->begin() + meta->children[0].End()),
            MetaHandler());
  EXPECT_EQ(meta->children[2].size, kMp4FreeReserve);
  EXPECT_EQ(TagsIn(*out), (TagMap{{"TITLE", {"T"}}}));
  ExpectChunksIntact(*out);
}

// The existing `meta` holds just a handler. The new one has to come before it, or a reader that
// takes the first `meta` wouldn't see the title.
TEST(Mp4Layout, NewMetaFirstInAUdtaWithoutIlst) {
  Bytes oldMeta = Full("meta", 0, 0, MetaHandler());
  Bytes udta = Box("udta", Cat({oldMeta, Box("name", Str("x"))}));
  Sample s = MakeSample(udta, true);
  auto out = Merge(s.file, {{"TITLE", {"T"}}});
  ASSERT_TRUE(out);
  auto after = TreeOf(*out);
  EXPECT_EQ(Names(Path(after, {"moov", "udta"})), (V{"meta", "meta", "name"}));
  EXPECT_EQ(TagsIn(*out), (TagMap{{"TITLE", {"T"}}}));
  ExpectChunksIntact(*out);
}

// The free atom has 4096 bytes. Growth of 2100 leaves 1996; growth of 4093 would leave 3, too few
// for a header, so the media moves and the free atom stays whole; growth of 4096 uses it up and it
// disappears.
TEST(Mp4Layout, FreeAfterTheMoovAbsorbsTheGrowth) {
  // Growth d: the longer title, plus the 2048-byte reserve.
  struct Case {
    size_t extra;
    int64_t shift;
    int64_t freeLeft;
  } cases[] = {{52, 0, 1996}, {2045, 4093, 4096}, {2048, 0, 0}};
  for (const auto& c : cases) {
    Sample s = MakeSample(Udta(Item("\251nam", {Utf8Data("a")})), true, Free(4096));
    auto out = Merge(s.file, {{"TITLE", {"a" + std::string(c.extra, 'b')}}});
    ASSERT_TRUE(out);
    auto after = TreeOf(*out);
    ASSERT_GE(after.size(), 3u);
    // The third top-level atom, after `ftyp` and `moov`: either what is left of the free atom or
    // the `mdat` itself.
    const auto& next = after[2];
    if (c.freeLeft > 0) {
      EXPECT_EQ(next.name, "free") << c.extra;
      EXPECT_EQ(next.size, c.freeLeft) << c.extra;
    } else {
      EXPECT_EQ(next.name, "mdat") << c.extra;
    }
    auto offs = ChunkOffsets(*out), old = ChunkOffsets(s.file);
    EXPECT_EQ(int64_t(offs[0] - old[0]), c.shift) << c.extra;
    ExpectChunksIntact(*out);
  }
}

// The `moov` does grow, but the chunk offsets are smaller than the place of the change and must
// stay. A blind shift of the whole table would break this file.
TEST(Mp4Layout, MoovAfterTheMediaMovesNoOffset) {
  Sample s = MakeSample(Udta(Item("\251nam", {Utf8Data("a")})), false);
  auto out = Merge(s.file, {{"TITLE", {std::string(5000, 'x')}}});
  ASSERT_TRUE(out);
  EXPECT_EQ(ChunkOffsets(*out), ChunkOffsets(s.file));
  ExpectChunksIntact(*out);
  EXPECT_EQ(TagsIn(*out)["TITLE"], V{std::string(5000, 'x')});
}

// The same growth as in a 32-bit table, 2 bytes of title plus the reserve, applied to 8-byte
// entries.
TEST(Mp4Layout, SixtyFourBitChunkOffsetsMove) {
  Sample s = MakeSample(Udta(Item("\251nam", {Utf8Data("a")})), true, {}, true);
  auto out = Merge(s.file, {{"TITLE", {"abc"}}});
  ASSERT_TRUE(out);
  EXPECT_EQ(ChunkOffsets(*out)[0], ChunkOffsets(s.file)[0] + 2 + kMp4FreeReserve);
  ExpectChunksIntact(*out);
}

// A fragmented file: moov, two fragments with explicit base data offsets,
// and an index of fragments whose first entry points before the moov.
struct Fragmented {
  Bytes file;
  // Start of each `moof` in `file`, used for the base offsets and the index and later as the
  // expected values before the shift.
  std::vector<int64_t> moofs;
};
// The `moov` has no chunk table, so the fragment atoms alone depend on file positions.
// `tfraVersion` 1 makes the index entries 64 bits wide and any other value 32.
Fragmented MakeFragmented(const Bytes& udta, uint8_t tfraVersion) {
  Bytes moov =
      Box("moov", Cat({Mvhd(1000, 0), Trak("soun", Mdhd(44100, 0), StsdMp4a(2, 44100, 0)), udta}));
  // Each fragment has two track headers: one based on the fragment's own position, which must
  // move, and one based on an earlier place, which must not.
  auto moof = [](uint64_t base, uint64_t earlier) {
    Bytes tfhd = Full("tfhd", 0, 0x01, Cat({U32(1), U64(base)}));
    Bytes tfhd2 = Full("tfhd", 0, 0x01, Cat({U32(2), U64(earlier)}));
    return Box("moof", Cat({Full("mfhd", 0, 0, U32(1)), Box("traf", tfhd), Box("traf", tfhd2)}));
  };
  Fragmented f;
  Bytes head = Cat({Ftyp(), moov});
  // The length doesn't depend on the offsets, so a fragment built with zeros gives it before the
  // positions are known.
  size_t moofLen = moof(0, 0).size();
  Bytes mdat = Box("mdat", Bytes(50, 9));
  f.moofs = {int64_t(head.size()), int64_t(head.size() + moofLen + mdat.size())};
  Bytes body = head;
  for (int64_t at : f.moofs) body = Cat({body, moof(uint64_t(at), 0), mdat});
  auto entryOf = [&](uint64_t off) {
    Bytes e = tfraVersion == 1 ? Cat({U64(0), U64(off)}) : Cat({U32(0), U32(uint32_t(off))});
    return Cat({e, Bytes{1}, Bytes{1}, U16(1)});  // traf, trun (1 byte), sample (2 bytes)
  };
  Bytes tfra = Full("tfra", tfraVersion, 0,
                    Cat({U32(1), U32(0x01), U32(3), entryOf(0), entryOf(uint64_t(f.moofs[0])),
                         entryOf(uint64_t(f.moofs[1]))}));
  // The `mfro` states the length of the whole `mfra`: the `tfra`, 8 bytes of `mfra` header and the
  // 16 bytes of the `mfro` itself.
  Bytes mfra = Box("mfra", Cat({tfra, Full("mfro", 0, 0, U32(uint32_t(tfra.size() + 24)))}));
  f.file = Cat({body, mfra});
  return f;
}

TEST(Mp4Layout, FragmentOffsetsAfterTheMoovMove) {
  for (uint8_t version : {0, 1}) {
    Fragmented f = MakeFragmented(Udta(Item("\251nam", {Utf8Data("a")})), version);
    // `ftyp`, `moov`, two pairs of `moof` and `mdat`, and the `mfra`; the indexes used below
    // depend on this order.
    ASSERT_TRUE(TreeOf(f.file).size() == 7u);
    auto out = Merge(f.file, {{"TITLE", {"abc"}}});
    ASSERT_TRUE(out) << out.error().Text();
    const int64_t d = 2 + kMp4FreeReserve;
    auto after = TreeOf(*out);
    ASSERT_EQ(after.size(), 7u);
    std::vector<uint64_t> bases, tfra;
    for (const auto& a : after) {
      if (a.name != "moof") continue;
      for (const Mp4Atom* t : a.FindAll("tfhd"))
        bases.push_back(LoadU64be(out->data() + t->off + 16));
    }
    // Bases that point into the moved part grow by `d`, while the zeros of the second track
    // headers stay.
    EXPECT_EQ(bases,
              (std::vector<uint64_t>{uint64_t(f.moofs[0] + d), 0, uint64_t(f.moofs[1] + d), 0}));
    EXPECT_EQ(after[2].off, f.moofs[0] + d);
    const Mp4Atom& mfra = after.back();
    size_t width = version == 1 ? 8 : 4, entry = 2 * width + 4;
    for (size_t i = 0; i < 3; ++i) {
      // Skips the 8-byte `mfra` header, the 24 fixed bytes of the `tfra`, the earlier entries and
      // the time in this one, which is `width` bytes long.
      const uint8_t* p = out->data() + mfra.off + 8 + 24 + i * entry + width;
      uint64_t off = width == 8 ? LoadU64be(p) : LoadU32be(p);
      EXPECT_EQ(off, i == 0 ? 0u : uint64_t(f.moofs[i - 1] + d)) << int(version) << " " << i;
    }
  }
}

TEST(Mp4Layout, Refusals) {
  // A child reaching past its parent: read, but not rewritten.
  Bytes udta = Udta(Item("\251nam", {Utf8Data("T")}));
  // Makes the `udta` claim 8 bytes less than it has, so that its `meta` ends outside it. The next
  // check shows that reading still works; only rewriting depends on sizes that nest.
  StoreU32be(udta.data(), uint32_t(udta.size() - 8));
  Sample past = MakeSample(udta, true);
  ASSERT_EQ(TagsIn(past.file)["TITLE"], V{"T"});
  auto r = Merge(past.file, {{"TITLE", {"U"}}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrMp4Inconsistent()));
  EXPECT_EQ(r.error().Text(), "mp4 : atomes incohérents, écriture refusée");

  // The same in a fragment.
  Fragmented f = MakeFragmented(Udta(Item("\251nam", {Utf8Data("a")})), 0);
  Bytes& b = f.file;
  // Nesting is checked in fragments too, because their base offsets are corrected at positions
  // taken from the atom tree.
  StoreU32be(b.data() + f.moofs[0], LoadU32be(b.data() + f.moofs[0]) - 20);
  Bytes fixedNext = b;  // the moof now ends inside its last traf
  r = Merge(fixedNext, {{"TITLE", {"U"}}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrMp4Inconsistent()));

  // A chunk-offset table inside the slot.
  Sample inSlot = MakeSample(Udta(Cat({Item("\251nam", {Utf8Data("a")}), Stco({1, 2})})), true);
  // The table lies in the `ilst`, whose bytes are replaced as a whole, so there would be nothing
  // left to correct.
  r = Merge(inSlot.file, {{"TITLE", {"abc"}}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrMp4Inconsistent()));

  // Shifted offsets past 32 bits.
  Sample s = MakeSample(Udta(Item("\251nam", {Utf8Data("a")})), true);
  auto tree = TreeOf(s.file);
  const Mp4Atom* stco = tree[1].FindAll("stco")[0];
  // Entry 2 of the table, 8 bytes after the first. It is 255 below the 32-bit limit, and the
  // growth of 2050 carries it past.
  StoreU32be(s.file.data() + stco->off + 16 + 8, 0xFFFFFF00);
  r = Merge(s.file, {{"TITLE", {"abc"}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "mp4 : position de bloc hors de portée de stco");

  Fragmented g = MakeFragmented(Udta(Item("\251nam", {Utf8Data("a")})), 0);
  const int64_t mfraOff = TreeOf(g.file).back().off;
  // The `moof` offset of the first index entry, 4 bytes in because a 32-bit time comes before it.
  // Adding the growth overflows it, and the error differs from that of a chunk table.
  StoreU32be(g.file.data() + mfraOff + 8 + 24 + 4, 0xFFFFFFF0);
  r = Merge(g.file, {{"TITLE", {"abc"}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "mp4 : position de fragment hors de portée de tfra");
}

// --- Files on disk, read back by independent tools ---

std::string CopyMp4Fixture(const testutil::TempDir& dir, const std::string& name) {
  std::string dst = dir / name;
  fs::copy_file(Mp4Fixture(name), dst);
  return dst;
}

// Hashes the audio packets as stored, without decoding them, so equal sums before and after a
// write mean the media bytes were found unchanged. Covers aren't part of the sum, since only audio
// streams are mapped.
std::string Mp4AudioMD5(const std::string& path) {
  auto r = testutil::RunCommand("ffmpeg -v error -i " + testutil::ShellQuote(path) +
                                " -map 0:a -c copy -f md5 - 2>&1");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  return r.out;
}

// Decodes the file and throws the result away. Messages go to the returned text, so an empty
// string means ffmpeg had nothing to report at its error level.
std::string DecodeErrors(const std::string& path) {
  auto r =
      testutil::RunCommand("ffmpeg -v error -i " + testutil::ShellQuote(path) + " -f null - 2>&1");
  EXPECT_EQ(r.exit_code, 0);
  return r.out;
}

// What mutagen reads: one "name=value" line per value, covers as their type
// and length.
std::string MutagenMp4(const std::string& path) {
  // A tag may be a list or a single value, and freeform values arrive as bytes; the script brings
  // all of them to one printed form. Keys are sorted, so the output has a stable order.
  const char* script = R"(
import sys
from mutagen.mp4 import MP4
t = MP4(sys.argv[1]).tags or {}
for k in sorted(t.keys()):
    for v in (t[k] if isinstance(t[k], list) else [t[k]]):
        if k == "covr":
            v = "%d:%d" % (v.imageformat, len(v))
        elif isinstance(v, bytes):
            v = v.decode()
        print("%s=%s" % (k, v))
)";
  auto r = testutil::RunCommand("PYTHONIOENCODING=utf-8 /usr/bin/python3 -c " +
                                testutil::ShellQuote(script) + " " + testutil::ShellQuote(path));
  EXPECT_EQ(r.exit_code, 0);
  return r.out;
}

bool Contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// Moov first, last, fragmented, 64-bit chunk offsets, covers and items of
// other taggers: each takes tags and covers and still decodes identically.
class Mp4WriteLayouts : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Files, Mp4WriteLayouts,
                         ::testing::Values("aac_first.m4a", "aac_last.m4a", "aac_frag.m4a",
                                           "alac_first.m4a", "alac_last.m4a", "co64.m4a",
                                           "mutagen.m4a", "ffmpeg_covr.m4a"),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // extension is cut off at the dot.
                           std::string n = info.param;
                           return n.substr(0, n.find('.'));
                         });

// Two rounds on the same copy. The first adds tags of several kinds and a small cover, the second
// forces growth and removes a key. After both, the audio sum must equal the one taken before any
// write.
TEST_P(Mp4WriteLayouts, TagsAndCoverDecodeIdentically) {
  const Bytes cover = testutil::ReadBytes(Mp4Fixture("cover.jpg"));
  ASSERT_FALSE(cover.empty());
  Bytes bigCover = cover;
  bigCover.resize(40000, 0x5A);  // past every reserve: the moov must grow
  const std::string name = GetParam();
  {
    testutil::TempDir dir;
    std::string p = CopyMp4Fixture(dir, name);
    const std::string md5 = Mp4AudioMD5(p);
    auto before = ReadProperties(p);
    ASSERT_TRUE(before) << before.error().Text();

    Status st = WriteTags(p,
                          {{"TITLE", {"Nouveau titre"}},
                           {"ARTIST", {"A", "B"}},
                           {"TRACKNUMBER", {"3/12"}},
                           {"DISCNUMBER", {"1/2"}},
                           {"MUSICBRAINZ_TRACKID", {"mb-1"}},
                           {"REPLAYGAIN_TRACK_GAIN", {"-4.50 dB"}}},
                          false);
    ASSERT_TRUE(st) << st.error().Text();
    st = WriteImage(p, cover);
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(DecodeErrors(p), "");
    EXPECT_EQ(Mp4AudioMD5(p), md5);
    std::string m = MutagenMp4(p);
    // "\302\251" is the © sign in UTF-8, as mutagen prints it. The last line says one JPEG cover,
    // type 13, of 230 bytes.
    for (const char* line :
         {"\302\251nam=Nouveau titre\n", "\302\251ART=A\n\302\251ART=B\n", "trkn=(3, 12)\n",
          "disk=(1, 2)\n", "----:com.apple.iTunes:MusicBrainz Track Id=mb-1\n",
          "----:com.apple.iTunes:REPLAYGAIN_TRACK_GAIN=-4.50 dB\n", "covr=13:230\n"}) {
      EXPECT_TRUE(Contains(m, line)) << line << "in:\n" << m;
    }
    EXPECT_FALSE(Contains(m, "covr=14")) << m;  // earlier covers are gone
    auto l = Load(p);
    ASSERT_TRUE(l);
    EXPECT_EQ((*l->info.tags)["TITLE"], V{"Nouveau titre"});
    EXPECT_EQ((*l->info.tags)["TRACKNUMBER"], V{"3/12"});
    EXPECT_EQ(l->info.props.Length, before->Length);
    ASSERT_EQ(l->info.pictures.size(), 1u);
    EXPECT_EQ(l->info.pictures[0].Data, cover);

    // A second round: a cover larger than any free space, one key removed.
    ASSERT_TRUE(WriteImage(p, bigCover));
    // WriteTags takes changes: the empty list removes ARTIST, and the keys not named here stay, as
    // the title shows below.
    ASSERT_TRUE(WriteTags(p, {{"ARTIST", {}}}, false));
    EXPECT_EQ(DecodeErrors(p), "");
    EXPECT_EQ(Mp4AudioMD5(p), md5);
    m = MutagenMp4(p);
    EXPECT_TRUE(Contains(m, "covr=13:40000\n")) << m;
    EXPECT_FALSE(Contains(m, "\302\251ART=")) << m;
    EXPECT_TRUE(Contains(m, "\302\251nam=Nouveau titre\n")) << m;
    // A finished write must leave no temporary file beside the target.
    EXPECT_FALSE(testutil::Exists(p + ".tmp"));
  }
}

// With no changes the items are kept raw and the list has its old length, so a free atom behind it
// would be planned at its old size too. The comparison covers the whole file and not just its
// tags.
TEST(Mp4WriteFiles, UnchangedTagsLeaveTheFileAsItWas) {
  testutil::TempDir dir;
  std::string p = CopyMp4Fixture(dir, "mutagen.m4a");
  Bytes before = testutil::ReadBytes(p);
  ASSERT_TRUE(WriteTags(p, {}, false));
  EXPECT_EQ(testutil::ReadBytes(p), before);
}

// The PNG has 11 bytes, hence "14:11" for its type and length. Writing an empty image removes the
// cover, and the title read at the end shows that picture edits leave the tags alone.
TEST(Mp4WriteFiles, ImagesReplacedAndRemoved) {
  testutil::TempDir dir;
  std::string p = CopyMp4Fixture(dir, "mutagen.m4a");
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 1, 2, 3};
  ASSERT_TRUE(WriteImage(p, png));
  auto l = Load(p);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->info.pictures.size(), 1u);
  EXPECT_EQ(l->info.pictures[0].MIME, "image/png");
  EXPECT_TRUE(Contains(MutagenMp4(p), "covr=14:11\n"));
  ASSERT_TRUE(WriteImage(p, {}));
  EXPECT_FALSE(Contains(MutagenMp4(p), "covr="));
  auto tags = ReadTags(p);
  ASSERT_TRUE(tags);
  EXPECT_EQ((*tags)["TITLE"], V{"Été"});
}

// The same broken `udta` as in the refusal test above, this time on disk. The plan fails before
// any output is begun, so the file keeps its bytes and no temporary file is left behind.
TEST(Mp4WriteFiles, RefusalLeavesTheFileUntouched) {
  testutil::TempDir dir;
  Bytes udta = Udta(Item("\251nam", {Utf8Data("T")}));
  StoreU32be(udta.data(), uint32_t(udta.size() - 8));
  Bytes bad = MakeSample(udta, true).file;
  std::string p = dir / "bad.m4a";
  testutil::WriteBytes(p, bad);
  Status st = WriteTags(p, {{"TITLE", {"U"}}}, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "mp4 : atomes incohérents, écriture refusée");
  EXPECT_EQ(testutil::ReadBytes(p), bad);
  EXPECT_FALSE(testutil::Exists(p + ".tmp"));
}

}  // namespace
}  // namespace sumbra::tags
