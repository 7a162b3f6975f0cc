/*
 * Tests DSF loading, detection and rewriting. Synthetic files come from Dsf(), which builds a head
 * field by field so that single values can be made wrong; fixture files supply real tags. LoadDsf
 * shows the raw structure, while LoadBytes and Load show what callers receive. The write tests
 * compare the bytes on disk before and after, and one also has Python's mutagen and ffprobe read
 * the result.
 */
#include "core/tags/id3_dsf.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/bytes.h"
#include "core/tags/fixture_testutil.h"
#include "core/tags/id3_testutil.h"

namespace sumbra::tags {
namespace {

using namespace testing;
using V = std::vector<std::string>;
namespace fs = std::filesystem;

// A DSF head and `audio` bytes of data chunk; declared size and metadata
// offset as given (the declared size defaults to the real one).
Bytes Dsf(uint64_t samples, uint32_t rate = 2822400, uint32_t channels = 2, size_t audio = 100,
          int64_t declared = -1, uint64_t metaOff = 0) {
  // The fixed part is 28 + 52 + 12 = 92 bytes, so the default 100 bytes of audio give a file of
  // 192.
  Bytes b = Str("DSD ");
  PutLe(b, 28, 8);
  PutLe(b, 0, 8);  // patched below
  PutLe(b, metaOff, 8);
  PutStr(b, "fmt ");
  PutLe(b, 52, 8);
  PutLe(b, 1, 4);
  PutLe(b, 0, 4);
  PutLe(b, 2, 4);
  PutLe(b, channels, 4);
  PutLe(b, rate, 4);
  PutLe(b, 1, 4);
  PutLe(b, samples, 8);
  PutLe(b, 4096, 4);
  PutLe(b, 0, 4);
  PutStr(b, "data");
  PutLe(b, 12 + audio, 8);
  b.resize(b.size() + audio, 0x69);
  // The total is known only now. A negative declared stands for the real length; another value is
  // written as given, even if false.
  StoreU64le(b.data() + 12, declared < 0 ? b.size() : uint64_t(declared));
  return b;
}

Result<Id3Dsf> LoadDsf(const Bytes& b) {
  auto f = io::MemoryFile(b);
  return Id3LoadDsf(*f, int64_t(b.size()));
}

TEST(Dsf, PropertiesFromTheFormatChunk) {
  // 169344000 samples at 2822400 a second last 60 seconds, and 2822400 * 1 * 2 / 1000 = 5644.8
  // rounds up to 5645.
  auto l = LoadBytes(Dsf(169344000), "x.dsf");
  ASSERT_TRUE(l);
  EXPECT_EQ(Ms(l->info.props.Length), 60000);
  EXPECT_EQ(l->info.props.BitRate, 5645u);
  EXPECT_EQ(l->info.props.SampleRate, 2822400u);
  EXPECT_EQ(l->info.props.Channels, 2u);
  EXPECT_TRUE(l->info.tags->empty());
  EXPECT_TRUE(l->info.pictures.empty());
  // A zero rate must give a zero length rather than a division by zero.
  auto zero = LoadBytes(Dsf(1000, 0), "x.dsf");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->info.props.Length.count(), 0);
}

// Each case aims at one check of Id3LoadDsf: 39 bytes is one short of the minimum, 100000 exceeds
// the 192 bytes present, and offset 200 exceeds the declared 150 although that size fits the file.
TEST(Dsf, StructuralFaultsAreNotDsf) {
  Bytes good = Dsf(1000);
  struct Case {
    const char* name;
    Bytes file;
  } cases[] = {
      {"short head", Bytes(good.begin(), good.begin() + 39)},
      {"DSD chunk size",
       [&] {
         Bytes b = good;
         b[4] = 27;
         return b;
       }()},
      {"declared size beyond the file", Dsf(1000, 2822400, 2, 100, 100000)},
      {"metadata offset beyond the declared size", Dsf(1000, 2822400, 2, 100, 150, 200)},
      {"fmt name",
       [&] {
         Bytes b = good;
         b[28] = 'F';
         return b;
       }()},
      {"fmt size",
       [&] {
         Bytes b = good;
         b[32] = 51;
         return b;
       }()},
  };
  for (const auto& c : cases) {
    auto d = LoadDsf(c.file);
    ASSERT_FALSE(d) << c.name;
    EXPECT_TRUE(Is(d.error(), ErrUnrecognized())) << c.name;
  }
  // The head alone is enough to read; fields past the bytes read count as 0.
  auto head = LoadDsf(Bytes(good.begin(), good.begin() + 58));
  ASSERT_FALSE(head);  // the declared size is beyond this file
  // With the size lowered to 58 the load passes. Channels lie at 52 to 55 and are whole; the rate
  // at 56 to 59 is cut and so counts as 0.
  Bytes cut(good.begin(), good.begin() + 58);
  StoreU64le(cut.data() + 12, 58);
  auto partial = LoadDsf(cut);
  ASSERT_TRUE(partial);
  Properties p = partial->Props();
  EXPECT_EQ(p.Channels, 2u);
  EXPECT_EQ(p.SampleRate, 0u);
}

TEST(Dsf, Sniffer) {
  Bytes b = Dsf(1000);
  for (const char* name : {"x.dff", "x", "x.dsf"}) {
    auto l = LoadBytes(b, name);
    ASSERT_TRUE(l) << name;
    EXPECT_EQ(l->format->name, "DSF") << name;
  }
  // The sniffer declines these names though the bytes are DSF, leaving them to the owners of those
  // extensions.
  for (const char* name : {"x.mp3", "x.wav", "x.aif"}) {
    auto f = io::MemoryFile(b, name);
    EXPECT_FALSE(Id3DsfSniff(*f, b)) << name;
  }
}

TEST(Dsf, TaggedByMutagen) {
  auto l = Load(Fx("tags_ape", "tagged.dsf"));
  ASSERT_TRUE(l);
  EXPECT_EQ(*l->info.tags, (TagMap{{"TITLE", {"Été"}}, {"ARTIST", {"A", "B"}}}));
  ASSERT_EQ(l->info.pictures.size(), 1u);
  EXPECT_EQ(l->info.pictures[0].Description, "front");
  EXPECT_EQ(Ms(l->info.props.Length), 50);
  EXPECT_EQ(l->info.props.Channels, 2u);
}

TEST(DsfWrite, NewTagAtTheDeclaredEnd) {
  testutil::TempDir dir;
  std::string p = CopyInto(dir, Fx("tags_ape", "bare.dsf"), "bare.dsf");
  const Bytes before = testutil::ReadBytes(p);
  ASSERT_TRUE(WriteTags(p, {{"TITLE", {"Titre"}}, {"ARTIST", {"A", "B"}}}, false));
  Bytes after = testutil::ReadBytes(p);
  auto d = LoadDsf(after);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->metaOff, before.size());
  EXPECT_EQ(d->fileSize, after.size());
  // Only the 28-byte first chunk may differ, since its size and pointer are patched; the fmt chunk
  // and the audio must be copied through exactly.
  EXPECT_TRUE(std::equal(before.begin() + 28, before.end(), after.begin() + 28));
  // A new tag: frames and 1024 bytes of padding.
  EXPECT_EQ(after[before.size() + 3], 4);
  EXPECT_EQ(after.back(), 0);
  EXPECT_EQ(Py("import sys\nfrom mutagen.dsf import DSF\nf = DSF(sys.argv[1])\n"
               "print(f.tags['TIT2'].text[0], '/'.join(f.tags['TPE1'].text), f.info.channels)",
               p),
            "Titre A/B 2\n");
  EXPECT_EQ(testutil::RunCommand("ffprobe -v error -show_entries format_tags=title -of csv=p=0 " +
                                 testutil::ShellQuote(p))
                .out,
            "Titre\n");
  // Emptied again: cut back to the audio, no metadata offset.
  ASSERT_TRUE(WriteTags(p, {}, true));
  Bytes emptied = testutil::ReadBytes(p);
  EXPECT_EQ(emptied.size(), before.size());
  // Equality of all bytes also shows that the size at offset 12 went back and the pointer at
  // offset 20 became 0 again.
  EXPECT_EQ(emptied, before);
}

