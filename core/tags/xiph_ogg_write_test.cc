/*
 * Runs the Ogg tag writer on fixture files and on streams built by hand, then checks the result
 * from several sides. Most tests write tags to a file in a temporary directory, split it into
 * pages or packets again and compare these with the old ones, while external tools judge validity
 * and decoded audio. The hand-built streams set up page layouts that need exact numbers, such as
 * audio on a header page or an end flag on the last header page. Refused writes must leave the
 * file's bytes as they were. The last test repeats the round trip on a shared set of files and is
 * skipped without them.
 */
#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/tags/xiph_ogg.h"
#include "core/tags/xiph_ogg_testutil.h"

namespace sumbra::tags {
namespace {

using namespace testing;
using V = std::vector<std::string>;
using testutil::ReadBytes;
using testutil::ShellQuote;

// Longer than the 65025 bytes one page can hold, so a header packet with this comment has to span
// pages.
const std::string kBigComment(70000, 'c');

// The pages of the first stream up to and including the page on which its
// header packets end.
size_t HeaderPages(const std::vector<TPage>& pages, size_t headerPackets) {
  size_t done = 0;
  for (size_t i = 0; i < pages.size(); ++i) {
    // A lacing value below 255 ends a packet, so this counts finished packets. If fewer than
    // headerPackets end, the result is the number of all pages.
    for (uint8_t v : pages[i].lacing) done += v < 255;
    if (done >= headerPackets) return i + 1;
  }
  return pages.size();
}

// Checks that every page after the header pages is the old one, moved by
// delta in sequence and otherwise the same.
void ExpectAudioPagesKept(const std::vector<TPage>& before, size_t oldHeaders,
                          const std::vector<TPage>& after, size_t newHeaders) {
  // Equal numbers of later pages also keep the index i + delta below inside after.
  ASSERT_EQ(before.size() - oldHeaders, after.size() - newHeaders);
  const int64_t delta = int64_t(newHeaders) - int64_t(oldHeaders);
  for (size_t i = oldHeaders; i < before.size(); ++i) {
    const TPage& o = before[i];
    // With 2 old and 3 new header pages delta is 1, and old page 2 is compared with new page 3.
    const TPage& n = after[size_t(int64_t(i) + delta)];
    EXPECT_EQ(n.seq, uint32_t(int64_t(o.seq) + delta)) << i;
    EXPECT_EQ(n.granule, o.granule) << i;
    EXPECT_EQ(n.flags, o.flags) << i;
    EXPECT_EQ(n.lacing, o.lacing) << i;
    EXPECT_EQ(n.data, o.data) << i;
    EXPECT_TRUE(CrcOk(n)) << i;
    // Without renumbering the pages are copied, so even the checksum bytes must match.
    if (delta == 0) {
      EXPECT_EQ(n.raw, o.raw) << i;
    }
  }
}

// Covers growing headers: one more header page means that every audio page is renumbered and gets
// a new checksum, while the decoded audio stays the same.
TEST(WriteOgg, SeventyKilobyteCommentIntoVorbis) {
  testutil::TempDir dir;
  std::string p = CopyFx(dir, "vorbis.ogg");
  const std::string audio = DecodedMD5(p);
  auto before = Pages(ReadBytes(p));
  ASSERT_TRUE(WriteTags(p, {{"COMMENT", {kBigComment}}}, false));
  EXPECT_EQ(OgginfoWarnings(p), "");
  EXPECT_EQ(DecodedMD5(p), audio);
  auto after = Pages(ReadBytes(p));
  const size_t oldHeaders = HeaderPages(before, 3), newHeaders = HeaderPages(after, 3);
  EXPECT_EQ(newHeaders, oldHeaders + 1);
  ExpectAudioPagesKept(before, oldHeaders, after, newHeaders);
  // The first page holds the identification header alone and is kept.
  EXPECT_EQ(after[0].raw, before[0].raw);
  // The comment fills a page on which no packet ends, then goes on.
  EXPECT_EQ(after[1].granule, -1);
  // The comment packet begins on this page, so it is not flagged as continued although it runs
  // past the end.
  EXPECT_EQ(after[1].flags, 0);
  EXPECT_EQ(after[2].flags, kOggContinued);
  // The rest of the comment and the setup header end here, which gives the page granule 0.
  EXPECT_EQ(after[2].granule, 0);
  // The title and gain were not in the edit and must survive it; only the comment is new.
  EXPECT_EQ(Mutagen("import sys\nfrom mutagen.oggvorbis import OggVorbis\n"
                    "f=OggVorbis(sys.argv[1])\nprint(len(f['comment'][0]), f['title'], "
                    "f['replaygain_track_gain'])",
                    p),
            "70000 ['T'] ['-3.00 dB']\n");
  auto tags = ReadTags(p);
  ASSERT_TRUE(tags);
  EXPECT_EQ((*tags)["COMMENT"], V{kBigComment});
}

TEST(WriteOgg, ShrinkingTheHeadersLowersTheSequenceNumbers) {
  testutil::TempDir dir;
  std::string p = CopyFx(dir, "big.ogg");
  const std::string audio = DecodedMD5(p);
  auto before = Pages(ReadBytes(p));
  // An empty value list removes the field. The headers then need fewer pages, so delta is negative
  // and the sequence numbers go down.
  ASSERT_TRUE(WriteTags(p, {{"COMMENT", {}}}, false));
  EXPECT_EQ(OgginfoWarnings(p), "");
  EXPECT_EQ(DecodedMD5(p), audio);
  auto after = Pages(ReadBytes(p));
  const size_t oldHeaders = HeaderPages(before, 3), newHeaders = HeaderPages(after, 3);
  EXPECT_LT(newHeaders, oldHeaders);
  ExpectAudioPagesKept(before, oldHeaders, after, newHeaders);
  auto tags = ReadTags(p);
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags->count("COMMENT"), 0u);
}

// With an unchanged page count WriteOggBody skips its page loop and copies the rest of the file;
// the helper then compares raw bytes.
TEST(WriteOgg, SamePageCountCopiesEveryAudioPage) {
  testutil::TempDir dir;
  std::string p = CopyFx(dir, "vorbis.ogg");
  auto before = Pages(ReadBytes(p));
  ASSERT_TRUE(WriteTags(p, {{"TITLE", {"Another title"}}, {"REPLAYGAIN_TRACK_GAIN", {}}}, false));
  auto after = Pages(ReadBytes(p));
  ExpectAudioPagesKept(before, HeaderPages(before, 3), after, HeaderPages(after, 3));
  auto tags = ReadTags(p);
  ASSERT_TRUE(tags);
  // The whole map is compared, so the removed gain must be gone and no other field may appear.
  EXPECT_EQ(*tags, (TagMap{{"TITLE", {"Another title"}}}));
  EXPECT_EQ(OgginfoWarnings(p), "");
}

TEST(WriteOgg, OpusKeepsItsHeadAndTakesAPicture) {
  testutil::TempDir dir;
  std::string p = CopyFx(dir, "opus.opus");
  const std::string audio = DecodedMD5(p);
  auto before = Pages(ReadBytes(p));
  ASSERT_TRUE(WriteTags(p, {{"ARTIST", {"x"}}}, false));
  auto after = Pages(ReadBytes(p));
  // Pre-skip and output gain live in the OpusHead page, kept byte for byte.
  EXPECT_EQ(after[0].raw, before[0].raw);
  EXPECT_EQ(OgginfoWarnings(p), "");
  EXPECT_EQ(DecodedMD5(p), audio);
  const char* script =
      "import sys, base64\nfrom mutagen.oggopus import OggOpus\n"
      "from mutagen.flac import Picture\nf=OggOpus(sys.argv[1])\n"
      "pics=[Picture(base64.b64decode(x)) for x in f.get('metadata_block_picture', [])]\n"
      "print(f['artist'], f['title'], [(x.type, x.mime, len(x.data)) for x in pics])";
  // The edit named only the artist, so the 230-byte JPEG has to come through the tag write.
  EXPECT_EQ(Mutagen(script, p), "['x'] ['T'] [(3, 'image/jpeg', 230)]\n");

  // 8 signature bytes and 30 filler bytes make the 38 that the script reports for the new picture.
  Bytes png = Cat({Str("\x89PNG\r\n\x1a\n"), Bytes(30, 9)});
  ASSERT_TRUE(WriteImage(p, png));
  EXPECT_EQ(Mutagen(script, p), "['x'] ['T'] [(3, 'image/png', 38)]\n");
  EXPECT_EQ(OgginfoWarnings(p), "");
  EXPECT_EQ(DecodedMD5(p), audio);
  // Empty image data removes the picture; artist and title stay.
  ASSERT_TRUE(WriteImage(p, {}));
  EXPECT_EQ(Mutagen(script, p), "['x'] ['T'] []\n");
}

// These formats find their header count from packet contents, so the large comment here tests
// those rules together with packets that span pages.
TEST(WriteOgg, SpeexAndOggFlacPassTheReferenceTools) {
  testutil::TempDir dir;
  for (const char* name : {"speex.spx", "flac.oga", "ffmpeg_flac.oga"}) {
    std::string p = CopyFx(dir, name);
    const std::string audio = DecodedMD5(p);
    ASSERT_TRUE(WriteTags(p, {{"ARTIST", {"x"}}, {"COMMENT", {kBigComment}}}, false)) << name;
    EXPECT_EQ(OgginfoWarnings(p), "") << name;
    EXPECT_EQ(DecodedMD5(p), audio) << name;
    EXPECT_EQ(Mutagen("import sys, mutagen\nf=mutagen.File(sys.argv[1])\n"
                      "print(f['artist'], f['title'], len(f['comment'][0]))",
                      p),
              "['x'] ['T'] 70000\n")
        << name;
    if (std::string(name).ends_with(".oga")) {
      // The note that the MD5 cannot be checked is filtered out, so any other output from the
      // decoder fails the test.
      auto t = Shell("flac -t -s " + ShellQuote(p) + " 2>&1 | grep -v 'cannot check MD5'");
      EXPECT_EQ(t.out, "") << name;
    }
  }
}

// The pages of two streams are interleaved among the headers. ReadOggHeaders meets a second serial
// and refuses while the write is still being planned, so the file is unchanged and no temporary
// file is left.
TEST(WriteOgg, TwoStreamsAmongTheHeaderPagesAreRefused) {
  testutil::TempDir dir;
  std::string p = CopyFx(dir, "two_streams.ogg");
  auto before = ReadBytes(p);
  auto tags = ReadTags(p);  // reading takes the first stream
  ASSERT_TRUE(tags);
  EXPECT_EQ((*tags)["TITLE"], V{"T"});
  Status st = WriteTags(p, {{"TITLE", {"x"}}}, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrWriteUnsupported()));
  EXPECT_EQ(ReadBytes(p), before);
  EXPECT_FALSE(testutil::Exists(p + ".tmp"));
}

