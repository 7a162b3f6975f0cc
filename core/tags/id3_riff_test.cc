/*
 * Checks how WAV and AIFF files are taken apart: the chunk walk, the INFO list, the 80-bit sample
 * rate, audio properties, tags, format detection and cut-off files. Small builders put the input
 * together in memory: Fmt and Info make chunk contents, Chunk adds a name and a size, Wave sets
 * the form header in front. The resulting bytes go either straight to Id3Riff, to look at chunks
 * and pieces, or through LoadBytes, to look at what a caller gets. Where real encoder output
 * matters, fixtures are opened by path instead.
 */
#include "core/tags/id3_riff.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/base/bytes.h"
#include "core/base/path.h"
#include "core/tags/fixture_testutil.h"
#include "core/tags/id3_strings.h"
#include "core/tags/id3_testutil.h"

namespace sumbra::tags {
namespace {

using namespace testing;
using V = std::vector<std::string>;
using namespace std::literals;

std::string Riff(const std::string& name) { return Fx("tags_riff", name); }

// A chunk: name, declared size, data (of any length) and what follows it.
Bytes Chunk(std::string_view name, const Bytes& data, bool big = false, int64_t size = -1) {
  Bytes b = Str(name);
  // A negative size declares the true length; another value is written as given, so a case can
  // declare 1000 bytes and supply 4. No pad byte is added here: callers place one after odd data
  // where they want it.
  uint32_t n = size < 0 ? uint32_t(data.size()) : uint32_t(size);
  big ? PutBe(b, n, 4) : PutLe(b, n, 4);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// The form size counts the "WAVE" id and the chunks but not the 8 bytes before them. With one
// chunk of 1 data byte the body is 8 + 1 = 9, the size field 13 and the file 21 bytes.
Bytes Wave(const std::vector<Bytes>& chunks) {
  Bytes body;
  for (const auto& c : chunks) body.insert(body.end(), c.begin(), c.end());
  Bytes b = Str("RIFF");
  PutLe(b, 4 + body.size(), 4);
  PutStr(b, "WAVE");
  body.insert(body.begin(), b.begin(), b.end());
  return body;
}

// The parameters take bits before byteRate, while the chunk stores the byte rate first and the
// bits last. The frame size is worked out from whole bytes per sample: 2 channels of 4 bits give 2
// * ((4 + 7) / 8) = 2, and 0 channels give 0. The fields fill 16 bytes; a larger size appends
// zeros.
Bytes Fmt(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits, uint32_t byteRate,
          size_t size = 16) {
  Bytes b;
  PutLe(b, format, 2);
  PutLe(b, channels, 2);
  PutLe(b, rate, 4);
  PutLe(b, byteRate, 4);
  PutLe(b, channels * ((bits + 7) / 8), 2);
  PutLe(b, bits, 2);
  b.resize(size, 0);
  return b;
}

Bytes Info(const std::vector<std::pair<std::string, std::string>>& items) {
  Bytes b = Str("INFO");
  for (const auto& [id, v] : items) {
    Bytes value = Str(v);
    value.push_back(0);
    Bytes c = Chunk(id, value);
    // The terminating zero counts in the item's size, the pad byte does not, as Chunk has already
    // written the size. "T1" is declared as 3 bytes and takes 4; "Titre" is declared as 6 and
    // needs no pad.
    if (value.size() % 2) c.push_back(0);
    b.insert(b.end(), c.begin(), c.end());
  }
  return b;
}

Id3Riff ScanRiffBytes(io::ReadableFile& f, size_t size, bool big = false) {
  return Id3Riff(f, int64_t(size), big);
}

// The walk has to judge from the bytes whether odd data is followed by a pad byte, since some
// writers leave it out: a name directly after the data means no pad. The tail is where the walk
// stopped. An unusable chunk is left out of the list and the tail stays at its start, 12 + 8 + 2 =
// 22 in the "size past the end" case.
TEST(RiffScan, PadBytesAndTheEndOfTheList) {
  struct Case {
    const char* name;
    Bytes file;
    std::vector<std::pair<std::string, uint8_t>> chunks;  // name, padOrig
    int64_t tail;
  } cases[] = {
      {"odd chunk, zero pad",
       Wave({Chunk("abc ", Str("x")), Bytes{0}, Chunk("next", Str("yz"))}),
       {{"abc ", 1}, {"next", 0}},
       12 + 9 + 1 + 10},
      {"odd chunk, non-zero pad then a name",
       Wave({Chunk("abc ", Str("x")), Bytes{7}, Chunk("next", Str("yz"))}),
       {{"abc ", 1}, {"next", 0}},
       12 + 9 + 1 + 10},
      {"odd chunk, next chunk right after",
       Wave({Chunk("abc ", Str("x")), Chunk("next", Str("yz"))}),
       {{"abc ", 0}, {"next", 0}},
       12 + 9 + 10},
      {"odd chunk at the end", Wave({Chunk("abc ", Str("x"))}), {{"abc ", 0}}, 21},
      {"size past the end",
       Wave({Chunk("abc ", Str("xy")), Chunk("big ", Str("data"), false, 1000)}),
       {{"abc ", 0}},
       22},
      {"name byte below 0x20",
       Wave({Chunk("abc ", Str("xy")), Chunk("a\x01"
                                             "cd",
                                             Str("zz"))}),
       {{"abc ", 0}},
       22},
      {"no chunk", Str("RIFF\0\0\0\0WAVE"), {}, 12},
  };
  for (const auto& c : cases) {
    auto f = io::MemoryFile(c.file);
    Id3Riff r = ScanRiffBytes(*f, c.file.size());
    // Stops the test on a wrong count, as the loop below indexes the scanned list by the expected
    // one.
    ASSERT_EQ(r.Chunks().size(), c.chunks.size()) << c.name;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      EXPECT_EQ(r.Chunks()[i].name, c.chunks[i].first) << c.name;
      EXPECT_EQ(r.Chunks()[i].padOrig, c.chunks[i].second) << c.name;
    }
    EXPECT_EQ(r.Tail(), c.tail) << c.name;
  }
}

TEST(RiffPieces, NewChunksKeepTheFileEvenAndBeforeTrailingBytes) {
  // The last chunk is odd without a pad byte; the new chunk is odd too.
  Bytes file = Wave({Chunk("abc ", Str("x")), Chunk("big ", Str("trailing"), false, 500)});
  auto f = io::MemoryFile(file);
  Id3Riff r = ScanRiffBytes(*f, file.size());
  r.AppendChunk("new ", Str("odd"));
  Bytes out;
  // A piece is either bytes in memory or a range of the original file, and the written file is the
  // pieces joined in order. This loop does by hand what a writer would do, without touching a
  // disk.
  for (const auto& p : r.Pieces()) {
    if (p.data) {
      out.insert(out.end(), p.data->begin(), p.data->end());
    } else if (p.off >= 0) {
      out.insert(out.end(), file.begin() + p.off, file.begin() + p.off + p.n);
    }
  }
  // The size field counts "WAVE" (4), "abc " with the pad byte it lacked (9 + 1) and "new " with
  // its own (11 + 1), 26 in all. Without the first pad the new chunk would start at an odd offset.
  // The 16 bytes that could not be read as a chunk follow unchanged and are not counted.
  Bytes want =
      Cat({Str("RIFF"), Bytes{4 + 10 + 12, 0, 0, 0}, Str("WAVE"), Chunk("abc ", Str("x")), Bytes{0},
           Chunk("new ", Str("odd")), Bytes{0}, Chunk("big ", Str("trailing"), false, 500)});
  EXPECT_EQ(out, want);
  // A file in which no chunk could be read gets none.
  Bytes none = Str("RIFF\0\0\0\0WAVE"sv);
  auto g = io::MemoryFile(none);
  Id3Riff e = ScanRiffBytes(*g, none.size());
  e.AppendChunk("ID3 ", Str("tag"));
  EXPECT_TRUE(e.Chunks().empty());
}

TEST(RiffInfo, ParseRenderAndMapping) {
  Bytes data = Info({{"INAM", "Titre"}, {"IART", "bad \xC3"}, {"IXYZ", "kept"}, {"INAM", "Later"}});
  Id3Info info = Id3ParseInfo(data);
  // Of two items with the same id the later one wins. A value that is not valid UTF-8 becomes an
  // empty text but keeps its id, so ARTIST is still reported below, while IXYZ has no tag key and
  // is left out.
  EXPECT_EQ(info.fields.at("INAM"), "Later");
  EXPECT_EQ(info.fields.at("IART"), "");
  EXPECT_EQ(info.Properties(), (TagMap{{"TITLE", {"Later"}}, {"ARTIST", {""}}}));
  info.SetProperties({{"TITLE", {"T1", "T2"}}, {"ALBUM", {"Disque"}}, {"MOOD", {"x"}}});
  // SetProperties keeps the first value of a key, drops keys without an INFO id (MOOD) and removes
  // known ids absent from the new map (IART). Ids it cannot map stay, so foreign data survives an
  // edit.
  EXPECT_EQ(info.Properties(), (TagMap{{"TITLE", {"T1"}}, {"ALBUM", {"Disque"}}}));
  EXPECT_EQ(info.fields.at("IXYZ"), "kept");
  Bytes r = info.Render();
  // Items come out in the bytewise order of their ids, not in the order they were set; the album
  // is stored as IPRD.
  EXPECT_EQ(r, Info({{"INAM", "T1"}, {"IPRD", "Disque"}, {"IXYZ", "kept"}}));
  EXPECT_EQ(Id3ParseInfo(r).fields, info.fields);
  EXPECT_EQ(r.size() % 2, 0u);
  // An item longer than the rest ends the list.
  Bytes over =
      Cat({Str("INFO"), Chunk("INAM", Str("ok")), Str("IART"), Bytes{99, 0, 0, 0}, Str("x")});
  EXPECT_EQ(Id3ParseInfo(over).fields.size(), 1u);
  // An item with an empty value does not count, so not even the "INFO" id is written and a caller
  // can tell that no list is needed.
  Id3Info empty;
  empty.fields["INAM"] = "";
  EXPECT_TRUE(empty.Render().empty());
}

TEST(RiffFloat80, Values) {
  auto f = [](std::initializer_list<uint8_t> b) { return Id3Float80(Bytes(b)); };
  // The first two bytes are sign and exponent, biased by 16383: 0x400E is 16398, so 2^15. The top
  // 16 mantissa bits 0xAC44 are 44100 and already have the weight 2^15, which gives 44100. With
  // 0x400F below, 0xBB80 (48000) is doubled to 96000.
  EXPECT_EQ(f({0x40, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}), 44100.0);
  EXPECT_EQ(f({0x40, 0x0F, 0xBB, 0x80, 0, 0, 0, 0, 0, 0}), 96000.0);
  EXPECT_EQ(f({0xC0, 0x0E, 0xAC, 0x44, 0, 0, 0, 0, 0, 0}), -44100.0);
  EXPECT_EQ(f({0x3F, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0}), 0.5);
  // The exponent 0x7FFF stands for infinity or NaN and is turned into 0, so that no such value
  // reaches the length calculation. Input shorter than 10 bytes gives 0 as well.
  EXPECT_EQ(f({0x7F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}), 0.0);
  EXPECT_EQ(f({0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 0.0);
  EXPECT_EQ(f({0x40, 0x0E, 0xAC}), 0.0);
}

TEST(WavProps, EncodedFiles) {
  // Bit rates are in kbit/s, rounded to the nearest, and lengths in milliseconds: 48000 Hz with 6
  // channels of 24 bits is 6912, and 705.6 is listed as 706.
  struct Case {
    const char* file;
    uint32_t rate, channels, bitRate;
    int64_t ms;
  } cases[] = {
      {"bare.wav", 44100, 2, 1411, 250},  {"info.wav", 44100, 2, 1411, 250},
      {"float.wav", 44100, 2, 2822, 250}, {"ext24_6ch.wav", 48000, 6, 6912, 100},
      {"rf64.wav", 0, 0, 0, 0},           {"aiff.aiff", 44100, 2, 1411, 250},
      {"aifc.aifc", 44100, 2, 706, 250},  {"id3.aiff", 44100, 2, 1411, 250},
  };
  for (const auto& c : cases) {
    auto p = ReadProperties(Riff(c.file));
    ASSERT_TRUE(p) << c.file;
    EXPECT_EQ(p->SampleRate, c.rate) << c.file;
    EXPECT_EQ(p->Channels, c.channels) << c.file;
    EXPECT_EQ(p->BitRate, c.bitRate) << c.file;
    EXPECT_EQ(Ms(p->Length), c.ms) << c.file;
  }
  // A compressed stream takes its length from the fact chunk.
  Bytes adpcm = testutil::ReadBytes(Riff("adpcm.wav"));
  auto f = io::MemoryFile(adpcm);
  Id3Riff r = ScanRiffBytes(*f, adpcm.size());
  uint32_t fact = 0;
  for (const auto& c : r.Chunks()) {
    // The vector returned by ChunkData lives until the end of this statement, long enough for the
    // load to read its 4 bytes.
    if (c.name == "fact") fact = LoadU32le(r.ChunkData(c, 4).data());
  }
  // A fact of 0 would make the expected length 0 as well, and the comparison below could then pass
  // with no length read.
  ASSERT_GT(fact, 0u);
  auto p = ReadProperties(Riff("adpcm.wav"));
  ASSERT_TRUE(p);
  EXPECT_EQ(Ms(p->Length), int64_t(std::floor(fact * 1000.0 / 44100 + 0.5)));
}

TEST(WavProps, HandMadeFormats) {
  // 17640 bytes. At a byte rate of 176400 they last 100 ms, which is how the case with a frame
  // size of 0 gets its length.
  Bytes data = Chunk("data", Bytes(1764000 / 100, 0));
  // In "zero fact skipped" the second fact chunk counts: 0x1F40 is 8000 frames, at 8000 Hz 1000
  // ms. The bit rate follows from the data and that length, 17640 * 8 bits in one second or 141
  // kbit/s, not from the declared byte rate.
  struct Case {
    const char* name;
    Bytes file;
    uint32_t rate, channels, bitRate;
    int64_t ms;
  } cases[] = {
      {"byte rate when frames are 0",
       Wave({Chunk("fmt ", Fmt(1, 0, 44100, 16, 176400)), Chunk("data", Bytes(17640, 0))}), 44100,
       0, 1411, 100},
      {"extensible of another size",
       Wave({Chunk("fmt ", Fmt(0xFFFE, 2, 44100, 16, 176400, 18)), data}), 0, 0, 0, 0},
      {"compressed without fact", Wave({Chunk("fmt ", Fmt(2, 2, 44100, 4, 44100)), data}), 0, 0, 0,
       0},
      {"zero fact skipped",
       Wave({Chunk("fmt ", Fmt(2, 2, 8000, 4, 8000)), Chunk("fact", Bytes(4, 0)),
             Chunk("fact", Bytes{0x40, 0x1F, 0, 0}), data}),
       8000, 2, 141, 1000},
      {"short fmt", Wave({Chunk("fmt ", Bytes(14, 1)), data}), 0, 0, 0, 0},
      {"empty data skipped",
       Wave({Chunk("fmt ", Fmt(1, 1, 8000, 8, 8000)), Chunk("data", {}),
             Chunk("data", Bytes(8000, 0))}),
       8000, 1, 64, 1000},
  };
  for (const auto& c : cases) {
    auto l = LoadBytes(c.file, "x.wav");
    ASSERT_TRUE(l) << c.name;
    const Properties& p = l->info.props;
    EXPECT_EQ(p.SampleRate, c.rate) << c.name;
    EXPECT_EQ(p.Channels, c.channels) << c.name;
    EXPECT_EQ(p.BitRate, c.bitRate) << c.name;
    EXPECT_EQ(Ms(p.Length), c.ms) << c.name;
  }
}

TEST(AiffProps, RateBelowOne) {
  Bytes comm;
  // COMM is 18 bytes, big-endian: channels, frame count, sample bits and the 10-byte rate.
  PutBe(comm, 2, 2);
  PutBe(comm, 1000, 4);
  PutBe(comm, 16, 2);
  Bytes half = {0x3F, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0};
  comm.insert(comm.end(), half.begin(), half.end());
  Bytes file = Cat({Str("FORM"), Bytes{0, 0, 0, 0}, Str("AIFF"), Chunk("COMM", comm, true),
                    Chunk("SSND", Bytes(100, 0), true)});
  auto l = LoadBytes(file, "x.aiff");
  ASSERT_TRUE(l);
  // A rate of 0.5 comes out as 0 in the integer field. The 1000 frames then get the length 0
  // instead of 2000 seconds, while the channel count is still reported.
  EXPECT_EQ(l->info.props.SampleRate, 0u);
  EXPECT_EQ(l->info.props.Length.count(), 0);
  EXPECT_EQ(l->info.props.Channels, 2u);
}

TEST(RiffTags, PrecedenceAndPictures) {
  auto info = ReadTags(Riff("info.wav"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->at("TITLE"), V{"Titre"});
  EXPECT_EQ(info->at("ARTIST"), V{"Artiste"});
  EXPECT_EQ(info->at("TRACKNUMBER"), V{"3"});
  EXPECT_TRUE(info->contains("ENCODING"));
  // With an ID3 chunk, only the ID3v2 tags are reported.
  auto both = Load(Riff("id3_info.wav"));
  ASSERT_TRUE(both);
  // Compares the whole map, so a key found only in the INFO list would show up here as a
  // difference.
  EXPECT_EQ(*both->info.tags,
            (TagMap{{"TITLE", {"Été"}}, {"ARTIST", {"A/B"}}, {"ALBUM", {"Disque"}}}));  // ID3v2.3
  ASSERT_EQ(both->info.pictures.size(), 1u);
  EXPECT_EQ(both->info.pictures[0].Description, "front");
  auto aiff = Load(Riff("id3.aiff"));
  ASSERT_TRUE(aiff);
  EXPECT_EQ(aiff->info.tags->at("TITLE"), V{"Été"});
  EXPECT_EQ(aiff->info.pictures.size(), 1u);
  auto ff = ReadTags(Riff("aiff.aiff"));
  ASSERT_TRUE(ff);
  EXPECT_EQ(ff->at("TITLE"), V{"Titre"});
}

// In these cases .wav, .aif and .mp3 decide the format even against the content, whereas a name
// without extension, or with .ogg, leaves the choice to the bytes.
TEST(RiffSniff, ExtensionClasses) {
  Bytes wav = testutil::ReadBytes(Riff("bare.wav"));
  Bytes aiff = testutil::ReadBytes(Riff("aiff_bare.aiff"));
  struct Case {
    const Bytes* b;
    const char* name;
    const char* format;
  } cases[] = {
      {&wav, "x", "WAV"},      {&aiff, "x", "AIFF"},    {&wav, "x.aif", "AIFF"},
      {&aiff, "x.wav", "WAV"}, {&wav, "x.mp3", "MPEG"}, {&aiff, "x.ogg", "AIFF"},
  };
  for (const auto& c : cases) {
    auto f = io::MemoryFile(*c.b, c.name);
    auto d = Detect(*f, c.name);
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ((*d)->name, c.format) << c.name;
  }
}

// Every prefix of real files reads without fault.
// The properties come with the complete audio data, each tag chunk when it is
// complete: id3_info.wav has a LIST INFO chunk before its audio and an ID3
// chunk (which wins over it) after; adpcm.wav only a LIST INFO chunk.
TEST(Riff, TruncatedPrefixes) {
  // The stages follow the chunk order: in id3_info.wav the INFO tags show first, then the
  // properties, and last the ID3 tags that replace them. In id3.aiff the audio comes before the
  // tag.
  const PrefixCase cases[] = {
      {"id3_info.wav", 0, {"none", "none+other", "props+other", "props+tags"}},
      {"id3.aiff", 0, {"none", "props", "props+tags"}},
      {"adpcm.wav", 0, {"none", "none+tags", "props+tags"}},
  };
  for (const auto& c : cases) {
    // Keeps the fixture's extension, because detection takes the name into account.
    const std::string name = "x" + std::string(PathExt(c.file, kAnySlash));
    EXPECT_EQ(PrefixStages(testutil::ReadBytes(Riff(c.file)), name, c, 131), c.stages) << c.file;
  }
}

TEST(Riff, SharedRealWorldFiles) {
  std::string dir = testutil::SharedFixtures();
  if (dir.empty()) GTEST_SKIP() << testutil::RealWorldAbsent();
  dir += "/taglib/";
  auto rf64 = ReadProperties(dir + "rf64.wav");
  ASSERT_TRUE(rf64);
  // RF64 audio yields default properties, not an error.
  EXPECT_EQ(*rf64, Properties{});
  auto fact = ReadProperties(dir + "pcm_with_fact_chunk.wav");
  ASSERT_TRUE(fact);
  EXPECT_GT(fact->SampleRate, 0u);
  for (const char* f : {"invalid-chunk.wav", "zero-size-chunk.wav", "segfault.wav", "infloop.wav",
                        "duplicate_tags.wav", "float64.wav", "uint8we.wav", "alaw.wav", "empty.wav",
                        "alaw.aifc", "noise.aif", "noise_odd.aif", "segfault.aif",
                        "excessive_alloc.aif", "empty.aiff", "duplicate_id3v2.aiff"}) {
    auto l = Load(dir + f);  // read or refused, never a fault
    if (l) (void)l->info.tags->size();
  }
}

}  // namespace
}  // namespace sumbra::tags
