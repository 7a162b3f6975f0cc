#include "features/scan/cue_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/base/ctx.h"
#include "features/api_testutil.h"
#include "features/library/content.h"
#include "features/scan/scan.h"
#include "features/scan/scan_testutil.h"

namespace sumbra {
namespace {

namespace fs = std::filesystem;
using cue::audioImageFrames;
using cue::cueImage;

// ---- Virtual tracks -----------------------------------------------------------

cueImage Image(const std::string& text) {
  auto sheet = cue::parseCue("/m/a.cue", text);
  EXPECT_TRUE(sheet);
  return cueImage{sheet ? *sheet : cue::cueSheet{}, "/m/a.flac", false};
}

TEST(CueImageTracks, BoundsAndFields) {
  cueImage img = Image(
      "PERFORMER \"Band\"\nTITLE \"Album\"\nREM GENRE Jazz\nREM DATE 1971-05\n"
      "REM DISCNUMBER 2\nFILE \"a.flac\" WAVE\n"
      "TRACK 01 AUDIO\nTITLE \"One\"\nPERFORMER \"Band\"\nSONGWRITER \"W\"\nINDEX 01 00:00:00\n"
      "TRACK 02 AUDIO\nINDEX 00 03:00:00\n"  // no INDEX 01: no track, no bound
      "TRACK 03 AUDIO\nPERFORMER \"Guest\"\nINDEX 01 03:20:50\n"
      "TRACK 04 DATA\nINDEX 01 05:00:00\n"
      "TRACK 05 AUDIO\nINDEX 01 06:40:00\n");
  // An image of 40 minutes: the last track ends one frame past it.
  int64_t length = audioImageFrames(40 * 60 * 1000);
  EXPECT_EQ(length, 40 * 4500 + 1);
  auto tracks = img.tracks(length);
  ASSERT_EQ(tracks.size(), 3u);

  const Track& a = tracks[0];
  EXPECT_EQ(a.path, "/m/a.flac#1");
  EXPECT_EQ(a.mediaType, "audio");
  EXPECT_EQ(a.title, "One");
  EXPECT_EQ(a.artist, "Band");
  EXPECT_EQ(a.albumArtist, "");  // equal to the artist
  EXPECT_EQ(a.album, "Album");
  EXPECT_EQ(a.genre, "Jazz");
  EXPECT_EQ(a.composer, "W");
  EXPECT_EQ(a.year, 1971);
  EXPECT_EQ(a.discNumber, 2);
  EXPECT_EQ(a.trackNumber, 1);
  EXPECT_EQ(a.startFrame, 0);
  EXPECT_EQ(a.endFrame, 15050);
  EXPECT_EQ(a.durationMs, 200'666);
  EXPECT_EQ(a.file, "/m/a.flac");
  EXPECT_EQ(a.cue, "/m/a.cue");

  const Track& c = tracks[1];
  EXPECT_EQ(c.path, "/m/a.flac#3");
  EXPECT_EQ(c.title, "Piste 3");
  EXPECT_EQ(c.artist, "Guest");
  EXPECT_EQ(c.albumArtist, "Band");
  EXPECT_EQ(c.startFrame, 15050);
  EXPECT_EQ(c.endFrame, 30000);

  EXPECT_EQ(tracks[2].path, "/m/a.flac#5");
  EXPECT_EQ(tracks[2].endFrame, 40 * 4500 + 1);
}

TEST(CueImageTracks, EmptyAndReversedTracksAreDropped) {
  cueImage img = Image(
      "FILE a.wav WAVE\nTRACK 1 AUDIO\nINDEX 01 00:02:00\nTRACK 2 AUDIO\nINDEX 01 00:01:00\n"
      "TRACK 3 AUDIO\nINDEX 01 00:03:00\nTRACK 4 AUDIO\nINDEX 01 00:03:00\n"
      "TRACK 5 AUDIO\nINDEX 01 99999999:00:00\n");
  auto tracks = img.tracks(1000);
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].path, "/m/a.flac#2");
  EXPECT_EQ(tracks[0].endFrame, 225);
  EXPECT_EQ(tracks[1].path, "/m/a.flac#4");
  EXPECT_EQ(tracks[1].endFrame, 99999999LL * 4500);
  EXPECT_EQ(tracks[1].durationMs, (99999999LL * 4500 - 225) * 1000 / 75);
}

// ---- Cue images of a folder -----------------------------------------------------

class ImageCuesTest : public ::testing::Test {
 protected:
  // A sheet of n AUDIO tracks for the file line given.
  void Sheet(const std::string& name, const std::string& file_line, int n) {
    std::string text = file_line + "\n";
    for (int i = 1; i <= n; ++i) {
      text += "TRACK " + std::to_string(i) + " AUDIO\nINDEX 01 0" + std::to_string(i) + ":00:00\n";
    }
    testutil::WriteText(dir_ / name, text);
  }
  std::vector<FoundCue> Find(std::vector<std::string> files, std::vector<std::string> dirs = {}) {
    std::vector<DirEntry> entries;
    for (auto& f : files) entries.push_back({f, false});
    for (auto& d : dirs) entries.push_back({d, true});
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return imageCues(dir_.path(), entries);
  }
  testutil::TempDir dir_;
};

TEST_F(ImageCuesTest, SplitAlbumsAreNoImages) {
  Sheet("album.cue", "FILE \"album.flac\" WAVE", 12);
  auto found = Find({"album.cue", "album.flac", "b.flac", "c.flac", "d.flac"});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].sheet, dir_ / "album.cue");
  EXPECT_EQ(found[0].image, dir_ / "album.flac");
  EXPECT_FALSE(found[0].cue->Raw);
  EXPECT_EQ(found[0].cue->Image, dir_ / "album.flac");

  std::vector<std::string> split = {"album.cue", "album.flac"};
  for (int i = 1; i <= 12; ++i) split.push_back(std::to_string(i) + ".mp3");
  EXPECT_TRUE(Find(split).empty());
}