TEST(WriteOgg, ASecondStreamAfterTheFirstIsCopied) {
  testutil::TempDir dir;
  std::string p = CopyFx(dir, "chained.ogg");
  const Bytes speex = ReadBytes(Fx("speex.spx"));
  // The comment spans pages, so the later pages of the first stream are renumbered. That has to
  // stop at its last page.
  ASSERT_TRUE(WriteTags(p, {{"COMMENT", {kBigComment}}}, false));
  Bytes after = ReadBytes(p);
  ASSERT_GT(after.size(), speex.size());
  // The file must still end with the exact bytes of the second stream.
  EXPECT_TRUE(std::equal(speex.begin(), speex.end(), after.end() - speex.size()));
  EXPECT_EQ(OgginfoWarnings(p), "");
}

// The old headers take pages 0 and 1, and page 1 also carries a1 and the start of a2. The rewrite
// needs three pages: the identification header as it was, comment and setup, then the audio. So
// delta is 1 and old pages 2 and 3 become 3 and 4.
TEST(WriteOgg, AudioSharingTheLastHeaderPageGetsItsOwnPage) {
  const uint32_t serial = 77;
  Bytes a1 = Audio(100, 1), a2 = Audio(600, 2), a3 = Audio(50, 3), a4 = Audio(80, 4);
  // Page 1 ends with the first 510 bytes of a2, which goes on on page 2.
  OggPageSpec shared{0, 1234, serial, 1, {}, {}};
  Bytes comment = VorbisComment({"TITLE=t"}), setup = VorbisSetup();
  for (const Bytes* pk : {&comment, &setup, &a1}) {
    shared.lacing.insert(shared.lacing.end(), pk->size() / 255, 255);
    shared.lacing.push_back(uint8_t(pk->size() % 255));
    shared.data.insert(shared.data.end(), pk->begin(), pk->end());
  }
  // Two 255s without a closing value leave a2 open: 510 of its 600 bytes are here and the other 90
  // on the next page.
  shared.lacing.insert(shared.lacing.end(), {255, 255});
  shared.data.insert(shared.data.end(), a2.begin(), a2.begin() + 510);
  OggPageSpec rest{kOggContinued, 5000, serial, 2, {90, 50}, {}};
  rest.data.assign(a2.begin() + 510, a2.end());
  rest.data.insert(rest.data.end(), a3.begin(), a3.end());
  Bytes file =
      Cat({OggPageOf({VorbisIdent(1, 8000, 0)}, serial, 0, kOggFirst, 0), RenderOggPage(shared),
           RenderOggPage(rest), OggPageOf({a4}, serial, 3, kOggLast, 6000)});
  testutil::TempDir dir;
  std::string p = dir / "a.ogg";
  testutil::WriteBytes(p, file);
  ASSERT_TRUE(WriteTags(p, {{"TITLE", {"new"}}}, false));
  auto pages = Pages(ReadBytes(p));
  ASSERT_EQ(pages.size(), 5u);
  EXPECT_EQ(pages[1].granule, 0);  // the header packets end there
  // The tail: a1 whole and a2's first piece, with the old page's granule.
  EXPECT_EQ(pages[2].granule, 1234);
  // No continued flag, because a1 starts on this page.
  EXPECT_EQ(pages[2].flags, 0);
  // No 0 after the second 255: a2 must stay open so that the 90 bytes on the next page still join
  // it.
  EXPECT_EQ(pages[2].lacing, (Bytes{100, 255, 255}));
  EXPECT_EQ(pages[2].seq, 2u);
  EXPECT_EQ(pages[3].seq, 3u);  // renumbered
  // The page that finishes a2 changes in number and checksum only.
  EXPECT_EQ(pages[3].data, rest.data);
  EXPECT_EQ(pages[4].seq, 4u);
  EXPECT_EQ(pages[4].flags, kOggLast);
  for (const auto& pg : pages) EXPECT_TRUE(CrcOk(pg));
  auto packets = PacketsOf(pages, serial);
  // Three header packets and four audio packets: nothing was lost, split or joined.
  ASSERT_EQ(packets.size(), 7u);
  EXPECT_EQ(packets[3], a1);
  EXPECT_EQ(packets[4], a2);
  EXPECT_EQ(packets[5], a3);
  EXPECT_EQ(packets[6], a4);
}

