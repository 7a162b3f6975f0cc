#include "core/tags/xiph.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/base/encoding.h"
#include "core/tags/xiph_testutil.h"

namespace sumbra::tags {
namespace {

using namespace testing;
using V = std::vector<std::string>;
using namespace std::literals;

std::string B64(const Bytes& b) { return Base64Encode(b); }

TEST(ParseXiph, ShortBlocksAndImpossibleCounts) {
  // Fewer than 8 bytes: the vendor bytes present, no field.
  auto c = ParseXiph(Bytes{5, 0, 0, 0, 'a', 'b'});
  EXPECT_EQ(c.vendor, "ab");
  EXPECT_TRUE(c.fields.empty());
  EXPECT_EQ(ParseXiph(Bytes{1, 0}).vendor, "");
  // A count larger than the block could hold: the vendor alone.
  Bytes b = XiphBlock("v", {"TITLE=x"});
  StoreU32le(b.data() + 5, uint32_t((b.size() - 8) / 4 + 1));
  c = ParseXiph(b);
  EXPECT_EQ(c.vendor, "v");
  EXPECT_TRUE(c.fields.empty());
}

TEST(ParseXiph, FieldsAndTheirNames) {
  auto c = ParseXiph(XiphBlock("vendor", {
                                             "title=Abc",
                                             "TITLE=Def",
                                             "=x",
                                             "novalue",
                                             "A~B=x",  // 0x7E is outside the name range
                                             "GENRE=",
                                             "a}b=x",
                                             "Comment=x=y",
                                             std::string("NUL=be\0fore", 11),
                                             "BAD=\xC3\x28",
                                             std::string("na\0me=cut", 9),
                                         }));
  EXPECT_EQ(c.vendor, "vendor");
  TagMap want = {{"TITLE", {"Abc", "Def"}},
                 {"A}B", {"x"}},
                 {"COMMENT", {"x=y"}},
                 {"NUL", {"be"}},
                 {"NA", {"cut"}}};
  EXPECT_EQ(c.fields, want);
}

TEST(ParseXiph, StopsAtAFieldThatRunsPastTheBlock) {
  Bytes b = XiphBlock("", {"A=1", "B=2"});
  Bytes cut(b.begin(), b.end() - 1);
  EXPECT_EQ(ParseXiph(cut).fields, (TagMap{{"A", {"1"}}}));
  // A length word that would wrap a 32-bit offset is past the end too.
  Bytes huge = Cat({XiphBlock("", {"A=1"}), U32le(0xFFFFFFFF), Str("B=2")});
  StoreU32le(huge.data() + 4, 2);
  EXPECT_EQ(ParseXiph(huge).fields, (TagMap{{"A", {"1"}}}));
}

TEST(ParseXiph, PictureFields) {
  Bytes pic = RenderFLACPicture(3, "image/png", "front", Str("PNGDATA"));
  Bytes typ300 = pic;
  StoreU32be(typ300.data(), 300);
  std::string good = "METADATA_BLOCK_PICTURE=" + B64(pic);
  std::string broken = B64(pic);
  broken.insert(8, "\n");
  auto c = ParseXiph(XiphBlock("", {
                                       "TITLE=t",
                                       good,
                                       "metadata_block_picture=" + broken,  // line break: skipped
                                       "COVERART=" + B64(Str("JPEGDATA")),
                                       "METADATA_BLOCK_PICTURE=" + B64(Str("not a picture")),
                                       "METADATA_BLOCK_PICTURE=" + B64(typ300),
                                       "COVERART=",
                                   }));
  EXPECT_EQ(c.fields, (TagMap{{"TITLE", {"t"}}}));
  ASSERT_EQ(c.pictures.size(), 3u);
  EXPECT_EQ(c.pictures[0], (Picture{3, "image/png", "front", Str("PNGDATA")}));
  EXPECT_EQ(c.pictures[1], (Picture{0, "image/", "", Str("JPEGDATA")}));
  EXPECT_EQ(c.pictures[2].Type, 255);
  ASSERT_EQ(c.rawPics.size(), 3u);
  EXPECT_EQ(c.rawPics[0], good);
  EXPECT_EQ(c.rawPics[1], "COVERART=" + B64(Str("JPEGDATA")));
}

TEST(TlBase64, StrictDecoding) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: empty result
  } cases[] = {
      {"QUJD", "ABC"},       {"QUI=", "AB"},        {"QQ==", "A"},
      {"QQ=x", "A"},  // the fourth character after "=" is not examined
      {"QUJDRA==", "ABCD"},  {"QQ", nullptr},       {"QUJ", nullptr},
      {"QQ==QUJD", nullptr}, {"QUI=QUJD", nullptr}, {"Q===", nullptr},
      {"QU JD", nullptr},    {"QUJD\n", nullptr},   {"QU*D", nullptr},
      {"", nullptr},         {"=QUJ", nullptr},
  };
  for (const auto& c : cases) {
    auto got = TlBase64(c.in);
    EXPECT_EQ(std::string(got.begin(), got.end()), c.out ? c.out : "") << c.in;
  }
}

