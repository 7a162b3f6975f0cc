/*
 * Checks the APE tag code on tags built byte by byte in memory, and the ID3v1 code declared in
 * ape_id3v1.h in the same way. The byte builders at the top spell out the item and footer layout
 * on their own, so an error that reading and rendering share still shows. Tests of whole tags go
 * through Find, where the buffer's end is the tag's end; tests of items alone hand Parse bare item
 * bytes and a count. One test goes through the registered hooks.
 */
#include "core/tags/apetag.h"

#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "core/tags/ape_id3v1.h"
#include "core/tags/fixture_testutil.h"
#include "core/tags/format.h"
#include "core/tags/id3_strings.h"
#include "core/tags/id3_testutil.h"

namespace sumbra::tags {
namespace {

using namespace testing;
using V = std::vector<std::string>;
using namespace std::literals;

// One item as it stands in a file.
Bytes ApeItemBytes(std::string_view key, const Bytes& value, uint32_t flags = 0) {
  // The key is not checked, so tests can build items that Parse must refuse.
  Bytes out;
  PutLe(out, value.size(), 4);
  PutLe(out, flags, 4);
  PutStr(out, key);
  out.push_back(0);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// A footer (or header) block.
Bytes ApeHeaderBytes(uint32_t version, uint32_t size, uint32_t count, uint32_t flags) {
  Bytes out = Str("APETAGEX");
  PutLe(out, version, 4);
  PutLe(out, size, 4);
  PutLe(out, count, 4);
  PutLe(out, flags, 4);
  out.resize(out.size() + 8, 0);
  return out;
}

// A whole tag around items: version 1000 (footer only) or 2000 (with header).
Bytes ApeTagBytes(const std::vector<Bytes>& items, bool header = true, uint32_t version = 2000) {
  Bytes body;
  for (const auto& i : items) body.insert(body.end(), i.begin(), i.end());
  // The size covers the items and the 32-byte footer but not the header: one Title item with value
  // T is 15 bytes, which gives 47.
  uint32_t size = uint32_t(body.size() + 32), n = uint32_t(items.size());
  Bytes out;
  if (header) out = ApeHeaderBytes(version, size, n, 0xA0000000u);
  out.insert(out.end(), body.begin(), body.end());
  Bytes f = ApeHeaderBytes(version, size, n, header ? 0x80000000u : 0);
  out.insert(out.end(), f.begin(), f.end());
  return out;
}

Result<ApeFind> Find(const Bytes& file) {
  auto f = io::MemoryFile(file);
  return ApeFindAt(*f, int64_t(file.size()), int64_t(file.size()));
}

TEST(ApeSplitText, Values) {
  // The sv suffix keeps the zero bytes inside the literals; a plain literal would stop at the
  // first one. The invalid 0xFF value stays as an empty string, so the one after it keeps its
  // place.
  struct Case {
    std::string_view in;
    V out;
  } cases[] = {
      {"a\0b"sv, {"a", "b"}},       {"a\0"sv, {"a"}},           {"\0"sv, {""}}, {""sv, {}},
      {"a\0\0b"sv, {"a", "", "b"}}, {"\xff\0ok"sv, {"", "ok"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ApeSplitText(AsBytes(c.in)), c.out) << c.in;
}

TEST(ApeKeyValid, Keys) {
  for (std::string_view k : {"Ti", "TITLE", "Cover Art (Front)", "~!"}) {
    EXPECT_TRUE(ApeKeyValid(k)) << k;
  }
  for (std::string_view k : {"T", "", "Tag", "id3", "MP+", "oggS", "T\x7F", "Tit\xC3\xA9"}) {
    EXPECT_FALSE(ApeKeyValid(k)) << k;
  }
  EXPECT_FALSE(ApeKeyValid(std::string(256, 'A')));
  EXPECT_TRUE(ApeKeyValid(std::string(255, 'A')));
}

TEST(ApeTag, ReadsVersion1000AndSkipsInvalidKeys) {
  Bytes file =
      Cat({Str("audio"),
           ApeTagBytes({ApeItemBytes("Title", Str("T")), ApeItemBytes("X", Str("skipped")),
                        ApeItemBytes("tag", Str("skipped")), ApeItemBytes("Artist", Str("A"))},
                       false, 1000)});
  auto t = Find(file);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->found);
  // Without a header the total equals the size, 67 item bytes plus 32. The file has 5 + 99 = 104
  // bytes, so the tag starts at 104 - 99 = 5.
  EXPECT_EQ(t->start, 5);
  EXPECT_FALSE(t->tag.header);
  EXPECT_EQ(t->tag.Properties(), (TagMap{{"TITLE", {"T"}}, {"ARTIST", {"A"}}}));
}

TEST(ApeTag, CountLimitsItemsAndInvalidKeysCount) {
  // Three items announced as two: the invalid first one counts.
  Bytes body = Cat({ApeItemBytes("X", Str("a")), ApeItemBytes("Title", Str("T")),
                    ApeItemBytes("Artist", Str("A"))});
  ApeTag t;
  t.Parse(body, 2);
  EXPECT_EQ(t.Properties(), (TagMap{{"TITLE", {"T"}}}));
}

TEST(ApeTag, LaterKeyInOtherCaseWinsAndKindsStayOutOfTheMap) {
  ApeTag t;
  t.Parse(Cat({ApeItemBytes("Title", Str("first")), ApeItemBytes("TITLE", Str("second")),
               ApeItemBytes("Cover Art (Back)", Str("text, not a picture")),
               ApeItemBytes("Link", Str("http://x"), 2 << 1), ApeItemBytes("Bin", Str("b"), 1 << 1),
               ApeItemBytes("Res", Str("r"), 3 << 1)}),
          6);
  EXPECT_EQ(t.items.at("TITLE").key, "TITLE");
  EXPECT_EQ(t.Properties(),
            (TagMap{{"TITLE", {"second"}}, {"COVER ART (BACK)", {"text, not a picture"}}}));
  EXPECT_TRUE(t.Pictures().empty());
}

TEST(ApeTag, StopsAtUnterminatedKeyOrOverlongValue) {
  ApeTag a;
  Bytes bad = ApeItemBytes("Artist", Str("A"));
  bad.resize(bad.size() - 3);  // the key has no zero byte left
  // The last item is 11 bytes, the shortest that Parse tries, but no zero byte follows its key.
  // Parse stops there and keeps Title.
  a.Parse(Cat({ApeItemBytes("Title", Str("T")), Bytes{4, 0, 0, 0, 0, 0, 0, 0, 'K', 'e', 'y'}}), 5);
  EXPECT_EQ(a.Properties(), (TagMap{{"TITLE", {"T"}}}));
  ApeTag b;
  Bytes over = ApeItemBytes("Artist", Str("A"));
  // Changes the low byte of the little-endian length. The two items make 31 bytes, so a value of
  // 200 fails the check against the length and parsing stops after Title.
  over[0] = 200;  // longer than the rest
  b.Parse(Cat({ApeItemBytes("Title", Str("T")), over}), 5);
  EXPECT_EQ(b.Properties(), (TagMap{{"TITLE", {"T"}}}));
}

TEST(ApeTag, KeyConversions) {
  ApeTag t;
  t.Parse(Cat({ApeItemBytes("Track", Str("3/12")), ApeItemBytes("TrackNumber", Str("4")),
               ApeItemBytes("Year", Str("2004")), ApeItemBytes("Album Artist", Str("AA")),
               ApeItemBytes("Disc", Str("1")), ApeItemBytes("MixArtist", Str("M")),
               ApeItemBytes("MUSICBRAINZ_ALBUMSTATUS", Str("official")),
               ApeItemBytes("MUSICBRAINZ_ALBUMTYPE", Str("album"))}),
          8);
  // 3/12 comes before 4 because the items are walked in key order and TRACK sorts before
  // TRACKNUMBER, whatever the order in the file.
  EXPECT_EQ(t.Properties(), (TagMap{{"TRACKNUMBER", {"3/12", "4"}},
                                    {"DATE", {"2004"}},
                                    {"ALBUMARTIST", {"AA"}},
                                    {"DISCNUMBER", {"1"}},
                                    {"REMIXER", {"M"}},
                                    {"RELEASESTATUS", {"official"}},
                                    {"RELEASETYPE", {"album"}}}));
  ApeTag w;
  w.SetProperties({{"TRACKNUMBER", {"3/12"}}, {"date", {"2004"}}});
  EXPECT_TRUE(w.items.contains("TRACK"));
  EXPECT_TRUE(w.items.contains("YEAR"));
  EXPECT_EQ(w.Properties(), (TagMap{{"TRACKNUMBER", {"3/12"}}, {"DATE", {"2004"}}}));
}

TEST(ApeTag, SetPropertiesKeepsUnchangedItemsAsRead) {
  ApeTag t;
  t.Parse(Cat({ApeItemBytes("Title", Str("T"), 1), ApeItemBytes("Artist", Str("A"), 1),
               ApeItemBytes("Comment", Str("c")), ApeItemBytes("Bin", Str("b"), 1 << 1)}),
          4);
  // The entries cover an unchanged value, a changed one with an empty string to drop, a new key,
  // an empty list for a binary item, and two keys that ApeKeyValid refuses. Comment is absent,
  // which removes it.
  t.SetProperties({{"TITLE", {"T"}},
                   {"ARTIST", {"B", ""}},
                   {"XX", {"x"}},
                   {"BIN", {}},
                   {"TAG", {"refused"}},
                   {"Q", {"single letter key"}}});
  EXPECT_EQ(t.items.at("TITLE").key, "Title");  // unchanged: spelling and flag kept
  EXPECT_TRUE(t.items.at("TITLE").readOnly);
  EXPECT_EQ(t.items.at("ARTIST").key, "ARTIST");  // changed: new item
  EXPECT_FALSE(t.items.at("ARTIST").readOnly);
  EXPECT_EQ(t.items.at("ARTIST").values, V{"B"});
  EXPECT_FALSE(t.items.contains("COMMENT"));  // absent from the map
  EXPECT_TRUE(t.items.contains("BIN"));       // binary items stay
  EXPECT_FALSE(t.items.contains("TAG"));
  EXPECT_FALSE(t.items.contains("Q"));
  EXPECT_TRUE(t.items.contains("XX"));
}

TEST(ApeTag, Pictures) {
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2};
  Bytes png = Cat({Bytes{0x89}, Str("PNG\r\n")});
  ApeTag t;
  // The front value starts with 0xFF, so it is all image. The back value starts with a
  // description, which ends at its first zero byte; the PNG bytes follow.
  t.Parse(Cat({ApeItemBytes("Cover Art (Front)", jpeg, 2),
               ApeItemBytes("Cover Art (Back)", Cat({Str("d"), {0}, png}), 2)}),
          2);
  auto pics = t.Pictures();
  ASSERT_EQ(pics.size(), 2u);
  EXPECT_EQ(pics[0], (Picture{3, "image/jpeg", "", jpeg}));
  EXPECT_EQ(pics[1], (Picture{4, "image/png", "d", png}));

  ApeTag e;
  e.Parse(Cat({ApeItemBytes("Cover Art (Front)", {}, 2),
               ApeItemBytes("Cover Art (Back)", Str("no zero"), 2)}),
          2);
  pics = e.Pictures();
  ASSERT_EQ(pics.size(), 2u);
  EXPECT_EQ(pics[0], (Picture{3, "", "", {}}));
  EXPECT_EQ(pics[1], (Picture{4, "image/jpeg", "", Str("no zero")}));
}

TEST(ApeTag, SetPicturesChoosesFrontAndBack) {
  ApeTag t;
  t.SetPictures({{4, "", "b1", Str("B1")},
                 {0, "", "other", Str("O")},
                 {3, "", "f1", Str("F1")},
                 {3, "", "f2", Str("F2")},
                 {4, "", "b2", Str("B2")}});
  // The last picture of type 3 and the first of type 4 are taken. The one of type 0 is dropped, as
  // it only stands in when type 3 is missing.
  EXPECT_EQ(t.items.at("COVER ART (FRONT)").data, Cat({Str("f2"), {0}, Str("F2")}));
  EXPECT_EQ(t.items.at("COVER ART (BACK)").data, Cat({Str("b1"), {0}, Str("B1")}));
  ApeTag o;
  o.SetPictures({{4, "", "", Str("B")}, {7, "", "", Str("O")}});
  // Here type 7 becomes the front cover because there is no type 3. The empty description still
  // leaves its zero byte before the data.
  EXPECT_EQ(o.items.at("COVER ART (FRONT)").data, Cat({{0}, Str("O")}));
  o.SetPictures({});
  EXPECT_TRUE(o.items.empty());
}

TEST(ApeTag, RenderRoundTripsAndKeepsKinds) {
  ApeTag t;
  t.Parse(Cat({ApeItemBytes("Title", Str("T"), 1), ApeItemBytes("Link", Str("http://x"), 2 << 1),
               ApeItemBytes("Empty", {})}),
          3);
  // EMPTY was parsed with no values and is set to none, so it counts as unchanged and stays in
  // items until Render leaves it out.
  t.SetProperties({{"TITLE", {"T"}}, {"ARTIST", {"A", "B"}}, {"EMPTY", {}}});
  Bytes r = t.Render();
  auto back = Find(r);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->found);
  EXPECT_EQ(back->start, 0);
  EXPECT_TRUE(back->tag.header);
  EXPECT_EQ(back->tag.Properties(), (TagMap{{"TITLE", {"T"}}, {"ARTIST", {"A", "B"}}}));
  EXPECT_TRUE(back->tag.items.at("TITLE").readOnly);
  EXPECT_EQ(back->tag.items.at("LINK").kind, kApeLink);
  EXPECT_FALSE(back->tag.items.contains("EMPTY"));  // an empty item is not written
  // Header: version 2000, flags 0xA0000000; footer flags 0x80000000.
  EXPECT_EQ(LoadU32le(r.data() + 8), 2000u);
  EXPECT_EQ(LoadU32le(r.data() + 20), 0xA0000000u);
  // The flags stand 20 bytes into the 32-byte footer, so 12 bytes before the end.
  EXPECT_EQ(LoadU32le(r.data() + r.size() - 12), 0x80000000u);
  EXPECT_EQ(LoadU32le(r.data() + 16), 3u);
  // New text items are written with flags 0, covers with 2.
  ApeTag c;
  c.SetProperties({{"TITLE", {"T"}}});
  c.SetPictures({{3, "", "", Str("x")}});
  Bytes cr = c.Render();
  auto parsed = Find(cr);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->tag.items.at("COVER ART (FRONT)").kind, kApeBinary);
  EXPECT_EQ(parsed->tag.items.at("TITLE").kind, kApeText);
}

TEST(ApeTag, OnlyAnEmptyItemRendersHeaderAndFooter) {
  ApeTag t;
  // Put into the map directly, because Parse would refuse a one-letter key and SetProperties would
  // not store an empty item.
  t.items["E"] = ApeItem{"E", false, kApeText, {}, {}};
  Bytes r = t.Render();
  ASSERT_EQ(r.size(), 64u);
  EXPECT_EQ(LoadU32le(r.data() + 12), 32u);
  EXPECT_EQ(LoadU32le(r.data() + 16), 0u);
}

TEST(ApeTag, DamagedFootersAreFoundWithoutItems) {
  struct Case {
    const char* name;
    uint32_t size;
    int64_t start;
  } cases[] = {
      {"size 32", 32, 100 - 32},
      {"size below 32", 10, 100 - 10},
      {"larger than the file", 5000, 100 - 5000},
      {"larger than 128 MiB", 0x10000000, 100 - 0x10000000},
  };
  for (const auto& c : cases) {
    // 68 bytes plus the 32-byte footer make 100, the end from which each expected start is counted
    // back. The claimed size is subtracted even when it is refused, so a claim of 5000 gives
    // -4900; code that uses start must allow for that.
    Bytes file(68, 'x');
    Bytes f = ApeHeaderBytes(2000, c.size, 3, 0);
    file.insert(file.end(), f.begin(), f.end());
    auto t = Find(file);
    ASSERT_TRUE(t) << c.name;
    EXPECT_TRUE(t->found) << c.name;
    EXPECT_EQ(t->start, c.start) << c.name;
    EXPECT_TRUE(t->tag.items.empty()) << c.name;
  }
  // Only 8 bytes, fewer than a footer, so ApeFindAt answers not found before it reads.
  Bytes shortFile = Str("APETAGEX");
  auto none = Find(shortFile);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);
}