TEST(WriteOgg, EndOfStreamOnTheLastHeaderPageMoves) {
  // A stream of header packets only, the last page flagged as the end, with
  // a granule.
  const uint32_t serial = 5;
  Bytes file =
      Cat({OggPageOf({OpusHead(1, 0)}, serial, 0, kOggFirst, 0),
           OggPageOf({Cat({Str("OpusTags"), XiphBlock("v", {})})}, serial, 1, kOggLast, 99)});
  testutil::TempDir dir;
  std::string p = dir / "a.opus";
  testutil::WriteBytes(p, file);
  // The comment makes the OpusTags packet span two pages, so the page that carried the end flag
  // and granule 99 is replaced by two.
  ASSERT_TRUE(WriteTags(p, {{"COMMENT", {kBigComment}}}, false));
  auto pages = Pages(ReadBytes(p));
  ASSERT_EQ(pages.size(), 3u);
  // Only the last page may end the stream, so the flag must not stay on the first half.
  EXPECT_EQ(pages[1].flags, 0);
  EXPECT_EQ(pages[2].flags, kOggContinued | kOggLast);
  EXPECT_EQ(pages[2].granule, 99);
}

// The lowest bit of the first trailing byte decides: with 0x01 all five bytes are kept, with 0x00
// all are dropped.
TEST(WriteOgg, OpusTrailingDataKeptOnlyWhenFlagged) {
  for (uint8_t first : {uint8_t(0x01), uint8_t(0x00)}) {
    Bytes trailing = {first, 'k', 'e', 'e', 'p'};
    Bytes tags = Cat({Str("OpusTags"), XiphBlock("v", {"TITLE=t"}), trailing});
    Bytes file =
        Cat({OggPageOf({OpusHead(2, 312)}, 9, 0, kOggFirst, 0), OggPageOf({tags}, 9, 1, 0, 0),
             OggPageOf({Audio(200, 1)}, 9, 2, kOggLast, 48312)});
    testutil::TempDir dir;
    std::string p = dir / "a.opus";
    testutil::WriteBytes(p, file);
    ASSERT_TRUE(WriteTags(p, {{"ALBUM", {"al"}}}, false));
    auto packets = PacketsOf(Pages(ReadBytes(p)), 9);
    ASSERT_EQ(packets.size(), 3u);
    // TITLE was in the file and ALBUM is new, yet ALBUM is expected first.
    Bytes want = Cat({Str("OpusTags"), XiphBlock("v", {"ALBUM=al", "TITLE=t"})});
    if (first & 1) want = Cat({want, trailing});
    EXPECT_EQ(packets[1], want) << int(first);
  }
}

