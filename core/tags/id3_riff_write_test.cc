/*
 * Checks writing of tags and pictures to WAV and AIFF files. The tests work on a file in a
 * temporary directory, change it through WriteTags or WriteImage and examine the result from
 * several sides: the chunk order, the tags as loaded back, what mutagen and ffprobe read, and a
 * hash of the audio. ffmpeg, ffprobe and a Python with mutagen therefore have to be installed. A
 * WAV file gets an ID3 chunk followed by a LIST chunk, an AIFF file an ID3 chunk alone.
 */
#include <gtest/gtest.h>

#include "core/base/bytes.h"
#include "core/tags/fixture_testutil.h"
#include "core/tags/id3_riff.h"
#include "core/tags/id3_strings.h"
#include "core/tags/id3_testutil.h"

namespace sumbra::tags {
namespace {

using namespace testing;
using V = std::vector<std::string>;

std::string Riff(const std::string& name) { return Fx("tags_riff", name); }

// Names and sizes of the chunks of a file, as one line.
std::string ChunkList(const std::string& path, bool big = false) {
  Bytes b = testutil::ReadBytes(path);
  auto f = io::MemoryFile(b);
  // The byte order has to match the form: read the wrong way round, a small chunk size turns into
  // a huge one that runs past the end, and the list stops there.
  Id3Riff r(*f, int64_t(b.size()), big);
  std::string out;
  for (const auto& c : r.Chunks()) out += c.name + ",";
  return out;
}

// Hashes the decoded audio stream alone, so tags and pictures do not affect it. The exit code is
// checked because two failed runs would give equal output and pass as unchanged audio.
std::string WaveAudioMD5(const std::string& path) {
  auto r = testutil::RunCommand("ffmpeg -v error -i " + testutil::ShellQuote(path) +
                                " -map 0:a -f md5 -");
  EXPECT_EQ(r.exit_code, 0) << path;
  return r.out;
}

std::string FfprobeTitle(const std::string& path) {
  // The csv option p=0 leaves out the section name, so the output is the bare title and a newline.
  return testutil::RunCommand("ffprobe -v error -show_entries format_tags=title -of csv=p=0 " +
                              testutil::ShellQuote(path))
      .out;
}

TEST(WavWrite, BareFileGetsID3ThenInfoReadByMutagen) {
  testutil::TempDir dir;
  std::string p = CopyInto(dir, Riff("bare.wav"), "bare.wav");
  const std::string md5 = WaveAudioMD5(p);
  ASSERT_TRUE(
      WriteTags(p, {{"TITLE", {"Été"}}, {"ARTIST", {"A", "B"}}, {"MOOD", {"calme"}}}, false));
  EXPECT_EQ(ChunkList(p), "fmt ,data,ID3 ,LIST,");
  Bytes b = testutil::ReadBytes(p);
  // The size field has to grow with the new chunks: it covers the whole file but its first 8
  // bytes.
  EXPECT_EQ(LoadU32le(b.data() + 4), b.size() - 8);
  // mutagen serves as an independent reader. The "/" comes from the join in the script: TPE1 holds
  // two separate values.
  EXPECT_EQ(Py("import sys, mutagen.wave\nt = mutagen.wave.WAVE(sys.argv[1]).tags\n"
               "print(t['TIT2'].text[0], '/'.join(t['TPE1'].text), t['TMOO'].text[0])",
               p),
            "Été A/B calme\n");
  EXPECT_EQ(WaveAudioMD5(p), md5);
  // The INFO list holds the first value of the keys it knows.
  auto l = Load(p);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->info.tags->at("ARTIST"), (V{"A", "B"}));
  Bytes data = testutil::ReadBytes(p);
  auto f = io::MemoryFile(data);
  auto w = Id3LoadWav(*f, int64_t(data.size()));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->info.Properties(), (TagMap{{"TITLE", {"Été"}}, {"ARTIST", {"A"}}}));
  // Removing every tag removes both chunks.
  ASSERT_TRUE(WriteTags(p, {}, true));
  EXPECT_EQ(ChunkList(p), "fmt ,data,");
  // Equal bytes also prove that the form size went back to its old value and that no padding was
  // left behind.
  EXPECT_EQ(testutil::ReadBytes(p), testutil::ReadBytes(Riff("bare.wav")));
}