TEST(ApeHooks, RenderAndRead) {
  const Hooks& h = Formats().hooks;
  ASSERT_NE(h.apeReadHook, nullptr);
  ASSERT_NE(h.apeRenderHook, nullptr);
  EXPECT_TRUE(h.apeRenderHook({}, {}).empty());
  EXPECT_TRUE(h.apeRenderHook({{"TAG", {"refused"}}}, {}).empty());
  Bytes tag = h.apeRenderHook({{"TITLE", {"T"}}}, {{3, "image/png", "", Str("P")}});
  Bytes file = Cat({Str("frames"), tag, Str("TAG")});
  auto f = io::MemoryFile(file);
  // The tag ends 3 bytes before the end of the file, in front of the trailing TAG. The start of 6
  // skips only the word frames, so the rendered header is counted in.
  auto r = h.apeReadHook(*f, int64_t(file.size() - 3));
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->found);
  EXPECT_EQ(r->start, 6);
  EXPECT_EQ(r->tags, (TagMap{{"TITLE", {"T"}}}));
  ASSERT_EQ(r->pictures.size(), 1u);
  EXPECT_EQ(r->pictures[0].Data, Str("P"));
  auto none = h.apeReadHook(*f, 20);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);
}

// Every prefix of a tag, and of its item bytes, is read without fault.
TEST(ApeTag, TruncatedPrefixes) {
  Bytes items = Cat({ApeItemBytes("Title", Str("T")),
                     ApeItemBytes("Cover Art (Front)", Cat({{0}, Str("img")}), 2)});
  Bytes tag = ApeTagBytes({ApeItemBytes("Title", Str("T")),
                           ApeItemBytes("Cover Art (Front)", Cat({{0}, Str("img")}), 2)});
  for (size_t n = 0; n <= tag.size(); ++n) {
    // The cut at 32 bytes holds just the header, which passes for a footer. Its size of 77 exceeds
    // the 32-byte limit, so the tag is found without items.
    auto t = Find(Bytes(tag.begin(), tag.begin() + n));
    ASSERT_TRUE(t) << n;
    (void)t->tag.Properties();
    (void)t->tag.Pictures();
  }
  for (size_t n = 0; n <= items.size(); ++n) {
    ApeTag p;
    p.Parse(std::span<const uint8_t>(items).first(n), 2);
    EXPECT_LE(p.items.size(), 2u);
  }
}