TEST(WriteOgg, SpeexExtraHeadersAreCarried) {
  Bytes head = Str("Speex   ");
  // At least 72 bytes are needed for the rule to read the extra header count at offset 68.
  head.resize(80, 0);
  StoreU32le(&head[36], 8000);
  StoreU32le(&head[48], 1);
  // Two extra headers, so OggSpeexHeaderCount gives 2 + 2 = 4 header packets and the audio is the
  // fifth.
  StoreU32le(&head[68], 2);
  Bytes x1 = Str("extra header one"), x2 = Str("extra header two"), a = Audio(40, 1);
  Bytes file = Cat({OggPageOf({head}, 3, 0, kOggFirst, 0),
                    OggPageOf({XiphBlock("sv", {"TITLE=t"}), x1, x2}, 3, 1, 0, 0),
                    OggPageOf({a}, 3, 2, kOggLast, 8000)});
  testutil::TempDir dir;
  std::string p = dir / "a.spx";
  testutil::WriteBytes(p, file);
  ASSERT_TRUE(WriteTags(p, {{"TITLE", {"u"}}}, false));
  auto packets = PacketsOf(Pages(ReadBytes(p)), 3);
  ASSERT_EQ(packets.size(), 5u);
  // The vendor string "sv" is taken over from the old comment.
  EXPECT_EQ(packets[1], XiphBlock("sv", {"TITLE=u"}));
  EXPECT_EQ(packets[2], x1);
  EXPECT_EQ(packets[3], x2);
  EXPECT_EQ(packets[4], a);
}