TEST(DsfWrite, TrailingBytesAndPictures) {
  testutil::TempDir dir;
  const Bytes tagged = testutil::ReadBytes(Fx("tags_ape", "tagged.dsf"));
  auto orig = LoadDsf(tagged);
  ASSERT_TRUE(orig);
  std::string p = dir / "extra.dsf";
  Bytes extra(100, 0xEE);
  testutil::WriteBytes(p, Cat({tagged, extra}));
  ASSERT_TRUE(WriteImage(p, Bytes{0xFF, 0xD8, 0xFF, 1}));
  Bytes after = testutil::ReadBytes(p);
  auto d = LoadDsf(after);
  ASSERT_TRUE(d);
  // The replacement tag starts where the old one did, and the declared size leaves out the 100
  // trailing bytes.
  EXPECT_EQ(d->metaOff, orig->metaOff);
  EXPECT_EQ(d->fileSize + 100, after.size());
  EXPECT_TRUE(std::equal(extra.begin(), extra.end(), after.end() - 100));
  auto l = Load(p);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->info.tags->at("TITLE"), V{"Été"});  // other frames untouched
  ASSERT_EQ(l->info.pictures.size(), 1u);
  EXPECT_EQ(l->info.pictures[0].MIME, "image/jpeg");
  // A tag that ends up empty cuts the file at the old metadata offset,
  // trailing bytes included.
  ASSERT_TRUE(WriteImage(p, {}));
  // The picture edit alone leaves the text frames in place; only this second edit takes out the
  // last frame, which selects the branch that cuts the file.
  ASSERT_TRUE(WriteTags(p, {}, true));
  Bytes cut = testutil::ReadBytes(p);
  EXPECT_EQ(int64_t(cut.size()), int64_t(orig->metaOff));
  auto c = LoadDsf(cut);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->metaOff, 0u);
}