TEST_F(ImageCuesTest, ImageNames) {
  Sheet("a.cue", "FILE \"CD1\\Album.wav\" WAVE", 2);
  auto found = Find({"a.cue", "album.WAV"});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].image, dir_ / "album.WAV");

  Sheet("a.cue", "FILE \"Album.wav\" WAVE", 2);
  found = Find({"a.cue", "Album.flac", "Album.jpg"});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].image, dir_ / "Album.flac");

  EXPECT_TRUE(Find({"a.cue", "Album.jpg"}).empty());
  EXPECT_TRUE(Find({"a.cue"}, {"Album.flac"}).empty());  // a folder is no image
}

TEST_F(ImageCuesTest, RawImages) {
  Sheet("a.cue", "FILE \"album.bin\" BINARY", 2);
  auto found = Find({"a.cue", "album.bin"});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].cue->Raw);

  Sheet("a.cue", "FILE \"album.bin\" MOTOROLA", 2);
  EXPECT_TRUE(Find({"a.cue", "album.bin"}).empty());
  Sheet("a.cue", "FILE \"album.iso\" BINARY", 2);
  EXPECT_TRUE(Find({"a.cue", "album.iso"}).empty());
}

TEST_F(ImageCuesTest, SheetsThatCutNothing) {
  // One playable track only: INDEX 00 does not count.
  testutil::WriteText(dir_ / "one.cue",
                      "FILE a.flac WAVE\nTRACK 1 AUDIO\nINDEX 01 00:00:00\n"
                      "TRACK 2 AUDIO\nINDEX 00 00:01:00\nTRACK 3 DATA\nINDEX 01 00:02:00\n");
  EXPECT_TRUE(Find({"one.cue", "a.flac"}).empty());
  // Two files.
  testutil::WriteText(dir_ / "two.cue",
                      "FILE a.flac WAVE\nTRACK 1 AUDIO\nINDEX 01 00:00:00\n"
                      "TRACK 2 AUDIO\nINDEX 01 00:01:00\nFILE b.flac WAVE\n");
  EXPECT_TRUE(Find({"two.cue", "a.flac"}).empty());
  // Hidden sheets and unreadable ones.
  Sheet(".hidden.cue", "FILE a.flac WAVE", 3);
  EXPECT_TRUE(Find({".hidden.cue", "a.flac", "missing.cue"}).empty());
  // Upper-case extension.
  Sheet("UP.CUE", "FILE a.flac WAVE", 3);
  EXPECT_EQ(Find({"UP.CUE", "a.flac"}).size(), 1u);
}

// ---- Scanning cue images ----------------------------------------------------------