// The offsets match those the writer uses: the count is at bytes 7 and 8, "fLaC" at 9 to 12, and
// the type byte of the stream info block at 13.
Bytes OggFlacMap(uint16_t count, bool streamInfoLast) {
  // The literal is split because the F of "FLAC" would otherwise be read as part of the hex
  // escape.
  Bytes head = Cat({Str("\x7F"
                        "FLAC"),
                    Bytes{1, 0, uint8_t(count >> 8), uint8_t(count)}, Str("fLaC")});
  return Cat({head, Block(0, StreamInfo(44100, 2, 44100), streamInfoLast)});
}

// The comment is inserted as packet 1. In the first case another block follows and keeps the
// last-block flag, and the count goes from 3 to 4. In the second the stream info block was the
// last, so its flag moves to the comment and the unknown count 0 stays 0.
TEST(WriteOgg, OggFlacWithoutACommentBlock) {
  struct Case {
    uint16_t count;
    bool infoLast;
    uint16_t newCount;
  } cases[] = {{3, false, 4}, {0, true, 0}};
  for (const auto& c : cases) {
    std::vector<Bytes> headers = {OggFlacMap(c.count, c.infoLast)};
    if (!c.infoLast) headers.push_back(Block(3, {}, true));
    Bytes a = Cat({Bytes{0xFF, 0xF8}, Audio(60, 1)});
    Bytes file = Cat({OggPageOf({headers[0]}, 4, 0, kOggFirst, 0)});
    if (headers.size() > 1) file = Cat({file, OggPageOf({headers[1]}, 4, 1, 0, 0)});
    file = Cat({file, OggPageOf({a}, 4, uint32_t(headers.size()), kOggLast, 44100)});
    testutil::TempDir dir;
    std::string p = dir / "a.oga";
    testutil::WriteBytes(p, file);
    ASSERT_TRUE(WriteTags(p, {{"TITLE", {"t"}}}, false)) << c.count;
    auto packets = PacketsOf(Pages(ReadBytes(p)), 4);
    // The old header packets plus the new comment and one audio packet.
    ASSERT_EQ(packets.size(), headers.size() + 2) << c.count;
    EXPECT_EQ(LoadU16be(&packets[0][7]), c.newCount);
    EXPECT_EQ(packets[0][13] & 0x80, 0);
    // 0x84 is the comment type 4 with the last-block flag 0x80.
    EXPECT_EQ(packets[1][0], c.infoLast ? 0x84 : 0x04);
    // The first four bytes are the block header. The vendor is empty because there was no old
    // comment to take it from.
    EXPECT_EQ(Bytes(packets[1].begin() + 4, packets[1].end()), XiphBlock("", {"TITLE=t"}));
    auto tags = ReadTags(p);
    ASSERT_TRUE(tags);
    EXPECT_EQ(*tags, (TagMap{{"TITLE", {"t"}}}));
  }
}