TEST(RenderXiph, FieldOrderNamesAndFraming) {
  TagMap tags = {
      {"TITLE", {"t"}}, {"ALBUM", {"a", "", "b"}}, {"ARTIST", {"r"}},   {"BAD=KEY", {"x"}},
      {"", {"x"}},      {"COVERART", {"x"}},       {"EMPTY", {"", ""}}, {"LOW", {"é"}}};
  Bytes b = RenderXiph("", tags, {}, false, nullptr);
  Bytes want = XiphBlock("", {"ALBUM=a", "ALBUM=b", "ARTIST=r", "LOW=é", "TITLE=t"});
  EXPECT_EQ(b, want);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), Bytes(4, 0));
  Bytes framed = RenderXiph("", tags, {}, true, nullptr);
  ASSERT_EQ(framed.size(), b.size() + 1);
  EXPECT_EQ(framed.back(), 0x01);
}

TEST(RenderXiph, PicturesOrCarriedFields) {
  std::vector<Picture> pics = {{3, "image/jpeg", "d", Str("JJ")}, {4, "image/png", "", Str("PP")}};
  Bytes b = RenderXiph("v", {{"A", {"1"}}}, pics, false, nullptr);
  auto c = ParseXiph(b);
  EXPECT_EQ(c.vendor, "v");
  EXPECT_EQ(c.fields, (TagMap{{"A", {"1"}}}));
  EXPECT_EQ(c.pictures, pics);
  // Carried fields go out byte for byte, and the pictures are not used.
  std::vector<std::string> carried = {"coverart=" + B64(Str("X"))};
  EXPECT_EQ(RenderXiph("v", {{"A", {"1"}}}, pics, false, &carried),
            XiphBlock("v", {"A=1", carried[0]}));
  std::vector<std::string> none;
  EXPECT_EQ(RenderXiph("v", {}, pics, false, &none), XiphBlock("v", {}));
}

TEST(FLACPicture, ParseLimits) {
  Bytes full = RenderFLACPicture(3, "image/png", "desc", Str("DATA"));
  EXPECT_EQ(full.size(), 32u + 9 + 4 + 4);
  auto p = ParseFLACPicture(full);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (Picture{3, "image/png", "desc", Str("DATA")}));
  // Every shorter prefix is no picture; bytes after the data are ignored.
  for (size_t n = 0; n < full.size(); ++n) {
    EXPECT_FALSE(ParseFLACPicture(std::span(full).first(n))) << n;
  }
  Bytes longer = Cat({full, Str("extra")});
  EXPECT_TRUE(ParseFLACPicture(longer));
  // A length that would wrap 32-bit arithmetic is refused.
  Bytes wrap = full;
  StoreU32be(wrap.data() + 4, 0xFFFFFFF0u);
  EXPECT_FALSE(ParseFLACPicture(wrap));
}

TEST(Id3v2Size, HeaderForms) {
  struct Case {
    Bytes head;
    int64_t size;
  } cases[] = {
      {Str("ID3\x04\x00\x00\x00\x00\x01\x00"sv), 10 + 128},
      {Str("ID3\x04\x00\x10\x00\x00\x00\x05"sv), 10 + 5 + 10},  // footer
      {Str("ID3\x04\x00\x00\x00\x00\x80\x00"sv), 10},           // a size byte of 0x80
      {Str("ID3\x04\x00"sv), 10},                               // cut short
      {Str("ID"), 0},
      {Str("XYZ\x04\x00\x00\x00\x00\x01\x00"sv), 0},
  };
  for (const auto& c : cases) {
    auto f = io::MemoryFile(c.head);
    EXPECT_EQ(Id3v2Size(Id3Src(*f, int64_t(c.head.size()))), c.size);
  }
}

TEST(TlFind, FindsAcrossWindowBoundaries) {
  // The windows' edges: 4 KiB, then 16 times larger each up to 1 MiB.
  std::vector<int64_t> ats = {0, 1300000};
  for (int64_t edge = 0, window = 4096; edge < 1300000;
       window = std::min(window * 16, int64_t(1) << 20)) {
    edge += window;
    for (int64_t d : {-3, -2, -1, 0, 1}) ats.push_back(edge + d);
  }
  for (int64_t at : ats) {
    if (at + 4 > 1300010) continue;
    Bytes b(1300010, 'x');
    std::copy_n("fLaC", 4, b.begin() + at);
    auto f = io::MemoryFile(b);
    Id3Src src(*f, int64_t(b.size()));
    EXPECT_EQ(TlFind(src, "fLaC", 0), at) << at;
    EXPECT_EQ(TlFind(src, "fLaC", at + 1), -1) << at;
  }
}