TEST(ApeV1Int, Numbers) {
  // A failed number can still carry a value: 2004-05-06 gives 2004 with ok false. Both 32-bit
  // limits count as failed, while 2147483646, one below the upper, passes. The no-break space is
  // split from the 5 because a hex escape would take the digit in as well.
  struct Case {
    std::string_view in;
    int64_t value;
    bool ok;
  } cases[] = {
      {"2004", 2004, true},
      {"  \t12", 12, true},
      {"+7", 7, true},
      {"-7", -7, true},
      {"2004-05-06", 2004, false},
      {"", 0, false},
      {"abc", 0, false},
      {"\xC2\xA0"
       "5",
       0, false},  // no-break space is not skipped
      {"2147483647", 2147483647, false},
      {"-2147483648", -2147483648LL, false},
      {"2147483646", 2147483646, true},
  };
  for (const auto& c : cases) {
    ApeV1Number n = ApeV1Int(c.in);
    EXPECT_EQ(n.value, c.value) << c.in;
    EXPECT_EQ(n.ok, c.ok) << c.in;
  }
}

Bytes V1Bytes(std::string_view title, std::string_view comment30, uint8_t b125, uint8_t b126,
              uint8_t genre, std::string_view year = "") {
  // The fields add up to 3 + 3 * 30 + 4 + 30 = 127 bytes, and the genre makes 128.
  Bytes b = Str("TAG");
  auto field = [&](std::string_view s, size_t w) {
    Bytes f(w, 0);
    std::copy(s.begin(), s.begin() + std::min(s.size(), w), f.begin());
    b.insert(b.end(), f.begin(), f.end());
  };
  field(title, 30);
  field("", 30);
  field("", 30);
  field(year, 4);
  field(comment30, 30);
  // The comment field starts at 97, so these two are its last bytes. The pair 0 and 7 is read as
  // track 7 in the test below.
  b[125] = b125;
  b[126] = b126;
  b.push_back(genre);
  return b;
}