// Here packet 0 is just "fLaC", with no mapping header whose count and flag could be updated, so a
// comment cannot be inserted. Reading still works.
TEST(WriteOgg, OlderOggFlacWithoutACommentIsRefused) {
  Bytes file = Cat({OggPageOf({Str("fLaC")}, 4, 0, kOggFirst, 0),
                    OggPageOf({Block(0, StreamInfo(8000, 1, 8000), true)}, 4, 1, 0, 0),
                    OggPageOf({Cat({Bytes{0xFF, 0xF8}, Audio(20, 1)})}, 4, 2, kOggLast, 8000)});
  testutil::TempDir dir;
  std::string p = dir / "a.oga";
  testutil::WriteBytes(p, file);
  ASSERT_TRUE(ReadTags(p));
  Status st = WriteTags(p, {{"TITLE", {"t"}}}, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrWriteUnsupported()));
  EXPECT_EQ(ReadBytes(p), file);
}

TEST(WriteOgg, DamagedPictureFieldsAreNotCarried) {
  Bytes pic = RenderFLACPicture(3, "image/png", "", Str("PNG"));
  std::string good = "METADATA_BLOCK_PICTURE=" + Base64Encode(pic);
  std::string broken = good;
  // The field name and "=" take 23 characters, so position 40 falls inside the Base64 text and
  // damages it.
  broken.insert(40, "\n");
  Bytes file =
      Cat({OggPageOf({VorbisIdent(2, 44100, 0)}, 8, 0, kOggFirst, 0),
           OggPageOf({VorbisComment({"TITLE=t", broken, good}), VorbisSetup()}, 8, 1, 0, 0),
           OggPageOf({Audio(100, 1)}, 8, 2, kOggLast, 44100)});
  testutil::TempDir dir;
  std::string p = dir / "a.ogg";
  testutil::WriteBytes(p, file);
  ASSERT_TRUE(WriteTags(p, {{"ALBUM", {"al"}}}, false));
  auto packets = PacketsOf(Pages(ReadBytes(p)), 8);
  ASSERT_EQ(packets.size(), 4u);
  // Of the two picture fields only the intact one is written back, after the text fields.
  EXPECT_EQ(packets[1], VorbisComment({"ALBUM=al", "TITLE=t", good}));
}

