#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/base/bytes.h"
#include "core/base/bytes_text.h"
#include "core/tags/apefile.h"
#include "core/tags/fixture_testutil.h"
#include "core/tags/id3_strings.h"
#include "core/tags/id3_testutil.h"

namespace sumbra::tags {
namespace {

using namespace testing;
using V = std::vector<std::string>;
namespace fs = std::filesystem;

// The APEv2 items as mutagen reads them: "key=value" lines, values joined by
// "/", binary items by their length.
std::string MutagenApe(const std::string& path) {
  return Py(
      "import sys\n"
      "from mutagen.apev2 import APEv2, BINARY\n"
      "t = APEv2(sys.argv[1])\n"
      "for k in sorted(t.keys(), key=str.upper):\n"
      "    v = t[k]\n"
      "    print(k + '=' + (('<%d bytes>' % len(v.value)) if v.kind == BINARY else '/'.join(v)))\n",
      path);
}

Bytes V1(std::string_view title, uint8_t genre = 255) {
  Bytes b = Str("TAG");
  b.resize(128, 0);
  std::copy(title.begin(), title.end(), b.begin() + 3);
  b[127] = genre;
  return b;
}

TEST(ApeWrite, NewTagReadBackByMutagenAndVerifiedByWavPack) {
  testutil::TempDir dir;
  std::string p = CopyInto(dir, ApeFixture("s16.wv"), "s16.wv");
  const Bytes audio = testutil::ReadBytes(p);
  ASSERT_TRUE(WriteTags(p,
                        {{"TITLE", {"Été"}},
                         {"ARTIST", {"A", "B"}},
                         {"TRACKNUMBER", {"3/12"}},
                         {"DATE", {"2004"}},
                         {"MUSICBRAINZ_TRACKID", {"abc"}}},
                        false));
  EXPECT_EQ(MutagenApe(p),
            "ARTIST=A/B\nMUSICBRAINZ_TRACKID=abc\nTITLE=Été\nTRACK=3/12\nYEAR=2004\n");
  Bytes after = testutil::ReadBytes(p);
  EXPECT_TRUE(std::equal(audio.begin(), audio.end(), after.begin()));  // only the tail grew
  EXPECT_EQ(AsText(after).substr(after.size() - 32, 8), "APETAGEX");   // no ID3v1 created
  auto v = testutil::RunCommand("wvunpack -q -v " + testutil::ShellQuote(p) + " 2>&1");
  EXPECT_EQ(v.exit_code, 0) << v.out;
  auto tags = ReadTags(p);
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags->at("TRACKNUMBER"), V{"3/12"});
  EXPECT_EQ(tags->at("ARTIST"), (V{"A", "B"}));
  EXPECT_EQ(Ms(ReadProperties(p)->Length), 500);
}

TEST(ApeWrite, SecondIdenticalWriteLeavesTheFileUntouched) {
  testutil::TempDir dir;
  for (const char* name : {"tagged.ape", "tagged.mpc", "tagged.wv"}) {
    std::string p = CopyInto(dir, ApeFixture(name), name);
    ASSERT_TRUE(WriteTags(p, {{"TITLE", {"Nouveau"}}}, false)) << name;
    const Bytes once = testutil::ReadBytes(p);
    // Back-date the file so that a rewrite would show.
    const timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, 0), 0);
    const int64_t before = MTime(p);
    ASSERT_TRUE(WriteTags(p, {{"TITLE", {"Nouveau"}}}, false)) << name;
    EXPECT_EQ(MTime(p), before) << name;
    EXPECT_EQ(testutil::ReadBytes(p), once) << name;
    EXPECT_FALSE(fs::exists(p + ".tmp"));
  }
}