class CueScanTest : public testing::ScanFixture {
 protected:
  std::string Put(const std::string& fixture, const std::string& rel) {
    std::string to = Lib() + "/" + rel;
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(testutil::FixtureDir("cue_images") + "/" + fixture, to,
                  fs::copy_options::overwrite_existing);
    return to;
  }
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    auto q = core_->Database().Query("SELECT path FROM tracks ORDER BY path");
    while (q && q->Next().value_or(false)) out.push_back(q->Text(0));
    return out;
  }
  static void Touch(const std::string& path, int64_t seconds_ahead) {
    timespec t[2];
    ::clock_gettime(CLOCK_REALTIME, &t[0]);
    t[1].tv_sec = t[0].tv_sec + seconds_ahead;
    t[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
  }
};

using testing::ExpectCounts;

TEST_F(CueScanTest, Windows1252SheetBesideItsFlacImage) {
  std::string image = Put("album16.flac", "A/album.flac");
  std::string sheet = Put("album.cp1252.cue", "A/album.cue");
  ExpectCounts(MustScan(), 3, 0, 0, 0);
  EXPECT_EQ(Paths(), (std::vector<std::string>{image + "#1", image + "#2", image + "#3"}));

  Track t1 = Row(image + "#1"), t2 = Row(image + "#2"), t3 = Row(image + "#3");
  EXPECT_EQ(t1.title, "À la claire fontaine");
  EXPECT_EQ(t2.title, "Ça plane");
  EXPECT_EQ(t3.title, "Noël à Cœur");
  EXPECT_EQ(t1.album, "Été indien");
  EXPECT_EQ(t1.artist, "Zoé Bérard");
  EXPECT_EQ(t1.albumArtist, "");
  EXPECT_EQ(t2.artist, "Invitée");
  EXPECT_EQ(t2.albumArtist, "Zoé Bérard");
  // The middle track runs from its INDEX 01 (frame 20) to the next one
  // (frame 50), its INDEX 00 not counting.
  EXPECT_EQ(t2.durationMs, 400);
  EXPECT_EQ(t2.startFrame, 20);
  EXPECT_EQ(t2.endFrame, 50);
  EXPECT_EQ(t2.startMs, 266);
  EXPECT_EQ(t2.endMs, 666);
  // The last runs to the image's end, one frame past its 1 s.
  EXPECT_EQ(t3.endFrame, 76);
  // What the sheet leaves out comes from the image.
  EXPECT_EQ(t1.genre, "Chanson");
  EXPECT_EQ(t1.year, 1998);
  EXPECT_EQ(t1.format, "flac");
  EXPECT_EQ(t1.sampleRate, 44100);
  EXPECT_EQ(t1.channels, 2);
  EXPECT_EQ(t1.file, image);
  EXPECT_EQ(t1.cue, sheet);
  EXPECT_EQ(t1.size, static_cast<int64_t>(fs::file_size(image)));
  EXPECT_FALSE(t1.gainDb);

  // Unchanged: nothing written.
  ExpectCounts(MustScan(), 0, 0, 0, 0);

  // A touched sheet rewrites every track and clears their problem notes.
  ASSERT_EQ(
      Call("PUT", "/api/v1/tracks/" + std::to_string(t2.id) + "/problem", R"({"problem":"craque"})")
          .status,
      204);
  ExpectCounts(MustScan(), 0, 0, 0, 0);
  EXPECT_EQ(Row(image + "#2").problem, "craque");
  Touch(sheet, 10);
  ExpectCounts(MustScan(), 0, 3, 0, 0);
  EXPECT_EQ(Row(image + "#2").problem, "");
  EXPECT_EQ(Row(image + "#2").id, t2.id);

  // Three separate files beside it: the album is split, the sheet ignored.
  Put("album16.flac", "A/01.flac");
  Put("album16.flac", "A/02.flac");
  Put("album16.flac", "A/03.flac");
  ExpectCounts(MustScan(), 4, 0, 3, 0);
  EXPECT_EQ(Paths(), (std::vector<std::string>{Lib() + "/A/01.flac", Lib() + "/A/02.flac",
                                               Lib() + "/A/03.flac", image}));
}