// A native FLAC stream of hand-made blocks.
Bytes TinyFlac() {
  return Cat({Str("fLaC"), Block(0, StreamInfo(44100, 2, 441000)),
              Block(4, XiphBlock("v", {"TITLE=t"}), true), Bytes(100, 0xFF)});
}

TEST(XiphOpen, ExtensionKindsThenContent) {
  EXPECT_EQ(XiphKindsByExt("a/x.OGA"), (std::vector{XiphKind::kOggFlac, XiphKind::kOggVorbis}));
  EXPECT_EQ(XiphKindsByExt("x.flac"), std::vector{XiphKind::kFlac});
  EXPECT_TRUE(XiphKindsByExt("x.mp3").empty());
  EXPECT_TRUE(XiphKindsByExt("x.ogg/y").empty());

  struct Case {
    const char* fixture;
    const char* name;
    XiphKind kind;
  } cases[] = {
      {"vorbis.ogg", "x.oga", XiphKind::kOggVorbis},  // tried as Ogg FLAC first
      {"opus.opus", "x.flac", XiphKind::kOggOpus},    // no FLAC result, then its content
      {"flac.oga", "x.ogg", XiphKind::kOggFlac},     {"speex.spx", "noext", XiphKind::kOggSpeex},
      {"pic.flac", "x.opus", XiphKind::kFlac},
  };
  for (const auto& c : cases) {
    auto f = io::MemoryFile(testutil::ReadBytes(Fx(c.fixture)), c.name);
    auto size = f->Size();
    ASSERT_TRUE(size);
    auto r = XiphOpen(Id3Src(*f, *size), c.name);
    ASSERT_TRUE(r) << c.fixture << ": " << r.error().Text();
    EXPECT_EQ(r->second, c.kind) << c.fixture;
  }
}

TEST(XiphOpen, FlacFarAfterAnId3TagNeedsItsExtension) {
  // "fLaC" 1021 bytes after the end of the ID3v2 tag: outside the window the
  // content test looks at.
  Bytes tag = Str("ID3\x04\x00\x00\x00\x00\x00\x0A"sv);
  tag.resize(20, 0);
  Bytes file = Cat({tag, Bytes(1021, 'z'), TinyFlac()});
  for (auto [name, ok] : {std::pair{"a.flac", true}, std::pair{"a.bin", false}}) {
    auto f = io::MemoryFile(file, name);
    auto l = LoadFile(*f, name);
    EXPECT_EQ(bool(l), ok) << name;
    if (l) {
      EXPECT_EQ(l->format->name, "flac/ogg");
      EXPECT_EQ((*l->info.tags)["TITLE"], V{"t"});
    } else {
      EXPECT_TRUE(Is(l.error(), ErrUnrecognized()));
    }
  }
  Bytes near = Cat({tag, Bytes(1020, 'z'), TinyFlac()});
  auto f = io::MemoryFile(near, "a.bin");
  EXPECT_TRUE(LoadFile(*f, "a.bin"));
}

TEST(XiphOpen, NothingReadsGivesUnrecognized) {
  for (const char* name : {"x.flac", "x.ogg", "x.oga", "x.opus", "x.spx"}) {
    auto f = io::MemoryFile(Str("OggS but nothing else of a stream"), name);
    auto l = LoadFile(*f, name);
    ASSERT_FALSE(l) << name;
    EXPECT_TRUE(Is(l.error(), ErrUnrecognized())) << name;
  }
}

TEST(ReplaceFile, FailedBodyLeavesTheTarget) {
  testutil::TempDir dir;
  std::string p = dir / "a.flac";
  testutil::WriteText(p, "old");
  ASSERT_EQ(::chmod(p.c_str(), 0604), 0);
  Status st = ReplaceFile(p, InPlace(p), [](TempWriter& w) -> Status {
    if (Status s = w.Write(Str("half")); !s) return s;
    return Error::Plain("body failed");
  });
  EXPECT_EQ(st.error().Text(), "body failed");
  EXPECT_EQ(testutil::ReadText(p), "old");
  EXPECT_FALSE(testutil::Exists(p + ".tmp"));

  ASSERT_TRUE(ReplaceFile(p, InPlace(p), [](TempWriter& w) { return w.Write(Str("new")); }));
  EXPECT_EQ(testutil::ReadText(p), "new");
  struct stat s;
  ASSERT_EQ(::stat(p.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0604u);
}

}  // namespace
}  // namespace sumbra::tags