TEST(ApeV1, ParseChecksLengthAndSignature) {
  Bytes good = V1Bytes("  Title  ", "comment", 0, 7, 17, "1999");
  ApeV1 v = ParseApeV1(good);
  EXPECT_EQ(v.title, "Title");
  EXPECT_EQ(v.track, 7);
  EXPECT_EQ(v.Properties(), (TagMap{{"TITLE", {"Title"}},
                                    {"COMMENT", {"comment"}},
                                    {"GENRE", {"Rock"}},
                                    {"DATE", {"1999"}},
                                    {"TRACKNUMBER", {"7"}}}));
  Bytes shortTag(good.begin(), good.end() - 1);
  EXPECT_TRUE(ParseApeV1(shortTag).IsEmpty());
  Bytes notTag = good;
  notTag[0] = 'X';
  EXPECT_TRUE(ParseApeV1(notTag).IsEmpty());
  // 255 means no genre, since 0 is a genre of its own.
  EXPECT_EQ(ParseApeV1(notTag).genre, 255);
  // A 30-character comment keeps its trailing spaces; a 28-character one
  // does not.
  EXPECT_EQ(ParseApeV1(V1Bytes("", "ends in spaces   ", 0, 0, 255)).comment, "ends in spaces   ");
  EXPECT_EQ(ParseApeV1(V1Bytes("", "ends in spaces   ", 0, 1, 255)).comment, "ends in spaces");
}