TEST(WavWrite, InfoOnlyFileUpdatesBothAndKeepsUnknownIds) {
  testutil::TempDir dir;
  Bytes fmt = testutil::ReadBytes(Riff("bare.wav"));
  // bare.wav with a LIST INFO holding an id outside the table.
  Bytes info = Str("INFO");
  for (auto [id, v] : {std::pair{"INAM", "Old"}, std::pair{"IXYZ", "odd"}}) {
    PutStr(info, id);
    // Both values have three letters and a terminating zero, so the size is 4 and no pad byte is
    // needed.
    PutLe(info, 4, 4);
    PutStr(info, v);
    info.push_back(0);
  }
  // The list holds 4 + 2 * (8 + 4) = 28 bytes, which fits the single size byte written here.
  Bytes list = Cat({Str("LIST"), Bytes{uint8_t(info.size()), 0, 0, 0}, info});
  Bytes file = Cat({fmt, list});
  // The copied header still has the size of bare.wav; it must now cover the appended list too.
  StoreU32le(file.data() + 4, uint32_t(file.size() - 8));
  std::string p = dir / "info.wav";
  testutil::WriteBytes(p, file);
  ASSERT_EQ(*ReadTags(p), (TagMap{{"TITLE", {"Old"}}}));
  ASSERT_TRUE(WriteTags(p, {{"TITLE", {"New"}}}, false));
  EXPECT_EQ(ChunkList(p), "fmt ,data,ID3 ,LIST,");
  Bytes after = testutil::ReadBytes(p);
  auto f = io::MemoryFile(after);
  auto w = Id3LoadWav(*f, int64_t(after.size()));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->info.fields.at("INAM"), "New");
  EXPECT_EQ(w->info.fields.at("IXYZ"), "odd");
  // The unknown id stays in the INFO list and does not turn up as a tag in the new ID3 chunk.
  EXPECT_EQ(w->v2.Properties(), (TagMap{{"TITLE", {"New"}}}));
  EXPECT_EQ(FfprobeTitle(p), "New\n");
}

TEST(WavWrite, PictureMovesInfoTagsIntoID3) {
  testutil::TempDir dir;
  std::string p = CopyInto(dir, Riff("info.wav"), "info.wav");
  // Just the PNG signature and four zero bytes. WriteImage is given no type, yet mutagen must
  // report image/png below.
  Bytes png = Cat({Bytes{0x89}, Str("PNG\r\n\x1a\n"), Bytes(4, 0)});
  ASSERT_TRUE(WriteImage(p, png));
  Bytes after = testutil::ReadBytes(p);
  auto f = io::MemoryFile(after);
  auto w = Id3LoadWav(*f, int64_t(after.size()));
  ASSERT_TRUE(w);
  // Once an ID3 chunk exists, the INFO list is no longer reported. The write has to copy the INFO
  // tags into the new chunk, or adding a picture would make the title disappear for readers.
  EXPECT_EQ(w->v2.Properties().at("TITLE"), V{"Titre"});
  EXPECT_EQ(w->info.fields.at("INAM"), "Titre");
  auto img = ReadImage(p);
  ASSERT_TRUE(img);
  EXPECT_EQ(*img, png);
  EXPECT_EQ(Py("import sys, mutagen.wave\nt = mutagen.wave.WAVE(sys.argv[1]).tags\n"
               "a = t.getall('APIC')[0]\nprint(a.mime, int(a.type), t['TIT2'].text[0])",
               p),
            "image/png 3 Titre\n");
}

