#include "core/tags/id3_v2.h"

#include <gtest/gtest.h>

#include "core/tags/id3_testutil.h"

namespace sumbra::tags {
namespace {

using namespace testing;
using V = std::vector<std::string>;

Id3v2Tag ReadBytes(const Bytes& file) {
  auto f = io::MemoryFile(file);
  auto t = Id3ReadTag(*f, 0, int64_t(file.size()));
  EXPECT_TRUE(t);
  return t ? *t : Id3v2Tag{};
}

std::vector<std::string> Ids(const Id3v2Tag& t) {
  std::vector<std::string> ids;
  for (const auto& f : t.frames) ids.push_back(f.id);
  return ids;
}

// The frames of a rendered tag, read back.
Id3v2Tag Reread(const Id3v2Tag& t) {
  auto b = t.Render();
  EXPECT_TRUE(b);
  return ReadBytes(*b);
}

TEST(Id3v2Tag, V23DateFromTyerTdatTime) {
  Bytes body = Cat({Frame("TYER", Text("1997"), 3), Frame("TDAT", Text("2103"), 3),
                    Frame("TIME", Text("1405"), 3)});
  Id3v2Tag t = ReadBytes(Tag(3, 0, body));
  EXPECT_EQ(t.Properties()["DATE"], V{"1997-03-21 14:05"});
  Id3v2Tag back = Reread(t);
  EXPECT_EQ(Ids(back), V{"TDRC"});
  EXPECT_EQ(back.frames[0].fields, V{"1997-03-21T14:05"});
}

TEST(Id3v2Tag, V23DateKeptWhenTdatIsOdd) {
  Id3v2Tag a =
      ReadBytes(Tag(3, 0, Cat({Frame("TYER", Text("1997"), 3), Frame("TDAT", Text("210"), 3)})));
  EXPECT_EQ(a.Properties()["DATE"], V{"1997"});
  Id3v2Tag b = ReadBytes(Tag(3, 0,
                             Cat({Frame("TYER", Text("1997"), 3), Frame("TYER", Text("1998"), 3),
                                  Frame("TDAT", Text("2103"), 3)})));
  EXPECT_EQ(b.Properties()["DATE"], V({"1997", "1998"}));
  EXPECT_EQ(Ids(Reread(b)), V({"TDRC", "TDRC"}));  // TDAT is never written
  Id3v2Tag c =
      ReadBytes(Tag(4, 0, Cat({Frame("TDRC", Text("1997")), Frame("TDAT", Text("2103"))})));
  c.SetProperties(c.Properties());
  EXPECT_EQ(Ids(Reread(c)), V{"TDRC"});  // a 2.4 TDAT does not survive a write
}

TEST(Id3v2Tag, V23InvolvedPeopleSplitIntoMusicians) {
  Bytes ipls = Frame(
      "IPLS",
      Cat({Text("producer"), Bytes{0}, Str("A"), Bytes{0}, Str("guitar"), Bytes{0}, Str("B")}), 3);
  Id3v2Tag t = ReadBytes(Tag(3, 0, ipls));
  TagMap m = t.Properties();
  EXPECT_EQ(m["PRODUCER"], V{"A"});
  EXPECT_EQ(m["PERFORMER:GUITAR"], V{"B"});
  EXPECT_EQ(Ids(Reread(t)), V({"TIPL", "TMCL"}));
  Bytes allInstruments = Frame("IPLS", Cat({Text("guitar"), Bytes{0}, Str("B")}), 3);
  EXPECT_EQ(Ids(ReadBytes(Tag(3, 0, allInstruments))), V{"TMCL"});
}

TEST(Id3v2Tag, SetPropertiesKeepsFramesThatAlreadyMatch) {
  Bytes body = Cat({Frame("TIT2", Text("t")), Frame("TALB", Text("a")), Frame("TPE1", Text("x"))});
  Id3v2Tag t = ReadBytes(Tag(4, 0, body));
  t.SetProperties(t.Properties());
  EXPECT_EQ(Ids(t), V({"TIT2", "TALB", "TPE1"}));
  for (const auto& f : t.frames) EXPECT_TRUE(f.orig.has_value());
  TagMap m = t.Properties();
  m["TITLE"] = {"new"};
  t.SetProperties(m);
  EXPECT_EQ(Ids(t), V({"TALB", "TPE1", "TIT2"}));
}

TEST(Id3v2Tag, TwoFramesOfOneKeyBecomeOne) {
  Id3v2Tag t = ReadBytes(Tag(4, 0, Cat({Frame("TPE1", Text("a")), Frame("TPE1", Text("b"))})));
  EXPECT_EQ(t.Properties()["ARTIST"], V({"a", "b"}));
  t.SetProperties(t.Properties());
  ASSERT_EQ(Ids(t), V{"TPE1"});
  EXPECT_EQ(t.frames[0].fields, V({"a", "b"}));
}

TEST(Id3v2Tag, InvolvedPeopleFromKeys) {
  Id3v2Tag t;
  t.SetProperties({{"PRODUCER", {"A", "B"}}, {"DJMIXER", {"C"}}});
  ASSERT_EQ(Ids(t), V{"TIPL"});
  EXPECT_EQ(t.frames[0].fields, V({"DJ-MIX", "C", "PRODUCER", "A,B"}));
}

TEST(Id3v2Tag, Padding) {
  Id3v2Tag t;
  t.frames.push_back(Id3NewTextFrame("TIT2", {std::string(989, 'x')}));  // 1000 bytes of frame
  t.tagSize = 4096;
  t.fileSize = 5000000;
  auto big = t.Render();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 10u + 1000 + 3096);
  t.fileSize = 50000;
  EXPECT_EQ(t.Render()->size(), 10u + 1000 + 1024);
  Id3v2Tag fresh;
  fresh.frames.push_back(Id3NewTextFrame("TIT2", {"x"}));
  EXPECT_EQ(fresh.Render()->size(), 10u + 12 + 1024);
}

TEST(Id3v2Tag, FlagsAndFooterAreNotWritten) {
  Bytes body = Frame("TIT2", Text("x"));
  Bytes file = Cat({Tag(4, 0xF0, body), Str("3DI"), Bytes(7, 0)});
  Id3v2Tag t = ReadBytes(file);
  ASSERT_EQ(Ids(t), V{"TIT2"});  // the last frame, 12 bytes long, is read
  EXPECT_EQ((*t.Render())[5], 0x20);
}

TEST(Id3v2Tag, ChainedTagsShareTheRoom) {
  Bytes first = Tag(4, 0, Frame("TIT2", Text("one")));
  Bytes second = Tag(4, 0, Frame("TIT2", Text("two")));
  Id3v2Tag t = ReadBytes(Cat({first, second, Bytes(100, 0xAA)}));
  EXPECT_EQ(t.Properties()["TITLE"], V{"one"});
  EXPECT_EQ(t.Room(), int64_t(first.size() + second.size()));
}

TEST(Id3v2Tag, NonSyncsafeHeaderGivesEmptyTag) {
  Bytes file = {'I', 'D', '3', 3, 0, 0, 0, 0, 2, 0x80};
  file.resize(400, 'T');
  Id3v2Tag t = ReadBytes(file);
  EXPECT_EQ(t.version, 4);
  EXPECT_TRUE(t.frames.empty());
  EXPECT_EQ(t.tagSize, 0);
}

TEST(Id3v2Tag, ExtendedHeaders) {
  Bytes v3 = Cat({Bytes{0, 0, 0, 6, 0, 0, 0, 0, 0, 0}, Frame("TIT2", Text("x"), 3)});
  EXPECT_EQ(ReadBytes(Tag(3, 0x40, v3)).Properties()["TITLE"], V{"x"});
  Bytes v4 = Cat({Bytes{0, 0, 0, 6, 1, 0}, Frame("TIT2", Text("y"))});
  EXPECT_EQ(ReadBytes(Tag(4, 0x40, v4)).Properties()["TITLE"], V{"y"});
  Bytes tooLong = Cat({Frame("TIT2", Text("z"))});
  EXPECT_EQ(ReadBytes(Tag(4, 0x40, tooLong)).Properties()["TITLE"], V{"z"});
}

TEST(Id3v2Tag, V23TagUnsynchronisation) {
  Bytes frame = Frame("TIT2", Bytes{0, 'a', 0xFF, 'b'}, 3);
  Bytes unsync;
  for (uint8_t c : frame) {
    unsync.push_back(c);
    if (c == 0xFF) unsync.push_back(0);
  }
  EXPECT_EQ(ReadBytes(Tag(3, 0x80, unsync)).Properties()["TITLE"], V{"a\u00ffb"});
}

TEST(Id3v2Tag, V22Tag) {
  Bytes body =
      Cat({Frame("TT2", Text("old"), 2), Frame("TP1", Text("who"), 2),
           Frame("PIC", Cat({Bytes{0}, Str("PNG"), Bytes{3}, Str("d"), Bytes{0}, Str("img")}), 2)});
  Id3v2Tag t = ReadBytes(Tag(2, 0, body));
  EXPECT_EQ(t.Properties()["TITLE"], V{"old"});
  EXPECT_EQ(t.Properties()["ARTIST"], V{"who"});
  ASSERT_EQ(Ids(t), V({"TIT2", "TPE1", "APIC"}));
  EXPECT_EQ(t.frames[2].mime, "image/png");
  EXPECT_EQ(t.frames[2].ptype, 3);
  EXPECT_EQ(t.frames[2].desc, "d");
  EXPECT_EQ(Str("img"), t.frames[2].data);
}

TEST(Id3v2Tag, Accessors) {
  Id3v2Tag t = ReadBytes(
      Tag(4, 0, Frame("TCON", Cat({Text("17"), Bytes{0}, Str("Rock"), Bytes{0}, Str("17")}))));
  EXPECT_EQ(t.Genre(), "Rock");
  Id3v2Tag u = ReadBytes(Tag(4, 0, Frame("TCON", Text("200"))));
  EXPECT_EQ(u.Genre(), "");
}

TEST(Id3Duplicate, FillsOnlyWhatIsEmpty) {
  Id3v2Tag v2;
  v2.frames.push_back(Id3NewTextFrame("TIT2", {"A"}));
  Id3v1 v1;
  Id3Duplicate(v2, v1);
  EXPECT_EQ(v1.title, "A");
  EXPECT_EQ(v1.artist, "");
  EXPECT_EQ(v1.genre, 255);
  EXPECT_EQ(v1.year, "");
  EXPECT_EQ(v1.track, 0);
  EXPECT_EQ(Ids(v2), V{"TIT2"});
}

TEST(Id3v2Tag, TooLargeToExpressIsRefused) {
  Id3v2Tag t;
  Id3Frame apic;
  apic.id = "APIC";
  apic.kind = kKindPicture;
  apic.data.assign(kId3MaxSize, 0);
  t.frames.push_back(std::move(apic));
  auto r = t.Render();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrId3TooLarge()));
}

TEST(Id3ReadTag, EveryPrefixReadsOrFailsCleanly) {
  Bytes body =
      Cat({Frame("TIT2", Text("title")), Frame("TXXX", Cat({Text("d"), Bytes{0}, Str("v")})),
           Frame("COMM", Cat({Bytes{1}, Str("eng"), Bytes{0xFF, 0xFE, 0, 0, 0xFF, 0xFE, 'c', 0}})),
           Frame("CHAP", Cat({Str("c1"), Bytes{0}, Bytes(16, 1), Frame("TIT2", Text("ch"))})),
           Frame("APIC", Cat({Bytes{0}, Str("image/png"), Bytes{0, 3, 0}, Str("png")}))});
  Bytes file = Tag(4, 0, body);
  for (size_t n = 0; n <= file.size(); ++n) {
    Bytes prefix(file.begin(), file.begin() + n);
    auto f = io::MemoryFile(prefix);
    auto t = Id3ReadTag(*f, 0, int64_t(n));
    ASSERT_TRUE(t) << n;  // a tag cut short reads fewer frames
    (void)t->Properties();
    (void)t->Render();
  }
}

}  // namespace
}  // namespace sumbra::tags