TEST(ApeWrite, ID3v1CompanionFollowsAndDisappearsWhenEmpty) {
  testutil::TempDir dir;
  std::string p = CopyInto(dir, ApeFixture("tagged.ape"), "t.ape");
  ASSERT_TRUE(WriteTags(p, {{"TITLE", {"Titre neuf"}}, {"GENRE", {"Jazz+Funk"}}}, false));
  Bytes b = testutil::ReadBytes(p);
  ASSERT_GE(b.size(), 128u);
  Bytes tail(b.end() - 128, b.end());
  EXPECT_EQ(AsText(tail).substr(0, 13), "TAGTitre neuf");
  EXPECT_EQ(tail[127], 29);
  EXPECT_EQ(tail[126], 0);  // track 5 of the old tag: the map has no track number
  EXPECT_EQ(MutagenApe(p),
            "Artist=A/B\nCover Art (Front)=<42 bytes>\nGENRE=Jazz+Funk\n"
            "TITLE=Titre neuf\nYear=2004\n");
  // Replace mode with nothing left: both tags go, the cover keeps the APE tag.
  ASSERT_TRUE(WriteTags(p, {}, true));
  b = testutil::ReadBytes(p);
  EXPECT_NE(AsText(b).substr(b.size() - 128, 3), "TAG");
  EXPECT_EQ(MutagenApe(p), "Cover Art (Front)=<42 bytes>\n");
  ASSERT_TRUE(WriteImage(p, {}));
  EXPECT_EQ(testutil::ReadBytes(p), testutil::ReadBytes(ApeFixture("c2000.ape")));
}

TEST(ApeWrite, PictureIntoAFileWithOnlyAnID3v1Tag) {
  testutil::TempDir dir;
  std::string p = dir / "v1.wv";
  testutil::WriteBytes(p, Cat({testutil::ReadBytes(ApeFixture("s16.wv")), V1("Only v1", 17)}));
  Bytes png = Cat({Bytes{0x89}, Str("PNG\r\n\x1a\n"), Bytes(8, 1)});
  ASSERT_TRUE(WriteImage(p, png));
  auto l = Load(p);
  ASSERT_TRUE(l);
  EXPECT_EQ(*l->info.tags, (TagMap{{"TITLE", {"Only v1"}}, {"GENRE", {"Rock"}}}));
  ASSERT_EQ(l->info.pictures.size(), 1u);
  EXPECT_EQ(l->info.pictures[0].Data, png);
  EXPECT_EQ(l->info.pictures[0].MIME, "image/png");
  Bytes b = testutil::ReadBytes(p);
  EXPECT_EQ(AsText(b).substr(b.size() - 128, 10), "TAGOnly v1");  // the companion stays
  auto img = ReadImage(p);
  ASSERT_TRUE(img);
  EXPECT_EQ(*img, png);
}

TEST(ApeWrite, LeadingID3v2StaysAndMissingHeaderKeepsItsBytes) {
  testutil::TempDir dir;
  // A Musepack file behind an ID3v2 tag.
  Bytes id3 = Tag(4, 0, Frame("TIT2", Text("id3")));
  std::string p = dir / "id3.mpc";
  testutil::WriteBytes(p, Cat({id3, testutil::ReadBytes(ApeFixture("tagged.mpc"))}));
  ASSERT_TRUE(WriteTags(p, {{"ALBUM", {"Disque"}}}, false));
  Bytes b = testutil::ReadBytes(p);
  EXPECT_TRUE(std::equal(id3.begin(), id3.end(), b.begin()));
  auto t = ReadTags(p);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->at("ALBUM"), V{"Disque"});
  EXPECT_EQ(t->at("TITLE"), V{"Été"});
  EXPECT_EQ(ReadProperties(p)->SampleRate, 44100u);

  // A footer that announces a header that is not there: the cut comes 32
  // bytes after the computed start, so those bytes stay.
  Bytes audio = testutil::ReadBytes(ApeFixture("s16.wv"));
  Bytes tag = Formats().hooks.apeRenderHook({{"TITLE", {"T"}}}, {});
  Bytes noHeader(tag.begin() + 32, tag.end());
  std::string q = dir / "nohdr.wv";
  testutil::WriteBytes(q, Cat({audio, noHeader}));
  ASSERT_TRUE(WriteTags(q, {{"TITLE", {"U"}}}, true));
  Bytes after = testutil::ReadBytes(q);
  ASSERT_GT(after.size(), audio.size());
  EXPECT_TRUE(std::equal(audio.begin(), audio.end(), after.begin()));
  EXPECT_EQ(AsText(after).substr(audio.size(), 8), "APETAGEX");
  EXPECT_EQ(*ReadTags(q), (TagMap{{"TITLE", {"U"}}}));
}

