/*
 * Feeds hand-built frame bytes to the frame layer and compares the decoded fields, the tag-map
 * properties and the bytes written back. Most cases read through one helper, while those that need
 * the size or expect no frame call Id3ReadFrame directly. Making frames from keys and resolving
 * genre references are checked on plain strings.
 */
#include "core/tags/id3_frames.h"

#include <gtest/gtest.h>

#include "core/tags/id3_strings.h"
#include "core/tags/id3_testutil.h"

namespace sumbra::tags {
namespace {

using namespace testing;

// Reads at depth 0 with no tag-wide unsync. A failed read is recorded without stopping the test,
// and an empty frame comes back, so callers never dereference an empty optional.
Id3Frame ReadFrameBytes(const Bytes& b, int version = 4) {
  auto r = Id3ReadFrame(b, uint8_t(version), false, 0);
  EXPECT_TRUE(r.has_value());
  return r ? r->frame : Id3Frame{};
}

TEST(Id3Frame, V24SizeThatIsReallyPlain) {
  // Size bytes 00 00 01 10: syncsafe 144, plain 272.
  Bytes body(272, 'x');
  // The first body byte of a text frame is its encoding, and 0 selects Latin-1.
  body[0] = 0;
  Bytes hdr = Cat({Str("TIT2"), Bytes{0, 0, 1, 0x10, 0, 0}});
  // The header takes 10 bytes, so the plain size ends at offset 282, exactly where TALB begins.
  // The syncsafe size would end at offset 154, among the 'x' bytes, where no frame id stands.
  Bytes plain = Cat({hdr, body, Frame("TALB", Text("a"))});
  auto r = Id3ReadFrame(plain, 4, false, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size, 272u);
  // With a frame id at offset 154 the syncsafe size stands.
  Bytes ss = Cat({hdr, Bytes(144, 'y'), Str("TPE1"), Bytes(200, 'z')});
  ss[10] = 0;
  r = Id3ReadFrame(ss, 4, false, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size, 144u);
}

// A zero byte pads the three-letter id to four, followed by the 4-byte size and two flag bytes.
// Size 2 covers the encoding byte and "x". TT2 gets its modern id; TDA keeps its own, still
// decodes as text, but yields no key.
TEST(Id3Frame, ThreeLetterIdsInV23) {
  Bytes tt2 = Cat({Str("TT2"), Bytes{0, 0, 0, 0, 2, 0, 0}, Text("x")});
  EXPECT_EQ(ReadFrameBytes(tt2, 3).id, "TIT2");
  Bytes tda = Cat({Str("TDA"), Bytes{0, 0, 0, 0, 5, 0, 0}, Text("0102")});
  Id3Frame f = ReadFrameBytes(tda, 3);
  EXPECT_EQ(f.id, "TDA");
  EXPECT_EQ(f.kind, kKindText);
  EXPECT_TRUE(f.Properties().Empty());
}

// TDAT is still returned as a frame, marked dropped and opaque, rather than making the read fail.
// TRDC becomes TDRC even in a 2.4 tag, the helper's default version.
TEST(Id3Frame, V23Conversions) {
  EXPECT_EQ(ReadFrameBytes(Frame("TYER", Text("1997"), 3), 3).id, "TDRC");
  Id3Frame tdat = ReadFrameBytes(Frame("TDAT", Text("2103"), 3), 3);
  EXPECT_TRUE(tdat.drop);
  EXPECT_EQ(tdat.kind, kKindOpaque);
  EXPECT_EQ(ReadFrameBytes(Frame("TRDC", Text("1997"))).id, "TDRC");
}

// Only the first value has a byte order mark (FF FE, little-endian). The second must reuse that
// order: read big-endian, 'B' 0 would be U+4200 instead of "B".
TEST(Id3Frame, UTF16ValuesWithAndWithoutMarks) {
  Bytes body = {1, 0xFF, 0xFE, 'A', 0, 0, 0, 'B', 0};
  Id3Frame f = ReadFrameBytes(Frame("TPE1", body));
  EXPECT_EQ(f.fields, (std::vector<std::string>{"A", "B"}));
}

// Entries are compared as ordered lists, so key order counts too. In the TCON row "(17)Rock" gives
// a single "Rock" because the text repeats genre 17, and the bare "13" becomes "Pop". The first
// TIPL row splits "A,B" at the comma. PCST yields a key with no values, which differs from
// yielding no key.
TEST(Id3Frame, PropertiesTable) {
  struct Case {
    Bytes frame;
    std::vector<std::pair<std::string, std::vector<std::string>>> want;
  } cases[] = {
      {Frame("TXXX", Text("Only")), {{"ONLY", {""}}}},
      {Frame("TXXX", Cat({Text("MusicBrainz Album Id"), Bytes{0}, Str("x")})),
       {{"MUSICBRAINZ_ALBUMID", {"x"}}}},
      {Frame("TDRC", Text("2004-05-06T07:08")), {{"DATE", {"2004-05-06 07:08"}}}},
      {Frame("TCON", Cat({Text("(17)Rock"), Bytes{0}, Str("(17)"), Bytes{0}, Str("13")})),
       {{"GENRE", {"Rock", "Rock", "Pop"}}}},
      {Frame("COMM", Cat({Bytes{0}, Str("eng"), Bytes{0}, Str("c")})), {{"COMMENT", {"c"}}}},
      {Frame("COMM", Cat({Bytes{0}, Str("eng"), Str("Notes"), Bytes{0}, Str("c")})),
       {{"COMMENT:NOTES", {"c"}}}},
      {Frame("COMM", Cat({Bytes{0}, Str("eng"), Str("comment"), Bytes{0}, Str("c")})),
       {{"COMMENT", {"c"}}}},
      {Frame("TIPL", Cat({Text("producer"), Bytes{0}, Str("A,B"), Bytes{0}, Str("mix"), Bytes{0},
                          Str("C")})),
       {{"PRODUCER", {"A", "B"}}, {"MIXER", {"C"}}}},
      {Frame("TIPL", Cat({Text("Singer"), Bytes{0}, Str("A")})), {}},
      {Frame("UFID", Cat({Str("http://musicbrainz.org"), Bytes{0}, Str("id-1")})),
       {{"MUSICBRAINZ_TRACKID", {"id-1"}}}},
      {Frame("WXXX", Cat({Bytes{0}, Str("Home"), Bytes{0}, Str("http://h")})),
       {{"URL:HOME", {"http://h"}}}},
      {Frame("WOAR", Str("http://a")), {{"ARTISTWEBPAGE", {"http://a"}}}},
      {Frame("PCST", Bytes{0, 0, 0, 0}), {{"PODCAST", {}}}},
  };
  for (const auto& c : cases) {
    Id3Frame f = ReadFrameBytes(c.frame);
    EXPECT_EQ(f.Properties().entries, c.want) << f.id;
  }
  // The table shows only that an unknown role gives no entries; the flag tells this apart from a
  // frame that simply has nothing to report.
  Id3Frame singer = ReadFrameBytes(Frame("TIPL", Cat({Text("Singer"), Bytes{0}, Str("A")})));
  EXPECT_TRUE(singer.Properties().unsupported);
}

TEST(Id3Frame, ChangedLatin1FrameIsWrittenAsUTF8) {
  Id3Frame f = ReadFrameBytes(Frame("TIT2", Text("abc")));
  EXPECT_EQ(f.RenderFields(), Text("abc"));  // unchanged: the bytes as read
  f.fields = {"5 \u20ac"};
  // While `orig` is present the old bytes are written, so an edit to `fields` has no effect until
  // it is cleared. The euro sign does not exist in Latin-1, hence encoding byte 3, UTF-8, in the
  // result.
  f.orig.reset();
  EXPECT_EQ(f.RenderFields(), Cat({Bytes{3}, Str("5 \u20ac")}));
}

// Two COMMENT values end up in a TXXX frame whose first field is the key and whose other fields
// are the values. A MusicBrainz key is described by its spaced name, not by the key, and the part
// of a LYRICS key after the colon becomes the description.
TEST(Id3Frame, NewFrameForKey) {
  Id3Frame t = Id3NewFrameForKey("TITLE", {"x"});
  EXPECT_EQ(t.id, "TIT2");
  EXPECT_EQ(t.enc, kEncUTF8);
  Id3Frame c = Id3NewFrameForKey("COMMENT", {"a", "b"});
  EXPECT_EQ(c.id, "TXXX");
  EXPECT_EQ(c.fields, (std::vector<std::string>{"COMMENT", "a", "b"}));
  Id3Frame mb = Id3NewFrameForKey("MUSICBRAINZ_ALBUMID", {"x"});
  EXPECT_EQ(mb.fields[0], "MUSICBRAINZ ALBUM ID");
  Id3Frame other = Id3NewFrameForKey("MY KEY", {"v"});
  EXPECT_EQ(other.id, "TXXX");
  EXPECT_EQ(other.fields[0], "MY KEY");
  EXPECT_EQ(Id3NewFrameForKey("LYRICS:EN", {"la"}).desc, "EN");
  EXPECT_EQ(Id3NewFrameForKey("MUSICBRAINZ_TRACKID", {"id"}).id, "UFID");
  EXPECT_EQ(Id3NewFrameForKey("ARTISTWEBPAGE", {"http://a"}).kind, kKindURL);
}

TEST(Id3Frame, CompressedV23FrameBecomesV24WithDataLength) {
  // Decompressed size 300, then (not inflated here) data.
  Bytes body = Cat({Bytes{0, 0, 1, 0x2C}, Str("zlibdata")});
  Id3Frame f = ReadFrameBytes(Frame("TIT2", body, 3, 0, 0x80), 3);
  EXPECT_EQ(f.kind, kKindOpaque);
  ASSERT_TRUE(f.raw);
  // Size 12 is the 4-byte data length plus 8 bytes of data. Flag byte 0x09 joins compression
  // (0x08) and data length indicator (0x01). The length 300 changes from plain 00 00 01 2C to
  // syncsafe 00 00 02 2C.
  Bytes want =
      Cat({Str("TIT2"), Id3Syncsafe(12), Bytes{0, 0x09}, Id3Syncsafe(300), Str("zlibdata")});
  EXPECT_EQ(*f.raw, want);
  EXPECT_EQ(f.Render(), want);
  EXPECT_TRUE(f.Properties().Empty());
}

TEST(Id3Frame, ChapterNestingIsBounded) {
  // A CHAP holding a CHAP holding … nine deep.
  Bytes inner = Frame("TIT2", Text("deep"));
  for (int i = 0; i < 9; ++i) {
    // Each body is the element id "c", its zero terminator, four 32-bit times and then the
    // embedded frame. Nine rounds place CHAP frames at depths 0 to 8 with TIT2 below the last.
    inner = Frame("CHAP", Cat({Str("c"), Bytes{0}, Bytes(16, 0), inner}));
  }
  Id3Frame f = ReadFrameBytes(inner);
  int depth = 0;
  const Id3Frame* p = &f;
  while (!p->embedded.empty()) {
    p = &p->embedded[0];
    ++depth;
  }
  EXPECT_EQ(depth, 8);  // the CHAP at depth 8 reads nothing further
  EXPECT_EQ(p->id, "CHAP");
  // Written back whole, down to what was read.
  EXPECT_EQ(ReadFrameBytes(f.Render()).elementID, "c");
}

// Format flag 0x02 marks this frame alone as unsynchronised, though the tag is not. The zero after
// 0xFF is removed before decoding, and Latin-1 0xFF becomes U+00FF.
TEST(Id3Frame, UnsyncV24Body) {
  Bytes body = {0, 'a', 0xFF, 0x00, 'b'};
  Id3Frame f = ReadFrameBytes(Frame("TIT2", body, 4, 0, 0x02));
  ASSERT_EQ(f.fields.size(), 1u);
  EXPECT_EQ(f.fields[0], "a\u00ffb");
}

// In order: a lower-case id, a zero size, a size of 50 with only two body bytes behind it, and
// input shorter than a header.
TEST(Id3Frame, InvalidHeadersGiveNoFrame) {
  EXPECT_FALSE(Id3ReadFrame(Frame("tit2", Text("x")), 4, false, 0));
  EXPECT_FALSE(Id3ReadFrame(Cat({Str("TIT2"), Bytes{0, 0, 0, 0, 0, 0}}), 4, false, 0));
  EXPECT_FALSE(Id3ReadFrame(Cat({Str("TIT2"), Bytes{0, 0, 0, 50, 0, 0}, Text("x")}), 4, false, 0));
  EXPECT_FALSE(Id3ReadFrame(Bytes{'T', 'I'}, 4, false, 0));
}

// References stay numbers here; turning them into names shows up only in Properties. Text after a
// reference replaces it when it names the same genre and otherwise follows it, as with "(17)Live".
// Numbers outside the genre range, such as 300 and -1, vanish.
TEST(Id3UpdateGenre, References) {
  auto g = [](std::string v) { return Id3UpdateGenre({v}); };
  using V = std::vector<std::string>;
  EXPECT_EQ(g("(17)Rock"), V{"Rock"});
  EXPECT_EQ(g("(17)"), V{"17"});
  EXPECT_EQ(g("(17)Live"), V({"17", "Live"}));
  EXPECT_EQ(g("(RX)"), V{"RX"});
  EXPECT_EQ(g("(300)"), V{});
  EXPECT_EQ(g("(-1)"), V{});
  EXPECT_EQ(g("13"), V{"13"});
}

}  // namespace
}  // namespace sumbra::tags