TEST(DsfWrite, SmallDeclaredSizeOrMetadataOffsetIsRefused) {
  testutil::TempDir dir;
  Bytes small = Dsf(1000, 2822400, 2, 0);
  small.resize(92);
  // The file is exactly 92 bytes. Declaring 91 passes the loader, which only asks that the size
  // not exceed the file, but falls one short of the writer's minimum.
  StoreU64le(small.data() + 12, 91);
  // The metadata offset points into the format chunk.
  Bytes early = Dsf(1000, 2822400, 2, 100, -1, 80);
  struct Case {
    const char* name;
    Bytes file;
  } cases[] = {{"declared size 91", small}, {"metadata offset 80", early}};
  for (const auto& c : cases) {
    std::string p = dir / "small.dsf";
    testutil::WriteBytes(p, c.file);
    ASSERT_TRUE(Load(p)) << c.name;  // readable
    auto st = WriteTags(p, {{"TITLE", {"x"}}}, false);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(Is(st.error(), ErrUnrecognized())) << c.name;
    EXPECT_EQ(testutil::ReadBytes(p), c.file) << c.name;
  }
}

// The DSD chunk gives the size of the whole file: a cut file is not a DSF.
TEST(Dsf, TruncatedPrefixes) {
  Bytes b = testutil::ReadBytes(Fx("tags_ape", "tagged.dsf"));
  // No stage with properties but no tag is listed, because a cut file fails the size check before
  // its tag is looked for.
  const PrefixCase c{"tagged.dsf", 0, {"refused", "props+tags"}};
  EXPECT_EQ(PrefixStages(b, "x.dsf", c, 61), c.stages);
}

TEST(Dsf, SharedRealWorldFiles) {
  std::string dir = testutil::SharedFixtures();
  if (dir.empty()) GTEST_SKIP() << testutil::RealWorldAbsent();
  auto l = Load(dir + "/taglib/empty10ms.dsf");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->format->name, "DSF");
  EXPECT_EQ(Ms(l->info.props.Length), 10);
  EXPECT_GT(l->info.props.SampleRate, 0u);
}

}  // namespace
}  // namespace sumbra::tags