TEST(WriteOgg, OggFlacCommentTooLarge) {
  testutil::TempDir dir;
  std::string p = CopyFx(dir, "flac.oga");
  auto before = ReadBytes(p);
  Edit e;
  // The value alone is as long as a 24-bit length can state, and the field name and the length
  // fields push the block over it.
  e.tags = {{"BIG", {std::string(0xFFFFFF, 'x')}}};
  Status st = WriteOgg(p, XiphKind::kOggFlac, e, InPlace(p));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "commentaire FLAC trop grand (16 Mo au plus)");
  EXPECT_EQ(ReadBytes(p), before);
}

TEST(WriteOgg, Id3PrefixAndWrongChecksumsStay) {
  Bytes tag = Str("ID3\x04");
  tag.resize(10, 0);
  // The tag states a size of 20, which with its 10-byte header gives the 30 bytes filled in below.
  tag[9] = 20;
  tag.resize(30, 'i');
  Bytes ogg = ReadBytes(Fx("vorbis.ogg"));
  auto pages = Pages(ogg);
  const TPage& lastPage = pages.back();
  // Byte 22 of a page is the first of its checksum.
  ogg[lastPage.off + 22] ^= 0xFF;  // a wrong checksum on an audio page
  testutil::TempDir dir;
  std::string p = dir / "a.ogg";
  testutil::WriteBytes(p, Cat({tag, ogg}));
  ASSERT_TRUE(WriteTags(p, {{"TITLE", {"U"}}}, false));
  Bytes after = ReadBytes(p);
  // The search for the first page passes over the tag, and the bytes before that page are copied.
  EXPECT_TRUE(std::equal(tag.begin(), tag.end(), after.begin()));
  // Same number of header pages: the damaged page is copied as it was.
  EXPECT_TRUE(
      std::equal(ogg.begin() + lastPage.off, ogg.end(), after.end() - (ogg.size() - lastPage.off)));
  auto tags = ReadTags(p);
  ASSERT_TRUE(tags);
  EXPECT_EQ((*tags)["TITLE"], V{"U"});

  // Renumbered, it gets a right checksum.
  ASSERT_TRUE(WriteTags(p, {{"COMMENT", {kBigComment}}}, false));
  auto renumbered = Pages(ReadBytes(p));
  // The longer comment changes the page count, so this time the page goes through SetCrc.
  EXPECT_TRUE(CrcOk(renumbered.back()));
}

// Neither block has the last-block flag, so the FLAC rule keeps answering 0, although the mapping
// header states a count. The page flagged as the last one then ends the search.
TEST(WriteOgg, HeadersThatNeverEndAreUnrecognized) {
  // An Ogg FLAC stream whose header count never becomes known.
  Bytes map = OggFlacMap(1, false);
  Bytes file = Cat({OggPageOf({map}, 4, 0, kOggFirst, 0),
                    OggPageOf({Block(2, Str("APPL"))}, 4, 1, kOggLast, 0)});
  testutil::TempDir dir;
  std::string p = dir / "a.oga";
  testutil::WriteBytes(p, file);
  Status st = WriteOgg(p, XiphKind::kOggFlac, Edit{}, InPlace(p));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrUnrecognized()));
  // A first page that continues a packet.
  Bytes cont = OggPageOf({OpusHead(1, 0)}, 4, 0, kOggContinued, 0);
  // The missing start of that packet cannot be recovered, so such a stream is refused at its first
  // page.
  testutil::WriteBytes(p, cont);
  st = WriteOgg(p, XiphKind::kOggOpus, Edit{}, InPlace(p));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrUnrecognized()));
}

}  // namespace
}  // namespace sumbra::tags