TEST_F(CueScanTest, ImagesOfEveryKind) {
  struct Case {
    const char* image;
    const char* name;  // the image's name in the library
    const char* sheet;
    const char* format;
    int rate;
    int64_t last_end_frame;
  };
  const std::vector<Case> cases = {
      {"album24.flac", "album.flac", "album.cp1252.cue", "flac", 48000, 76},
      {"album16.wav", "album.wav", "album.cp1252.cue", "wav", 44100, 76},
      {"album24.wav", "album.wav", "album.cp1252.cue", "wav", 48000, 76},
      {"album.bin", "album.bin", "raw.cue", "bin", 44100, 75},  // 176400 bytes
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string folder = "K" + std::to_string(++n) + "/";
    std::string image = Put(c.image, folder + c.name);
    Put(c.sheet, folder + "album.cue");
    auto r = MustScan();
    EXPECT_EQ(r.added, 3) << c.image;
    EXPECT_EQ(r.failed, 0) << c.image << (r.errors.empty() ? "" : r.errors[0]);
    Track t = Row(image + "#3");
    EXPECT_EQ(t.format, c.format) << c.image;
    EXPECT_EQ(t.sampleRate, c.rate) << c.image;
    EXPECT_EQ(t.channels, 2) << c.image;
    EXPECT_EQ(t.endFrame, c.last_end_frame) << c.image;
    EXPECT_EQ(Row(image + "#2").durationMs, 400) << c.image;
    if (std::string(c.format) == "bin") {
      EXPECT_EQ(t.bitrate, 1411);
    }
  }
}

TEST_F(CueScanTest, ExcludedPartAndBrokenImage) {
  std::string image = Put("album16.flac", "A/album.flac");
  Put("album.cp1252.cue", "A/album.cue");
  ExpectCounts(MustScan(), 3, 0, 0, 0);
  ASSERT_TRUE(core_->Database().Exec(
      "INSERT INTO excluded (path, library_id, removed) VALUES (?, ?, '2026-01-01T00:00:00Z')",
      image + "#2", lib_));
  // The excluded part's row goes while the image is still unchanged; from
  // then on its path is not known, so the image never counts as unchanged
  // again and the other parts are written at every scan.
  ExpectCounts(MustScan(), 0, 0, 1, 0);
  ExpectCounts(MustScan(), 0, 2, 0, 0);
  ExpectCounts(MustScan(), 0, 2, 0, 0);
  EXPECT_EQ(Paths(), (std::vector<std::string>{image + "#1", image + "#3"}));

  // An image that the tag module cannot read is a failure under the sheet's
  // path; the .flac itself is not indexed on its own.
  std::string sheet = Put("album.cp1252.cue", "B/album.cue");
  testutil::WriteText(Lib() + "/B/album.flac", "not flac at all");
  auto r = MustScan();
  EXPECT_EQ(r.failed, 1);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_TRUE(r.errors[0].starts_with(sheet + " : ")) << r.errors[0];
}

// The scan classes what it adds: a folder rule set before the image was
// there covers its parts, a track rule on one part wins over it.
TEST_F(CueScanTest, ContentRulesAppliedAfterTheScan) {
  ASSERT_TRUE(
      core_->content().SetContent(Ctx(), "folder", {}, "", "", Lib() + "/Livres", "audiobook"));
  std::string image = Put("album16.flac", "Livres/album.flac");
  Put("album.cp1252.cue", "Livres/album.cue");
  ExpectCounts(MustScan(), 3, 0, 0, 0);
  EXPECT_EQ(Row(image + "#1").content, "audiobook");
  ASSERT_TRUE(
      core_->content().SetContent(Ctx(), "track", {Row(image + "#3").id}, "", "", "", "music"));
  EXPECT_EQ(Row(image + "#3").content, "music");
  MustScan();
  EXPECT_EQ(Row(image + "#2").content, "audiobook");
  EXPECT_EQ(Row(image + "#3").content, "music");
}

TEST_F(CueScanTest, GainsFromTags) {
  std::string rg = Put("replaygain.flac", "g/replaygain.flac");
  std::string r128 = Put("r128.opus", "g/r128.opus");
  ExpectCounts(MustScan(), 2, 0, 0, 0);
  auto gain = [&](const std::string& path) {
    auto q =
        core_->Database().QueryRow("SELECT gain_db, gain_source FROM tracks WHERE path = ?", path);
    EXPECT_TRUE(q);
    return q ? std::make_pair(q->OptReal(0), q->Text(1))
             : std::make_pair(std::optional<double>(), std::string());
  };
  EXPECT_EQ(gain(rg), std::make_pair(std::optional<double>(-6.48), std::string("tag")));
  EXPECT_EQ(gain(r128), std::make_pair(std::optional<double>(6.0), std::string("tag")));

  // A measured gain does not replace the tags' gain.
  int64_t id = Row(rg).id;
  EXPECT_EQ(
      Call("PUT", "/api/v1/tracks/" + std::to_string(id) + "/gain", R"({"gainDb":-1})").status,
      204);
  EXPECT_EQ(gain(rg).first, -6.48);
}

}  // namespace
}  // namespace sumbra