TEST(ApeV1, SetPropertiesAndRender) {
  // Genre names must match in case, so rock gives 255. A year must be a number alone, though
  // leading spaces pass, and a track of 256 does not fit its byte.
  struct Case {
    TagMap tags;
    std::string year;
    uint8_t track, genre;
  } cases[] = {
      {{{"genre", {"Jazz+Funk"}}}, "", 0, 29},   {{{"GENRE", {"rock"}}}, "", 0, 255},
      {{{"DATE", {"2004-05-06"}}}, "", 0, 255},  {{{"Date", {"  1987"}}}, "1987", 0, 255},
      {{{"TRACKNUMBER", {"3/12"}}}, "", 0, 255}, {{{"TRACKNUMBER", {"256"}}}, "", 0, 255},
      {{{"tracknumber", {"12"}}}, "", 12, 255},
  };
  for (const auto& c : cases) {
    ApeV1 v;
    v.SetProperties(c.tags);
    EXPECT_EQ(v.year, c.year);
    EXPECT_EQ(v.track, c.track);
    EXPECT_EQ(v.genre, c.genre);
  }
  ApeV1 v;
  v.SetProperties({{"title", {"\xE2\x82\xAC uro"}}, {"ARTIST", {"Été"}}, {"TITLE", {}}});
  auto r = v.Render();
  EXPECT_EQ(Bytes(r.begin() + 3, r.begin() + 33), Bytes(30, 0));  // above U+00FF: empty
  // The artist field starts at 3 + 30 = 33. É is two bytes in UTF-8 but the single byte 0xC9 here.
  EXPECT_EQ(r[33], 0xC9);                                         // É in Latin-1
  EXPECT_EQ(r[125], 0);
  EXPECT_EQ(r[127], 255);
  EXPECT_TRUE(ParseApeV1(Bytes(r.begin(), r.end())).title.empty());
}

TEST(ApeV1, Emptiness) {
  ApeV1 v;
  EXPECT_TRUE(v.IsEmpty());
  v.year = "0";
  // A year of 0 counts as no year.
  EXPECT_TRUE(v.IsEmpty());
  v.genre = 17;
  EXPECT_FALSE(v.IsEmpty());
}

}  // namespace
}  // namespace sumbra::tags