// A footer whose size reaches before the start of the file, or that is too
// small to hold an item, counts as a tag without items: a write replaces just
// its 32 bytes, and the audio before it stays.
TEST(ApeWrite, FooterClaimingTooMuchIsReplacedAlone) {
  testutil::TempDir dir;
  const Bytes audio = testutil::ReadBytes(ApeFixture("s16.wv"));
  const Bytes tag = Formats().hooks.apeRenderHook({{"TITLE", {"T"}}}, {});
  for (uint32_t claimed : {uint32_t(audio.size() + 1000), 16u}) {
    Bytes footer(tag.end() - 32, tag.end());
    StoreU32le(footer.data() + 12, claimed);
    std::string p = dir / "damaged.wv";
    testutil::WriteBytes(p, Cat({audio, footer, V1("Kept")}));
    auto before = Load(p);
    ASSERT_TRUE(before) << claimed;
    EXPECT_EQ(*before->info.tags, (TagMap{{"TITLE", {"Kept"}}})) << claimed;  // no item: ID3v1
    EXPECT_EQ(Ms(before->info.props.Length), 500) << claimed;
    // A tag said to start before the file leaves no stream to measure: no
    // bit rate rather than a wrapped negative one.
    if (claimed > audio.size()) {
      EXPECT_EQ(before->info.props.BitRate, 0u);
    }
    ASSERT_TRUE(WriteTags(p, {{"TITLE", {"Neuf"}}}, true)) << claimed;
    Bytes after = testutil::ReadBytes(p);
    ASSERT_GT(after.size(), audio.size() + 128) << claimed;
    EXPECT_TRUE(std::equal(audio.begin(), audio.end(), after.begin())) << claimed;
    EXPECT_EQ(AsText(after).substr(audio.size(), 8), "APETAGEX") << claimed;
    EXPECT_EQ(AsText(after).substr(after.size() - 128, 7), "TAGNeuf") << claimed;
    EXPECT_EQ(*ReadTags(p), (TagMap{{"TITLE", {"Neuf"}}})) << claimed;
    EXPECT_EQ(MutagenApe(p), "TITLE=Neuf\n") << claimed;
  }
}

TEST(ApeWrite, FailureLeavesTheFileAndNoTemporary) {
  testutil::TempDir dir;
  std::string p = CopyInto(dir, ApeFixture("tagged.wv"), "x.wv");
  ::chmod(p.c_str(), 0640);
  const Bytes before = testutil::ReadBytes(p);
  // The temporary name is taken by a folder that cannot be removed.
  fs::create_directories(p + ".tmp/keep");
  EXPECT_FALSE(WriteTags(p, {{"TITLE", {"X"}}}, false));
  EXPECT_EQ(testutil::ReadBytes(p), before);
  fs::remove_all(p + ".tmp");
  ASSERT_TRUE(WriteTags(p, {{"TITLE", {"X"}}}, false));
  EXPECT_FALSE(fs::exists(p + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// MPEG files reach APE tags through the hooks.
TEST(ApeHooks, MpegFileWithAnApeTag) {
  testutil::TempDir dir;
  Bytes tag = Formats().hooks.apeRenderHook({{"TITLE", {"Ape title"}}, {"ARTIST", {"A"}}}, {});
  std::string p = dir / "ape.mp3";
  testutil::WriteBytes(p, Cat({testutil::ReadBytes(Fx("tags_mpeg", "cbr128.mp3")), tag}));
  auto l = Load(p);
  ASSERT_TRUE(l);
  EXPECT_EQ(*l->info.tags, (TagMap{{"TITLE", {"Ape title"}}, {"ARTIST", {"A"}}}));
  EXPECT_GT(l->info.props.BitRate, 0u);
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3};
  ASSERT_TRUE(WriteImage(p, jpeg));
  // The cover goes into a new ID3v2 tag that carries the APE tag's tags,
  // and into the APE tag rendered anew.
  EXPECT_EQ(MutagenApe(p), "ARTIST=A\nCOVER ART (FRONT)=<8 bytes>\nTITLE=Ape title\n");
  EXPECT_EQ(Py("import sys, mutagen.id3\nt = mutagen.id3.ID3(sys.argv[1])\n"
               "print(t['TIT2'].text[0], len(t.getall('APIC')))",
               p),
            "Ape title 1\n");
  auto img = ReadImage(p);
  ASSERT_TRUE(img);
  EXPECT_EQ(*img, jpeg);
}

}  // namespace
}  // namespace sumbra::tags