namespace sumbra::tags {
namespace {

using namespace testing;

TEST(XiphFiles, SharedRealWorldFiles) {
  std::string shared = testutil::SharedFixtures();
  // The shared files are optional; one known file stands for the whole set.
  if (shared.empty() || !testutil::Exists(shared + "/taglib/test.ogg")) {
    GTEST_SKIP() << testutil::RealWorldAbsent();
  }
  struct Case {
    const char* name;
    bool reads;
    TagMap tags;
    size_t pictures;
  } cases[] = {
      {"empty-seektable.flac", true, {}, 0},
      {"mpeg-sync-flac.flac", true, {}, 0},
      {"multiple-vc.flac", true, {{"ARTIST", {"Artist 1"}}}, 0},
      {"no-tags.flac", true, {}, 0},
      {"zero-sized-padding.flac", true, {}, 0},
      {"empty.ogg", true, {}, 0},
      {"empty.spx", true, {}, 0},
      {"empty_flac.oga", true, {}, 0},
      {"empty_vorbis.oga", true, {}, 0},
      {"lowercase-fields.ogg", true, {{"ARTIST", {"TEST ARTIST"}}, {"TITLE", {"TEST TITLE"}}}, 1},
      {"test.ogg",
       true,
       {{"UNICODETAG", {"öäüoΣø"}}, {"UNUSUALTAG", {"usual value", "another value"}}},
       0},
      {"correctness_gain_silent_output.opus", true, {}, 0},
      // Theora first: the first stream is no audio stream.
      {"multiplex.ogg", false, {}, 0},
  };
  for (const auto& c : cases) {
    const std::string src = shared + "/taglib/" + c.name;
    auto l = Load(src);
    ASSERT_EQ(bool(l), c.reads) << c.name;
    if (!l) {
      // A file that is not to be read must fail as unrecognized, not with some other error, and
      // there is nothing to write to it.
      EXPECT_TRUE(Is(l.error(), ErrUnrecognized())) << c.name;
      continue;
    }
    // An empty map in the table means that the tags are not compared, not that the file has none.
    if (!c.tags.empty()) {
      EXPECT_EQ(*l->info.tags, c.tags) << c.name;
    }
    EXPECT_EQ(l->info.pictures.size(), c.pictures) << c.name;
    // A write on a copy keeps the file readable with the new title and its
    // audio as it was, and the reference tools find nothing more to say.
    testutil::TempDir tmp;
    std::string p = tmp / c.name;
    std::filesystem::copy_file(src, p);
    const bool flac = std::string(c.name).ends_with(".flac");
    // Gives a number that is 0 when the tool has no complaint: the exit code of flac, or the count
    // of warning lines for Ogg files.
    auto check = [&] {
      if (flac) return Shell("flac -t -s " + ShellQuote(p)).exit_code;
      const std::string w = OgginfoWarnings(p);
      return int(std::count(w.begin(), w.end(), '\n'));
    };
    // Both values are taken before the write, since some files already draw complaints or do not
    // decode.
    const int before = check();
    const std::string audio = DecodedMD5(p);
    ASSERT_TRUE(WriteTags(p, {{"TITLE", {"new"}}}, false)) << c.name;
    auto t = ReadTags(p);
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ((*t)["TITLE"], V{"new"}) << c.name;
    // lowercase-fields.ogg has a comment page with a wrong checksum: the
    // rewrite's new pages leave the reference tools less to say.
    EXPECT_LE(check(), before) << c.name;
    // Without a decoded reference from before the write there is nothing to compare with.
    if (!audio.starts_with("failed")) {
      EXPECT_EQ(DecodedMD5(p), audio) << c.name;
    }
  }
}

}  // namespace
}  // namespace sumbra::tags
