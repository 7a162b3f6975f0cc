/*
 * Checks the native FLAC layer at two levels. Small byte images built from Block, StreamInfo,
 * XiphBlock and RenderFLACPicture go straight through ScanFLAC, FlacProps and FlacPaddingSize, so
 * block rules and arithmetic can be stated exactly. The rewrite tests work on a file in a
 * temporary directory: they write, then read the result back through the library and, in several
 * cases, through the flac and metaflac commands and Mutagen, which must be installed.
 * ScanFlacBytes reports what a rewrite keeps, whereas BlockOrder walks the raw chain and so also
 * sees PADDING and repeated comments.
 */
#include "core/tags/xiph_flac.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "core/base/encoding.h"
#include "core/tags/xiph.h"
#include "core/tags/xiph_testutil.h"

namespace sumbra::tags {
namespace {

using namespace testing;
using V = std::vector<std::string>;
using testutil::ShellQuote;

// The memory file is gone once this returns; the layout stays usable because it holds its blocks
// and comment in vectors of its own.
std::optional<FlacFile> ScanFlacBytes(const Bytes& b) {
  auto f = io::MemoryFile(b);
  return ScanFLAC(Id3Src(*f, int64_t(b.size())));
}

// 441000 samples at 44100 Hz, which is 10 seconds of stereo.
const Bytes kInfo = StreamInfo(44100, 2, 441000);

// The types of the metadata blocks of a native FLAC file, in order.
std::vector<int> BlockOrder(const Bytes& file) {
  std::vector<int> order;
  // Starts right after "fLaC", so the file must have nothing in front of the marker. The walk ends
  // at the block flagged last, or when fewer than four bytes are left for a header.
  for (size_t at = 4; at + 4 <= file.size();) {
    order.push_back(file[at] & 0x7F);
    if (file[at] & 0x80) break;
    // A header is one byte of flag and type plus a 24-bit body length: a 10-byte body moves on by
    // 14.
    at += 4 + LoadU24be(file.data() + at + 1);
  }
  return order;
}

TEST(ScanFLAC, BlockRules) {
  // An empty body is accepted for types 3 and 1 but refused for type 2. In "block past the end",
  // 0x84 is a comment flagged last whose length 0, 1, 0 means 256 bytes, while a single byte
  // follows.
  struct Case {
    const char* what;
    Bytes file;
    bool ok;
  } cases[] = {
      {"minimal", Cat({Str("fLaC"), Block(0, kInfo, true)}), true},
      {"first block not STREAMINFO", Cat({Str("fLaC"), Block(4, XiphBlock("", {}), true)}), false},
      {"empty SEEKTABLE", Cat({Str("fLaC"), Block(0, kInfo), Block(3, {}, true)}), true},
      {"empty PADDING", Cat({Str("fLaC"), Block(0, kInfo), Block(1, {}, true)}), true},
      {"empty APPLICATION", Cat({Str("fLaC"), Block(0, kInfo), Block(2, {}, true)}), false},
      {"block past the end", Cat({Str("fLaC"), Block(0, kInfo), Bytes{0x84, 0, 1, 0, 'x'}}), false},
      {"no last block", Cat({Str("fLaC"), Block(0, kInfo)}), false},
      {"no marker", Cat({Str("fLaX"), Block(0, kInfo, true)}), false},
      {"stray bytes first", Cat({Str("junk"), Str("fLaC"), Block(0, kInfo, true)}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(ScanFlacBytes(c.file).has_value(), c.ok) << c.what;
}

TEST(ScanFLAC, ListsBlocksAsARewriteKeepsThem) {
  // One valid picture beside a broken one, so that the scan has to tell them apart by parsing and
  // not by type.
  Bytes pic = RenderFLACPicture(3, "image/png", "", Str("P"));
  Bytes file = Cat({Str("fLaC"), Block(0, kInfo), Block(1, Bytes(10, 0)),
                    Block(4, XiphBlock("v", {"TITLE=first"})), Block(6, Str("broken picture")),
                    Block(4, XiphBlock("v", {"TITLE=second"})), Block(6, pic),
                    Block(2, Str("APPLdata"), true), Str("AUDIO")});
  auto l = ScanFlacBytes(file);
  ASSERT_TRUE(l);
  std::vector<int> types;
  for (const auto& b : l->blocks) types.push_back(b.typ);
  // Of the eight blocks' worth of input, PADDING, the unparsable picture and the second comment
  // are missing here, while the last APPLICATION block stays.
  EXPECT_EQ(types, (std::vector<int>{0, 4, 6, 2}));
  EXPECT_EQ(l->flacStart, 4);
  // The stream begins at "AUDIO", the five bytes after the last block.
  EXPECT_EQ(l->streamStart, int64_t(file.size() - 5));
  EXPECT_EQ(ParseXiph(l->comment).fields, (TagMap{{"TITLE", {"first"}}}));
  EXPECT_FALSE(l->hasID3v2);
  EXPECT_EQ(l->id3v1, -1);
}

TEST(ScanFLAC, CountedPicturesAreThoseOfAWholeRead) {
  auto block = [](std::string_view description, size_t bytes) {
    return Block(6, RenderFLACPicture(3, "image/png", description, Bytes(bytes, 7)));
  };
  // A picture whose stated length runs past its block is no picture.
  Bytes overlong = RenderFLACPicture(3, "image/png", "", Bytes(10, 7));
  // The picture still states 10 bytes but now holds 9. Block() wraps the shortened body, so the
  // block header itself is consistent and the chain stays readable.
  overlong.resize(overlong.size() - 1);
  // 3000 characters push the fields that follow the description beyond the first 1024 bytes of the
  // body.
  const std::string long_description(3000, 'd');
  struct {
    const char* what;
    std::vector<Bytes> blocks;
    int64_t images;
  } cases[] = {
      {"none", {}, 0},
      {"small", {block("", 10)}, 1},
      {"larger than the head read", {block("front", 40000)}, 1},
      {"fields past the head read", {block(long_description, 100)}, 1},
      {"fields past the head, bytes overlong",
       {Block(6,
              [&] {
                Bytes b = RenderFLACPicture(3, "image/png", long_description, Bytes(10, 7));
                b.pop_back();
                return b;
              }())},
       0},
      {"bytes overlong", {Block(6, overlong)}, 0},
      {"fields cut short", {Block(6, Bytes(6, 0))}, 0},
      {"exactly the head read",
       {Block(6,
              [] {
                // The picture without data gives the size of the fixed fields; filling up with
                // 1024 minus that size makes the body exactly 1024 bytes, the boundary case.
                Bytes b = RenderFLACPicture(3, "image/png", "", {});
                return RenderFLACPicture(3, "image/png", "", Bytes(1024 - b.size(), 7));
              }())},
       1},
      {"several", {block("a", 10), Block(6, overlong), block("b", 5000)}, 2},
  };
  for (const auto& c : cases) {
    Bytes file = Cat({Str("fLaC"), Block(0, kInfo), Block(4, XiphBlock("v", {"TITLE=t"}))});
    for (const Bytes& b : c.blocks) file = Cat({file, b});
    // A PADDING block carries the last-block flag, so the picture blocks before it can be added in
    // any number without touching their headers.
    file = Cat({file, Block(1, Bytes(10, 0), true), Str("AUDIO")});
    // Compares a read that merely counts pictures with one that loads them; both have to agree on
    // the expected number, so a picture dropped by one must be dropped by the other.
    ExpectCountedLikeWhole(file, "x.flac", c.images, c.what);
  }
}

TEST(FlacProps, StreamInfoArithmetic) {
  Properties p = FlacProps(StreamInfo(44100, 2, 441000), 1000000);
  EXPECT_EQ(Ms(p.Length), 10000);
  EXPECT_EQ(p.SampleRate, 44100u);
  EXPECT_EQ(p.Channels, 2u);
  EXPECT_EQ(p.BitRate, 800u);  // 8e6 bits in 10 s
  // A sample count of zero gives no duration, and without one there is no bit rate either; the
  // sample rate and channels are still reported.
  p = FlacProps(StreamInfo(48000, 6, 0), 1000);
  EXPECT_EQ(p.Length.count(), 0);
  EXPECT_EQ(p.BitRate, 0u);
  EXPECT_EQ(p.SampleRate, 48000u);
  EXPECT_EQ(p.Channels, 6u);
  // 17 bytes are too short for the fields, so the result is the default Properties rather than
  // values read from part of them.
  EXPECT_EQ(FlacProps(Bytes(17, 0xFF), 1000), Properties{});
  // 36-bit sample counts.
  p = FlacProps(StreamInfo(96000, 2, (uint64_t(1) << 32) * 3), 0);
  // 3 * 2^32 samples at 96000 Hz are 134217728 ms. The low 32 bits of that count are zero, so
  // losing the upper four bits would show as a length of 0.
  EXPECT_EQ(Ms(p.Length), int64_t(1000.0 * double(uint64_t(3) << 32) / 96000 + 0.5));
}

TEST(FlacPaddingSize, Table) {
  // The free room is oldArea - newBlocks - 4, the 4 being the new PADDING header: 4600 - 1500 - 4
  // = 3096. It is kept from 1 byte up to and including the limit; zero, negative or larger values
  // give 4096. The rows fit a limit of one percent of the file, held between 4096 and 1 MiB.
  struct Case {
    int64_t oldArea, newBlocks, fileSize, padding;
  } cases[] = {
      // 4096 bytes of padding (4100 with its header) and a comment 1000
      // bytes longer: 3096 left, the audio stays.
      {500 + 4100, 1500, 10000000, 3096},
      // 5000 bytes longer: does not fit, 4096 and the audio moves.
      {500 + 4100, 5500, 10000000, 4096},
      // 20000 bytes freed in a 1 MB file: over the 10000 limit.
      {500 + 20004, 500, 1000000, 4096},
      {500 + 10004, 500, 1000000, 10000},
      // A small file's limit is 4096; a huge file's 1 MiB.
      {100 + 4100, 100, 1000, 4096},
      {100 + 5004, 100, 1000, 4096},
      {100 + 1048580, 100, int64_t(1) << 40, 1048576},
      {100 + 1048581, 100, int64_t(1) << 40, 4096},
      // Exactly full: nothing freed.
      {104, 100, 1000, 4096},
      {105, 100, 1000, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FlacPaddingSize(c.oldArea, c.newBlocks, c.fileSize), c.padding)
        << c.oldArea << " " << c.newBlocks << " " << c.fileSize;
  }
}

struct Listing {
  std::vector<std::string> types;  // block types in order, as metaflac names them
  std::string text;
};

Listing MetaflacList(const std::string& path) {
  auto r = Shell("metaflac --list " + ShellQuote(path));
  Listing l;
  l.text = r.out;
  EXPECT_EQ(r.exit_code, 0) << r.out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    // metaflac prints a picture's own type on a line of the same shape as the block type, such as
    // "type: 3 (Cover (front))". Cover and Other are filtered out, so pictures of another type in
    // a listed file would add an entry.
    if (line.rfind("  type: ", 0) == 0 && line.find('(') != std::string::npos &&
        line.find("Cover") == std::string::npos && line.find("Other") == std::string::npos) {
      l.types.push_back(line.substr(line.find('(') + 1, line.find(')') - line.find('(') - 1));
    }
  }
  return l;
}

// Returns -1 when there is no PADDING block. With several, stoll stops at the first line break and
// the first length counts.
int64_t PaddingLength(const std::string& path) {
  auto r = Shell("metaflac --list --block-type=PADDING " + ShellQuote(path) +
                 " | sed -n 's/^  length: //p'");
  return r.out.empty() ? -1 : std::stoll(r.out);
}

TEST(WriteFLAC, ArtistPassesTheReferenceTools) {
  testutil::TempDir dir;
  std::string p = CopyFx(dir, "pic.flac", "a.flac");
  // Taken before the rewrite; the same sum afterwards shows that the decoded audio did not change.
  const std::string audio = DecodedMD5(p);
  // With false the given fields are merged into the existing ones: ARTIST is replaced and TITLE=T
  // stays, as the checks below expect.
  ASSERT_TRUE(WriteTags(p, {{"ARTIST", {"x"}}}, false));
  auto t = Shell("flac -t -s " + ShellQuote(p));
  EXPECT_EQ(t.exit_code, 0) << t.out;
  Listing l = MetaflacList(p);
  EXPECT_EQ(l.types, (V{"STREAMINFO", "SEEKTABLE", "VORBIS_COMMENT", "PICTURE", "PADDING"}));
  EXPECT_NE(l.text.find("comment[0]: ARTIST=x"), std::string::npos) << l.text;
  EXPECT_NE(l.text.find("comment[1]: TITLE=T"), std::string::npos) << l.text;
  EXPECT_NE(l.text.find("vendor string: reference libFLAC"), std::string::npos);
  // flac's 8 KiB of padding is more than a 35 KB file may keep (4096 at
  // most below 400 KB).
  EXPECT_EQ(PaddingLength(p), 4096);
  EXPECT_EQ(DecodedMD5(p), audio);
  EXPECT_EQ(Mutagen("import sys\nfrom mutagen.flac import FLAC\nf=FLAC(sys.argv[1])\n"
                    "print(f['artist'], f['title'], len(f.pictures))",
                    p),
            "['x'] ['T'] 1\n");
  auto tags = ReadTags(p);
  ASSERT_TRUE(tags);
  EXPECT_EQ(*tags, (TagMap{{"ARTIST", {"x"}}, {"TITLE", {"T"}}}));
}

TEST(WriteFLAC, WithoutPaddingGainsFourKiB) {
  testutil::TempDir dir;
  std::string p = CopyFx(dir, "nopad.flac");
  ASSERT_EQ(PaddingLength(p), -1);
  auto size = testutil::ReadBytes(p).size();
  // An empty edit still rewrites the file, which is how it gets its padding.
  ASSERT_TRUE(WriteTags(p, {}, false));  // comment unchanged
  EXPECT_EQ(PaddingLength(p), 4096);
  // 4096 zero bytes plus the 4-byte block header.
  EXPECT_EQ(testutil::ReadBytes(p).size(), size + 4100);
  EXPECT_EQ(Shell("flac -t -s " + ShellQuote(p)).exit_code, 0);
}

TEST(WriteFLAC, PicturesReplacedOrRemoved) {
  testutil::TempDir dir;
  std::string p = CopyFx(dir, "pic.flac", "a.flac");
  // WriteImage is given bytes without a MIME type, so the data starts with the 8-byte PNG
  // signature for image/png to be found. With the 40 filler bytes that makes the 48 expected
  // below.
  Bytes png = Cat({Str("\x89PNG\r\n\x1a\n"), Bytes(40, 7)});
  ASSERT_TRUE(WriteImage(p, png));
  EXPECT_EQ(Mutagen("import sys\nfrom mutagen.flac import FLAC\nf=FLAC(sys.argv[1])\n"
                    "print([(x.type, x.mime, len(x.data)) for x in f.pictures], f['title'])",
                    p),
            "[(3, 'image/png', 48)] ['T']\n");
  auto img = ReadImage(p);
  ASSERT_TRUE(img);
  EXPECT_EQ(*img, png);
  // Empty image data removes the pictures; the comment and the other blocks stay.
  ASSERT_TRUE(WriteImage(p, {}));
  EXPECT_EQ(MetaflacList(p).types, (V{"STREAMINFO", "SEEKTABLE", "VORBIS_COMMENT", "PADDING"}));
  EXPECT_EQ(Shell("flac -t -s " + ShellQuote(p)).exit_code, 0);
}

TEST(WriteFLAC, PictureFieldsInTheCommentPassThrough) {
  testutil::TempDir dir;
  std::string field = "METADATA_BLOCK_PICTURE=" +
                      Base64Encode(RenderFLACPicture(3, "image/png", "", Str("IN COMMENT")));
  Bytes file =
      Cat({Str("fLaC"), Block(0, kInfo), Block(4, XiphBlock("v", {"TITLE=t", field})),
           Block(6, RenderFLACPicture(4, "image/jpeg", "", Str("BLOCK")), true), Str("AUDIO")});
  std::string p = dir / "a.flac";
  testutil::WriteBytes(p, file);
  auto l = Load(p);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->info.pictures.size(), 1u);  // comment pictures are not reported
  EXPECT_EQ(l->info.pictures[0].Data, Str("BLOCK"));

  // The PICTURE block removed here was the one flagged last. The new PADDING block has to take
  // over that flag, or the scan below would find no end of the chain and return nothing.
  ASSERT_TRUE(WriteImage(p, {}));
  auto after = ScanFlacBytes(testutil::ReadBytes(p));
  ASSERT_TRUE(after);
  auto c = ParseXiph(after->comment);
  // The base64 field must come back unchanged, since removing pictures concerns the PICTURE blocks
  // alone.
  EXPECT_EQ(c.rawPics, V{field});
  EXPECT_EQ(c.vendor, "v");
  for (const auto& b : after->blocks) EXPECT_NE(b.typ, kFlacPicture);
  auto bytes = testutil::ReadBytes(p);
  EXPECT_EQ(std::string(bytes.end() - 5, bytes.end()), "AUDIO");
}

TEST(WriteFLAC, OnlyTheNewCommentRemains) {
  testutil::TempDir dir;
  Bytes pic = RenderFLACPicture(3, "image/png", "", Str("P"));
  Bytes file =
      Cat({Str("fLaC"), Block(0, kInfo), Block(6, pic), Block(4, XiphBlock("v", {"TITLE=first"})),
           Block(4, XiphBlock("v", {"TITLE=second"}), true), Str("AUDIO")});
  std::string p = dir / "a.flac";
  testutil::WriteBytes(p, file);
  auto tags = ReadTags(p);
  ASSERT_TRUE(tags);
  EXPECT_EQ(*tags, (TagMap{{"TITLE", {"first"}}}));
  // The merge starts from the first comment, so TITLE=second must not show up in the result.
  ASSERT_TRUE(WriteTags(p, {{"ALBUM", {"al"}}}, false));
  auto l = ScanFlacBytes(testutil::ReadBytes(p));
  ASSERT_TRUE(l);
  std::vector<int> types;
  for (const auto& b : l->blocks) types.push_back(b.typ);
  // The scan leaves out PADDING and any later comment, so this list cannot show that the second
  // comment is gone; BlockOrder below does.
  EXPECT_EQ(types, (std::vector<int>{0, 6, 4}));
  EXPECT_EQ(ParseXiph(l->comment).fields, (TagMap{{"ALBUM", {"al"}}, {"TITLE", {"first"}}}));
  // The new comment takes the first one's place, after the picture, and is
  // the only one.
  EXPECT_EQ(BlockOrder(testutil::ReadBytes(p)), (std::vector<int>{0, 6, 4, 1}));
}

TEST(WriteFLAC, CommentInsertedBeforeTheFirstPicture) {
  testutil::TempDir dir;
  Bytes pic = RenderFLACPicture(3, "image/png", "", Str("P"));
  Bytes file =
      Cat({Str("fLaC"), Block(0, kInfo), Block(2, Str("APPL")), Block(6, pic, true), Str("AUDIO")});
  std::string p = dir / "a.flac";
  testutil::WriteBytes(p, file);
  ASSERT_TRUE(WriteTags(p, {{"TITLE", {"t"}}}, false));
  // The picture was flagged last in the source. If it kept that flag, this walk would stop at 6
  // and miss the PADDING.
  EXPECT_EQ(BlockOrder(testutil::ReadBytes(p)), (std::vector<int>{0, 2, 4, 6, 1}));
}

TEST(WriteFLAC, PaddingReusedWhenTheCommentFits) {
  // 10 MB of audio behind 4096 bytes of padding.
  testutil::TempDir dir;
  Bytes head = Cat({Str("fLaC"), Block(0, kInfo), Block(4, XiphBlock("v", {"A=1"})),
                    Block(1, Bytes(4096, 0), true)});
  Bytes file = head;
  // The total becomes 10000000 bytes, head included. At this size the limit on kept padding lies
  // well above 4096, so the fit alone decides.
  file.resize(10000000, 0x5A);
  std::string p = dir / "a.flac";
  testutil::WriteBytes(p, file);
  const int64_t audioAt = int64_t(head.size());

  // "A=1" (3 bytes) grows by 1000 bytes to "A=1" + 1000 more.
  ASSERT_TRUE(WriteTags(p, {{"A", {"1" + std::string(1000, 'x')}}}, false));
  auto l = ScanFlacBytes(testutil::ReadBytes(p));
  ASSERT_TRUE(l);
  // The 1000 extra comment bytes come out of the padding, 4096 - 1000 = 3096, and the audio keeps
  // its offset.
  EXPECT_EQ(l->streamStart, audioAt);
  EXPECT_EQ(testutil::ReadBytes(p).size(), file.size());
  EXPECT_EQ(PaddingLength(p), 3096);

  // 5000 bytes more than the original no longer fit.
  ASSERT_TRUE(WriteTags(p, {{"A", {"1" + std::string(5000, 'x')}}}, false));
  EXPECT_EQ(PaddingLength(p), 4096);
  l = ScanFlacBytes(testutil::ReadBytes(p));
  ASSERT_TRUE(l);
  // The padding is back at its original 4096, so the audio moves by exactly the growth of the
  // comment over the first file.
  EXPECT_EQ(l->streamStart, audioAt + 5000);
}

TEST(WriteFLAC, TooLargeCommentLeavesTheFile) {
  testutil::TempDir dir;
  std::string p = CopyFx(dir, "nopad.flac");
  auto before = testutil::ReadBytes(p);
  Edit e;
  // The value alone is 16777215 bytes, the most a 24-bit length can express; the field name and
  // the length fields take the body over it.
  e.tags = {{"BIG", {std::string(0xFFFFFF, 'x')}}};
  Status st = WriteFLAC(p, e, InPlace(p));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrFlacBlockTooLarge()));
  EXPECT_EQ(st.error().Text(), "bloc FLAC trop grand (16 Mo au plus)");
  // The size is refused before the target is touched, and no temporary file is left behind.
  EXPECT_EQ(testutil::ReadBytes(p), before);
  EXPECT_FALSE(testutil::Exists(p + ".tmp"));
}

TEST(FlacFiles, Id3TagsAroundTheStream) {
  struct Case {
    const char* fixture;
    TagMap tags;
  } cases[] = {
      // Comment fields win over an ID3v2 tag.
      {"id3_stray.flac", {{"TITLE", {"T"}}, {"ARTIST", {"A", "B"}}}},
      // A comment without fields: the ID3v2 tag's text, never its picture.
      {"id3_bare.flac", {{"TITLE", {"Id3 Title"}}, {"ARTIST", {"Id3 Artist"}}}},
      {"v1_bare.flac",
       {{"TITLE", {"V1 Title"}},
        {"ARTIST", {"V1 Artist"}},
        {"DATE", {"2001"}},
        {"TRACKNUMBER", {"4"}},
        {"GENRE", {"Rock"}}}},
      {"bare.flac", {}},
  };
  for (const auto& c : cases) {
    auto l = Load(Fx(c.fixture));
    ASSERT_TRUE(l) << c.fixture;
    // The tags must be present even for bare.flac, where they are an empty map.
    EXPECT_EQ(*l->info.tags, c.tags) << c.fixture;
    EXPECT_EQ(l->info.pictures.size(), std::string(c.fixture) == "id3_stray.flac" ? 1u : 0u);
    EXPECT_EQ(Ms(l->info.props.Length), 1000) << c.fixture;
    EXPECT_EQ(l->info.props.SampleRate, 44100u);
    EXPECT_EQ(l->info.props.Channels, 2u);
    EXPECT_GT(l->info.props.BitRate, 0u);
  }
}

TEST(FlacFiles, RewriteKeepsTheId3TagAndStrayBytes) {
  testutil::TempDir dir;
  for (const char* name : {"id3_stray.flac", "v1_bare.flac", "id3_bare.flac"}) {
    std::string p = CopyFx(dir, name);
    // flac itself refuses stray bytes and an ID3v1 tag; what it says must
    // not change.
    const int tested = Shell("flac -t -s " + ShellQuote(p)).exit_code;
    auto before = testutil::ReadBytes(p);
    auto l = ScanFlacBytes(before);
    ASSERT_TRUE(l);
    ASSERT_TRUE(WriteTags(p, {{"TITLE", {"new"}}}, false)) << name;
    auto after = testutil::ReadBytes(p);
    auto l2 = ScanFlacBytes(after);
    ASSERT_TRUE(l2);
    // Everything before the first block and everything after the metadata.
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + l->flacStart, after.begin()));
    // Each side starts at its own streamStart because the metadata area may change size. The
    // four-iterator form also compares lengths, so lost or added bytes at the end would fail.
    EXPECT_TRUE(std::equal(before.begin() + l->streamStart, before.end(),
                           after.begin() + l2->streamStart, after.end()));
    auto tags = ReadTags(p);
    ASSERT_TRUE(tags);
    // In the bare files the ID3 tag still holds the old title. The comment now has a field and
    // therefore wins over it.
    EXPECT_EQ((*tags)["TITLE"], V{"new"}) << name;
    EXPECT_EQ(Shell("flac -t -s " + ShellQuote(p)).exit_code, tested) << name;
  }
}

TEST(FlacFiles, EveryTruncatedPrefixReadsOrFails) {
  for (const char* name : {"pic.flac", "id3_stray.flac"}) {
    Bytes full = testutil::ReadBytes(Fx(name));
    // Every length from 0 up to 10000, where cuts fall inside headers and blocks, then steps of
    // 997 to limit the number of loads.
    for (size_t n = 0; n <= full.size(); n += (n < 10000 ? 1 : 997)) {
      auto l = LoadBytes(Bytes(full.begin(), full.begin() + n), "x.flac");
      // Either outcome is fine for a cut file, but a failure has to be ErrUnrecognized and not
      // some other error.
      if (l) {
        EXPECT_EQ(l->format->name, "flac/ogg");
      } else {
        EXPECT_TRUE(Is(l.error(), ErrUnrecognized())) << name << " " << n;
      }
    }
  }
}

}  // namespace
}  // namespace sumbra::tags