TEST(WavWrite, ExistingID3ChunkReplacedInPlaceOfTheList) {
  testutil::TempDir dir;
  std::string p = CopyInto(dir, Riff("id3_info.wav"), "x.wav");
  const std::string before = ChunkList(p);
  ASSERT_TRUE(WriteTags(p, {{"ALBUM", {"Autre"}}}, false));
  // ffmpeg's LIST INFO came before mutagen's ID3 chunk; the write puts the
  // new ID3 chunk, then the new LIST, after the others.
  EXPECT_EQ(before, "fmt ,LIST,data,id3 ,");
  EXPECT_EQ(ChunkList(p), "fmt ,data,ID3 ,LIST,");
  auto t = ReadTags(p);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->at("ALBUM"), V{"Autre"});
  // With false as the last argument the given keys are merged into the existing tags, so the title
  // survives a change of the album.
  EXPECT_EQ(t->at("TITLE"), V{"Été"});
  EXPECT_EQ(
      Py("import sys, mutagen.wave\nprint(mutagen.wave.WAVE(sys.argv[1]).tags['TALB'].text[0])", p),
      "Autre\n");
  // The INFO list follows the ID3v2 tags (the version 2.3 artist is one
  // text): the keys the tags no longer hold (ffmpeg's date, track and
  // encoder) are gone.
  Bytes after = testutil::ReadBytes(p);
  auto f = io::MemoryFile(after);
  auto w = Id3LoadWav(*f, int64_t(after.size()));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->info.Properties(),
            (TagMap{{"TITLE", {"Été"}}, {"ARTIST", {"A/B"}}, {"ALBUM", {"Autre"}}}));
}

TEST(WavWrite, NoChunkMeansByteForByte) {
  testutil::TempDir dir;
  std::string p = dir / "x.wav";
  // Three bytes after the form header are too few for a chunk header of 8. The write still reports
  // success, and even the size field of 40, which does not fit a file of 15 bytes, is left alone.
  Bytes b = Cat({Str("RIFF"), Bytes{40, 0, 0, 0}, Str("WAVE"), Bytes{0x01, 0x02, 0x03}});
  testutil::WriteBytes(p, b);
  ASSERT_TRUE(WriteTags(p, {{"TITLE", {"x"}}}, false));
  EXPECT_EQ(testutil::ReadBytes(p), b);
}

TEST(WavWrite, Rf64KeepsItsAudioBehindTheNewChunks) {
  testutil::TempDir dir;
  std::string p = CopyInto(dir, Riff("rf64.wav"), "rf64.wav");
  const std::string md5 = WaveAudioMD5(p);
  EXPECT_EQ(ChunkList(p), "ds64,fmt ,LIST,");  // the data chunk runs past the end
  ASSERT_TRUE(WriteTags(p, {{"TITLE", {"Titre"}}}, false));
  // The new chunks go where the chunk list ended, in front of the audio, whose bytes count as
  // trailing data. The equal hash below shows that ffmpeg still finds it there.
  EXPECT_EQ(ChunkList(p), "ds64,fmt ,ID3 ,LIST,");
  EXPECT_EQ(WaveAudioMD5(p), md5);
  auto l = Load(p);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->info.tags->at("TITLE"), V{"Titre"});
  // Tags are readable, but with no data chunk in the list the properties stay at their defaults.
  EXPECT_EQ(l->info.props, Properties{});
}

TEST(AiffWrite, ID3ChunkReadByMutagen) {
  testutil::TempDir dir;
  std::string p = CopyInto(dir, Riff("aiff_bare.aiff"), "x.aiff");
  const std::string md5 = WaveAudioMD5(p);
  ASSERT_TRUE(WriteTags(p, {{"TITLE", {"Titre"}}, {"ARTIST", {"A", "B"}}}, false));
  EXPECT_EQ(ChunkList(p, true), "COMM,SSND,ID3 ,");
  Bytes b = testutil::ReadBytes(p);
  // In FORM files this size is big-endian, and again 8 less than the file size.
  EXPECT_EQ(LoadU32be(b.data() + 4), b.size() - 8);
  EXPECT_EQ(Py("import sys, mutagen.aiff\nt = mutagen.aiff.AIFF(sys.argv[1]).tags\n"
               "print(t['TIT2'].text[0], '/'.join(t['TPE1'].text))",
               p),
            "Titre A/B\n");
  EXPECT_EQ(WaveAudioMD5(p), md5);
  EXPECT_EQ(FfprobeTitle(p), "Titre\n");

  std::string q = CopyInto(dir, Riff("id3.aiff"), "y.aiff");
  // An empty image removes the picture and leaves the text tags; the chunk itself goes when the
  // last tag is removed below.
  ASSERT_TRUE(WriteImage(q, {}));
  auto l = Load(q);
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->info.pictures.empty());
  EXPECT_EQ(l->info.tags->at("TITLE"), V{"Été"});
  ASSERT_TRUE(WriteTags(q, {}, true));
  EXPECT_EQ(ChunkList(q, true), "COMM,SSND,");
}

}  // namespace
}  // namespace sumbra::tags
